// The volume check: sound volumes of every kind, made by the peers and by the
// library, give no finding; each damaged volume, made at test time from a
// sound peer-made one by changing one field, gives a finding of the expected
// kind at the expected path, and fsck -n judges the same copy as the table
// says it does.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "api/fs.h"
#include "disk/core.h"
#include "tests/support.h"

using namespace fixture;

namespace {

struct Finding {
    std::string path;  // "volume" for the volume as a whole
    std::string problem;
    uint8_t kind;
};

void collect(void* context, const char* path, const char* problem, uint8_t kind) {
    static_cast<std::vector<Finding>*>(context)->push_back({path ? path : "volume", problem, kind});
}

// The findings of fs_check on an image (attached read-only, not mounted).
std::vector<Finding> check_image(const std::string& img, uint8_t* result = nullptr) {
    std::vector<Finding> out;
    EXPECT_EQ(disk_attach(0, img.c_str(), DISK_READ_ONLY), FS_OK);
    uint32_t count = 0;
    uint8_t r = fs_check('C', collect, &out, &count);
    (void)disk_detach(0);
    if (result) *result = r;
    EXPECT_EQ(count, out.size());
    return out;
}

std::string listing(const std::vector<Finding>& f) {
    std::string r;
    for (const Finding& x : f) r += "  " + x.path + ": " + x.problem + " [" + fs_check_kind_name(x.kind) + "]\n";
    return r.empty() ? "  (none)\n" : r;
}

// fsck -n's verdict as the peers' notes read it: a non-zero exit, or any
// line beyond the version and the summary.
bool fsck_sees_damage(const std::string& img, bool exfat, std::string* report) {
    return exfat ? !fsck_exfat_clean(img, report) : !fsck_fat_clean(img, report);
}

// ---------------------------------------------------------------------------
// Image access: fields by byte offset, and where each entry of the tree lies.

class Raw {
public:
    explicit Raw(const std::string& path) : f_(fopen(path.c_str(), "r+b")) {}
    ~Raw() {
        if (f_) fclose(f_);
    }
    void read(uint64_t at, void* p, size_t n) {
        fseeko(f_, (off_t)at, SEEK_SET);
        if (fread(p, 1, n, f_) != n) memset(p, 0, n);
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
    uint64_t entry = 0;    // FAT: the short entry; exFAT: the File entry
    uint64_t stream = 0;   // exFAT: the Stream Extension
    std::vector<uint64_t> slots;  // every slot of the entry (long-name pieces or the set), in order
    uint32_t first = 0;
    bool folder = false;
};

// The layout of a volume and the places of its entries by path.
struct Volume {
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
    uint32_t next(Raw& r, uint32_t c) const {
        if (fat12) return c & 1 ? r.u16(fat_entry(c)) >> 4 : r.u16(fat_entry(c)) & 0xFFF;
        return exfat ? r.u32(fat_entry(c)) : fat32 ? (r.u32(fat_entry(c)) & 0x0FFFFFFF) : r.u16(fat_entry(c));
    }
    std::vector<uint64_t> slots_of(Raw& r, uint32_t first, bool contiguous, uint32_t count) const {
        std::vector<uint64_t> s;
        uint32_t c = first;
        for (uint32_t k = 0; k < 64 && c >= 2 && c < clusters + 2; k++) {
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
};

std::string ascii_name(const uint8_t* e) {
    std::string base((const char*)e, 8), ext((const char*)e + 8, 3);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    return ext.empty() ? base : base + "." + ext;
}

void fat_folder(Volume& v, Raw& r, const std::vector<uint64_t>& slots, const std::string& prefix, int depth) {
    std::vector<uint64_t> lfn;
    std::u16string name;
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
            }
            uint32_t n = (e[0] & 0x1F) - 1;
            static const int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int i = 0; i < 13 && n * 13 + i < name.size(); i++) name[n * 13 + i] = (char16_t)get_u16(e + offs[i]);
            lfn.push_back(at);
            continue;
        }
        if (e[0] == '.' || (e[11] & 0x08)) {
            lfn.clear();
            continue;
        }
        Place p;
        p.entry = at;
        p.slots = lfn;
        p.slots.push_back(at);
        p.first = get_u16(e + 26) | (v.fat32 ? (uint32_t)get_u16(e + 20) << 16 : 0);
        p.folder = (e[11] & 0x10) != 0;
        std::string shown;
        if (!lfn.empty()) {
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

void exfat_folder(Volume& v, Raw& r, const std::vector<uint64_t>& slots, const std::string& prefix, int depth) {
    for (size_t i = 0; i < slots.size(); i++) {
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
        uint64_t length = get_u32(s + 24) | ((uint64_t)get_u32(s + 28) << 32);
        if (p.folder && depth < 8)
            exfat_folder(v, r, v.slots_of(r, p.first, (s[1] & 2) != 0, (uint32_t)(length / v.cluster_bytes)), path,
                         depth + 1);
        i += e[1];
    }
}

Volume read_volume(const std::string& img) {
    Volume v;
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
        v.cluster_bytes = 512ull << b[109];
        exfat_folder(v, r, v.slots_of(r, v.root, false, 0), "", 0);
        return v;
    }
    v.spc = b[13];
    v.fats = b[16];
    v.root_entries = get_u16(b + 17);
    uint32_t total = get_u16(b + 19) ? get_u16(b + 19) : get_u32(b + 32);
    v.fat_size = get_u16(b + 22) ? get_u16(b + 22) : get_u32(b + 36);
    v.fat = (uint64_t)get_u16(b + 14) * 512;
    v.root_region = v.fat + (uint64_t)v.fats * v.fat_size * 512;
    v.heap = v.root_region + (uint64_t)v.root_entries * 32;
    v.cluster_bytes = v.spc * 512ull;
    v.clusters = (uint32_t)((total - v.heap / 512) / v.spc);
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
void fix_set_checksum(Raw& r, const Place& p) {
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

void fix_boot_checksum(Raw& r) {
    std::vector<uint8_t> region(11 * 512);
    r.read(0, region.data(), region.size());
    uint32_t sum = 0;
    for (size_t i = 0; i < region.size(); i++) {
        if (i == 106 || i == 107 || i == 112) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
    }
    for (int k = 0; k < 128; k++) r.put32(11 * 512 + 4 * k, sum);
}

// ---------------------------------------------------------------------------
// The sound volumes

enum class Kind { fat12, fat16, fat32, exfat };
const char* kind_text(Kind k) {
    return k == Kind::fat12 ? "fat12" : k == Kind::fat16 ? "fat16" : k == Kind::fat32 ? "fat32" : "exfat";
}

// The tree every sound volume holds.
const std::map<std::string, size_t>& tree() {
    static const std::map<std::string, size_t> t = {
        {"/A.BIN", 3000},      {"/EMPTY.TXT", 0},         {"/long file name.txt", 1500},
        {"/DIR/B.BIN", 2500},  {"/DIR/SUB/C.TXT", 10},    {"/DIR/SUB/D.TXT", 700},
    };
    return t;
}
const char* const TREE_FOLDERS[] = {"/DIR", "/DIR/SUB"};

// "C:\DIR\NAME" for "/DIR/NAME".
std::u16string library_path(const std::string& path) {
    std::string t = "C:" + path;
    for (char& c : t)
        if (c == '/') c = '\\';
    return wide(t);
}

// mkfs.fat filled by mtools, or mkfs.exfat filled through the File API: small
// clusters, so that every file spans several.
std::string make_sound(Kind kind, const std::string& tag) {
    std::string img = temp_path(tag + ".img");
    uint64_t bytes = kind == Kind::fat32 ? 40u << 20 : kind == Kind::fat12 ? 2u << 20 : 16u << 20;
    make_sparse(img, bytes);
    if (kind == Kind::exfat) {
        if (run("mkfs.exfat -c 512 " + sh(img)) != 0) return "";
        if (!attach_and_mount(img)) return "";
        for (const char* d : TREE_FOLDERS) fs_make_folder(p(library_path(d)));
        uint32_t seed = 1;
        for (const auto& [path, size] : tree()) {
            std::u16string lp = library_path(path);
            fs_create_file(p(lp));
            uint8_t h = fs_open(p(lp));
            if (h >= 4) return "";
            std::vector<uint8_t> data = pattern(size, seed++);
            if (size) fs_write(h, data.data(), (uint32_t)size);
            fs_close(h);
        }
        detach();
        return img;
    }
    std::string opts = kind == Kind::fat12 ? "-F 12 -s 1" : kind == Kind::fat16 ? "-F 16 -s 1" : "-F 32 -s 1";
    if (run("mkfs.fat " + opts + " " + sh(img)) != 0) return "";
    std::string host = temp_path(tag + "-tree");
    namespace fs = std::filesystem;
    fs::remove_all(host);
    uint32_t seed = 1;
    for (const auto& [path, size] : tree()) {
        fs::create_directories(fs::path(host + path).parent_path());
        write_file(host + path, pattern(size, seed++));
    }
    int rc = run("cd " + sh(host) + " && MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -s -i " + sh(img) + " * ::/");
    fs::remove_all(host);
    return rc == 0 ? img : "";
}

// ---------------------------------------------------------------------------
// Sound volumes give no finding.

TEST(CheckSound, PeerAndLibraryVolumesOfEveryKindGiveNoFinding) {
    SKIP_WITHOUT_PEERS();
    struct Sound {
        std::string what, make;  // shell command on $IMG, or "" for the tree above
        uint64_t bytes;
        Kind kind;
        bool peer_check = true;  // fsck.fat reads a 2 TiB FAT for many seconds
    };
    const Sound sounds[] = {
        {"fat12 with the tree", "", 0, Kind::fat12},
        {"fat12 floppy", "mkfs.fat $IMG", 1474560, Kind::fat12},
        {"fat12, one FAT, 32 KiB clusters", "mkfs.fat -F 12 -f 1 -s 64 $IMG", 16u << 20, Kind::fat12},
        {"fat16 with the tree", "", 0, Kind::fat16},
        {"fat32 with the tree", "", 0, Kind::fat32},
        {"exfat with the tree", "", 0, Kind::exfat},
        {"fat16, one FAT, 32 KiB clusters", "mkfs.fat -F 16 -f 1 -s 64 $IMG", 300u << 20, Kind::fat16},
        {"fat32, one FAT, 64 KiB clusters", "mkfs.fat -F 32 -f 1 -s 128 $IMG", 9ull << 30, Kind::fat32},
        {"exfat, 32 MiB clusters", "mkfs.exfat -c 32M $IMG", 1ull << 30, Kind::exfat},
        {"exfat, 1 MiB clusters", "mkfs.exfat -c 1M $IMG", 256u << 20, Kind::exfat},
        {"fat32 of 2 TiB", "mkfs.fat -F 32 $IMG", 2ull << 40, Kind::fat32, false},
        {"exfat of 2 TiB", "mkfs.exfat $IMG", 2ull << 40, Kind::exfat},
    };
    for (const Sound& s : sounds) {
        SCOPED_TRACE(s.what);
        std::string img;
        if (s.make.empty()) {
            img = make_sound(s.kind, "check-sound");
        } else {
            img = temp_path("check-sound.img");
            make_sparse(img, s.bytes);
            std::string cmd = s.make;
            cmd.replace(cmd.find("$IMG"), 4, sh(img));
            if (run(cmd + " >/dev/null 2>&1") != 0) img.clear();
        }
        ASSERT_FALSE(img.empty()) << "could not make the volume";
        uint8_t r;
        std::vector<Finding> f = check_image(img, &r);
        EXPECT_EQ(r, FS_OK);
        EXPECT_TRUE(f.empty()) << listing(f);
        std::string report;
        if (s.peer_check) {
            EXPECT_FALSE(fsck_sees_damage(img, s.kind == Kind::exfat, &report)) << report;
        }
        std::remove(img.c_str());
    }
}

TEST(CheckSound, LibraryFormattedVolumesGiveNoFinding) {
    for (uint8_t kind : {FS_KIND_FAT12, FS_KIND_FAT16, FS_KIND_FAT32, FS_KIND_EXFAT}) {
        // FAT12 on a 1.44 MB floppy.
        uint32_t bytes = kind == FS_KIND_FAT12 ? 1474560 : 300u << 20;
        Image img("check-lib", bytes);
        ASSERT_EQ(disk_attach(0, img.path.c_str()), 0);
        ASSERT_EQ(fs_format('C', kind, bytes / 512), FS_OK);
        fs_mount_all();
        fs_make_folder(p(u"C:\\F"));
        fs_create_file(p(u"C:\\F\\a long name.txt"));
        uint8_t h = fs_open(p(u"C:\\F\\a long name.txt"));
        ASSERT_LT(h, 4);
        std::vector<uint8_t> data = pattern(100000, 3);
        fs_write(h, data.data(), (uint32_t)data.size());
        fs_close(h);
        detach();
        std::vector<Finding> f = check_image(img.path);
        EXPECT_TRUE(f.empty()) << "kind " << (int)kind << "\n" << listing(f);
    }
}

TEST(CheckRun, NoMediumIsNoVolumeAndAnEmptyImageIsAFinding) {
    uint32_t n = 7;
    (void)disk_detach(0);
    EXPECT_EQ(fs_check('C', nullptr, nullptr, &n), FS_NO_VOLUME);
    EXPECT_EQ(n, 0u);
    Image img("check-zero", 1u << 20);
    std::vector<Finding> f = check_image(img.path);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[0].kind, FS_CHECK_LAYOUT);
    EXPECT_EQ(f[0].path, "volume");
}

// ---------------------------------------------------------------------------
// One field changed, one finding expected.

struct Damage {
    const char* name;
    unsigned kinds;  // bits: 1 fat16, 2 fat32, 4 exfat, 8 fat12
    uint8_t kind;    // the finding expected
    const char* path;
    // fsck -n sees the damage too (some it leaves to others: a dirty exFAT
    // volume, clusters the bitmap marks in use that nothing owns, ...).
    bool fsck_sees;
    std::function<void(Volume&, Raw&)> change;
};
constexpr unsigned FAT16 = 1, FAT32 = 2, EXFAT = 4, FAT12 = 8, FAT = FAT12 | FAT16 | FAT32;

// The clusters of a FAT file's chain.
std::vector<uint32_t> chain(Volume& v, Raw& r, uint32_t first) {
    std::vector<uint32_t> c;
    for (uint32_t x = first; x >= 2 && x < v.clusters + 2 && c.size() < 100; x = v.next(r, x)) c.push_back(x);
    return c;
}
void set_fat(Volume& v, Raw& r, uint32_t c, uint32_t value) {
    for (uint32_t k = 0; k < v.fats; k++) {
        if (v.fat12) {
            uint32_t pair = r.u16(v.fat_entry(c, k));
            value &= 0xFFF;
            r.put16(v.fat_entry(c, k), c & 1 ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | value);
        } else if (v.exfat || v.fat32) r.put32(v.fat_entry(c, k), value);
        else r.put16(v.fat_entry(c, k), value);
    }
}
// A cluster no chain uses, well past the tree.
uint32_t free_cluster(Volume& v) { return v.clusters - 10; }
// exFAT Stream Extension fields, the set's checksum computed anew.
void stream32(Volume& v, Raw& r, const std::string& path, uint32_t offset, uint32_t value) {
    Place& p = v.places.at(path);
    r.put32(p.stream + offset, value);
    fix_set_checksum(r, p);
}
// Renames the 8.3 name of an entry.
void rename83(Raw& r, const Place& p, const char* name11) { r.write(p.entry, name11, 11); }

const std::vector<Damage>& damages() {
    static const std::vector<Damage> d = {
        // The boot sector and the layout.
        {"sector size", FAT, FS_CHECK_LAYOUT, "volume", true, [](Volume&, Raw& r) { r.put16(11, 4096); }},
        {"volume larger than its medium", FAT, FS_CHECK_LAYOUT, "volume", true,
         [](Volume& v, Raw& r) {
             // A hundred sectors more than the image holds.
             uint32_t total = r.u16(19) ? r.u16(19) : r.u32(32);
             if (!v.fat32) r.put16(19, 0);
             r.put32(32, total + 100);
         }},
        {"boot region checksum", EXFAT, FS_CHECK_LAYOUT, "volume", true, [](Volume&, Raw& r) { r.put32(100, 1); }},
        {"heap past the volume", EXFAT, FS_CHECK_LAYOUT, "volume", true,
         [](Volume& v, Raw& r) {
             r.put32(92, v.clusters * 4);
             fix_boot_checksum(r);
         }},
        {"bitmap outside the heap", EXFAT, FS_CHECK_LAYOUT, "volume", true,
         [](Volume& v, Raw& r) { r.put32(v.bitmap_entry + 20, v.clusters + 5); }},
        {"up-case table checksum", EXFAT, FS_CHECK_UPCASE, "volume", true,
         [](Volume& v, Raw& r) { r.put32(v.upcase_entry + 4, r.u32(v.upcase_entry + 4) ^ 1); }},
        // Not cleanly detached.
        {"boot sector state flag", FAT12 | FAT16, FS_CHECK_DIRTY, "volume", true, [](Volume&, Raw& r) { r.put8(37, 1); }},
        {"boot sector state flag", FAT32, FS_CHECK_DIRTY, "volume", true, [](Volume&, Raw& r) { r.put8(65, 1); }},
        {"FAT entry 1 clean bit", FAT16, FS_CHECK_DIRTY, "volume", true,
         [](Volume& v, Raw& r) { set_fat(v, r, 1, 0x7FFF); }},
        {"FAT entry 1 clean bit", FAT32, FS_CHECK_DIRTY, "volume", true,
         [](Volume& v, Raw& r) { set_fat(v, r, 1, 0x07FFFFFF); }},
        {"VolumeDirty", EXFAT, FS_CHECK_DIRTY, "volume", false, [](Volume&, Raw& r) { r.put16(106, 2); }},
        // FAT copies.
        {"second FAT differs", FAT, FS_CHECK_FAT_COPIES, "volume", true,
         [](Volume& v, Raw& r) { r.put16(v.fat_entry(free_cluster(v), 1), 0xFFFF); }},
        // Chains against sizes.
        {"size past the chain", FAT, FS_CHECK_SIZE, "/A.BIN", true,
         [](Volume& v, Raw& r) { r.put32(v.places.at("/A.BIN").entry + 28, 100000); }},
        {"size 0 with a chain", FAT, FS_CHECK_SIZE, "/A.BIN", true,
         [](Volume& v, Raw& r) { r.put32(v.places.at("/A.BIN").entry + 28, 0); }},
        {"size past the heap", EXFAT, FS_CHECK_SIZE, "/A.BIN", true,
         [](Volume& v, Raw& r) { stream32(v, r, "/A.BIN", 28, 1); }},
        {"valid length past the size", EXFAT, FS_CHECK_SIZE, "/A.BIN", true,
         [](Volume& v, Raw& r) { stream32(v, r, "/A.BIN", 8, 5000); }},
        {"contiguous file past the heap", EXFAT, FS_CHECK_CHAIN, "/A.BIN", true,
         [](Volume& v, Raw& r) { stream32(v, r, "/A.BIN", 20, v.clusters); }},
        {"folder of size 0", EXFAT, FS_CHECK_SIZE, "/DIR", true,
         [](Volume& v, Raw& r) { stream32(v, r, "/DIR", 24, 0); }},
        // Chains that break.
        {"chain into a free cluster", FAT, FS_CHECK_CHAIN, "/A.BIN", true,
         [](Volume& v, Raw& r) {
             std::vector<uint32_t> c = chain(v, r, v.places.at("/A.BIN").first);
             set_fat(v, r, c[0], free_cluster(v));
         }},
        {"chain out of the volume", FAT, FS_CHECK_CHAIN, "/A.BIN", true,
         [](Volume& v, Raw& r) { set_fat(v, r, v.places.at("/A.BIN").first, v.clusters + 5); }},
        {"looped chain", FAT, FS_CHECK_CHAIN, "/A.BIN", true,
         [](Volume& v, Raw& r) {
             std::vector<uint32_t> c = chain(v, r, v.places.at("/A.BIN").first);
             set_fat(v, r, c.back(), c.front());
         }},
        {"contiguous file read as a chain", EXFAT, FS_CHECK_SIZE, "/A.BIN", true,
         [](Volume& v, Raw& r) {
             Place& p = v.places.at("/A.BIN");
             r.put8(p.stream + 1, 1);
             fix_set_checksum(r, p);
         }},
        // Shared, lost and free clusters.
        {"cross-linked files", FAT, FS_CHECK_CROSS_LINK, "/DIR/B.BIN", true,
         [](Volume& v, Raw& r) { r.put16(v.places.at("/DIR/B.BIN").entry + 26, v.places.at("/A.BIN").first); }},
        {"cross-linked files", EXFAT, FS_CHECK_CROSS_LINK, "/A.BIN", true,
         [](Volume& v, Raw& r) { stream32(v, r, "/DIR/B.BIN", 20, v.places.at("/A.BIN").first); }},
        {"lost cluster", FAT, FS_CHECK_LOST, "volume", true,
         [](Volume& v, Raw& r) { set_fat(v, r, free_cluster(v), 0x0FFFFFFF); }},
        {"lost cluster", EXFAT, FS_CHECK_LOST, "volume", false,
         [](Volume& v, Raw& r) {
             uint32_t c = free_cluster(v) - 2;
             r.put8(v.bitmap + c / 8, r.u8v(v.bitmap + c / 8) | (1 << (c % 8)));
         }},
        {"file marked free in the bitmap", EXFAT, FS_CHECK_FREE_COUNT, "/A.BIN", true,
         [](Volume& v, Raw& r) {
             uint32_t c = v.places.at("/A.BIN").first - 2;
             r.put8(v.bitmap + c / 8, r.u8v(v.bitmap + c / 8) & ~(1 << (c % 8)));
         }},
        {"FSInfo free count", FAT32, FS_CHECK_FREE_COUNT, "volume", true,
         [](Volume&, Raw& r) { r.put32(512 + 488, r.u32(512 + 488) - 3); }},
        // Folders.
        {"folder loop", FAT, FS_CHECK_FOLDER_LOOP, "/DIR/SUB", true,
         [](Volume& v, Raw& r) {
             Place& s = v.places.at("/DIR/SUB");
             r.put16(s.entry + 26, v.places.at("/DIR").first);
         }},
        {"folder loop", EXFAT, FS_CHECK_FOLDER_LOOP, "/DIR/SUB", true,
         [](Volume& v, Raw& r) { stream32(v, r, "/DIR/SUB", 20, v.places.at("/DIR").first); }},
        {"'..' pointing elsewhere", FAT, FS_CHECK_ENTRY, "/DIR/SUB", true,
         [](Volume& v, Raw& r) { r.put16(v.cluster_at(v.places.at("/DIR/SUB").first) + 32 + 26, 0); }},
        {"folder with a size", FAT, FS_CHECK_ENTRY, "/DIR", true,
         [](Volume& v, Raw& r) { r.put32(v.places.at("/DIR").entry + 28, 512); }},
        // Names.
        {"'.' out of its place", FAT, FS_CHECK_NAME, "/", true,
         [](Volume& v, Raw& r) { rename83(r, v.places.at("/EMPTY.TXT"), ".          "); }},
        {"empty 8.3 name", FAT, FS_CHECK_NAME, "/.BIN", true,
         [](Volume& v, Raw& r) { r.put8(v.places.at("/A.BIN").entry, ' '); }},
        {"name '..'", EXFAT, FS_CHECK_NAME, "/..", true,
         [](Volume& v, Raw& r) {
             // EMPTY.TXT's name becomes "..", with its length and hash.
             Place& p = v.places.at("/EMPTY.TXT");
             r.put8(p.stream + 3, 2);
             r.put16(p.slots[2] + 2, '.');
             r.put16(p.slots[2] + 4, '.');
             uint16_t h = 0;
             for (uint8_t b : {(uint8_t)'.', (uint8_t)0, (uint8_t)'.', (uint8_t)0}) h = (uint16_t)(((h & 1) ? 0x8000 : 0) + (h >> 1) + b);
             r.put16(p.stream + 4, h);
             fix_set_checksum(r, p);
         }},
        {"two entries of one name", FAT, FS_CHECK_DUPLICATE, "/EMPTY.TXT", true,
         [](Volume& v, Raw& r) { rename83(r, v.places.at("/A.BIN"), "EMPTY   TXT"); }},
        {"two entries of one name", EXFAT, FS_CHECK_DUPLICATE, "/DIR/SUB/C.TXT", false,
         [](Volume& v, Raw& r) {
             // D.TXT takes C.TXT's name (one unit differs; the hash follows).
             Place& d = v.places.at("/DIR/SUB/D.TXT");
             Place& c = v.places.at("/DIR/SUB/C.TXT");
             r.put16(d.slots[2] + 2, 'C');
             r.put16(d.stream + 4, r.u16(c.stream + 4));
             fix_set_checksum(r, d);
         }},
        {"long-name checksum", FAT, FS_CHECK_LONG_NAME, "/", true,
         [](Volume& v, Raw& r) {
             uint64_t at = v.places.at("/long file name.txt").slots[0];
             r.put8(at + 13, r.u8v(at + 13) ^ 0x5A);
         }},
        {"long-name ordinal", FAT, FS_CHECK_LONG_NAME, "/", true,
         [](Volume& v, Raw& r) {
             uint64_t at = v.places.at("/long file name.txt").slots[0];
             r.put8(at, 0x45);
         }},
        // exFAT sets.
        {"set checksum", EXFAT, FS_CHECK_ENTRY_SET, "/A.BIN", true,
         [](Volume& v, Raw& r) { r.put8(v.places.at("/A.BIN").entry + 4, 0x21); }},
        {"name hash", EXFAT, FS_CHECK_ENTRY_SET, "/A.BIN", true,
         [](Volume& v, Raw& r) {
             Place& p = v.places.at("/A.BIN");
             r.put16(p.stream + 4, r.u16(p.stream + 4) ^ 0x100);
             fix_set_checksum(r, p);
         }},
        {"secondary count past the set", EXFAT, FS_CHECK_ENTRY_SET, "/A.BIN", true,
         [](Volume& v, Raw& r) {
             Place& p = v.places.at("/A.BIN");
             r.put8(p.entry + 1, 5);
             fix_set_checksum(r, p);
         }},
    };
    return d;
}

TEST(CheckDamage, EachChangedFieldIsFoundWhereItLies) {
    SKIP_WITHOUT_PEERS();
    for (Kind kind : {Kind::fat12, Kind::fat16, Kind::fat32, Kind::exfat}) {
        std::string sound = make_sound(kind, std::string("check-base-") + kind_text(kind));
        ASSERT_FALSE(sound.empty()) << kind_text(kind);
        Volume base = read_volume(sound);
        for (const auto& [path, size] : tree()) ASSERT_TRUE(base.places.count(path)) << kind_text(kind) << " " << path;
        unsigned bit = kind == Kind::fat12 ? FAT12 : kind == Kind::fat16 ? FAT16 : kind == Kind::fat32 ? FAT32 : EXFAT;
        for (const Damage& d : damages()) {
            if (!(d.kinds & bit)) continue;
            SCOPED_TRACE(std::string(kind_text(kind)) + ": " + d.name);
            std::string img = temp_path("check-damaged.img");
            ASSERT_EQ(run("cp --sparse=always " + sh(sound) + " " + sh(img)), 0);
            {
                Volume v = base;
                Raw r(img);
                d.change(v, r);
            }
            std::vector<Finding> f = check_image(img);
            bool found = false;
            for (const Finding& x : f) found |= x.kind == d.kind && x.path == d.path;
            EXPECT_TRUE(found) << "expected " << fs_check_kind_name(d.kind) << " at " << d.path << "; found\n"
                               << listing(f);
            std::string report;
            EXPECT_EQ(fsck_sees_damage(img, kind == Kind::exfat, &report), d.fsck_sees) << report;
            // What fsck sees, the check sees too.
            if (fsck_sees_damage(img, kind == Kind::exfat, nullptr)) {
                EXPECT_FALSE(f.empty());
            }
            std::remove(img.c_str());
        }
        std::remove(sound.c_str());
    }
}

// The tool: one line per finding, JSON with --json, exit 1 on damage and 0
// on a sound volume.
TEST(CheckTool, PrintsFindingsAndExitsByThem) {
    SKIP_WITHOUT_PEERS();
    std::string img = make_sound(Kind::fat32, "check-tool");
    ASSERT_FALSE(img.empty());
    std::string tool = std::string(TRIFAT_BINARY_DIR) + "/trifat";
    std::string out;
    EXPECT_EQ(run(sh(tool) + " check " + sh(img), &out), 0) << out;
    EXPECT_EQ(out, "");
    Volume v = read_volume(img);
    {
        Raw r(img);
        r.put32(v.places.at("/A.BIN").entry + 28, 100000);
        r.put8(65, 1);
    }
    EXPECT_EQ(run(sh(tool) + " check " + sh(img) + " 2>/dev/null", &out), 1);
    EXPECT_NE(out.find("volume: the volume was not cleanly detached"), std::string::npos) << out;
    EXPECT_NE(out.find("/A.BIN: its chain holds"), std::string::npos) << out;
    EXPECT_EQ(run(sh(tool) + " check " + sh(img) + " --json 2>/dev/null", &out), 1);
    EXPECT_NE(out.find("{\"path\": null, \"problem\": \"the volume was not cleanly detached (boot sector flag)\", "
                       "\"kind\": \"dirty\"}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"path\": \"/A.BIN\", \"problem\": \"its chain holds"), std::string::npos) << out;
    EXPECT_EQ(out.front(), '[');
    EXPECT_EQ(run(sh(tool) + " check 2>/dev/null", &out), 2);
    std::remove(img.c_str());
}

}  // namespace
