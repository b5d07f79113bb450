// Creating files and folders on FAT16 and FAT32, checked with fsck.fat and
// mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "names/names.h"
#include "tests/fat_volume.h"

using fatvol::lookup;
using fatvol::mt;

namespace {

u8 create_file(const std::string& path) {
    std::u16string t = fixture::wide(path);
    return fat_create_file(fixture::p(t));
}
u8 make_folder(const std::string& path) {
    std::u16string t = fixture::wide(path);
    return fat_make_folder(fixture::p(t));
}

// The 11-byte short names of the live entries of a folder.
std::vector<std::string> short_names(const std::string& folder) {
    std::vector<std::string> names;
    if (folder == "C:\\") {
        CORE[0].search_attr = SEARCH_FOLDER;
        lookup("C:\\", SEARCH_FOLDER);
    } else {
        EXPECT_EQ(lookup(folder, SEARCH_FOLDER), 0);
        fat_scan_cluster(CORE[0].entry_cluster);
    }
    u16 name[PATH_UNITS];
    while (fat_next_entry(name, nullptr, 1) == 0) {
        std::string s((const char*)CORE[0].entry_copy, 11);
        std::transform(s.begin(), s.end(), s.begin(), ::toupper);
        names.push_back(s);
    }
    return names;
}

void expect_unique(const std::vector<std::string>& names) {
    std::set<std::string> seen(names.begin(), names.end());
    EXPECT_EQ(seen.size(), names.size());
}

class FatCreate : public ::testing::TestWithParam<bool> {
protected:
    fixture::Image img{"create"};
    void SetUp() override {
        ASSERT_TRUE(fatvol::make_volume(img.path, GetParam()));
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
    }
    void expect_clean() {
        fatvol::detach();
        std::string report;
        EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
    }
};

// longest: the longest name that fits the folder's paths (255 in the root).
std::vector<std::string> name_forms(size_t longest) {
    return {"CD.TXT", "ab.txt", "README.TXT", "Mixed.Txt", "abcdefghi.txt", "a.text", ".profile", "a b.txt",
            "archive.tar.gz", "长名字文件.txt", "一上下.txt", "x+y.txt", "tiny.jpeg", "NOEXT", "lower",
            "longfilename.txt", "longfilename2.txt", "trailing.", std::string(longest, 'n'),
            std::string(200, 'z') + ".dat", "exactly13char", "fourteen_chars"};
}

TEST_P(FatCreate, NamesReadBackAsWritten) {
    ASSERT_EQ(make_folder("C:\\sub"), 0);
    for (const char* folder : {"C:\\", "C:\\sub\\"}) {
        std::vector<std::string> names = name_forms(std::string(folder) == "C:\\" ? 255 : 252);
        for (size_t k = 0; k < names.size(); k++) {
            SCOPED_TRACE(names[k]);
            u8 r = k % 3 == 2 ? make_folder(folder + names[k]) : create_file(folder + names[k]);
            ASSERT_EQ(r, 0);
        }
        // Found again by name, ASCII case aside.
        for (size_t k = 0; k < names.size(); k++) {
            std::string upper = names[k];
            for (char& c : upper)
                if (c >= 'a' && c <= 'z') c -= 32;
            EXPECT_EQ(lookup(folder + upper, k % 3 == 2 ? SEARCH_FOLDER : SEARCH_FILE), 0) << names[k];
        }
    }
    expect_unique(short_names("C:\\"));
    expect_unique(short_names("C:\\sub"));
    expect_clean();
    std::vector<std::string> expect = {"sub"};
    for (const std::string& n : name_forms(255)) expect.push_back(n);
    EXPECT_EQ(fatvol::mdir_names(img.path, "/"), expect);
    EXPECT_EQ(fatvol::mdir_names(img.path, "/sub"), name_forms(252));

    // sleuthkit, a reader that checks 8.3 names strictly, sees every entry.
    std::string listing;
    ASSERT_EQ(fixture::run("fls -r -p -f fat " + fixture::sh(img.path), &listing), 0);
    std::set<std::string> seen;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(at, end - at);
        size_t tab = line.find('\t');
        if (tab != std::string::npos) seen.insert(line.substr(tab + 1));
        at = end + 1;
    }
    // fls cuts names of about 190 characters and more short (it does so for
    // mtools' entries too): such names count when the listed text begins them.
    auto listed = [&](const std::string& path) {
        for (const std::string& e : seen)
            if (e == path || (e.size() >= 128 && path.size() > e.size() && path.compare(0, e.size(), e) == 0))
                return true;
        return false;
    };
    for (const std::string& n : name_forms(255)) EXPECT_TRUE(listed(n)) << n;
    for (const std::string& n : name_forms(252)) EXPECT_TRUE(listed("sub/" + n)) << "sub/" + n;
}

