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
    u8 kind;
    u8 result;
    uint32_t size;  // checked when the result is 0 and kind is a file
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
        {"C:\\README.TXT", SEARCH_FILE, 0, 1234},
        {"c:\\readme.txt", SEARCH_FILE, 0, 1234},
        {"C:\\readme long NAME.TXT", SEARCH_FILE, 0, 1234},
        {"C:\\ABC.TXT", SEARCH_FILE, 0, 1234},
        // An entry with a long name is found by that name only.
        {"C:\\README~1.TXT", SEARCH_FILE, 255, 0},
        // Long names fold through the up-case table, beyond ASCII too.
        {"C:\\Ärger.txt", SEARCH_FILE, 0, 1234},
        {"C:\\ärger.txt", SEARCH_FILE, 0, 1234},
        {"C:\\ÄRGER.TXT", SEARCH_FILE, 0, 1234},
        {"C:\\长名字文件.txt", SEARCH_FILE, 0, 1234},
        {"C:\\A\\B\\C\\D\\E\\DEEP.BIN", SEARCH_FILE, 0, 0},
        {"C:\\a\\b\\c\\d\\e", SEARCH_FOLDER, 0, 0},
        {"C:\\a\\b\\c\\d\\e", SEARCH_FILE, 255, 0},
        {"C:\\a\\b\\x\\d", SEARCH_FOLDER, 255, 0},
        {"C:\\f\\gone.txt", SEARCH_FILE, 0, 1234},
        // The kind decides.
        {"C:\\f\\DATA", SEARCH_FILE, 0, 0},
        {"C:\\f\\DATA", SEARCH_FOLDER, 255, 0},
        {"C:\\DATA", SEARCH_FOLDER, 0, 0},
        {"C:\\DATA", SEARCH_FILE, 255, 0},
        {"C:\\README.TXT\\x", SEARCH_FILE, 255, 0},
        // Empty components match nothing.
        {"C:\\a\\", SEARCH_FOLDER, 255, 0},
        {"C:\\a\\\\b", SEARCH_FOLDER, 255, 0},
        // A drive without backslash, and drives outside the table.
        {"C:README.TXT", SEARCH_FILE, 255, 0},
        {"Z:\\README.TXT", SEARCH_FILE, 255, 0},
        {"A:\\README.TXT", SEARCH_FILE, 255, 0},
        // Rooted and relative forms use the current folder's volume.
        {"\\a\\b", SEARCH_FOLDER, 0, 0},
        {"README.TXT", SEARCH_FILE, 0, 1234},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lookup(c.path, c.kind), c.result);
        if (c.result == 0 && c.kind == SEARCH_FILE) {
            EXPECT_EQ(CORE[0].entry_size, c.size);
        }
    }
    std::string mid = "C:\\" + long_folder + "\\inner\\x.dat";
    EXPECT_EQ(lookup(mid, SEARCH_FILE), 0);
    EXPECT_EQ(CORE[0].entry_size, 1234u);
}

TEST_P(FatLookup, FolderFoundAndFileKindsLeaveTheirFlags) {
    ASSERT_EQ(lookup("C:\\a\\b", SEARCH_FOLDER), 0);
    EXPECT_EQ(CORE[0].scan.in_subfolder, 1);
    u32 b_cluster = CORE[0].entry_cluster;
    ASSERT_EQ(lookup("C:\\a\\b\\c", SEARCH_FOLDER), 0);
    EXPECT_EQ(CORE[0].parent_cluster, b_cluster);
    ASSERT_EQ(lookup("C:\\README.TXT", SEARCH_FILE), 0);
    EXPECT_EQ(CORE[0].scan.in_subfolder, 0);
    // The entry found is where the lookup says.
    u8 sector[512];
    ASSERT_EQ(disk_read(sector, CORE[0].entry_sector, 0, 1), 0);
    EXPECT_EQ(memcmp(sector + CORE[0].entry_offset, "README  TXT", 11), 0);
}

TEST_P(FatLookup, BareRootLeavesResultsAlone) {
    ASSERT_EQ(lookup("C:\\README.TXT", SEARCH_FILE), 0);
    u32 sector = CORE[0].entry_sector, offset = CORE[0].entry_offset, cluster = CORE[0].entry_cluster;
    EXPECT_EQ(lookup("C:\\", SEARCH_FOLDER), 0);
    EXPECT_EQ(lookup("\\", SEARCH_FOLDER), 0);
    EXPECT_EQ(CORE[0].entry_sector, sector);
    EXPECT_EQ(CORE[0].entry_offset, offset);
    EXPECT_EQ(CORE[0].entry_cluster, cluster);
}

TEST_P(FatLookup, OverLongPathsAreRefused) {
    std::u16string path = u"C:\\" + std::u16string(300, u'x');
    CORE[0].search_attr = SEARCH_FILE;
    EXPECT_EQ(fat_lookup(fixture::p(path)), 250);
    std::u16string fits = u"C:\\" + std::u16string(256, u'x');
    EXPECT_EQ(fat_lookup(fixture::p(fits)), 255);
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
        EXPECT_EQ(lookup("C:\\big", SEARCH_FOLDER), 0);
        return CORE[0].entry_cluster;
    }
};

TEST_P(FatLookupChain, DamagedChainsEndTheFolder) {
    ASSERT_EQ(lookup(last_name(), SEARCH_FILE), 0);
    u32 first = big_cluster();
    // Loop the folder's second cluster back to its first.
    u32 second = fat_next_cluster(first);
    ASSERT_TRUE(fat_is_data_cluster(second));
    const u32 bad_values[] = {first, 0, 1, CORE[0].cluster_count + 2, 0x0FFFFFF7};
    for (u32 bad : bad_values) {
        SCOPED_TRACE(bad);
        fat_set_entry(second, bad);
        EXPECT_EQ(lookup(last_name(), SEARCH_FILE), 255);
        EXPECT_EQ(lookup("C:\\big\\nothing", SEARCH_FILE), 255);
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
    CoreVolume& v = CORE[0];
    u8 cluster[512 * 1] = {};
    // 22 long-name entries (286 units) and a short entry fill 23 slots over
    // two sectors; the root cluster holds one sector on this volume, so the
    // run is written straight into a fresh folder chain of two clusters.
    u32 second;
    ASSERT_EQ(fat_add_cluster(v.root_cluster, second, cluster, 1), 0);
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
    ASSERT_EQ(disk_write(slots, fat_cluster_sector(v.root_cluster), 0, 1), 0);
    ASSERT_EQ(disk_write(slots + 512, fat_cluster_sector(second), 0, 1), 0);
    EXPECT_EQ(lookup("C:\\SHORTNM.TXT", SEARCH_FILE), 0);
    EXPECT_EQ(CORE[0].entry_size, 77u);
}

}  // namespace
