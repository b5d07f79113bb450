// The FAT formatter: every cluster-size step and its boundaries, FAT16, the
// refused capacities, garbage underneath, and byte-for-byte determinism; each
// volume is checked by fsck.fat and listed by mtools.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "fat/fat.h"
#include "tests/support.h"

using namespace fixture;

namespace {

// One format request: the requested FAT width, the sector count, and the layout the mounted volume
// must then report. The refusal test passes zeros for both expectations.
struct Case {
    u8 kind;
    u32 sectors;
    u32 spc;   // expected sectors per cluster
    u32 fat;   // expected FAT size (0: not checked)
};

// Gives test names such as "fat32_133050". Any kind other than FS_KIND_FAT32 is labelled "fat16_".
std::string name_of(const Case& c) {
    return std::string(c.kind == FS_KIND_FAT32 ? "fat32_" : "fat16_") + std::to_string(c.sectors);
}

// Formats an image of the case's size on disk 0; true on success.
bool format_image(const Image& img, const Case& c) {
    // If the attach fails, nothing is formatted. Once attached, the detach is checked even when
    // fat_format fails, so disk 0 is free for the next case.
    if (!disk_attach(0, img.path.c_str()).ok()) return false;
    Result r = fat_format(c.sectors, 0, c.kind);
    EXPECT_EQ(disk_detach(0), FS_OK);
    return r.ok();
}

// MTOOLS_SKIP_CHECK=0 keeps mtools' own sanity checks on. The listing passes only if mdir exits 0
// and its output has no "Bad" and no "rror", which matches both "Error" and "error".
bool mtools_lists(const std::string& path, std::string* out) {
    return run("MTOOLS_SKIP_CHECK=0 mdir -i " + sh(path) + " ::", out) == 0 &&
           out->find("Bad") == std::string::npos && out->find("rror") == std::string::npos;
}

// The first bytes of a host file.
std::vector<uint8_t> read_prefix(const std::string& path, size_t bytes) {
    std::vector<uint8_t> data(bytes);
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return {};
    // Shrinks to the bytes actually read, so a short file gives a short vector. A file that cannot
    // be opened gives an empty one.
    data.resize(fread(data.data(), 1, bytes, f));
    fclose(f);
    return data;
}

class FatFormat : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(FatFormat, MountsAndPassesTheCheckers) {
    const Case c = GetParam();
    // The cast keeps the byte count from wrapping. For example, 31116288 * 512 = 15931539456,
    // which exceeds the 32-bit range.
    Image img("fmt", (uint64_t)c.sectors * 512);
    ASSERT_TRUE(format_image(img, c));
    std::string report;
    EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
    std::string listing;
    EXPECT_TRUE(mtools_lists(img.path, &listing)) << listing;
    std::string table;
    // sfdisk prints "start=" only for partition entries, so its absence means no partition table
    // was detected.
    run("sfdisk -d " + sh(img.path), &table);
    EXPECT_EQ(table.find("start="), std::string::npos) << table;

