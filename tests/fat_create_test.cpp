// Creating files and folders on FAT16 and FAT32, checked with fsck.fat and
// mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "names/names.h"
#include "tests/fat_volume.h"

using fatvol::lookup;
using fatvol::mt;

namespace {

u8 create_file(const std::string& path) {
    std::u16string t = fixture::wide(path);
    return fs_create_file(fixture::p(t));
}
u8 make_folder(const std::string& path) {
    std::u16string t = fixture::wide(path);
    return fs_make_folder(fixture::p(t));
}

// The 11-byte short names of the live entries of a folder.
std::vector<std::string> short_names(const std::string& folder) {
    std::vector<std::string> names;
    Volume& v = fixture::vol();
    std::u16string text = fixture::wide(folder);
    Resolved found{};
    FolderRef where{};
    Result r = resolve_folder(fixture::p(text), found, where);
    EXPECT_EQ(r, FS_OK) << folder;
    if (!r.ok()) return names;
    FolderCursor cursor = where.start;
    EntryRef e{};
    u16 name[NAME_TEXT_UNITS];
    while (fat_next_slot_entry(v, where, cursor, e, name) == FS_OK) {
        std::string s((const char*)e.raw, 11);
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

// The longest name that fits in C:\sub: the API's paths stop at 255 units
// past "C:\".
constexpr size_t SUB_LONGEST = 251;

// longest: the longest name that fits the folder's paths (255 in the root).
std::vector<std::string> name_forms(size_t longest) {
    return {"CD.TXT", "ab.txt", "README.TXT", "Mixed.Txt", "abcdefghi.txt", "a.text", ".profile", "a b.txt",
            "archive.tar.gz", "长名字文件.txt", "一上下.txt", "x+y.txt", "tiny.jpeg", "NOEXT", "lower",
            "longfilename.txt", "longfilename2.txt", std::string(longest, 'n'),
            std::string(200, 'z') + ".dat", "exactly13char", "fourteen_chars"};
}

TEST_P(FatCreate, NamesReadBackAsWritten) {
    ASSERT_EQ(make_folder("C:\\sub"), 0);
    for (const char* folder : {"C:\\", "C:\\sub\\"}) {
        std::vector<std::string> names = name_forms(std::string(folder) == "C:\\" ? 255 : SUB_LONGEST);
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
            EXPECT_EQ(lookup(folder + upper, k % 3 == 2 ? Want::folder : Want::file), FS_OK) << names[k];
        }
    }
    expect_unique(short_names("C:\\"));
    expect_unique(short_names("C:\\sub"));
    expect_clean();
    std::vector<std::string> expect = {"sub"};
    for (const std::string& n : name_forms(255)) expect.push_back(n);
    // Entries are placed within one sector where they fit, so a later one
    // may take slots an earlier one passed over: the order is the volume's.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(fatvol::mdir_names(img.path, "/")), sorted(expect));
    EXPECT_EQ(sorted(fatvol::mdir_names(img.path, "/sub")), sorted(name_forms(SUB_LONGEST)));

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
    for (const std::string& n : name_forms(SUB_LONGEST)) EXPECT_TRUE(listed("sub/" + n)) << "sub/" + n;
}

TEST_P(FatCreate, FoldersGrowAndRunsCrossSectorsAndClusters) {
    ASSERT_EQ(make_folder("C:\\grow"), 0);
    Volume& v = fixture::vol();
    Resolved grow{};
    ASSERT_EQ(lookup("C:\\grow", Want::folder, grow), FS_OK);
    u32 first = grow.entry.first_cluster;
    std::vector<std::string> names;
    // 3-slot names on a 16-slot sector grid: each lies within one sector, the
    // end-of-folder slots they pass over become free ones, and the folder
    // grows by clusters; 17-slot names cannot lie within one and straddle
    // sectors and clusters.
    for (int k = 0; k < 70; k++) names.push_back("a long file name " + std::to_string(k));
    for (int k = 0; k < 3; k++) names.push_back(std::string(200, (char)('p' + k)));
    for (const std::string& n : names) ASSERT_EQ(create_file("C:\\grow\\" + n), 0) << n;
    u32 clusters = 0;
    for (u32 c = first; fat_is_data_cluster(v, c) && clusters < 100; c = fat_next_cluster(v, c)) clusters++;
    EXPECT_GT(clusters, 1u);
    for (const std::string& n : names) EXPECT_EQ(lookup("C:\\grow\\" + n, Want::file), FS_OK) << n;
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
    EXPECT_EQ(lookup("C:\\REL.TXT", Want::file), FS_OK);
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
        EXPECT_EQ(create_file(name), FS_BAD_NAME) << name;
        EXPECT_EQ(make_folder(name), FS_BAD_NAME) << name;
    }
    // A name past 255 units makes a path past the API's limit.
    EXPECT_EQ(create_file("C:\\" + std::string(256, 'q')), FS_PATH_TOO_LONG);
    EXPECT_EQ(make_folder("C:\\" + std::string(256, 'q')), FS_PATH_TOO_LONG);
    fatvol::detach();
    EXPECT_EQ(fixture::read_file(img.path), before);
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
}

TEST_P(FatCreate, DotEntriesOfNewFolders) {
    ASSERT_EQ(make_folder("C:\\D"), 0);
    ASSERT_EQ(make_folder("C:\\D\\E"), 0);
    Volume& v = fixture::vol();
    Resolved found{};
    ASSERT_EQ(lookup("C:\\D", Want::folder, found), FS_OK);
    u32 d = found.entry.first_cluster;
    ASSERT_EQ(lookup("C:\\D\\E", Want::folder, found), FS_OK);
    u32 e = found.entry.first_cluster;
    u8 sector[512];
    ASSERT_EQ(disk_read(sector, cluster_to_sector(v, d), 0, 1), FS_OK);
    EXPECT_EQ(memcmp(sector, ".          ", 11), 0);
    EXPECT_EQ(get_u16(sector + 26) | (get_u16(sector + 20) << 16), (int)d);
    EXPECT_EQ(memcmp(sector + 32, "..         ", 11), 0);
    // The root is 0 in "..", on FAT32 as on FAT16.
    EXPECT_EQ(get_u16(sector + 32 + 26) | (get_u16(sector + 32 + 20) << 16), 0);
    ASSERT_EQ(disk_read(sector, cluster_to_sector(v, e), 0, 1), FS_OK);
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
    Resolved found{};
    ASSERT_EQ(lookup("C:\\longfilename.txt", Want::file, found), FS_OK);
    EXPECT_EQ(std::string((const char*)found.entry.raw, 11), "longfi~4txt");
    // Eight slots in use now (longfilename.txt took three).
    ASSERT_EQ(create_file("C:\\tiny.jpeg"), 0);
    ASSERT_EQ(lookup("C:\\tiny.jpeg", Want::file, found), FS_OK);
    // The padding before the tail is "_", not spaces.
    EXPECT_EQ(std::string((const char*)found.entry.raw, 11), "tiny___7jpe");

    ASSERT_EQ(create_file("C:\\exactly13char"), 0);
    ASSERT_EQ(lookup("C:\\exactly13char", Want::file, found), FS_OK);
    u8 sector[512];
    ASSERT_EQ(disk_read(sector, found.entry.at.sector, 0, 1), FS_OK);
    ASSERT_GE(found.entry.at.offset, 32u);
    const u8* lfn = sector + found.entry.at.offset - 32;
    EXPECT_EQ(lfn[0], 0x41);
    EXPECT_EQ(lfn[11], 0x0F);
    EXPECT_EQ(get_u16(lfn + 30), 'r');
    EXPECT_EQ(lfn[13], fat_lfn_checksum(sector + found.entry.at.offset));

    ASSERT_EQ(create_file("C:\\fourteen_chars"), 0);
    ASSERT_EQ(lookup("C:\\fourteen_chars", Want::file, found), FS_OK);
    ASSERT_EQ(disk_read(sector, found.entry.at.sector, 0, 1), FS_OK);
    ASSERT_GE(found.entry.at.offset, 64u);
    const u8* last = sector + found.entry.at.offset - 64;
    EXPECT_EQ(last[0], 0x42);
    EXPECT_EQ(get_u16(last + 1), 's');
    EXPECT_EQ(get_u16(last + 3), 0);
    EXPECT_EQ(get_u16(last + 5), 0xFFFF);
    EXPECT_EQ(get_u16(last + 30), 0xFFFF);
    EXPECT_EQ(sector[found.entry.at.offset - 32], 0x01);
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
    EXPECT_EQ(r, FS_FOLDER_FULL);
    EXPECT_EQ(made, 64);
    EXPECT_EQ(create_file("C:\\a long name.txt"), FS_FOLDER_FULL);
    EXPECT_EQ(make_folder("C:\\NEWDIR"), FS_FOLDER_FULL);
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

// The rules of new names, on volumes trifat formats and on volumes mkfs.fat
// made and mtools filled.
class FatNameRules : public ::testing::TestWithParam<fatvol::Maker> {
protected:
    fixture::Image img{"names"};
    void SetUp() override { ASSERT_TRUE(fatvol::make_volume_by(img.path, GetParam())); }
    void mount() { ASSERT_TRUE(fixture::attach_and_mount(img.path)); }
    // Makes files (names ending in ".txt") and folders, with mtools on its
    // volumes and with the engine on trifat's.
    void fill(const std::vector<std::string>& paths) {
        std::string src = fatvol::host_file("fill", 3);
        for (const std::string& path : paths) {
            bool file = path.size() > 4 && path.compare(path.size() - 4, 4, ".txt") == 0;
            if (GetParam().by_trifat) {
                mount();
                ASSERT_EQ(file ? create_file("C:\\" + path) : make_folder("C:\\" + path), 0) << path;
                fatvol::detach();
            } else {
                std::string cmd = file ? "mcopy -i IMG " + fixture::sh(src) + " " : "mmd -i IMG ";
                ASSERT_TRUE(mt(img.path, cmd + fixture::sh("::/" + path))) << path;
            }
        }
    }
    std::vector<uint8_t> image() { return fixture::read_file(img.path); }
    void expect_clean() {
        std::string report;
        EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
    }
};

u8 rename_file(const std::string& a, const std::string& b) {
    std::u16string ta = fixture::wide(a), tb = fixture::wide(b);
    return fs_rename_file(fixture::p(ta), fixture::p(tb));
}
u8 rename_folder(const std::string& a, const std::string& b) {
    std::u16string ta = fixture::wide(a), tb = fixture::wide(b);
    return fs_rename_folder(fixture::p(ta), fixture::p(tb));
}

enum class Op { create, make_folder, rename_file, rename_folder };

u8 apply(Op op, const std::string& path, const std::string& new_name) {
    switch (op) {
        case Op::create: return create_file(path);
        case Op::make_folder: return make_folder(path);
        case Op::rename_file: return rename_file(path, new_name);
        case Op::rename_folder: return rename_folder(path, new_name);
    }
    return 255;
}

// Names that differ only in letter case beyond ASCII are one name: no second
// entry is made beside them, and lookups find them either way.
TEST_P(FatNameRules, LongNamesFoldCaseBeyondAscii) {
    // Names mtools too keeps as long names (its 8.3 names fold ASCII only).
    fill({"café crème.txt", "Été indien", "αβγ.txt", "other.txt", "dir"});
    const std::vector<std::string> before = fatvol::mdir_names(img.path, "/");
    mount();
    struct Case {
        const char* what;
        Op op;
        const char* path;
        const char* new_name;
        u8 expect;
    } cases[] = {
        {"create over a file", Op::create, "C:\\CAFÉ CRÈME.TXT", "", 1},
        {"create over a folder", Op::create, "C:\\éTÉ INDIEN", "", 1},
        {"create over a Greek name", Op::create, "C:\\ΑΒΓ.TXT", "", 1},
        {"make folder over a folder", Op::make_folder, "C:\\ÉTÉ INDIEN", "", 4},
        {"make folder over a file", Op::make_folder, "C:\\Café Crème.Txt", "", 4},
        {"rename a file onto a file", Op::rename_file, "C:\\other.txt", "CAFÉ crème.txt", 9},
        {"rename a file onto a folder", Op::rename_file, "C:\\other.txt", "été indien", 9},
        {"rename a folder onto a folder", Op::rename_folder, "C:\\dir", "ÉTÉ INDIEN", 18},
        {"rename a folder onto a file", Op::rename_folder, "C:\\dir", "αΒγ.TXT", 18},
    };
    for (const Case& c : cases) EXPECT_EQ(apply(c.op, c.path, c.new_name), c.expect) << c.what;
    EXPECT_EQ(lookup("C:\\CAFÉ CRÈME.TXT", Want::file), FS_OK);
    EXPECT_EQ(lookup("C:\\ÉTÉ INDIEN", Want::folder), FS_OK);
    EXPECT_EQ(lookup("C:\\ΑΒΓ.txt", Want::file), FS_OK);
    fatvol::detach();
    expect_clean();
    EXPECT_EQ(fatvol::mdir_names(img.path, "/"), before);
}

// A new name that Windows and Linux would strip of its trailing dot or space
// is refused, and nothing is written.
TEST_P(FatNameRules, TrailingDotOrSpaceIsRefused) {
    fill({"file.txt", "dir"});
    const std::vector<uint8_t> before = image();
    mount();
    const char* names[] = {"name.", "...", "name ", "a.txt.", "two words ", "name. ", ". "};
    for (const char* name : names) {
        SCOPED_TRACE(std::string("'") + name + "'");
        EXPECT_EQ(create_file(std::string("C:\\") + name), FS_BAD_NAME);
        EXPECT_EQ(make_folder(std::string("C:\\dir\\") + name), FS_BAD_NAME);
        EXPECT_EQ(rename_file("C:\\file.txt", name), FS_BAD_NAME);
        EXPECT_EQ(rename_folder("C:\\dir", name), FS_BAD_NAME);
    }
    fatvol::detach();
    EXPECT_TRUE(image() == before);
    // Leading spaces and inner dots stay allowed.
    mount();
    EXPECT_EQ(create_file("C:\\ lead.txt"), 0);
    EXPECT_EQ(rename_file("C:\\ lead.txt", "a.b.c"), 0);
    fatvol::detach();
    expect_clean();
    std::vector<std::string> names_after = fatvol::mdir_names(img.path, "/");
    std::sort(names_after.begin(), names_after.end());
    EXPECT_EQ(names_after, (std::vector<std::string>{"a.b.c", "dir", "file.txt"}));
}

// The short name generated for a long name is the name's characters in the
// OEM code page: characters the page cannot encode, or whose bytes 8.3 names
// may not hold, become '_'; no UTF-16 byte reaches the entry; a first byte
// of 0xE5 is stored as 0x05; two-byte characters are never cut.
TEST_P(FatNameRules, GeneratedShortNamesUseTheCodePage) {
    struct Case {
        u16 page;
        const char* name;
        int fill;  // plain entries made first: the tail is the folder's slot count
        const char* short_name;
    } cases[] = {
        {936, "中文文件名.txt", 0, "\xD6\xD0\xCE\xC4\xCE\xC4~1txt"},
        {936, "一上名.txt", 0, "\xD2\xBB\xC9\xCF\xC3\xFB~1txt"},
        {936, "Ā.txt", 0, "_______1txt"},
        {936, "乗.txt", 0, "_______1txt"},
        {936, "濉 river.txt", 0, "\x05\xA1_riv~1txt"},
        {936, "abc中文.txt", 0, "abc\xD6\xD0\xCE\xC4" "1txt"},
        {936, "abc中文.txt", 40, "abc\xD6\xD0_15txt"},
        {936, "名.中文x", 0, "\xC3\xFB_____1\xD6\xD0 "},
        {850, "café au lait.txt", 0, "caf\x82_a~1txt"},
        {850, "Õ long.txt", 0, "\x05_long~1txt"},
        {850, "tiny.tést", 0, "tiny___1t\x82s"},
        {437, "σ long.txt", 0, "\x05_long~1txt"},
        {437, "Ø long.txt", 0, "__long~1txt"},
    };
    mount();
    std::vector<std::string> made;
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + " " + c.name);
        fatvol::CodePage page(c.page);
        std::string folder = "C:\\case" + std::to_string(k++);
        ASSERT_EQ(make_folder(folder), 0);
        for (int f = 0; f < c.fill; f++) ASSERT_EQ(create_file(folder + "\\F" + std::to_string(f) + ".TXT"), 0);
        ASSERT_EQ(create_file(folder + "\\" + c.name), 0);
        Resolved found{};
        ASSERT_EQ(lookup(folder + "\\" + c.name, Want::file, found), FS_OK);
        const u8* e = found.entry.raw;
        EXPECT_EQ(std::string((const char*)e, 11), std::string(c.short_name, 11));
        for (int i = 0; i < 11; i++) EXPECT_TRUE(e[i] >= 0x20 || (i == 0 && e[0] == 5));
        made.push_back(folder.substr(3) + "/" + c.name);
    }
    fatvol::detach();
    expect_clean();
    // mtools and sleuthkit read every long name back.
    for (const std::string& path : made) {
        std::string folder = path.substr(0, path.find('/'));
        EXPECT_EQ(fatvol::mdir_names(img.path, "/" + folder).back(), path.substr(folder.size() + 1));
    }
    std::string listing;
    ASSERT_EQ(fixture::run("fls -r -p -f fat " + fixture::sh(img.path), &listing), 0);
    for (const std::string& path : made) EXPECT_NE(listing.find("\t" + path + "\n"), std::string::npos) << path;
}

