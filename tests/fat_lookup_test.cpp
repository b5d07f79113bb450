// Path lookup on FAT volumes written by mtools, and on damaged folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "tests/fat_volume.h"

using fatvol::lookup;
using fatvol::mt;

namespace {

struct LookupCase {
    const char* path;
    Want kind;
    u8 result;
    uint32_t size;  // checked when the result is FS_OK and kind is a file
};

class FatLookup : public ::testing::TestWithParam<bool> {
protected:
    fixture::Image img{"lookup"};
    std::string small = fatvol::host_file("small", 1234);
    std::string empty = fatvol::host_file("empty", 0);
    std::string long_folder = std::string(200, 'L');

    void SetUp() override {
        ASSERT_TRUE(fatvol::make_volume(img.path, GetParam()));
        const std::string& i = img.path;
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(small) + " ::/README.TXT"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(small) + " '::/ReadMe Long Name.txt'"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(small) + " ::/abc.txt"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(small) + " ::/Ärger.txt"));
        ASSERT_TRUE(mt(i, "mmd -i IMG ::/a ::/a/b ::/a/b/c ::/a/b/c/d ::/a/b/c/d/e"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(empty) + " ::/a/b/c/d/e/deep.bin"));
        ASSERT_TRUE(mt(i, "mmd -i IMG ::/" + long_folder + " ::/" + long_folder + "/inner"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(small) + " ::/" + long_folder + "/inner/x.dat"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(small) + " ::/长名字文件.txt"));
        ASSERT_TRUE(mt(i, "mmd -i IMG ::/DATA ::/f"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(empty) + " ::/f/DATA"));
        // A deleted entry before a live one of the same name.
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(empty) + " ::/f/gone.txt"));
        ASSERT_TRUE(mt(i, "mdel -i IMG ::/f/gone.txt"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(small) + " ::/f/gone.txt"));
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
    }
};

TEST_P(FatLookup, FindsWhatMtoolsWrote) {
    const LookupCase cases[] = {
        {"C:\\README.TXT", Want::file, FS_OK, 1234},
        {"c:\\readme.txt", Want::file, FS_OK, 1234},
        {"C:\\readme long NAME.TXT", Want::file, FS_OK, 1234},
        {"C:\\ABC.TXT", Want::file, FS_OK, 1234},
        // An entry with a long name is found by that name only.
        {"C:\\README~1.TXT", Want::file, FS_FAILED, 0},
        // Long names fold through the up-case table, beyond ASCII too.
        {"C:\\Ärger.txt", Want::file, FS_OK, 1234},
        {"C:\\ärger.txt", Want::file, FS_OK, 1234},
        {"C:\\ÄRGER.TXT", Want::file, FS_OK, 1234},
        {"C:\\长名字文件.txt", Want::file, FS_OK, 1234},
        {"C:\\A\\B\\C\\D\\E\\DEEP.BIN", Want::file, FS_OK, 0},
        {"C:\\a\\b\\c\\d\\e", Want::folder, FS_OK, 0},
        {"C:\\a\\b\\c\\d\\e", Want::file, FS_FAILED, 0},
        {"C:\\a\\b\\x\\d", Want::folder, FS_FAILED, 0},
        {"C:\\f\\gone.txt", Want::file, FS_OK, 1234},
        // The kind decides.
        {"C:\\f\\DATA", Want::file, FS_OK, 0},
        {"C:\\f\\DATA", Want::folder, FS_FAILED, 0},
        {"C:\\DATA", Want::folder, FS_OK, 0},
        {"C:\\DATA", Want::file, FS_FAILED, 0},
        {"C:\\README.TXT\\x", Want::file, FS_FAILED, 0},
        // Empty components match nothing.
        {"C:\\a\\", Want::folder, FS_FAILED, 0},
        {"C:\\a\\\\b", Want::folder, FS_FAILED, 0},
        // A drive without backslash, and drives outside the table.
        {"C:README.TXT", Want::file, FS_FAILED, 0},
        {"Z:\\README.TXT", Want::file, FS_FAILED, 0},
        {"A:\\README.TXT", Want::file, FS_FAILED, 0},
        // Rooted and relative forms use the current folder's volume.
        {"\\a\\b", Want::folder, FS_OK, 0},
        {"README.TXT", Want::file, FS_OK, 1234},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.path);
        Resolved found{};
        EXPECT_EQ(lookup(c.path, c.kind, found), c.result);
        if (c.result == FS_OK) {
            EXPECT_TRUE(found.has_entry);
            EXPECT_EQ(entry_is_folder(found.entry), c.kind == Want::folder);
        }
        if (c.result == FS_OK && c.kind == Want::file) {
            EXPECT_EQ(found.entry.size, c.size);
        }
    }
    std::string mid = "C:\\" + long_folder + "\\inner\\x.dat";
    Resolved found{};
    EXPECT_EQ(lookup(mid, Want::file, found), FS_OK);
    EXPECT_EQ(found.entry.size, 1234u);
}

