// Path resolution: volume of a path, length check, joining and rename targets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "names/names.h"
#include "tests/support.h"

using fixture::p;
using fixture::read_file;
using fixture::run;
using fixture::sh;
using fixture::temp_path;
using fixture::utf8;

namespace {

std::u16string text_of(const u16* t) {
    std::u16string s;
    for (; *t != 0; t++) s += (char16_t)*t;
    return s;
}

// Sets the current folder for one test and restores it.
struct PathState : testing::Test {
    u16 saved_text[FOLDER_TEXT_UNITS];
    u8 saved_disk;
    FolderRef saved_folder;
    void SetUp() override {
        memcpy(saved_text, current_folder_text(), sizeof saved_text);
        saved_disk = current_folder_disk();
        saved_folder = current_folder_ref();
        set_folder(u"C:\\");
    }
    void TearDown() override { current_folder_set(saved_text, saved_disk, saved_folder); }
    // Only the text matters to the path functions: the disk and the folder
    // record stay as they are.
    static void set_folder(const std::u16string& folder) {
        ASSERT_LT(folder.size(), FOLDER_TEXT_UNITS);
        current_folder_set(p(folder), current_folder_disk(), current_folder_ref());
    }
    static std::u16string folder() { return text_of(current_folder_text()); }
    // The current folder's storage itself, for texts current_folder_set
    // would refuse.
    static u16* raw_folder() { return const_cast<u16*>(current_folder_text()); }
};

std::u16string repeat(const std::u16string& s, int n) {
    std::u16string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

}  // namespace

TEST_F(PathState, WeightLimits) {
    struct Case {
        std::u16string folder, path;
        u8 expected;
    } cases[] = {
        {u"C:\\", u"C:\\" + repeat(u"A", 255), 0},
        {u"C:\\", u"C:\\" + repeat(u"A", 256), 255},
        // Units are counted, whatever the script: a name of 255 Chinese
        // characters fits as one of 255 ASCII letters does.
        {u"C:\\", u"C:\\" + repeat(u"中", 255), 0},
        {u"C:\\", u"C:\\" + repeat(u"中", 256), 255},
        {u"C:\\", u"C:\\" + repeat(u"A", 200) + u"\\" + repeat(u"中", 54), 0},
        {u"C:\\", u"C:\\" + repeat(u"A", 200) + u"\\" + repeat(u"中", 55), 255},
        // A character beyond U+FFFF takes two units.
        {u"C:\\", u"C:\\" + repeat(u"\U0001F600", 127) + u"a", 0},
        {u"C:\\", u"C:\\" + repeat(u"\U0001F600", 128), 255},
        {u"C:\\", u"\\" + repeat(u"a", 255), 0},
        {u"C:\\", u"\\" + repeat(u"a", 256), 255},
        {u"C:\\", repeat(u"a", 255), 0},
        {u"C:\\", repeat(u"a", 256), 255},
        // Relative: the current folder counts ("DIR" and the backslash).
        {u"C:\\DIR", repeat(u"b", 251), 0},
        {u"C:\\DIR", repeat(u"b", 252), 255},
        {u"C:\\DIR", u"1" + repeat(u"b", 251), 255},  // a digit starts a relative name too
        {u"C:\\DIR", u"中" + repeat(u"b", 251), 255},  // so does any other character
        {u"C:\\DIR", u"中" + repeat(u"b", 250), 0},
    };
    for (const Case& c : cases) {
        set_folder(c.folder);
        EXPECT_EQ(check_path(p(c.path)), c.expected) << c.path.size() << " units in " << utf8(p(c.folder));
    }
    EXPECT_EQ(path_weight(p(u"A中\\b")), 4u);
    EXPECT_EQ(path_weight(p(u"")), 0u);
}

TEST_F(PathState, OverlongTextsAreMeasuredWithoutOverrun) {
    std::u16string huge = u"C:\\" + repeat(u"X", 100000);
    EXPECT_EQ(check_path(p(huge)), 255);
    EXPECT_EQ(check_path(p(huge.substr(3))), 255);

    // A current folder that fills its record without a terminator.
    for (u32 i = 0; i < FOLDER_TEXT_UNITS; i++) raw_folder()[i] = 'c';
    EXPECT_EQ(check_path(p(u"x")), 255);
    u16 out[600];
    EXPECT_FALSE(join_current_folder(p(u"x"), out, 600));
    EXPECT_TRUE(path_in_subfolder(p(u"x")));
}

TEST_F(PathState, DriveLetters) {
    struct Case {
        std::u16string path;
        u8 id;
    } cases[] = {
        {u"C:\\X", 0}, {u"c:\\X", 0}, {u"D:\\", 1}, {u"d:", 1}, {u"Z:\\", 23}, {u"z:\\", 23},
        {u"A:\\", 255}, {u"b:\\", 255}, {u"1:\\", 255}, {u"{:\\", 255}, {u"\u0143:\\", 255},
    };
    for (const Case& c : cases) {
        u8 id = 77;
        path_disk_id(p(c.path), &id);
        EXPECT_EQ(id, c.id) << utf8(p(c.path));
    }

    // A drive path is on its own drive, whatever the current folder's.
    set_folder(u"D:\\DIR");
    for (const char16_t* path : {u"c:\\FILE", u"C:\\FILE"}) {
        EXPECT_EQ(check_path(p(path)), 0);
        u8 id = 77;
        path_disk_id(p(path), &id);
        EXPECT_EQ(id, 0);
    }
    // Beyond the mounted disks: refused, the current folder untouched.
    set_folder(u"C:\\");
    EXPECT_EQ(check_path(p(u"D:\\FILE")), 255);
    EXPECT_EQ(check_path(p(u"A:\\FILE")), 255);
    EXPECT_EQ(folder(), u"C:\\");
}

TEST_F(PathState, DriveOfRootedAndRelativePathsComesFromTheCurrentFolder) {
    struct Case {
        std::u16string folder, path;
        u8 id;
    } cases[] = {
        {u"C:\\DIR", u"FILE", 0}, {u"d:\\DIR", u"\\FILE", 1}, {u"E:\\", u"", 2}, {u"", u"X", 255},
    };
    for (const Case& c : cases) {
        set_folder(c.folder);
        u8 id = 77;
        path_disk_id(p(c.path), &id);
        EXPECT_EQ(id, c.id);
    }
    // An empty path: nothing past its terminator is read.
    u16 empty[1] = {0};
    set_folder(u"C:\\");
    u8 id = 77;
    path_disk_id(empty, &id);
    EXPECT_EQ(id, 0);
}

TEST_F(PathState, JoinWithTheCurrentFolder) {
    struct Case {
        std::u16string folder, path, joined;
    } cases[] = {
        {u"C:\\DIR", u"FILE.TXT", u"C:\\DIR\\FILE.TXT"},
        {u"C:\\", u"FILE.TXT", u"C:\\FILE.TXT"},
        {u"C:\\A\\B", u"c\\d", u"C:\\A\\B\\c\\d"},
    };
    for (const Case& c : cases) {
        set_folder(c.folder);
        u16 out[FOLDER_TEXT_UNITS];
        ASSERT_TRUE(join_current_folder(p(c.path), out, FOLDER_TEXT_UNITS));
        EXPECT_EQ(text_of(out), c.joined);
    }
    set_folder(u"C:\\DIR");
    u16 out[16];
    EXPECT_TRUE(join_current_folder(p(u"ABCDEFGH"), out, 16));  // 15 units and the terminator
    EXPECT_FALSE(join_current_folder(p(u"ABCDEFGHI"), out, 16));
    EXPECT_EQ(out[0], 0);
}

TEST_F(PathState, InSubfolder) {
    struct Case {
        std::u16string folder, path;
        bool expected;
    } cases[] = {
        {u"C:\\DIR", u"FILE.TXT", true},
        {u"C:\\", u"FILE.TXT", false},
        {u"C:\\", u"SUB\\FILE.TXT", true},
        {u"C:\\DIR", u"C:\\FILE.TXT", false},
        {u"C:\\", u"c:\\DIR\\FILE.TXT", true},
        {u"C:\\DIR", u"\\FILE.TXT", false},
        {u"C:\\DIR", u"\\DIR\\FILE.TXT", true},
        {u"C:\\DIR", u"1.TXT", true},  // names starting with a digit are relative
        {u"C:\\DIR", u"中.TXT", true},
        {u"C:\\", u"中.TXT", false},
    };
    for (const Case& c : cases) {
        set_folder(c.folder);
        EXPECT_EQ(path_in_subfolder(p(c.path)), c.expected) << utf8(p(c.folder)) << " + " << utf8(p(c.path));
    }
}

TEST_F(PathState, RenameTarget) {
    struct Case {
        std::u16string path, new_path, target;
    } cases[] = {
        {u"C:\\DIR\\OLD.TXT", u"D:\\X\\NEW.TXT", u"C:\\DIR\\NEW.TXT"},
        {u"OLD.TXT", u"NEW.TXT", u"NEW.TXT"},
        {u"C:\\OLD.TXT", u"NEW.TXT", u"C:\\NEW.TXT"},
        {u"OLD.TXT", u"SUB\\NEW.TXT", u"NEW.TXT"},
        {u"\\A\\OLD", u"新", u"\\A\\新"},
    };
    for (const Case& c : cases) {
        u16 out[FOLDER_TEXT_UNITS];
        ASSERT_TRUE(rename_target(out, p(c.path), p(c.new_path), FOLDER_TEXT_UNITS));
        EXPECT_EQ(text_of(out), c.target);
    }
    u16 out[12];
    out[11] = 0xBEEF;
    EXPECT_TRUE(rename_target(out, p(u"C:\\DIR\\OLD"), p(u"NEW"), 11));  // 10 units and the terminator
    EXPECT_FALSE(rename_target(out, p(u"C:\\DIR\\OLD"), p(u"NEWX"), 11));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[11], 0xBEEF);
}

