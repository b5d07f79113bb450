// Sector layer, sector windows and mounting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "disk/core.h"
#include "tests/support.h"

using namespace fixture;

namespace {

// An image whose sector n holds the byte n & 0xFF everywhere.
struct NumberedImage : Image {
    explicit NumberedImage(u32 sectors) : Image("numbered", 0) {
        std::vector<uint8_t> data((size_t)sectors * 512);
        for (u32 s = 0; s < sectors; s++) memset(&data[(size_t)s * 512], (int)(s & 0xFF), 512);
        write_file(path, data);
    }
};

// A folder window holds one cluster of the volume on its disk: the disk's
// record is given a cluster of `sectors` for the life of the guard.
struct FolderWindowLength {
    u32 saved;
    explicit FolderWindowLength(u32 sectors) : saved(volume_of(0).layout.sectors_per_cluster) {
        volume_of(0).layout.sectors_per_cluster = sectors;
    }
    ~FolderWindowLength() { volume_of(0).layout.sectors_per_cluster = saved; }
};

}  // namespace

TEST(SectorIo, ReadWriteOnBothDisks) {
    NumberedImage img(64);
    for (u8 disk : {0, 1}) {
        ASSERT_EQ(disk_attach(disk, img.path.c_str()), 0);
        u8 buf[1024];
        ASSERT_EQ(disk_read(buf, 10, disk, 2), 0);
        EXPECT_EQ(buf[0], 10);
        EXPECT_EQ(buf[1023], 11);
        memset(buf, 0xAB, sizeof buf);
        ASSERT_EQ(disk_write(buf, 20 + disk, disk, 1), 0);
        u8 back[512];
        ASSERT_EQ(disk_read(back, 20 + disk, disk, 1), 0);
        EXPECT_EQ(back[100], 0xAB);
        (void)disk_detach(disk);
    }
    auto data = read_file(img.path);
    EXPECT_EQ(data[20 * 512], 0xAB);
    EXPECT_EQ(data[21 * 512], 0xAB);
}

TEST(SectorIo, TransfersPastTheEndFailAndZeroFill) {
    NumberedImage img(16);
    for (u8 disk : {0, 1}) {
        ASSERT_EQ(disk_attach(disk, img.path.c_str()), 0);
        u8 buf[4 * 512];
        memset(buf, 0x77, sizeof buf);
        EXPECT_EQ(disk_read(buf, 14, disk, 4), FS_IO_ERROR);
        EXPECT_EQ(buf[0], 14);            // the sectors that exist arrive
        EXPECT_EQ(buf[512], 15);
        EXPECT_EQ(buf[2 * 512], 0);       // the rest is zeroed, not stale
        EXPECT_EQ(buf[4 * 512 - 1], 0);
        memset(buf, 0x55, sizeof buf);
        EXPECT_EQ(disk_write(buf, 15, disk, 2), FS_IO_ERROR);
        EXPECT_EQ(disk_read(buf, 15, disk, 1), 0);
        EXPECT_EQ(buf[0], 15);            // a refused write changes nothing
        (void)disk_detach(disk);
    }
    EXPECT_EQ(read_file(img.path).size(), 16u * 512);
}

TEST(SectorIo, UnknownOrEmptyDisksAreRefused) {
    u8 buf[512];
    memset(buf, 1, sizeof buf);
    EXPECT_EQ(disk_read(buf, 0, 7, 1), FS_IO_ERROR);
    EXPECT_EQ(disk_write(buf, 0, 7, 1), FS_IO_ERROR);
    (void)disk_detach(1);
    EXPECT_EQ(disk_read(buf, 0, 1, 1), FS_IO_ERROR);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(disk_attach(0, "/nonexistent/trifat.img"), FS_FAILED);
}

