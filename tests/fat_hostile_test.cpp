// Damaged FAT volumes: every operation must end with a result code, never a
// crash, a hang or a write outside the volume. Volumes are made by mkfs.fat,
// filled by mtools, then damaged deterministically.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <vector>

#include "api/fs.h"
#include "disk/core.h"
#include "tests/raw_volume.h"
#include "tests/support.h"

using namespace fixture;

namespace {

// Sectors past the volume in the image file hold a marker that no operation
// may change.
using rawvol::TAIL_MARK;
using rawvol::TAIL_SECTORS;

struct Layout {
    bool fat16;
    uint32_t spc, reserved, fats, fat_size, root_entries, root_cluster, total;
    uint64_t fat_start() const { return (uint64_t)reserved * 512; }
    uint64_t root_start() const { return fat_start() + (uint64_t)fats * fat_size * 512; }
    uint64_t data_start() const { return root_start() + (uint64_t)root_entries * 32; }
    uint32_t clusters() const { return (uint32_t)((total - data_start() / 512) / spc); }
    uint64_t cluster_at(uint32_t c) const { return data_start() + (uint64_t)(c - 2) * spc * 512; }
};

// One directory entry of the pristine volume.
struct Entry {
    uint64_t at;  // byte offset of the short entry in the image
    uint8_t attr;
    uint32_t cluster, size;
    bool lfn_before;  // a long-name run precedes it
};

// The image byte by byte, with what this file reads of the FAT layout.
class Img : public rawvol::Raw {
public:
    using Raw::Raw;

    Layout layout() {
        uint8_t b[512];
        read(0, b, 512);
        Layout l{};
        l.spc = b[13];
        l.reserved = get_u16(b + 14);
        l.fats = b[16];
        l.root_entries = get_u16(b + 17);
        l.total = get_u16(b + 19) ? get_u16(b + 19) : get_u32(b + 32);
        l.fat_size = get_u16(b + 22) ? get_u16(b + 22) : get_u32(b + 36);
        l.fat16 = l.root_entries != 0;
        l.root_cluster = l.fat16 ? 0 : get_u32(b + 44);
        return l;
    }

    uint32_t fat_get(const Layout& l, uint32_t c) {
        return l.fat16 ? u16(l.fat_start() + 2ull * c) : (u32(l.fat_start() + 4ull * c) & 0x0FFFFFFF);
    }
    // Sets an entry in every copy of the table.
    void fat_set(const Layout& l, uint32_t c, uint32_t v) {
        for (uint32_t k = 0; k < l.fats; k++) {
            uint64_t base = l.fat_start() + (uint64_t)k * l.fat_size * 512;
            if (l.fat16)
                put16(base + 2ull * c, v);
            else
                put32(base + 4ull * c, v);
        }
    }

    // Byte offsets of every 32-byte slot of a folder (root when cluster is 0).
    std::vector<uint64_t> folder_slots(const Layout& l, uint32_t cluster) {
        std::vector<uint64_t> slots;
        if (cluster == 0 && l.fat16) {
            for (uint32_t i = 0; i < l.root_entries; i++) slots.push_back(l.root_start() + 32ull * i);
            return slots;
        }
        if (cluster == 0) cluster = l.root_cluster;
        for (uint32_t hops = 0; cluster >= 2 && cluster < l.clusters() + 2 && hops < 1000; hops++) {
            for (uint32_t i = 0; i < l.spc * 16; i++) slots.push_back(l.cluster_at(cluster) + 32ull * i);
            cluster = fat_get(l, cluster);
        }
        return slots;
    }