    ASSERT_TRUE(attach_and_mount(img.path));
    Volume& v = vol();
    EXPECT_EQ(v.layout.sectors_per_cluster, c.spc);
    if (c.fat) {
        EXPECT_EQ(v.layout.fat_size, c.fat);
    }
    u8 b[512];
    ASSERT_EQ(disk_read(b, 0, 0, 1), FS_OK);
    // Where a partition table would be, a boot sector holds zeros: neither
    // sfdisk nor blkid may see partitions in it.
    static const u8 zero_table[64] = {};
    EXPECT_EQ(memcmp(b + 446, zero_table, sizeof zero_table), 0);
    // Geometry fields of the boot sector: 63 sectors per track and 255 heads.
    EXPECT_EQ(get_u16(b + 24), 63);
    EXPECT_EQ(get_u16(b + 26), 255);
    if (c.kind == FS_KIND_FAT32) {
        EXPECT_EQ(v.layout.kind, FS_FAT32);
        EXPECT_EQ(v.layout.root_cluster, 2u);
        EXPECT_TRUE(fat_is_end_of_chain(v, fat_next_cluster(v, 2)));
        // FAT entry 0 holds the media marker.
        EXPECT_EQ(fat_next_cluster(v, 0), 0x0FFFFFF8u);
        // Only the root directory's cluster 2 is allocated on a fresh volume, so all other
        // clusters count as free.
        EXPECT_EQ(fat_count_free_clusters(v), v.layout.cluster_count - 1);
        u8 backup[512];
        // Sector 6 holds the backup boot sector, which must match sector 0 byte for byte.
        ASSERT_EQ(disk_read(backup, 6, 0, 1), FS_OK);
        EXPECT_EQ(memcmp(b, backup, 512), 0);
        u8 info[512];
        ASSERT_EQ(disk_read(info, 1, 0, 1), FS_OK);
        // FSInfo's free count must agree with the FAT. The trailing signature bytes 00 00 55 AA
        // read little-endian as 0xAA550000.
        EXPECT_EQ(get_u32(info + 488), v.layout.cluster_count - 1);
        EXPECT_EQ(get_u32(info + 508), 0xAA550000u);
    } else {
        EXPECT_EQ(v.layout.kind, FS_FAT16);
        // All three FAT16 cases expect a FAT size of 256, and this fixed data start is expected
        // for each of them.
        EXPECT_EQ(v.layout.data_start, 577u);
        EXPECT_EQ(memcmp(b + 43, "NO NAME    ", 11), 0);
    }
}

// Every step of the cluster-size table and both sides of each boundary.
INSTANTIATE_TEST_SUITE_P(Sizes, FatFormat,
                         ::testing::Values(Case{FS_KIND_FAT32, 133050, 1, 1041}, Case{FS_KIND_FAT32, 266099, 1, 0},
                                           Case{FS_KIND_FAT32, 266100, 2, 0}, Case{FS_KIND_FAT32, 532199, 2, 0},
                                           Case{FS_KIND_FAT32, 532200, 4, 0}, Case{FS_KIND_FAT32, 7741440, 4, 15122},
                                           Case{FS_KIND_FAT32, 8515203, 4, 0}, Case{FS_KIND_FAT32, 8515204, 8, 0},
                                           Case{FS_KIND_FAT32, 15523840, 8, 15162},
                                           Case{FS_KIND_FAT32, 17030407, 8, 0}, Case{FS_KIND_FAT32, 17030408, 16, 0},
                                           Case{FS_KIND_FAT32, 27262975, 16, 0}, Case{FS_KIND_FAT32, 27262976, 64, 0},
                                           Case{FS_KIND_FAT32, 31116288, 64, 3800},
                                           Case{FS_KIND_FAT16, 262017, 64, 256}, Case{FS_KIND_FAT16, 1000000, 64, 256},
                                           Case{FS_KIND_FAT16, 4194176, 64, 256}),
                         [](const ::testing::TestParamInfo<Case>& i) { return name_of(i.param); });

TEST(FatFormatRefuse, CapacitiesOfAnotherWidthWriteNothing) {
    // The sizes sit just outside the accepted ranges. For FAT32, 133049 is one below the smallest
    // accepted 133050. For FAT16, 262016 and 4194177 flank the accepted 262017 and 4194176.
    const Case refused[] = {{FS_KIND_FAT32, 133049, 0, 0}, {FS_KIND_FAT32, 1000, 0, 0},
                            {FS_KIND_FAT16, 262016, 0, 0}, {FS_KIND_FAT16, 4194177, 0, 0},
                            {FS_KIND_FAT16, 500, 0, 0}};
    for (const Case& c : refused) {
        Image img("refuse", 0);
        // The seeded garbage fills the first 64 KiB. The truncate then makes the file 1 MiB larger
        // than the requested capacity, so a refusal cannot be blamed on a short image.
        std::vector<uint8_t> garbage = pattern(64 * 1024, c.sectors);
        write_file(img.path, garbage);
        run("truncate -s " + std::to_string((uint64_t)c.sectors * 512 + 1024 * 1024) + " " + sh(img.path));
        ASSERT_EQ(disk_attach(0, img.path.c_str()), FS_OK);
        EXPECT_NE(fat_format(c.sectors, 0, c.kind), FS_OK) << name_of(c);
        EXPECT_EQ(disk_detach(0), FS_OK);
        auto after = read_prefix(img.path, garbage.size());
        // Any byte the formatter wrote before refusing would break this prefix comparison.
        EXPECT_TRUE(std::equal(garbage.begin(), garbage.end(), after.begin())) << name_of(c);
    }
}

TEST(FatFormatGarbage, FormatOverGarbageIsClean) {
    // Both sizes lie inside the accepted ranges, so formatting must succeed.
    for (const Case& c : {Case{FS_KIND_FAT32, 140000, 1, 0}, Case{FS_KIND_FAT16, 300000, 64, 0}}) {
        Image img("garbage", 0);
        // Garbage over the system area and the first data clusters.
        write_file(img.path, pattern(16u << 20, 7));
        // Sets the file to exactly the volume size, keeping the 16 MiB of garbage under the system
        // area.
        run("truncate -s " + std::to_string((uint64_t)c.sectors * 512) + " " + sh(img.path));
        ASSERT_TRUE(format_image(img, c));
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << name_of(c) << report;
        std::string listing;
        EXPECT_TRUE(mtools_lists(img.path, &listing)) << listing;
        ASSERT_TRUE(attach_and_mount(img.path));
        EXPECT_EQ(vol().layout.kind, c.kind == FS_KIND_FAT32 ? FS_FAT32 : FS_FAT16);
    }
}

TEST(FatFormatDeterminism, SameInputSameBytesAndSerialIsSettable) {
    Image a("det-a", 200000ull * 512), b("det-b", 200000ull * 512);
    // Formats two separate images with identical input. Determinism requires the first 4 MiB to
    // match, which covers more than the quoted sectors.
    ASSERT_TRUE(format_image(a, {FS_KIND_FAT32, 200000, 1, 0}));
    ASSERT_TRUE(format_image(b, {FS_KIND_FAT32, 200000, 1, 0}));
    // The system area and the root cluster: 36 + 2 x 1565 + 1 sectors.
    EXPECT_TRUE(read_prefix(a.path, 4u << 20) == read_prefix(b.path, 4u << 20));

    fat_set_format_serial(0x12345678);
    ASSERT_TRUE(format_image(b, {FS_KIND_FAT32, 200000, 1, 0}));
    ASSERT_TRUE(format_image(a, {FS_KIND_FAT16, 300000, 64, 0}));
    fat_set_format_serial(0);
    auto boot32 = read_prefix(b.path, 8 * 512);
    // The serial is read at offset 67 in the FAT32 boot sector and at offset 39 for FAT16. The
    // FAT32 backup in sector 6 must carry it too.
    EXPECT_EQ(get_u32(&boot32[67]), 0x12345678u);
    EXPECT_EQ(get_u32(&boot32[6 * 512 + 67]), 0x12345678u);
    auto boot16 = read_prefix(a.path, 512);
    EXPECT_EQ(get_u32(&boot16[39]), 0x12345678u);
    std::string report;
    EXPECT_TRUE(fsck_fat_clean(b.path, &report)) << report;
    // Back to the built-in serial.
    ASSERT_TRUE(format_image(b, {FS_KIND_FAT32, 200000, 1, 0}));
    // After the reset, the formatter writes its fixed built-in serial again.
    EXPECT_EQ(get_u32(&read_prefix(b.path, 512)[67]), 0xFC5F8F06u);
}
