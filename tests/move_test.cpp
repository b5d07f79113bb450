// Moves into other folders through fs_move on every kind: what moves, what
// stays, what is refused, and what the peers and the library's own check
// read afterwards.
#include <gtest/gtest.h>

#include "api/fs.h"
#include "disk/core.h"
#include "tests/kind_volume.h"

using namespace fixture;

namespace {

std::u16string c(const std::string& path) { return wide("C:\\" + path); }

void make_file(const std::string& path, const std::vector<uint8_t>& data) {
    ASSERT_EQ(fs_create_file(p(c(path))), FS_OK) << path;
    u8 h = fs_open(p(c(path)));
    ASSERT_LT(h, HANDLE_COUNT);
    if (!data.empty()) {
        ASSERT_EQ(fs_write(h, data.data(), (u32)data.size()), data.size());
    }
    ASSERT_EQ(fs_close(h), FS_OK);
}

std::vector<uint8_t> read_whole(const std::string& path) {
    EntryInfo info{};
    if (fs_file_info(p(c(path)), 1, &info) != FS_OK) return {9};
    std::vector<uint8_t> out(info.size);
    u8 h = fs_open(p(c(path)));
    if (h >= HANDLE_COUNT) return {9};
    if (info.size) {
        EXPECT_EQ(fs_read(h, out.data(), info.size), info.size);
    }
    fs_release(h);
    return out;
}

// The findings of the library's own check, one a line.
std::string findings() {
    std::string text;
    uint32_t count = 0;
    auto add = [](void* context, const char* path, const char* problem, uint8_t) {
        *static_cast<std::string*>(context) += std::string(path ? path : "volume") + ": " + problem + "\n";
    };
    EXPECT_EQ(fs_check('C', add, &text, &count), FS_OK);
    return text;
}

class Move : public KindVolume {};

}  // namespace