INSTANTIATE_TEST_SUITE_P(Fat, FatNameRules, ::testing::ValuesIn(fatvol::all_makers()),
                         [](const auto& info) { return fatvol::maker_name(info.param); });

}  // namespace

namespace {

// A folder holds at most 65,536 slots (2 MiB of entries): an entry that would
// need a slot beyond them is refused with FS_FOLDER_FULL, and nothing of it
// is written.
class FatFolderLimit : public ::testing::TestWithParam<fatvol::Maker> {
protected:
    static constexpr u32 LIMIT = 65536;
    fixture::Image img{"limit"};
    u32 folder = 0;
    u32 spc = 0;
    u32 cluster_slots = 0;

    void SetUp() override {
        ASSERT_TRUE(fatvol::make_volume_by(img.path, GetParam()));
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
        ASSERT_EQ(make_folder("C:\\big"), 0);
        Resolved found{};
        ASSERT_EQ(lookup("C:\\big", Want::folder, found), FS_OK);
        folder = found.entry.first_cluster;
        spc = fixture::vol().layout.sectors_per_cluster;
        cluster_slots = spc * 512 / 32;
    }

    std::vector<u32> chain() {
        std::vector<u32> c;
        Volume& v = fixture::vol();
        for (u32 x = folder; fat_is_data_cluster(v, x) && c.size() <= LIMIT; x = fat_next_cluster(v, x)) c.push_back(x);
        return c;
    }

