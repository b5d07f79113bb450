// Volumes read and changed byte by byte, beside the library: the places of
// every entry of a tree, its clusters and what the allocation records say of
// them, read straight from an image; and the sound volumes of every kind
// that damaged copies are made from.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace rawvol {

using namespace fixture;

class Raw {
public:
    explicit Raw(const std::string& path) : f_(fopen(path.c_str(), "r+b")) {}
    ~Raw() {
        if (f_) fclose(f_);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    void read(uint64_t at, void* p, size_t n) {
        fseeko(f_, (off_t)at, SEEK_SET);
        if (fread(p, 1, n, f_) != n) memset(p, 0, n);
    }
    std::vector<uint8_t> bytes(uint64_t at, size_t n) {
        std::vector<uint8_t> b(n);
        read(at, b.data(), n);
        return b;
    }
    void write(uint64_t at, const void* p, size_t n) {
        fseeko(f_, (off_t)at, SEEK_SET);
        fwrite(p, 1, n, f_);
    }
    uint32_t u32(uint64_t at) {
        uint8_t b[4];
        read(at, b, 4);
        return get_u32(b);
    }
    uint16_t u16(uint64_t at) {
        uint8_t b[2];
        read(at, b, 2);
        return get_u16(b);
    }
    uint8_t u8v(uint64_t at) {
        uint8_t b;
        read(at, &b, 1);
        return b;
    }
    void put32(uint64_t at, uint32_t v) {
        uint8_t b[4];
        put_u32(b, v);
        write(at, b, 4);
    }
    void put16(uint64_t at, uint32_t v) {
        uint8_t b[2];
        put_u16(b, v);
        write(at, b, 2);
    }
    void put8(uint64_t at, uint8_t v) { write(at, &v, 1); }

private:
    FILE* f_;
};

// One entry of the tree: its slots, and what they say.
struct Place {
    uint64_t entry = 0;           // FAT: the short entry; exFAT: the File entry
    uint64_t stream = 0;          // exFAT: the Stream Extension
    std::vector<uint64_t> slots;  // every slot of the entry (long-name pieces or the set), in order
    uint32_t first = 0;
    bool folder = false;
    bool contiguous = false;      // exFAT: NoFatChain
    uint64_t size = 0;            // FAT: the size field; exFAT: DataLength
};

// The layout of a volume and the places of its entries by path.
struct VolumeMap {
    bool exfat = false, fat32 = false, fat12 = false;
    uint32_t spc = 0, fats = 0, fat_size = 0, clusters = 0, root = 0;
    uint64_t fat = 0, root_region = 0, heap = 0, cluster_bytes = 0;
    uint32_t root_entries = 0;
    uint64_t bitmap = 0;  // exFAT: the bitmap's first byte
    uint64_t upcase_entry = 0, bitmap_entry = 0;
    std::map<std::string, Place> places;

