// The allocation bitmap: testing, setting and clearing cluster bits, the
// free-cluster searches, and the free count.
//
// Bit i of the bitmap (bit i mod 8 of byte i / 8, least significant first)
// belongs to cluster i + 2. A 512-byte sector holds the bits of 4,096
// clusters; the bitmap's sectors are reached along its own cluster chain.
#include <cstring>

#include "disk/claims.h"
#include "disk/file.h"
#include "exfat/exfat.h"

namespace {

constexpr u32 BITS_PER_SECTOR = SECTOR_BYTES * 8;
// Sectors of one bitmap cluster changed per transfer when marking or
// clearing a range.
constexpr u32 GROUP_SECTORS = 4;
constexpr u32 NO_SECTOR = 0xFFFFFFFFu;

u32 last_cluster(const Volume& v) { return v.layout.cluster_count + 1; }

// Index of the bitmap sector (counted along the bitmap) holding a cluster's bit.
u32 sector_index_of(u32 cluster) { return (cluster - 2) / BITS_PER_SECTOR; }
u32 byte_in_sector(u32 cluster) { return ((cluster - 2) / 8) % SECTOR_BYTES; }
u8 bit_mask(u32 cluster) { return (u8)(1u << ((cluster - 2) % 8)); }

// LBA of the bitmap sector holding a heap cluster's bit; 0 (the boot sector,
// never a bitmap sector) when the bitmap's chain does not reach it.
u32 bitmap_sector_lba(Volume& v, u32 cluster) {
    u32 bc = exfat_bitmap_cluster_for(v, cluster);
    if (bc == 0) return 0;
    return cluster_to_sector(v, bc) + sector_index_of(cluster) % v.layout.sectors_per_cluster;
}

// A clear bit, and no open handle has reserved the cluster for its growth (a
// hint lowered by a deletion can lie below such a reservation).
bool takeable(const Volume& v, const u8* sector, u32 cluster) {
    return (sector[byte_in_sector(cluster)] & bit_mask(cluster)) == 0 && !cluster_reserved_by_handle(v.disk, cluster) &&
           !claims_held(v.disk, cluster);
}

// Search results besides a cluster number (none of them names a heap
// cluster).
constexpr u32 SEARCH_NONE = 0;
constexpr u32 SEARCH_FAILED = 1;
constexpr u32 SEARCH_DAMAGED = 0xFFFFFFFFu;

bool search_found(u32 x) { return x != SEARCH_NONE && x != SEARCH_FAILED && x != SEARCH_DAMAGED; }

// First takeable cluster in from..to, reading bitmap sectors into buffer;
// SEARCH_NONE when there is none, SEARCH_DAMAGED when the bitmap's chain
// does not reach a bitmap sector, SEARCH_FAILED when one could not be read.
u32 first_takeable(Volume& v, u32 from, u32 to, u8* buffer) {
    u32 loaded = NO_SECTOR;
    for (u64 c = from; c <= to;) {
        u32 x = (u32)c;
        if (sector_index_of(x) != loaded) {
            u32 lba = bitmap_sector_lba(v, x);
            if (lba == 0) return SEARCH_DAMAGED;
            if (!read_bitmap_sector(lba, buffer, v.disk).ok()) return SEARCH_FAILED;
            loaded = sector_index_of(x);
        }
        // Whole bytes in use are passed over at once.
        if ((x - 2) % 8 == 0 && buffer[byte_in_sector(x)] == 0xFF) {
            c += 8;
            continue;
        }
        if (takeable(v, buffer, x)) return x;
        c++;
    }
    return SEARCH_NONE;
}

// First takeable cluster from the hint to the end of the heap, then from
// cluster 2 up to the hint: clusters below the hint can be free again (a
// handle given up without closing, a hint set past freed clusters), and the
// heap is not full while any is. The hint is left at the end of the heap
// when none is found.
u32 find_takeable(Volume& v, u8* buffer) {
    u32& hint = v.alloc.free_hint;
    u32 last = last_cluster(v);
    if (hint < 2) hint = 2;
    u32 x = SEARCH_NONE;
    if (hint <= last) x = first_takeable(v, hint, last, buffer);
    if (x == SEARCH_NONE && hint > 2) {
        u32 below = hint - 1 < last ? hint - 1 : last;
        x = first_takeable(v, 2, below, buffer);
    }
    if (x == SEARCH_NONE) hint = last + 1;
    return x;
}

Result search_result(u32 x) {
    return x == SEARCH_NONE ? FS_FAILED : x == SEARCH_DAMAGED ? FS_DAMAGED : FS_IO_ERROR;
}

// Sets or clears the bits of first..last, a group of up to GROUP_SECTORS
// sectors of one bitmap cluster per transfer. Nothing is written when the
// range is not one of the heap or the bitmap does not reach its end.
Result change_bits(Volume& v, u32 first, u32 last, bool set) {
    static u8 group[GROUP_SECTORS * SECTOR_BYTES];
    if (!is_heap_cluster(v, first) || !is_heap_cluster(v, last) || first > last) return FS_FAILED;
    if (exfat_bitmap_cluster_for(v, last) == 0) return FS_DAMAGED;
    u32 spc = v.layout.sectors_per_cluster;
    u32 last_index = sector_index_of(last);
    u64 c = first;
    while (c <= last) {
        u32 index = sector_index_of((u32)c);
        u32 lba = bitmap_sector_lba(v, (u32)c);
        if (lba == 0) return FS_DAMAGED;
        // The group ends with the bitmap cluster: the next one may lie
        // anywhere on the disk.
        u32 n = spc - index % spc;
        if (n > GROUP_SECTORS) n = GROUP_SECTORS;
        if (n > last_index - index + 1) n = last_index - index + 1;
        for (u32 k = 0; k < n; k++) TRY(read_bitmap_sector(lba + k, group + (size_t)k * SECTOR_BYTES, v.disk));
        u32 end = index + n;  // first sector index past the group
        for (; c <= last && sector_index_of((u32)c) < end; c++) {
            u32 x = (u32)c;
            u8* byte = group + (size_t)(sector_index_of(x) - index) * SECTOR_BYTES + byte_in_sector(x);
            if (set)
                *byte |= bit_mask(x);
            else
                *byte &= (u8)~bit_mask(x);
        }
        TRY(disk_write(group, lba, v.disk, n));
    }
    return FS_OK;
}

// The run search of exfat_reserve_run and exfat_alloc_run.
Result find_run(Volume& v, u32& first, u32& last, u8* work, u32& count, bool mark) {
    u32 wanted = count;
    first = last = count = 0;
    if (wanted == 0) return FS_FAILED;
    u32 x = find_takeable(v, work);
    if (!search_found(x)) return search_result(x);
    // The run goes on while the clusters after x are takeable; the hint ends
    // past the cluster in use that ends it.
    u32 end = last_cluster(v);
    u32 taken = 1;
    u32 hint = x + 1;
    u32 loaded = NO_SECTOR;
    while (taken < wanted) {
        if (hint > end) break;
        if (sector_index_of(hint) != loaded) {
            u32 lba = bitmap_sector_lba(v, hint);
            if (lba == 0) return FS_DAMAGED;
            TRY(read_bitmap_sector(lba, work, v.disk));
            loaded = sector_index_of(hint);
        }
        bool free_here = takeable(v, work, hint);
        hint++;
        if (!free_here) break;
        taken++;
    }
    if (mark) TRY(change_bits(v, x, x + taken - 1, true));
    v.alloc.free_hint = hint;
    first = x;
    last = x + taken - 1;
    count = taken;
    return FS_OK;
}

}  // namespace