TEST(SectorIo, SectorsBeyondFourGiB) {
    Image img("big", 5ull << 30);
    ASSERT_EQ(disk_attach(0, img.path.c_str()), 0);
    u8 buf[512];
    memset(buf, 0x5A, sizeof buf);
    const u32 lba = 9000000;  // past 4 GiB: the offset needs more than 32 bits
    ASSERT_EQ(disk_write(buf, lba, 0, 1), 0);
    detach();
    // Read back with 64-bit offsets on every platform (off_t is 32-bit on
    // Windows).
    std::ifstream f(img.path, std::ios::binary);
    f.seekg((std::streamoff)lba * 512);
    u8 back[512] = {};
    f.read((char*)back, sizeof back);
    ASSERT_EQ(f.gcount(), 512);
    EXPECT_EQ(back[511], 0x5A);
}

// Window coherence: every window read after a write sees the write, whatever
// the overlap.
TEST(SectorWindows, StayCoherentWithWrites) {
    NumberedImage img(256);
    ASSERT_EQ(disk_attach(0, img.path.c_str()), 0);
    reset_windows();
    FolderWindowLength window(8);
    u8 sec[512];

    struct Case {
        const char* name;
        u32 window_at;   // sector that loads the window
        u32 write_at;
        u32 write_count;
        std::vector<u32> probes;
    };
    const Case cases[] = {
        {"inside", 40, 42, 1, {40, 42, 43}},
        {"runs past the end", 40, 46, 4, {46, 47}},
        {"starts before, ends inside", 40, 37, 5, {40, 41, 42}},
        {"covers the whole window", 40, 30, 40, {40, 47}},
        {"outside", 40, 100, 3, {40}},
    };
    u8 value = 0xC0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        value++;
        // Load every window at the same place.
        ASSERT_EQ(read_folder_sector(c.window_at, sec, 0), FS_OK);
        ASSERT_EQ(read_table_alloc_sector(c.window_at, sec, 0), FS_OK);
        (void)table_chain_sector(c.window_at, 0);
        std::vector<u8> data((size_t)c.write_count * 512, value);
        ASSERT_EQ(disk_write(data.data(), c.write_at, 0, c.write_count), 0);
        for (u32 probe : c.probes) {
            u8 expect = (probe >= c.write_at && probe < c.write_at + c.write_count) ? value : (u8)probe;
            // The medium behind the windows agrees.
            u8 raw[512];
            ASSERT_EQ(disk_read(raw, probe, 0, 1), FS_OK);
            ASSERT_EQ(raw[0], expect) << "medium, sector " << probe;
            EXPECT_EQ(read_folder_sector(probe, sec, 0), FS_OK);
            EXPECT_EQ(sec[0], expect) << "folder window, sector " << probe;
            EXPECT_EQ(read_table_alloc_sector(probe, sec, 0), FS_OK);
            EXPECT_EQ(sec[0], expect) << "table alloc window, sector " << probe;
            EXPECT_EQ(table_chain_sector(probe, 0)[511], expect) << "table chain window, sector " << probe;
        }
        // Restore the numbering for the next case.
        for (u32 s = c.write_at; s < c.write_at + c.write_count; s++) {
            memset(sec, (int)(s & 0xFF), 512);
            ASSERT_EQ(disk_write(sec, s, 0, 1), FS_OK);
        }
    }
    detach();
}

