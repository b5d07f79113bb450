// exFAT entry sets and lookup: names compared and hashed through the
// volume's up-case table (the recommended one, or a volume's own), sets that
// span sectors and clusters, contiguous folders, and damaged sets, checked
// with fsck.exfat, sleuthkit and exfat-fuse.
#include <gtest/gtest.h>

#include <cstring>

#include "names/names.h"
#include "tests/exfat_volume.h"

using namespace fixture;

namespace {

// The lookup of a path whose last component is of the kind wanted.
Result lookup(const std::string& path, Want want = Want::file) {
    Resolved found;
    return resolve(path, want, found);
}

// Where the set of a file (or folder) lies.
EntryPlace place_of(const std::string& path, Want want = Want::file) { return entry_of(path, want).place; }

// A library-formatted volume of 32 KiB clusters, attached.
struct Library : Image {
    bool ok;
    explicit Library(const std::string& tag, u32 mib = 16) : Image(tag, (uint64_t)mib << 20) {
        ok = exvol::library_format(path, mib * 2048) == FS_OK && attach_and_mount(path);
    }
};

// A volume of one-sector clusters made by mkfs.exfat, attached: every set
// of more than a few entries crosses a cluster.
struct Tiny : Image {
    bool ok;
    explicit Tiny(const std::string& tag) : Image(tag, 8u << 20) {
        ok = exvol::mkfs(path, 8u << 20, "-c 512") && attach_and_mount(path);
    }
};

std::vector<uint8_t> image_bytes(const std::string& img) {
    fixture::detach();
    std::vector<uint8_t> bytes = read_file(img);
    EXPECT_TRUE(attach_and_mount(img));
    return bytes;
}

}  // namespace

// Names are one name when the up-case table makes them one, as every other
// implementation compares them; nothing else folds.
TEST(ExfatNames, LookupComparesThroughTheUpcaseTable) {
    Library v("names");
    ASSERT_TRUE(v.ok);
    struct Case {
        const char* stored;
        const char* looked_up;
        bool found;
    } cases[] = {
        {"readme.txt", "README.TXT", true},
        {"readme.txt", "ReadMe.Txt", true},
        {"Ärger.txt", "ärger.txt", true},
        {"Ärger.txt", "ÄRGER.TXT", true},
        {"ωμέγα.txt", "ΩΜΈΓΑ.TXT", true},
        {"中文名字.txt", "中文名字.TXT", true},
        {"straße.txt", "STRAßE.TXT", true},
        {"straße.txt", "STRASSE.TXT", false},  // no character turns into two
        {"readme.txt", "readme.txt ", false},  // nor are spaces or dots trimmed
        {"readme.txt", "readme.txt.", false},
    };
    for (const Case& c : cases) {
        if (lookup(std::string("C:\\") + c.stored) != FS_OK) {
            ASSERT_EQ(exvol::make_file("C:\\", c.stored), 0) << c.stored;
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " as " + c.looked_up);
        EXPECT_EQ(lookup(std::string("C:\\") + c.looked_up), c.found ? FS_OK : FS_FAILED);
    }
    // The NameHash is taken over the up-cased name: fsck.exfat checks each.
    std::u16string a = u"a", upper = u"A";
    EXPECT_EQ(exfat_name_hash(vol(), p(a), 1), 0x8020);  // over the bytes 0x41, 0x00
    EXPECT_EQ(exfat_name_hash(vol(), p(upper), 1), 0x8020);
    fixture::detach();
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(v.path, &report)) << report;
}