    // Every live short entry below a folder (depth-first), "." and ".." left out.
    void entries(const Layout& l, uint32_t cluster, std::vector<Entry>& out, int depth = 0) {
        if (depth > 8) return;
        bool lfn = false;
        for (uint64_t at : folder_slots(l, cluster)) {
            uint8_t e[32];
            read(at, e, 32);
            if (e[0] == 0) break;
            if (e[0] == 0xE5) {
                lfn = false;
                continue;
            }
            if ((e[11] & 0x3F) == 0x0F) {
                lfn = true;
                continue;
            }
            if (e[0] == '.' || (e[11] & 0x08)) {
                lfn = false;
                continue;
            }
            Entry x{at, e[11], ((uint32_t)get_u16(e + 20) << 16) | get_u16(e + 26), get_u32(e + 28), lfn};
            lfn = false;
            out.push_back(x);
            if ((x.attr & 0x10) && x.cluster >= 2) entries(l, x.cluster, out, depth + 1);
        }
    }

private:
    FILE* f_;
};

// A filled volume made by mkfs.fat and mtools: folders, long and Chinese
// names, a folder of many long names spanning clusters, files of several sizes.
std::string make_base(bool fat16) {
    std::string img = temp_path(fat16 ? "hostile16.img" : "hostile32.img");
    uint64_t sectors = fat16 ? 40000 : 140000;
    make_sparse(img, (sectors + TAIL_SECTORS) * 512);
    std::string cmd = std::string("mkfs.fat ") + (fat16 ? "-F 16 -s 4" : "-F 32 -s 1") + " -S 512 " + sh(img) + " " +
                      std::to_string(sectors / 2);
    if (run(cmd) != 0) return "";
    std::string tree = temp_path("hostile-tree");
    namespace fs = std::filesystem;
    fs::remove_all(tree);
    fs::create_directories(tree + "/DIR1/SUB");
    fs::create_directories(tree + "/Long Folder Name With Spaces/深层");
    fs::create_directories(tree + "/文件夹");
    fs::create_directories(tree + "/MANY");
    write_file(tree + "/README.TXT", pattern(100, 1));
    write_file(tree + "/empty.txt", {});
    write_file(tree + "/DIR1/big file name.bin", pattern(70000, 2));
    write_file(tree + "/DIR1/SUB/A.DAT", pattern(5000, 3));
    write_file(tree + "/Long Folder Name With Spaces/深层/数据文件.txt", pattern(3000, 4));
    write_file(tree + "/文件夹/中文名字.dat", pattern(600, 5));
    for (int i = 0; i < 40; i++)
        write_file(tree + "/MANY/a rather long file name number " + std::to_string(i) + ".text",
                   pattern((size_t)(i * 97), (uint32_t)i));
    std::string out;
    int rc = run("cd " + sh(tree) + " && MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -s -i " + sh(img) + " * ::/", &out);
    fs::remove_all(tree);
    if (rc != 0) return "";
    // The tail past the volume carries the marker.
    std::vector<uint8_t> tail(TAIL_SECTORS * 512, TAIL_MARK);
    Img(img).write(sectors * 512, tail.data(), tail.size());
    return img;
}

enum Damage { FAT_BYTES, FOLDER_BYTES, LOOPED_CHAINS, ORPHAN_LONG_NAMES, SIZES_PAST_CHAINS, CLUSTERS_OUT_OF_RANGE,
              FOLDER_CYCLES, DUPLICATE_FOLDERS, BOOT_FIELDS, FSINFO_VALUES, EVERYTHING };

const char* damage_name(Damage d) {
    static const char* names[] = {"fat_bytes",          "folder_bytes",         "looped_chains",
                                  "orphan_long_names",  "sizes_past_chains",    "clusters_out_of_range",
                                  "folder_cycles",      "duplicate_folders",    "boot_fields",
                                  "fsinfo_values",      "everything"};
    return names[d];
}

void damage(const std::string& path, Damage kind, uint32_t seed) {
    Img img(path);
    Layout l = img.layout();
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return n ? (uint32_t)(rng() % n) : 0u; };
    std::vector<Entry> es;
    img.entries(l, 0, es);
    std::vector<Entry> files, folders;
    for (const Entry& e : es) ((e.attr & 0x10) ? folders : files).push_back(e);
    uint32_t max_used = 2;
    for (const Entry& e : es) max_used = std::max(max_used, e.cluster);
    bool all = kind == EVERYTHING;

