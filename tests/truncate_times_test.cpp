// Setting a file's length (fs_truncate), an entry's modification time
// (fs_set_times) and its attribute bits (fs_set_attributes) on FAT16, FAT32
// and exFAT volumes made by the peers over images full of stale bytes,
// checked with fsck, mtools and sleuthkit: the clusters a shorter file gives
// back, the zeros a longer one reads, a volume too full for the growth, and
// times and attributes as the peers read them.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/kind_volume.h"

using namespace fixture;

namespace {

// 2024-02-29 13:45:58 UTC: a leap day and an even second, which FAT keeps.
constexpr int64_t SET_MOMENT = 1709214358;

using TruncateTimes = KindVolume;

// Each case truncates a file of `from` bytes to `to` bytes through a handle
// whose position stands at `position`; the file then holds its first bytes
// and zeros after them.
struct Step {
    const char* name;
    u32 from, to, position;
};

TEST_P(TruncateTimes, SetsLengthsThatEveryReaderAgreesOn) {
    const Step steps[] = {
        {"shrink inside a cluster", 5000, 4999, 0},
        {"shrink across clusters", 70000, 1000, 60000},
        {"shrink to nothing", 9000, 0, 9000},
        {"grow an empty file", 0, 12345, 0},
        {"grow inside its last cluster", 100, 300, 50},
        {"grow across many clusters", 3000, 200000, 3000},
        {"same length", 777, 777, 10},
    };
    u32 free_before = free_sectors();
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        std::string name = "T" + std::to_string(n++) + ".BIN";
        std::vector<uint8_t> data = pattern(s.from, n);
        put(name, data);
        u8 h = fs_open(p(at_root(name)));
        ASSERT_LT(h, HANDLE_COUNT);
        u8 seek = s.position == s.from ? fs_seek(h, 0, 2) : fs_seek(h, (i32)s.position, 0);
        ASSERT_EQ(seek, FS_OK);
        ASSERT_EQ(fs_truncate(h, s.to), FS_OK);
        // The length is stored at once: a lookup sees it while the handle is open.
        EntryInfo info{};
        ASSERT_EQ(fs_file_info(p(at_root(name)), 1, &info), FS_OK);
        EXPECT_EQ(info.size, s.to);
        ASSERT_EQ(fs_close(h), FS_OK);
        data.resize(s.to, 0);
        EXPECT_TRUE(get(name) == data);
        check_with_peers(name, data);
        ASSERT_EQ(fs_delete_file(p(at_root(name))), FS_OK);
    }
    // Every cluster taken and given back on the way is free again.
    EXPECT_EQ(free_sectors(), free_before);
}

// The handle goes on after a truncate: writes at its position, reads of the
// new length, another truncate.
TEST_P(TruncateTimes, HandleWorksOnAfterTruncating) {
    std::vector<uint8_t> data = pattern(50000, 3);
    put("WORK.BIN", data);
    u8 h = fs_open(p(at_root("WORK.BIN")));
    ASSERT_LT(h, HANDLE_COUNT);
    ASSERT_EQ(fs_truncate(h, 20000), FS_OK);
    // The position was 0; a write at the end now lands at 20000.
    ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
    std::vector<uint8_t> tail = pattern(3000, 4);
    ASSERT_EQ(fs_write(h, tail.data(), (u32)tail.size()), tail.size());
    // Grown past what was written, then written past the zeros.
    ASSERT_EQ(fs_truncate(h, 90000), FS_OK);
    ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
    ASSERT_EQ(fs_write(h, tail.data(), (u32)tail.size()), tail.size());
    std::vector<uint8_t> got(93000);
    ASSERT_EQ(fs_seek(h, 0, 0), FS_OK);
    ASSERT_EQ(fs_read(h, got.data(), (u32)got.size()), got.size());
    ASSERT_EQ(fs_close(h), FS_OK);
    std::vector<uint8_t> want(data.begin(), data.begin() + 20000);
    want.insert(want.end(), tail.begin(), tail.end());
    want.resize(90000, 0);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_TRUE(got == want);
    check_with_peers("WORK.BIN", want);
}