// The table windows hand out two sectors together (a FAT12 entry may
// straddle them): a window that holds the first but not the second loads
// again from the first; a pair past the medium's end is no pair.
TEST(SectorWindows, TableSectorsComeInPairs) {
    NumberedImage img(64);
    ASSERT_EQ(disk_attach(0, img.path.c_str()), 0);
    reset_windows();
    u8 pair[1024];
    for (u32 at : {8u, 23u, 24u, 62u}) {
        SCOPED_TRACE(at);
        // Both windows hold 8 .. 23 first.
        ASSERT_EQ(read_table_alloc_sector(8, pair, 0), FS_OK);
        ASSERT_NE(table_chain_sector(8, 0), nullptr);
        ASSERT_EQ(read_table_alloc_sector(at, pair, 0, 2), FS_OK);
        EXPECT_EQ(pair[0], (u8)at);
        EXPECT_EQ(pair[512 + 511], (u8)(at + 1));
        const u8* s = table_chain_sector(at, 0, 2);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s[0], (u8)at);
        EXPECT_EQ(s[512 + 511], (u8)(at + 1));
        // One sector alone still comes from the window as it now stands.
        EXPECT_EQ(table_chain_sector(at + 1, 0)[0], (u8)(at + 1));
    }
    EXPECT_EQ(read_table_alloc_sector(63, pair, 0, 2), FS_IO_ERROR);
    EXPECT_EQ(table_chain_sector(63, 0, 2), nullptr);
    EXPECT_NE(table_chain_sector(63, 0), nullptr);
    detach();
}

TEST(SectorWindows, HitsServeWithoutTheMedium) {
    NumberedImage img(64);
    ASSERT_EQ(disk_attach(0, img.path.c_str()), 0);
    reset_windows();
    FolderWindowLength window(8);
    u8 sec[512];
    ASSERT_EQ(read_folder_sector(8, sec, 0), FS_OK);
    // Change the medium behind the window's back: a hit still serves the
    // window's copy, which proves no transfer was made.
    {
        FILE* f = fopen(img.path.c_str(), "r+b");
        fseek(f, 9 * 512, SEEK_SET);
        u8 junk[512];
        memset(junk, 0xEE, sizeof junk);
        fwrite(junk, 1, 512, f);
        fclose(f);
    }
    EXPECT_EQ(read_folder_sector(9, sec, 0), FS_OK);
    EXPECT_EQ(sec[0], 9);
    // The other disk id never hits this window.
    ASSERT_EQ(disk_attach(1, img.path.c_str()), 0);
    EXPECT_EQ(read_folder_sector(9, sec, 1), FS_OK);
    EXPECT_EQ(sec[0], 0xEE);
    (void)disk_detach(1);
    detach();
}

TEST(SectorWindows, WindowNearTheEndOfTheMediumServesWhatExists) {
    NumberedImage img(20);
    ASSERT_EQ(disk_attach(0, img.path.c_str()), 0);
    reset_windows();
    FolderWindowLength window(16);
    u8 sec[512];
    EXPECT_EQ(read_folder_sector(18, sec, 0), 0);
    EXPECT_EQ(sec[0], 18);
    EXPECT_EQ(read_folder_sector(19, sec, 0), 0);
    EXPECT_EQ(sec[0], 19);
    EXPECT_EQ(read_folder_sector(20, sec, 0), FS_IO_ERROR);
    EXPECT_EQ(sec[0], 0);
    detach();
}

TEST(SectorIo, ReadOnlyMediumRefusesWritesAndStaysUnchanged) {
    NumberedImage img(32);
    auto before = read_file(img.path);
    for (u8 disk : {0, 1}) {
        ASSERT_EQ(disk_attach(disk, img.path.c_str(), DISK_READ_ONLY), 0);
        EXPECT_TRUE(disk_is_read_only(disk));
        u8 buf[512];
        ASSERT_EQ(disk_read(buf, 5, disk, 1), 0);
        EXPECT_EQ(buf[0], 5);
        disk_clear_io_error();
        memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(disk_write(buf, 5, disk, 1), FS_READ_ONLY);
        EXPECT_TRUE(disk_read_only_refused());
        EXPECT_TRUE(disk_io_error_seen());
        disk_clear_io_error();
        EXPECT_FALSE(disk_read_only_refused());
        (void)disk_detach(disk);
        EXPECT_FALSE(disk_is_read_only(disk));
    }
    EXPECT_TRUE(read_file(img.path) == before);
}

