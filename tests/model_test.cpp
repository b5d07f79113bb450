// Seeded random operations through the File API on FAT12, FAT16, FAT32 and exFAT
// volumes of several cluster sizes, formatted by the library or made by
// mkfs.fat / mkfs.exfat and filled by mtools / exfat-fuse, checked against an
// in-memory model of folders and files, and at checkpoints against fsck and
// an independent reader (mtools; sleuthkit and exfat-fuse).
//
// A failing sequence prints a line that replays it alone:
//   TRIFAT_MODEL_SEED=shape:seed:ops build/trifat_tests --gtest_filter=ModelReplay.*
// scripts/soak runs new seeds the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "api/fs.h"
#include "disk/core.h"
#include "fat/fat.h"
#include "names/names.h"
#include "tests/exfat_volume.h"
#include "tests/fat_volume.h"
#include "tests/large_files.h"
#include "tests/support.h"

using namespace fixture;

namespace {

// One kind of volume the runner works on.
struct Shape {
    const char* name;
    u8 kind;              // FS_KIND_*
    bool by_mkfs;         // made by mkfs.fat / mkfs.exfat and filled by a peer, else by fs_format
    u32 sectors;          // of the volume
    u32 cluster_bytes;    // mkfs only
    u8 fats;              // mkfs.fat only
    bool partitioned;     // behind an MBR partition table, attached as a range
    bool fill;            // filling the whole volume is affordable
    bool large = false;   // files reach past 4 GiB: lengths and writes go around it
};

// FAT12 has fewer than 4,085 clusters, FAT16 needs 4,085 and FAT32 65,525,
// whatever the cluster size. FAT12 with 512-byte clusters has an entry that
// straddles two FAT sectors every 341 clusters or so.
const Shape SHAPES[] = {
    {"fat12", FS_KIND_FAT12, false, 2880, 0, 0, false, true},
    {"fat12-512", FS_KIND_FAT12, true, 4096, 512, 2, false, true},
    {"fat12-4k-1fat", FS_KIND_FAT12, true, 16384, 4096, 1, false, true},
    {"fat12-64k-part", FS_KIND_FAT12, true, 32768, 65536, 2, true, true},
    {"fat16", FS_KIND_FAT16, false, 262200, 0, 0, false, true},
    {"fat16-512", FS_KIND_FAT16, true, 40000, 512, 2, false, true},
    {"fat16-2k-1fat", FS_KIND_FAT16, true, 40000, 2048, 1, false, true},
    {"fat16-64k-part", FS_KIND_FAT16, true, 540000, 65536, 2, true, true},
    {"fat32", FS_KIND_FAT32, false, 133200, 0, 0, false, true},
    {"fat32-512-part", FS_KIND_FAT32, true, 140000, 512, 2, true, true},
    {"fat32-4k-1fat", FS_KIND_FAT32, true, 540000, 4096, 1, false, true},
    {"fat32-64k", FS_KIND_FAT32, true, 8500000, 65536, 2, false, false},
    {"exfat", FS_KIND_EXFAT, false, 133200, 0, 0, false, true},
    {"exfat-512", FS_KIND_EXFAT, true, 65536, 512, 0, false, true},
    {"exfat-4k", FS_KIND_EXFAT, true, 131072, 4096, 0, false, true},
    {"exfat-32k", FS_KIND_EXFAT, true, 131072, 32768, 0, false, true},
    {"exfat-256k", FS_KIND_EXFAT, true, 262144, 262144, 0, false, true},
    // 8 GiB, sparse: files are lengthened to about 4 GiB and written and read
    // around it.
    {"exfat-8g", FS_KIND_EXFAT, false, 16777216, 0, 0, false, false, true},
    {"exfat-8g-128k", FS_KIND_EXFAT, true, 16777216, 131072, 0, false, false, true},
};

// Sectors before the partition of a partitioned image.
constexpr u32 PARTITION_START = 2048;

const Shape* shape_named(const std::string& name) {
    for (const Shape& s : SHAPES)
        if (name == s.name) return &s;
    return nullptr;
}

std::u16string units(const std::string& utf8) { return wide(utf8); }

std::string narrow(const std::u16string& text) { return utf8(reinterpret_cast<const uint16_t*>(text.c_str())); }

// The key two names share when the library takes them for the same name:
// every unit through the up-case table.
std::string fold(const std::string& s) {
    std::u16string t = units(s);
    for (char16_t& c : t) c = (char16_t)upcase_unit((u16)c);
    return narrow(t);
}

// The other case of each letter that has one (the inverse of the up-case
// table where it is one to one), to make names that differ only in case.
std::u16string other_case(const std::u16string& text) {
    static std::vector<u16> lower;
    if (lower.empty()) {
        lower.assign(0x10000, 0);
        for (u32 u = 0xFFFF; u > 0; u--) {
            u16 up = upcase_unit((u16)u);
            if (up != u) lower[up] = (u16)u;
        }
    }
    std::u16string r = text;
    for (char16_t& c : r) {
        u16 up = upcase_unit((u16)c);
        if (up != c)
            c = (char16_t)up;
        else if (lower[c])
            c = (char16_t)lower[c];
    }
    return r;
}

// Weight of a text for the path length check: its UTF-16 units.
size_t weight(const std::string& utf8_text) { return units(utf8_text).size(); }

bool ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; });
}

// True when every name of a path ("a/b/c") fits a Linux host folder
// (255 bytes of UTF-8): the others are read through the image tools only.
bool host_can_name(const std::string& path) {
    for (size_t a = 0, b; a <= path.size(); a = b + 1) {
        b = path.find('/', a);
        if (b == std::string::npos) b = path.size();
        if (b - a > 255) return false;
    }
    return true;
}

// The members of a that b lacks, one a line.
std::string missing(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::string r;
    for (const std::string& x : a)
        if (!b.count(x)) r += "  " + x + "\n";
    return r;
}

#define EXPECT_SAME_SET(got, want) \
    EXPECT_TRUE(got == want) << "unexpected:\n" << missing(got, want) << "missing:\n" << missing(want, got)