u32 exfat_bitmap_cluster_for(Volume& v, u32 cluster) {
    AllocState& a = v.alloc;
    if (!is_heap_cluster(v, cluster)) return 0;
    u32 target = sector_index_of(cluster) / v.layout.sectors_per_cluster;
    if (target < a.bitmap_cursor_index || !is_heap_cluster(v, a.bitmap_cursor_cluster)) {
        a.bitmap_cursor_cluster = v.layout.bitmap_cluster;
        a.bitmap_cursor_index = 0;
        if (!is_heap_cluster(v, a.bitmap_cursor_cluster)) return 0;
    }
    // target is below cluster_count, so the walk is bounded.
    while (a.bitmap_cursor_index < target) {
        u32 next = exfat_fat_entry(v, a.bitmap_cursor_cluster);
        if (!is_heap_cluster(v, next)) return 0;
        a.bitmap_cursor_cluster = next;
        a.bitmap_cursor_index++;
    }
    return a.bitmap_cursor_cluster;
}

bool exfat_cluster_in_use(Volume& v, u32 cluster) {
    u32 lba = bitmap_sector_lba(v, cluster);
    if (lba == 0) return false;
    u8 sector[SECTOR_BYTES];
    if (!read_bitmap_sector(lba, sector, v.disk).ok()) return false;
    return (sector[byte_in_sector(cluster)] & bit_mask(cluster)) != 0;
}