    if (kind == FAT_BYTES || all) {
        // Random bytes over the used part of the first FAT.
        uint64_t bytes = (uint64_t)(max_used + 200) * (l.fat16 ? 2 : 4);
        for (int k = 0; k < 60; k++) {
            uint8_t b = (uint8_t)rng();
            img.write(l.fat_start() + pick((uint32_t)bytes), &b, 1);
        }
    }
    if (kind == FOLDER_BYTES || all) {
        for (int k = 0; k < 12; k++) {
            uint32_t c = pick(4) == 0 || folders.empty() ? 0 : folders[pick((uint32_t)folders.size())].cluster;
            std::vector<uint64_t> slots = img.folder_slots(l, c);
            if (slots.empty()) continue;
            uint64_t at = slots[pick((uint32_t)std::min<size_t>(slots.size(), 80))];
            uint8_t junk[32];
            for (uint8_t& b : junk) b = (uint8_t)rng();
            img.write(at + pick(2) * 16, junk, 16 + pick(16));
        }
    }
    if (kind == LOOPED_CHAINS || all) {
        for (int k = 0; k < 4; k++) {
            std::vector<Entry>& pool = pick(2) && !folders.empty() ? folders : files;
            if (pool.empty()) continue;
            const Entry& e = pool[pick((uint32_t)pool.size())];
            if (e.cluster < 2) continue;
            uint32_t c = e.cluster, steps = 0;
            while (steps++ < 100) {
                uint32_t n = img.fat_get(l, c);
                if (n < 2 || n >= l.clusters() + 2) break;
                c = n;
            }
            img.fat_set(l, c, e.cluster);  // the last cluster leads back to the first
        }
    }
    if (kind == ORPHAN_LONG_NAMES || all) {
        for (int k = 0; k < 4; k++) {
            const Entry& e = es[pick((uint32_t)es.size())];
            if (!e.lfn_before) continue;
            uint8_t s[32];
            img.read(e.at, s, 32);
            if (pick(2)) {
                s[11] = 0x0F;  // the short entry turns into one more long-name piece
            } else {
                s[0] = 0xE5;   // deleted, its long-name run left alive
            }
            img.write(e.at, s, 32);
        }
    }
    if (kind == SIZES_PAST_CHAINS || all) {
        for (const Entry& e : files) {
            uint32_t sizes[] = {0xFFFFFFFFu, 0x7FFFFFFFu, e.size * 3 + 100000, 1u << 20};
            img.put32(e.at + 28, sizes[pick(4)]);
        }
    }
    if (kind == CLUSTERS_OUT_OF_RANGE || all) {
        for (int k = 0; k < 8; k++) {
            const Entry& e = es[pick((uint32_t)es.size())];
            uint32_t values[] = {1, l.clusters() + 2, l.clusters() + 1000, 0x0FFFFFF7, 0x0FFFFFFF, 0xFFFFFFFF, 0xFFF7};
            uint32_t v = values[pick(7)];
            img.put16(e.at + 26, v & 0xFFFF);
            if (!l.fat16) img.put16(e.at + 20, v >> 16);
        }
        // And chains that step out of range.
        for (int k = 0; k < 4; k++) {
            const Entry& e = es[pick((uint32_t)es.size())];
            if (e.cluster >= 2 && e.cluster < l.clusters() + 2) img.fat_set(l, e.cluster, l.clusters() + 2 + pick(50));
        }
    }
    if (kind == FOLDER_CYCLES || all) {
        // A subfolder entry that names its own folder, its parent or the root.
        for (int k = 0; k < 3 && folders.size() > 1; k++) {
            const Entry& e = folders[pick((uint32_t)folders.size())];
            uint32_t target = pick(2) ? e.cluster : (l.fat16 ? 0 : l.root_cluster);
            if (e.cluster < 2) continue;
            std::vector<uint64_t> slots = img.folder_slots(l, e.cluster);
            // Overwrite a free slot (or the third) with a folder entry named LOOP.
            uint64_t at = slots.size() > 2 ? slots[2] : slots[0];
            for (uint64_t s : slots) {
                uint8_t b;
                img.read(s, &b, 1);
                if (b == 0) {
                    at = s;
                    break;
                }
            }
            uint8_t d[32] = {};
            memcpy(d, "LOOP       ", 11);
            d[11] = 0x10;
            put_u16(d + 20, target >> 16);
            put_u16(d + 26, target & 0xFFFF);
            img.write(at, d, 32);
        }
    }
    if (kind == BOOT_FIELDS) {
        // One field of the boot sector set to a value no sound volume has
        // (the volume never claims more sectors than it had).
        uint8_t b[512];
        img.read(0, b, 512);
        switch (seed % 9) {
            case 0: b[13] = (uint8_t)(1u << pick(8)) * 2; break;         // cluster size
            case 1: b[13] = 0; break;
            case 2: b[16] = (uint8_t)pick(2) * 7; break;                  // FAT count 0 or 7
            case 3: put_u16(b + 14, pick(2) ? 0 : 0xFFFF); break;         // reserved sectors
            case 4: put_u16(b + 17, 0xFFF0); break;                       // root entries
            case 5:                                                       // FAT size
                if (l.fat16) put_u16(b + 22, pick(2) ? 0 : 0xFFFF); else put_u32(b + 36, pick(2) ? 1 : 0x00FFFFFF);
                break;
            case 6:                                                       // total below the data start
                if (get_u16(b + 19)) put_u16(b + 19, 100); else put_u32(b + 32, 100);
                break;
            case 7: if (!l.fat16) put_u32(b + 44, pick(2) ? 1 : 0x0FFFFFF0); break;  // root cluster
            default: put_u16(b + 11, 4096); break;                        // bytes per sector
        }
        img.write(0, b, 512);
    }
    if ((kind == FSINFO_VALUES || all) && !l.fat16) {
        // Free count and next-free hint out of range.
        uint8_t b[512];
        img.read(512, b, 512);
        uint32_t hints[] = {0, 1, l.clusters() + 2, 0x0FFFFFF0, 0xFFFFFFFE};
        put_u32(b + 488, pick(2) ? 0x7FFFFFFF : 0);
        put_u32(b + 492, hints[pick(5)]);
        img.write(512, b, 512);
    }
    if (kind == DUPLICATE_FOLDERS || all) {
        // Two folders of one short name side by side, without long names.
        for (size_t i = 0; i + 1 < folders.size() && i < 3; i++) {
            uint8_t a[32];
            img.read(folders[0].at, a, 32);
            uint8_t b[32];
            img.read(folders[i + 1].at, b, 32);
            memcpy(b, a, 11);
            img.write(folders[i + 1].at, b, 32);
        }
    }
}