    uint64_t cluster_at(uint32_t c) const { return heap + (uint64_t)(c - 2) * cluster_bytes; }
    // The first byte of a cluster's entry (FAT12: a byte and a half, the
    // low 12 bits of two bytes for an even cluster, the high 12 for an odd).
    uint64_t fat_entry(uint32_t c, uint32_t copy = 0) const {
        return fat + (uint64_t)copy * fat_size * 512 + (fat12 ? (uint64_t)c * 3 / 2 : (uint64_t)c * (exfat || fat32 ? 4 : 2));
    }
    bool in_heap(uint32_t c) const { return c >= 2 && c < clusters + 2; }
    // A cluster's entry in a copy of the FAT.
    uint32_t link(Raw& r, uint32_t c, uint32_t copy = 0) const {
        uint64_t at = fat_entry(c, copy);
        if (fat12) return c & 1 ? r.u16(at) >> 4 : r.u16(at) & 0xFFF;
        return exfat ? r.u32(at) : fat32 ? (r.u32(at) & 0x0FFFFFFF) : r.u16(at);
    }
    uint32_t next(Raw& r, uint32_t c) const { return link(r, c); }
    std::vector<uint64_t> slots_of(Raw& r, uint32_t first, bool contiguous, uint32_t count) const {
        std::vector<uint64_t> s;
        uint32_t c = first;
        for (uint32_t k = 0; k < 64 && in_heap(c); k++) {
            for (uint64_t at = cluster_at(c); at < cluster_at(c) + cluster_bytes; at += 32) s.push_back(at);
            if (contiguous) {
                if (k + 1 >= count) break;
                c++;
            } else {
                c = next(r, c);
            }
        }
        return s;
    }
    // The clusters of an entry: a folder's chain, a file's clusters for its
    // size (a contiguous exFAT file's run), as far as they are in the heap.
    std::vector<uint32_t> clusters_of(Raw& r, const Place& p) const {
        std::vector<uint32_t> c;
        if (!in_heap(p.first)) return c;
        uint64_t need = (p.size + cluster_bytes - 1) / cluster_bytes;
        if (p.contiguous) {
            for (uint64_t k = 0; k < (need ? need : 1) && in_heap(p.first + (uint32_t)k); k++) c.push_back(p.first + (uint32_t)k);
            return c;
        }
        for (uint32_t x = p.first; in_heap(x) && c.size() < 4096; x = next(r, x)) {
            bool seen = false;
            for (uint32_t y : c) seen |= y == x;
            if (seen) break;
            c.push_back(x);
        }
        return c;
    }
    // A file's bytes along its clusters (short when they end early).
    std::vector<uint8_t> data_of(Raw& r, const Place& p) const {
        std::vector<uint8_t> out;
        for (uint32_t c : clusters_of(r, p)) {
            if (out.size() >= p.size) break;
            std::vector<uint8_t> b = r.bytes(cluster_at(c), cluster_bytes);
            out.insert(out.end(), b.begin(), b.end());
        }
        if (out.size() > p.size) out.resize(p.size);
        return out;
    }
};

// An 8.3 name as stored, with the lower-case flags of byte 12 applied.
inline std::string ascii_name(const uint8_t* e) {
    std::string base((const char*)e, 8), ext((const char*)e + 8, 3);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    for (char& c : base)
        if ((e[12] & 0x08) && c >= 'A' && c <= 'Z') c = (char)(c + 32);
    for (char& c : ext)
        if ((e[12] & 0x10) && c >= 'A' && c <= 'Z') c = (char)(c + 32);
    return ext.empty() ? base : base + "." + ext;
}

// The checksum a long-name piece holds of its short entry's 11 name bytes.
inline uint8_t short_name_sum(const uint8_t* e) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++) sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + e[i]);
    return sum;
}

// A folder's entries, as other readers take them: a run of long-name pieces
// names the short entry after it only when its ordinals run down to 1 from a
// piece flagged last and every piece holds the short entry's checksum.
inline void fat_folder(VolumeMap& v, Raw& r, const std::vector<uint64_t>& slots, const std::string& prefix, int depth) {
    std::vector<uint64_t> lfn;
    std::u16string name;
    uint8_t sum = 0, expect = 0;  // the run's checksum, and the ordinal the next piece must have
    bool run_ok = false;
    for (uint64_t at : slots) {
        uint8_t e[32];
        r.read(at, e, 32);
        if (e[0] == 0) break;
        if (e[0] == 0xE5) {
            lfn.clear();
            continue;
        }
        if ((e[11] & 0x3F) == 0x0F) {
            if (e[0] & 0x40) {
                lfn.clear();
                name.assign((e[0] & 0x1F) * 13, u'\0');
                sum = e[13];
                expect = e[0] & 0x1F;
                run_ok = expect != 0;
            }
            if (lfn.empty() && !(e[0] & 0x40)) run_ok = false;
            if ((e[0] & 0x1F) != expect || e[13] != sum) run_ok = false;
            uint32_t n = (e[0] & 0x1F) - 1;
            static const int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int i = 0; i < 13 && n * 13 + i < name.size(); i++) name[n * 13 + i] = (char16_t)get_u16(e + offs[i]);
            lfn.push_back(at);
            expect = (uint8_t)(expect - 1);
            continue;
        }
        if (e[0] == '.' || (e[11] & 0x08)) {
            lfn.clear();
            continue;
        }
        bool named = !lfn.empty() && run_ok && expect == 0 && short_name_sum(e) == sum;
        if (!named) lfn.clear();
        Place p;
        p.entry = at;
        p.slots = lfn;
        p.slots.push_back(at);
        p.first = get_u16(e + 26) | (v.fat32 ? (uint32_t)get_u16(e + 20) << 16 : 0);
        p.folder = (e[11] & 0x10) != 0;
        p.size = p.folder ? 0 : get_u32(e + 28);
        std::string shown;
        if (named) {
            std::u16string n = name.substr(0, name.find(u'\0'));
            std::vector<uint16_t> t(n.begin(), n.end());
            t.push_back(0);
            shown = utf8(t.data());
        } else {
            shown = ascii_name(e);
        }
        lfn.clear();
        std::string path = prefix + "/" + shown;
        v.places[path] = p;
        if (p.folder && depth < 8) fat_folder(v, r, v.slots_of(r, p.first, false, 0), path, depth + 1);
    }
}