TEST(SectorIo, RangeAttachAddressesARunOfTheMedium) {
    NumberedImage img(64);
    for (u8 disk : {0, 1}) {
        ASSERT_EQ(disk_attach_range(disk, img.path.c_str(), 0, 16, 8), 0);
        EXPECT_EQ(disk_sector_count(disk), 8u);
        u8 buf[512];
        ASSERT_EQ(disk_read(buf, 0, disk, 1), 0);
        EXPECT_EQ(buf[0], 16);
        ASSERT_EQ(disk_read(buf, 7, disk, 1), 0);
        EXPECT_EQ(buf[0], 23);
        // Nothing past the run is reached, either way.
        EXPECT_EQ(disk_read(buf, 8, disk, 1), FS_IO_ERROR);
        memset(buf, 0xCD, sizeof buf);
        EXPECT_EQ(disk_write(buf, 8, disk, 1), FS_IO_ERROR);
        ASSERT_EQ(disk_write(buf, 1, disk, 1), 0);
        (void)disk_detach(disk);
        // A count of 0 runs to the end of the medium; a run past it is refused.
        ASSERT_EQ(disk_attach_range(disk, img.path.c_str(), 0, 60, 0), 0);
        EXPECT_EQ(disk_sector_count(disk), 4u);
        (void)disk_detach(disk);
        EXPECT_NE(disk_attach_range(disk, img.path.c_str(), 0, 60, 5), 0);
        EXPECT_NE(disk_attach_range(disk, img.path.c_str(), 0, 65, 0), 0);
    }
    auto data = read_file(img.path);
    EXPECT_EQ(data[17 * 512], 0xCD);
    EXPECT_EQ(data[24 * 512], 24);
}

TEST(PartitionTable, MbrAndGptMadeBySfdisk) {
    SKIP_WITHOUT_PEERS();
    const struct {
        const char* name;
        const char* script;
        int count;
        u64 first[3];
        u64 sectors[3];
        bool gpt;
        u8 type0;
    } cases[] = {
        {"mbr", "start=2048, size=4096, type=c\nstart=8192, size=2048, type=7\n", 2, {2048, 8192}, {4096, 2048}, false, 0x0C},
        {"mbr bootable", "start=4096, type=c, bootable\n", 1, {4096}, {12288}, false, 0x0C},
        {"gpt", "label: gpt\nstart=2048, size=4096, type=U\nstart=6144, size=4096, type=L\n", 2, {2048, 6144},
         {4096, 4096}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image disk("parts", 16384ull * 512);
        ASSERT_EQ(run("printf '%s' " + sh(c.script) + " | sfdisk -q " + sh(disk.path)), 0);
        ASSERT_EQ(disk_attach(0, disk.path.c_str()), 0);
        DiskPartition parts[8];
        int n = disk_read_partitions(0, parts, 8);
        ASSERT_EQ(n, c.count);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(parts[i].index, i + 1);
            EXPECT_EQ(parts[i].first_sector, c.first[i]);
            EXPECT_EQ(parts[i].sector_count, c.sectors[i]);
            EXPECT_EQ(parts[i].gpt, c.gpt);
        }
        if (!c.gpt) {
            EXPECT_EQ(parts[0].mbr_type, c.type0);
        }
        detach();
    }
}

TEST(PartitionTable, SuperfloppyAndBlankMediaHoldNone) {
    SKIP_WITHOUT_PEERS();
    Image vol("superfloppy", 70ull << 20);
    ASSERT_EQ(run("mkfs.fat -F 32 " + sh(vol.path) + " >/dev/null"), 0);
    ASSERT_EQ(disk_attach(0, vol.path.c_str()), 0);
    DiskPartition parts[4];
    EXPECT_EQ(disk_read_partitions(0, parts, 4), 0);
    detach();
    Image blank("blank", 1 << 20);
    ASSERT_EQ(disk_attach(0, blank.path.c_str()), 0);
    EXPECT_EQ(disk_read_partitions(0, parts, 4), 0);
    detach();
}