TEST_P(FatCreate, FoldersGrowAndRunsCrossSectorsAndClusters) {
    ASSERT_EQ(make_folder("C:\\grow"), 0);
    ASSERT_EQ(lookup("C:\\grow", SEARCH_FOLDER), 0);
    u32 first = CORE[0].entry_cluster;
    std::vector<std::string> names;
    // 3-slot names on a 16-slot sector grid: runs straddle sectors and clusters.
    for (int k = 0; k < 70; k++) names.push_back("a long file name " + std::to_string(k));
    for (const std::string& n : names) ASSERT_EQ(create_file("C:\\grow\\" + n), 0) << n;
    u32 clusters = 0;
    for (u32 c = first; fat_is_data_cluster(c) && clusters < 100; c = fat_next_cluster(c)) clusters++;
    EXPECT_GT(clusters, 1u);
    for (const std::string& n : names) EXPECT_EQ(lookup("C:\\grow\\" + n, SEARCH_FILE), 0) << n;
    expect_unique(short_names("C:\\grow"));
    expect_clean();
    EXPECT_EQ(fatvol::mdir_names(img.path, "/grow"), names);
}

TEST_P(FatCreate, ResultCodes) {
    ASSERT_EQ(create_file("C:\\a.txt"), 0);
    EXPECT_EQ(create_file("C:\\a.txt"), 1);
    EXPECT_EQ(create_file("C:\\A.TXT"), 1);
    EXPECT_EQ(make_folder("C:\\"), 4);
    EXPECT_EQ(create_file("C:\\"), 1);
    EXPECT_EQ(make_folder("C:\\X"), 0);
    EXPECT_EQ(make_folder("C:\\x"), 4);
    // One name, one entry: a file beside a folder of its name is refused.
    EXPECT_EQ(create_file("C:\\X"), 1);
    EXPECT_EQ(make_folder("C:\\a.txt"), 4);
    EXPECT_EQ(create_file("C:\\MISSING\\f.txt"), 3);
    EXPECT_EQ(create_file("C:\\a.txt\\f.txt"), 3);
    EXPECT_EQ(create_file("C:\\X\\"), 3);
    EXPECT_EQ(make_folder("C:\\X\\"), 3);
    // A relative name goes to the current folder.
    EXPECT_EQ(create_file("rel.txt"), 0);
    EXPECT_EQ(lookup("C:\\REL.TXT", SEARCH_FILE), 0);
    expect_clean();
}

TEST_P(FatCreate, RefusedNamesWriteNothing) {
    ASSERT_EQ(create_file("C:\\keep.txt"), 0);
    fatvol::detach();
    std::vector<uint8_t> before = fixture::read_file(img.path);
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
    const char* bad[] = {"C:\\a*b", "C:\\a?b", "C:\\a<b", "C:\\a>b", "C:\\a|b", "C:\\a\"b", "C:\\a:b",
                         "C:\\tab\tname", "C:\\.", "C:\\.."};
    for (const char* name : bad) {
        EXPECT_EQ(create_file(name), FAT_BAD_NAME) << name;
        EXPECT_EQ(make_folder(name), FAT_BAD_NAME) << name;
    }
    EXPECT_EQ(create_file("C:\\" + std::string(256, 'q')), FAT_BAD_NAME);
    fatvol::detach();
    EXPECT_EQ(fixture::read_file(img.path), before);
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
}

TEST_P(FatCreate, DotEntriesOfNewFolders) {
    ASSERT_EQ(make_folder("C:\\D"), 0);
    ASSERT_EQ(make_folder("C:\\D\\E"), 0);
    ASSERT_EQ(lookup("C:\\D", SEARCH_FOLDER), 0);
    u32 d = CORE[0].entry_cluster;
    ASSERT_EQ(lookup("C:\\D\\E", SEARCH_FOLDER), 0);
    u32 e = CORE[0].entry_cluster;
    u8 sector[512];
    ASSERT_EQ(disk_read(sector, fat_cluster_sector(d), 0, 1), 0);
    EXPECT_EQ(memcmp(sector, ".          ", 11), 0);
    EXPECT_EQ(get_u16(sector + 26) | (get_u16(sector + 20) << 16), (int)d);
    EXPECT_EQ(memcmp(sector + 32, "..         ", 11), 0);
    // The root is 0 in "..", on FAT32 as on FAT16.
    EXPECT_EQ(get_u16(sector + 32 + 26) | (get_u16(sector + 32 + 20) << 16), 0);
    ASSERT_EQ(disk_read(sector, fat_cluster_sector(e), 0, 1), 0);
    EXPECT_EQ(get_u16(sector + 32 + 26) | (get_u16(sector + 32 + 20) << 16), (int)d);
    expect_clean();
}

