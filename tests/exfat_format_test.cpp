// The exFAT formatter: layouts at several capacities checked by fsck.exfat
// and dump.exfat, the boot regions and their checksum, refused capacities,
// garbage underneath, and byte-for-byte determinism.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tests/exfat_volume.h"

using namespace fixture;

namespace {

// One expected layout per capacity: volume length in sectors, FAT length in sectors, cluster-heap
// offset in sectors, cluster count, and the clusters the allocation bitmap fills. With 64-sector
// clusters, the count is (sectors - heap) / 64; for example, (384 - 192) / 64 = 3.
struct Case {
    const char* name;
    u32 sectors;
    u32 fat_length;
    u32 heap;
    u32 clusters;
    u32 bitmap_clusters;
};

// The boot checksum as the exFAT format defines it, over sectors 0 to 10
// less VolumeFlags and PercentInUse.
u32 boot_checksum(const u8* region) {
    // The sum rotates right by one bit before each byte is added, so byte order matters and a
    // plain byte total would differ.
    u32 sum = 0;
    for (u32 i = 0; i < 11 * 512; i++) {
        // Offsets 106 and 107 hold VolumeFlags and 112 holds PercentInUse, which may change
        // without the checksum being rewritten.
        if (i == 106 || i == 107 || i == 112) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
    }
    return sum;
}

// Checks both boot regions of an image: the boot sector fields that do not
// depend on the capacity, the extended boot sectors, and the checksum.
void expect_boot_regions(const std::string& path) {
    // Sectors 0 to 11 are the main boot region and sectors 12 to 23 its backup.
    std::vector<uint8_t> r = exvol::read_bytes(path, 0, 24 * 512);
    ASSERT_EQ(r.size(), 24u * 512);
    // The backup is compared whole, so its checksum sector must match the main one too.
    EXPECT_EQ(memcmp(r.data(), r.data() + 12 * 512, 12 * 512), 0) << "backup boot region differs";
    const u8* b = r.data();
    EXPECT_EQ(memcmp(b, "\xEB\x76\x90" "EXFAT   ", 11), 0);
    // Bytes 11 to 63 are the MustBeZero area.
    for (u32 i = 11; i < 64; i++) EXPECT_EQ(b[i], 0) << "MustBeZero byte " << i;
    // FileSystemRevision 1.00 is stored as minor byte 0 and major byte 1.
    EXPECT_EQ(get_u16(b + 104), 0x0100);
    EXPECT_EQ(b[106] | b[107] | b[112], 0);
    // Offset 110 is NumberOfFats and offset 111 is DriveSelect.
    EXPECT_EQ(b[110], 1);
    EXPECT_EQ(b[111], 0x80);
    // Offset 446 is where an MBR's first partition entry and its status byte lie; the two values
    // an MBR uses there are refused.
    EXPECT_NE(b[446], 0x00);
    EXPECT_NE(b[446], 0x80);
    EXPECT_EQ(b[510], 0x55);
    EXPECT_EQ(b[511], 0xAA);
    // Sectors 1 to 8 are extended boot sectors, zero but signed with 0x55AA, while sectors 9 and
    // 10 must be entirely zero.
    for (u32 s = 1; s <= 10; s++) {
        const u8* e = b + s * 512;
        bool signed_sector = s <= 8;
        for (u32 i = 0; i < 510; i++) ASSERT_EQ(e[i], 0) << "sector " << s << " byte " << i;
        EXPECT_EQ(e[510], signed_sector ? 0x55 : 0) << "sector " << s;
        EXPECT_EQ(e[511], signed_sector ? 0xAA : 0) << "sector " << s;
    }
    u32 sum = boot_checksum(b);
    // Sector 11 holds the same 32-bit checksum 128 times.
    for (u32 i = 0; i < 512; i += 4) ASSERT_EQ(get_u32(b + 11 * 512 + i), sum) << "checksum word " << i / 4;
}

// Lets gtest name a failing case by its name rather than by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExfatFormat : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(ExfatFormat, LayoutPassesThePeersAndMounts) {
    const Case c = GetParam();
    std::unique_ptr<Image> img;
    // The near_2TiB case needs an image of almost 2 TiB, which the host may not be able to create
    // even sparse, so the test is skipped rather than failed.
    try {
        img = std::make_unique<Image>(c.name, (uint64_t)c.sectors * 512);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no room for a sparse image of " << c.sectors << " sectors: " << e.what();
    }
    ASSERT_EQ(exvol::library_format(img->path, c.sectors), FS_OK);
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(img->path, &report)) << report;

    // The up-case table of 5836 bytes fits in one 32 KiB cluster. For smallest, 1 + 2 = 3 system
    // clusters is every cluster, which leaves none free.
    u32 system = c.bitmap_clusters + 2;  // bitmap, up-case table, root
    exvol::Dump d = exvol::dump(img->path);
    EXPECT_EQ(d.num("Volume Length(sectors)"), c.sectors) << d.text;
    EXPECT_EQ(d.num("FAT Offset(sector offset)"), 128u);
    EXPECT_EQ(d.num("FAT Length(sectors)"), c.fat_length);
    EXPECT_EQ(d.num("Cluster Heap Offset (sector offset)"), c.heap);
    EXPECT_EQ(d.num("Cluster Count"), c.clusters);
    // The bitmap starts at cluster 2, the up-case table follows it, then the root; with one bitmap
    // cluster the root is cluster 4 = 1 + 3.
    EXPECT_EQ(d.num("Root Cluster (cluster offset)"), c.bitmap_clusters + 3);
    EXPECT_EQ(d.num("Volume Serial"), 0xA0620EFFu);
    EXPECT_EQ(d.num("Sector Size Bits"), 9u);
    // A shift of 6 bits gives 64 sectors of 512 bytes, that is 32 KiB clusters.
    EXPECT_EQ(d.num("Sector per Cluster bits"), 6u);
    EXPECT_EQ(d.num("Bitmap start cluster"), 2u);
    // One bit per cluster, rounded up to whole bytes; for example, 3 clusters take 1 byte.
    EXPECT_EQ(d.num("Bitmap size"), (c.clusters + 7) / 8);
    EXPECT_EQ(d.hex("Upcase table start cluster"), c.bitmap_clusters + 2);
    EXPECT_EQ(d.num("Upcase table size"), 5836u);
    EXPECT_EQ(d.num("Free Clusters"), c.clusters - system);
    expect_boot_regions(img->path);

    ASSERT_TRUE(attach_and_mount(img->path));
    Volume& v = vol();
    EXPECT_EQ(v.layout.kind, FS_EXFAT);
    EXPECT_EQ(v.layout.root_cluster, c.bitmap_clusters + 3);
    EXPECT_EQ(v.layout.bitmap_cluster, 2u);
    // The bitmap's chain, then the one-cluster chains of the up-case table
    // and the root; the FAT is empty after them.
    for (u32 k = 2; k < c.bitmap_clusters + 1; k++) EXPECT_EQ(exfat_fat_entry(v, k), k + 1) << k;
    // The last bitmap cluster, the up-case table and the root each end their chains.
    for (u32 k : {c.bitmap_clusters + 1, c.bitmap_clusters + 2, c.bitmap_clusters + 3})
        EXPECT_EQ(exfat_fat_entry(v, k), END_OF_CHAIN) << k;
    // The first cluster after the system ones is checked only when it exists; smallest skips this.
    if (c.clusters > system) {
        EXPECT_EQ(exfat_fat_entry(v, system + 2), 0u);
        EXPECT_FALSE(exfat_cluster_in_use(v, system + 2));
    }
    for (u32 k = 2; k < system + 2; k++) EXPECT_TRUE(exfat_cluster_in_use(v, k)) << k;
    u32 capacity = 0, free_sectors = 0;
    EXPECT_EQ(fs_volume_info('C', &capacity, &free_sectors), FS_OK);
    EXPECT_EQ(capacity, c.sectors);
    // Free sectors are free clusters times 64; for example_7741440 that is (120943 - 3) * 64 =
    // 7740160.
    EXPECT_EQ(free_sectors, (c.clusters - system) * 64);
}

