// The File API's own checks: volume choice, path length, handle range, and
// the result codes callers see at the edges.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>

#include "api/fs.h"
#include "disk/core.h"
#include "tests/support.h"

using namespace fixture;

namespace {

// A fresh FAT32 volume holding C:\F.TXT (10 bytes) and the folder C:\DIR.
struct ApiVolume {
    Image img{"api", 100ull << 20};
    ApiVolume() {
        EXPECT_EQ(disk_attach(0, img.path.c_str()), FS_OK);
        // The sector count is 100 MiB / 512 = 204800, the value EdgeCases later reads back as the
        // capacity.
        EXPECT_EQ(fs_format('C', FS_KIND_FAT32, (u32)(100ull << 20) / 512), FS_OK);
        fs_mount_all();
        EXPECT_EQ(fs_create_file(p(wide("C:\\F.TXT"))), FS_OK);
        u8 h = fs_open(p(wide("C:\\F.TXT")));
        // Handles run from 0 to 3, so any value of 4 or more is a result code rather than a
        // handle.
        EXPECT_LT(h, 4);
        EXPECT_EQ(fs_write(h, "0123456789", 10), 10u);
        EXPECT_EQ(fs_close(h), FS_OK);
        EXPECT_EQ(fs_make_folder(p(wide("C:\\DIR"))), FS_OK);
    }
};

// The weight counts only the units after "C:\". 255 A's is the longest path accepted and 256 is
// refused, as the EdgeCases table expects.
std::u16string long_path(size_t weight) { return wide("C:\\") + std::u16string(weight, u'A'); }

}  // namespace

TEST(FileApi, EdgeCases) {
    ApiVolume v;
    const std::u16string too_long = long_path(256);
    const std::u16string longest = long_path(255);
    EntryInfo info;
    u32 cap = 0, free_sectors = 0;
    u16 name[600];
    u8 attr;

    // Each call is cast to u32 so that u8 handles, status codes and byte counts all compare
    // against one expect value.
    struct Case {
        const char* name;
        std::function<u32()> call;
        u32 expect;
    };
    // The cases run in order on one volume. The two format cases come before the last case, which
    // creates a file at the longest path.
    const Case cases[] = {
        {"create: path of weight 256", [&] { return (u32)fs_create_file(p(too_long)); }, FS_PATH_TOO_LONG},
        {"make folder: path of weight 256", [&] { return (u32)fs_make_folder(p(too_long)); }, FS_PATH_TOO_LONG},
        {"open: path of weight 256", [&] { return (u32)fs_open(p(too_long)); }, FS_PATH_TOO_LONG},
        {"delete: path of weight 256", [&] { return (u32)fs_delete_file(p(too_long)); }, FS_PATH_TOO_LONG},
        {"delete folder: path of weight 256", [&] { return (u32)fs_delete_folder(p(too_long)); }, FS_PATH_TOO_LONG},
        {"change folder: path of weight 256", [&] { return (u32)fs_change_folder(p(too_long), 0); },
         FS_PATH_TOO_LONG},
        {"file info: path of weight 256", [&] { return (u32)fs_file_info(p(too_long), 1, &info); },
         FS_PATH_TOO_LONG},
        {"rename: target of weight 256",
         [&] { return (u32)fs_rename_file(p(wide("C:\\F.TXT")), p(too_long.substr(3))); }, FS_PATH_TOO_LONG},
        {"rename: 256 Chinese characters",
         [&] { return (u32)fs_rename_file(p(wide("C:\\F.TXT")), p(std::u16string(256, u'中'))); },
         FS_PATH_TOO_LONG},
        {"open: missing file", [&] { return (u32)fs_open(p(wide("C:\\NONE.TXT"))); }, FS_FAILED},
        {"open: a root", [&] { return (u32)fs_open(p(wide("C:\\"))); }, FS_FAILED},
        {"open: a folder", [&] { return (u32)fs_open(p(wide("C:\\DIR"))); }, FS_FAILED},
        {"open: another drive letter", [&] { return (u32)fs_open(p(wide("D:\\F.TXT"))); }, FS_FAILED},
        {"create: another drive letter", [&] { return (u32)fs_create_file(p(wide("E:\\X"))); }, FS_NO_VOLUME},
        {"create: letter outside C..Z", [&] { return (u32)fs_create_file(p(wide("A:\\X"))); }, FS_NO_VOLUME},
        {"read: handle 4", [&] { return fs_read(4, name, 10); }, FS_HANDLE_NOT_OPEN},
        {"read: handle 200", [&] { return fs_read(200, name, 10); }, FS_HANDLE_NOT_OPEN},
        {"write: handle 255", [&] { return fs_write(255, name, 10); }, FS_HANDLE_NOT_OPEN},
        {"seek: handle 9", [&] { return (u32)fs_seek(9, 0, 0); }, FS_FAILED},
        {"close: handle 4", [&] { return (u32)fs_close(4); }, FS_NOT_OPEN},
        {"release: handle 0 not open", [&] { return (u32)fs_release(0); }, FS_NOT_OPEN},
        {"volume info: g", [&] { return (u32)fs_volume_info('g', &cap, &free_sectors); }, FS_FAILED},
        {"volume info: D (nothing mounted)", [&] { return (u32)fs_volume_info('D', &cap, &free_sectors); },
         FS_FAILED},
        {"read dir: disk 1", [&] { return (u32)fs_read_dir(1, name, 0, &attr); }, FS_FAILED},
        {"read dir: disk 77", [&] { return (u32)fs_read_dir(77, name, 0, &attr); }, FS_FAILED},
        {"find: another letter", [&] { return (u32)fs_find(p(wide("F:\\F.TXT")), 0, name); }, FS_NOT_FOUND},
        {"format: kind 5", [&] { return (u32)fs_format('C', 5, 1000); }, FS_OK},
        {"format: larger than the medium", [&] { return (u32)fs_format('C', 0, 300000); }, FS_BAD_CAPACITY},
        {"longest path passes the length check", [&] { return (u32)fs_create_file(p(longest)); }, FS_OK},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags any failure with the case's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expect);
    }
    // Neither the refused format nor kind 5 changed the volume.
    EXPECT_EQ(fs_volume_info('c', &cap, &free_sectors), FS_OK);
    // The capacity is reported in sectors and still equals the 204800 given to the format.
    EXPECT_EQ(cap, (u32)(100ull << 20) / 512);
    // A lower-case path still finds F.TXT.
    u8 h = fs_open(p(wide("c:\\f.txt")));
    ASSERT_LT(h, 4);
    char buf[16] = {};
    // Asking for 16 bytes returns only the file's 10. The zeroed buffer supplies the terminator
    // that EXPECT_STREQ needs.
    EXPECT_EQ(fs_read(h, buf, sizeof buf), 10u);
    EXPECT_STREQ(buf, "0123456789");
    EXPECT_EQ(fs_release(h), FS_OK);
    // Detached before the peer checker reads the image file.
    detach();
    std::string report;
    EXPECT_TRUE(fsck_fat_clean(v.img.path, &report)) << report;
}