TEST_P(FatLookup, FolderFoundAndFileKindsLeaveTheirFlags) {
    Resolved b{}, c{}, readme{};
    ASSERT_EQ(lookup("C:\\a\\b", Want::folder, b), FS_OK);
    EXPECT_EQ(b.entry.at.in_subfolder, 1);
    EXPECT_FALSE(b.parent.is_root);
    u32 b_cluster = b.entry.first_cluster;
    ASSERT_EQ(lookup("C:\\a\\b\\c", Want::folder, c), FS_OK);
    EXPECT_EQ(c.parent.start.cluster, b_cluster);
    EXPECT_EQ(c.entry.folder.start.cluster, b_cluster);
    ASSERT_EQ(lookup("C:\\README.TXT", Want::file, readme), FS_OK);
    EXPECT_EQ(readme.entry.at.in_subfolder, 0);
    EXPECT_TRUE(readme.parent.is_root);
    // The entry found is where the lookup says.
    u8 sector[512];
    ASSERT_EQ(disk_read(sector, readme.entry.at.sector, 0, 1), FS_OK);
    EXPECT_EQ(memcmp(sector + readme.entry.at.offset, "README  TXT", 11), 0);
    EXPECT_EQ(memcmp(readme.entry.raw, "README  TXT", 11), 0);
}

TEST_P(FatLookup, BareRootNamesTheRootWithoutAnEntry) {
    FolderRef root = fat_root_folder(fixture::vol());
    for (const char* path : {"C:\\", "\\"}) {
        SCOPED_TRACE(path);
        Resolved found{};
        ASSERT_EQ(lookup("C:\\README.TXT", Want::file, found), FS_OK);
        ASSERT_TRUE(found.has_entry);
        // The same record, reused: the root leaves no entry of the last lookup in it.
        EXPECT_EQ(lookup(path, Want::folder, found), FS_OK);
        EXPECT_FALSE(found.has_entry);
        EXPECT_EQ(found.volume, &fixture::vol());
        EXPECT_TRUE(found.parent.is_root);
        EXPECT_EQ(found.parent.start.cluster, root.start.cluster);
        EXPECT_EQ(found.parent.start.sector, root.start.sector);
    }
}

