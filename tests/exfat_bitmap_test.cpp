// The allocation bitmap on volumes made by the library and by mkfs.exfat:
// searches from the hint, runs across bitmap sectors and clusters, a full
// heap, freeing, and free counts checked against dump.exfat and against the
// bitmap's bytes read straight from the image.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/exfat_volume.h"

using namespace fixture;

namespace {

// One volume to test on: when library_sectors is not 0 the library formats an image of that many
// 512-byte sectors, otherwise exvol::mkfs makes an image of bytes bytes with mkfs_options.
struct Kind {
    const char* name;
    u32 library_sectors;      // formatted by the library when not 0
    const char* mkfs_options;
    uint64_t bytes;
};

// Bitmap sizes follow from the cluster count, one bit per cluster: for mkfs_512, 32 MiB in
// 512-byte clusters is about 65536 clusters, 8192 bitmap bytes, sixteen one-sector clusters; for
// mkfs_4K, 512 MiB gives about 131072 bits, 16384 bytes, four 4 KiB clusters.
const Kind kinds[] = {
    {"library", 31116288, nullptr, 0},          // 32 KiB clusters, two bitmap clusters
    {"mkfs_default", 0, "", 1ull << 30},        // 32 KiB clusters
    {"mkfs_4K", 0, "-c 4K", 512ull << 20},      // four bitmap clusters
    {"mkfs_128K", 0, "-c 128K", 4ull << 30},
    {"mkfs_512", 0, "-c 512", 32ull << 20},     // one-sector clusters: sixteen bitmap clusters
};

// A volume mounted as disk 0, with the peer's view of it when it was made.
struct BitmapVolume : Image {
    // The dump.exfat report taken before the library mounts the image; the cluster count, cluster
    // size and free count below are read from it.
    exvol::Dump made;
    u32 clusters = 0, spc = 0, bitmap_clusters = 0;
    uint64_t free_at_start = 0;
    std::vector<uint8_t> bitmap_at_start;
    bool ok = false;

    explicit BitmapVolume(const Kind& k) : Image(std::string("bitmap-") + k.name) {
        if (k.library_sectors) {
            make_sparse(path, (uint64_t)k.library_sectors * 512);
            ok = exvol::library_format(path, k.library_sectors) == FS_OK;
        } else {
            ok = exvol::mkfs(path, k.bytes, k.mkfs_options);
        }
        if (!ok) return;
        made = exvol::dump(path);
        clusters = (u32)made.num("Cluster Count");
        spc = 1u << made.num("Sector per Cluster bits");
        // Bitmap size in bytes divided by the cluster size in bytes, rounded up: 16384 bytes with
        // 4 KiB clusters (spc 8) gives 4.
        bitmap_clusters = (u32)((made.num("Bitmap size") + spc * 512 - 1) / (spc * 512));
        free_at_start = made.num("Free Clusters");
        // Taken before mounting, so each later comparison against start_with shows that only the
        // expected bits changed.
        bitmap_at_start = bitmap();
        ok = attach_and_mount(path);
    }
    // Read from the image at each call, so it shows the bits as they stand on disk, not as the
    // library holds them.
    std::vector<uint8_t> bitmap() { return exvol::raw_bitmap(path, made); }
    u32 lowest_free() { return exvol::lowest_free(bitmap(), clusters); }
    u32 own_free() {
        u32 f = 0;
        // EXPECT rather than ASSERT, so a failed count is reported and f is still returned.
        EXPECT_EQ(exfat_count_free_clusters(vol(), f), FS_OK);
        return f;
    }
    // dump.exfat's free count; the volume is mounted again afterwards.
    uint64_t peer_free() {
        // The library lets go of the image while dump.exfat reads it; the test goes on with the
        // volume mounted again.
        fixture::detach();
        uint64_t f = exvol::dump(path).num("Free Clusters");
        EXPECT_TRUE(attach_and_mount(path));
        return f;
    }
    // The bitmap at the start with the bits of first..last set.
    std::vector<uint8_t> start_with(u32 first, u32 last) {
        std::vector<uint8_t> b = bitmap_at_start;
        // Cluster numbers start at 2, so cluster c has bit c - 2: cluster 13 is bit 3 of byte 1.
        for (u32 c = first; c <= last; c++) b[(c - 2) / 8] |= (u8)(1u << ((c - 2) % 8));
        return b;
    }
};

// gtest prints the parameter through this overload, so failures name the volume kind.
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class ExfatBitmap : public ::testing::TestWithParam<Kind> {};
// Volumes whose bitmap takes more than one cluster.
class ExfatLongBitmap : public ::testing::TestWithParam<Kind> {};

}  // namespace

