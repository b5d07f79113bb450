// The FAT table layer on volumes made by mkfs.fat: entries, chain walks and
// the ways of taking clusters, checked against fsck.fat.
#include <gtest/gtest.h>

#include <cstring>

#include "fat/fat.h"
#include "tests/fat_volume.h"
#include "tests/support.h"

using namespace fixture;

namespace {

// A volume made by mkfs.fat and mounted as disk 0.
struct MkfsVolume : Image {
    MkfsVolume(const std::string& tag, int fat_bits, int spc, u32 megabytes) : Image(tag, (uint64_t)megabytes << 20) {
        std::string cmd = "mkfs.fat -F " + std::to_string(fat_bits) + " -S 512 -s " + std::to_string(spc) +
                          " -n TEST -i 12345678 " + sh(path);
        std::string out;
        if (run(cmd, &out) != 0) ADD_FAILURE() << out;
        mounted = attach_and_mount(path);
    }
    bool mounted = false;
    // Raw entry of cluster x in FAT copy k, read from the medium.
    u32 raw_entry(u32 x, u32 k) {
        const Volume& v = fixture::vol();
        u32 w = v.layout.kind == FS_FAT16 ? 2 : 4;
        u8 s[512];
        EXPECT_EQ(disk_read(s, v.layout.fat_start + k * v.layout.fat_size + x * w / 512, 0, 1), FS_OK);
        return w == 2 ? get_u16(s + x * w % 512) : get_u32(s + x * w % 512);
    }
    bool clean() {
        fat_sync_fsinfo(fixture::vol());
        detach();
        std::string report;
        bool ok = fsck_fat_clean(path, &report);
        if (!ok) ADD_FAILURE() << report;
        return ok;
    }
};

struct Kind {
    int bits;
    int spc;
    u32 megabytes;
};

class FatTable : public ::testing::TestWithParam<Kind> {};


// Writes a raw value into the entry of cluster x in every FAT copy, past the
// table layer (which keeps a FAT32 entry's reserved bits).
void put_raw_entry(u32 x, u32 value) {
    const Volume& v = fixture::vol();
    u32 w = v.layout.kind == FS_FAT16 ? 2 : 4;
    for (u32 k = 0; k < v.layout.fat_count; k++) {
        u32 lba = v.layout.fat_start + k * v.layout.fat_size + x * w / 512;
        u8 s[512];
        ASSERT_EQ(disk_read(s, lba, 0, 1), FS_OK);
        if (w == 2)
            put_u16(s + x * w % 512, value);
        else
            put_u32(s + x * w % 512, value);
        ASSERT_EQ(disk_write(s, lba, 0, 1), FS_OK);
    }
}

}  // namespace