// Files and folders move into other folders, to the root and out of it,
// keeping their data, attribute bits and times; a folder's contents come
// along; fsck and the peers see the tree as the library does.
TEST_P(Move, EntriesMoveWithTheirContents) {
    std::vector<uint8_t> f = pattern(70000, 1), g = pattern(5000, 2), h = pattern(3, 3);
    ASSERT_EQ(fs_make_folder(p(c("A"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(c("A\\sub"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(c("A\\sub\\deeper"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(c("B"))), FS_OK);
    make_file("A\\f.txt", f);
    make_file("A\\sub\\g.bin", g);
    make_file("A\\sub\\deeper\\h", h);
    make_file("top.txt", h);
    ASSERT_EQ(fs_set_attributes(p(c("A\\f.txt")), 1, 0x21), FS_OK);
    ASSERT_EQ(fs_set_times(p(c("A\\f.txt")), 1, 1600000000), FS_OK);
    EntryInfo before{}, after{};
    ASSERT_EQ(fs_file_info(p(c("A\\f.txt")), 1, &before), FS_OK);

    struct Step {
        const char* from;
        u8 file_flag;
        const char* to;
    } steps[] = {
        {"A\\f.txt", 1, "B\\a file moved under a long name.txt"},
        {"A\\sub", 0, "B\\sub moved"},               // a folder with a folder in it, into a sibling
        {"B\\sub moved\\deeper", 0, "deeper at the root"},  // out to the root
        {"top.txt", 1, "deeper at the root\\TOP.TXT"},      // from the root into a folder
        {"deeper at the root", 0, "A\\back down"},          // from the root into a folder
        {"B\\sub moved\\g.bin", 1, "B\\g renamed.bin"},      // within its folder: a rename
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.from) + " -> " + s.to);
        ASSERT_EQ(fs_move(p(c(s.from)), s.file_flag, p(c(s.to))), FS_OK);
        EntryInfo info{};
        EXPECT_EQ(fs_file_info(p(c(s.from)), s.file_flag, &info), FS_NO_ENTRY);
        EXPECT_EQ(fs_file_info(p(c(s.to)), s.file_flag, &info), FS_OK);
    }
    ASSERT_EQ(fs_file_info(p(c("B\\a file moved under a long name.txt")), 1, &after), FS_OK);
    EXPECT_EQ(after.attr, before.attr);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(std::make_tuple(after.modify_year, after.modify_month, after.modify_day, after.modify_hour,
                              after.modify_minute, after.modify_second),
              std::make_tuple(before.modify_year, before.modify_month, before.modify_day, before.modify_hour,
                              before.modify_minute, before.modify_second));
    EXPECT_TRUE(read_whole("B\\a file moved under a long name.txt") == f);
    EXPECT_TRUE(read_whole("B\\g renamed.bin") == g);
    EXPECT_TRUE(read_whole("A\\back down\\h") == h);
    EXPECT_TRUE(read_whole("A\\back down\\TOP.TXT") == h);
    EXPECT_EQ(findings(), "");

    const std::set<std::string> tree = {"A", "A/back down", "A/back down/h", "A/back down/TOP.TXT", "B",
                                        "B/a file moved under a long name.txt", "B/sub moved", "B/g renamed.bin"};
    detach();
    clean();
    std::set<std::string> seen;
    for (const auto& e : sleuthkit_tree(img->path, GetParam().exfat ? "exfat" : "fat")) seen.insert(e.first);
    EXPECT_EQ(seen, tree);
    // fsck.fat holds every moved folder's ".." against its parent (0 for a
    // child of the root), as the library's check does above.
    if (!GetParam().exfat) {
        EXPECT_TRUE(peer_read(sh("B/g renamed.bin")) == g);
    }
    ASSERT_TRUE(attach_and_mount(img->path));
}

// What a move cannot do is refused before anything is written.
TEST_P(Move, RefusalsChangeNothing) {
    ASSERT_EQ(fs_make_folder(p(c("A"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(c("A\\sub"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(c("B"))), FS_OK);
    make_file("A\\f.txt", pattern(100, 1));
    make_file("B\\taken", {});
    ASSERT_EQ(fs_make_folder(p(c("B\\folder taken"))), FS_OK);
    const std::string long_name(255, 'x');
    struct Case {
        const char* what;
        std::u16string from;
        u8 file_flag;
        std::u16string to;
        u8 code;
    } cases[] = {
        {"a folder into itself", c("A"), 0, c("A\\A"), FS_INTO_ITSELF},
        {"a folder below itself", c("A"), 0, c("A\\sub\\x"), FS_INTO_ITSELF},
        {"below itself, another spelling", c("a"), 0, wide("\\A\\SUB\\x"), FS_INTO_ITSELF},
        {"onto a file", c("A\\f.txt"), 1, c("B\\TAKEN"), FS_RENAME_FILE_EXISTS},
        {"onto a folder", c("A\\f.txt"), 1, c("B\\folder taken"), FS_RENAME_FILE_EXISTS},
        {"a folder onto a file", c("A\\sub"), 0, c("B\\taken"), FS_RENAME_FOLDER_EXISTS},
        {"onto itself in another case", c("A\\f.txt"), 1, c("A\\F.TXT"), FS_RENAME_FILE_EXISTS},
        {"into a missing folder", c("A\\f.txt"), 1, c("nowhere\\f.txt"), FS_NO_PARENT},
        {"into a file", c("A\\f.txt"), 1, c("B\\taken\\f.txt"), FS_NO_PARENT},
        {"a missing file", c("A\\none"), 1, c("B\\none"), FS_RENAME_NO_FILE},
        {"a folder asked for as a file", c("A\\sub"), 1, c("B\\sub"), FS_RENAME_NO_FILE},
        {"a missing folder", c("A\\none"), 0, c("B\\none"), FS_RENAME_NO_FOLDER},
        {"the root", c(""), 0, c("B\\root"), FS_RENAME_NO_FOLDER},
        {"to the root itself", c("A\\sub"), 0, c(""), FS_RENAME_FOLDER_EXISTS},
        {"another volume", c("A\\f.txt"), 1, wide("D:\\f.txt"), FS_OTHER_VOLUME},
        {"a bad name", c("A\\f.txt"), 1, c("B\\a:b"), FS_BAD_NAME},
        {"a trailing dot", c("A\\f.txt"), 1, c("B\\f."), FS_BAD_NAME},
        {"a path too long", c("A\\f.txt"), 1, c("B\\" + long_name), FS_PATH_TOO_LONG},
        {"no new path", c("A\\f.txt"), 1, u"", FS_BAD_NAME},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(fs_move(p(k.from), k.file_flag, p(k.to)), k.code);
    }
    // A file open on a handle stays where it is until it is closed.
    u8 h = fs_open(p(c("A\\f.txt")));
    ASSERT_LT(h, HANDLE_COUNT);
    EXPECT_EQ(fs_move(p(c("A\\f.txt")), 1, p(c("B\\f.txt"))), FS_RENAME_FILE_OPEN);
    ASSERT_EQ(fs_close(h), FS_OK);
    EntryInfo info{};
    EXPECT_EQ(fs_file_info(p(c("A\\f.txt")), 1, &info), FS_OK);
    EXPECT_EQ(fs_file_info(p(c("A\\sub")), 0, &info), FS_OK);
    EXPECT_EQ(findings(), "");
    detach();
    clean();
    ASSERT_TRUE(attach_and_mount(img->path));
}

// Relative paths start at the current folder, and the current folder
// follows a folder moved above it; a file open inside a moved folder goes
// on writing where it was.
TEST_P(Move, CurrentFolderAndOpenFilesFollow) {
    ASSERT_EQ(fs_make_folder(p(c("A"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(c("A\\in"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(c("B"))), FS_OK);
    make_file("A\\in\\open.bin", {});
    make_file("A\\in\\rel.txt", pattern(10, 4));
    ASSERT_EQ(fs_change_folder(p(c("A\\in")), 0), FS_OK);
    u8 h = fs_open(p(wide("open.bin")));
    ASSERT_LT(h, HANDLE_COUNT);
    std::vector<uint8_t> data = pattern(100000, 5);
    ASSERT_EQ(fs_write(h, data.data(), 50000), 50000u);
    ASSERT_EQ(fs_move(p(c("A")), 0, p(c("B\\A moved"))), FS_OK);
    ASSERT_EQ(fs_write(h, data.data() + 50000, 50000), 50000u);
    ASSERT_EQ(fs_close(h), FS_OK);
    u16 name[600];
    EntryInfo info{};
    ASSERT_EQ(fs_list_current(name, 0, &info), FS_OK);
    // The listing shows the current folder upper-cased.
    EXPECT_EQ(utf8(name).rfind("C:\\B\\A MOVED\\IN\\", 0), 0u) << utf8(name);
    // A relative move: out of the current folder into its parent.
    EXPECT_EQ(fs_move(p(wide("rel.txt")), 1, p(wide("\\B\\A moved\\rel.txt"))), FS_OK);
    EXPECT_TRUE(read_whole("B\\A moved\\rel.txt") == pattern(10, 4));
    EXPECT_TRUE(read_whole("B\\A moved\\in\\open.bin") == data);
    EXPECT_EQ(fs_change_folder(p(wide("")), 1), FS_OK);
    EXPECT_EQ(fs_file_info(p(wide("rel.txt")), 1, &info), FS_OK);
    EXPECT_EQ(findings(), "");
    detach();
    clean();
    ASSERT_TRUE(attach_and_mount(img->path));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Move, ::testing::ValuesIn(KINDS), kind_name);