TEST_P(FatLookup, OverLongPathsAreRefused) {
    std::u16string path = u"C:\\" + std::u16string(300, u'x');
    Resolved found{};
    EXPECT_EQ(resolve_path(fixture::p(path), Want::file, found), FS_LOOKUP_TOO_LONG);
    std::u16string fits = u"C:\\" + std::u16string(256, u'x');
    EXPECT_EQ(resolve_path(fixture::p(fits), Want::file, found), FS_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Fat, FatLookup, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Fat16" : "Fat32"; });

// A folder of many clusters: the last entry is found; damage to its chain ends
// the scan instead of hanging it or leaving the volume.
class FatLookupChain : public ::testing::TestWithParam<bool> {
protected:
    fixture::Image img{"chain"};
    void SetUp() override {
        ASSERT_TRUE(fatvol::make_volume(img.path, GetParam()));
        std::string src = fatvol::host_file("one", 10);
        std::string cmd = "mmd -i IMG ::/big";
        ASSERT_TRUE(mt(img.path, cmd));
        std::string many = "mcopy -i IMG";
        for (int k = 0; k < 150; k++) {
            std::string name = fixture::temp_path("f" + std::to_string(k) + ".txt");
            fixture::write_file(name, fixture::pattern(10, k));
            many += " " + fixture::sh(name);
        }
        ASSERT_TRUE(mt(img.path, many + " ::/big"));
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
    }
    std::string last_name() { return "C:\\big\\trifat-" + std::to_string(getpid()) + "-f149.txt"; }
    u32 big_cluster() {
        Resolved found{};
        EXPECT_EQ(lookup("C:\\big", Want::folder, found), FS_OK);
        return found.entry.first_cluster;
    }
};

TEST_P(FatLookupChain, DamagedChainsEndTheFolder) {
    Volume& v = fixture::vol();
    ASSERT_EQ(lookup(last_name(), Want::file), FS_OK);
    u32 first = big_cluster();
    // Loop the folder's second cluster back to its first.
    u32 second = fat_next_cluster(v, first);
    ASSERT_TRUE(fat_is_data_cluster(v, second));
    const u32 bad_values[] = {first, 0, 1, v.layout.cluster_count + 2, 0x0FFFFFF7};
    for (u32 bad : bad_values) {
        SCOPED_TRACE(bad);
        ASSERT_EQ(fat_set_entry(v, second, bad), FS_OK);
        // What lies past the cut cannot be known: neither found nor missing.
        EXPECT_EQ(lookup(last_name(), Want::file), FS_DAMAGED);
        EXPECT_EQ(lookup("C:\\big\\nothing", Want::file), FS_DAMAGED);
    }
}

INSTANTIATE_TEST_SUITE_P(Fat, FatLookupChain, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Fat16" : "Fat32"; });

// A long-name run longer than the assembly area is not used; the entry is
// still found by its short name and nothing overflows.
TEST(FatLookupDamage, OverLongNameRunFallsBackToShortName) {
    fixture::Image img("lfnrun");
    ASSERT_TRUE(fatvol::make_volume(img.path, false));
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
    Volume& v = fixture::vol();
    u8 cluster[512 * 1] = {};
    // 22 long-name entries (286 units) and a short entry fill 23 slots over
    // two sectors; the root cluster holds one sector on this volume, so the
    // run is written straight into a fresh folder chain of two clusters.
    u32 second;
    ASSERT_EQ(fat_add_cluster(v, v.layout.root_cluster, second, cluster, 1), FS_OK);
    u8 slots[2 * 512] = {};
    for (int k = 22; k >= 1; k--) {
        u8* e = slots + (22 - k) * 32;
        memset(e, 0, 32);
        e[0] = (u8)(k == 22 ? 0x40 | k : k);
        e[11] = 0x0F;
        for (int u = 0; u < 13; u++) {
            static const int off[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            put_u16(e + off[u], 'a' + (k % 26));
        }
    }
    u8* s = slots + 22 * 32;
    memcpy(s, "SHORTNM TXT", 11);
    s[11] = 0x20;
    put_u32(s + 28, 77);
    ASSERT_EQ(disk_write(slots, cluster_to_sector(v, v.layout.root_cluster), 0, 1), FS_OK);
    ASSERT_EQ(disk_write(slots + 512, cluster_to_sector(v, second), 0, 1), FS_OK);
    Resolved found{};
    EXPECT_EQ(lookup("C:\\SHORTNM.TXT", Want::file, found), FS_OK);
    EXPECT_EQ(found.entry.size, 77u);
    EXPECT_FALSE(found.entry.long_named);
}

}  // namespace
