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
        current_disk = 0;
    }
    bool mounted = false;
    // Raw entry of cluster x in FAT copy k, read from the medium.
    u32 raw_entry(u32 x, u32 k) {
        u32 w = CORE[0].fs_type == FS_FAT16 ? 2 : 4;
        u8 s[512];
        disk_read(s, CORE[0].fat_start + k * geometry[0].fat_size + x * w / 512, 0, 1);
        return w == 2 ? get_u16(s + x * w % 512) : get_u32(s + x * w % 512);
    }
    bool clean() {
        fat_sync_fsinfo();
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
    u32 w = CORE[0].fs_type == FS_FAT16 ? 2 : 4;
    for (u32 k = 0; k < geometry[0].fat_count; k++) {
        u32 lba = CORE[0].fat_start + k * geometry[0].fat_size + x * w / 512;
        u8 s[512];
        ASSERT_EQ(disk_read(s, lba, 0, 1), 0);
        if (w == 2)
            put_u16(s + x * w % 512, value);
        else
            put_u32(s + x * w % 512, value);
        ASSERT_EQ(disk_write(s, lba, 0, 1), 0);
    }
}

}  // namespace

TEST_P(FatTable, AllocChainMarksEveryCopyAndMovesTheHint) {
    MkfsVolume vol("alloc", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    u32 a = 0, b = 0;
    ASSERT_EQ(fat_alloc_chain(a, 1), 0);
    EXPECT_EQ(CORE[0].fat_free_hint, a + 1);
    ASSERT_EQ(fat_alloc_chain(b, 0), 0);
    EXPECT_EQ(b, a + 1);
    for (u32 k = 0; k < geometry[0].fat_count; k++) {
        EXPECT_EQ(vol.raw_entry(a, k), fatvol::end_mark());
        EXPECT_EQ(vol.raw_entry(b, k), fatvol::end_mark());
    }
    EXPECT_TRUE(fat_is_end_of_chain(fat_next_cluster(a)));
    // Two lost one-cluster chains are what fsck would report; free them.
    fat_set_entry(a, 0);
    fat_set_entry(b, 0);
    EXPECT_TRUE(vol.clean());
}

TEST_P(FatTable, AddClusterAppendsAndInserts) {
    MkfsVolume vol("add", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    u8 scratch[512];
    u32 a = 0, n = 0, m = 0;
    ASSERT_EQ(fat_alloc_chain(a, 0), 0);
    ASSERT_EQ(fat_add_cluster(a, n, scratch, 1), 0);
    EXPECT_EQ(fat_next_cluster(a), n);
    EXPECT_TRUE(fat_is_end_of_chain(fat_next_cluster(n)));
    ASSERT_EQ(fat_add_cluster(a, m, scratch, 0), 0);  // a -> m -> n
    EXPECT_EQ(fat_next_cluster(a), m);
    EXPECT_EQ(fat_next_cluster(m), n);
    u32 before = 0;
    EXPECT_EQ(fat_chain_step(a, 2, before), n);
    EXPECT_EQ(before, m);
    EXPECT_EQ(fat_chain_step(a, 0, before), a);
    for (u32 x : {a, m, n}) fat_set_entry(x, 0);
    EXPECT_TRUE(vol.clean());
}

TEST_P(FatTable, AllocRunStopsAtUsedClusterAndLinksOldSuccessor) {
    MkfsVolume vol("run", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    u32 anchor = 0;
    ASSERT_EQ(fat_alloc_chain(anchor, 0), 0);
    u32 succ = 0;
    u8 scratch[512];
    ASSERT_EQ(fat_add_cluster(anchor, succ, scratch, 0), 0);  // anchor -> succ
    // Block the cluster three past the hint.
    u32 h = CORE[0].fat_free_hint;
    ASSERT_EQ(fat_set_entry(h + 3, fatvol::end_mark()), 0);
    u32 first = 0, last = 0, count = 5;
    ASSERT_EQ(fat_alloc_run(anchor, first, last, count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(first, h);
    EXPECT_EQ(last, h + 2);
    EXPECT_EQ(CORE[0].fat_free_hint, h + 3);
    EXPECT_EQ(fat_next_cluster(anchor), first);
    EXPECT_EQ(fat_next_cluster(h), h + 1);
    EXPECT_EQ(fat_next_cluster(last), succ);
    // The run is consecutive on the volume and leads to the old successor.
    u32 r = 0, nx = 0;
    EXPECT_EQ(fatvol::consecutive_run(h, 5, r, nx), 3u);
    EXPECT_EQ(r, h + 2);
    EXPECT_EQ(nx, succ);
    for (u32 x : {anchor, succ, h, h + 1, h + 2, h + 3}) fat_set_entry(x, 0);
    EXPECT_TRUE(vol.clean());
}

TEST_P(FatTable, AllocRunAcrossSectorBoundary) {
    MkfsVolume vol("runx", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    u32 per = CORE[0].fs_type == FS_FAT16 ? 256 : 128;
    u32 anchor = 0;
    ASSERT_EQ(fat_alloc_chain(anchor, 0), 0);
    CORE[0].fat_free_hint = 2 * per - 2;
    u32 first = 0, last = 0, count = 4;
    ASSERT_EQ(fat_alloc_run(anchor, first, last, count), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(fat_next_cluster(2 * per - 1), 2 * per);
    EXPECT_TRUE(fat_is_end_of_chain(fat_next_cluster(last)));
    u32 before = 0;
    EXPECT_EQ(fat_chain_step(anchor, 4, before), last);
    for (u32 x = first; x <= last; x++) fat_set_entry(x, 0);
    fat_set_entry(anchor, 0);
    EXPECT_TRUE(vol.clean());
}

TEST_P(FatTable, ReserveWritesNothingAndLinkCommits) {
    MkfsVolume vol("reserve", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    u32 a = 0;
    ASSERT_EQ(fat_alloc_chain(a, 0), 0);
    u32 first = 0, last = 0, count = 300;
    ASSERT_EQ(fat_reserve_run(a, first, last, count), 0);
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(first, a + 1);
    EXPECT_EQ(CORE[0].fat_free_hint, last + 1);
    for (u32 x = first; x <= last; x++) ASSERT_EQ(vol.raw_entry(x, 0), 0u);
    ASSERT_EQ(fat_link_run_grouped(a, first, last, 8), 0);
    u32 l = 0, nx = 0;
    EXPECT_EQ(fatvol::consecutive_run(a, 400, l, nx), 301u);
    EXPECT_TRUE(fat_is_end_of_chain(nx));
    for (u32 k = 0; k < geometry[0].fat_count; k++) EXPECT_TRUE(vol.raw_entry(last, k) >= 0xFFF8);
    // a -> a alone: only the end mark.
    u32 b = 0;
    ASSERT_EQ(fat_alloc_chain(b, 0), 0);
    ASSERT_EQ(fat_link_run(b, b, b), 0);
    EXPECT_TRUE(fat_is_end_of_chain(fat_next_cluster(b)));
    fat_set_entry(b, 0);
    for (u32 x = a; x <= last; x++) fat_set_entry(x, 0);
    EXPECT_TRUE(vol.clean());
}

TEST_P(FatTable, FullVolumeAndHintPastFreeClusters) {
    MkfsVolume vol("full", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    u32 x = 0;
    ASSERT_EQ(fat_alloc_chain(x, 0), 0);
    // A hint past the last cluster does not make the volume full: the
    // searches go on from cluster 2 up to the hint.
    CORE[0].fat_free_hint = CORE[0].cluster_count + 2;
    u32 y = 0;
    EXPECT_EQ(fat_alloc_chain(y, 0), 0);
    EXPECT_EQ(y, x + 1);
    EXPECT_EQ(CORE[0].fat_free_hint, y + 1);
    fat_set_entry(y, 0);
    CORE[0].fat_free_hint = CORE[0].cluster_count + 2;
    u8 scratch[512];
    EXPECT_EQ(fat_add_cluster(x, y, scratch, 0), 0);
    EXPECT_EQ(y, x + 1);
    EXPECT_EQ(fat_next_cluster(x), y);
    fat_set_entry(x, fat_next_cluster(y));
    fat_set_entry(y, 0);
    CORE[0].fat_free_hint = CORE[0].cluster_count + 2;
    u32 f = 0, l = 0, c = 3;
    EXPECT_EQ(fat_alloc_run(x, f, l, c), 0);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(f, x + 1);
    for (u32 k = x; k < l; k++) EXPECT_EQ(fat_next_cluster(k), k + 1);
    EXPECT_TRUE(fat_is_end_of_chain(fat_next_cluster(l)));
    fat_set_entry(x, fat_next_cluster(l));
    for (u32 k = f; k <= l; k++) fat_set_entry(k, 0);
    EXPECT_TRUE(fat_is_end_of_chain(fat_next_cluster(x)));
    // Near the end a reservation returns what is left.
    c = 10;
    EXPECT_EQ(fat_reserve_run(CORE[0].cluster_count - 2, f, l, c), 0);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(f, CORE[0].cluster_count - 1);
    EXPECT_EQ(l, CORE[0].cluster_count + 1);
    c = 1;
    EXPECT_EQ(fat_reserve_run(CORE[0].cluster_count + 1, f, l, c), 255);
    fat_set_entry(x, 0);
    EXPECT_TRUE(vol.clean());
}

TEST_P(FatTable, DamagedChainsEndInsideTheVolume) {
    MkfsVolume vol("damage", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    // Values that are no data cluster end a walk wherever they appear.
    EXPECT_FALSE(fat_is_data_cluster(0));
    EXPECT_FALSE(fat_is_data_cluster(1));
    EXPECT_FALSE(fat_is_data_cluster(CORE[0].cluster_count + 2));
    EXPECT_TRUE(fat_is_data_cluster(CORE[0].cluster_count + 1));
    u32 a = 0, b = 0;
    ASSERT_EQ(fat_alloc_chain(a, 0), 0);
    ASSERT_EQ(fat_alloc_chain(b, 0), 0);
    fat_set_entry(a, 0x0FFFFFF0);  // beyond every table
    u32 before = 0;
    u32 r = fat_chain_step(a, 1000000, before);
    EXPECT_FALSE(fat_is_data_cluster(r));
    EXPECT_EQ(before, a);
    u32 l = 0, nx = 0;
    EXPECT_EQ(fatvol::consecutive_run(a, 4, l, nx), 1u);
    // Stepping from a value far outside the table reads no sector past it.
    EXPECT_TRUE(fat_is_end_of_chain(fat_next_cluster(0x0FFFFFF0)) || CORE[0].fs_type == FS_FAT16);
    fat_set_entry(a, 0);
    fat_set_entry(b, 0);
    EXPECT_TRUE(vol.clean());
}

// Every entry value decodes by the format's ranges: a FAT32 entry's top four
// bits are reserved and ignored, every value from 0xFFF8 / 0x0FFFFFF8 up ends
// a chain, 0xFFF7 / 0x0FFFFFF7 marks a bad cluster.
TEST_P(FatTable, EntryValuesDecodeByTheFormatsRanges) {
    MkfsVolume vol("decode", GetParam().bits, GetParam().spc, GetParam().megabytes);
    ASSERT_TRUE(vol.mounted);
    const u32 last = CORE[0].cluster_count + 1;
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
    if (CORE[0].fs_type == FS_FAT16) {
        cases.push_back({"reserved", 0xFFF6, FAT_ENTRY_INVALID});
        cases.push_back({"bad", 0xFFF7, FAT_ENTRY_BAD});
        for (u32 v = 0xFFF8; v <= 0xFFFF; v++) cases.push_back({"end", v, FAT_ENTRY_END});
    } else {
        cases.push_back({"reserved bits only", 0xF0000000, FAT_ENTRY_FREE});
        cases.push_back({"data with reserved bits", 0x30000000 | 2, FAT_ENTRY_DATA});
        cases.push_back({"reserved", 0x0FFFFFF6, FAT_ENTRY_INVALID});
        cases.push_back({"bad", 0x0FFFFFF7, FAT_ENTRY_BAD});
        for (u32 v = 0x0FFFFFF8; v <= 0x0FFFFFFF; v++) cases.push_back({"end", v, FAT_ENTRY_END});
        cases.push_back({"end with reserved bits", 0xFFFFFFFF, FAT_ENTRY_END});
    }
    u32 a = 0;
    ASSERT_EQ(fat_alloc_chain(a, 0), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        EXPECT_EQ(fat_entry_kind(c.value), c.kind);
        EXPECT_EQ(fat_is_end_of_chain(c.value), c.kind == FAT_ENTRY_END);
        // Read back from the medium, the value decodes the same way.
        put_raw_entry(a, c.value);
        EXPECT_EQ(fat_entry_kind(fat_next_cluster(a)), c.kind);
    }
    put_raw_entry(a, fatvol::end_mark());
    fat_set_entry(a, 0);
    EXPECT_TRUE(vol.clean());
}

// Writing a FAT32 entry keeps its reserved top four bits as they were.
TEST(FatTable32, WritesKeepTheReservedBits) {
    MkfsVolume vol("reserved", 32, 1, 80);
    ASSERT_TRUE(vol.mounted);
    u32 a = 0;
    ASSERT_EQ(fat_alloc_chain(a, 0), 0);
    put_raw_entry(a, 0xA0000000 | 7);
    EXPECT_EQ(fat_next_cluster(a), 7u);
    ASSERT_EQ(fat_set_entry(a, fatvol::end_mark()), 0);
    for (u32 k = 0; k < geometry[0].fat_count; k++) EXPECT_EQ(vol.raw_entry(a, k), 0xAFFFFFFFu);
    EXPECT_TRUE(fat_is_end_of_chain(fat_next_cluster(a)));
    ASSERT_EQ(fat_set_entry(a, 0), 0);
    EXPECT_EQ(vol.raw_entry(a, 0), 0xA0000000u);
    EXPECT_EQ(fat_entry_kind(fat_next_cluster(a)), FAT_ENTRY_FREE);
    put_raw_entry(a, 0);
    EXPECT_TRUE(vol.clean());
}

TEST(FatFsinfo, FreeCountFollowsTakingAndFreeing) {
    MkfsVolume vol("fsinfo", 32, 1, 80);
    ASSERT_TRUE(vol.mounted);
    u32 before = fat_count_free_clusters();
    u32 first = 0, last = 0, count = 50;
    u32 a = 0;
    ASSERT_EQ(fat_alloc_chain(a, 0), 0);
    ASSERT_EQ(fat_alloc_run(a, first, last, count), 0);
    fat_sync_fsinfo();
    u8 s[512];
    disk_read(s, CORE[0].fsinfo_sector, 0, 1);
    EXPECT_EQ(get_u32(s + 488), before - 51);
    EXPECT_EQ(get_u32(s + 492), last + 1);
    EXPECT_EQ(fat_count_free_clusters(), before - 51);
    // A file entry is not there, so free what was taken again.
    for (u32 x = a; x <= last; x++) fat_set_entry(x, 0);
    CORE[0].fat_free_hint = a;
    fat_note_clusters(0);
    EXPECT_EQ(CORE[0].free_count, before);
    EXPECT_TRUE(vol.clean());
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatTable,
                         ::testing::Values(Kind{16, 1, 16}, Kind{16, 4, 64}, Kind{32, 1, 80}, Kind{32, 8, 300}),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                             return "fat" + std::to_string(i.param.bits) + "_spc" + std::to_string(i.param.spc);
                         });
