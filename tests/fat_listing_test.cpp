// Listing, walking, finding, changing folder and volume information on FAT,
// compared with what mtools and fsck.fat see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "names/names.h"
#include "tests/fat_volume.h"

using fatvol::lookup;
using fatvol::mt;

namespace {

u8 change_folder(const std::string& path, u8 up = 0) {
    std::u16string t = fixture::wide(path);
    return fat_change_folder(fixture::p(t), up);
}

// The walk of a volume in mtools' spelling ("::/dir/" for folders).
std::vector<std::string> walk() {
    std::vector<std::string> paths;
    u16 path[PATH_UNITS];
    u8 attr;
    for (u8 next = 0; fat_read_dir(0, path, next, &attr) == 0; next = 1) {
        std::string s = fixture::utf8(path);
        EXPECT_EQ(s.compare(0, 3, "c:\\"), 0) << s;
        std::string m = "::/" + s.substr(3);
        for (char& c : m)
            if (c == '\\') c = '/';
        if (attr & ATTR_DIRECTORY) m += "/";
        paths.push_back(m);
        if (paths.size() > 10000) break;
    }
    return paths;
}

std::vector<std::string> list_current() {
    std::vector<std::string> names;
    u16 path[PATH_UNITS];
    EntryInfo info;
    for (u8 next = 0; fat_list_current(path, next, &info) == 0; next = 1) {
        std::string s = fixture::utf8(path);
        names.push_back(s.substr(s.rfind('\\') + 1));
        if (names.size() > 10000) break;
    }
    return names;
}

class FatListing : public ::testing::TestWithParam<bool> {
protected:
    fixture::Image img{"listing"};
    void SetUp() override {
        uint64_t sectors = GetParam() ? fatvol::FAT16_SECTORS : fatvol::FAT32_SECTORS;
        fixture::make_sparse(img.path, sectors * 512);
        std::string fmt = GetParam() ? "-F 16 -s 4" : "-F 32 -s 1";
        ASSERT_EQ(fixture::run("mkfs.fat " + fmt + " -n MYLABEL " + fixture::sh(img.path)), 0);
        std::string small = fatvol::host_file("small", 3000), empty = fatvol::host_file("empty", 0);
        const std::string& i = img.path;
        ASSERT_TRUE(mt(i, "mmd -i IMG ::/top ::/top/mid ::/top/mid/deep ::/other ::/长名字目录"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(small) + " '::/top/A long file name.txt'"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(empty) + " ::/top/mid/deep/x.bin"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(small) + " ::/top/gone.txt"));
        ASSERT_TRUE(mt(i, "mdel -i IMG ::/top/gone.txt"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(small) + " ::/root.txt"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(small) + " ::/长名字目录/文件.txt"));
        std::string many = "mcopy -i IMG";
        for (int k = 0; k < 40; k++) {
            std::string name = fixture::temp_path("many file " + std::to_string(k));
            fixture::write_file(name, fixture::pattern(100 + k, k));
            many += " " + fixture::sh(name);
        }
        ASSERT_TRUE(mt(i, many + " ::/other"));
        ASSERT_TRUE(mt(i, "mcopy -i IMG " + fixture::sh(small) + " ::/zlast.txt"));
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
    }
};

// The folder part of an mtools path ("::/a/b/" -> "::/a/").
std::string parent_of(std::string path) {
    if (path.back() == '/') path.pop_back();
    return path.substr(0, path.rfind('/') + 1);
}

// The entries of one folder, in the order a listing gives them.
std::vector<std::string> children(const std::vector<std::string>& paths, const std::string& folder) {
    std::vector<std::string> r;
    for (const std::string& p : paths)
        if (parent_of(p) == folder) r.push_back(p);
    return r;
}

TEST_P(FatListing, WalkMatchesMtools) {
    std::vector<std::string> expect = fatvol::mdir_paths(img.path);
    std::vector<std::string> got = walk();
    // The same entries, each folder's in folder order, and every folder
    // before its contents (mtools lists breadth first, the walk depth first).
    ASSERT_EQ(got.size(), expect.size());
    EXPECT_EQ(children(got, "::/"), children(expect, "::/"));
    for (const std::string& p : expect) {
        if (p.back() != '/') continue;
        EXPECT_EQ(children(got, p), children(expect, p)) << p;
        auto at = std::find(got.begin(), got.end(), p);
        ASSERT_NE(at, got.end()) << p;
        for (const std::string& c : children(got, p))
            EXPECT_LT(at - got.begin(), std::find(got.begin(), got.end(), c) - got.begin()) << c;
    }
    // A second walk starts over.
    EXPECT_EQ(walk(), got);
}

TEST_P(FatListing, ListingMatchesMtools) {
    EXPECT_EQ(list_current(), fatvol::mdir_names(img.path, "/"));
    ASSERT_EQ(change_folder("C:\\other"), 0);
    EXPECT_EQ(list_current(), fatvol::mdir_names(img.path, "/other"));
    ASSERT_EQ(change_folder("C:\\top"), 0);
    // Sizes: files list their size, folders 0.
    u16 path[PATH_UNITS];
    EntryInfo info;
    ASSERT_EQ(fat_list_current(path, 0, &info), 0);
    EXPECT_EQ(fixture::utf8(path), "C:\\TOP\\mid");
    EXPECT_EQ(info.attr & ATTR_DIRECTORY, ATTR_DIRECTORY);
    EXPECT_EQ(info.size, 0u);
    ASSERT_EQ(fat_list_current(path, 1, &info), 0);
    EXPECT_EQ(fixture::utf8(path), "C:\\TOP\\A long file name.txt");
    EXPECT_EQ(info.size, 3000u);
    EXPECT_EQ(fat_list_current(path, 1, &info), 255);
}

TEST_P(FatListing, ChangeFolderAndFileInfo) {
    EXPECT_EQ(change_folder("C:\\top"), 0);
    EXPECT_EQ(change_folder("mid"), 0);
    EXPECT_EQ(fixture::utf8(CORE[0].current_folder), "C:\\TOP\\mid");
    EXPECT_EQ(change_folder("", 1), 0);
    EXPECT_EQ(fixture::utf8(CORE[0].current_folder), "C:\\TOP");
    EXPECT_EQ(change_folder("", 1), 0);
    EXPECT_EQ(fixture::utf8(CORE[0].current_folder), "C:\\");
    EXPECT_EQ(change_folder("", 1), 85);
    EXPECT_EQ(change_folder("\\top\\mid\\deep"), 0);
    EXPECT_EQ(fixture::utf8(CORE[0].current_folder), "C:\\top\\mid\\deep");
    EXPECT_EQ(change_folder("C:\\nothing"), 14);
    EXPECT_EQ(change_folder("C:\\root.txt"), 14);
    EntryInfo info;
    std::u16string x = fixture::wide("x.bin");
    EXPECT_EQ(fat_file_info(fixture::p(x), 1, &info), 0);
    std::u16string f = fixture::wide("C:\\root.txt"), root = fixture::wide("C:\\");
    EXPECT_EQ(fat_file_info(fixture::p(f), 0, &info), 16);
    EXPECT_EQ(fat_file_info(fixture::p(root), 0, &info), 16);
    ASSERT_EQ(fat_file_info(fixture::p(f), 1, &info), 0);
    EXPECT_EQ(info.size, 3000u);
    EXPECT_EQ(info.attr & ATTR_DIRECTORY, 0);
    EXPECT_GE(info.modify_year, 2020u);
    ASSERT_EQ(fat_file_info(fixture::p(f), 2, &info), 0);
    EXPECT_EQ(info.size, 0u);
    // A path text never grows past its room.
    ASSERT_EQ(change_folder("C:\\"), 0);
    std::string deep = "C:\\";
    u8 r = 0;
    for (int k = 0; k < 40 && r == 0; k++) {
        std::string name = "a folder name " + std::to_string(k);
        std::u16string t = fixture::wide(deep + name);
        r = fat_make_folder(fixture::p(t));
        if (r == 0) {
            r = change_folder(name);
            deep += name + "\\";
        }
    }
    EXPECT_NE(r, 0);
    EXPECT_LT(utf16_length(CORE[0].current_folder), FOLDER_TEXT_UNITS);
}

TEST_P(FatListing, Find) {
    u16 path[PATH_UNITS];
    std::u16string x = fixture::wide("X.BIN"), root = fixture::wide("ROOT.TXT"), none = fixture::wide("none");
    EXPECT_EQ(fat_find(fixture::p(root), 0, path), 0);
    EXPECT_EQ(fixture::utf8(path), "C:\\ROOT.TXT");
    EXPECT_EQ(fat_find(fixture::p(x), 0, path), 15);
    EXPECT_EQ(fat_find(fixture::p(x), 1, path), 0);
    EXPECT_EQ(fixture::utf8(path), "c:\\top\\mid\\deep\\x.bin");
    EXPECT_EQ(fat_find(fixture::p(none), 1, path), 15);
}

TEST_P(FatListing, VolumeInfoMatchesFsck) {
    u32 total = 0, free = 0;
    ASSERT_EQ(fat_volume_info('c', &total, &free), 0);
    u32 total2 = 0, free2 = 0;
    ASSERT_EQ(fat_volume_info('C', &total2, &free2), 0);
    EXPECT_EQ(total, total2);
    EXPECT_EQ(free, free2);
    EXPECT_EQ(fat_volume_info('g', &total2, &free2), 255);
    EXPECT_EQ(fat_volume_info('E', &total2, &free2), 255);
    fatvol::detach();
    std::string out;
    fixture::run("fsck.fat -n " + fixture::sh(img.path), &out);
    size_t slash = out.rfind('/');
    size_t comma = out.rfind(',', slash);
    ASSERT_NE(slash, std::string::npos);
    u32 used = (u32)std::stoul(out.substr(comma + 2, slash - comma - 2));
    u32 clusters = (u32)std::stoul(out.substr(slash + 1));
    u32 spc = GetParam() ? 4 : 1;
    EXPECT_EQ(free, (clusters - used) * spc) << out;
    EXPECT_EQ(total, (GetParam() ? fatvol::FAT16_SECTORS : fatvol::FAT32_SECTORS));
}

// A walk whose folder goes away ends instead of repeating; relative paths
// keep resolving from the current folder during a walk.
TEST_P(FatListing, WalkEndsWhenItsPlaceIsGone) {
    u16 path[PATH_UNITS];
    u8 attr;
    ASSERT_EQ(fat_read_dir(0, path, 0, &attr), 0);
    std::string at;
    int steps = 0;
    while (fixture::utf8(path) != "c:\\top\\mid" && steps++ < 100) ASSERT_EQ(fat_read_dir(0, path, 1, &attr), 0);
    std::u16string t = fixture::wide("rel.txt");
    EXPECT_EQ(fat_create_file(fixture::p(t)), 0);
    EXPECT_EQ(lookup("C:\\rel.txt", SEARCH_FILE), 0);
    std::u16string from = fixture::wide("C:\\top\\mid"), to = fixture::wide("renamed");
    ASSERT_EQ(fat_rename_folder(fixture::p(from), fixture::p(to)), 0);
    steps = 0;
    while (fat_read_dir(0, path, 1, &attr) == 0 && steps < 100) steps++;
    EXPECT_LT(steps, 100);
    EXPECT_EQ(fat_read_dir(0, path, 1, &attr), 255);
}

INSTANTIATE_TEST_SUITE_P(Fat, FatListing, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Fat16" : "Fat32"; });

// Walks as deep as path texts allow stay inside their room.
TEST(FatListingDeep, DeepWalk) {
    fixture::Image img("deepwalk");
    ASSERT_TRUE(fatvol::make_volume(img.path, false));
    std::string dir;
    std::string cmd = "mmd -i IMG";
    for (int k = 0; k < 30; k++) {
        dir += "/folder with a long name " + std::to_string(k);
        cmd += " " + fixture::sh("::" + dir);
    }
    ASSERT_TRUE(mt(img.path, cmd));
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
    std::vector<std::string> w = walk();
    EXPECT_GT(w.size(), 5u);
    EXPECT_LT(w.size(), 30u);
    for (const std::string& s : w) EXPECT_LT(s.size(), 300u);
}

}  // namespace