Result exfat_alloc_cluster(Volume& v, u32& cluster, u8 zero_fill) {
    static u8 buffer[8 * SECTOR_BYTES];
    u32 x = find_takeable(v, buffer);
    if (!search_found(x)) return search_result(x);
    TRY(change_bits(v, x, x, true));
    if (zero_fill) {
        memset(buffer, 0, sizeof buffer);
        u32 lba = cluster_to_sector(v, x);
        u32 left = v.layout.sectors_per_cluster;
        while (left > 0) {
            u32 n = left < 8 ? left : 8;
            Result r = disk_write(buffer, lba, v.disk, n);
            if (!r.ok()) {
                // A cluster that could not be cleared is given back.
                (void)change_bits(v, x, x, false);
                return r;
            }
            lba += n;
            left -= n;
        }
    }
    v.alloc.free_hint = x + 1;
    cluster = x;
    return FS_OK;
}

Result exfat_take_cluster(Volume& v, u32 x, u8 zero_fill) {
    if (!is_heap_cluster(v, x)) return FS_FAILED;
    u32 lba = bitmap_sector_lba(v, x);
    if (lba == 0) return FS_DAMAGED;
    static u8 buffer[8 * SECTOR_BYTES];
    TRY(read_bitmap_sector(lba, buffer, v.disk));
    if (!takeable(v, buffer, x)) return FS_FAILED;
    if (zero_fill) {
        // Cleared while still free: a cut before it is marked leaves nothing.
        memset(buffer, 0, sizeof buffer);
        u32 at = cluster_to_sector(v, x);
        for (u32 left = v.layout.sectors_per_cluster; left > 0;) {
            u32 n = left < 8 ? left : 8;
            TRY(disk_write(buffer, at, v.disk, n));
            at += n;
            left -= n;
        }
    }
    TRY(change_bits(v, x, x, true));
    if (v.alloc.free_hint == x) v.alloc.free_hint = x + 1;
    return FS_OK;
}

Result exfat_reserve_run(Volume& v, u32& first, u32& last, u8* work, u32& count) {
    return find_run(v, first, last, work, count, false);
}

Result exfat_alloc_run(Volume& v, u32& first, u32& last, u8* work, u32& count) {
    return find_run(v, first, last, work, count, true);
}

Result exfat_mark_clusters(Volume& v, u32 link_from, u32 first, u32 last) {
    if (!is_heap_cluster(v, link_from) || !is_heap_cluster(v, first) || !is_heap_cluster(v, last) || first > last)
        return FS_FAILED;
    // A link-from cluster right before the run is marked with it.
    if (link_from + 1 == first) return change_bits(v, link_from, last, true);
    if (link_from < first || link_from > last) {
        if (exfat_bitmap_cluster_for(v, last) == 0) return FS_DAMAGED;
        TRY(change_bits(v, link_from, link_from, true));
    }
    return change_bits(v, first, last, true);
}

Result exfat_free_clusters(Volume& v, u32 first, u32 last) {
    TRY(change_bits(v, first, last, false));
    claims_forget(v.disk, first);
    claims_release(v.disk, first, last);
    return FS_OK;
}

Result exfat_count_free_clusters(Volume& v, u32& free_clusters) {
    static u8 block[GROUP_SECTORS * SECTOR_BYTES];
    u32 spc = v.layout.sectors_per_cluster;
    u32 bits_left = v.layout.cluster_count;
    u32 free = 0;
    u32 cluster = v.layout.bitmap_cluster;
    // The bitmap needs fewer clusters than the heap holds, so this walk along
    // its chain is bounded.
    while (bits_left > 0) {
        if (!is_heap_cluster(v, cluster)) return FS_DAMAGED;
        u32 lba = cluster_to_sector(v, cluster);
        for (u32 s = 0; s < spc && bits_left > 0; s += GROUP_SECTORS) {
            u32 n = spc - s < GROUP_SECTORS ? spc - s : GROUP_SECTORS;
            TRY(disk_read(block, lba + s, v.disk, n));
            for (u32 i = 0; i < n * SECTOR_BYTES && bits_left > 0; i++) {
                u32 bits = bits_left < 8 ? bits_left : 8;
                u8 used = (u8)(block[i] & ((1u << bits) - 1));
                free += bits - (u32)__builtin_popcount(used);
                bits_left -= bits;
            }
        }
        if (bits_left > 0) cluster = exfat_fat_entry(v, cluster);
    }
    free_clusters = free;
    return FS_OK;
}