// A whole host file, read in one piece (large files, sanitizer builds).
std::vector<uint8_t> slurp(const std::string& path) {
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return data;
    fseek(f, 0, SEEK_END);
    data.resize((size_t)ftell(f));
    fseek(f, 0, SEEK_SET);
    if (!data.empty() && fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
    fclose(f);
    return data;
}

struct Node {
    std::string name;
    bool folder = false;
    large::Content data;
    std::map<std::string, std::unique_ptr<Node>> children;  // by fold(name)
    Node* parent = nullptr;
};

struct Handle {
    bool open = false;
    Node* file = nullptr;
    bool stale = false;   // another handle changed the file since
    bool wrote = false;
    uint64_t pos = 0;
};

using Path = std::vector<std::string>;

const char* const CHINESE[] = {"文", "件", "夹", "测", "试", "数", "据", "中", "国", "长", "名", "字", "目", "录", "表",
                               "一", "上", "名"};
const char* const JAPANESE[] = {"日", "本", "語", "フ", "ァ", "イ", "ル", "の", "テ", "ス", "ト", "か", "な", "ー"};
const char* const ACCENTED[] = {"Ä", "ä", "Ö", "ö", "Ü", "ü", "é", "É", "è", "à", "ç", "Ç", "ñ", "Ñ", "ø", "Ø",
                                "å", "Å", "ß", "œ", "Œ", "ÿ", "Ā", "ā", "ł", "Ł"};
const char* const GREEK[] = {"α", "Α", "β", "Β", "γ", "Γ", "σ", "Σ", "ς", "ω", "Ω", "λ", "Λ", "ά", "Ά", "ι", "Ι"};

// Text from n picks of a table of characters.
template <size_t N>
std::string from_table(const char* const (&table)[N], u32 n, std::mt19937& rng) {
    std::string s;
    for (u32 i = 0; i < n; i++) s += table[rng() % N];
    return s;
}

class ModelRun {
public:
    ModelRun(const Shape& shape, uint32_t seed, int steps) : shape_(shape), rng_(seed), steps_(steps) {}

    // Operations run (every attempted step).
    int ops() const { return ops_; }

    void go() {
        exfat_ = shape_.kind == FS_KIND_EXFAT;
        fat12_ = shape_.kind == FS_KIND_FAT12;
        fixed_root_ = shape_.kind == FS_KIND_FAT16 || fat12_;
        root_.folder = true;
        disk_.reset(new Image(std::string("model-") + shape_.name, 0));
        img_ = disk_->path;
        make_volume();
        if (::testing::Test::HasFatalFailure()) return;
        attach();
        if (::testing::Test::HasFatalFailure()) return;
        u32 free_sectors = 0;
        ASSERT_EQ(fs_volume_info('C', &capacity_, &free_sectors), FS_OK);
        // mkfs.fat rounds the volume down to whole tracks.
        ASSERT_LE(capacity_, shape_.sectors);
        ASSERT_GT(capacity_, shape_.sectors - 64);
        spc_ = vol().layout.sectors_per_cluster;
        if (shape_.by_mkfs) {
            ASSERT_EQ(spc_ * 512, shape_.cluster_bytes);
            // What the peer wrote is read exactly before anything changes.
            checkpoint();
            if (::testing::Test::HasFatalFailure()) return;
        }
        for (int step = 0; step < steps_; step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            last_op_.clear();
            ops_++;
            one_step();
            if (getenv("TRIFAT_MODEL_TRACE") && !last_op_.empty()) printf("%d: %s\n", step, last_op_.c_str());
            if (::testing::Test::HasFatalFailure()) return;
            if (step % 150 == 149) {
                checkpoint();
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
        checkpoint();
        detach();
    }

private:
    const Shape& shape_;
    std::mt19937 rng_;
    int steps_;
    int ops_ = 0;
    bool exfat_ = false, fat12_ = false, fixed_root_ = false;
    std::unique_ptr<Image> disk_;
    std::string img_;
    u32 spc_ = 1;
    u32 capacity_ = 0;
    Node root_;
    Path cwd_;
    Handle handles_[4];
    std::string last_op_;
    bool fuse_told_ = false;
    bool sleuthkit_told_ = false;
    bool sleuthkit_whole_told_ = false;

    u32 pick(u32 n) { return n == 0 ? 0 : (u32)(rng_() % n); }
    // The same below any 64-bit n (as pick below 2^32).
    u64 pick64(u64 n) {
        if (n <= 0xFFFFFFFFu) return pick((u32)n);
        u64 r = ((u64)rng_() << 32) | rng_();
        return r % n;
    }

    // ---- Making the volume ------------------------------------------------

    std::string volume_file() { return img_ + ".vol"; }

    void attach() {
        u8 r = shape_.partitioned ? fs_attach_range(0, img_.c_str(), 0, PARTITION_START, 0) : fs_attach(0, img_.c_str(), 0);
        ASSERT_EQ(r, FS_OK);
        fs_mount_all();
        ASSERT_EQ(vol().mounted, 1) << shape_.name << " did not mount";
        cwd_.clear();
    }

    void make_volume() {
        std::string vol = shape_.partitioned ? volume_file() : img_;
        make_sparse(vol, (u64)shape_.sectors * 512);
        std::string out;
        if (!shape_.by_mkfs) {
            ASSERT_EQ(disk_attach(0, vol.c_str()), FS_OK);
            ASSERT_EQ(fs_format('C', shape_.kind, shape_.sectors), FS_OK);
            detach();
        } else if (exfat_) {
            ASSERT_EQ(run("mkfs.exfat -c " + std::to_string(shape_.cluster_bytes) + " " + sh(vol), &out), 0) << out;
            prefill_exfat(vol);
        } else {
            std::string cmd = std::string("mkfs.fat -F ") + (fat12_ ? "12" : fixed_root_ ? "16" : "32") + " -S 512 -s " +
                              std::to_string(shape_.cluster_bytes / 512) + " -f " + std::to_string(shape_.fats);
            if (shape_.partitioned) cmd += " -h " + std::to_string(PARTITION_START);
            ASSERT_EQ(run(cmd + " " + sh(vol), &out), 0) << out;
            prefill_fat(vol);
        }
        if (::testing::Test::HasFatalFailure() || !shape_.partitioned) return;
        make_sparse(img_, ((u64)PARTITION_START + shape_.sectors) * 512);
        std::string type = fat12_ ? "1" : fixed_root_ ? "6" : "c";
        ASSERT_EQ(run("echo 'start=" + std::to_string(PARTITION_START) + ", type=" + type + "' | sfdisk -q " + sh(img_), &out), 0) << out;
        ASSERT_EQ(run("dd if=" + sh(vol) + " of=" + sh(img_) + " bs=1M seek=" + std::to_string(PARTITION_START / 2048) +
                          " conv=notrunc,sparse status=none",
                      &out),
                  0)
            << out;
        std::filesystem::remove(vol);
    }

    // A random tree for a peer to write: folders up to three deep, files of
    // up to 1.5 MB (an eighth of a small volume), names from the pool that a host folder can hold.
    void random_tree(Node* n, const std::string& host, int depth) {
        u32 count = 2 + pick(depth == 0 ? 14 : 6);
        for (u32 i = 0; i < count; i++) {
            std::string name = random_name();
            Path p = path_of(n);
            p.push_back(name);
            if (!name_ok(name) || n->children.count(fold(name)) || path_weight(p) > 200) continue;
            // mtools gives a short name in its own code page, and no long
            // name, to a name of up to 8.3 characters it can spell there
            // (transliterating some): such names are left to the library.
            if (!exfat_ && units(name).size() <= 12 && !ascii(name)) continue;
            auto c = std::make_unique<Node>();
            c->name = name;
            c->parent = n;
            c->folder = depth < 3 && pick(4) == 0;
            std::string at = host + "/" + name;
            if (c->folder) {
                std::filesystem::create_directories(at);
                random_tree(c.get(), at, depth + 1);
            } else {
                // Small volumes get smaller files, so that the tree fits.
                u64 volume_bytes = (u64)shape_.sectors * 512;
                u32 big = (u32)std::min<u64>(1500000, volume_bytes / 8), small = (u32)std::min<u64>(70000, volume_bytes / 64);
                u32 size = pick(5) == 0 ? 0 : pick(8) == 0 ? pick(big) : pick(small);
                std::vector<uint8_t> bytes = pattern(size, rng_());
                c->data.write(0, bytes);
                write_file(at, bytes);
            }
            n->children[fold(name)] = std::move(c);
        }
    }

    void prefill_fat(const std::string& vol) {
        std::string host = temp_path("model-tree");
        std::filesystem::remove_all(host);
        std::filesystem::create_directories(host);
        random_tree(&root_, host, 0);
        std::string out;
        int rc = root_.children.empty()
                     ? 0
                     : run("cd " + sh(host) + " && MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -s -n -i " + sh(vol) + " * ::/", &out);
        std::filesystem::remove_all(host);
        ASSERT_EQ(rc, 0) << out;
    }

    void prefill_exfat(const std::string& vol) {
        if (!exvol::have_fuse_and_loop()) {
            printf("model %s: no loop device or FUSE here, the mkfs.exfat volume starts empty\n", shape_.name);
            return;
        }
        std::string host = temp_path("model-tree");
        std::filesystem::remove_all(host);
        std::filesystem::create_directories(host);
        random_tree(&root_, host, 0);
        {
            exvol::FuseMount m(vol);
            ASSERT_TRUE(m.ok) << m.error;
            std::error_code ec;
            std::filesystem::copy(host, m.dir, std::filesystem::copy_options::recursive, ec);
            EXPECT_FALSE(ec) << ec.message();
        }
        std::filesystem::remove_all(host);
    }

    // ---- Names and paths --------------------------------------------------

    std::string from(const char* set, u32 n) {
        std::string s;
        size_t len = strlen(set);
        for (u32 i = 0; i < n; i++) s += set[pick((u32)len)];
        return s;
    }

    // A name from the pool: short and long, upper, lower and mixed case,
    // Chinese, Japanese, accented and Greek, twins of existing names in the
    // other case, names ending in a dot or a space, names of 255 units and
    // about that, and long names whose short forms collide.
    std::string random_name() {
        std::string s;
        switch (pick(16)) {
            case 0:
                s = from("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", 1 + pick(8));
                if (pick(2)) s += "." + from("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1 + pick(3));
                break;
            case 1:
                s = from("abcdefghijklmnopqrstuvwxyz0123456789", 1 + pick(8));
                if (pick(2)) s += "." + from("abcdefghijklmnopqrstuvwxyz", 1 + pick(3));
                break;
            case 2:
                s = "L" + from("abcXYZdefUVW0123 _-+,;=[].", 10 + pick(30)) + "z";
                break;
            case 3:
                s = from_table(CHINESE, 1 + pick(12), rng_);
                if (pick(2)) s += ".txt";
                break;
            case 4:
                s = "R" + from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ", 60 + pick(70)) + "9";
                break;
            case 5:
                s = from("AbCdEfGh", 2 + pick(6)) + ".Tx";
                break;
            case 6:
                s = from_table(JAPANESE, 1 + pick(10), rng_);
                if (pick(2)) s += ".jpg";
                break;
            case 7:
                s = from_table(ACCENTED, 1 + pick(8), rng_);
                if (pick(2)) s = (pick(2) ? "Ärger" : "ärger") + s;
                break;
            case 8:
                s = from_table(GREEK, 1 + pick(8), rng_);
                if (pick(2)) s += pick(2) ? "ς" : "Σ";
                break;
            case 9: {
                // The other case of an existing name.
                std::vector<Node*> nodes;
                all_nodes(&root_, nodes);
                if (nodes.empty()) return "ärger";
                s = narrow(other_case(units(nodes[pick((u32)nodes.size())]->name)));
                break;
            }
            case 10:
                // Refused: Windows and Linux strip these endings.
                s = from("abcdefgh", 1 + pick(6)) + (pick(2) ? (pick(2) ? "." : "...") : (pick(2) ? " " : ". "));
                break;
            case 11: {
                // 255 units and about that (a name of 256 is too long).
                // With 512-byte exFAT clusters such a set can span three
                // clusters, which fsck.exfat 1.2.0 cannot follow (it reports
                // a wrong checksum, or loops, on exfat-fuse's volumes too):
                // there the names taken stop at 225 units, two clusters.
                u32 length = 250 + pick(7);
                if (exfat_ && spc_ == 1 && length <= NAME_UNITS_MAX) length = 225;
                s = std::string(length, (char)('a' + pick(26)));
                if (pick(2)) s.replace(0, 3, "ÄÖü");
                break;
            }
            case 12:
                // Short forms all made from the same first letters.
                s = std::string(pick(2) ? "Collide Name " : "collide.name.") + std::to_string(pick(15)) + (pick(2) ? ".dat" : "");
                break;
            case 13:
                s = from_table(CHINESE, 2, rng_) + std::to_string(pick(12)) + (pick(2) ? ".TXT" : "");
                break;
            case 14:
                s = std::string(pick(2) ? "Σίσυφος" : "σοφία") + std::to_string(pick(5));
                break;
            default:
                s = std::string("F") + std::to_string(pick(40));
                break;
        }
        return s;
    }

    // True for a name the library takes; the others give FS_BAD_NAME.
    static bool name_ok(const std::string& name) {
        if (name.empty() || units(name).size() > NAME_UNITS_MAX) return false;
        char last = name.back();
        return last != '.' && last != ' ';
    }

    Node* find(const Path& path) {
        Node* n = &root_;
        for (const std::string& c : path) {
            if (!n->folder) return nullptr;
            auto it = n->children.find(fold(c));
            if (it == n->children.end()) return nullptr;
            n = it->second.get();
        }
        return n;
    }

    Path path_of(const Node* n) {
        Path p;
        for (; n && n != &root_; n = n->parent) p.insert(p.begin(), n->name);
        return p;
    }

    void all_nodes(Node* n, std::vector<Node*>& out) {
        for (auto& [k, c] : n->children) {
            out.push_back(c.get());
            all_nodes(c.get(), out);
        }
    }

    bool below_cwd(const Path& path) {
        bool below = path.size() > cwd_.size();
        for (size_t i = 0; below && i < cwd_.size(); i++) below = fold(path[i]) == fold(cwd_[i]);
        return below;
    }

    // The library text of a path: absolute, rooted, or relative to the
    // current folder when it lies below it.
    std::u16string text(const Path& path) {
        std::string s = "C:\\";
        u32 form = pick(4);
        size_t start = 0;
        if (below_cwd(path) && form == 0) {
            s.clear();
            start = cwd_.size();
        } else if (form == 1) {
            s = "\\";
        }
        for (size_t i = start; i < path.size(); i++) {
            if (i > start) s += '\\';
            s += path[i];
        }
        last_op_ += " " + s;
        return units(s);
    }

    // The weight of the part of a path after its root, as the length check
    // measures it (the same for every form of the path).
    size_t path_weight(const Path& path) {
        size_t w = 0;
        for (const std::string& c : path) w += weight(c) + 1;
        return w ? w - 1 : 0;
    }
    static bool too_long(size_t w) { return w >= 256; }

    // A folder for a new entry: an existing one, now and then a missing one.
    Path random_folder(bool& exists) {
        std::vector<Node*> nodes;
        all_nodes(&root_, nodes);
        std::vector<Node*> folders{&root_};
        for (Node* n : nodes)
            if (n->folder) folders.push_back(n);
        exists = true;
        if (pick(12) == 0) {
            exists = false;
            Path p = path_of(folders[pick((u32)folders.size())]);
            p.push_back("NOPE" + std::to_string(pick(100)));
            if (find(p)) exists = find(p)->folder;
            return p;
        }
        return path_of(folders[pick((u32)folders.size())]);
    }

    // An existing entry of the kind, or now and then a missing path.
    Path random_entry(bool folder, Node*& node) {
        std::vector<Node*> nodes, kind;
        all_nodes(&root_, nodes);
        for (Node* n : nodes)
            if (n->folder == folder) kind.push_back(n);
        if (kind.empty() || pick(10) == 0) {
            bool e;
            Path p = random_folder(e);
            p.push_back(random_name());
            node = find(p);
            if (node && node->folder != folder) node = nullptr;
            return p;
        }
        node = kind[pick((u32)kind.size())];
        Path p = path_of(node);
        // Other spellings of the name's case name the same entry.
        if (pick(3) == 0) p.back() = narrow(other_case(units(p.back())));
        return p;
    }

    u64 free_bytes() {
        u32 cap = 0, free_sectors = 0;
        fs_volume_info('C', &cap, &free_sectors);
        return free_sectors * 512ull;
    }

    // True when a request of `need` bytes may fairly fail for want of room:
    // clusters reserved by growing handles still count as free.
    bool nearly_full(u64 need) {
        u64 cb = spc_ * 512ull, held = 0;
        for (const Handle& h : handles_)
            if (h.open && h.wrote) held += h.file->data.size() + cb;
        return free_bytes() < need + 2 * cb + held;
    }

    // The root of FAT12 and FAT16 has a fixed number of slots; names take
    // one, plus one per 13 units of a long name, and a long name needs them
    // in one run.
    bool root_may_be_full(const Path& p) {
        if (!fixed_root_ || p.size() != 1) return false;
        size_t slots = 0;
        for (auto& [k, c] : root_.children) slots += 1 + (units(c->name).size() + 12) / 13;
        return slots + 30 > vol().layout.root_entry_count;
    }

    int open_count(const Node* n) {
        int k = 0;
        for (const Handle& h : handles_) k += h.open && h.file == n;
        return k;
    }

    bool is_cwd_or_above(const Node* n) {
        Node* c = find(cwd_);
        for (; c; c = c->parent)
            if (c == n) return true;
        return false;
    }

    void code(u32 got, u32 want) {
        if (got != want) FAIL() << last_op_ << ": got " << got << ", want " << want;
    }

    // ---- Operations -------------------------------------------------------

    void op_create(bool folder) {
        bool parent_ok;
        Path p = random_folder(parent_ok);
        std::string name = random_name();
        p.push_back(name);
        last_op_ = folder ? "make folder" : "create file";
        std::u16string t = text(p);
        u8 got = folder ? fs_make_folder(fixture::p(t)) : fs_create_file(fixture::p(t));
        u8 want;
        if (too_long(path_weight(p)))
            want = FS_PATH_TOO_LONG;
        else if (parent_ok && find(p))
            want = folder ? FS_FOLDER_EXISTS : FS_FILE_EXISTS;
        else if (!name_ok(name))
            want = FS_BAD_NAME;
        else if (!parent_ok)
            want = FS_NO_PARENT;
        else
            want = FS_OK;
        last_op_ += " = " + std::to_string(got);
        if (want == FS_OK && got == FS_FAILED && nearly_full(0)) return;
        if (want == FS_OK && got == FS_FOLDER_FULL && root_may_be_full(p)) return;
        code((u32)got, want);
        if (want != FS_OK) return;
        Node* parent = find(Path(p.begin(), p.end() - 1));
        auto n = std::make_unique<Node>();
        n->name = name;
        n->folder = folder;
        n->parent = parent;
        parent->children[fold(name)] = std::move(n);
    }

    void op_open() {
        Node* n;
        Path p = random_entry(false, n);
        last_op_ = "open";
        u8 got = fs_open(fixture::p(text(p)));
        int free_slot = -1;
        for (int i = 0; i < 4 && free_slot < 0; i++)
            if (!handles_[i].open) free_slot = i;
        if (too_long(path_weight(p))) return code((u32)got, FS_PATH_TOO_LONG);
        if (!n) return code((u32)got, FS_FAILED);
        if (free_slot < 0) return code((u32)got, FS_NO_HANDLE);
        code((u32)got, free_slot);
        last_op_ += " -> h" + std::to_string(free_slot);
        Handle& h = handles_[free_slot];
        h = Handle{};
        h.open = true;
        h.file = n;
        for (const Handle& o : handles_) {
            if (&o == &h || !o.open || o.file != n) continue;
            // Bytes another handle wrote reach the entry only at its close.
            if (o.wrote) h.stale = true;
        }
    }

    Handle* random_handle(int& index) {
        std::vector<int> open;
        for (int i = 0; i < 4; i++)
            if (handles_[i].open) open.push_back(i);
        if (open.empty()) return nullptr;
        index = open[pick((u32)open.size())];
        return &handles_[index];
    }

    // Seeks a handle to pos (the end included), now and then first to a
    // place outside the file, which must be refused. The 32-bit seek serves
    // where its offset reaches; past it (and now and then on large shapes)
    // the 64-bit one does.
    void seek_to(int i, uint64_t pos) {
        Handle& h = handles_[i];
        uint64_t size = h.file->data.size();
        auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
        bool wide = shape_.large && pick(2);
        if (pick(8) == 0) {
            last_op_ = "seek outside " + std::to_string(size);
            u8 r = pick(2) ? (fits((int64_t)size) && !wide ? fs_seek((u8)i, (int32_t)size, 0) : fs_seek64((u8)i, (int64_t)size, 0))
                           : fs_seek((u8)i, 1, 2);
            code(r, FS_OUTSIDE_FILE);
            if (::testing::Test::HasFatalFailure()) return;
        }
        last_op_ = "seek " + std::to_string(pos) + " of " + std::to_string(size);
        auto seek = [&](int64_t offset, u8 whence) {
            return fits(offset) && !wide ? fs_seek((u8)i, (int32_t)offset, whence) : fs_seek64((u8)i, offset, whence);
        };
        if (pos == size) {
            code((u32)fs_seek((u8)i, 0, 2), FS_OK);
        } else if (pick(2)) {
            last_op_ += " from start";
            code((u32)seek((int64_t)pos, 0), FS_OK);
        } else if (pick(2)) {
            last_op_ += " from the end";
            code((u32)seek((int64_t)pos - (int64_t)size, 2), FS_OK);
        } else {
            last_op_ += " from " + std::to_string(h.pos);
            code((u32)seek((int64_t)pos - (int64_t)h.pos, 1), FS_OK);
        }
        h.pos = pos;
        if (wide) {
            uint64_t at = 0;
            code((u32)fs_tell64((u8)i, &at), FS_OK);
            if (at != pos) FAIL() << last_op_ << ": the position is " << at;
        }
    }

    // Where a write or read goes: anywhere in the file (its end included);
    // on large shapes often around 4 GiB when the file reaches there.
    uint64_t random_position(uint64_t size, bool end_often) {
        const uint64_t near = 3u << 20;
        if (shape_.large && size > large::FOUR_GIB - near && pick(3) == 0) {
            uint64_t from = large::FOUR_GIB - near, to = std::min(size, large::FOUR_GIB + near);
            return from + pick64(to - from + 1);
        }
        return end_often && pick(3) == 0 ? size : pick64(size + 1);
    }

    // A transfer length as callers use them: never 65533 to 65535, the
    // values of the result codes a transfer returns, which no caller could
    // tell from a count (the tool and the mount send 65532 bytes instead).
    uint32_t random_length() {
        uint32_t n = any_length();
        return n >= FS_SHARED_OR_EMPTY && n <= FS_HANDLE_NOT_OPEN ? FS_SHARED_OR_EMPTY - 1 : n;
    }

    uint32_t any_length() {
        switch (pick(8)) {
            case 0:
                return 1;
            case 1:
                return 1 + pick(600);
            case 2:
                return spc_ * 512 - 5 + pick(11);
            case 3:
                return 1 + pick(40000);
            case 4:
                return 1 + pick(300000);
            case 5:
                // Several megabytes: more than a handle's buffer holds.
                return 1 + pick(3u << 20);
            default:
                return 512 * (1 + pick(8));
        }
    }

    // A write through a random handle (or the one given).
    void op_write(int given = -1) {
        int i = given;
        Handle* h = given >= 0 ? &handles_[given] : random_handle(i);
        if (!h || h->stale) return;
        large::Content& data = h->file->data;
        uint64_t size = data.size();
        uint64_t pos = random_position(size, true);
        seek_to(i, pos);
        if (::testing::Test::HasFatalFailure()) return;
        uint32_t len = random_length();
        std::vector<uint8_t> bytes = pattern(len, rng_());
        last_op_ = "h" + std::to_string(i) + " write " + std::to_string(len) + " at " + std::to_string(pos) + " of " + std::to_string(size);
        uint32_t got = fs_write((u8)i, bytes.data(), len);
        // A file open on another handle too takes no writes, whichever
        // handle was opened first.
        if (open_count(h->file) > 1) return code((u32)got, FS_SHARED_OR_EMPTY);
        if (got == FS_NO_ROOM && pos + len > size && nearly_full(pos + len - size)) return;
        code((u32)got, len);
        data.write(pos, bytes);
        h->pos = pos + len;
        h->wrote = true;
        for (Handle& o : handles_)
            if (&o != h && o.open && o.file == h->file) o.stale = true;
    }

    void op_read(int given = -1) {
        int i = given;
        Handle* h = given >= 0 ? &handles_[given] : random_handle(i);
        if (!h || h->stale) return;
        const large::Content& data = h->file->data;
        uint64_t size = data.size();
        uint64_t pos = random_position(size, false);
        seek_to(i, pos);
        if (::testing::Test::HasFatalFailure()) return;
        uint32_t len = random_length();
        std::vector<uint8_t> got(len);
        last_op_ = "h" + std::to_string(i) + " read " + std::to_string(len) + " at " + std::to_string(pos) + " of " + std::to_string(size);
        uint32_t n = fs_read((u8)i, got.data(), len);
        uint32_t want = (uint32_t)std::min<uint64_t>(len, size - pos);
        code((u32)n, want);
        got.resize(n);
        if (got != data.read(pos, n)) FAIL() << last_op_ << ": bytes differ";
        h->pos = pos + n;
    }

    // Sets a handle's file's length: shorter, longer, 0, and on large
    // shapes about 4 GiB (past FAT's limit now and then elsewhere).
    void op_truncate() {
        int i;
        Handle* h = random_handle(i);
        if (!h || h->stale) return;
        large::Content& data = h->file->data;
        uint64_t size = data.size(), len;
        switch (shape_.large && pick(3) == 0 ? 5 : pick(6)) {
            case 0: len = 0; break;
            case 1: len = pick64(size + 1); break;
            case 2: len = size + pick(70000); break;
            case 3: len = size + pick(3u << 20); break;
            case 4: len = size > 600 ? size - pick(600) : size; break;
            default:
                if (shape_.large) {
                    len = large::FOUR_GIB - (3u << 20) + pick64(6u << 20);
                } else if (pick(3) == 0) {
                    // FAT's limit from both sides: fsck.fat 4.2 counts the
                    // chain of a file whose clusters hold exactly 4 GiB as
                    // 0 bytes, so the lengths below it stay a cluster short.
                    len = pick(2) ? large::FOUR_GIB + pick(2) : large::FOUR_GIB - spc_ * 512ull - pick(4096);
                } else {
                    len = size + pick(4096);
                }
                break;
        }
        bool wide = len > 0xFFFFFFFFu || pick(2);
        last_op_ = "h" + std::to_string(i) + " truncate" + (wide ? "64 " : " ") + std::to_string(size) + " -> " + std::to_string(len);
        u8 got = wide ? fs_truncate64((u8)i, len) : fs_truncate((u8)i, (u32)len);
        last_op_ += " = " + std::to_string(got);
        if (open_count(h->file) > 1) return code((u32)got, FS_FILE_SHARED);
        if (!exfat_ && len > 0xFFFFFFFFu) return code((u32)got, FS_TOO_LARGE);
        if (got == FS_VOLUME_FULL && len > size && nearly_full(len - size)) return;
        code((u32)got, FS_OK);
        data.resize(len);
        if (h->pos > len) h->pos = len;
        h->wrote = true;
        // A file that reaches about 4 GiB is written and read there at once.
        if (shape_.large && len > large::FOUR_GIB - (3u << 20)) {
            for (u32 k = 1 + pick(4); k > 0 && !::testing::Test::HasFatalFailure(); k--) {
                if (pick(3))
                    op_write(i);
                else
                    op_read(i);
            }
        }
    }

    void op_close(bool release) {
        int i;
        Handle* h = random_handle(i);
        if (!h) {
            last_op_ = "close a closed handle";
            return code((u32)fs_close((u8)pick(4)), FS_NOT_OPEN);
        }
        // Releasing a handle that wrote drops its size update by design.
        if (h->wrote) release = false;
        last_op_ = (release ? "release h" : "close h") + std::to_string(i);
        code((u32)(release ? fs_release((u8)i) : fs_close((u8)i)), FS_OK);
        h->open = false;
        if (::testing::Test::HasFatalFailure()) return;
        last_op_ += " again";
        code((u32)(pick(2) ? fs_release((u8)i) : fs_close((u8)i)), FS_NOT_OPEN);
    }

    void op_delete_file() {
        Node* n;
        Path p = random_entry(false, n);
        last_op_ = "delete file";
        u8 got = fs_delete_file(fixture::p(text(p)));
        if (too_long(path_weight(p))) return code((u32)got, FS_PATH_TOO_LONG);
        if (!n) return code((u32)got, FS_DELETE_NO_FILE);
        if (open_count(n)) return code((u32)got, FS_DELETE_FILE_OPEN);
        code((u32)got, FS_OK);
        n->parent->children.erase(fold(n->name));
    }

    void op_delete_folder() {
        Node* n;
        Path p = random_entry(true, n);
        if (n && is_cwd_or_above(n)) return;
        last_op_ = "delete folder";
        u8 got = fs_delete_folder(fixture::p(text(p)));
        if (too_long(path_weight(p))) return code((u32)got, FS_PATH_TOO_LONG);
        if (!n) return code((u32)got, FS_DELETE_NO_FOLDER);
        if (!n->children.empty()) return code((u32)got, FS_FOLDER_NOT_EMPTY);
        code((u32)got, FS_OK);
        n->parent->children.erase(fold(n->name));
    }

    void op_rename(bool folder) {
        Node* n;
        Path p = random_entry(folder, n);
        std::string name = random_name();
        if (pick(6) == 0 && n) name = pick(2) ? narrow(other_case(units(n->name))) : n->name;
        Path target = p;
        target.back() = name;
        last_op_ = folder ? "rename folder" : "rename file";
        std::u16string from = text(p);
        std::u16string to = pick(2) ? units(name) : units("C:\\SOMEWHERE\\" + name);
        last_op_ += " -> " + name;
        u8 got = folder ? fs_rename_folder(fixture::p(from), fixture::p(to)) : fs_rename_file(fixture::p(from), fixture::p(to));
        if (too_long(path_weight(p)) || too_long(path_weight(target))) return code((u32)got, FS_PATH_TOO_LONG);
        if (!n) return code((u32)got, folder ? FS_RENAME_NO_FOLDER : FS_RENAME_NO_FILE);
        if (!folder && open_count(n)) return code((u32)got, FS_RENAME_FILE_OPEN);
        if (!name_ok(name)) return code((u32)got, FS_BAD_NAME);
        if (n->parent->children.count(fold(name))) return code((u32)got, folder ? FS_RENAME_FOLDER_EXISTS : FS_RENAME_FILE_EXISTS);
        if (got == FS_FAILED && nearly_full(0)) return;
        if (got == FS_FOLDER_FULL && root_may_be_full(p)) return;
        code((u32)got, FS_OK);
        Node* parent = n->parent;
        // The current folder's text follows a renamed folder on its path.
        std::vector<Node*> chain;
        for (Node* c = find(cwd_); c && c != &root_; c = c->parent) chain.insert(chain.begin(), c);
        auto owned = std::move(parent->children[fold(n->name)]);
        parent->children.erase(fold(n->name));
        owned->name = name;
        parent->children[fold(name)] = std::move(owned);
        cwd_.clear();
        for (Node* c : chain) cwd_.push_back(c->name);
        // A current folder whose text would no longer fit moves to the root.
        if (units(listed(cwd_)).size() >= FOLDER_TEXT_UNITS) cwd_.clear();
    }

    // True when folder is n or lies below it.
    static bool at_or_below(const Node* folder, const Node* n) {
        for (const Node* c = folder; c; c = c->parent)
            if (c == n) return true;
        return false;
    }

    void op_move(bool folder) {
        Node* n;
        Path p = random_entry(folder, n);
        bool into_ok;
        Path into = random_folder(into_ok);
        std::string name = pick(3) == 0 && n ? n->name : random_name();
        Path target = into;
        target.push_back(name);
        last_op_ = folder ? "move folder" : "move file";
        std::u16string from = text(p);
        last_op_ += " ->";
        std::u16string to = text(target);
        u8 got = fs_move(fixture::p(from), folder ? 0 : 1, fixture::p(to));
        last_op_ += " = " + std::to_string(got);
        Node* dest = into_ok ? find(into) : nullptr;
        if (too_long(path_weight(p)) || too_long(path_weight(target))) return code((u32)got, FS_PATH_TOO_LONG);
        if (!n) return code((u32)got, folder ? FS_RENAME_NO_FOLDER : FS_RENAME_NO_FILE);
        if (!folder && open_count(n)) return code((u32)got, FS_RENAME_FILE_OPEN);
        if (!name_ok(name)) return code((u32)got, FS_BAD_NAME);
        if (dest && dest->children.count(fold(name))) return code((u32)got, folder ? FS_RENAME_FOLDER_EXISTS : FS_RENAME_FILE_EXISTS);
        if (!dest) return code((u32)got, FS_NO_PARENT);
        if (folder && at_or_below(dest, n)) return code((u32)got, FS_INTO_ITSELF);
        if (got == FS_FAILED && nearly_full(0)) return;
        if (got == FS_FOLDER_FULL && root_may_be_full(target)) return;
        code((u32)got, FS_OK);
        // The current folder's text follows a moved folder on its path.
        std::vector<Node*> chain;
        for (Node* c = find(cwd_); c && c != &root_; c = c->parent) chain.insert(chain.begin(), c);
        auto owned = std::move(n->parent->children[fold(n->name)]);
        n->parent->children.erase(fold(n->name));
        owned->name = name;
        owned->parent = dest;
        dest->children[fold(name)] = std::move(owned);
        cwd_.clear();
        if (!chain.empty()) cwd_ = path_of(chain.back());
        if (units(listed(cwd_)).size() >= FOLDER_TEXT_UNITS) cwd_.clear();
    }

    void op_change_folder() {
        last_op_ = "change folder";
        if (pick(4) == 0) {
            last_op_ += " up";
            u8 got = fs_change_folder(fixture::p(units("")), 1);
            if (cwd_.empty()) return code((u32)got, FS_AT_ROOT);
            code((u32)got, FS_OK);
            cwd_.pop_back();
            return;
        }
        Node* n;
        Path p = random_entry(true, n);
        if (pick(8) == 0) p.clear(), n = &root_;
        std::u16string t = p.empty() ? units("C:\\") : text(p);
        u8 got = fs_change_folder(fixture::p(t), 0);
        if (too_long(path_weight(p))) return code((u32)got, FS_PATH_TOO_LONG);
        if (!n) return code((u32)got, FS_NO_FOLDER);
        code((u32)got, FS_OK);
        cwd_ = path_of(n);
    }

    std::string listed(const Path& p) {
        std::string s = "C:\\";
        for (size_t i = 0; i < p.size(); i++) s += (i ? "\\" : "") + p[i];
        return s;
    }

    void op_list_current() {
        last_op_ = "list current";
        Node* here = find(cwd_);
        std::multiset<std::string> want, got;
        for (auto& [k, c] : here->children) {
            Path p = cwd_;
            p.push_back(c->name);
            // Paths that do not fit the listing's path text are reported by
            // their own name ("!" here).
            if (units(listed(p)).size() < FOLDER_TEXT_UNITS)
                want.insert(fold(listed(p)));
            else
                want.insert("!" + fold(c->name));
        }
        u16 name[600];
        EntryInfo info;
        for (u8 first = 0;; first = 1) {
            u8 r = fs_list_current(name, first, &info);
            // A file of 4 GiB or more is listed with its code.
            if (r == FS_TOO_LARGE) r = FS_OK;
            if (r == FS_PATH_TOO_LONG) {
                got.insert("!" + fold(utf8(name)));
                continue;
            }
            if (r != FS_OK) break;
            std::string s = utf8(name);
            if (s.size() >= 2 && (s.substr(s.size() - 2) == "\\." || (s.size() >= 3 && s.substr(s.size() - 3) == "\\.."))) continue;
            got.insert(fold(s));
            if (got.size() > 5000) break;
        }
        if (got != want) {
            std::ostringstream o;
            for (auto& s : got) o << " [" << s << "]";
            o << " want";
            for (auto& s : want) o << " [" << s << "]";
            FAIL() << "list current:" << o.str();
        }
    }

    void op_file_info() {
        bool folder = pick(3) == 0;
        Node* n;
        Path p = random_entry(folder, n);
        last_op_ = "file info";
        EntryInfo info{};
        u8 got = fs_file_info(fixture::p(text(p)), folder ? 0 : 1, &info);
        if (too_long(path_weight(p))) return code((u32)got, FS_PATH_TOO_LONG);
        if (!n) return code((u32)got, FS_NO_ENTRY);
        // A file no handle holds has its size in its entry: one of 4 GiB or
        // more has no 32-bit size.
        bool closed = !folder && open_count(n) == 0;
        bool large_file = n->data.size() > 0xFFFFFFFFu;
        if (folder || closed || !exfat_) {
            code((u32)got, closed && large_file ? FS_TOO_LARGE : FS_OK);
        } else if (got != FS_OK && got != FS_TOO_LARGE) {
            code((u32)got, FS_OK);
        }
        if (closed) code((u32)info.size, large_file ? 0 : (u32)n->data.size());
        code((u32)info.attr & 0x10, folder ? 0x10 : 0);
        FsEntryDetails d = FS_ENTRY_DETAILS_INIT;
        code(fs_file_details(fixture::p(text(p)), folder ? 0 : 1, &d), FS_OK);
        if (closed && d.size != n->data.size()) FAIL() << last_op_ << ": details give " << d.size << ", model " << n->data.size();
        if (folder && d.size != 0) FAIL() << last_op_ << ": a folder's size " << d.size;
    }

    void op_volume_info() {
        last_op_ = "volume info";
        u32 cap = 0, free_sectors = 0;
        code(fs_volume_info(pick(2) ? 'C' : 'c', &cap, &free_sectors), FS_OK);
        if (cap != capacity_) FAIL() << "volume info: capacity " << cap << ", want " << capacity_;
        if (free_sectors % spc_ != 0 || free_sectors > cap) FAIL() << "volume info: free " << free_sectors;
    }

    void op_fill() {
        // A large file written until the volume is full, then kept (other
        // operations later delete it or fail for want of room).
        bool e;
        Path p = random_folder(e);
        if (!e) return;
        p.push_back("FILL" + std::to_string(pick(1000)) + ".BIN");
        if (find(p) || too_long(path_weight(p))) return;
        last_op_ = "fill";
        u8 made = fs_create_file(fixture::p(text(p)));
        if (made == FS_FAILED && nearly_full(0)) return;
        if (made == FS_FOLDER_FULL && root_may_be_full(p)) return;
        code((u32)made, FS_OK);
        if (::testing::Test::HasFatalFailure()) return;
        Node* parent = find(Path(p.begin(), p.end() - 1));
        auto owned = std::make_unique<Node>();
        Node* n = owned.get();
        n->name = p.back();
        n->parent = parent;
        parent->children[fold(n->name)] = std::move(owned);
        u8 h = fs_open(fixture::p(text(p)));
        if (h >= 4) return;  // all handles busy: the file stays empty
        handles_[h] = Handle{};
        handles_[h].open = true;
        handles_[h].file = n;
        handles_[h].wrote = true;
        std::vector<uint8_t> chunk = pattern(1 << 20, rng_());
        // Halving pieces once a piece no longer fits fills the last cluster.
        u32 piece = (u32)chunk.size();
        for (int k = 0; k < 20000 && piece >= 100; k++) {
            u32 got = fs_write(h, chunk.data(), piece);
            if (got == FS_NO_ROOM) {
                piece /= 2;
                continue;
            }
            code(got, piece);
            if (::testing::Test::HasFatalFailure()) return;
            n->data.write(n->data.size(), chunk.data(), piece);
        }
        code((u32)fs_close(h), FS_OK);
        handles_[h].open = false;
        // Other handles may still hold reserved clusters.
        bool others = false;
        for (const Handle& o : handles_) others |= o.open && o.wrote;
        if (!others && free_bytes() >= spc_ * 512ull * 2) FAIL() << "fill: the volume still has " << free_bytes() << " bytes free";
    }

    void one_step() {
        // Large shapes lengthen files to about 4 GiB often enough to work
        // there.
        if (shape_.large && pick(10) == 0) return op_truncate();
        u32 r = pick(100);
        if (r < 12)
            op_create(false);
        else if (r < 20)
            op_create(true);
        else if (r < 30)
            op_open();
        else if (r < 45)
            op_write();
        else if (r < 55)
            op_read();
        else if (r < 63)
            op_close(pick(3) == 0);
        else if (r < 69)
            op_delete_file();
        else if (r < 73)
            op_delete_folder();
        else if (r < 77)
            op_rename(false);
        else if (r < 79)
            op_move(false);
        else if (r < 81)
            op_rename(true);
        else if (r < 83)
            op_move(true);
        else if (r < 88)
            op_change_folder();
        else if (r < 91)
            op_list_current();
        else if (r < 96)
            op_file_info();
        else if (r < 98)
            op_volume_info();
        else if (r < 99 && shape_.fill && pick(3) == 0)
            op_fill();
        else if (r == 99)
            op_truncate();
    }

    // ---- Checkpoints ------------------------------------------------------

    // Paths as mdir -/ -b prints them (or fls -p, without "::/"), and as
    // the walk does.
    std::set<std::string> dropped_;
    void expected_paths(Node* n, const std::string& prefix, std::set<std::string>& peer, std::set<std::string>& walk) {
        for (auto& [k, c] : n->children) {
            std::string p = prefix + c->name;
            peer.insert(p + (c->folder ? "/" : ""));
            std::string w = "C:\\" + p;
            for (char& ch : w)
                if (ch == '/') ch = '\\';
            // The walk reports paths that do not fit its path text (a rename
            // of a folder above can make them that long) by their own name,
            // and does not enter such a folder.
            bool fits = units(w).size() < FOLDER_TEXT_UNITS;
            walk.insert((fits ? fold(w) : "!" + fold(c->name)) + (c->folder ? " <dir>" : ""));
            if (c->folder) expected_paths(c.get(), p + "/", peer, fits ? walk : dropped_);
        }
    }

    // Files above this size are read around their data and around 4 GiB at
    // the checkpoints, and whole only with TRIFAT_MODEL_WHOLE set (as
    // scripts/soak --large runs them).
    static constexpr uint64_t WHOLE_BYTES = 64u << 20;
    static bool read_whole(const Node* n) { return n->data.size() <= WHOLE_BYTES || getenv("TRIFAT_MODEL_WHOLE"); }

    // Where a reader's bytes differ from a file's; empty when they do not.
    static std::string compare_with(const Node* n, const large::ReadAt& r) {
        std::string why = read_whole(n) ? large::compare_whole(n->data, r) : large::compare_ranges(n->data, n->data.windows(), r);
        if (why.empty() && !large::ends_there(n->data, r)) why = "bytes past the end";
        return why;
    }
    static std::string compare_bytes(const Node* n, const std::vector<uint8_t>& got) {
        if (got.size() != n->data.size())
            return std::to_string(got.size()) + " bytes, model " + std::to_string(n->data.size());
        return compare_with(n, [&](uint64_t at, uint8_t* out, size_t k) -> size_t {
            if (at >= got.size()) return 0;
            k = std::min<size_t>(k, got.size() - (size_t)at);
            memcpy(out, got.data() + at, k);
            return k;
        });
    }

    // Every file checked by `check` (a message where it differs).
    template <typename Check>
    void compare_files(Node* n, const std::string& prefix, const char* reader, Check check) {
        for (auto& [k, c] : n->children) {
            std::string p = prefix + c->name;
            if (c->folder) {
                compare_files(c.get(), p + "/", reader, check);
                continue;
            }
            std::string why = check(p, c.get());
            if (!why.empty()) ADD_FAILURE() << reader << " of " << p << ": " << why;
        }
    }

    // The file's bytes through the library (open, read, release).
    std::string library_check(const std::string& p, const Node* n) {
        Path path;
        for (size_t a = 0, b; a <= p.size(); a = b + 1) {
            b = p.find('/', a);
            if (b == std::string::npos) b = p.size();
            path.push_back(p.substr(a, b - a));
        }
        if (too_long(path_weight(path))) return "";  // the library cannot name it
        u8 h = fs_open(fixture::p(units(listed(path))));
        if (h >= 4) return "open gives " + std::to_string(h);
        std::string why = compare_with(n, large::library_reader(h));
        fs_release(h);
        return why;
    }

    // The image the peers read: the volume itself, or the partition copied
    // out of a partitioned image.
    std::string peer_image() {
        if (!shape_.partitioned) return img_;
        std::string vol = volume_file();
        std::string out;
        EXPECT_EQ(run("dd if=" + sh(img_) + " of=" + sh(vol) + " bs=1M skip=" + std::to_string(PARTITION_START / 2048) +
                          " conv=sparse status=none",
                      &out),
                  0)
            << out;
        return vol;
    }

    void check_fat(const std::string& img, u32 free_sectors, const std::set<std::string>& want) {
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img, &report)) << report;
        // fsck's summary: "N files, used/total clusters".
        std::smatch m;
        std::regex summary("(\\d+) files, (\\d+)/(\\d+) clusters");
        if (std::regex_search(report, m, summary))
            EXPECT_EQ(free_sectors, (std::stoul(m[3]) - std::stoul(m[2])) * spc_) << report;
        else
            ADD_FAILURE() << "no summary from fsck.fat:\n" << report;
        std::set<std::string> got;
        for (const std::string& line : fatvol::mdir_paths(img))
            if (line.rfind("::/", 0) == 0 && line != "::/") got.insert(line.substr(3));
        EXPECT_SAME_SET(got, want);
        // File by file: mcopy -s stops at the first name a host folder cannot
        // hold (over 255 bytes of UTF-8), and mtype reads any.
        std::string one = temp_path("model-mtype");
        compare_files(&root_, "", "mtype", [&](const std::string& p, const Node* n) {
            // mtools reads [ ] * ? as a pattern unless escaped.
            std::string literal;
            for (char c : p) literal += std::string(strchr("[]*?", c) ? "\\" : "") + c;
            run("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mtype -i " + sh(img) + " " + sh("::/" + literal) + " > " + sh(one));
            std::vector<uint8_t> data = slurp(one);
            std::filesystem::remove(one);
            return compare_bytes(n, data);
        });
    }

    // sleuthkit's fls stops with a failed assertion on an exFAT name of
    // exactly 128 units, whoever wrote it (exfat-fuse's too): such a tree is
    // checked by fsck.exfat and exfat-fuse alone.
    // With 512-byte clusters, where entry sets often cross from one cluster
    // of a fragmented folder into the next, sleuthkit loses what some
    // folders hold and reads some files through other entries' numbers
    // (istat names another entry than fls lists); fsck.exfat, exfat-fuse
    // and the library agree there, and check alone.
    bool sleuthkit_can_list(const std::set<std::string>& tree) {
        if (spc_ == 1) {
            if (!sleuthkit_told_) printf("model %s: 512-byte clusters: sleuthkit does not check\n", shape_.name);
            sleuthkit_told_ = true;
            return false;
        }
        for (const std::string& path : tree) {
            size_t start = 0;
            while (start < path.size()) {
                size_t end = path.find('/', start);
                if (end == std::string::npos) end = path.size();
                if (units(path.substr(start, end - start)).size() == 128) {
                    if (!sleuthkit_told_) printf("model %s: a 128-unit name: sleuthkit does not check\n", shape_.name);
                    sleuthkit_told_ = true;
                    return false;
                }
                start = end + 1;
            }
        }
        return true;
    }

    void check_exfat(const std::string& img, u32 free_sectors, const std::set<std::string>& want) {
        std::string report;
        EXPECT_TRUE(fsck_exfat_clean(img, &report)) << report;
        exvol::Dump d = exvol::dump(img);
        EXPECT_EQ((u64)free_sectors, d.num("Free Clusters") * spc_) << d.text;
        if (sleuthkit_can_list(want)) {
            std::set<std::string> got;
            std::map<std::string, std::string> inodes;
            for (const auto& e : sleuthkit_tree(img, "exfat")) {
                got.insert(e.first + (e.second.folder ? "/" : ""));
                inodes[e.first] = e.second.inode;
            }
            EXPECT_SAME_SET(got, want);
            // tsk_recover copies out every file in use in one run (but for
            // empty ones); what it gives otherwise than the model or could
            // not name on the host is read again with icat, which has the
            // last word. Files of many GiB are not copied out: icat reads
            // them whole, and only when they are to be read whole.
            std::string out = temp_path("model-recover");
            bool finished = !shape_.large && run("tsk_recover -a -f exfat " + sh(img) + " " + sh(out) + " >/dev/null 2>&1") == 0;
            compare_files(&root_, "", "sleuthkit", [&](const std::string& p, const Node* n) -> std::string {
                std::error_code ec;
                if (!read_whole(n)) {
                    if (!sleuthkit_whole_told_) printf("model %s: sleuthkit reads files of many GiB only whole\n", shape_.name);
                    sleuthkit_whole_told_ = true;
                    return "";
                }
                if (finished && host_can_name(p)) {
                    if (std::filesystem::is_regular_file(out + "/" + p, ec)) {
                        if (compare_bytes(n, slurp(out + "/" + p)).empty()) return "";
                    } else if (n->data.size() == 0) {
                        return "";
                    }
                }
                if (!inodes.count(p)) return n->data.size() == 0 ? "" : "not listed";
                if (n->data.size() <= WHOLE_BYTES) return compare_bytes(n, exvol::icat(img, inodes[p]));
                large::PipeReader icat("icat -f exfat " + sh(img) + " " + inodes[p]);
                return compare_with(n, icat.reader());
            });
            std::error_code ec;
            std::filesystem::remove_all(out, ec);
        }
        if (!exvol::have_fuse_and_loop()) {
            if (!fuse_told_) printf("model %s: no loop device or FUSE here, exfat-fuse does not check\n", shape_.name);
            fuse_told_ = true;
            return;
        }
        exvol::FuseMount m(img);
        ASSERT_TRUE(m.ok) << m.error;
        std::set<std::string> seen;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(m.dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
             it.increment(ec)) {
            std::string rel = it->path().string().substr(m.dir.size() + 1);
            seen.insert(rel + (it->is_directory() ? "/" : ""));
        }
        EXPECT_FALSE(ec) << ec.message();
        std::set<std::string> nameable;
        for (const std::string& p : want)
            if (host_can_name(p.back() == '/' ? p.substr(0, p.size() - 1) : p)) nameable.insert(p);
        for (auto it = seen.begin(); it != seen.end();) it = host_can_name(*it) ? std::next(it) : seen.erase(it);
        EXPECT_SAME_SET(seen, nameable);
        compare_files(&root_, "", "exfat-fuse", [&](const std::string& p, const Node* n) -> std::string {
            if (!host_can_name(p)) return "";
            large::HostReader r(m.at(p));
            return compare_with(n, r.reader());
        });
    }

    void checkpoint() {
        SCOPED_TRACE("checkpoint");
        for (int i = 0; i < 4; i++) {
            if (!handles_[i].open) continue;
            last_op_ = "checkpoint close";
            code((u32)fs_close((u8)i), FS_OK);
            handles_[i].open = false;
        }
        // The library's own walk and reads.
        std::set<std::string> want_peer, want_walk, got_walk;
        expected_paths(&root_, "", want_peer, want_walk);
        u16 name[600];
        u8 attr = 0;
        for (u8 first = 0;; first = 1) {
            u8 r = fs_read_dir(0, name, first, &attr);
            if (r != FS_OK && r != FS_PATH_TOO_LONG) break;
            std::string s = (r == FS_OK ? "" : "!") + utf8(name);
            if (s.size() >= 3 && (s.substr(s.size() - 2) == "\\." || s.substr(s.size() - 3) == "\\..")) continue;
            got_walk.insert(fold(s) + ((attr & 0x10) ? " <dir>" : ""));
            if (got_walk.size() > 10000) break;
        }
        EXPECT_SAME_SET(got_walk, want_walk);
        compare_files(&root_, "", "the library's read", [&](const std::string& p, const Node* n) { return library_check(p, n); });
        u32 cap = 0, free_sectors = 0;
        EXPECT_EQ(fs_volume_info('C', &cap, &free_sectors), FS_OK);

        detach();
        std::string img = peer_image();
        if (exfat_)
            check_exfat(img, free_sectors, want_peer);
        else
            check_fat(img, free_sectors, want_peer);
        // TRIFAT_MODEL_KEEP=FOLDER keeps the image of a failing checkpoint.
        const char* keep = getenv("TRIFAT_MODEL_KEEP");
        if (keep && ::testing::Test::HasFailure())
            std::filesystem::copy_file(img, std::string(keep) + "/" + shape_.name + ".img",
                                       std::filesystem::copy_options::overwrite_existing);
        if (shape_.partitioned) std::filesystem::remove(img);
        attach();
    }
};

// Operations per sequence under CTest: fewer in the sanitizer build.
#ifdef TRIFAT_SANITIZED
constexpr int CI_OPS = 150;
#else
constexpr int CI_OPS = 400;
#endif

// Runs one sequence; a failure prints the line that replays it.
void run_sequence(const Shape& shape, uint32_t seed, int ops) {
    std::string replay = std::string("TRIFAT_MODEL_SEED=") + shape.name + ":" + std::to_string(seed) + ":" +
                         std::to_string(ops) + " build/trifat_tests --gtest_filter=ModelReplay.*";
    SCOPED_TRACE("replay: " + replay);
    fs_set_clock(1700000000);
    ModelRun r(shape, seed, ops);
    r.go();
    fs_use_host_clock();
    detach();
    printf("model %s seed %u: %d operations%s\n", shape.name, seed, r.ops(), ::testing::Test::HasFailure() ? ", FAILED" : "");
    if (::testing::Test::HasFailure()) printf("replay: %s\n", replay.c_str());
}

struct ModelCase {
    const char* shape;
    uint32_t seed;
};

}  // namespace

class ModelSeed : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelSeed, RandomOperationsMatchTheModelAndThePeers) {
    const Shape* shape = shape_named(GetParam().shape);
    ASSERT_NE(shape, nullptr);
    run_sequence(*shape, GetParam().seed, CI_OPS);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelSeed,
                         ::testing::Values(ModelCase{"fat12", 17}, ModelCase{"fat12-512", 18},
                                           ModelCase{"fat12-4k-1fat", 19}, ModelCase{"fat12-64k-part", 20},
                                           ModelCase{"fat16", 1}, ModelCase{"fat16", 2}, ModelCase{"fat16-512", 3},
                                           ModelCase{"fat16-2k-1fat", 4}, ModelCase{"fat16-64k-part", 5},
                                           ModelCase{"fat32", 6}, ModelCase{"fat32", 7}, ModelCase{"fat32-512-part", 8},
                                           ModelCase{"fat32-4k-1fat", 9}, ModelCase{"fat32-64k", 10},
                                           ModelCase{"exfat", 11}, ModelCase{"exfat", 12}, ModelCase{"exfat-512", 13},
                                           ModelCase{"exfat-4k", 14}, ModelCase{"exfat-32k", 15},
                                           ModelCase{"exfat-256k", 16}, ModelCase{"exfat-8g", 17}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                             std::string n = std::string(info.param.shape) + "_seed" + std::to_string(info.param.seed);
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

// One sequence named by TRIFAT_MODEL_SEED=shape:seed:ops (shape may be a
// kind with a star, "fat16*", for a shape of that kind picked by the seed);
// scripts/soak runs it with new seeds.
TEST(ModelReplay, FromEnvironment) {
    const char* given = getenv("TRIFAT_MODEL_SEED");
    if (!given) GTEST_SKIP() << "set TRIFAT_MODEL_SEED=shape:seed:ops to replay a sequence";
    std::string text = given;
    size_t a = text.find(':'), b = text.find(':', a + 1);
    ASSERT_NE(a, std::string::npos) << text;
    std::string name = text.substr(0, a);
    uint32_t seed = (uint32_t)std::stoul(text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
    int ops = b == std::string::npos ? CI_OPS : std::stoi(text.substr(b + 1));
    const Shape* shape = shape_named(name);
    if (!shape && !name.empty() && name.back() == '*') {
        name.pop_back();
        std::vector<const Shape*> of_kind;
        for (const Shape& s : SHAPES)
            if (std::string(s.name).rfind(name, 0) == 0) of_kind.push_back(&s);
        ASSERT_FALSE(of_kind.empty()) << "no shape " << name;
        shape = of_kind[seed % of_kind.size()];
    }
    run_sequence(*shape, seed, ops);
}

// exFAT clusters from 512 KiB up to the format's 32 MiB (a shift of 16) are
// mounted, read and written like any other: a file spanning several clusters
// and a folder go in, read back, and fsck.exfat and sleuthkit agree.
TEST(ModelMount, ExfatLargeClustersAreReadAndWritten) {
    SKIP_WITHOUT_PEERS();
    for (u32 cluster : {512u * 1024, 4096u * 1024, 32768u * 1024}) {
        SCOPED_TRACE(cluster);
        Image img("big-cluster");
        ASSERT_TRUE(exvol::mkfs(img.path, 1ull << 30, "-c " + std::to_string(cluster)));
        ASSERT_TRUE(attach_and_mount(img.path));
        EXPECT_EQ(vol().layout.cluster_bytes, cluster);
        ASSERT_EQ(fs_make_folder(p(wide("C:\\D"))), FS_OK);
        ASSERT_EQ(fs_create_file(p(wide("C:\\D\\A.BIN"))), FS_OK);
        std::vector<uint8_t> data = pattern(2 * cluster + 777, 5);
        u8 h = fs_open(p(wide("C:\\D\\A.BIN")));
        ASSERT_LT(h, 4);
        ASSERT_EQ(fs_write(h, data.data(), (u32)data.size()), data.size());
        ASSERT_EQ(fs_close(h), FS_OK);
        h = fs_open(p(wide("C:\\D\\A.BIN")));
        ASSERT_LT(h, 4);
        std::vector<uint8_t> back(data.size() + 1);
        EXPECT_EQ(fs_read(h, back.data(), (u32)back.size()), data.size());
        back.resize(data.size());
        EXPECT_TRUE(back == data);
        EXPECT_EQ(fs_close(h), FS_OK);
        detach();
        std::string report;
        EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
        auto tree = sleuthkit_tree(img.path, "exfat");
        EXPECT_EQ(tree.count("D/A.BIN"), 1u);
    }
}

namespace {

// A fresh FAT32 volume formatted by the library, attached as disk 0.
struct SmallVolume {
    Image img{"model-small", 133200ull * 512};
    SmallVolume() {
        EXPECT_EQ(disk_attach(0, img.path.c_str()), FS_OK);
        EXPECT_EQ(fs_format('C', FS_KIND_FAT32, 133200u), FS_OK);
        fs_mount_all();
    }
    std::string check() {
        detach();
        std::string report;
        fsck_fat_clean(img.path, &report);
        return report;
    }
};

}  // namespace

// Closing a handle that only read the file must not put back the size it saw
// at open over the size a writing handle stored at its close.
TEST(FatModel, ReadingHandleClosedLastKeepsTheWrittenSize) {
    SmallVolume v;
    const auto f = wide("C:\\F.TXT");
    for (bool empty_first : {true, false}) {
        SCOPED_TRACE(empty_first ? "empty file" : "file with data");
        ASSERT_EQ(fs_create_file(p(f)), FS_OK);
        if (!empty_first) {
            u8 h = fs_open(p(f));
            ASSERT_EQ(fs_write(h, "abc", 3), 3u);
            ASSERT_EQ(fs_close(h), FS_OK);
        }
        // A file open on two handles takes no writes, so the reader is
        // opened after the writer wrote, while its entry still holds the
        // size from before.
        u8 writer = fs_open(p(f));
        ASSERT_LT(writer, 4);
        ASSERT_EQ(fs_seek(writer, 0, 2), FS_OK);
        std::vector<uint8_t> data = pattern(5000, 3);
        ASSERT_EQ(fs_write(writer, data.data(), 5000), 5000u);
        u8 reader = fs_open(p(f));
        ASSERT_LT(reader, 4);
        EXPECT_EQ(fs_write(writer, data.data(), 1), (u32)FS_SHARED_OR_EMPTY);
        EXPECT_EQ(fs_close(writer), FS_OK);
        EXPECT_EQ(fs_close(reader), FS_OK);
        EntryInfo info{};
        ASSERT_EQ(fs_file_info(p(f), 1, &info), FS_OK);
        EXPECT_EQ(info.size, empty_first ? 5000u : 5003u);
        ASSERT_EQ(fs_delete_file(p(f)), FS_OK);
    }
    std::string report = v.check();
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
}
// A write into an empty file that does not fit leaves the file as it was:
// no first cluster in its entry, whether the handle is then closed or
// released.
TEST(FatModel, WriteThatDoesNotFitLeavesAnEmptyFileEmpty) {
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "closed");
        SmallVolume v;
        const auto big = wide("C:\\BIG.BIN"), e = wide("C:\\EMPTY.TXT"), spare = wide("C:\\SPARE.BIN");
        ASSERT_EQ(fs_create_file(p(big)), FS_OK);
        ASSERT_EQ(fs_create_file(p(e)), FS_OK);
        ASSERT_EQ(fs_create_file(p(spare)), FS_OK);
        std::vector<uint8_t> chunk(1 << 20, 0x5A);
        // A few clusters stay free: fewer than the write needs.
        u8 h = fs_open(p(spare));
        ASSERT_EQ(fs_write(h, chunk.data(), 8192), 8192u);
        ASSERT_EQ(fs_close(h), FS_OK);
        h = fs_open(p(big));
        for (u32 piece = (u32)chunk.size(); piece >= 512;)
            if (fs_write(h, chunk.data(), piece) == FS_NO_ROOM) piece /= 2;
        ASSERT_EQ(fs_close(h), FS_OK);
        ASSERT_EQ(fs_delete_file(p(spare)), FS_OK);
        u32 cap = 0, free_before = 0, free_after = 0;
        ASSERT_EQ(fs_volume_info('C', &cap, &free_before), FS_OK);
        h = fs_open(p(e));
        ASSERT_LT(h, 4);
        EXPECT_EQ(fs_write(h, chunk.data(), (u32)chunk.size()), (u32)FS_NO_ROOM);
        EXPECT_EQ(release ? fs_release(h) : fs_close(h), FS_OK);
        ASSERT_EQ(fs_volume_info('C', &cap, &free_after), FS_OK);
        EXPECT_EQ(free_after, free_before);
        std::string report = v.check();
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
    }
}
// Clusters freed below a file that then grows in place stay usable: the
// volume fills up completely before a write reports no room.
TEST(FatModel, FreedClustersBelowAGrowingFileAreUsedBeforeNoRoom) {
    SmallVolume v;
    const auto hole = wide("C:\\HOLE.BIN"), big = wide("C:\\BIG.BIN"), last = wide("C:\\LAST.BIN");
    std::vector<uint8_t> chunk(1 << 20, 0x3C);
    for (const auto& f : {hole, big, last}) ASSERT_EQ(fs_create_file(p(f)), FS_OK);
    u8 h = fs_open(p(hole));
    ASSERT_EQ(fs_write(h, chunk.data(), 65536), 65536u);
    ASSERT_EQ(fs_close(h), FS_OK);
    h = fs_open(p(big));
    ASSERT_EQ(fs_write(h, chunk.data(), (u32)chunk.size()), (u32)chunk.size());
    ASSERT_EQ(fs_close(h), FS_OK);
    ASSERT_EQ(fs_delete_file(p(hole)), FS_OK);
    // BIG grows in place, past the freed clusters.
    h = fs_open(p(big));
    ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
    ASSERT_EQ(fs_write(h, chunk.data(), (u32)chunk.size()), (u32)chunk.size());
    ASSERT_EQ(fs_close(h), FS_OK);
    h = fs_open(p(last));
    for (u32 piece = (u32)chunk.size(); piece >= 512;)
        if (fs_write(h, chunk.data(), piece) == FS_NO_ROOM) piece /= 2;
    ASSERT_EQ(fs_close(h), FS_OK);
    u32 cap = 0, free_sectors = 0;
    ASSERT_EQ(fs_volume_info('C', &cap, &free_sectors), FS_OK);
    EXPECT_LT(free_sectors, vol().layout.sectors_per_cluster * 2u);
    std::string report = v.check();
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
}

// Renames whose new long-name runs need room past the folder's end (growing
// it by a cluster) leave a sound volume after every whole operation, with
// exactly one of the two names.
TEST(FatModel, RenamesThatGrowTheFolderLeaveOneNameAfterEachStep) {
    for (bool fat16 : {true, false}) {
        SCOPED_TRACE(fat16 ? "FAT16" : "FAT32");
        Image img(fat16 ? "rename-steps16" : "rename-steps32");
        ASSERT_TRUE(fatvol::make_volume(img.path, fat16));
        ASSERT_TRUE(attach_and_mount(img.path));
        ASSERT_EQ(fs_make_folder(p(wide("C:\\D"))), FS_OK);
        std::vector<std::string> names;
        for (int i = 0; i < 30; i++) {
            names.push_back("a long file name of some length " + std::to_string(i) + ".txt");
            ASSERT_EQ(fs_create_file(p(wide("C:\\D\\" + names.back()))), FS_OK);
        }
        auto check = [&](const std::string& gone, const std::string& there) {
            fatvol::detach();
            std::string report;
            EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
            std::vector<std::string> listed = fatvol::mdir_paths(img.path);
            EXPECT_EQ(std::count(listed.begin(), listed.end(), gone), 0) << gone;
            EXPECT_EQ(std::count(listed.begin(), listed.end(), there), 1) << there;
            ASSERT_TRUE(attach_and_mount(img.path));
        };
        for (int i = 0; i < 30; i += 7) {
            std::string longer = std::string(150, 'x') + " renamed " + std::to_string(i) + std::string(30, 'y');
            ASSERT_EQ(fs_rename_file(p(wide("C:\\D\\" + names[i])), p(wide(longer))), FS_OK);
            check("::/D/" + names[i], "::/D/" + longer);
            ASSERT_EQ(fs_rename_file(p(wide("C:\\D\\" + longer)), p(wide("SHORT" + std::to_string(i)))), FS_OK);
            check("::/D/" + longer, "::/D/SHORT" + std::to_string(i));
        }
        const std::string folder = "a folder with a long name " + std::string(100, 'z');
        ASSERT_EQ(fs_rename_folder(p(wide("C:\\D")), p(wide(folder))), FS_OK);
        check("::/D/", "::/" + folder + "/");
        detach();
    }
}

namespace {

// A fresh volume of a kind formatted by the library, attached as disk 0.
void fresh_volume(const Image& img, u8 kind, u32 sectors) {
    ASSERT_EQ(disk_attach(0, img.path.c_str()), FS_OK);
    ASSERT_EQ(fs_format('C', kind, sectors), FS_OK);
    fs_mount_all();
    ASSERT_EQ(vol().mounted, 1);
}

// The peer's verdict on the volume, with disk 0 detached.
bool volume_clean(const Image& img, u8 kind, std::string* report) {
    detach();
    return kind == FS_KIND_EXFAT ? fsck_exfat_clean(img.path, report) : fsck_fat_clean(img.path, report);
}

const u8 ALL_KINDS[] = {FS_KIND_FAT16, FS_KIND_FAT32, FS_KIND_EXFAT};
const char* kind_name(u8 kind) { return kind == FS_KIND_FAT16 ? "FAT16" : kind == FS_KIND_FAT32 ? "FAT32" : "exFAT"; }

}  // namespace

// Found by seed exfat-4k:605049477: a new entry in a folder three levels
// down, whose index the lookups before had pushed out, had its room searched
// through an index built from the scan the build itself moved. The index
// knew the folder's slots but none of its names, so every later lookup in
// that folder found nothing (and a create there could add a second entry of
// an existing name).
TEST(ModelRegression, NewEntryDeepDownKeepsTheFolderIndexTrue) {
    for (u8 kind : ALL_KINDS) {
        SCOPED_TRACE(kind_name(kind));
        Image img("regress-index", 262200ull * 512);
        fresh_volume(img, kind, 262200);
        for (const char* folder : {"C:\\A", "C:\\A\\B", "C:\\A\\B\\C"}) ASSERT_EQ(fs_make_folder(p(wide(folder))), FS_OK);
        ASSERT_EQ(fs_create_file(p(wide("C:\\A\\B\\C\\KEEP.TXT"))), FS_OK);
        ASSERT_EQ(fs_create_file(p(wide("C:\\A\\B\\C\\NEW.TXT"))), FS_OK);
        EntryInfo info{};
        EXPECT_EQ(fs_file_info(p(wide("C:\\A\\B\\C\\KEEP.TXT")), 1, &info), FS_OK);
        EXPECT_EQ(fs_create_file(p(wide("C:\\A\\B\\C\\KEEP.TXT"))), FS_FILE_EXISTS);
        ASSERT_EQ(fs_change_folder(p(wide("C:\\A\\B\\C")), 0), FS_OK);
        EXPECT_EQ(fs_file_info(p(wide("NEW.TXT")), 1, &info), FS_OK);
        ASSERT_EQ(fs_make_folder(p(wide("C:\\A\\B\\C\\D"))), FS_OK);
        EXPECT_EQ(fs_file_info(p(wide("KEEP.TXT")), 1, &info), FS_OK);
        EXPECT_EQ(fs_create_file(p(wide("KEEP.TXT"))), FS_FILE_EXISTS);
        std::string report;
        EXPECT_TRUE(volume_clean(img, kind, &report)) << report;
    }
}

// Found by seed exfat-512:1055557176: in a contiguous folder (as exfat-fuse
// and other implementations write them), a new set whose free run began in
// the folder's last cluster and went on into the cluster the folder grew by
// was written as if the folder were still contiguous; the write stopped at
// the old end and the create failed, with the folder already grown.
TEST(ModelRegression, SetAcrossTheGrowthOfAContiguousFolder) {
    SKIP_WITHOUT_PEERS();
    if (!exvol::have_fuse_and_loop()) GTEST_SKIP() << "needs exfat-fuse on a loop device to write a contiguous folder";
    Image img("regress-contiguous");
    ASSERT_TRUE(exvol::mkfs(img.path, 32ull << 20, "-c 512"));
    {
        exvol::FuseMount m(img.path);
        ASSERT_TRUE(m.ok) << m.error;
        ASSERT_EQ(run("mkdir " + sh(m.at("D"))), 0);
        for (int i = 0; i < 3; i++) ASSERT_TRUE(m.write("D/file number " + std::to_string(i), pattern(100, i)));
    }
    ASSERT_TRUE(attach_and_mount(img.path));
    // 512-byte clusters hold 16 entries: the second name needs a new cluster.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(fs_create_file(p(wide("C:\\D\\a long enough file name number " + std::to_string(i)))), FS_OK) << i;
    detach();
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
    EXPECT_EQ(exvol::sleuthkit_files(img.path).size(), 9u);
}
