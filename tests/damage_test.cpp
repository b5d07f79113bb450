// Damaged volumes: each made at test time from a sound volume of its kind by
// changing what one row of the table says. For every row the volume check
// must find the damage where it lies (and fsck -n judge the copy as the row
// says), and the tool's commands must give the results the row asserts:
// listings and copies name what is damaged, copy the rest and exit 1; a
// change meeting damage stops before it harms another file. After every
// writing command each sound file outside the damage keeps its bytes (its
// slots, its clusters, their links and allocation bits), and nothing lands
// outside the command's destination or past the volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "tests/raw_volume.h"

using namespace fixture;
using namespace rawvol;

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The table

struct Damage {
    const char* name;
    unsigned kinds;   // bits: 1 fat16, 2 fat32, 4 exfat, 8 fat12
    uint8_t finding;  // the kind of check finding expected, 0 for none at all
    const char* where;  // its path ("volume" for the volume as a whole)
    // fsck -n sees the damage too (some it leaves to others: a dirty exFAT
    // volume, clusters the bitmap marks in use that nothing owns, ...).
    bool fsck_sees;
    std::function<void(VolumeMap&, Raw&)> change;
    // Exit status of, in turn: ls -R -l /, get -r / OUT, rm -r /DIR,
    // mv /MOVE.TXT MOVED.TXT, put NEW /NEW.BIN (info exits 0 on every
    // volume that mounts).
    const char* exits;
    // What the reading commands name on stderr when they exit 1.
    const char* named = "";
    // Entries the damage makes unreadable or changes (with what lies below
    // them): no command need show, copy or keep them.
    std::vector<std::string> hit = {};
    // Entries that must keep their bytes all the same, /DIR's included.
    std::vector<std::string> kept = {};
    // Host files get -r must write (beyond the sound ones), and the tree file
    // whose bytes each holds ("" for an empty file).
    std::map<std::string, const char*> copies = {};
    // false: the volume cannot be mounted, and every command says so.
    bool mounts = true;
};
constexpr unsigned FAT16 = 1, FAT32 = 2, EXFAT = 4, FAT12 = 8, FAT = FAT12 | FAT16 | FAT32, ALL = FAT | EXFAT;

// A cluster no chain uses, well past the tree.
uint32_t free_cluster(VolumeMap& v) { return v.clusters - 10; }
// exFAT Stream Extension fields, the set's checksum computed anew.
void stream32(VolumeMap& v, Raw& r, const std::string& path, uint32_t offset, uint32_t value) {
    Place& p = v.places.at(path);
    r.put32(p.stream + offset, value);
    fix_set_checksum(r, p);
}
void file_attr(VolumeMap& v, Raw& r, const std::string& path, uint8_t attr) {
    Place& p = v.places.at(path);
    r.put8(p.entry + 4, attr);
    fix_set_checksum(r, p);
}
// Renames the 8.3 name of an entry.
void rename83(Raw& r, const Place& p, const char* name11) { r.write(p.entry, name11, 11); }
uint16_t name_hash(const std::u16string& upper) {
    uint16_t h = 0;
    for (char16_t u : upper)
        for (uint8_t b : {(uint8_t)(u & 0xFF), (uint8_t)(u >> 8)}) h = (uint16_t)(((h & 1) ? 0x8000 : 0) + (h >> 1) + b);
    return h;
}
// Gives an exFAT set a one-entry name of up to 15 units, its length and hash.
void exfat_name(VolumeMap& v, Raw& r, const std::string& path, const std::u16string& name) {
    Place& p = v.places.at(path);
    r.put8(p.stream + 3, (uint8_t)name.size());
    for (size_t i = 0; i < 15; i++) r.put16(p.slots[2] + 2 + 2 * i, i < name.size() ? name[i] : 0);
    std::u16string upper = name;
    for (char16_t& c : upper)
        if (c >= 'a' && c <= 'z') c = (char16_t)(c - 32);
    r.put16(p.stream + 4, name_hash(upper));
    fix_set_checksum(r, p);
}
// The first free slot (type or name byte 0) of a folder's first cluster.
uint64_t free_slot(VolumeMap& v, Raw& r, uint32_t folder_cluster) {
    for (uint64_t at = v.cluster_at(folder_cluster); at < v.cluster_at(folder_cluster) + v.cluster_bytes; at += 32)
        if (r.u8v(at) == 0) return at;
    return 0;
}
// A folder entry LOOP in /DIR that names the given first cluster (the
// root's on FAT32 and exFAT, 0 on FAT16).
void add_loop(VolumeMap& v, Raw& r, uint32_t target) {
    uint32_t dir = v.places.at("/DIR").first;
    uint64_t at = free_slot(v, r, dir);
    if (!v.exfat) {
        uint8_t d[32] = {};
        memcpy(d, "LOOP       ", 11);
        d[11] = 0x10;
        put_u16(d + 20, target >> 16);
        put_u16(d + 26, target & 0xFFFF);
        r.write(at, d, 32);
        return;
    }
    uint8_t f[32] = {0x85, 2}, s[32] = {0xC0, 0x01}, n[32] = {0xC1};
    put_u16(f + 4, 0x10);
    s[3] = 4;
    put_u16(s + 4, name_hash(u"LOOP"));
    put_u32(s + 20, target);
    uint64_t length = v.cluster_bytes * chain(v, r, target).size();
    put_u32(s + 8, (uint32_t)length);
    put_u32(s + 24, (uint32_t)length);
    for (int i = 0; i < 4; i++) put_u16(n + 2 + 2 * i, "LOOP"[i]);
    r.write(at, f, 32);
    r.write(at + 32, s, 32);
    r.write(at + 64, n, 32);
    Place p;
    p.entry = at;
    p.slots = {at, at + 32, at + 64};
    fix_set_checksum(r, p);
}
// /MANY's first cluster, whose link the folder chain rows cut.
uint32_t many_first(VolumeMap& v) { return v.places.at("/MANY").first; }