// A 4 GB and a 16 GB stick, the smallest capacity accepted, a bitmap of
// several clusters, and the largest capacity a volume may have.
INSTANTIATE_TEST_SUITE_P(Capacities, ExfatFormat,
                         ::testing::Values(Case{"example_7741440", 7741440, 945, 1088, 120943, 1},
                                           Case{"example_31116288", 31116288, 3799, 3968, 486130, 2},
                                           Case{"smallest", 384, 1, 192, 3, 1},
                                           Case{"six_bitmap_clusters", 100000000, 12208, 12352, 1562307, 6},
                                           Case{"near_2TiB", 0xFFFFFFFFu, 524288, 524416, 67100669, 256}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(ExfatFormatRefuse, CapacitiesThatCannotHoldTheVolumeWriteNothing) {
    struct Refused {
        const char* why;
        u32 sectors;
        uint64_t medium_bytes;
    } refused[] = {
        {"one below the smallest", 383, 1 << 20},
        {"no heap at all", 192, 1 << 20},
        {"shorter than the boot regions", 20, 1 << 20},
        {"nothing", 0, 1 << 20},
        {"larger than the medium", 2049, 1 << 20},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.why);
        Image img("refuse", 0);
        // The medium is filled with a pattern seeded by the capacity, so any write the formatter
        // makes would change the bytes compared at the end.
        std::vector<uint8_t> garbage = pattern(r.medium_bytes, r.sectors + 1);
        write_file(img.path, garbage);
        // 2049 sectors exceeds the 2048 a 1 MiB medium holds; 383 sectors gives (383 - 192) / 64 =
        // 2 clusters, one fewer than smallest.
        EXPECT_EQ(exvol::library_format(img.path, r.sectors), FS_BAD_CAPACITY);
        EXPECT_TRUE(read_file(img.path) == garbage);
    }
}

TEST(ExfatFormatGarbage, FormatOverRandomBytesIsClean) {
    const Case cases[] = {{"one_bitmap_cluster", 200000, 25, 192, 3122, 1},
                          {"two_bitmap_clusters", 31116288, 3799, 3968, 486130, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image img("garbage", 0);
        // Random bytes over the boot regions, the FAT and the first clusters.
        write_file(img.path, pattern(16u << 20, c.sectors));
        // Only the first 16 MiB are garbage; truncate extends the file to the volume's length, and
        // the added bytes read as zero.
        run("truncate -s " + std::to_string((uint64_t)c.sectors * 512) + " " + sh(img.path));
        ASSERT_EQ(exvol::library_format(img.path, c.sectors), FS_OK);
        std::string report;
        EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
        expect_boot_regions(img.path);
        exvol::Dump d = exvol::dump(img.path);
        EXPECT_EQ(d.num("Cluster Count"), c.clusters);
        EXPECT_EQ(d.num("Free Clusters"), c.clusters - c.bitmap_clusters - 2) << d.text;
        // No link of the old bytes survives anywhere in the FAT.
        std::vector<uint8_t> fat = exvol::read_bytes(img.path, 128 * 512, (size_t)c.fat_length * 512);
        // Clusters 2 up to bitmap_clusters + 3 are system clusters; with one bitmap cluster,
        // clusters 2, 3 and 4 are taken, so entry 5 is the first that must be zero.
        u32 first_unused = c.bitmap_clusters + 4;
        // The loop runs to the end of the FAT's sectors, past the last cluster, so stale entries
        // in the FAT's padding are caught too.
        for (size_t k = first_unused; k < fat.size() / 4; k++) ASSERT_EQ(get_u32(&fat[k * 4]), 0u) << "entry " << k;
        // The bitmap has no bit past the system clusters.
        std::vector<uint8_t> bitmap = exvol::raw_bitmap(img.path, d);
        // Cluster numbers run from 2, so the last one is clusters + 1.
        for (u32 cl = first_unused; cl < c.clusters + 2; cl++) ASSERT_FALSE(exvol::bit_of(bitmap, cl)) << cl;
        ASSERT_TRUE(attach_and_mount(img.path));
        u32 free_clusters = 0;
        // The library's own free count must agree with the bitmap as dump.exfat reads it.
        EXPECT_EQ(exfat_count_free_clusters(vol(), free_clusters), FS_OK);
        EXPECT_EQ(free_clusters, d.num("Free Clusters"));
    }
}

TEST(ExfatFormatDeterminism, FixedSerialGivesIdenticalImages) {
    const u32 sectors = 31116288;
    Image a("det-a", (uint64_t)sectors * 512), b("det-b", (uint64_t)sectors * 512);
    fs_set_format_serial(0x12345678);
    ASSERT_EQ(exvol::library_format(a.path, sectors), FS_OK);
    ASSERT_EQ(exvol::library_format(b.path, sectors), FS_OK);
    // Setting the serial to 0 restores the built-in serial, which the reformat below confirms.
    fs_set_format_serial(0);
    // Boot regions, FAT and the cleared clusters: 3,968 + 12 x 64 sectors.
    size_t written = (3968 + 12 * 64) * 512;
    std::vector<uint8_t> image_a = exvol::read_bytes(a.path, 0, written);
    EXPECT_TRUE(image_a == exvol::read_bytes(b.path, 0, written));
    // VolumeSerialNumber lies at offset 100 of the main boot sector and of its backup twelve
    // sectors on.
    EXPECT_EQ(get_u32(&image_a[100]), 0x12345678u);
    EXPECT_EQ(get_u32(&image_a[12 * 512 + 100]), 0x12345678u);
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(a.path, &report)) << report;

    // Back to the built-in serial.
    ASSERT_EQ(exvol::library_format(b.path, sectors), FS_OK);
    EXPECT_EQ(exvol::dump(b.path).num("Volume Serial"), 0xA0620EFFu);
}