TEST(FileApi, HandlesAndSeeking) {
    ApiVolume v;
    const auto f = wide("C:\\F.TXT");
    u8 h[4];
    // Handles come out lowest first, so the four opens get 0..3 and a fifth gets FS_NO_HANDLE.
    for (u8 i = 0; i < 4; i++) {
        h[i] = fs_open(p(f));
        EXPECT_EQ(h[i], i);
    }
    EXPECT_EQ(fs_open(p(f)), FS_NO_HANDLE);
    // The file is open on other handles: a write through any of them is
    // refused, the first opened included.
    EXPECT_TRUE(entry_open_elsewhere(0, open_files[h[1]].entry, h[1]));
    EXPECT_EQ(fs_write(h[1], "x", 1), (u32)FS_SHARED_OR_EMPTY);
    EXPECT_EQ(fs_write(h[0], "x", 1), (u32)FS_SHARED_OR_EMPTY);
    EXPECT_EQ(fs_close(h[2]), FS_OK);
    EXPECT_EQ(fs_close(h[2]), FS_NOT_OPEN);
    EXPECT_EQ(fs_open(p(f)), 2);  // the lowest free handle
    // For a 10-byte file, these expectations fix which seeks are taken. From the start, 9 is taken
    // and 10 refused; from the end, 0 and -10 are taken and -11 refused; whence 3 is refused as no
    // mode.
    EXPECT_EQ(fs_seek(h[0], 10, 0), FS_OUTSIDE_FILE);
    EXPECT_EQ(fs_seek(h[0], 9, 0), FS_OK);
    EXPECT_EQ(fs_seek(h[0], 1, 1), FS_OUTSIDE_FILE);
    EXPECT_EQ(fs_seek(h[0], 0, 2), FS_OK);
    EXPECT_EQ(fs_seek(h[0], 0, 1), FS_OUTSIDE_FILE);
    EXPECT_EQ(fs_seek(h[0], -11, 2), FS_OUTSIDE_FILE);
    EXPECT_EQ(fs_seek(h[0], -10, 2), FS_OK);
    EXPECT_EQ(fs_seek(h[0], -1, 1), FS_OUTSIDE_FILE);
    EXPECT_EQ(fs_seek(h[0], 0, 3), FS_FAILED);
    char c = 0;
    // The last accepted seek was -10 from the end, and the read shows it landed on byte 0.
    EXPECT_EQ(fs_read(h[0], &c, 1), 1u);
    EXPECT_EQ(c, '0');
    for (u8 i = 0; i < 4; i++) EXPECT_EQ(fs_release(h[i]), FS_OK);
    // After a remount every handle is free again.
    u8 k = fs_open(p(f));
    EXPECT_EQ(k, 0);
    // fs_mount_all frees every handle, so k, opened just before, reads as not open.
    fs_mount_all();
    EXPECT_EQ(fs_read(k, &c, 1), (u32)FS_HANDLE_NOT_OPEN);
}