const std::vector<Damage>& damages() {
    static const std::vector<Damage> d = {
        // ---- The boot sector and the layout: nothing is mounted, nothing written.
        {"sector size", FAT, FS_CHECK_LAYOUT, "volume", true, [](VolumeMap&, Raw& r) { r.put16(11, 4096); }, "11111",
         "holds no FAT12, FAT16, FAT32 or exFAT volume", {}, {}, {}, false},
        // fsck.fat reads a FAT16 boot sector without its signature.
        {"no boot signature", FAT16, FS_CHECK_LAYOUT, "volume", false, [](VolumeMap&, Raw& r) { r.put16(510, 0); },
         "11111", "holds no FAT12, FAT16, FAT32 or exFAT volume", {}, {}, {}, false},
        {"no boot signature", FAT32, FS_CHECK_LAYOUT, "volume", true, [](VolumeMap&, Raw& r) { r.put16(510, 0); },
         "11111", "holds no FAT12, FAT16, FAT32 or exFAT volume", {}, {}, {}, false},
        {"no FATs", FAT, FS_CHECK_LAYOUT, "volume", true, [](VolumeMap&, Raw& r) { r.put8(16, 0); }, "11111",
         "holds no FAT12, FAT16, FAT32 or exFAT volume", {}, {}, {}, false},
        {"three sectors per cluster", FAT, FS_CHECK_LAYOUT, "volume", true, [](VolumeMap&, Raw& r) { r.put8(13, 3); },
         "11111", "holds no FAT12, FAT16, FAT32 or exFAT volume", {}, {}, {}, false},
        {"volume larger than its medium", FAT, FS_CHECK_LAYOUT, "volume", true,
         [](VolumeMap& v, Raw& r) {
             // A hundred sectors more than the image holds.
             uint64_t total = (v.heap + (uint64_t)v.clusters * v.cluster_bytes) / 512 + TAIL_SECTORS + 100;
             if (!v.fat32) r.put16(19, 0);
             r.put32(32, (uint32_t)total);
         },
         "11111", "it is cut short", {}, {}, {}, false},
        // Both sector counts set, and differing: the 16-bit one is the size,
        // as others read it (fsck.fat among them, which says nothing), and
        // the volume is not changed: were the other right, writes could pass
        // its end.
        {"two sector counts", FAT12 | FAT16, FS_CHECK_LAYOUT, "volume", false,
         [](VolumeMap&, Raw& r) { r.put32(32, r.u16(19) / 8); }, "00111"},
        // A sector count cut down to a FAT12 cluster count under a FAT made
        // for FAT16: read as the count says, every chain would be read in
        // 12-bit entries and folders listed short without a word.
        {"sector count of FAT12 under a FAT16 FAT", FAT16, FS_CHECK_LAYOUT, "volume", true,
         [](VolumeMap&, Raw& r) {
             uint32_t system = r.u16(14) + r.u8v(16) * r.u16(22) + r.u16(17) * 32 / 512;
             r.put16(19, (uint16_t)(system + 2000 * r.u8v(13)));
         },
         "11111", "holds no FAT12, FAT16, FAT32 or exFAT volume", {}, {}, {}, false},
        {"boot region checksum", EXFAT, FS_CHECK_LAYOUT, "volume", true, [](VolumeMap&, Raw& r) { r.put32(100, 1); },
         "11111", "holds no FAT12, FAT16, FAT32 or exFAT volume", {}, {}, {}, false},
        {"heap past the volume", EXFAT, FS_CHECK_LAYOUT, "volume", true,
         [](VolumeMap& v, Raw& r) {
             r.put32(92, v.clusters * 4);
             fix_boot_checksum(r);
         },
         "11111", "holds no FAT12, FAT16, FAT32 or exFAT volume", {}, {}, {}, false},
        // ---- The volume's own structures: read, never changed.
        // Without its bitmap no cluster is known to be in use: nothing is read.
        {"bitmap outside the heap", EXFAT, FS_CHECK_LAYOUT, "volume", true,
         [](VolumeMap& v, Raw& r) { r.put32(v.bitmap_entry + 20, v.clusters + 5); }, "11111",
         "holds no FAT12, FAT16, FAT32 or exFAT volume", {}, {}, {}, false},
        // The bitmap's DataLength is held against the cluster count.
        {"bitmap shorter than the heap", EXFAT, FS_CHECK_LAYOUT, "volume", true,
         [](VolumeMap& v, Raw& r) { r.put32(v.bitmap_entry + 24, v.clusters / 16); }, "00111"},
        // A bitmap placed over a file's clusters would flip bits inside it
        // at every allocation.
        {"bitmap over a file's clusters", EXFAT, FS_CHECK_LAYOUT, "volume", true,
         [](VolumeMap& v, Raw& r) {
             // k1.bin's 8 clusters, linked in the FAT as well, hold as many
             // bytes as the bitmap.
             const Place& k = v.places.at("/KEEP/k1.bin");
             for (uint32_t c = k.first; c < k.first + 7; c++) set_fat(v, r, c, c + 1);
             set_fat(v, r, k.first + 7, 0xFFFFFFFF);
             r.put32(v.bitmap_entry + 20, k.first);
         },
         // Read as the bitmap, k1.bin's bytes call the root's second cluster
         // free (see "root cluster marked free"), and the clusters of the
         // files before it: none can be read.
         "11111", "/", {"/"}, {"/"}},
        {"up-case table checksum", EXFAT, FS_CHECK_UPCASE, "volume", true,
         [](VolumeMap& v, Raw& r) { r.put32(v.upcase_entry + 4, r.u32(v.upcase_entry + 4) ^ 1); }, "00000"},
        // A root cluster marked free would be handed to the next new file.
        // The root's entries are listed, and then said to lie in a cluster
        // marked free.
        {"root cluster marked free", FAT32, FS_CHECK_CHAIN, "/", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, v.root, 0); }, "11111", "/"},
        // The boot sector names /DIR's cluster as the root, its backup the
        // root: read as the boot sector says, changed by no one.
        {"root moved in the boot sector alone", FAT32, FS_CHECK_LAYOUT, "volume", true,
         [](VolumeMap& v, Raw& r) { r.put32(44, v.places.at("/DIR").first); }, "11111", "/", {"/"}, {"/"},
         {{"/B.BIN", "/DIR/B.BIN"}, {"/SUB/C.TXT", "/DIR/SUB/C.TXT"}, {"/SUB/D.TXT", "/DIR/SUB/D.TXT"}}},
        // The root's only cluster as the boot sector names it: a free one.
        {"root in a free cluster", FAT32, FS_CHECK_CHAIN, "/", true,
         [](VolumeMap& v, Raw& r) {
             r.put32(44, free_cluster(v));
             r.put32(6 * 512 + 44, free_cluster(v));
         },
         "11111", "/", {"/"}},
        {"root region ending inside a sector", FAT12 | FAT16, FS_CHECK_LAYOUT, "volume", true,
         [](VolumeMap&, Raw& r) { r.put16(17, 23); }, "11111", "holds no FAT12, FAT16, FAT32 or exFAT volume", {}, {}, {},
         false},
        // The root's second cluster: what it holds may be another file's
        // by now, so the listing ends before it (with the sets of /DIR,
        // /KEEP and /MANY) and says so.
        {"root cluster marked free", EXFAT, FS_CHECK_FREE_COUNT, "volume", false,
         [](VolumeMap& v, Raw& r) { set_bit(v, r, chain(v, r, v.root).at(1), false); }, "11111", "/",
         {"/DIR", "/KEEP", "/MANY"}},
        // The root's chain comes back to its first cluster: its entries end
        // before the loop, but what the root owns is not known.
        {"root chain looping", FAT32 | EXFAT, FS_CHECK_CHAIN, "/", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, chain(v, r, v.root).back(), v.root); }, "00111"},
        // ---- Not cleanly detached: everything works.
        {"boot sector state flag", FAT12 | FAT16, FS_CHECK_DIRTY, "volume", true, [](VolumeMap&, Raw& r) { r.put8(37, 1); },
         "00000"},
        {"boot sector state flag", FAT32, FS_CHECK_DIRTY, "volume", true, [](VolumeMap&, Raw& r) { r.put8(65, 1); },
         "00000"},
        {"FAT entry 1 clean bit", FAT16, FS_CHECK_DIRTY, "volume", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, 1, 0x7FFF); }, "00000"},
        {"FAT entry 1 clean bit", FAT32, FS_CHECK_DIRTY, "volume", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, 1, 0x07FFFFFF); }, "00000"},
        {"VolumeDirty", EXFAT, FS_CHECK_DIRTY, "volume", false, [](VolumeMap&, Raw& r) { r.put16(106, 2); }, "00000"},
        // ---- FAT copies.
        {"second FAT differs", FAT, FS_CHECK_FAT_COPIES, "volume", true,
         [](VolumeMap& v, Raw& r) { r.put16(v.fat_entry(free_cluster(v), 1), 0xFFFF); }, "00000"},
        // Freeing a chain whose FAT copies differ would leave clusters taken
        // in one copy and free in the other: the delete stops first.
        {"second FAT differs along a file to be removed", FAT, FS_CHECK_FAT_COPIES, "volume", true,
         [](VolumeMap& v, Raw& r) {
             uint32_t c = v.places.at("/DIR/B.BIN").first;
             r.put16(v.fat_entry(c, 1), r.u16(v.fat_entry(c, 1)) ^ 0x40);
         },
         "00100", "", {}, {"/DIR/B.BIN"}},
        // ---- Chains against sizes.
        {"size past the chain", FAT, FS_CHECK_SIZE, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) { r.put32(v.places.at("/A.BIN").entry + 28, 100000); }, "01000", "/A.BIN",
         {"/A.BIN"}},
        // A chain longer than its size is what a cut leaves while a file
        // grows: the file reads to its size.
        {"size 0 with a chain", FAT, FS_CHECK_SIZE, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) { r.put32(v.places.at("/A.BIN").entry + 28, 0); }, "00000", "", {"/A.BIN"}, {},
         {{"/A.BIN", ""}}},
        {"size past the heap", EXFAT, FS_CHECK_SIZE, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) { stream32(v, r, "/A.BIN", 28, 1); }, "01111", "/A.BIN", {"/A.BIN"}},
        // Far past the heap, ValidDataLength small: never served as zeros.
        {"size far past the heap, valid length small", EXFAT, FS_CHECK_SIZE, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) { stream32(v, r, "/A.BIN", 24, (uint32_t)(v.clusters * v.cluster_bytes * 2)); },
         "01111", "/A.BIN", {"/A.BIN"}},
        {"valid length past the size", EXFAT, FS_CHECK_SIZE, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) { stream32(v, r, "/A.BIN", 8, 5000); }, "01000", "/A.BIN", {"/A.BIN"}},
        {"contiguous file past the heap", EXFAT, FS_CHECK_CHAIN, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) { stream32(v, r, "/A.BIN", 20, v.clusters); }, "01111", "/A.BIN", {"/A.BIN"}},
        // Folders this library wrote before it recorded their lengths have
        // DataLength 0: they are read along their chains.
        {"folder of size 0", EXFAT, FS_CHECK_SIZE, "/DIR", true,
         [](VolumeMap& v, Raw& r) { stream32(v, r, "/DIR", 24, 0); }, "00000"},
        // ---- File chains that break.
        {"chain into a free cluster", FAT, FS_CHECK_CHAIN, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, v.places.at("/A.BIN").first, free_cluster(v)); }, "01111", "/A.BIN",
         {"/A.BIN"}},
        {"chain out of the volume", FAT, FS_CHECK_CHAIN, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, v.places.at("/A.BIN").first, v.clusters + 5); }, "01111", "/A.BIN",
         {"/A.BIN"}},
        {"looped chain", FAT, FS_CHECK_CHAIN, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) {
             std::vector<uint32_t> c = chain(v, r, v.places.at("/A.BIN").first);
             set_fat(v, r, c.back(), c.front());
         },
         "01111", "/A.BIN", {"/A.BIN"}},
        {"contiguous file read as a chain", EXFAT, FS_CHECK_SIZE, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) {
             Place& p = v.places.at("/A.BIN");
             r.put8(p.stream + 1, 1);
             fix_set_checksum(r, p);
         },
         "01111", "/A.BIN", {"/A.BIN"}},
        {"file marked free in the bitmap", EXFAT, FS_CHECK_FREE_COUNT, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) { set_bit(v, r, v.places.at("/A.BIN").first, false); }, "01111", "/A.BIN",
         {"/A.BIN"}},
        // ---- Folder chains cut by a value that is no end mark, looping, or
        // (exFAT) ending before the folder's DataLength: the listing is short
        // and says so.
        {"folder chain cut by 0", FAT, FS_CHECK_CHAIN, "/MANY", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, many_first(v), 0); }, "11111", "/MANY", {"/MANY"}},
        {"folder chain cut by 1", FAT, FS_CHECK_CHAIN, "/MANY", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, many_first(v), 1); }, "11111", "/MANY", {"/MANY"}},
        {"folder chain out of the volume", FAT, FS_CHECK_CHAIN, "/MANY", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, many_first(v), v.clusters + 2); }, "11111", "/MANY", {"/MANY"}},
        {"folder chain cut by the bad mark", FAT12, FS_CHECK_CHAIN, "/MANY", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, many_first(v), 0xFF7); }, "11111", "/MANY", {"/MANY"}},
        {"folder chain cut by the bad mark", FAT16, FS_CHECK_CHAIN, "/MANY", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, many_first(v), 0xFFF7); }, "11111", "/MANY", {"/MANY"}},
        {"folder chain cut by the bad mark", FAT32, FS_CHECK_CHAIN, "/MANY", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, many_first(v), 0x0FFFFFF7); }, "11111", "/MANY", {"/MANY"}},
        {"folder chain looping", ALL, FS_CHECK_CHAIN, "/MANY", true,
         [](VolumeMap& v, Raw& r) {
             std::vector<uint32_t> c = chain(v, r, many_first(v));
             set_fat(v, r, c[1], c[0]);
         },
         "11111", "/MANY", {"/MANY"}},
        {"folder chain into a free cluster", EXFAT, FS_CHECK_CHAIN, "/MANY", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, many_first(v), free_cluster(v)); }, "11111", "/MANY", {"/MANY"}},
        {"folder chain shorter than its size", EXFAT, FS_CHECK_SIZE, "/MANY", true,
         [](VolumeMap& v, Raw& r) {
             std::vector<uint32_t> c = chain(v, r, many_first(v));
             set_fat(v, r, c[1], 0xFFFFFFFF);
             set_bit(v, r, c[2], false);
             set_fat(v, r, c[2], 0);
             for (size_t k = 3; k < c.size(); k++) {
                 set_bit(v, r, c[k], false);
                 set_fat(v, r, c[k], 0);
             }
         },
         "11111", "/MANY", {"/MANY"}},
        // ---- Shared, lost and free clusters.
        {"cross-linked files", FAT, FS_CHECK_CROSS_LINK, "/DIR/B.BIN", true,
         [](VolumeMap& v, Raw& r) { r.put16(v.places.at("/DIR/B.BIN").entry + 26, v.places.at("/A.BIN").first); },
         "01111", "/DIR/B.BIN", {"/DIR/B.BIN"}, {"/A.BIN"}},
        {"cross-linked files", EXFAT, FS_CHECK_CROSS_LINK, "/DIR/B.BIN", true,
         [](VolumeMap& v, Raw& r) { stream32(v, r, "/DIR/B.BIN", 20, v.places.at("/A.BIN").first); }, "01111",
         "/DIR/B.BIN", {"/DIR/B.BIN"}, {"/A.BIN"}},
        // A file whose entry names a folder's cluster: a copy of the tree
        // lists the folder before it copies any file, and refuses the file.
        {"file starting in a folder's cluster", FAT, FS_CHECK_CROSS_LINK, "/MANY", true,
         [](VolumeMap& v, Raw& r) {
             uint32_t c = many_first(v);
             const Place& k = v.places.at("/KEEP/k1.bin");
             r.put16(k.entry + 26, c & 0xFFFF);
             if (v.fat32) r.put16(k.entry + 20, c >> 16);
         },
         "01111", "/KEEP/k1.bin", {"/KEEP/k1.bin"}},
        {"file starting in a folder's cluster", EXFAT, FS_CHECK_CROSS_LINK, "/MANY", true,
         [](VolumeMap& v, Raw& r) { stream32(v, r, "/KEEP/k1.bin", 20, many_first(v)); }, "01111", "/KEEP/k1.bin",
         {"/KEEP/k1.bin"}},
        // A folder's chain running on into a file's clusters: removing the
        // folder would free the file.
        {"folder chain into a file", FAT, FS_CHECK_CROSS_LINK, "/KEEP/k1.bin", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, v.places.at("/DIR").first, v.places.at("/KEEP/k1.bin").first); },
         "01111", "/KEEP/k1.bin", {"/KEEP/k1.bin"}, {"/KEEP/k1.bin"}},
        {"lost cluster", FAT, FS_CHECK_LOST, "volume", true,
         [](VolumeMap& v, Raw& r) { set_fat(v, r, free_cluster(v), 0x0FFFFFFF); }, "00000"},
        {"lost cluster", EXFAT, FS_CHECK_LOST, "volume", false,
         [](VolumeMap& v, Raw& r) { set_bit(v, r, free_cluster(v), true); }, "00000"},
        {"FSInfo free count", FAT32, FS_CHECK_FREE_COUNT, "volume", true,
         [](VolumeMap&, Raw& r) { r.put32(512 + 488, r.u32(512 + 488) - 3); }, "00000"},
        // ---- Folders.
        {"folder loop", FAT, FS_CHECK_FOLDER_LOOP, "/DIR/SUB", true,
         [](VolumeMap& v, Raw& r) { r.put16(v.places.at("/DIR/SUB").entry + 26, v.places.at("/DIR").first); }, "11111",
         "/DIR/SUB", {"/DIR/SUB"}},
        {"folder loop", EXFAT, FS_CHECK_FOLDER_LOOP, "/DIR/SUB", true,
         [](VolumeMap& v, Raw& r) { stream32(v, r, "/DIR/SUB", 20, v.places.at("/DIR").first); }, "11111", "/DIR/SUB",
         {"/DIR/SUB"}},
        // A subfolder naming the root: rm -r of its folder must not walk the
        // root, deleting as it goes.
        {"folder entry naming the root", FAT32 | EXFAT, FS_CHECK_FOLDER_LOOP, "/DIR/LOOP", true,
         [](VolumeMap& v, Raw& r) { add_loop(v, r, v.root); }, "11111", "/DIR/LOOP"},
        {"folder entry naming the root", FAT12 | FAT16, FS_CHECK_ENTRY, "/DIR/LOOP", true,
         [](VolumeMap& v, Raw& r) { add_loop(v, r, 0); }, "11100", "/DIR/LOOP"},
        {"'..' pointing elsewhere", FAT, FS_CHECK_ENTRY, "/DIR/SUB", true,
         [](VolumeMap& v, Raw& r) { r.put16(v.cluster_at(v.places.at("/DIR/SUB").first) + 32 + 26, 0); }, "00000"},
        {"'..' with a flag in its case byte", FAT, FS_CHECK_ENTRY, "/DIR/SUB", true,
         [](VolumeMap& v, Raw& r) { r.put8(v.cluster_at(v.places.at("/DIR/SUB").first) + 32 + 12, 0x20); }, "00000"},
        {"folder with a size", FAT, FS_CHECK_ENTRY, "/DIR", true,
         [](VolumeMap& v, Raw& r) { r.put32(v.places.at("/DIR").entry + 28, 512); }, "00000"},
        // ---- Names.
        {"'.' out of its place", FAT, FS_CHECK_NAME, "/", true,
         [](VolumeMap& v, Raw& r) { rename83(r, v.places.at("/EMPTY.TXT"), ".          "); }, "11000", "/",
         {"/EMPTY.TXT"}},
        {"empty 8.3 name", FAT, FS_CHECK_NAME, "/.BIN", true,
         [](VolumeMap& v, Raw& r) { r.put8(v.places.at("/A.BIN").entry, ' '); }, "00000", "", {"/A.BIN"}, {},
         {{"/.BIN", "/A.BIN"}}},
        {"8.3 name of spaces", FAT, FS_CHECK_NAME, "/?", true,
         [](VolumeMap& v, Raw& r) { rename83(r, v.places.at("/EMPTY.TXT"), "           "); }, "11000", "/",
         {"/EMPTY.TXT"}},
        {"name '..'", EXFAT, FS_CHECK_NAME, "/..", true,
         [](VolumeMap& v, Raw& r) { exfat_name(v, r, "/EMPTY.TXT", u".."); }, "11000", "/", {"/EMPTY.TXT"}},
        {"empty name", EXFAT, FS_CHECK_NAME, "/?", true,
         [](VolumeMap& v, Raw& r) { exfat_name(v, r, "/EMPTY.TXT", u""); }, "11000", "/", {"/EMPTY.TXT"}},
        // Control characters: shown escaped, never a host file's name.
        {"escape in an 8.3 name", FAT, FS_CHECK_NAME, "/A\x1B.BIN", true,
         [](VolumeMap& v, Raw& r) { r.put8(v.places.at("/A.BIN").entry + 1, 0x1B); }, "01000", "/A\\x1B.BIN",
         {"/A.BIN"}},
        {"escape in a long name", FAT, FS_CHECK_NAME, "/long\x1B" "file name.txt", false,
         [](VolumeMap& v, Raw& r) {
             // The fifth unit of the first piece (the checksum names the same short entry).
             r.put8(v.places.at("/long file name.txt").slots.back() - 32 + 9, 0x1B);
         },
         "01000", "/long\\x1Bfile name.txt", {"/long file name.txt"}},
        {"escape in a name", EXFAT, FS_CHECK_NAME, "/E\x1B.TXT", false,
         [](VolumeMap& v, Raw& r) { exfat_name(v, r, "/EMPTY.TXT", u"E\x1B.TXT"); }, "01000", "/E\\x1B.TXT",
         {"/EMPTY.TXT"}},
        // Two entries of one name: the host gets the first, never the second
        // written over it.
        {"two entries of one name", FAT, FS_CHECK_DUPLICATE, "/EMPTY.TXT", true,
         [](VolumeMap& v, Raw& r) { rename83(r, v.places.at("/A.BIN"), "EMPTY   TXT"); }, "11000", "/EMPTY.TXT",
         {"/A.BIN", "/EMPTY.TXT"}, {}, {{"/EMPTY.TXT", "/A.BIN"}}},
        {"two entries of one name", EXFAT, FS_CHECK_DUPLICATE, "/DIR/SUB/C.TXT", false,
         [](VolumeMap& v, Raw& r) { exfat_name(v, r, "/DIR/SUB/D.TXT", u"C.TXT"); }, "11100", "/DIR/SUB/C.TXT",
         {"/DIR/SUB/D.TXT"}},
        // ---- FAT long names count only with their checksum and ordinals;
        // otherwise the 8.3 name stands, and a run no entry owns is passed over.
        {"long-name checksum", FAT, FS_CHECK_LONG_NAME, "/", true,
         [](VolumeMap& v, Raw& r) {
             uint64_t at = v.places.at("/long file name.txt").slots[0];
             r.put8(at + 13, r.u8v(at + 13) ^ 0x5A);
         },
         "00000", "", {"/long file name.txt"}, {}, {{"/LONGFI~1.TXT", "/long file name.txt"}}},
        {"long-name ordinal", FAT, FS_CHECK_LONG_NAME, "/", true,
         [](VolumeMap& v, Raw& r) {
             uint64_t at = v.places.at("/long file name.txt").slots[0];
             r.put8(at, 0x45);
         },
         "00000", "", {"/long file name.txt"}, {}, {{"/LONGFI~1.TXT", "/long file name.txt"}}},
        {"long-name last-piece flag", FAT, FS_CHECK_LONG_NAME, "/", true,
         [](VolumeMap& v, Raw& r) {
             uint64_t at = v.places.at("/long file name.txt").slots[0];
             r.put8(at, r.u8v(at) & 0x1F);
         },
         "00000", "", {"/long file name.txt"}, {}, {{"/LONGFI~1.TXT", "/long file name.txt"}}},
        // The short entry before MOVE.TXT turned into one more long-name
        // piece: the run is no one's, MOVE.TXT keeps its own name, and mv of
        // it leaves it reachable.
        {"orphaned long-name run", FAT, FS_CHECK_LONG_NAME, "/", true,
         [](VolumeMap& v, Raw& r) { r.put8(v.places.at("/long file name.txt").entry + 11, 0x0F); }, "00000", "",
         {"/long file name.txt"}},
        // ---- exFAT sets.
        {"set checksum", EXFAT, FS_CHECK_ENTRY_SET, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) { r.put8(v.places.at("/A.BIN").entry + 4, 0x21); }, "11000", "/A.BIN", {"/A.BIN"}},
        // Names are compared, not their hashes: the file is read.
        {"name hash", EXFAT, FS_CHECK_ENTRY_SET, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) {
             Place& p = v.places.at("/A.BIN");
             r.put16(p.stream + 4, r.u16(p.stream + 4) ^ 0x100);
             fix_set_checksum(r, p);
         },
         "00000"},
        {"secondary count past the set", EXFAT, FS_CHECK_ENTRY_SET, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) {
             Place& p = v.places.at("/A.BIN");
             r.put8(p.entry + 1, 5);
             fix_set_checksum(r, p);
         },
         "11000", "/A.BIN", {"/A.BIN"}},
        // A unit right after the name (where fsck.exfat looks for its end):
        // the name reads as its length says.
        {"name unit past the name length", EXFAT, FS_CHECK_ENTRY_SET, "/A.BIN", true,
         [](VolumeMap& v, Raw& r) {
             Place& p = v.places.at("/A.BIN");
             r.put16(p.slots[2] + 2 + 2 * 5, 0x0E03);
             fix_set_checksum(r, p);
         },
         "00000"},
        // Files other systems wrote often lack the archive bit: the size is
        // DataLength whatever the attributes.
        {"file without the archive attribute", EXFAT, 0, "", false,
         [](VolumeMap& v, Raw& r) { file_attr(v, r, "/A.BIN", 0x00); }, "00000"},
        {"read-only file without the archive attribute", EXFAT, 0, "", false,
         [](VolumeMap& v, Raw& r) { file_attr(v, r, "/DIR/SUB/D.TXT", 0x01); }, "00000"},
    };
    return d;
}