inline void exfat_folder(VolumeMap& v, Raw& r, const std::vector<uint64_t>& slots, const std::string& prefix, int depth) {
    for (size_t i = 0; i + 1 < slots.size(); i++) {
        uint8_t e[32];
        r.read(slots[i], e, 32);
        if (e[0] == 0) break;
        if (e[0] == 0x81 && depth == 0) {
            v.bitmap_entry = slots[i];
            v.bitmap = v.cluster_at(get_u32(e + 20));
        }
        if (e[0] == 0x82 && depth == 0) v.upcase_entry = slots[i];
        if (e[0] != 0x85) continue;
        Place p;
        p.entry = slots[i];
        p.stream = slots[i + 1];
        for (size_t k = 0; k <= e[1] && i + k < slots.size(); k++) p.slots.push_back(slots[i + k]);
        uint8_t s[32];
        r.read(p.stream, s, 32);
        p.first = get_u32(s + 20);
        p.folder = (get_u16(e + 4) & 0x10) != 0;
        p.contiguous = (s[1] & 2) != 0;
        p.size = get_u32(s + 24) | ((uint64_t)get_u32(s + 28) << 32);
        std::vector<uint16_t> name;
        for (size_t k = 2; k < p.slots.size(); k++) {
            uint8_t n[32];
            r.read(p.slots[k], n, 32);
            for (int u = 0; u < 15; u++) name.push_back(get_u16(n + 2 + 2 * u));
        }
        name.resize(s[3]);
        name.push_back(0);
        std::string path = prefix + "/" + utf8(name.data());
        v.places[path] = p;
        if (p.folder && depth < 8)
            exfat_folder(v, r, v.slots_of(r, p.first, p.contiguous, (uint32_t)(p.size / v.cluster_bytes)), path,
                         depth + 1);
        i += e[1];
    }
}

inline VolumeMap read_volume(const std::string& img) {
    VolumeMap v;
    Raw r(img);
    uint8_t b[512];
    r.read(0, b, 512);
    v.exfat = memcmp(b + 3, "EXFAT   ", 8) == 0;
    if (v.exfat) {
        v.fats = b[110];
        v.fat = (uint64_t)get_u32(b + 80) * 512;
        v.fat_size = get_u32(b + 84);
        v.heap = (uint64_t)get_u32(b + 88) * 512;
        v.clusters = get_u32(b + 92);
        v.root = get_u32(b + 96);
        v.cluster_bytes = 512ull << (b[109] & 31);
        exfat_folder(v, r, v.slots_of(r, v.root, false, 0), "", 0);
        return v;
    }
    v.spc = b[13] ? b[13] : 1;
    v.fats = b[16];
    v.root_entries = get_u16(b + 17);
    uint32_t total = get_u16(b + 19) ? get_u16(b + 19) : get_u32(b + 32);
    v.fat_size = get_u16(b + 22) ? get_u16(b + 22) : get_u32(b + 36);
    v.fat = (uint64_t)get_u16(b + 14) * 512;
    v.root_region = v.fat + (uint64_t)v.fats * v.fat_size * 512;
    v.heap = v.root_region + (uint64_t)v.root_entries * 32;
    v.cluster_bytes = v.spc * 512ull;
    v.clusters = total > v.heap / 512 ? (uint32_t)((total - v.heap / 512) / v.spc) : 0;
    v.fat32 = v.clusters >= 65525;
    v.fat12 = v.clusters < 4085;
    v.root = v.fat32 ? get_u32(b + 44) : 0;
    std::vector<uint64_t> root;
    if (v.fat32) {
        root = v.slots_of(r, v.root, false, 0);
    } else {
        for (uint32_t i = 0; i < v.root_entries; i++) root.push_back(v.root_region + 32ull * i);
    }
    fat_folder(v, r, root, "", 0);
    return v;
}