TEST_P(FatTable, AllocChainMarksEveryCopyAndMovesTheHint) {
    MkfsVolume vol("alloc", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    Volume& v = fixture::vol();
    u32 a = 0, b = 0;
    ASSERT_EQ(fat_alloc_chain(v, a, 1), FS_OK);
    EXPECT_EQ(v.alloc.free_hint, a + 1);
    ASSERT_EQ(fat_alloc_chain(v, b, 0), FS_OK);
    EXPECT_EQ(b, a + 1);
    for (u32 k = 0; k < v.layout.fat_count; k++) {
        EXPECT_EQ(vol.raw_entry(a, k), fatvol::end_mark());
        EXPECT_EQ(vol.raw_entry(b, k), fatvol::end_mark());
    }
    EXPECT_TRUE(fat_is_end_of_chain(v, fat_next_cluster(v, a)));
    // Two lost one-cluster chains are what fsck would report; free them.
    EXPECT_EQ(fat_set_entry(v, a, 0), FS_OK);
    EXPECT_EQ(fat_set_entry(v, b, 0), FS_OK);
    EXPECT_TRUE(vol.clean());
}

TEST_P(FatTable, AddClusterAppendsAndInserts) {
    MkfsVolume vol("add", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    Volume& v = fixture::vol();
    u8 scratch[512];
    u32 a = 0, n = 0, m = 0;
    ASSERT_EQ(fat_alloc_chain(v, a, 0), FS_OK);
    ASSERT_EQ(fat_add_cluster(v, a, n, scratch, 1), FS_OK);
    EXPECT_EQ(fat_next_cluster(v, a), n);
    EXPECT_TRUE(fat_is_end_of_chain(v, fat_next_cluster(v, n)));
    ASSERT_EQ(fat_add_cluster(v, a, m, scratch, 0), FS_OK);  // a -> m -> n
    EXPECT_EQ(fat_next_cluster(v, a), m);
    EXPECT_EQ(fat_next_cluster(v, m), n);
    u32 before = 0;
    EXPECT_EQ(fat_chain_step(v, a, 2, before), n);
    EXPECT_EQ(before, m);
    EXPECT_EQ(fat_chain_step(v, a, 0, before), a);
    for (u32 x : {a, m, n}) EXPECT_EQ(fat_set_entry(v, x, 0), FS_OK);
    EXPECT_TRUE(vol.clean());
}

TEST_P(FatTable, AllocRunStopsAtUsedClusterAndLinksOldSuccessor) {
    MkfsVolume vol("run", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    Volume& v = fixture::vol();
    u32 anchor = 0;
    ASSERT_EQ(fat_alloc_chain(v, anchor, 0), FS_OK);
    u32 succ = 0;
    u8 scratch[512];
    ASSERT_EQ(fat_add_cluster(v, anchor, succ, scratch, 0), FS_OK);  // anchor -> succ
    // Block the cluster three past the hint.
    u32 h = v.alloc.free_hint;
    ASSERT_EQ(fat_set_entry(v, h + 3, fatvol::end_mark()), FS_OK);
    u32 first = 0, last = 0, count = 5;
    ASSERT_EQ(fat_alloc_run(v, anchor, first, last, count), FS_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(first, h);
    EXPECT_EQ(last, h + 2);
    EXPECT_EQ(v.alloc.free_hint, h + 3);
    EXPECT_EQ(fat_next_cluster(v, anchor), first);
    EXPECT_EQ(fat_next_cluster(v, h), h + 1);
    EXPECT_EQ(fat_next_cluster(v, last), succ);
    // The run is consecutive on the volume and leads to the old successor.
    u32 r = 0, nx = 0;
    EXPECT_EQ(fatvol::consecutive_run(h, 5, r, nx), 3u);
    EXPECT_EQ(r, h + 2);
    EXPECT_EQ(nx, succ);
    for (u32 x : {anchor, succ, h, h + 1, h + 2, h + 3}) EXPECT_EQ(fat_set_entry(v, x, 0), FS_OK);
    EXPECT_TRUE(vol.clean());
}

TEST_P(FatTable, AllocRunAcrossSectorBoundary) {
    MkfsVolume vol("runx", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    Volume& v = fixture::vol();
    u32 per = v.layout.kind == FS_FAT16 ? 256 : 128;
    u32 anchor = 0;
    ASSERT_EQ(fat_alloc_chain(v, anchor, 0), FS_OK);
    v.alloc.free_hint = 2 * per - 2;
    u32 first = 0, last = 0, count = 4;
    ASSERT_EQ(fat_alloc_run(v, anchor, first, last, count), FS_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(fat_next_cluster(v, 2 * per - 1), 2 * per);
    EXPECT_TRUE(fat_is_end_of_chain(v, fat_next_cluster(v, last)));
    u32 before = 0;
    EXPECT_EQ(fat_chain_step(v, anchor, 4, before), last);
    for (u32 x = first; x <= last; x++) EXPECT_EQ(fat_set_entry(v, x, 0), FS_OK);
    EXPECT_EQ(fat_set_entry(v, anchor, 0), FS_OK);
    EXPECT_TRUE(vol.clean());
}

TEST_P(FatTable, ReserveWritesNothingAndLinkCommits) {
    MkfsVolume vol("reserve", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    Volume& v = fixture::vol();
    u32 a = 0;
    ASSERT_EQ(fat_alloc_chain(v, a, 0), FS_OK);
    u32 first = 0, last = 0, count = 300;
    ASSERT_EQ(fat_reserve_run(v, a, first, last, count), FS_OK);
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(first, a + 1);
    EXPECT_EQ(v.alloc.free_hint, last + 1);
    for (u32 x = first; x <= last; x++) ASSERT_EQ(vol.raw_entry(x, 0), 0u);
    ASSERT_EQ(fat_link_run(v, a, first, last, 8), FS_OK);
    u32 l = 0, nx = 0;
    EXPECT_EQ(fatvol::consecutive_run(a, 400, l, nx), 301u);
    EXPECT_TRUE(fat_is_end_of_chain(v, nx));
    for (u32 k = 0; k < v.layout.fat_count; k++) EXPECT_TRUE(vol.raw_entry(last, k) >= 0xFFF8);
    // a -> a alone: only the end mark.
    u32 b = 0;
    ASSERT_EQ(fat_alloc_chain(v, b, 0), FS_OK);
    ASSERT_EQ(fat_link_run(v, b, b, b), FS_OK);
    EXPECT_TRUE(fat_is_end_of_chain(v, fat_next_cluster(v, b)));
    EXPECT_EQ(fat_set_entry(v, b, 0), FS_OK);
    for (u32 x = a; x <= last; x++) EXPECT_EQ(fat_set_entry(v, x, 0), FS_OK);
    EXPECT_TRUE(vol.clean());
}

TEST_P(FatTable, FullVolumeAndHintPastFreeClusters) {
    MkfsVolume vol("full", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    Volume& v = fixture::vol();
    u32 x = 0;
    ASSERT_EQ(fat_alloc_chain(v, x, 0), FS_OK);
    // A hint past the last cluster does not make the volume full: the
    // searches go on from cluster 2 up to the hint.
    v.alloc.free_hint = v.layout.cluster_count + 2;
    u32 y = 0;
    EXPECT_EQ(fat_alloc_chain(v, y, 0), FS_OK);
    EXPECT_EQ(y, x + 1);
    EXPECT_EQ(v.alloc.free_hint, y + 1);
    EXPECT_EQ(fat_set_entry(v, y, 0), FS_OK);
    v.alloc.free_hint = v.layout.cluster_count + 2;
    u8 scratch[512];
    EXPECT_EQ(fat_add_cluster(v, x, y, scratch, 0), FS_OK);
    EXPECT_EQ(y, x + 1);
    EXPECT_EQ(fat_next_cluster(v, x), y);
    EXPECT_EQ(fat_set_entry(v, x, fat_next_cluster(v, y)), FS_OK);
    EXPECT_EQ(fat_set_entry(v, y, 0), FS_OK);
    v.alloc.free_hint = v.layout.cluster_count + 2;
    u32 f = 0, l = 0, c = 3;
    EXPECT_EQ(fat_alloc_run(v, x, f, l, c), FS_OK);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(f, x + 1);
    for (u32 k = x; k < l; k++) EXPECT_EQ(fat_next_cluster(v, k), k + 1);
    EXPECT_TRUE(fat_is_end_of_chain(v, fat_next_cluster(v, l)));
    EXPECT_EQ(fat_set_entry(v, x, fat_next_cluster(v, l)), FS_OK);
    for (u32 k = f; k <= l; k++) EXPECT_EQ(fat_set_entry(v, k, 0), FS_OK);
    EXPECT_TRUE(fat_is_end_of_chain(v, fat_next_cluster(v, x)));
    // Near the end a reservation returns what is left.
    c = 10;
    EXPECT_EQ(fat_reserve_run(v, v.layout.cluster_count - 2, f, l, c), FS_OK);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(f, v.layout.cluster_count - 1);
    EXPECT_EQ(l, v.layout.cluster_count + 1);
    c = 1;
    EXPECT_EQ(fat_reserve_run(v, v.layout.cluster_count + 1, f, l, c), FS_FAILED);
    EXPECT_EQ(fat_set_entry(v, x, 0), FS_OK);
    EXPECT_TRUE(vol.clean());
}

TEST_P(FatTable, DamagedChainsEndInsideTheVolume) {
    MkfsVolume vol("damage", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    Volume& v = fixture::vol();
    // Values that are no data cluster end a walk wherever they appear.
    EXPECT_FALSE(fat_is_data_cluster(v, 0));
    EXPECT_FALSE(fat_is_data_cluster(v, 1));
    EXPECT_FALSE(fat_is_data_cluster(v, v.layout.cluster_count + 2));
    EXPECT_TRUE(fat_is_data_cluster(v, v.layout.cluster_count + 1));
    u32 a = 0, b = 0;
    ASSERT_EQ(fat_alloc_chain(v, a, 0), FS_OK);
    ASSERT_EQ(fat_alloc_chain(v, b, 0), FS_OK);
    EXPECT_EQ(fat_set_entry(v, a, 0x0FFFFFF0), FS_OK);  // beyond every table
    u32 before = 0;
    u32 r = fat_chain_step(v, a, 1000000, before);
    EXPECT_FALSE(fat_is_data_cluster(v, r));
    EXPECT_EQ(before, a);
    u32 l = 0, nx = 0;
    EXPECT_EQ(fatvol::consecutive_run(a, 4, l, nx), 1u);
    // Stepping from a value far outside the table reads no sector past it.
    EXPECT_TRUE(fat_is_end_of_chain(v, fat_next_cluster(v, 0x0FFFFFF0)) || v.layout.kind == FS_FAT16);
    EXPECT_EQ(fat_set_entry(v, a, 0), FS_OK);
    EXPECT_EQ(fat_set_entry(v, b, 0), FS_OK);
    EXPECT_TRUE(vol.clean());
}

// Every entry value decodes by the format's ranges: a FAT32 entry's top four
// bits are reserved and ignored, every value from 0xFFF8 / 0x0FFFFFF8 up ends
// a chain, 0xFFF7 / 0x0FFFFFF7 marks a bad cluster.
TEST_P(FatTable, EntryValuesDecodeByTheFormatsRanges) {
    MkfsVolume vol("decode", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    Volume& v = fixture::vol();
    const u32 last = v.layout.cluster_count + 1;
    struct Case {
        const char* name;
        u32 value;
        FatEntryKind kind;
    };
    std::vector<Case> cases = {
        {"zero", 0, FAT_ENTRY_FREE},
        {"first data cluster", 2, FAT_ENTRY_DATA},
        {"last data cluster", last, FAT_ENTRY_DATA},
        {"one", 1, FAT_ENTRY_INVALID},
        {"past the last cluster", last + 1, FAT_ENTRY_INVALID},
    };
    if (v.layout.kind == FS_FAT16) {
        cases.push_back({"reserved", 0xFFF6, FAT_ENTRY_INVALID});
        cases.push_back({"bad", 0xFFF7, FAT_ENTRY_BAD});
        for (u32 e = 0xFFF8; e <= 0xFFFF; e++) cases.push_back({"end", e, FAT_ENTRY_END});
    } else {
        cases.push_back({"reserved bits only", 0xF0000000, FAT_ENTRY_FREE});
        cases.push_back({"data with reserved bits", 0x30000000 | 2, FAT_ENTRY_DATA});
        cases.push_back({"reserved", 0x0FFFFFF6, FAT_ENTRY_INVALID});
        cases.push_back({"bad", 0x0FFFFFF7, FAT_ENTRY_BAD});
        for (u32 e = 0x0FFFFFF8; e <= 0x0FFFFFFF; e++) cases.push_back({"end", e, FAT_ENTRY_END});
        cases.push_back({"end with reserved bits", 0xFFFFFFFF, FAT_ENTRY_END});
    }
    u32 a = 0;
    ASSERT_EQ(fat_alloc_chain(v, a, 0), FS_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        EXPECT_EQ(fat_entry_kind(v, c.value), c.kind);
        EXPECT_EQ(fat_is_end_of_chain(v, c.value), c.kind == FAT_ENTRY_END);
        // Read back from the medium, the value decodes the same way.
        put_raw_entry(a, c.value);
        EXPECT_EQ(fat_entry_kind(v, fat_next_cluster(v, a)), c.kind);
    }
    put_raw_entry(a, fatvol::end_mark());
    EXPECT_EQ(fat_set_entry(v, a, 0), FS_OK);
    EXPECT_TRUE(vol.clean());
}

// Writing a FAT32 entry keeps its reserved top four bits as they were.
TEST(FatTable32, WritesKeepTheReservedBits) {
    MkfsVolume vol("reserved", 32, 1, 80);
    ASSERT_TRUE(vol.mounted);
    Volume& v = fixture::vol();
    u32 a = 0;
    ASSERT_EQ(fat_alloc_chain(v, a, 0), FS_OK);
    put_raw_entry(a, 0xA0000000 | 7);
    EXPECT_EQ(fat_next_cluster(v, a), 7u);
    ASSERT_EQ(fat_set_entry(v, a, fatvol::end_mark()), FS_OK);
    for (u32 k = 0; k < v.layout.fat_count; k++) EXPECT_EQ(vol.raw_entry(a, k), 0xAFFFFFFFu);
    EXPECT_TRUE(fat_is_end_of_chain(v, fat_next_cluster(v, a)));
    ASSERT_EQ(fat_set_entry(v, a, 0), FS_OK);
    EXPECT_EQ(vol.raw_entry(a, 0), 0xA0000000u);
    EXPECT_EQ(fat_entry_kind(v, fat_next_cluster(v, a)), FAT_ENTRY_FREE);
    put_raw_entry(a, 0);
    EXPECT_TRUE(vol.clean());
}

TEST(FatFsinfo, FreeCountFollowsTakingAndFreeing) {
    MkfsVolume vol("fsinfo", 32, 1, 80);
    ASSERT_TRUE(vol.mounted);
    Volume& v = fixture::vol();
    u32 before = fat_count_free_clusters(v);
    u32 first = 0, last = 0, count = 50;
    u32 a = 0;
    ASSERT_EQ(fat_alloc_chain(v, a, 0), FS_OK);
    ASSERT_EQ(fat_alloc_run(v, a, first, last, count), FS_OK);
    fat_sync_fsinfo(v);
    u8 s[512];
    ASSERT_EQ(disk_read(s, v.layout.fsinfo_sector, 0, 1), FS_OK);
    EXPECT_EQ(get_u32(s + 488), before - 51);
    EXPECT_EQ(get_u32(s + 492), last + 1);
    EXPECT_EQ(fat_count_free_clusters(v), before - 51);
    // A file entry is not there, so free what was taken again.
    for (u32 x = a; x <= last; x++) EXPECT_EQ(fat_set_entry(v, x, 0), FS_OK);
    v.alloc.free_hint = a;
    fat_note_clusters(v, 0);
    EXPECT_EQ(v.alloc.free_count, before);
    EXPECT_TRUE(vol.clean());
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatTable,
                         ::testing::Values(Kind{16, 1, 16}, Kind{16, 4, 64}, Kind{32, 1, 80}, Kind{32, 8, 300}),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                             return "fat" + std::to_string(i.param.bits) + "_spc" + std::to_string(i.param.spc);
                         });