// ---------------------------------------------------------------------------
// Running the commands

const std::string& tool_path() {
    static const std::string t = std::string(TRIFAT_BINARY_DIR) + "/trifat";
    return t;
}

struct Ran {
    int status;
    std::string out, err;
};

// Runs the tool in cwd, with its output and errors kept apart.
Ran tool(const std::string& args, const std::string& cwd, const std::string& logs) {
    Ran r;
    std::string out = logs + "/out", err = logs + "/err";
    r.status =
        run("(cd " + sh(cwd) + " && timeout 60 " + sh(tool_path()) + " " + args + " >" + sh(out) + " 2>" + sh(err) + ")");
    std::vector<uint8_t> o = read_file(out), e = read_file(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

bool below(const std::string& path, const std::string& top) {
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                           (top == "/" || path[top.size()] == '/'));
}
bool under_any(const std::string& path, const std::vector<std::string>& tops) {
    for (const std::string& t : tops)
        if (below(path, t)) return true;
    return false;
}

std::string without_slash(const std::string& p) { return p.back() == '/' ? p.substr(0, p.size() - 1) : p; }

// What a sound file is made of on the volume: its slots, its data clusters,
// their links in every FAT copy, and (exFAT) their allocation bits.
struct Snapshot {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> regions;
    // Links in every FAT copy: the first keeps its value; a further one
    // keeps its value or takes the first copy's (every write of a FAT sector
    // goes to all copies alike).
    struct Link {
        uint32_t cluster, copy, value;
    };
    std::vector<Link> links;
    std::vector<std::pair<uint32_t, bool>> bits;
};

Snapshot snapshot(const VolumeMap& base, Raw& r, const Place& p) {
    Snapshot s;
    for (uint64_t at : p.slots) s.regions.push_back({at, r.bytes(at, 32)});
    VolumeMap v = base;
    for (uint32_t c : v.clusters_of(r, p)) {
        s.regions.push_back({v.cluster_at(c), r.bytes(v.cluster_at(c), v.cluster_bytes)});
        if (!p.contiguous)
            for (uint32_t k = 0; k < v.fats; k++) s.links.push_back({c, k, v.link(r, c, k)});
        if (v.exfat) s.bits.push_back({c, bit(v, r, c)});
    }
    return s;
}

bool same(VolumeMap& v, Raw& r, const Snapshot& s) {
    for (const auto& [at, bytes] : s.regions)
        if (r.bytes(at, bytes.size()) != bytes) return false;
    for (const Snapshot::Link& l : s.links) {
        uint32_t now = v.link(r, l.cluster, l.copy);
        if (now != l.value && (l.copy == 0 || now != v.link(r, l.cluster, 0))) return false;
    }
    for (const auto& [c, on] : s.bits)
        if (bit(v, r, c) != on) return false;
    return true;
}

// Every regular file below a host folder, by its path there ("/A/B").
std::map<std::string, std::vector<uint8_t>> host_files(const std::string& top) {
    std::map<std::string, std::vector<uint8_t>> out;
    if (!fs::exists(top)) return out;
    for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_regular_file()) out[e.path().string().substr(top.size())] = read_file(e.path().string());
    return out;
}