// exFAT sets and the boot region carry checksums; a change made on purpose
// computes them anew, so that the damage under test is the only one.
inline void fix_set_checksum(Raw& r, const Place& p) {
    uint16_t sum = 0;
    for (size_t k = 0; k < p.slots.size(); k++) {
        uint8_t e[32];
        r.read(p.slots[k], e, 32);
        for (int i = 0; i < 32; i++) {
            if (k == 0 && (i == 2 || i == 3)) continue;
            sum = (uint16_t)(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + e[i]);
        }
    }
    r.put16(p.entry + 2, sum);
}

inline void fix_boot_checksum(Raw& r) {
    std::vector<uint8_t> region(11 * 512);
    r.read(0, region.data(), region.size());
    uint32_t sum = 0;
    for (size_t i = 0; i < region.size(); i++) {
        if (i == 106 || i == 107 || i == 112) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
    }
    for (int k = 0; k < 128; k++) r.put32(11 * 512 + 4 * k, sum);
}

// The clusters of a FAT chain.
inline std::vector<uint32_t> chain(VolumeMap& v, Raw& r, uint32_t first) {
    std::vector<uint32_t> c;
    for (uint32_t x = first; v.in_heap(x) && c.size() < 100; x = v.next(r, x)) c.push_back(x);
    return c;
}
// Sets a FAT entry in every copy of the table.
inline void set_fat(VolumeMap& v, Raw& r, uint32_t c, uint32_t value) {
    for (uint32_t k = 0; k < v.fats; k++) {
        if (v.fat12) {
            uint32_t pair = r.u16(v.fat_entry(c, k));
            value &= 0xFFF;
            r.put16(v.fat_entry(c, k), c & 1 ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | value);
        } else if (v.exfat || v.fat32) {
            r.put32(v.fat_entry(c, k), value);
        } else {
            r.put16(v.fat_entry(c, k), value);
        }
    }
}
// Sets or clears a cluster's bit in the exFAT allocation bitmap.
inline void set_bit(VolumeMap& v, Raw& r, uint32_t c, bool on) {
    uint64_t at = v.bitmap + (c - 2) / 8;
    uint8_t m = (uint8_t)(1u << ((c - 2) % 8));
    r.put8(at, on ? (uint8_t)(r.u8v(at) | m) : (uint8_t)(r.u8v(at) & ~m));
}
inline bool bit(VolumeMap& v, Raw& r, uint32_t c) { return (r.u8v(v.bitmap + (c - 2) / 8) >> ((c - 2) % 8)) & 1; }

// ---------------------------------------------------------------------------
// The volume check and fsck

struct Finding {
    std::string path;  // "volume" for the volume as a whole
    std::string problem;
    uint8_t kind;
};

inline void collect(void* context, const char* path, const char* problem, uint8_t kind) {
    static_cast<std::vector<Finding>*>(context)->push_back({path ? path : "volume", problem, kind});
}

// The findings of fs_check on an image (attached read-only, not mounted).
inline std::vector<Finding> check_image(const std::string& img, uint8_t* result = nullptr) {
    std::vector<Finding> out;
    EXPECT_EQ(disk_attach(0, img.c_str(), DISK_READ_ONLY), FS_OK);
    uint32_t count = 0;
    uint8_t r = fs_check('C', collect, &out, &count);
    (void)disk_detach(0);
    if (result) *result = r;
    EXPECT_EQ(count, out.size());
    return out;
}

inline std::string listing(const std::vector<Finding>& f) {
    std::string r;
    for (const Finding& x : f) r += "  " + x.path + ": " + x.problem + " [" + fs_check_kind_name(x.kind) + "]\n";
    return r.empty() ? "  (none)\n" : r;
}

// fsck -n's verdict as the peers' notes read it: a non-zero exit, or any
// line beyond the version and the summary.
inline bool fsck_sees_damage(const std::string& img, bool exfat, std::string* report) {
    return exfat ? !fsck_exfat_clean(img, report) : !fsck_fat_clean(img, report);
}

// ---------------------------------------------------------------------------
// The sound volumes

enum class Kind { fat12, fat16, fat32, exfat };
inline const char* kind_text(Kind k) {
    return k == Kind::fat12 ? "fat12" : k == Kind::fat16 ? "fat16" : k == Kind::fat32 ? "fat32" : "exfat";
}

