// The handle layer, once per kind: FAT16, FAT32 and exFAT volumes made by
// the peers. What it does is written once for every kind, so every case
// runs on each: a file whose clusters end before its size, transfers that
// fail, two handles on one file, seeks past 2 GiB, and a handle given up
// after it wrote.
#include <gtest/gtest.h>

#include <cstring>

#include "exfat/exfat.h"
#include "fat/fat.h"
#include "tests/fat_volume.h"
#include "tests/kind_volume.h"

using namespace fixture;

namespace {

using HandleLayer = KindVolume;

const std::string TOOL = std::string(TRIFAT_BINARY_DIR) + "/trifat";

std::string library_path(const std::string& name) { return "C:\\" + name; }

// Cuts the file's chain after its first cluster, as a damaged volume would
// hold it. An exFAT file is made a chained one first (a write inside it),
// since a contiguous file's clusters follow from its size alone.
void cut_after_first_cluster(const Kind& kind, const std::string& name) {
    if (kind.exfat) {
        u8 h = fs_open(p(at_root(name)));
        ASSERT_LT(h, HANDLE_COUNT);
        u8 byte = 0x5A;
        ASSERT_EQ(fs_write(h, &byte, 1), 1u);
        ASSERT_EQ(fs_close(h), FS_OK);
    }
    EntryRef e = entry_of(library_path(name));
    ASSERT_NE(e.first_cluster, 0u);
    Result r = kind.exfat ? exfat_set_fat_entry(vol(), e.first_cluster, END_OF_CHAIN)
                          : fat_set_entry(vol(), e.first_cluster, fatvol::end_mark());
    ASSERT_EQ(r, FS_OK);
}

TEST_P(HandleLayer, FileWhoseChainEndsBeforeItsSizeIsRefused) {
    std::vector<uint8_t> data = pattern(100000, 11);
    data[0] = 0x5A;  // what the exFAT cut writes there
    put("cut.bin", data);
    cut_after_first_cluster(GetParam(), "cut.bin");

    // Read as far as it goes, the file would end early: it is not opened.
    EXPECT_EQ(fs_open(p(at_root("cut.bin"))), FS_DAMAGED);

    // The tool fails rather than hand out a short copy.
    detach();
    std::string out;
    EXPECT_EQ(run(sh(TOOL) + " cat " + sh(img->path) + " /cut.bin > /dev/null"), 1);
    std::string host = temp_path("cut-copy");
    EXPECT_EQ(run(sh(TOOL) + " get " + sh(img->path) + " /cut.bin " + sh(host), &out), 1) << out;
    unlink(host.c_str());
    ASSERT_TRUE(attach_and_mount(img->path));
}

TEST_P(HandleLayer, TransferFailuresComeBackFromWhereTheyHappen) {
    put("written.bin", pattern(5000, 12));
    Volume& v = vol();
    u32 free_cluster = v.layout.cluster_count;  // near the end: free on a fresh volume
    // Past the first copy of a two-copy FAT, the second copy's failure is
    // reported too, not only through the operation's failure record.
    for (u64 writes : {0ull, 1ull}) {
        SCOPED_TRACE(writes);
        disk_clear_io_error();
        disk_cut_power_after(writes);
        Result r = GetParam().exfat ? exfat_set_fat_entry(v, free_cluster, END_OF_CHAIN)
                                    : fat_set_entry(v, free_cluster, fatvol::end_mark());
        disk_cut_power_after(UINT64_MAX);
        if (GetParam().exfat && writes == 1) {
            EXPECT_EQ(r, FS_OK);  // one FAT: one write
        } else {
            EXPECT_EQ(r, FS_IO_ERROR);
        }
        r = GetParam().exfat ? exfat_set_fat_entry(v, free_cluster, 0) : fat_set_entry(v, free_cluster, 0);
        EXPECT_EQ(r, FS_OK);
    }

    // A write through a handle whose data cannot reach the medium fails by
    // its own result, whatever became of the failure record.
    u8 h = fs_open(p(at_root("written.bin")));
    ASSERT_LT(h, HANDLE_COUNT);
    ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
    std::vector<uint8_t> more = pattern(200000, 13);
    disk_cut_power_after(0);
    EXPECT_EQ(file_write(h, more.data(), (u32)more.size()), (u32)FS_NO_ROOM);
    disk_clear_io_error();
    EXPECT_EQ(file_write(h, more.data(), 100), (u32)FS_NO_ROOM);
    disk_cut_power_after(UINT64_MAX);
    disk_clear_io_error();
    (void)fs_release(h);
}

TEST_P(HandleLayer, TwoHandlesOnOneFileHoldEachOtherWhicheverCameFirst) {
    std::vector<uint8_t> data = pattern(50000, 14);
    put("shared.bin", data);
    u8 a = fs_open(p(at_root("shared.bin")));
    u8 b = fs_open(p(at_root("shared.bin")));
    ASSERT_LT(a, HANDLE_COUNT);
    ASSERT_LT(b, HANDLE_COUNT);
    u8 byte = 1;
    // The handle opened first is held as much as the second.
    EXPECT_EQ(fs_truncate(a, 0), FS_FILE_SHARED);
    EXPECT_EQ(fs_write(a, &byte, 1), (u32)FS_SHARED_OR_EMPTY);
    EXPECT_EQ(fs_truncate(b, 10), FS_FILE_SHARED);
    EXPECT_EQ(fs_delete_file(p(at_root("shared.bin"))), FS_DELETE_FILE_OPEN);

    // A new file may take only clusters nobody reads: b still reads the
    // file's own bytes.
    put("other.bin", pattern(50000, 15));
    std::vector<uint8_t> got(data.size());
    ASSERT_EQ(fs_seek(b, 0, 0), FS_OK);
    EXPECT_EQ(fs_read(b, got.data(), (u32)got.size()), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(fs_close(b), FS_OK);

    // Alone again, a may change the file.
    EXPECT_EQ(fs_truncate(a, 1000), FS_OK);
    EXPECT_EQ(fs_close(a), FS_OK);
    check_with_peers("shared.bin", std::vector<uint8_t>(data.begin(), data.begin() + 1000));
}

TEST_P(HandleLayer, RelativeSeeksAddInSixtyFourBits) {
    put("three.bin", pattern(16384, 16));
    const u64 size = 3ull << 30;
    u8 h = fs_open(p(at_root("three.bin")));
    ASSERT_LT(h, HANDLE_COUNT);
    // The handle is told the file is 3 GiB (the volume could not hold it):
    // seeks only move the position.
    open_files[h].size = size;
    ASSERT_EQ(fs_seek(h, -1, 2), FS_OK);
    EXPECT_EQ(open_files[h].position, size - 1);
    // From the last byte, 1 GiB and one further is past the end: not a
    // wrap to the start.
    EXPECT_EQ(fs_seek(h, 0x40000001, 1), FS_OUTSIDE_FILE);
    EXPECT_EQ(open_files[h].position, size - 1);
    EXPECT_EQ(fs_seek(h, -0x40000000, 1), FS_OK);
    EXPECT_EQ(open_files[h].position, size - 1 - 0x40000000ull);
    EXPECT_EQ(fs_seek(h, -0x7FFFFFFF, 1), FS_OK);
    EXPECT_EQ(open_files[h].position, 0u);
    EXPECT_EQ(fs_seek(h, -1, 1), FS_OUTSIDE_FILE);
    EXPECT_EQ(fs_release(h), FS_OK);
}

TEST_P(HandleLayer, ReleaseAfterWritesCommitsAsCloseDoes) {
    // A file that had no cluster, and one that grows into clusters only
    // reserved while its handle is open.
    std::vector<uint8_t> small = pattern(3000, 17), large = pattern(300000, 18);
    for (const auto& [name, data] : {std::pair{std::string("small.bin"), small}, {std::string("large.bin"), large}}) {
        ASSERT_EQ(fs_create_file(p(at_root(name))), FS_OK);
        u8 h = fs_open(p(at_root(name)));
        ASSERT_LT(h, HANDLE_COUNT);
        ASSERT_EQ(fs_write(h, data.data(), (u32)data.size()), data.size());
        EXPECT_EQ(fs_release(h), FS_OK);
        EXPECT_TRUE(get(name) == data);
    }
    // A handle that changed nothing writes nothing when it is given up.
    u8 h = fs_open(p(at_root("small.bin")));
    ASSERT_LT(h, HANDLE_COUNT);
    disk_cut_power_after(0);
    EXPECT_EQ(fs_release(h), FS_OK);
    disk_cut_power_after(UINT64_MAX);
    check_with_peers("small.bin", small);
    check_with_peers("large.bin", large);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HandleLayer, ::testing::ValuesIn(KINDS), kind_name);

}  // namespace