TEST_P(ExfatBitmap, FirstAllocationTakesTheLowestFreeClusterAndCountsAgree) {
    BitmapVolume v(GetParam());
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.own_free(), v.free_at_start);
    u32 capacity = 0, free_sectors = 0;
    ASSERT_EQ(fs_volume_info('C', &capacity, &free_sectors), FS_OK);
    // Free sectors are the free clusters counted by dump.exfat times sectors per cluster.
    EXPECT_EQ(free_sectors, v.free_at_start * v.spc);
    EXPECT_EQ(capacity, v.made.num("Volume Length(sectors)"));

    u32 lowest = v.lowest_free();
    // Old bytes in the cluster show whether zero-filling happened.
    std::vector<uint8_t> junk = pattern(v.spc * 512, 3);
    // Filling the cluster with a pattern first lets the read below show that allocating with a
    // last argument of 1 zero-filled it.
    ASSERT_EQ(disk_write(junk.data(), cluster_to_sector(vol(), lowest), 0, v.spc), FS_OK);
    u32 x = 0, y = 0;
    ASSERT_EQ(exfat_alloc_cluster(vol(), x, 1), FS_OK);
    EXPECT_EQ(x, lowest);
    // The hint moves to just past the cluster taken.
    EXPECT_EQ(vol().alloc.free_hint, x + 1);
    // Prefilled with 0xEE so that a read which leaves the buffer untouched cannot pass as zeros.
    std::vector<uint8_t> data(v.spc * 512, 0xEE);
    ASSERT_EQ(disk_read(data.data(), cluster_to_sector(vol(), x), 0, v.spc), FS_OK);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; }));
    ASSERT_EQ(exfat_alloc_cluster(vol(), y, 0), FS_OK);
    EXPECT_EQ(y, exvol::lowest_free(v.start_with(x, x), v.clusters));
    EXPECT_TRUE(v.bitmap() == v.start_with(x, y)) << "only the two bits changed";
    EXPECT_TRUE(exfat_cluster_in_use(vol(), x));
    EXPECT_EQ(v.own_free(), v.free_at_start - 2);

    // Cluster numbers outside the heap are never in use.
    for (u32 c : {0u, 1u, v.clusters + 2, 0xFFFFFFFFu}) EXPECT_FALSE(exfat_cluster_in_use(vol(), c)) << c;
    // Heap clusters run from 2 to clusters + 1, so the last one must follow its raw bit.
    EXPECT_EQ(exfat_cluster_in_use(vol(), v.clusters + 1), exvol::bit_of(v.bitmap(), v.clusters + 1));
    EXPECT_EQ(v.peer_free(), v.free_at_start - 2);
}

TEST_P(ExfatBitmap, RunsEndAtTheFirstClusterInUseAndReservingWritesNothing) {
    BitmapVolume v(GetParam());
    ASSERT_TRUE(v.ok);
    u32 base = v.lowest_free() + 16;
    // Marks base + 3 alone, which cuts the four-cluster runs asked for below short.
    ASSERT_EQ(exfat_mark_clusters(vol(), base + 3, base + 3, base + 3), FS_OK);
    std::vector<uint8_t> blocked = v.bitmap();
    ASSERT_TRUE(blocked == v.start_with(base + 3, base + 3));

    u8 work[512];
    u32 first = 0, last = 0, count = 4;
    vol().alloc.free_hint = base;
    // Reserving gets base..base + 2 (count 3) and moves the hint past base + 3, yet leaves the
    // bitmap unchanged.
    ASSERT_EQ(exfat_reserve_run(vol(), first, last, work, count), FS_OK);
    EXPECT_EQ(first, base);
    EXPECT_EQ(last, base + 2);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(vol().alloc.free_hint, base + 4) << "past the cluster in use";
    EXPECT_TRUE(v.bitmap() == blocked);

    vol().alloc.free_hint = base;
    count = 4;
    // Same search with bits set: base..base + 2 are set, and with base + 3 already set the bitmap
    // equals start_with(base, base + 3).
    ASSERT_EQ(exfat_alloc_run(vol(), first, last, work, count), FS_OK);
    EXPECT_EQ(first, base);
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(v.bitmap() == v.start_with(base, base + 3));
    // A full-length run leaves the hint right after it.
    count = 2;
    ASSERT_EQ(exfat_alloc_run(vol(), first, last, work, count), FS_OK);
    EXPECT_EQ(first, base + 4);
    EXPECT_EQ(last, base + 5);
    EXPECT_EQ(vol().alloc.free_hint, base + 6);

    // The range freed includes the cluster marked at the start, so the bitmap returns to its first
    // state.
    ASSERT_EQ(exfat_free_clusters(vol(), base, base + 5), FS_OK);
    EXPECT_TRUE(v.bitmap() == v.bitmap_at_start);
    EXPECT_EQ(v.peer_free(), v.free_at_start);
}