// Sizes ls -R -l shows, by path.
std::map<std::string, uint64_t> listed(const std::string& out) {
    std::map<std::string, uint64_t> m;
    std::regex line(R"(^\S+\s+(\d+) \S+ \S+ (.*)$)");
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::smatch sm;
        std::string l = out.substr(at, end - at);
        if (std::regex_match(l, sm, line)) m[sm[2]] = std::stoull(sm[1]);
        at = end + 1;
    }
    return m;
}

class Damaged : public ::testing::TestWithParam<Kind> {};

TEST_P(Damaged, EachDamageIsFoundNamedAndHarmsNoSoundFile) {
    SKIP_WITHOUT_PEERS();
    Kind kind = GetParam();
    std::string sound = make_sound(kind, std::string("damage-base-") + kind_text(kind));
    ASSERT_FALSE(sound.empty());
    {
        std::string report;
        ASSERT_FALSE(fsck_sees_damage(sound, kind == Kind::exfat, &report)) << report;
    }
    VolumeMap base = read_volume(sound);
    for (const TreeEntry& e : tree()) ASSERT_TRUE(base.places.count(without_slash(e.path))) << e.path;
    {
        // The folder rows cut /MANY's chain: it is a chain of several clusters.
        Raw r(sound);
        ASSERT_FALSE(base.places.at("/MANY").contiguous);
        ASSERT_GE(chain(base, r, base.places.at("/MANY").first).size(), 4u);
    }
    uint64_t image_bytes = fs::file_size(sound);
    unsigned bit_of_kind = kind == Kind::fat12 ? FAT12 : kind == Kind::fat16 ? FAT16 : kind == Kind::fat32 ? FAT32 : EXFAT;
    std::string work = temp_path(std::string("damage-") + kind_text(kind));
    std::string new_file = work + "-new.bin";
    std::vector<uint8_t> new_data = pattern(5000, 99);
    write_file(new_file, new_data);

    for (const Damage& d : damages()) {
        if (!(d.kinds & bit_of_kind)) continue;
        SCOPED_TRACE(std::string(kind_text(kind)) + ": " + d.name);
        fs::remove_all(work);
        fs::create_directories(work + "/image");
        fs::create_directories(work + "/scratch/out");
        fs::create_directories(work + "/logs");
        std::string img = work + "/image/v.img", scratch = work + "/scratch", logs = work + "/logs";
        ASSERT_EQ(run("cp --sparse=always " + sh(sound) + " " + sh(img)), 0);
        {
            VolumeMap v = base;
            Raw r(img);
            d.change(v, r);
        }

        // The check finds it where it lies; fsck judges the copy as the row says.
        std::vector<Finding> f = check_image(img);
        if (d.finding == 0) {
            EXPECT_TRUE(f.empty()) << listing(f);
        } else {
            bool found = false;
            for (const Finding& x : f) found |= x.kind == d.finding && x.path == d.where;
            EXPECT_TRUE(found) << "expected " << fs_check_kind_name(d.finding) << " at " << d.where << "; found\n"
                               << listing(f);
        }
        std::string report;
        bool fsck_saw = fsck_sees_damage(img, kind == Kind::exfat, &report);
        EXPECT_EQ(fsck_saw, d.fsck_sees) << report;
        if (fsck_saw) {
            EXPECT_FALSE(f.empty()) << "fsck sees damage the check does not";
        }

        // What each sound file is made of, as the damaged copy holds it.
        std::map<std::string, Snapshot> sound_files;
        {
            Raw r(img);
            for (const TreeEntry& e : tree()) {
                if (is_folder(e)) continue;
                bool kept = under_any(e.path, d.kept);
                if (!kept && under_any(e.path, d.hit)) continue;
                sound_files[e.path] = snapshot(base, r, base.places.at(e.path));
            }
        }
        auto digest = [&]() {
            std::vector<uint8_t> b = read_file(img);
            return std::to_string(std::hash<std::string>{}(std::string((const char*)b.data(), b.size())));
        };
        std::string before = digest();
        auto reading = [&](const std::string& path) { return !under_any(path, d.hit); };
        std::set<std::string> gone;  // removed or renamed by a command that said it did so
        auto harm_check = [&](const char* command) {
            VolumeMap v = base;
            Raw r(img);
            for (const auto& [path, snap] : sound_files) {
                if (gone.count(path) && !under_any(path, d.kept)) continue;
                EXPECT_TRUE(same(v, r, snap)) << command << " changed " << path;
            }
        };
        std::string cmd_img = sh(img);

        // ls -R -l: every sound entry with its size; the damage named.
        Ran ls = tool("ls " + cmd_img + " -R -l", scratch, logs);
        EXPECT_EQ(ls.status, d.exits[0] - '0') << ls.err;
        if (d.mounts) {
            std::map<std::string, uint64_t> shown = listed(ls.out);
            for (const TreeEntry& e : tree()) {
                std::string path = without_slash(e.path);
                if (!reading(path)) continue;
                EXPECT_TRUE(shown.count(path)) << "ls does not show " << path << "\n" << ls.out;
                if (shown.count(path)) {
                    EXPECT_EQ(shown[path], e.size) << path;
                }
            }
            for (const auto& [host, from] : d.copies) EXPECT_TRUE(shown.count(host)) << host << "\n" << ls.out;
        }
        if (ls.status == 1) {
            EXPECT_NE(ls.err.find(d.named), std::string::npos) << "ls does not name " << d.named << "\n" << ls.err;
        }

        // get -r: the sound files with their bytes, the damage named and
        // not copied, nothing beside the destination.
        Ran get = tool("get " + cmd_img + " -r / out", scratch, logs);
        EXPECT_EQ(get.status, d.exits[1] - '0') << get.err;
        if (get.status == 1) {
            EXPECT_NE(get.err.find(d.named), std::string::npos) << "get does not name " << d.named << "\n" << get.err;
        }
        std::map<std::string, std::vector<uint8_t>> got = host_files(scratch + "/out");
        if (d.mounts) {
            for (const TreeEntry& e : tree()) {
                if (is_folder(e) || !reading(e.path)) continue;
                EXPECT_TRUE(got.count(e.path)) << "get did not copy " << e.path << "\n" << get.err;
                if (got.count(e.path)) {
                    EXPECT_TRUE(got[e.path] == tree_bytes(e.path)) << e.path << " differs";
                }
            }
            for (const auto& [host, from] : d.copies) {
                EXPECT_TRUE(got.count(host)) << "get did not copy " << host << "\n" << get.err;
                if (got.count(host)) {
                    EXPECT_TRUE(got[host] == (*from ? tree_bytes(from) : std::vector<uint8_t>{}))
                        << host << " does not hold " << from;
                }
            }
        }
        for (const auto& [path, bytes] : got) {
            bool known = d.copies.count(path) != 0;
            for (const TreeEntry& e : tree()) known |= e.path == path && (reading(path) || bytes == tree_bytes(path));
            EXPECT_TRUE(known) << "get wrote " << path << ", which no sound entry holds";
            // A copy it names as failed leaves nothing behind.
            if (!reading(path) && !d.copies.count(path)) {
                EXPECT_EQ(get.err.find(path + ":"), std::string::npos) << path << " named and written\n" << get.err;
            }
        }
        {
            std::set<std::string> beside;
            for (const auto& e : fs::directory_iterator(scratch)) beside.insert(e.path().filename().string());
            EXPECT_EQ(beside, std::set<std::string>{"out"}) << "a command wrote beside its destination";
            beside.clear();
            for (const auto& e : fs::directory_iterator(work + "/image")) beside.insert(e.path().filename().string());
            EXPECT_EQ(beside, std::set<std::string>{"v.img"}) << "a command wrote beside the image";
        }
        // info: the volume's summary, or the one line that there is none.
        Ran info = tool("info " + cmd_img + " --json", scratch, logs);
        EXPECT_EQ(info.status, d.mounts ? 0 : 1) << info.err;
        std::string after_reading = digest();
        EXPECT_EQ(after_reading, before) << "ls, get or info changed the image";

        // rm -r /DIR.
        Ran rm = tool("rm " + cmd_img + " -r /DIR", scratch, logs);
        EXPECT_EQ(rm.status, d.exits[2] - '0') << rm.err;
        if (rm.status != 0) {
            EXPECT_FALSE(rm.err.empty());
        }
        if (d.mounts) {
            // Whatever it did within /DIR, nothing outside it changed.
            for (const auto& [path, snap] : sound_files)
                if (below(path, "/DIR")) gone.insert(path);
            harm_check("rm");
            if (rm.status == 0) {
                EXPECT_EQ(read_volume(img).places.count("/DIR"), 0u) << "rm said it removed /DIR";
            }
        }

        // mv /MOVE.TXT MOVED.TXT.
        Ran mv = tool("mv " + cmd_img + " /MOVE.TXT MOVED.TXT", scratch, logs);
        EXPECT_EQ(mv.status, d.exits[3] - '0') << mv.err;
        if (mv.status != 0) {
            EXPECT_FALSE(mv.err.empty());
        }
        if (d.mounts) {
            if (mv.status == 0) {
                gone.insert("/MOVE.TXT");
                VolumeMap now = read_volume(img);
                Raw r(img);
                EXPECT_EQ(now.places.count("/MOVE.TXT"), 0u);
                EXPECT_TRUE(now.places.count("/MOVED.TXT")) << "mv said it renamed /MOVE.TXT";
                if (now.places.count("/MOVED.TXT")) {
                    EXPECT_TRUE(now.data_of(r, now.places.at("/MOVED.TXT")) == tree_bytes("/MOVE.TXT"));
                }
            }
            harm_check("mv");
        }

        // put NEW /NEW.BIN.
        Ran put = tool("put " + cmd_img + " " + sh(new_file) + " /NEW.BIN", scratch, logs);
        EXPECT_EQ(put.status, d.exits[4] - '0') << put.err;
        if (put.status != 0) {
            EXPECT_FALSE(put.err.empty());
        }
        if (d.mounts) {
            if (put.status == 0) {
                VolumeMap now = read_volume(img);
                Raw r(img);
                EXPECT_TRUE(now.places.count("/NEW.BIN")) << "put said it wrote /NEW.BIN";
                if (now.places.count("/NEW.BIN")) {
                    EXPECT_TRUE(now.data_of(r, now.places.at("/NEW.BIN")) == new_data);
                }
            }
            harm_check("put");
        } else {
            // One clear line from each command, and nothing written.
            EXPECT_EQ(digest(), before) << "a command wrote to a volume it cannot mount";
            for (const Ran* r : {&ls, &get, &info, &rm, &mv, &put}) {
                EXPECT_NE(r->err.find(d.named), std::string::npos) << r->err;
                EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << r->err;
            }
        }

        // Names from the volume reach the terminal escaped.
        for (const Ran* r : {&ls, &get, &info, &rm, &mv, &put})
            for (const std::string* text : {&r->out, &r->err})
                EXPECT_EQ(std::count_if(text->begin(), text->end(),
                                        [](char c) { return (unsigned char)c < 0x20 && c != '\n'; }),
                          0)
                    << "a control character on the terminal: " << *text;

        // Nothing past the volume, nothing beside the destinations.
        EXPECT_EQ(fs::file_size(img), image_bytes);
        if (kind != Kind::exfat) {
            std::vector<uint8_t> tail(TAIL_SECTORS * 512);
            Raw(img).read(image_bytes - tail.size(), tail.data(), tail.size());
            EXPECT_EQ(std::count(tail.begin(), tail.end(), TAIL_MARK), (long)tail.size()) << "a write past the volume";
        }
        std::set<std::string> beside;
        for (const auto& e : fs::directory_iterator(scratch)) beside.insert(e.path().filename().string());
        EXPECT_EQ(beside, std::set<std::string>{"out"}) << "a command wrote beside its destination";
    }
    fs::remove_all(work);
    std::remove(new_file.c_str());
    std::remove(sound.c_str());
}