TEST_F(PathState, RelativePathUpperCasesTheCurrentFolder) {
    set_folder(u"c:\\dir\\sub\u0161");
    EXPECT_EQ(check_path(p(u"C:\\x")), 0);
    EXPECT_EQ(folder(), u"c:\\dir\\sub\u0161");  // an absolute path leaves it alone
    EXPECT_EQ(check_path(p(u"\\x")), 0);
    EXPECT_EQ(folder(), u"c:\\dir\\sub\u0161");
    EXPECT_EQ(check_path(p(u"file.txt")), 0);
    EXPECT_EQ(folder(), u"C:\\DIR\\SUB\u0161");
}

// Splitting a path keeps a root prefix with the parent; dropping the last
// component keeps a root's backslash; a relative path's parent is the
// current folder; every form has a full path.
TEST_F(PathState, SplittingDroppingAndFullPaths) {
    set_folder(u"C:\\CUR");
    struct Case {
        std::u16string path, parent, name, dropped, child, full;
    } cases[] = {
        {u"C:\\A", u"C:\\", u"A", u"C:\\", u"A", u"C:\\A"},
        {u"C:\\A\\B", u"C:\\A", u"B", u"C:\\A", u"B", u"C:\\A\\B"},
        {u"\\A", u"\\", u"A", u"\\", u"A", u"C:\\A"},
        {u"\\A\\B", u"\\A", u"B", u"\\A", u"B", u"C:\\A\\B"},
        {u"A", u"C:\\CUR", u"A", u"A", u"", u"C:\\CUR\\A"},
        {u"A\\B", u"A", u"B", u"A", u"B", u"C:\\CUR\\A\\B"},
        {u"C:\\A\\", u"C:\\A", u"", u"C:\\A", u"", u"C:\\A\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(p(c.path)));
        u16* name;
        const u16* parent;
        ASSERT_TRUE(path_split(p(c.path), name, parent));
        EXPECT_EQ(text_of(parent), c.parent);
        EXPECT_EQ(text_of(name), c.name);
        u16 text[FOLDER_TEXT_UNITS], child[FOLDER_TEXT_UNITS];
        utf16_copy(p(c.path), text);
        path_drop_last(text, child);
        EXPECT_EQ(text_of(text), c.dropped);
        EXPECT_EQ(text_of(child), c.child);
        u16 full[FOLDER_TEXT_UNITS];
        ASSERT_TRUE(path_full(p(c.path), full, FOLDER_TEXT_UNITS));
        EXPECT_EQ(text_of(full), c.full);
    }
    // A path that does not fit a path text is refused whole.
    u16* name;
    const u16* parent;
    EXPECT_FALSE(path_split(p(u"C:\\" + repeat(u"x", FOLDER_TEXT_UNITS)), name, parent));
    u16 out[8];
    EXPECT_TRUE(path_join(p(u"C:\\"), p(u"ABCD"), out, 8));  // 7 units and the terminator
    EXPECT_EQ(text_of(out), u"C:\\ABCD");
    EXPECT_FALSE(path_join(p(u"C:\\D"), p(u"ABC"), out, 8));
    EXPECT_FALSE(path_full(p(u"\\ABCDEFGH"), out, 8));
}

// The names no entry may take, in either engine.
TEST(PathNames, NamesNoEntryMayTake) {
    struct Case {
        std::u16string name;
        bool valid;
    } cases[] = {
        {u"a.txt", true},          {u"中文", true},        {u"a b", true},
        {std::u16string(255, u'n'), true},
        {u"", false},              {u".", false},          {u"..", false},
        {u"name.", false},         {u"name ", false},      {u"a*b", false},
        {u"a:b", false},           {u"a\\b", false},       {u"a\x1f", false},
        {u"a\x7f", false},         {std::u16string(256, u'n'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(name_is_valid(p(c.name)), c.valid) << utf8(p(c.name));
    EXPECT_TRUE(is_dot_name(p(u".")));
    EXPECT_TRUE(is_dot_name(p(u"..")));
    EXPECT_FALSE(is_dot_name(p(u"...")));
    EXPECT_FALSE(is_dot_name(p(u".a")));
}