// A 512-byte bitmap sector holds 4096 bits, so cluster 2 + 4096 is the first in the second sector,
// 2 + 16384 the first past four sectors, and 2 + 4096 * spc the first in the second bitmap
// cluster.
TEST_P(ExfatBitmap, RunsCrossBitmapSectorsClustersAndWriteGroups) {
    BitmapVolume v(GetParam());
    ASSERT_TRUE(v.ok);
    struct Boundary {
        const char* what;
        u32 cluster;  // first cluster whose bit lies past the boundary
    } boundaries[] = {
        {"bitmap sector", 2 + 4096},
        {"group of four bitmap sectors", 2 + 4 * 4096},
        {"bitmap cluster", 2 + 4096 * v.spc},
    };
    u8 work[512];
    for (const Boundary& b : boundaries) {
        // The run is b - 2..b + 2, so a boundary whose last run cluster would lie past the heap's
        // last cluster (clusters + 1) is skipped.
        if (b.cluster + 3 > v.clusters + 1) continue;
        SCOPED_TRACE(b.what);
        u32 first = 0, last = 0, count = 5;
        // A five-cluster run from two below the boundary puts two clusters before it and three
        // after.
        vol().alloc.free_hint = b.cluster - 2;
        ASSERT_EQ(exfat_alloc_run(vol(), first, last, work, count), FS_OK);
        EXPECT_EQ(first, b.cluster - 2);
        EXPECT_EQ(last, b.cluster + 2);
        EXPECT_TRUE(v.bitmap() == v.start_with(first, last));
        for (u32 c = first; c <= last; c++) EXPECT_TRUE(exfat_cluster_in_use(vol(), c)) << c;
        ASSERT_EQ(exfat_free_clusters(vol(), first, last), FS_OK);
        EXPECT_TRUE(v.bitmap() == v.bitmap_at_start);

        // Marking with a link-from cluster away from the run.
        ASSERT_EQ(exfat_mark_clusters(vol(), b.cluster - 40, b.cluster - 3, b.cluster + 3), FS_OK);
        std::vector<uint8_t> want = v.start_with(b.cluster - 3, b.cluster + 3);
        // Cluster b - 40 (bit b - 42) is set as well, so the link-from cluster is marked along
        // with the run; it is freed on its own below.
        want[(b.cluster - 42) / 8] |= (u8)(1u << ((b.cluster - 42) % 8));
        EXPECT_TRUE(v.bitmap() == want);
        ASSERT_EQ(exfat_free_clusters(vol(), b.cluster - 40, b.cluster - 40), FS_OK);
        ASSERT_EQ(exfat_free_clusters(vol(), b.cluster - 3, b.cluster + 3), FS_OK);
        EXPECT_TRUE(v.bitmap() == v.bitmap_at_start);
    }
    // Bits in different bitmap clusters, visited back and forth so that the
    // cached bitmap cluster moves both ways.
    if (v.bitmap_clusters > 1) {
        // far lies 100 clusters into the second bitmap cluster, near in the first; marking them
        // alternately makes the cached bitmap cluster switch at each call.
        u32 far = 2 + 4096 * v.spc + 100, near = v.lowest_free() + 5;
        for (u32 c : {far, near, far + 1, near + 1}) ASSERT_EQ(exfat_mark_clusters(vol(), c, c, c), FS_OK) << c;
        std::vector<uint8_t> want = v.start_with(near, near + 1);
        // (far - 2) % 8 is 98 % 8 = 2, since 4096 * spc is a multiple of 8, so the bits of far and
        // far + 1 are bits 2 and 3 of one byte.
        want[(far - 2) / 8] |= (u8)(3u << ((far - 2) % 8));
        EXPECT_TRUE(v.bitmap() == want);
        for (u32 c : {near + 1, far + 1, near, far}) {
            EXPECT_TRUE(exfat_cluster_in_use(vol(), c)) << c;
            ASSERT_EQ(exfat_free_clusters(vol(), c, c), FS_OK) << c;
        }
        EXPECT_TRUE(v.bitmap() == v.bitmap_at_start);
    }
    EXPECT_EQ(v.peer_free(), v.free_at_start);
}