INSTANTIATE_TEST_SUITE_P(Kinds, Damaged, ::testing::Values(Kind::fat12, Kind::fat16, Kind::fat32, Kind::exfat),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(kind_text(i.param)); });

}  // namespace

namespace {

// A FAT folder whose first two slots hold files instead of "." and "..": it
// is not empty, nothing removes it with them, and what it holds is damage
// (it is no folder as far as anyone can tell).
TEST(DamagedFolders, FilesInTheSlotsOfDotEntriesKeepTheFolder) {
    SKIP_WITHOUT_PEERS();
    for (Kind kind : {Kind::fat12, Kind::fat16, Kind::fat32}) {
        SCOPED_TRACE(kind_text(kind));
        std::string img = make_sound(kind, "dotless");
        ASSERT_FALSE(img.empty());
        VolumeMap v = read_volume(img);
        {
            Raw r(img);
            const Place& c = v.places.at("/DIR/SUB/C.TXT");
            const Place& d = v.places.at("/DIR/SUB/D.TXT");
            uint64_t sub = v.cluster_at(v.places.at("/DIR/SUB").first);
            r.write(sub, r.bytes(c.entry, 32).data(), 32);
            r.write(sub + 32, r.bytes(d.entry, 32).data(), 32);
            r.put8(c.entry, 0xE5);
            r.put8(d.entry, 0xE5);
        }
        ASSERT_TRUE(attach_and_mount(img));
        EXPECT_EQ(fs_delete_folder(p(library_path("/DIR/SUB"))), FS_DAMAGED);
        EntryInfo info;
        EXPECT_EQ(fs_file_info(p(library_path("/DIR/SUB")), 0, &info), FS_OK);
        EXPECT_EQ(fs_file_info(p(library_path("/DIR/SUB/C.TXT")), 1, &info), FS_DAMAGED);
        detach();
        Raw r(img);
        EXPECT_EQ(r.u8v(v.cluster_at(v.places.at("/DIR/SUB").first)), 'C');
        std::remove(img.c_str());
    }
}

// A whole long-name run whose short entry was lost (the slot after it free)
// names no entry written into that slot later, even when its checksum fits
// the new 8.3 name: the run is cleared as the entry is written.
TEST(DamagedFolders, OrphanedLongNamePiecesNameNoNewEntry) {
    SKIP_WITHOUT_PEERS();
    for (Kind kind : {Kind::fat12, Kind::fat16, Kind::fat32}) {
        SCOPED_TRACE(kind_text(kind));
        std::string img = make_sound(kind, "orphans");
        ASSERT_FALSE(img.empty());
        VolumeMap v = read_volume(img);
        const Place lfn = v.places.at("/long file name.txt");
        ASSERT_EQ(lfn.slots.size(), 3u);
        {
            Raw r(img);
            uint8_t sum = short_name_sum(reinterpret_cast<const uint8_t*>("NEW     TXT"));
            for (size_t k = 0; k + 1 < lfn.slots.size(); k++) r.put8(lfn.slots[k] + 13, sum);
            r.put8(lfn.entry, 0xE5);
        }
        ASSERT_TRUE(attach_and_mount(img));
        ASSERT_EQ(fs_create_file(p(wide("C:\\NEW.TXT"))), FS_OK);
        EntryInfo info;
        EXPECT_EQ(fs_file_info(p(wide("C:\\NEW.TXT")), 1, &info), FS_OK);
        EXPECT_EQ(fs_file_info(p(wide("C:\\long file name.txt")), 1, &info), FS_NO_ENTRY);
        detach();
        VolumeMap after = read_volume(img);
        ASSERT_TRUE(after.places.count("/NEW.TXT"));
        EXPECT_EQ(after.places.at("/NEW.TXT").entry, lfn.entry) << "the new entry took the lost one's slot";
        Raw r(img);
        for (size_t k = 0; k + 1 < lfn.slots.size(); k++) EXPECT_EQ(r.u8v(lfn.slots[k]), 0xE5);
        std::remove(img.c_str());
    }
}

}  // namespace