TEST(FileApi, AnUnmountedDiskFailsEveryOperationCleanly) {
    // Nothing mounts on C, so every call below fails before it writes.
    Image img("unmounted", 8ull << 20);  // all zeros: no boot sector
    ASSERT_EQ(disk_attach(0, img.path.c_str()), FS_OK);
    fs_mount_all();
    EntryInfo info;
    u16 name[600];
    u8 attr;
    u32 a, b;
    EXPECT_EQ(fs_create_file(p(wide("C:\\X"))), FS_NO_VOLUME);
    EXPECT_EQ(fs_make_folder(p(wide("C:\\X"))), FS_NO_VOLUME);
    EXPECT_EQ(fs_open(p(wide("C:\\X"))), FS_FAILED);
    // A relative path also gives FS_NO_VOLUME, as the current folder lies on no volume.
    EXPECT_EQ(fs_delete_file(p(wide("X"))), FS_NO_VOLUME);
    EXPECT_EQ(fs_move(p(wide("C:\\X")), 1, p(wide("C:\\Y"))), FS_NO_VOLUME);
    // Null paths give FS_FAILED where real paths give FS_NO_VOLUME.
    EXPECT_EQ(fs_move(nullptr, 1, nullptr), FS_FAILED);
    EXPECT_EQ(fs_change_folder(nullptr, 1), FS_NO_VOLUME);
    EXPECT_EQ(fs_list_current(name, 0, &info), FS_FAILED);
    EXPECT_EQ(fs_read_dir(0, name, 0, &attr), FS_FAILED);
    EXPECT_EQ(fs_volume_info('C', &a, &b), FS_FAILED);
    // File info reports FS_NO_ENTRY rather than FS_NO_VOLUME.
    EXPECT_EQ(fs_file_info(p(wide("C:\\X")), 1, &info), FS_NO_ENTRY);
    detach();
    // Nothing was written.
    auto data = read_file(img.path);
    // Counting zero bytes equal to the size means every byte of the image is still zero.
    EXPECT_EQ(std::count(data.begin(), data.end(), 0), (long)data.size());
}

// The current folder never names a folder that is gone: a rename of it or of
// an ancestor carries its text along, a deletion moves it to the root.
TEST(FileApi, CurrentFolderFollowsRenameAndDelete) {
    ApiVolume v;
    ASSERT_EQ(fs_make_folder(p(wide("C:\\DIR\\Inner"))), FS_OK);
    ASSERT_EQ(fs_create_file(p(wide("C:\\DIR\\Inner\\x.txt"))), FS_OK);
    ASSERT_EQ(fs_change_folder(p(wide("C:\\DIR\\Inner")), 0), FS_OK);

    // The current folder's text takes the new name as typed, "Outer".
    ASSERT_EQ(fs_rename_folder(p(wide("C:\\DIR")), p(wide("Outer"))), FS_OK);
    EXPECT_EQ(utf8(current_folder_text()), "C:\\Outer\\Inner");
    u16 name[600];
    EntryInfo info;
    ASSERT_EQ(fs_list_current(name, 0, &info), FS_OK);
    // The listing gives the folder part in capitals and the entry name as stored.
    EXPECT_EQ(utf8(name), "C:\\OUTER\\INNER\\x.txt");

    ASSERT_EQ(fs_rename_folder(p(wide("C:\\Outer\\Inner")), p(wide("In2"))), FS_OK);
    EXPECT_EQ(utf8(current_folder_text()), "C:\\Outer\\In2");
    ASSERT_EQ(fs_list_current(name, 0, &info), FS_OK);

    // The relative name resolves against the current folder, C:\Outer\In2.
    ASSERT_EQ(fs_delete_file(p(wide("x.txt"))), FS_OK);
    ASSERT_EQ(fs_delete_folder(p(wide("C:\\Outer\\In2"))), FS_OK);
    // Deleting the current folder moves it to the root, where a step up with fs_change_folder
    // reports FS_AT_ROOT.
    EXPECT_EQ(utf8(current_folder_text()), "C:\\");
    EXPECT_EQ(fs_change_folder(nullptr, 1), FS_AT_ROOT);
    ASSERT_EQ(fs_list_current(name, 0, &info), FS_OK);
    detach();
    std::string report;
    EXPECT_TRUE(fsck_fat_clean(v.img.path, &report)) << report;
}

namespace {

// Gathers every line the library hands to collect_message; each use clears it first.
std::string messages;
void collect_message(const char* text) { messages += text; }

}  // namespace

// The library's own console line goes to the output function a client set,
// and nowhere else; without one it is printed on standard output.
TEST(FileApi, LibraryLinesGoToTheChosenOutput) {
    ApiVolume v;
    u16 name[600];
    EntryInfo info;
    // The expected line carries the mounted volume's data_start.
    const std::string line = "CORE[disk_id].SectorNum=" + std::to_string(vol().layout.data_start) + "\n";

    messages.clear();
    fs_set_message_output(collect_message);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fs_list_current(name, 0, &info), FS_OK);
    // With a collector installed, nothing reaches standard output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(messages, line);

    fs_set_message_output(nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fs_list_current(name, 0, &info), FS_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
    // messages is unchanged, so the removed collector was not called again.
    EXPECT_EQ(messages, line);
}