TEST_P(TruncateTimes, RefusesWhatItCannotDo) {
    std::vector<uint8_t> data = pattern(10000, 5);
    put("KEEP.BIN", data);
    u32 free_before = free_sectors();
    u8 h = fs_open(p(at_root("KEEP.BIN")));
    ASSERT_LT(h, HANDLE_COUNT);
    // More than the volume has free: nothing changes.
    u32 too_much = 10000 + (free_before + 64) * 512;
    EXPECT_EQ(fs_truncate(h, too_much), FS_VOLUME_FULL);
    EXPECT_EQ(free_sectors(), free_before);
    // The file open on a second handle too.
    u8 h2 = fs_open(p(at_root("KEEP.BIN")));
    ASSERT_LT(h2, HANDLE_COUNT);
    EXPECT_EQ(fs_truncate(h2, 5), FS_FILE_SHARED);
    EXPECT_EQ(fs_release(h2), FS_OK);
    ASSERT_EQ(fs_close(h), FS_OK);
    EXPECT_EQ(fs_truncate(h, 5), FS_NOT_OPEN);
    EXPECT_EQ(fs_truncate(HANDLE_COUNT, 5), FS_NOT_OPEN);
    check_with_peers("KEEP.BIN", data);
    // A medium attached read-only.
    detach();
    ASSERT_EQ(fs_attach(0, img->path.c_str(), FS_ATTACH_READ_ONLY), FS_OK);
    fs_mount_all();
    h = fs_open(p(at_root("KEEP.BIN")));
    ASSERT_LT(h, HANDLE_COUNT);
    EXPECT_EQ(fs_truncate(h, 5), FS_READ_ONLY);
    EXPECT_EQ(fs_set_times(p(at_root("KEEP.BIN")), 1, SET_MOMENT), FS_READ_ONLY);
    fs_release(h);
    check_with_peers("KEEP.BIN", data);
}

// mtime of an entry as sleuthkit reads it (seconds since 1970, the volume's
// times taken as UTC); -1 when it does not list the entry.
int64_t peer_mtime(const std::string& img, const std::string& kind, const std::string& name) {
    std::string out;
    run("fls -z UTC -m / -r -f " + kind + " " + sh(img), &out);
    // Body lines: MD5|name|inode|mode|UID|GID|size|atime|mtime|ctime|crtime
    size_t at = out.find("|/" + name + "|");
    if (at == std::string::npos) at = out.find("|/" + name + " ");
    if (at == std::string::npos) return -1;
    std::string line = out.substr(at, out.find('\n', at) - at);
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
        fields.push_back(line.substr(start, bar - start));
    fields.push_back(line.substr(start));
    // fields[0] is empty (the text before "|/name|"), so mtime is the 8th.
    return fields.size() > 8 ? std::stoll(fields[8]) : -1;
}