// Generated short names stay unique beside names other systems generated.
TEST_P(FatCreate, GeneratedShortNamesAreUnique) {
    fatvol::detach();
    std::string src = fatvol::host_file("src", 5);
    for (int k = 0; k < 6; k++)
        ASSERT_TRUE(mt(img.path, "mcopy -i IMG " + fixture::sh(src) + " ::/longfilename_m" + std::to_string(k) + ".txt"));
    ASSERT_TRUE(mt(img.path, "mdel -i IMG ::/longfilename_m0.txt"));
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
    for (int k = 0; k < 20; k++) ASSERT_EQ(create_file("C:\\longfilename_x" + std::to_string(k) + ".txt"), 0);
    // A plain 8.3 name equal to a generated one is refused, not duplicated.
    std::vector<std::string> shorts = short_names("C:\\");
    expect_unique(shorts);
    ASSERT_FALSE(shorts.empty());
    std::string taken = shorts[0].substr(0, 8);
    taken.erase(taken.find_last_not_of(' ') + 1);
    EXPECT_EQ(create_file("C:\\" + taken + "." + shorts[0].substr(8, 3)), 1);
    expect_clean();
}

// The generated short name is tagged with the folder's slot count; long-name
// pieces end with 0x0000 and 0xFFFF padding only when the name ends inside.
TEST_P(FatCreate, GeneratedNameAndLongNamePieces) {
    for (const char* n : {"C:\\A.TXT", "C:\\B.TXT", "C:\\C.TXT", "C:\\D.TXT", "C:\\E.TXT"}) ASSERT_EQ(create_file(n), 0);
    ASSERT_EQ(create_file("C:\\longfilename.txt"), 0);
    ASSERT_EQ(lookup("C:\\longfilename.txt", SEARCH_FILE), 0);
    EXPECT_EQ(std::string((const char*)CORE[0].entry_copy, 11), "longfi~4txt");
    // Eight slots in use now (longfilename.txt took three).
    ASSERT_EQ(create_file("C:\\tiny.jpeg"), 0);
    ASSERT_EQ(lookup("C:\\tiny.jpeg", SEARCH_FILE), 0);
    // The padding before the tail is "_", not spaces.
    EXPECT_EQ(std::string((const char*)CORE[0].entry_copy, 11), "tiny___7jpe");

    ASSERT_EQ(create_file("C:\\exactly13char"), 0);
    ASSERT_EQ(lookup("C:\\exactly13char", SEARCH_FILE), 0);
    u8 sector[512];
    ASSERT_EQ(disk_read(sector, CORE[0].entry_sector, 0, 1), 0);
    ASSERT_GE(CORE[0].entry_offset, 32u);
    const u8* lfn = sector + CORE[0].entry_offset - 32;
    EXPECT_EQ(lfn[0], 0x41);
    EXPECT_EQ(lfn[11], 0x0F);
    EXPECT_EQ(get_u16(lfn + 30), 'r');
    EXPECT_EQ(lfn[13], fat_lfn_checksum(sector + CORE[0].entry_offset));

    ASSERT_EQ(create_file("C:\\fourteen_chars"), 0);
    ASSERT_EQ(lookup("C:\\fourteen_chars", SEARCH_FILE), 0);
    ASSERT_EQ(disk_read(sector, CORE[0].entry_sector, 0, 1), 0);
    ASSERT_GE(CORE[0].entry_offset, 64u);
    const u8* last = sector + CORE[0].entry_offset - 64;
    EXPECT_EQ(last[0], 0x42);
    EXPECT_EQ(get_u16(last + 1), 's');
    EXPECT_EQ(get_u16(last + 3), 0);
    EXPECT_EQ(get_u16(last + 5), 0xFFFF);
    EXPECT_EQ(get_u16(last + 30), 0xFFFF);
    EXPECT_EQ(sector[CORE[0].entry_offset - 32], 0x01);
    expect_clean();
}

// A full FAT16 root refuses new root entries; subfolders still take them.
TEST(FatCreateRoot, FullFat16Root) {
    fixture::Image img("fullroot");
    ASSERT_TRUE(fatvol::make_volume(img.path, true, 64));
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
    ASSERT_EQ(make_folder("C:\\SUB"), 0);
    int made = 1;
    u8 r = 0;
    for (int k = 0; k < 100 && r == 0; k++) {
        char name[16];
        snprintf(name, sizeof name, "C:\\F%d.TXT", k);
        r = create_file(name);
        if (r == 0) made++;
    }
    EXPECT_EQ(r, 255);
    EXPECT_EQ(made, 64);
    EXPECT_EQ(create_file("C:\\a long name.txt"), 255);
    EXPECT_EQ(make_folder("C:\\NEWDIR"), 255);
    EXPECT_EQ(create_file("C:\\SUB\\inside the sub.txt"), 0);
    fatvol::detach();
    std::string report;
    EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
    EXPECT_EQ(fatvol::mdir_names(img.path, "/").size(), 64u);
    // The folder whose entry found no room gave its cluster back.
    EXPECT_EQ(fatvol::mdir_names(img.path, "/SUB").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Fat, FatCreate, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Fat16" : "Fat32"; });

}  // namespace