TEST_P(ExfatBitmap, FullHeapFailsUntilClustersAreFreed) {
    BitmapVolume v(GetParam());
    ASSERT_TRUE(v.ok);
    u8 work[512];
    struct Taken {
        u32 first, last;
    };
    std::vector<Taken> taken;
    u32 total = 0;
    for (;;) {
        // first and last start at 1 so the failing call is seen to zero them; asking for the whole
        // heap makes each call return one whole free run.
        u32 first = 1, last = 1, count = v.clusters;
        if (exfat_alloc_run(vol(), first, last, work, count) != FS_OK) {
            EXPECT_EQ(first, 0u);
            EXPECT_EQ(last, 0u);
            EXPECT_EQ(count, 0u);
            break;
        }
        taken.push_back({first, last});
        total += count;
        // Stops the loop if the runs ever add up to more clusters than the heap holds.
        ASSERT_LE(total, v.clusters);
    }
    EXPECT_EQ(total, v.free_at_start);
    // After the last run the hint stands one past the last heap cluster.
    EXPECT_EQ(vol().alloc.free_hint, v.clusters + 2);
    u32 x = 0, first = 0, last = 0, count = 3;
    EXPECT_EQ(exfat_alloc_cluster(vol(), x, 0), FS_FAILED);
    EXPECT_EQ(exfat_reserve_run(vol(), first, last, work, count), FS_FAILED);
    EXPECT_EQ(v.own_free(), 0u);
    // Preset to 1 so the zero checked below is known to be written by the call.
    u32 capacity = 0, free_sectors = 1;
    EXPECT_EQ(fs_volume_info('C', &capacity, &free_sectors), FS_OK);
    EXPECT_EQ(free_sectors, 0u);
    std::vector<uint8_t> full = v.bitmap();
    EXPECT_EQ(v.peer_free(), 0u);

    // A cluster freed below the hint is found again: the heap is not full
    // while any cluster is free.
    u32 middle = (taken[0].first + taken[0].last) / 2;
    // With the hint at the end of the heap, the search has to go back below it to find the freed
    // cluster.
    vol().alloc.free_hint = v.clusters + 2;
    ASSERT_EQ(exfat_free_clusters(vol(), middle, middle), FS_OK);
    ASSERT_EQ(exfat_alloc_cluster(vol(), x, 0), FS_OK);
    EXPECT_EQ(x, middle);
    EXPECT_EQ(exfat_alloc_cluster(vol(), x, 0), FS_FAILED);
    EXPECT_TRUE(v.bitmap() == full);

    for (const Taken& r : taken) ASSERT_EQ(exfat_free_clusters(vol(), r.first, r.last), FS_OK);
    EXPECT_TRUE(v.bitmap() == v.bitmap_at_start);
    EXPECT_EQ(v.own_free(), v.free_at_start);
    EXPECT_EQ(v.peer_free(), v.free_at_start);
    std::string report;
    // The image is detached before fsck.exfat reads it.
    fixture::detach();
    EXPECT_TRUE(fsck_exfat_clean(v.path, &report)) << report;
}