// Runs every read and write operation over every path the volume shows.
void exercise(const std::string& path) {
    if (!attach_and_mount(path)) {
        // An unmountable volume refuses operations with a code.
        EXPECT_NE(fs_create_file(p(wide("C:\\X"))), FS_OK);
        return;
    }
    std::vector<std::u16string> files, folders{wide("C:\\")};
    u16 name[600];
    u8 attr = 0;
    int n = 0;
    for (u8 first = 0; n < 3000; first = 1, n++) {
        if (fs_read_dir(0, name, first, &attr) != FS_OK) break;
        std::u16string s(reinterpret_cast<const char16_t*>(name));
        if (s.size() > 1 && s.back() == u'.') continue;
        ((attr & 0x10) ? folders : files).push_back(s);
    }
    EXPECT_LT(n, 3000) << "the walk does not end";
    if (files.size() > 60) files.resize(60);
    if (folders.size() > 30) folders.resize(30);

    std::vector<uint8_t> buf(1 << 16);
    EntryInfo info;
    for (const std::u16string& f : files) {
        fs_file_info(p(f), 1, &info);
        u8 h = fs_open(p(f));
        if (h >= 4) continue;
        uint64_t total = 0;
        for (int k = 0; k < 40; k++) {
            u32 got = fs_read(h, buf.data(), (u32)buf.size());
            if (got == 0 || got > buf.size()) break;
            total += got;
        }
        fs_seek(h, 100, 0);
        fs_seek(h, -5, 2);
        fs_read(h, buf.data(), 100);
        fs_release(h);
    }
    u32 cap, free_sectors;
    fs_volume_info('C', &cap, &free_sectors);
    for (const std::u16string& d : folders) {
        fs_file_info(p(d), 0, &info);
        if (fs_change_folder(p(d), 0) == FS_OK) {
            for (u8 first = 0, k = 0; k < 200; first = 1, k++)
                if (fs_list_current(name, first, &info) != FS_OK) break;
        }
        std::u16string base = d.back() == u'\\' ? d : d + u"\\";
        std::u16string nf = base + u"NEW FILE.TXT", nd = base + u"NEWDIR";
        if (fs_create_file(p(nf)) == FS_OK) {
            u8 h = fs_open(p(nf));
            if (h < 4) {
                fs_write(h, buf.data(), 5000);
                fs_close(h);
            }
        }
        fs_rename_file(p(nf), p(wide("renamed long file.txt")));
        fs_delete_file(p(base + u"renamed long file.txt"));
        fs_make_folder(p(nd));
        fs_rename_folder(p(nd), p(wide("NEWDIR2")));
        fs_delete_folder(p(base + u"NEWDIR2"));
    }
    fs_change_folder(p(wide("C:\\")), 0);
    // Writes into existing files, deletes and renames of what the walk found.
    for (size_t i = 0; i < files.size(); i += 3) {
        u8 h = fs_open(p(files[i]));
        if (h < 4) {
            fs_seek(h, 0, 2);
            fs_write(h, buf.data(), 3000);
            fs_close(h);
        }
        if (i % 2)
            fs_delete_file(p(files[i]));
        else
            fs_rename_file(p(files[i]), p(wide("moved.bin")));
    }
    for (size_t i = 1; i < folders.size(); i += 4) {
        fs_delete_folder(p(folders[i]));
        fs_rename_folder(p(folders[i]), p(wide("Renamed Folder")));
    }
    fs_volume_info('C', &cap, &free_sectors);
    detach();
}