    // Gives C:\big a chain of chain_slots slots whose first `used` slots are
    // live 8.3 entries ("." and ".." among them) and the rest free.
    void shape(u32 chain_slots, u32 used) {
        Volume& v = fixture::vol();
        std::vector<u32> c = chain();
        u32 want = chain_slots / cluster_slots;
        u8 scratch[512];
        while (c.size() < want) {
            u32 added;
            ASSERT_EQ(fat_add_cluster(v, c.back(), added, scratch, 0), FS_OK);
            c.push_back(added);
        }
        u32 end = v.layout.kind == FS_FAT16 ? 0xFFFF : 0x0FFFFFFF;
        while (c.size() > want) {
            ASSERT_EQ(fat_set_entry(v, c[c.size() - 2], end), FS_OK);
            ASSERT_EQ(fat_set_entry(v, c.back(), 0), FS_OK);
            c.pop_back();
        }
        std::vector<u8> data(cluster_slots * 32);
        for (u32 i = 0; i < c.size(); i++) {
            std::fill(data.begin(), data.end(), 0);
            for (u32 j = 0; j < cluster_slots; j++) {
                u32 s = i * cluster_slots + j;
                if (s >= used) break;
                u8* e = data.data() + j * 32;
                char name[16];
                if (s < 2)
                    memcpy(name, s == 0 ? ".          " : "..         ", 11);
                else
                    snprintf(name, sizeof name, "S%07XTXT", s);
                memcpy(e, name, 11);
                e[11] = s < 2 ? ATTR_DIRECTORY : ATTR_ARCHIVE;
                if (s == 0) {
                    put_u16(e + 20, folder >> 16);
                    put_u16(e + 26, folder & 0xFFFF);
                }
            }
            ASSERT_EQ(disk_write(data.data(), cluster_to_sector(v, c[i]), 0, spc), FS_OK);
        }
    }