TEST_P(ExfatLongBitmap, DamagedBitmapChainIsRefusedWithoutWriting) {
    BitmapVolume v(GetParam());
    ASSERT_TRUE(v.ok);
    ASSERT_GE(v.bitmap_clusters, 2u);
    // The bitmap's first cluster leads nowhere.
    u32 fat_sector = vol().layout.fat_start + 2 / 128;
    u8 sector[512];
    ASSERT_EQ(disk_read(sector, fat_sector, 0, 1), FS_OK);
    u32 old = get_u32(sector + 8);
    put_u32(sector + 8, 1);
    ASSERT_EQ(disk_write(sector, fat_sector, 0, 1), FS_OK);
    // Mounting again makes the library read the changed FAT.
    fs_mount_all();
    std::vector<uint8_t> before = v.bitmap();

    u32 beyond = 2 + 4096 * v.spc + 10;  // its bit lies in the second bitmap cluster
    u8 work[512];
    // 0 is what the lookup gives when the chain cannot reach the bitmap cluster holding the bit.
    EXPECT_EQ(exfat_bitmap_cluster_for(vol(), beyond), 0u);
    EXPECT_FALSE(exfat_cluster_in_use(vol(), beyond));
    EXPECT_EQ(exfat_next_cluster(vol(), beyond), END_OF_CHAIN);
    EXPECT_TRUE(exfat_cluster_in_use(vol(), 2)) << "the first bitmap cluster still reads";
    u32 x = 0, first = 0, last = 0, count = 4;
    // With the hint at beyond, each search must read the unreachable bitmap cluster.
    vol().alloc.free_hint = beyond;
    EXPECT_EQ(exfat_alloc_cluster(vol(), x, 0), FS_DAMAGED);
    vol().alloc.free_hint = beyond;
    EXPECT_EQ(exfat_alloc_run(vol(), first, last, work, count), FS_DAMAGED);
    EXPECT_EQ(exfat_mark_clusters(vol(), beyond, beyond, beyond + 1), FS_DAMAGED);
    // beyond is unreachable even as the link-from cluster, and the call is refused while the
    // reachable range 10..12 is left unwritten, as the bitmap comparison below shows.
    EXPECT_EQ(exfat_mark_clusters(vol(), beyond, 10, 12), FS_DAMAGED);
    EXPECT_EQ(exfat_free_clusters(vol(), 10, beyond), FS_DAMAGED);
    EXPECT_TRUE(v.bitmap() == before);
    u32 f = 0;
    EXPECT_EQ(exfat_count_free_clusters(vol(), f), FS_DAMAGED);
    u32 capacity = 1, free_sectors = 1;
    // The failure also sets both outputs, preset to 1, to 0.
    EXPECT_EQ(fs_volume_info('C', &capacity, &free_sectors), FS_FAILED);
    EXPECT_EQ(capacity, 0u);
    EXPECT_EQ(free_sectors, 0u);

    // Restoring the entry and mounting again brings the free count back to its starting value.
    put_u32(sector + 8, old);
    ASSERT_EQ(disk_write(sector, fat_sector, 0, 1), FS_OK);
    fs_mount_all();
    EXPECT_EQ(v.own_free(), v.free_at_start);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExfatBitmap, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Volumes, ExfatLongBitmap, ::testing::Values(kinds[0], kinds[2], kinds[4]),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

// A cluster reserved by an open handle (still clear in the bitmap) is not
// taken, even when freeing has lowered the hint below it.
TEST(ExfatBitmapReservations, ReservedClustersOfOpenHandlesAreNotTaken) {
    BitmapVolume v(kinds[0]);
    ASSERT_TRUE(v.ok);
    u32 base = v.lowest_free();
    // base is set in the bitmap; base + 1..base + 3 stay clear but are held by the handle below.
    ASSERT_EQ(exfat_mark_clusters(vol(), base, base, base), FS_OK);
    // A handle on disk 0 whose chain run covers base..base + 3 stands for a file holding clusters
    // it has not yet written to the bitmap.
    OpenFile& f = open_files[0];
    f.in_use = 1;
    f.disk = 0;
    f.chain.run_first = base;
    f.chain.run_last = base + 3;
    vol().alloc.free_hint = 2;
    u32 x = 0, first = 0, last = 0, count = 10;
    u8 work[512];
    ASSERT_EQ(exfat_alloc_cluster(vol(), x, 0), FS_OK);
    // The search starts at 2 but passes over the held run and takes base + 4; the run search then
    // starts at base + 5.
    EXPECT_EQ(x, base + 4);
    vol().alloc.free_hint = 2;
    ASSERT_EQ(exfat_alloc_run(vol(), first, last, work, count), FS_OK);
    EXPECT_EQ(first, base + 5);
    // With the handles gone, base + 1 is free to be taken again.
    free_all_handles();
    vol().alloc.free_hint = 2;
    ASSERT_EQ(exfat_alloc_cluster(vol(), x, 0), FS_OK);
    EXPECT_EQ(x, base + 1);
}

// The bitmap is reached along its own FAT chain: with its second cluster
// moved elsewhere, searches, marks and counts use the moved cluster and never
// the one the chain left (filled with set bits here).
TEST(ExfatBitmapChain, BitsAreFoundAlongTheBitmapsOwnChain) {
    BitmapVolume v(kinds[4]);  // one-sector clusters: bitmap cluster k holds clusters 2 + 4096k ...
    ASSERT_TRUE(v.ok);
    ASSERT_GE(v.bitmap_clusters, 3u);
    // A free cluster chosen to take the second bitmap cluster's contents; the FAT changes below
    // make the chain 2, moved, 4 in place of 2, 3, 4.
    u32 moved = v.lowest_free() + 100;
    u8 second[512], full[512];
    ASSERT_EQ(disk_read(second, cluster_to_sector(vol(), 3), 0, 1), FS_OK);
    // Cluster 3 is filled with set bits, so any search or count that still read it would see its
    // clusters as in use.
    memset(full, 0xFF, sizeof full);
    ASSERT_EQ(disk_write(second, cluster_to_sector(vol(), moved), 0, 1), FS_OK);
    ASSERT_EQ(disk_write(full, cluster_to_sector(vol(), 3), 0, 1), FS_OK);
    // Rewrites one FAT entry: cluster 130, for example, is in sector fat_start + 1 at byte 130 %
    // 128 * 4 = 8.
    auto set_entry = [](u32 cluster, u32 value) {
        u8 s[512];
        u32 lba = vol().layout.fat_start + cluster / 128;
        ASSERT_EQ(disk_read(s, lba, 0, 1), FS_OK);
        put_u32(s + cluster % 128 * 4, value);
        ASSERT_EQ(disk_write(s, lba, 0, 1), FS_OK);
    };
    set_entry(2, moved);
    set_entry(moved, 4);
    // moved is marked in use so it cannot be handed out as data; the free count drops by one.
    ASSERT_EQ(exfat_mark_clusters(vol(), moved, moved, moved), FS_OK);
    fs_mount_all();
    EXPECT_EQ(v.own_free(), v.free_at_start - 1);

    const u32 boundary = 2 + 4096;  // first cluster of the second bitmap cluster
    EXPECT_FALSE(exfat_cluster_in_use(vol(), boundary));
    u8 work[512];
    // Eight clusters from boundary - 3: three with bits in the first bitmap cluster and
    // boundary..boundary + 4 in the moved one.
    u32 first = 0, last = 0, count = 8;
    vol().alloc.free_hint = boundary - 3;
    ASSERT_EQ(exfat_alloc_run(vol(), first, last, work, count), FS_OK);
    EXPECT_EQ(first, boundary - 3);
    EXPECT_EQ(last, boundary + 4);
    // Marks boundary + 4096 - 2 through boundary + 4096 + 1: the first two bits are the last two
    // of the moved cluster (byte 511, bits 6 and 7, 0xC0), the others fall in the third bitmap
    // cluster.
    ASSERT_EQ(exfat_mark_clusters(vol(), boundary + 4096 - 2, boundary + 4096 - 1, boundary + 4096 + 1), FS_OK);
    u8 now[512];
    ASSERT_EQ(disk_read(now, cluster_to_sector(vol(), moved), 0, 1), FS_OK);
    // Bits 0 to 4 (0x1F) are boundary..boundary + 4 from the run.
    EXPECT_EQ(now[0], second[0] | 0x1F);
    EXPECT_EQ(now[511], second[511] | 0xC0);
    EXPECT_EQ(memcmp(now + 1, second + 1, 510), 0);
    ASSERT_EQ(disk_read(now, cluster_to_sector(vol(), 3), 0, 1), FS_OK);
    EXPECT_EQ(memcmp(now, full, 512), 0) << "the cluster the chain left is never written";
    for (u32 c = boundary - 3; c <= boundary + 4096 + 1; c++) {
        bool marked = c <= boundary + 4 || c >= boundary + 4096 - 2;
        EXPECT_EQ(exfat_cluster_in_use(vol(), c), marked) << c;
    }
    // One for moved, eight for the run and four for the marks.
    EXPECT_EQ(v.own_free(), v.free_at_start - 1 - 8 - 4);

    ASSERT_EQ(exfat_free_clusters(vol(), boundary - 3, boundary + 4096 + 1), FS_OK);
    ASSERT_EQ(disk_read(now, cluster_to_sector(vol(), moved), 0, 1), FS_OK);
    EXPECT_EQ(now[0], 0);
    EXPECT_EQ(now[511], 0);
}