// The tree every sound volume holds, in the order it is written: folders end
// with '/'. /MANY spans several clusters; "long file name.txt" is followed
// by the 8.3 entry MOVE.TXT.
struct TreeEntry {
    std::string path;
    size_t size;
};
inline const std::vector<TreeEntry>& tree() {
    static const std::vector<TreeEntry> t = [] {
        std::vector<TreeEntry> e = {
            {"/A.BIN", 3000},       {"/EMPTY.TXT", 0},      {"/long file name.txt", 1500}, {"/MOVE.TXT", 777},
            {"/DIR/", 0},           {"/DIR/B.BIN", 2500},   {"/DIR/SUB/", 0},              {"/DIR/SUB/C.TXT", 10},
            {"/DIR/SUB/D.TXT", 700}, {"/KEEP/", 0},          {"/KEEP/k1.bin", 4096},        {"/KEEP/k2.bin", 4097},
            {"/MANY/", 0},
        };
        for (int i = 0; i < 24; i++) {
            char name[64];
            snprintf(name, sizeof name, "/MANY/file name number %02d.text", i);
            e.push_back({name, (size_t)(97 * i + 1)});
        }
        return e;
    }();
    return t;
}
inline bool is_folder(const TreeEntry& e) { return e.path.back() == '/'; }
// The bytes of a file of the tree.
inline std::vector<uint8_t> tree_bytes(const std::string& path) {
    uint32_t seed = 1;
    for (const TreeEntry& e : tree()) {
        if (e.path == path) return pattern(e.size, seed);
        seed++;
    }
    return {};
}

// "C:\DIR\NAME" for "/DIR/NAME".
inline std::u16string library_path(std::string path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
    std::string t = "C:" + path;
    for (char& c : t)
        if (c == '/') c = '\\';
    return wide(t);
}

// Sectors past a FAT volume in its image, holding a marker no command may
// change.
constexpr uint32_t TAIL_SECTORS = 64;
constexpr uint8_t TAIL_MARK = 0xA5;

// mkfs.fat filled by mtools one entry at a time, or mkfs.exfat filled through
// the File API: 512-byte clusters, so that every file spans several. FAT
// images end in TAIL_SECTORS sectors of TAIL_MARK past the volume.
inline std::string make_sound(Kind kind, const std::string& tag) {
    std::string img = temp_path(tag + ".img");
    if (kind == Kind::exfat) {
        make_sparse(img, 16u << 20);
        if (run("mkfs.exfat -c 512 " + sh(img)) != 0) return "";
        if (!attach_and_mount(img)) return "";
        for (const TreeEntry& e : tree()) {
            std::u16string lp = library_path(e.path);
            if (is_folder(e)) {
                if (fs_make_folder(p(lp)) != FS_OK) return "";
                continue;
            }
            if (fs_create_file(p(lp)) != FS_OK) return "";
            uint8_t h = fs_open(p(lp));
            if (h >= 4) return "";
            std::vector<uint8_t> data = tree_bytes(e.path);
            if (!data.empty() && fs_write(h, data.data(), (uint32_t)data.size()) != data.size()) return "";
            if (fs_close(h) != FS_OK) return "";
        }
        detach();
        return img;
    }
    uint64_t volume = kind == Kind::fat32 ? 40u << 20 : kind == Kind::fat12 ? 2u << 20 : 16u << 20;
    make_sparse(img, volume + TAIL_SECTORS * 512);
    std::string opts = kind == Kind::fat12 ? "-F 12 -s 1" : kind == Kind::fat16 ? "-F 16 -s 1" : "-F 32 -s 1";
    if (run("mkfs.fat " + opts + " " + sh(img) + " " + std::to_string(volume / 1024)) != 0) return "";
    std::string host = temp_path(tag + "-file");
    std::string mt = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 ";
    for (const TreeEntry& e : tree()) {
        std::string target = "::" + (is_folder(e) ? e.path.substr(0, e.path.size() - 1) : e.path);
        if (is_folder(e)) {
            if (run(mt + "mmd -i " + sh(img) + " " + sh(target)) != 0) return "";
            continue;
        }
        write_file(host, tree_bytes(e.path));
        if (run(mt + "mcopy -i " + sh(img) + " " + sh(host) + " " + sh(target)) != 0) return "";
    }
    std::remove(host.c_str());
    std::vector<uint8_t> tail(TAIL_SECTORS * 512, TAIL_MARK);
    Raw(img).write(volume, tail.data(), tail.size());
    return img;
}

}  // namespace rawvol