// A volume whose up-case table is its own: names hash and compare through
// it, as fsck.exfat and exfat-fuse read them. A table that fails its
// checksum is not trusted.
TEST(ExfatNames, AVolumesOwnUpcaseTableDecides) {
    for (bool sound : {true, false}) {
        SCOPED_TRACE(sound ? "own table" : "own table with a wrong checksum");
        Library v("own-table");
        ASSERT_TRUE(v.ok);
        // The recommended table maps é (U+00E9) to É; this one leaves it.
        u8 root[512];
        ASSERT_EQ(disk_read(root, cluster_to_sector(vol(), vol().layout.root_cluster), 0, 1), FS_OK);
        u8* entry = nullptr;
        for (u32 off = 0; off < 512; off += 32)
            if (root[off] == EXFAT_TYPE_UPCASE) entry = root + off;
        ASSERT_NE(entry, nullptr);
        u32 table_lba = cluster_to_sector(vol(), get_u32(entry + 20));
        std::vector<u8> table(UPCASE_TABLE_BYTES + 511);
        ASSERT_EQ(disk_read(table.data(), table_lba, 0, (u32)table.size() / 512), FS_OK);
        ASSERT_EQ(get_u16(table.data() + 0xE9 * 2), 0xC9);
        put_u16(table.data() + 0xE9 * 2, 0xE9);
        ASSERT_EQ(disk_write(table.data(), table_lba, 0, (u32)table.size() / 512), FS_OK);
        put_u32(entry + 4, upcase_table_checksum(table.data(), UPCASE_TABLE_BYTES) + (sound ? 0 : 1));
        ASSERT_EQ(disk_write(root, cluster_to_sector(vol(), vol().layout.root_cluster), 0, 1), FS_OK);
        ASSERT_TRUE(attach_and_mount(v.path));
        EXPECT_EQ(exfat_has_own_upcase(vol()), sound);
        if (!sound) continue;

        ASSERT_EQ(exvol::make_file("C:\\", "été.txt"), 0);
        EXPECT_EQ(lookup("C:\\ÉTÉ.TXT"), FS_FAILED);
        EXPECT_EQ(lookup("C:\\été.TXT"), FS_OK);
        // The hash differs from the one the recommended table gives (É T É).
        std::u16string name = u"été", recommended = u"ÉTÉ";
        EXPECT_NE(exfat_name_hash(vol(), p(name), 3), exfat_name_hash(vol(), p(recommended), 3));
        fixture::detach();
        std::string report;
        EXPECT_TRUE(fsck_exfat_clean(v.path, &report)) << report;
    }
}

// Sets of 255-unit names on one-sector clusters run across sectors and
// clusters: they are found, their files written and closed (the set
// rewritten across its clusters), and the peers agree.
TEST(ExfatSets, SetsAcrossClustersAreReadAndRewrittenWhole) {
    Tiny v("across");
    ASSERT_TRUE(v.ok);
    std::map<std::string, std::vector<uint8_t>> model;
    for (int i = 0; i < 4; i++) {
        std::string name = std::string(250, (char)('a' + i)) + std::to_string(i) + ".bin";
        SCOPED_TRACE(i);
        ASSERT_EQ(exvol::make_file("C:\\", name), 0);
        EntryPlace set = place_of("C:\\" + name);
        ASSERT_EQ(set.entries, 19u);
        EXPECT_GE(set.sectors, 2u);
        std::string upper = name;
        for (char& ch : upper) ch = (char)toupper(ch);
        u8 h = fs_open(p(wide("C:\\" + upper)));
        ASSERT_LT(h, HANDLE_COUNT);
        std::vector<uint8_t> data = pattern(3000 + i * 777, i);
        ASSERT_EQ(fs_write(h, data.data(), (u32)data.size()), data.size());
        ASSERT_EQ(fs_close(h), FS_OK);
        model[name] = data;
    }
    fixture::detach();
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(v.path, &report)) << report;
    std::map<std::string, std::string> inodes = exvol::sleuthkit_files(v.path);
    for (const auto& [name, data] : model) {
        ASSERT_TRUE(inodes.count(name)) << name;
        EXPECT_TRUE(exvol::icat(v.path, inodes[name]) == data) << name;
    }
    if (!exvol::have_fuse_and_loop()) GTEST_SKIP() << "exfat-fuse part needs root, loop devices and /dev/fuse";
    exvol::FuseMount m(v.path);
    ASSERT_TRUE(m.ok) << m.error;
    for (const auto& [name, data] : model) EXPECT_TRUE(m.read(name) == data) << name;
}