    // The tables, FSInfo and the folder's clusters, as the API leaves them.
    std::vector<u8> snapshot() {
        Volume& v = fixture::vol();
        fat_sync_fsinfo(v);
        u32 head = v.layout.data_start;
        std::vector<u8> bytes((size_t)head * 512);
        EXPECT_EQ(disk_read(bytes.data(), 0, 0, head), FS_OK);
        std::vector<u8> cluster(spc * 512);
        for (u32 c : chain()) {
            EXPECT_EQ(disk_read(cluster.data(), cluster_to_sector(v, c), 0, spc), FS_OK);
            bytes.insert(bytes.end(), cluster.begin(), cluster.end());
        }
        return bytes;
    }
};

TEST_P(FatFolderLimit, NoEntryBeyondTheLastSlot) {
    const std::string longest = "C:\\big\\" + std::string(248, 'x');  // 21 slots
    struct Case {
        const char* what;
        u32 short_by;  // clusters the chain lacks of the limit
        u32 free;      // free slots at its end
        Op op;
        std::string path;
        const char* new_name;
        u8 expect;
    } cases[] = {
        {"full: a plain name", 0, 0, Op::create, "C:\\big\\NEW.TXT", "", FS_FOLDER_FULL},
        {"full: a folder", 0, 0, Op::make_folder, "C:\\big\\NEWDIR", "", FS_FOLDER_FULL},
        // (A new name that fits in the old one's slots takes them.)
        {"full: a rename", 0, 0, Op::rename_file, "C:\\big\\S0000002.TXT", "a renamed long name.txt", FS_FOLDER_FULL},
        {"last slot: a plain name", 0, 1, Op::create, "C:\\big\\NEW.TXT", "", 0},
        {"last slot: a folder", 0, 1, Op::make_folder, "C:\\big\\NEWDIR", "", 0},
        {"last slot: a long name", 0, 1, Op::create, "C:\\big\\a long new name.txt", "", FS_FOLDER_FULL},
        {"last three slots: a long name", 0, 3, Op::create, "C:\\big\\a long new name.txt", "", 0},
        {"one cluster short: grows to the limit", 1, 0, Op::create, "C:\\big\\a long new name.txt", "", 0},
        // Clusters of 16 slots cannot take 21 slots below the limit; larger
        // ones can.
        {"one cluster short: 21 slots", 1, 0, Op::create, longest, "", (u8)(cluster_slots < 21 ? FS_FOLDER_FULL : 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u32 chain_slots = LIMIT - c.short_by * cluster_slots;
        shape(chain_slots, chain_slots - c.free);
        std::vector<u8> before = snapshot();
        u8 r = apply(c.op, c.path, c.new_name);
        EXPECT_EQ(r, c.expect);
        if (r == FS_FOLDER_FULL) {
            EXPECT_TRUE(snapshot() == before) << "the refusal changed the volume";
        } else if (r == 0) {
            EXPECT_EQ(chain().size() * cluster_slots, LIMIT);
            Want kind = c.op == Op::make_folder ? Want::folder : Want::file;
            ASSERT_EQ(lookup(c.path, kind), FS_OK);
            std::u16string t = fixture::wide(c.path);
            EXPECT_EQ(kind == Want::folder ? fs_delete_folder(fixture::p(t)) : fs_delete_file(fixture::p(t)), FS_OK);
        }
    }
    shape(LIMIT, LIMIT);
    fatvol::detach();
    std::string report;
    EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
    EXPECT_EQ(fatvol::mdir_names(img.path, "/big").size(), LIMIT - 2);
}

// The FAT16 root holds its fixed entry count; past it the root is full.
TEST(FatFolderLimitRoot, Fat16RootHoldsItsFixedCount) {
    for (bool by_trifat : {true, false}) {
        SCOPED_TRACE(by_trifat ? "library format" : "mkfs.fat");
        fixture::Image img("rootlimit");
        ASSERT_TRUE(fatvol::make_volume_by(img.path, {true, by_trifat}));
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
        Volume& v = fixture::vol();
        const VolumeLayout& l = v.layout;
        u32 slots = l.root_sectors * 16;
        // Every slot but the last holds an 8.3 entry.
        std::vector<u8> root(l.root_sectors * 512, 0);
        for (u32 s = 0; s + 1 < slots; s++) {
            char name[16];
            snprintf(name, sizeof name, "R%07XTXT", s);
            memcpy(root.data() + s * 32, name, 11);
            root[s * 32 + 11] = ATTR_ARCHIVE;
        }
        ASSERT_EQ(disk_write(root.data(), l.root_start, 0, l.root_sectors), FS_OK);
        ASSERT_EQ(create_file("C:\\a long name.txt"), FS_FOLDER_FULL);
        ASSERT_EQ(create_file("C:\\LAST.TXT"), 0);
        std::vector<u8> before(l.data_start * 512), after(before.size());
        fat_sync_fsinfo(v);
        ASSERT_EQ(disk_read(before.data(), 0, 0, l.data_start), FS_OK);
        EXPECT_EQ(create_file("C:\\MORE.TXT"), FS_FOLDER_FULL);
        EXPECT_EQ(make_folder("C:\\MOREDIR"), FS_FOLDER_FULL);
        EXPECT_EQ(rename_file("C:\\LAST.TXT", "a longer name.txt"), FS_FOLDER_FULL);
        fat_sync_fsinfo(v);
        ASSERT_EQ(disk_read(after.data(), 0, 0, l.data_start), FS_OK);
        EXPECT_TRUE(after == before) << "a refusal changed the volume";
        fatvol::detach();
        std::string report;
        EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
        EXPECT_EQ(fatvol::mdir_names(img.path, "/").size(), slots);
    }
}

INSTANTIATE_TEST_SUITE_P(Fat, FatFolderLimit, ::testing::ValuesIn(fatvol::all_makers()),
                         [](const auto& info) { return fatvol::maker_name(info.param); });

}  // namespace

// A room search that grew its folder by one cluster and then found no second
// one gives the first back: the table is as it was.
TEST(FatCreateGrowth, ARunThatFindsNoSecondClusterGivesTheFirstBack) {
    for (bool fat16 : {true, false}) {
        SCOPED_TRACE(fat16 ? "FAT16" : "FAT32");
        fixture::Image img("growth");
        fixture::make_sparse(img.path, (fat16 ? fatvol::FAT16_SECTORS : fatvol::FAT32_SECTORS) * 512);
        ASSERT_EQ(fixture::run(std::string("mkfs.fat -s 1 -F ") + (fat16 ? "16 " : "32 ") + fixture::sh(img.path)), 0);
        // A folder whose one cluster (16 slots) is full: 14 files of 8.3
        // names, one slot each, whatever the temporary folder is called.
        ASSERT_TRUE(mt(img.path, "mmd -i IMG ::/d"));
        std::string files = fixture::temp_path("growth-files");
        std::filesystem::create_directories(files);
        std::string cmd = "mcopy -i IMG";
        for (int k = 0; k < 14; k++) {
            std::string name = files + "/E" + std::to_string(k);
            fixture::write_file(name, {});
            cmd += " " + fixture::sh(name);
        }
        ASSERT_TRUE(mt(img.path, cmd + " ::/d"));
        std::filesystem::remove_all(files);
        // A file that leaves one free cluster.
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
        u32 free_clusters = fat_count_free_clusters(fixture::vol());
        fixture::detach();
        std::string big = fatvol::host_file("big", (size_t)(free_clusters - 1) * 512);
        ASSERT_TRUE(mt(img.path, "mcopy -i IMG " + fixture::sh(big) + " ::/big.bin"));
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
        const Volume& v = fixture::vol();
        ASSERT_EQ(fat_count_free_clusters(fixture::vol()), 1u);
        // The FATs (and the FAT16 root); FSInfo's next-free hint may move.
        u32 fat_start = v.layout.fat_start, sectors = v.layout.data_start - fat_start;
        std::vector<u8> table(sectors * 512);
        ASSERT_EQ(disk_read(table.data(), fat_start, 0, sectors), FS_OK);

        EXPECT_EQ(create_file("C:\\d\\" + std::string(248, 'x')), FS_FAILED);  // 21 slots: two clusters
        std::vector<u8> after(table.size());
        ASSERT_EQ(disk_read(after.data(), fat_start, 0, sectors), FS_OK);
        // The search wrote (it grew the folder and gave the cluster back):
        // FAT entry 1 marks the volume in use until it is detached.
        u32 width = fat16 ? 2 : 4;
        for (u32 k = 0; k < v.layout.fat_count; k++)
            memcpy(&after[(size_t)k * v.layout.fat_size * 512 + width], &table[(size_t)k * v.layout.fat_size * 512 + width],
                   width);
        EXPECT_TRUE(after == table) << "the refused entry left clusters behind";
        EXPECT_EQ(create_file("C:\\d\\a long name.txt"), 0);  // 3 slots: one cluster
        fatvol::detach();
        std::string report;
        EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
        EXPECT_EQ(fatvol::mdir_names(img.path, "/d").size(), 15u);
    }
}
