// The FAT table layer on volumes made by mkfs.fat: entries, chain walks and
// the ways of taking clusters, checked against fsck.fat; FAT12's entries
// that straddle two sectors, through every way of writing one.
#include <gtest/gtest.h>

#include <cstring>

#include "fat/fat.h"
#include "tests/fat_volume.h"
#include "tests/support.h"

using namespace fixture;

namespace {

// Bits of an entry on the mounted volume.
u32 entry_bits() {
    u8 kind = fixture::vol().layout.kind;
    return kind == FS_FAT12 ? 12 : kind == FS_FAT16 ? 16 : 32;
}

// Raw entry of cluster x in FAT copy k, read from the medium past the table
// layer: two bytes (which may lie in two sectors) of which FAT12 keeps the
// low 12 bits for an even cluster and the high 12 for an odd one.
u32 read_raw_entry(u32 x, u32 k) {
    const Volume& v = fixture::vol();
    u64 byte = (u64)x * entry_bits() / 8;
    u8 s[1024];
    EXPECT_EQ(disk_read(s, v.layout.fat_start + k * v.layout.fat_size + (u32)(byte / 512), 0, 2), FS_OK);
    const u8* at = s + byte % 512;
    switch (entry_bits()) {
        case 12: return x & 1 ? get_u16(at) >> 4 : get_u16(at) & 0xFFF;
        case 16: return get_u16(at);
        default: return get_u32(at);
    }
}

// Writes a raw value into the entry of cluster x in every FAT copy, past the
// table layer (which keeps a FAT32 entry's reserved bits).
void put_raw_entry(u32 x, u32 value) {
    const Volume& v = fixture::vol();
    u64 byte = (u64)x * entry_bits() / 8;
    for (u32 k = 0; k < v.layout.fat_count; k++) {
        u32 lba = v.layout.fat_start + k * v.layout.fat_size + (u32)(byte / 512);
        u8 s[1024];
        ASSERT_EQ(disk_read(s, lba, 0, 2), FS_OK);
        u8* at = s + byte % 512;
        switch (entry_bits()) {
            case 12:
                value &= 0xFFF;
                put_u16(at, x & 1 ? (get_u16(at) & 0x000F) | (value << 4) : (get_u16(at) & 0xF000) | value);
                break;
            case 16: put_u16(at, value); break;
            default: put_u32(at, value);
        }
        ASSERT_EQ(disk_write(s, lba, 0, 2), FS_OK);
    }
}

// The first end value of the mounted volume's width.
u32 end_min() { return entry_bits() == 12 ? 0xFF8 : entry_bits() == 16 ? 0xFFF8 : 0x0FFFFFF8; }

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
    u32 raw_entry(u32 x, u32 k) { return read_raw_entry(x, k); }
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
    // The first cluster of the third FAT sector (FAT12: the one whose entry
    // starts in the second sector and ends in the third).
    u32 boundary = (u32)(2 * 512 * 8 / entry_bits());
    u32 anchor = 0;
    ASSERT_EQ(fat_alloc_chain(v, anchor, 0), FS_OK);
    v.alloc.free_hint = boundary - 2;
    u32 first = 0, last = 0, count = 4;
    ASSERT_EQ(fat_alloc_run(v, anchor, first, last, count), FS_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(fat_next_cluster(v, boundary - 1), boundary);
    EXPECT_EQ(read_raw_entry(boundary - 1, 0), boundary);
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
    for (u32 k = 0; k < v.layout.fat_count; k++) EXPECT_TRUE(vol.raw_entry(last, k) >= end_min());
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
    // Beyond every table (FAT12 keeps 12 bits, where 0xFF0 may be a cluster).
    EXPECT_EQ(fat_set_entry(v, a, entry_bits() == 12 ? 0xFF6 : 0x0FFFFFF0), FS_OK);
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
// bits are reserved and ignored, every value from 0xFF8 / 0xFFF8 /
// 0x0FFFFFF8 up ends a chain, 0xFF7 / 0xFFF7 / 0x0FFFFFF7 marks a bad
// cluster.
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
    if (v.layout.kind == FS_FAT12) {
        cases.push_back({"reserved", 0xFF6, FAT_ENTRY_INVALID});
        cases.push_back({"bad", 0xFF7, FAT_ENTRY_BAD});
        for (u32 e = 0xFF8; e <= 0xFFF; e++) cases.push_back({"end", e, FAT_ENTRY_END});
    } else if (v.layout.kind == FS_FAT16) {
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

// FAT12 entries take a byte and a half: an entry whose first byte ends a
// sector has its other half at the start of the next. Every way the table
// layer writes an entry (one entry, a linked run, a reservation's links
// held one and eight sectors at a time, a cluster linked in after another,
// a new chain, a chain freed four sectors at a time) writes such entries
// whole into every copy and leaves the half bytes of their neighbours as
// they were; reads through both windows, the free count and the walk back
// agree; a copy that differs in the second half is seen.
TEST(Fat12Table, EntriesThatStraddleTwoSectors) {
    MkfsVolume vol("straddle", 12, 1, 2);
    ASSERT_TRUE(vol.mounted);
    Volume& v = fixture::vol();
    ASSERT_EQ(v.layout.kind, FS_FAT12);
    ASSERT_EQ(v.layout.fat_count, 2u);
    const u32 last = v.layout.cluster_count + 1;
    std::vector<u32> straddling;
    for (u32 x = 2; x <= last; x++)
        if (x * 3 / 2 % 512 == 511) straddling.push_back(x);
    // 341 and 1365 are odd (their high 12 bits), 682 and 2730 even; 1365
    // ends the first four FAT sectors, 2730 the first eight.
    ASSERT_GE(straddling.size(), 7u);
    EXPECT_EQ(straddling[0], 341u);
    EXPECT_EQ(straddling[1], 682u);
    auto raw_everywhere = [&](u32 x) {
        u32 first = read_raw_entry(x, 0);
        EXPECT_EQ(read_raw_entry(x, 1), first) << "the copies differ at " << x;
        return first;
    };
    auto all_free = [&](u32 from, u32 to) {
        for (u32 x = from; x <= to; x++) EXPECT_EQ(fat_set_entry(v, x, 0), FS_OK);
    };

    // One entry, its neighbours marked around it.
    for (u32 s : straddling) {
        SCOPED_TRACE(s);
        put_raw_entry(s - 1, 0xA5A);
        put_raw_entry(s + 1, 0x5A5);
        reset_windows();
        ASSERT_EQ(fat_set_entry(v, s, 0xC3C), FS_OK);
        EXPECT_EQ(raw_everywhere(s), 0xC3Cu);
        EXPECT_EQ(raw_everywhere(s - 1), 0xA5Au);
        EXPECT_EQ(raw_everywhere(s + 1), 0x5A5u);
        EXPECT_EQ(fat_next_cluster(v, s), 0xC3Cu);
        EXPECT_EQ(fat_next_cluster(v, s - 1), 0xA5Au);
        put_raw_entry(s - 1, 0);
        put_raw_entry(s + 1, 0);
        ASSERT_EQ(fat_set_entry(v, s, 0), FS_OK);
        EXPECT_EQ(raw_everywhere(s), 0u);
    }

    // A linked run over each, from two before it.
    u32 anchor = 0;
    ASSERT_EQ(fat_alloc_chain(v, anchor, 0), FS_OK);
    ASSERT_EQ(anchor, 2u);
    for (u32 s : straddling) {
        SCOPED_TRACE(s);
        v.alloc.free_hint = s - 2;
        u32 first = 0, run_last = 0, count = 5;
        ASSERT_EQ(fat_alloc_run(v, anchor, first, run_last, count), FS_OK);
        ASSERT_EQ(count, 5u);
        EXPECT_EQ(raw_everywhere(anchor), s - 2);
        for (u32 x = s - 2; x < s + 2; x++) EXPECT_EQ(raw_everywhere(x), x + 1);
        EXPECT_TRUE(fat_is_end_of_chain(v, raw_everywhere(s + 2)));
        EXPECT_EQ(fat_check_chain(v, anchor), FS_OK);
        EXPECT_EQ(fat_prev_cluster(v, s + 1), s);
        EXPECT_EQ(fat_prev_cluster(v, s), s - 1);
        EXPECT_EQ(fat_end_chain_at(v, anchor), FS_OK);
        for (u32 x = s - 2; x <= s + 2; x++) EXPECT_EQ(raw_everywhere(x), 0u);
    }

    // A reservation's links over them all, held one sector at a time and
    // eight; then the chain freed.
    for (u32 group : {1u, 8u}) {
        SCOPED_TRACE(group);
        u32 free_before = fat_count_free_clusters(v);
        ASSERT_EQ(fat_link_run(v, anchor, 3, last, group), FS_OK);
        EXPECT_EQ(fat_count_free_clusters(v), free_before - (last - 2));
        for (u32 x = anchor; x < last; x++) ASSERT_EQ(raw_everywhere(x), x + 1) << x;
        EXPECT_EQ(raw_everywhere(last), 0xFFFu);
        EXPECT_EQ(fat_check_chain(v, anchor), FS_OK);
        u32 before = 0;
        EXPECT_EQ(fat_chain_step(v, anchor, last - 2, before), last);
        EXPECT_EQ(before, last - 1);
        ASSERT_EQ(fat_end_chain_at(v, anchor), FS_OK);
        for (u32 x = 3; x <= last; x++) ASSERT_EQ(raw_everywhere(x), 0u) << x;
        EXPECT_EQ(fat_count_free_clusters(v), free_before);
    }

    // A cluster linked in after another: the new one straddling, the anchor
    // straddling, and both in the same pair of sectors.
    u8 scratch[512];
    for (u32 s : straddling) {
        SCOPED_TRACE(s);
        const struct {
            u32 anchor, hint;
        } adds[] = {{anchor, s}, {s, s + 1}, {s - 1, s}};
        for (const auto& a : adds) {
            if (a.anchor != anchor) {
                ASSERT_EQ(fat_set_entry(v, a.anchor, 0xFFF), FS_OK);
            }
            v.alloc.free_hint = a.hint;
            u32 added = 0;
            ASSERT_EQ(fat_add_cluster(v, a.anchor, added, scratch, 0), FS_OK);
            EXPECT_EQ(added, a.hint);
            EXPECT_EQ(raw_everywhere(a.anchor), added);
            EXPECT_EQ(raw_everywhere(added), 0xFFFu);
            all_free(added, added);
            if (a.anchor != anchor) {
                all_free(a.anchor, a.anchor);
            }
            ASSERT_EQ(fat_set_entry(v, anchor, 0xFFF), FS_OK);
        }
        // A new chain on it.
        v.alloc.free_hint = s;
        u32 taken = 0;
        ASSERT_EQ(fat_alloc_chain(v, taken, 1), FS_OK);
        EXPECT_EQ(taken, s);
        EXPECT_EQ(raw_everywhere(s), 0xFFFu);
        EXPECT_EQ(raw_everywhere(s - 1), 0u);
        EXPECT_EQ(raw_everywhere(s + 1), 0u);
        all_free(s, s);
    }

    // A second copy that differs only in the second half of a straddling
    // entry is seen.
    u32 s = straddling[2];
    ASSERT_EQ(fat_link_run(v, anchor, s - 1, s + 1), FS_OK);
    EXPECT_EQ(fat_check_chain(v, anchor), FS_OK);
    u32 second_half = v.layout.fat_start + v.layout.fat_size + (s * 3 / 2 + 1) / 512;
    u8 sector[512];
    ASSERT_EQ(disk_read(sector, second_half, 0, 1), FS_OK);
    sector[0] ^= 0x80;
    ASSERT_EQ(disk_write(sector, second_half, 0, 1), FS_OK);
    EXPECT_EQ(fat_check_chain(v, anchor), FS_DAMAGED);
    sector[0] ^= 0x80;
    ASSERT_EQ(disk_write(sector, second_half, 0, 1), FS_OK);
    ASSERT_EQ(fat_free_chain(v, anchor), FS_OK);
    EXPECT_TRUE(vol.clean());
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatTable,
                         ::testing::Values(Kind{12, 1, 2}, Kind{12, 4, 8}, Kind{16, 1, 16}, Kind{16, 4, 64},
                                           Kind{32, 1, 80}, Kind{32, 8, 300}),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                             return "fat" + std::to_string(i.param.bits) + "_spc" + std::to_string(i.param.spc);
                         });