// A folder whose clusters follow each other (NoFatChain, as other
// implementations make folders) is read by its DataLength, not through FAT
// entries it does not have; a file is not a folder and a folder not a file.
TEST(ExfatSets, ContiguousFoldersAndKinds) {
    Tiny v("folders");
    ASSERT_TRUE(v.ok);
    u8 work[512];
    u32 first = 0, last = 0, count = 2;
    ASSERT_EQ(exfat_alloc_run(vol(), first, last, work, count), FS_OK);
    ASSERT_EQ(count, 2u);
    u8 zeros[1024] = {};
    ASSERT_EQ(disk_write(zeros, cluster_to_sector(vol(), first), 0, 2), FS_OK);
    ASSERT_EQ(exvol::make_file("C:\\", "dir", EXFAT_ATTR_DIRECTORY, first, 1024), 0);
    ExfatSet set;
    Resolved dir;
    ASSERT_EQ(resolve("C:\\dir", Want::folder, dir), FS_OK);
    ASSERT_TRUE(dir.has_entry);
    ASSERT_EQ(exfat_load_set(vol(), set, dir.entry.place), FS_OK);
    set.entry(1)[STREAM_FLAGS] |= STREAM_NO_FAT_CHAIN;
    ASSERT_EQ(exfat_store_set(vol(), set), FS_OK);
    // Sixteen entries a cluster: the sixth file's set runs into the second.
    for (int i = 0; i < 7; i++) ASSERT_EQ(exvol::make_file("C:\\dir", "f" + std::to_string(i) + ".txt"), 0) << i;
    EXPECT_EQ(place_of("C:\\dir\\f6.txt").lba[0], cluster_to_sector(vol(), first + 1) + 0);
    for (int i = 0; i < 7; i++) EXPECT_EQ(lookup("C:\\DIR\\F" + std::to_string(i) + ".TXT"), FS_OK) << i;

    EXPECT_EQ(lookup("C:\\dir", Want::file), FS_FAILED);
    EXPECT_EQ(lookup("C:\\dir\\f1.txt", Want::folder), FS_FAILED);
    EXPECT_EQ(fs_open(p(wide("C:\\dir"))), FS_FAILED);
    // A bare root names no entry: it resolves to the root folder itself.
    Resolved root;
    EXPECT_EQ(resolve("C:\\", Want::folder, root), FS_OK);
    EXPECT_FALSE(root.has_entry);
    EXPECT_EQ(root.parent.is_root, 1);
    EXPECT_EQ(root.parent.start.cluster, vol().layout.root_cluster);
    fixture::detach();
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(v.path, &report)) << report;
}