struct HostileCase {
    Damage kind;
    bool fat16;
};

class FatHostile : public ::testing::TestWithParam<HostileCase> {};

}  // namespace

TEST_P(FatHostile, DamagedVolumesGiveCodes) {
    const HostileCase& c = GetParam();
    std::string base = make_base(c.fat16);
    ASSERT_FALSE(base.empty());
    {
        std::string report;
        ASSERT_TRUE(fsck_fat_clean(base, &report)) << report;
    }
    Img pristine(base);
    Layout l = pristine.layout();
    uint8_t boot[512];
    pristine.read(0, boot, 512);
    std::string work = temp_path("hostile-work.img");
    // A hang is a failure too: the alarm ends the process.
    alarm(120);
    uint32_t seeds = c.kind == BOOT_FIELDS ? 18 : 5;
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(run("cp --sparse=always " + sh(base) + " " + sh(work)), 0);
        damage(work, c.kind, c.kind == BOOT_FIELDS ? seed : seed * 7919 + (uint32_t)c.kind);
        exercise(work);
        Img after(work);
        std::vector<uint8_t> tail(TAIL_SECTORS * 512);
        after.read((uint64_t)l.total * 512, tail.data(), tail.size());
        EXPECT_EQ(std::count(tail.begin(), tail.end(), TAIL_MARK), (long)tail.size()) << "a write past the volume";
        uint8_t now[512];
        after.read(0, now, 512);
        if (c.kind != BOOT_FIELDS) {
            EXPECT_EQ(memcmp(now, boot, 512), 0) << "the boot sector changed";
        }
    }
    alarm(0);
    unlink(work.c_str());
    unlink(base.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Damage, FatHostile,
    ::testing::Values(HostileCase{FAT_BYTES, true}, HostileCase{FAT_BYTES, false}, HostileCase{FOLDER_BYTES, true},
                      HostileCase{FOLDER_BYTES, false}, HostileCase{LOOPED_CHAINS, true},
                      HostileCase{LOOPED_CHAINS, false}, HostileCase{ORPHAN_LONG_NAMES, true},
                      HostileCase{ORPHAN_LONG_NAMES, false}, HostileCase{SIZES_PAST_CHAINS, true},
                      HostileCase{SIZES_PAST_CHAINS, false}, HostileCase{CLUSTERS_OUT_OF_RANGE, true},
                      HostileCase{CLUSTERS_OUT_OF_RANGE, false}, HostileCase{FOLDER_CYCLES, true},
                      HostileCase{FOLDER_CYCLES, false}, HostileCase{DUPLICATE_FOLDERS, true},
                      HostileCase{DUPLICATE_FOLDERS, false}, HostileCase{BOOT_FIELDS, true},
                      HostileCase{BOOT_FIELDS, false}, HostileCase{FSINFO_VALUES, false}, HostileCase{EVERYTHING, true},
                      HostileCase{EVERYTHING, false}),
    [](const ::testing::TestParamInfo<HostileCase>& info) {
        return std::string(damage_name(info.param.kind)) + (info.param.fat16 ? "_fat16" : "_fat32");
    });

