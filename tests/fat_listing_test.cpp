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
    return fs_change_folder(fixture::p(t), up);
}

// The walk of a volume in mtools' spelling ("::/dir/" for folders).
std::vector<std::string> walk() {
    std::vector<std::string> paths;
    u16 path[FOLDER_TEXT_UNITS];
    u8 attr;
    for (u8 next = 0; fs_read_dir(0, path, next, &attr) == 0; next = 1) {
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
    u16 path[FOLDER_TEXT_UNITS];
    EntryInfo info;
    for (u8 next = 0; fs_list_current(path, next, &info) == 0; next = 1) {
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
    u16 path[FOLDER_TEXT_UNITS];
    EntryInfo info;
    ASSERT_EQ(fs_list_current(path, 0, &info), 0);
    EXPECT_EQ(fixture::utf8(path), "C:\\TOP\\mid");
    EXPECT_EQ(info.attr & ATTR_DIRECTORY, ATTR_DIRECTORY);
    EXPECT_EQ(info.size, 0u);
    ASSERT_EQ(fs_list_current(path, 1, &info), 0);
    EXPECT_EQ(fixture::utf8(path), "C:\\TOP\\A long file name.txt");
    EXPECT_EQ(info.size, 3000u);
    EXPECT_EQ(fs_list_current(path, 1, &info), 255);
}

TEST_P(FatListing, ChangeFolderAndFileInfo) {
    EXPECT_EQ(change_folder("C:\\top"), 0);
    EXPECT_EQ(change_folder("mid"), 0);
    EXPECT_EQ(fixture::utf8(current_folder_text()), "C:\\TOP\\mid");
    EXPECT_EQ(change_folder("", 1), 0);
    EXPECT_EQ(fixture::utf8(current_folder_text()), "C:\\TOP");
    EXPECT_EQ(change_folder("", 1), 0);
    EXPECT_EQ(fixture::utf8(current_folder_text()), "C:\\");
    EXPECT_EQ(change_folder("", 1), 85);
    EXPECT_EQ(change_folder("\\top\\mid\\deep"), 0);
    EXPECT_EQ(fixture::utf8(current_folder_text()), "C:\\top\\mid\\deep");
    EXPECT_EQ(change_folder("C:\\nothing"), 14);
    EXPECT_EQ(change_folder("C:\\root.txt"), 14);
    EntryInfo info;
    std::u16string x = fixture::wide("x.bin");
    EXPECT_EQ(fs_file_info(fixture::p(x), 1, &info), 0);
    std::u16string f = fixture::wide("C:\\root.txt"), root = fixture::wide("C:\\");
    EXPECT_EQ(fs_file_info(fixture::p(f), 0, &info), 16);
    EXPECT_EQ(fs_file_info(fixture::p(root), 0, &info), 16);
    ASSERT_EQ(fs_file_info(fixture::p(f), 1, &info), 0);
    EXPECT_EQ(info.size, 3000u);
    EXPECT_EQ(info.attr & ATTR_DIRECTORY, 0);
    EXPECT_GE(info.modify_year, 2020u);
    ASSERT_EQ(fs_file_info(fixture::p(f), 2, &info), 0);
    EXPECT_EQ(info.size, 0u);
    // A path text never grows past its room.
    ASSERT_EQ(change_folder("C:\\"), 0);
    std::string deep = "C:\\";
    u8 r = 0;
    for (int k = 0; k < 40 && r == 0; k++) {
        std::string name = "a folder name " + std::to_string(k);
        std::u16string t = fixture::wide(deep + name);
        r = fs_make_folder(fixture::p(t));
        if (r == 0) {
            r = change_folder(name);
            deep += name + "\\";
        }
    }
    EXPECT_NE(r, 0);
    EXPECT_LT(utf16_length(current_folder_text()), FOLDER_TEXT_UNITS);
}

TEST_P(FatListing, Find) {
    u16 path[FOLDER_TEXT_UNITS];
    std::u16string x = fixture::wide("X.BIN"), root = fixture::wide("ROOT.TXT"), none = fixture::wide("none");
    EXPECT_EQ(fs_find(fixture::p(root), 0, path), 0);
    EXPECT_EQ(fixture::utf8(path), "C:\\ROOT.TXT");
    EXPECT_EQ(fs_find(fixture::p(x), 0, path), 15);
    EXPECT_EQ(fs_find(fixture::p(x), 1, path), 0);
    EXPECT_EQ(fixture::utf8(path), "c:\\top\\mid\\deep\\x.bin");
    EXPECT_EQ(fs_find(fixture::p(none), 1, path), 15);
}

TEST_P(FatListing, VolumeInfoMatchesFsck) {
    u32 total = 0, free = 0;
    ASSERT_EQ(fs_volume_info('c', &total, &free), 0);
    u32 total2 = 0, free2 = 0;
    ASSERT_EQ(fs_volume_info('C', &total2, &free2), 0);
    EXPECT_EQ(total, total2);
    EXPECT_EQ(free, free2);
    EXPECT_EQ(fs_volume_info('g', &total2, &free2), 255);
    EXPECT_EQ(fs_volume_info('E', &total2, &free2), 255);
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
    u16 path[FOLDER_TEXT_UNITS];
    u8 attr;
    ASSERT_EQ(fs_read_dir(0, path, 0, &attr), 0);
    std::string at;
    int steps = 0;
    while (fixture::utf8(path) != "c:\\top\\mid" && steps++ < 100) ASSERT_EQ(fs_read_dir(0, path, 1, &attr), 0);
    std::u16string t = fixture::wide("rel.txt");
    EXPECT_EQ(fs_create_file(fixture::p(t)), 0);
    EXPECT_EQ(lookup("C:\\rel.txt", Want::file), FS_OK);
    std::u16string from = fixture::wide("C:\\top\\mid"), to = fixture::wide("renamed");
    ASSERT_EQ(fs_rename_folder(fixture::p(from), fixture::p(to)), 0);
    steps = 0;
    while (fs_read_dir(0, path, 1, &attr) == 0 && steps < 100) steps++;
    EXPECT_LT(steps, 100);
    EXPECT_EQ(fs_read_dir(0, path, 1, &attr), 255);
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

namespace {

// The names of the current folder as the listing gives them (entries beyond
// the path limit marked "!name").
std::vector<std::string> list_names() {
    std::vector<std::string> names;
    u16 path[FOLDER_TEXT_UNITS];
    EntryInfo info;
    for (u8 next = 0;; next = 1) {
        u8 r = fs_list_current(path, next, &info);
        if (r == FS_PATH_TOO_LONG) {
            names.push_back("!" + fixture::utf8(path));
            continue;
        }
        if (r != 0 || names.size() > 1000) break;
        std::string s = fixture::utf8(path);
        names.push_back(s.substr(s.rfind('\\') + 1));
    }
    return names;
}

// The walk as (code, text, attribute) triples.
struct Step {
    u8 code;
    std::string text;
    u8 attr;
    bool operator==(const Step& o) const { return code == o.code && text == o.text && attr == o.attr; }
};
std::ostream& operator<<(std::ostream& os, const Step& s) { return os << (int)s.code << " " << s.text << " " << (int)s.attr; }

std::vector<Step> walk_steps() {
    std::vector<Step> steps;
    u16 path[FOLDER_TEXT_UNITS];
    for (u8 next = 0; steps.size() < 1000; next = 1) {
        u8 attr = 0;
        u8 r = fs_read_dir(0, path, next, &attr);
        if (r != 0 && r != FS_PATH_TOO_LONG) break;
        steps.push_back({r, fixture::utf8(path), (u8)(attr & ATTR_DIRECTORY)});
    }
    return steps;
}

class FatListingMakers : public ::testing::TestWithParam<fatvol::Maker> {
protected:
    fixture::Image img{"listmk"};
    std::string src = fatvol::host_file("hi", 3);
    void SetUp() override { ASSERT_TRUE(fatvol::make_volume_by(img.path, GetParam())); }
    void mount() { ASSERT_TRUE(fixture::attach_and_mount(img.path)); }
    void copy(u16 page, const std::string& to) {
        ASSERT_TRUE(fatvol::mt_cp(page, img.path, "mcopy -i IMG " + fixture::sh(src) + " " + fixture::sh("::" + to)));
    }
    void folder(u16 page, const std::string& path) {
        ASSERT_TRUE(fatvol::mt_cp(page, img.path, "mmd -i IMG " + fixture::sh("::" + path)));
    }
};

// 8.3-only names with bytes of 0x80 and above (as DOS, cameras and mtools
// write them) read through the OEM code page, and open by the name they list
// as; matching them folds the letters the code page pairs with another case
// (ASCII on 936; on 850 and 437 also É with é).
TEST_P(FatListingMakers, ShortNamesReadThroughTheCodePage) {
    // mtools 4.0.32 keeps only as many bytes as the base has characters, so
    // the GBK 中文文件 is stored as the 8.3 name 中文.TXT.
    copy(936, "/中文文件.TXT");
    copy(850, "/ØRE.TXT");
    copy(850, "/CAFÉ.TXT");
    copy(850, "/ÕX.TXT");  // Õ is 0xE5 in code page 850: stored as 0x05
    folder(850, "/ÉTÉ");
    mount();
    u8 first[512];
    ASSERT_EQ(disk_read(first, fat_root_folder(fixture::vol()).start.sector, 0, 1), FS_OK);
    ASSERT_EQ(std::string((const char*)first, 11), "\xD6\xD0\xCE\xC4    TXT") << "mtools stored another name";
    struct Case {
        u16 page;
        std::vector<std::string> listed;
    } cases[] = {
        {936, {"中文.TXT", "漅E.TXT", "CAF\uFFFD.TXT", "錢.TXT", "怲\uFFFD"}},
        {850, {"Íð╬─.TXT", "ØRE.TXT", "CAFÉ.TXT", "ÕX.TXT", "ÉTÉ"}},
        {437, {"╓╨╬─.TXT", "¥RE.TXT", "CAFÉ.TXT", "σX.TXT", "ÉTÉ"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        fatvol::CodePage page(c.page);
        ASSERT_EQ(change_folder("C:\\"), 0);
        EXPECT_EQ(list_names(), c.listed);
        for (const std::string& name : c.listed) {
            bool is_folder = name.find('.') == std::string::npos;
            std::string lower = name;
            for (char& ch : lower)
                if (ch >= 'A' && ch <= 'Z') ch += 32;
            EXPECT_EQ(lookup("C:\\" + name, is_folder ? Want::folder : Want::file), FS_OK) << name;
            EXPECT_EQ(lookup("C:\\" + lower, is_folder ? Want::folder : Want::file), FS_OK) << lower;
        }
        u8 h = fs_open(fixture::p(fixture::wide("C:\\" + c.listed[1])));
        ASSERT_LT(h, 4);
        char text[4] = {};
        EXPECT_EQ(fs_read(h, text, 3), 3u);
        EXPECT_EQ(fs_release(h), FS_OK);
    }
    {
        fatvol::CodePage page(850);
        // Code page 850 holds both cases of É: an 8.3 name matches in either.
        EXPECT_EQ(lookup("C:\\café.txt", Want::file), FS_OK);
        EXPECT_EQ(lookup("C:\\cafÉ.txt", Want::file), FS_OK);
        EXPECT_EQ(lookup("C:\\été", Want::folder), FS_OK);
        EXPECT_EQ(lookup("C:\\ÉtÉ", Want::folder), FS_OK);
        EXPECT_EQ(lookup("C:\\øre.txt", Want::file), FS_OK);
    }
    {
        // On 936 the bytes of CAFÉ are no letter that has a case.
        fatvol::CodePage page(936);
        EXPECT_EQ(lookup("C:\\caf\uFFFD.txt", Want::file), FS_OK);
        EXPECT_EQ(lookup("C:\\中文.txt", Want::file), FS_OK);
    }
    // The GBK default opens the GBK name; the file holds what mtools wrote.
    u8 h = fs_open(fixture::p(fixture::wide("C:\\中文.txt")));
    ASSERT_LT(h, 4);
    char text[4] = {};
    EXPECT_EQ(fs_read(h, text, 3), 3u);
    EXPECT_EQ(std::vector<uint8_t>(text, text + 3), fixture::read_file(src));
    EXPECT_EQ(fs_release(h), FS_OK);
    fatvol::detach();
    // mtools reads the same names where it can decode them.
    std::vector<std::string> mtools850 = fatvol::mdir_names(img.path, "/", 850);
    EXPECT_EQ(mtools850, cases[1].listed);
    EXPECT_EQ(fatvol::mdir_names(img.path, "/", 437), cases[2].listed);
    std::vector<std::string> mtools936 = fatvol::mdir_names(img.path, "/", 936);
    ASSERT_EQ(mtools936.size(), 5u);
    for (int k : {0, 1, 3}) EXPECT_EQ(mtools936[k], cases[0].listed[k]);
}

// Entries whose full path would pass the path limit are reported by their
// own name with FS_PATH_TOO_LONG; such a folder is not entered; the listing
// and the walk go on after them.
TEST_P(FatListingMakers, EntriesBeyondThePathLimitAreReported) {
    const std::string a(200, 'a'), b(50, 'b');  // C:\a...\b... is 254 units
    folder(0, "/" + a);
    folder(0, "/" + a + "/" + b);
    copy(0, "/" + a + "/" + b + "/a longer file name.txt");  // 277 units
    folder(0, "/" + a + "/" + b + "/deeper folder");          // 268 units
    copy(0, "/" + a + "/" + b + "/deeper folder/x.txt");
    copy(0, "/" + a + "/" + b + "/ok");                       // 257 units
    copy(0, "/zlast.txt");
    mount();
    std::vector<Step> expect = {
        {0, "c:\\" + a, ATTR_DIRECTORY},
        {0, "c:\\" + a + "\\" + b, ATTR_DIRECTORY},
        {FS_PATH_TOO_LONG, "a longer file name.txt", 0},
        {FS_PATH_TOO_LONG, "deeper folder", ATTR_DIRECTORY},
        {0, "c:\\" + a + "\\" + b + "\\ok", 0},
        {0, "c:\\zlast.txt", 0},
    };
    EXPECT_EQ(walk_steps(), expect);
    ASSERT_EQ(change_folder("C:\\" + a + "\\" + b), 0);
    EXPECT_EQ(list_names(), (std::vector<std::string>{"!a longer file name.txt", "!deeper folder", "ok"}));
    // Finding goes on past them; what lies beyond the limit has no path.
    u16 path[FOLDER_TEXT_UNITS];
    EXPECT_EQ(fs_find(fixture::p(fixture::wide("ZLAST.TXT")), 1, path), 0);
    EXPECT_EQ(fixture::utf8(path), "c:\\zlast.txt");
    EXPECT_EQ(fs_find(fixture::p(fixture::wide("x.txt")), 1, path), 15);
    fatvol::detach();
    std::string report;
    EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
}

// Long names compare through the up-case table in the walk, in find and in
// the rename that carries the current folder along.
TEST_P(FatListingMakers, FoldingBeyondAsciiInWalkFindAndCurrentFolder) {
    folder(0, "/Été indien");
    folder(0, "/Été indien/sub");
    copy(0, "/Été indien/Ça va.txt");
    mount();
    u16 path[FOLDER_TEXT_UNITS];
    EXPECT_EQ(fs_find(fixture::p(fixture::wide("ça va.txt")), 1, path), 0);
    EXPECT_EQ(fixture::utf8(path), "c:\\Été indien\\Ça va.txt");
    ASSERT_EQ(change_folder("C:\\ÉTÉ INDIEN"), 0);
    EXPECT_EQ(fs_find(fixture::p(fixture::wide("ça VA.txt")), 0, path), 0);
    ASSERT_EQ(change_folder("C:\\ÉTÉ INDIEN\\SUB"), 0);
    std::u16string from = fixture::wide("C:\\été indien"), to = fixture::wide("Summer");
    ASSERT_EQ(fs_rename_folder(fixture::p(from), fixture::p(to)), 0);
    EXPECT_EQ(fixture::utf8(current_folder_text()), "C:\\Summer\\SUB");
    EXPECT_EQ(change_folder("", 1), 0);
    EXPECT_EQ(list_names(), (std::vector<std::string>{"sub", "Ça va.txt"}));
    fatvol::detach();
    std::string report;
    EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
    EXPECT_EQ(fatvol::mdir_names(img.path, "/Summer"), (std::vector<std::string>{"sub", "Ça va.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Fat, FatListingMakers, ::testing::ValuesIn(fatvol::all_makers()),
                         [](const auto& info) { return fatvol::maker_name(info.param); });

}  // namespace

namespace {

// Overwrites bytes of an image file.
void patch(const std::string& path, uint64_t at, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, (long)at, SEEK_SET);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Marks the root folder's label entry deleted.
void drop_root_label() {
    u32 lba = fat_root_folder(fixture::vol()).start.sector;
    u8 sector[512];
    ASSERT_EQ(disk_read(sector, lba, 0, 1), FS_OK);
    for (u32 o = 0; o < 512; o += 32)
        if (sector[o + 11] == ATTR_VOLUME_ID) sector[o] = 0xE5;
    ASSERT_EQ(disk_write(sector, lba, 0, 1), FS_OK);
}

}  // namespace

// The label comes from the root folder's label entry, else from the boot
// sector unless that says "NO NAME"; trailing spaces are dropped and the
// bytes read through the OEM code page. The serial is the boot sector's.
TEST(FatVolumeLabel, FromTheRootOrTheBootSector) {
    enum Change { none, boot_label, no_root_label, mlabel_disk, mlabel_850 };
    struct Case {
        const char* what;
        bool fat16;
        const char* mkfs;  // nullptr: formatted by the library with serial 0x13572468
        Change change;
        u16 page;
        const char* label;
        uint32_t serial;
    } cases[] = {
        {"mkfs.fat label, FAT16", true, "-n MYLABEL -i 1234ABCD", none, 936, "MYLABEL", 0x1234ABCD},
        {"mkfs.fat label, FAT32", false, "-n MYLABEL -i 1234ABCD", none, 936, "MYLABEL", 0x1234ABCD},
        {"no label, FAT16", true, "-i 0BADCAFE", none, 936, "", 0x0BADCAFE},
        {"no label, FAT32", false, "-i 0BADCAFE", none, 936, "", 0x0BADCAFE},
        {"the root entry wins, FAT16", true, "-n ROOTLABEL -i 1", boot_label, 936, "ROOTLABEL", 1},
        {"the root entry wins, FAT32", false, "-n ROOTLABEL -i 1", boot_label, 936, "ROOTLABEL", 1},
        {"the boot sector without a root entry, FAT16", true, "-n BOOTONLY -i 2", no_root_label, 936, "BOOTONLY", 2},
        {"the boot sector without a root entry, FAT32", false, "-n BOOTONLY -i 2", no_root_label, 936, "BOOTONLY", 2},
        {"a space inside stays", false, "-i 3", mlabel_disk, 936, "MY DISK", 3},
        {"code page 850", true, "-i 4", mlabel_850, 850, "ÉTÉ", 4},
        {"the same bytes in code page 936", true, "-i 4", mlabel_850, 936, "怲\uFFFD", 4},
        {"library format, FAT16", true, nullptr, none, 936, "", 0x13572468},
        {"library format, FAT32", false, nullptr, none, 936, "", 0x13572468},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::Image img("label");
        if (c.mkfs) {
            ASSERT_TRUE(fatvol::make_volume(img.path, c.fat16));
            ASSERT_EQ(fixture::run(std::string("mkfs.fat ") + (c.fat16 ? "-F 16 -s 4 " : "-F 32 -s 1 ") + c.mkfs + " " +
                                   fixture::sh(img.path)),
                      0);
        } else {
            fs_set_format_serial(0x13572468);
            ASSERT_TRUE(fatvol::make_volume_by(img.path, {c.fat16, true}));
            fs_set_format_serial(0);
        }
        if (c.change == boot_label) patch(img.path, c.fat16 ? 43 : 71, "BOOT LABEL ");
        if (c.change == mlabel_disk) {
            ASSERT_TRUE(mt(img.path, "mlabel -i IMG '::MY DISK'"));
        }
        if (c.change == mlabel_850) {
            ASSERT_TRUE(fatvol::mt_cp(850, img.path, "mlabel -i IMG ::ÉTÉ"));
        }
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
        if (c.change == no_root_label) drop_root_label();
        fatvol::CodePage page(c.page);
        u16 label[12];
        uint32_t serial = 0;
        ASSERT_EQ(fs_volume_label('C', label, &serial), FS_OK);
        EXPECT_EQ(fixture::utf8(label), c.label);
        EXPECT_EQ(serial, c.serial);
        // Asking changes nothing a listing relies on.
        EXPECT_EQ(fs_volume_label('c', label, &serial), FS_OK);
        fixture::detach();
    }
}

// exFAT volumes answer from their Volume Label entry and boot sector, as
// exfatprogs set them.
TEST(FatVolumeLabel, OtherVolumes) {
    struct Case {
        const char* name;
        std::string mkfs_options;
        const char* label;
    } cases[] = {
        {"exfat without label", "", ""},
        {"exfat accented label", "-L 'Été 2026'", "Été 2026"},
        {"exfat Chinese label", "-L '中文卷标'", "中文卷标"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u16 label[12] = {'x', 0};
        uint32_t serial = 7;
        fixture::Image img("label2", 64ull << 20);
        ASSERT_EQ(fixture::run("mkfs.exfat " + c.mkfs_options + " " + fixture::sh(img.path)), 0);
        ASSERT_EQ(fixture::run("tune.exfat -I 0x1234abcd " + fixture::sh(img.path) + " >/dev/null 2>&1"), 0);
        ASSERT_EQ(disk_attach(0, img.path.c_str()), FS_OK);
        fs_mount_all();
        ASSERT_EQ(fixture::vol().mounted, 1);
        ASSERT_EQ(fs_volume_label('C', label, &serial), FS_OK);
        EXPECT_EQ(fixture::utf8(label), c.label);
        EXPECT_EQ(serial, 0x1234abcdu);
        EXPECT_EQ(fs_volume_label('D', label, &serial), FS_NO_VOLUME);
        EXPECT_EQ(label[0], 0);
        EXPECT_EQ(serial, 0u);
        EXPECT_EQ(fs_volume_label('C', nullptr, &serial), FS_FAILED);
        fixture::detach();
    }
}