// Damaged sets are passed over or end the lookup; they never hang it or
// carry it past a buffer or the folder's end. A lookup of the name a damaged
// set still shows says it is damaged.
TEST(ExfatDamaged, DamagedSetsArePassedOver) {
    struct Case {
        const char* name;
        void (*damage)(ExfatSet& set);
        bool at_folder_end;  // the set fills the root's only cluster to its end
        uint8_t found;       // what a lookup of its name gives
    } cases[] = {
        {"secondary_count_past_folder_end", [](ExfatSet& s) { s.entry(0)[FILE_SECONDARY_COUNT] = 18; }, true, FS_FAILED},
        {"secondary_count_beyond_any_set", [](ExfatSet& s) { s.entry(0)[FILE_SECONDARY_COUNT] = 0xFF; }, false,
         FS_FAILED},
        // Its Stream and name entries are there before the next set begins.
        {"secondary_count_into_next_set", [](ExfatSet& s) { s.entry(0)[FILE_SECONDARY_COUNT] = 5; }, false,
         FS_DAMAGED},
        {"no_name_entry", [](ExfatSet& s) { s.entry(0)[FILE_SECONDARY_COUNT] = 1; }, false, FS_FAILED},
        {"name_length_above_the_set", [](ExfatSet& s) { s.entry(1)[STREAM_NAME_LENGTH] = 200; }, false, FS_FAILED},
        {"stream_missing", [](ExfatSet& s) { s.entry(1)[0] = 0xC1; }, false, FS_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tiny v(c.name);
        ASSERT_TRUE(v.ok);
        std::string bad = "bad.txt";
        if (c.at_folder_end) {
            // The root's one cluster holds 16 entries: a name of 15 units per
            // entry left after the File and Stream entries fills it.
            ASSERT_EQ(exvol::make_file("C:\\", "probe"), 0);
            u32 slot = place_of("C:\\probe").offset / 32;
            ASSERT_TRUE(exvol::remove_file("C:\\probe"));
            bad = std::string((14 - slot) * 15, 'b');
        }
        ASSERT_EQ(exvol::make_file("C:\\", bad), 0);
        if (c.at_folder_end) {
            EntryPlace at = place_of("C:\\" + bad);
            ASSERT_EQ(at.offset + at.entries * 32, 512u);
        } else {
            ASSERT_EQ(exvol::make_file("C:\\", "next.txt"), 0);
        }
        ExfatSet set;
        ASSERT_TRUE(exvol::load_file_set("C:\\" + bad, set));
        c.damage(set);
        ASSERT_EQ(exfat_store_set(vol(), set), FS_OK);
        EXPECT_EQ(lookup("C:\\" + bad), c.found);
        if (!c.at_folder_end) {
            EXPECT_EQ(lookup("C:\\next.txt"), FS_OK);
        }
        EXPECT_EQ(lookup("C:\\missing.txt"), FS_FAILED);
    }
}

// A set that fails its checksum is never changed: opening, deleting or
// renaming it by the name it shows is refused with FS_DAMAGED, and a set
// damaged behind an open handle's back is left as it is at close.
TEST(ExfatDamaged, ASetThatFailsItsChecksumIsNotChanged) {
    Library v("checksum");
    ASSERT_TRUE(v.ok);
    ASSERT_EQ(exvol::make_file("C:\\", "x.txt"), 0);
    u8 h = fs_open(p(wide("C:\\x.txt")));
    ASSERT_EQ(fs_write(h, "data", 4), 4u);
    ASSERT_EQ(fs_close(h), FS_OK);

    // A name unit changed without the checksum.
    ExfatSet set;
    ASSERT_TRUE(exvol::load_file_set("C:\\x.txt", set));
    set.entry(2)[NAME_UNITS_OFFSET] = 'y';
    for (u32 k = 0; k < set.place.sectors; k++) ASSERT_EQ(disk_write(set.sector[k], set.place.lba[k], 0, 1), FS_OK);
    std::vector<uint8_t> before = image_bytes(v.path);
    EXPECT_EQ(fs_open(p(wide("C:\\y.txt"))), FS_DAMAGED);
    EXPECT_EQ(fs_delete_file(p(wide("C:\\y.txt"))), FS_DAMAGED);
    EXPECT_EQ(fs_rename_file(p(wide("C:\\y.txt")), p(wide("w.txt"))), FS_DAMAGED);
    EXPECT_TRUE(image_bytes(v.path) == before);

    // Sound when opened and written, damaged before close.
    ASSERT_EQ(exvol::make_file("C:\\", "z.txt"), 0);
    h = fs_open(p(wide("C:\\z.txt")));
    ASSERT_EQ(fs_write(h, "data", 4), 4u);
    ASSERT_TRUE(exvol::load_file_set("C:\\z.txt", set));
    set.entry(0)[FILE_SET_CHECKSUM] ^= 1;
    for (u32 k = 0; k < set.place.sectors; k++) ASSERT_EQ(disk_write(set.sector[k], set.place.lba[k], 0, 1), FS_OK);
    EXPECT_EQ(fs_close(h), FS_DAMAGED);
    u8 after[512];
    ASSERT_EQ(disk_read(after, set.place.lba[0], 0, 1), FS_OK);
    EXPECT_EQ(memcmp(after, set.sector[0], 512), 0);
}

// A folder whose chain loops ends the lookup with 255; one whose first
// cluster lies outside the heap cannot be entered: a lookup through it is
// damaged.
TEST(ExfatDamaged, DamagedFoldersEndTheLookup) {
    Tiny v("folder-chain");
    ASSERT_TRUE(v.ok);
    // Sixteen entries a cluster: twelve files grow the root over clusters.
    for (int i = 0; i < 12; i++) ASSERT_EQ(exvol::make_file("C:\\", "file" + std::to_string(i) + ".txt"), 0);
    // The root's last cluster, along its chain.
    const u32 root = vol().layout.root_cluster;
    u32 last = root;
    for (u32 steps = 0; exfat_fat_entry(vol(), last) != END_OF_CHAIN; steps++) {
        ASSERT_LT(steps, vol().layout.cluster_count);
        last = exfat_fat_entry(vol(), last);
        ASSERT_TRUE(is_heap_cluster(vol(), last));
    }
    ASSERT_NE(last, root);
    ASSERT_EQ(exvol::make_file("C:\\", "dir", EXFAT_ATTR_DIRECTORY, vol().layout.cluster_count + 5, 512), 0);
    EXPECT_EQ(lookup("C:\\dir\\x.txt"), FS_DAMAGED);
    EXPECT_EQ(lookup("C:\\dir", Want::folder), FS_OK);
    EXPECT_EQ(exvol::make_file("C:\\dir", "x.txt"), FS_FAILED);

    ASSERT_EQ(exfat_set_fat_entry(vol(), last, root), FS_OK);
    EXPECT_EQ(lookup("C:\\file11.txt"), FS_OK);
    EXPECT_EQ(lookup("C:\\missing.txt"), FS_FAILED);
}