// A folder entry that leads back to its own folder, one that leads to the
// root, and two folders of one name: the walk reports each entry once and
// never enters a folder it is already in or one its path cannot reach.
TEST(FatHostileWalk, FolderCyclesAndShadowedFoldersEndTheWalk) {
    alarm(60);
    for (bool fat16 : {false, true}) {
        SCOPED_TRACE(fat16 ? "FAT16" : "FAT32");
        Image img(fat16 ? "walk-cycle16" : "walk-cycle32", (fat16 ? 40000ull : 140000ull) * 512);
        ASSERT_EQ(run(std::string("mkfs.fat ") + (fat16 ? "-F 16 -s 4" : "-F 32 -s 1") + " -S 512 " + sh(img.path)), 0);
        std::string host = temp_path("walk-cycle-file");
        write_file(host, pattern(300, 1));
        std::string mt = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 ";
        ASSERT_EQ(run(mt + "mmd -i " + sh(img.path) + " ::/A ::/B ::/C"), 0);
        ASSERT_EQ(run(mt + "mcopy -i " + sh(img.path) + " " + sh(host) + " ::/A/F.TXT"), 0);
        ASSERT_EQ(run(mt + "mcopy -i " + sh(img.path) + " " + sh(host) + " ::/C/G.TXT"), 0);
        unlink(host.c_str());
        {
            Img im(img.path);
            Layout l = im.layout();
            std::vector<Entry> es;
            im.entries(l, 0, es);
            ASSERT_EQ(es.size(), 5u);  // A, F.TXT, B, C, G.TXT
            const Entry &a = es[0], &b = es[2], &c = es[3];
            // A\SELF names A; A\UP names the root.
            std::vector<uint64_t> slots = im.folder_slots(l, a.cluster);
            uint32_t root = l.fat16 ? 0 : l.root_cluster;
            const std::pair<const char*, uint32_t> loops[] = {{"SELF       ", a.cluster}, {"UP         ", root}};
            for (size_t k = 0; k < 2; k++) {
                uint8_t d[32] = {};
                memcpy(d, loops[k].first, 11);
                d[11] = 0x10;
                put_u16(d + 20, loops[k].second >> 16);
                put_u16(d + 26, loops[k].second & 0xFFFF);
                im.write(slots[3 + k], d, 32);
            }
            // C takes the name B: the second B cannot be reached by its path.
            uint8_t name[11];
            im.read(b.at, name, 11);
            im.write(c.at, name, 11);
        }
        ASSERT_TRUE(attach_and_mount(img.path));
        std::multiset<std::string> got, damaged;
        u16 text[600];
        u8 attr;
        for (u8 first = 0; got.size() + damaged.size() < 100; first = 1) {
            u8 r = fs_read_dir(0, text, first, &attr);
            if (r == FS_DAMAGED) damaged.insert(utf8(text));
            else if (r == FS_OK) got.insert(utf8(text));
            else break;
        }
        // Folders the walk does not enter are named as damaged and passed
        // over: those that lead back to a folder on their path, and the one
        // the first of its name hides.
        std::multiset<std::string> want{"c:\\A", "c:\\A\\F.TXT", "c:\\B"};
        std::multiset<std::string> want_damaged{"c:\\A\\SELF", "c:\\A\\UP", "c:\\B"};
        EXPECT_EQ(got, want);
        EXPECT_EQ(damaged, want_damaged);
        detach();
    }
    alarm(0);
}