TEST_P(TruncateTimes, SetsModificationTimesOfFilesAndFolders) {
    put("STAMPED.TXT", pattern(100, 6));
    ASSERT_EQ(fs_make_folder(p(at_root("Folder"))), FS_OK);
    EntryInfo before{};
    ASSERT_EQ(fs_file_info(p(at_root("STAMPED.TXT")), 1, &before), FS_OK);
    ASSERT_EQ(fs_set_times(p(at_root("STAMPED.TXT")), 1, SET_MOMENT), FS_OK);
    ASSERT_EQ(fs_set_times(p(at_root("Folder")), 0, SET_MOMENT + 2), FS_OK);
    EntryInfo info{};
    ASSERT_EQ(fs_file_info(p(at_root("STAMPED.TXT")), 1, &info), FS_OK);
    EXPECT_EQ(info.modify_year, 2024u);
    EXPECT_EQ(info.modify_month, 2);
    EXPECT_EQ(info.modify_day, 29);
    EXPECT_EQ(info.modify_hour, 13);
    EXPECT_EQ(info.modify_minute, 45);
    EXPECT_EQ(info.modify_second, 58);
    // The creation time stays.
    EXPECT_EQ(info.create_year, before.create_year);
    EXPECT_EQ(info.create_minute, before.create_minute);
    EXPECT_EQ(info.create_second, before.create_second);
    ASSERT_EQ(fs_file_info(p(at_root("Folder")), 0, &info), FS_OK);
    EXPECT_EQ(info.modify_second, 0);
    EXPECT_EQ(info.modify_minute, 46);

    // Entries that are not there, or the root that has none.
    EXPECT_EQ(fs_set_times(p(at_root("MISSING.TXT")), 1, SET_MOMENT), FS_NO_ENTRY);
    EXPECT_EQ(fs_set_times(p(at_root("Folder")), 1, SET_MOMENT), FS_NO_ENTRY);
    EXPECT_EQ(fs_set_times(p(at_root("")), 0, SET_MOMENT), FS_NO_ENTRY);

    detach();
    clean();
    std::string kind = GetParam().exfat ? "exfat" : "fat";
    EXPECT_EQ(peer_mtime(img->path, kind, "STAMPED.TXT"), SET_MOMENT);
    EXPECT_EQ(peer_mtime(img->path, kind, "Folder"), SET_MOMENT + 2);
    ASSERT_TRUE(attach_and_mount(img->path));
}

TEST_P(TruncateTimes, SetsAttributeBitsAndKeepsTheRest) {
    put("MARKED.TXT", pattern(3000, 7));
    ASSERT_EQ(fs_make_folder(p(at_root("Dir"))), FS_OK);
    EntryInfo info{};
    // Read-only and hidden on; the folder bit and bits outside the settable
    // ones cannot be changed this way.
    ASSERT_EQ(fs_set_attributes(p(at_root("MARKED.TXT")), 1, 0x01 | 0x02 | 0x20 | 0x10 | 0x08), FS_OK);
    ASSERT_EQ(fs_file_info(p(at_root("MARKED.TXT")), 1, &info), FS_OK);
    EXPECT_EQ(info.attr, 0x23);
    EXPECT_EQ(info.size, 3000u);
    ASSERT_EQ(fs_set_attributes(p(at_root("Dir")), 0, 0x01), FS_OK);
    ASSERT_EQ(fs_file_info(p(at_root("Dir")), 0, &info), FS_OK);
    EXPECT_EQ(info.attr, 0x11);
    EXPECT_EQ(fs_set_attributes(p(at_root("MISSING")), 1, 0x01), FS_NO_ENTRY);
    EXPECT_EQ(fs_set_attributes(p(at_root("")), 0, 0x01), FS_NO_ENTRY);
    detach();
    clean();
    if (!GetParam().exfat) {
        std::string out;
        run("MTOOLS_SKIP_CHECK=1 mattrib -i " + sh(img->path) + " ::/MARKED.TXT", &out);
        // "  A   HR     ::/MARKED.TXT": archive, hidden, read-only.
        EXPECT_EQ(out.substr(0, out.find("::")), "  A   HR     ") << out;
    }
    ASSERT_TRUE(attach_and_mount(img->path));
    // Cleared again: the file reads and writes as before.
    ASSERT_EQ(fs_set_attributes(p(at_root("MARKED.TXT")), 1, 0x20), FS_OK);
    ASSERT_EQ(fs_file_info(p(at_root("MARKED.TXT")), 1, &info), FS_OK);
    EXPECT_EQ(info.attr, 0x20);
    check_with_peers("MARKED.TXT", pattern(3000, 7));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TruncateTimes, ::testing::ValuesIn(KINDS), kind_name);

}  // namespace
