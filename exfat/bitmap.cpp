// The allocation bitmap: testing, setting and clearing cluster bits, the
// free-cluster searches, and the free count.
//
// Bit i of the bitmap (bit i mod 8 of byte i / 8, least significant first)
// belongs to cluster i + 2. A 512-byte sector holds the bits of 4,096
// clusters; the bitmap's sectors are reached along its own cluster chain.
#include <cstring>

#include "exfat/exfat.h"

namespace {

constexpr u32 BITS_PER_SECTOR = SECTOR_BYTES * 8;
// Sectors of one bitmap cluster changed per transfer when marking or
// clearing a range.
constexpr u32 GROUP_SECTORS = 4;
constexpr u32 NO_SECTOR = 0xFFFFFFFFu;

u32 last_cluster(u8 disk) { return CORE[disk].cluster_count + 1; }

// Index of the bitmap sector (counted along the bitmap) holding a cluster's bit.
u32 sector_index_of(u32 cluster) { return (cluster - 2) / BITS_PER_SECTOR; }
u32 byte_in_sector(u32 cluster) { return ((cluster - 2) / 8) % SECTOR_BYTES; }
u8 bit_mask(u32 cluster) { return (u8)(1u << ((cluster - 2) % 8)); }

// LBA of the bitmap sector holding a heap cluster's bit; 0 (the boot sector,
// never a bitmap sector) when the bitmap's chain does not reach it.
u32 bitmap_sector_lba(u32 cluster, u8 disk) {
    u32 bc = exfat_bitmap_cluster_for(cluster, disk);
    if (bc == 0) return 0;
    return exfat_cluster_sector(bc, disk) + sector_index_of(cluster) % geometry[disk].sectors_per_cluster;
}

// True when an open handle has reserved the cluster for its growth: the bit
// is still clear, but the cluster belongs to that file. A hint lowered by a
// deletion can lie below such a reservation.
bool reserved_by_handle(u32 cluster, u8 disk) {
    for (const OpenFile& f : open_files) {
        if (!f.in_use || f.disk_id != disk || f.run_last == f.run_first) continue;
        if (cluster > f.run_first && cluster <= f.run_last) return true;
    }
    return false;
}

bool takeable(const u8* sector, u32 cluster, u8 disk) {
    return (sector[byte_in_sector(cluster)] & bit_mask(cluster)) == 0 && !reserved_by_handle(cluster, disk);
}

// Search results besides a cluster number.
constexpr u32 SEARCH_NONE = 0;
constexpr u32 SEARCH_FAILED = 1;

// First takeable cluster in from..to, reading bitmap sectors into buffer;
// SEARCH_NONE when there is none, SEARCH_FAILED when a bitmap sector could
// not be found or read.
u32 first_takeable(u32 from, u32 to, u8* buffer, u8 disk) {
    u32 loaded = NO_SECTOR;
    for (u64 c = from; c <= to;) {
        u32 x = (u32)c;
        if (sector_index_of(x) != loaded) {
            u32 lba = bitmap_sector_lba(x, disk);
            if (lba == 0 || read_bitmap_sector(lba, buffer, disk) != 0) return SEARCH_FAILED;
            loaded = sector_index_of(x);
        }
        // Whole bytes in use are passed over at once.
        if ((x - 2) % 8 == 0 && buffer[byte_in_sector(x)] == 0xFF) {
            c += 8;
            continue;
        }
        if (takeable(buffer, x, disk)) return x;
        c++;
    }
    return SEARCH_NONE;
}

// First takeable cluster from the hint to the end of the heap, then from
// cluster 2 up to the hint: clusters below the hint can be free again (a
// handle given up without closing, a hint set past freed clusters), and the
// heap is not full while any is. The hint is left at the end of the heap
// when none is found.
u32 find_takeable(u8* buffer, u8 disk) {
    CoreVolume& v = CORE[disk];
    u32 last = last_cluster(disk);
    if (v.bitmap_free_hint < 2) v.bitmap_free_hint = 2;
    u32 x = SEARCH_NONE;
    if (v.bitmap_free_hint <= last) x = first_takeable(v.bitmap_free_hint, last, buffer, disk);
    if (x == SEARCH_NONE && v.bitmap_free_hint > 2) {
        u32 below = v.bitmap_free_hint - 1 < last ? v.bitmap_free_hint - 1 : last;
        x = first_takeable(2, below, buffer, disk);
    }
    if (x == SEARCH_NONE) v.bitmap_free_hint = last + 1;
    return x;
}

// Sets or clears the bits of first..last, a group of up to GROUP_SECTORS
// sectors of one bitmap cluster per transfer. Nothing is written when the
// range is not one of the heap or the bitmap does not reach its end.
u8 change_bits(u32 first, u32 last, bool set, u8 disk) {
    static u8 group[GROUP_SECTORS * SECTOR_BYTES];
    if (!exfat_is_heap_cluster(first, disk) || !exfat_is_heap_cluster(last, disk) || first > last) return 255;
    if (exfat_bitmap_cluster_for(last, disk) == 0) return 255;
    u32 spc = geometry[disk].sectors_per_cluster;
    u32 last_index = sector_index_of(last);
    u64 c = first;
    while (c <= last) {
        u32 index = sector_index_of((u32)c);
        u32 lba = bitmap_sector_lba((u32)c, disk);
        if (lba == 0) return 255;
        // The group ends with the bitmap cluster: the next one may lie
        // anywhere on the disk.
        u32 n = spc - index % spc;
        if (n > GROUP_SECTORS) n = GROUP_SECTORS;
        if (n > last_index - index + 1) n = last_index - index + 1;
        for (u32 k = 0; k < n; k++)
            if (read_bitmap_sector(lba + k, group + (size_t)k * SECTOR_BYTES, disk) != 0) return 255;
        u32 end = index + n;  // first sector index past the group
        for (; c <= last && sector_index_of((u32)c) < end; c++) {
            u32 x = (u32)c;
            u8* byte = group + (size_t)(sector_index_of(x) - index) * SECTOR_BYTES + byte_in_sector(x);
            if (set)
                *byte |= bit_mask(x);
            else
                *byte &= (u8)~bit_mask(x);
        }
        if (disk_write(group, lba, disk, n) != 0) return 255;
    }
    return 0;
}

// The run search of exfat_reserve_run and exfat_alloc_run.
u8 find_run(u32& first, u32& last, u8* work, u32& count, u8 disk, bool mark) {
    CoreVolume& v = CORE[disk];
    u32 wanted = count;
    first = last = count = 0;
    if (wanted == 0) return 255;
    u32 x = find_takeable(work, disk);
    if (x == SEARCH_NONE || x == SEARCH_FAILED) return 255;
    // The run goes on while the clusters after x are takeable; the hint ends
    // past the cluster in use that ends it.
    u32 end = last_cluster(disk);
    u32 taken = 1;
    u32 hint = x + 1;
    u32 loaded = NO_SECTOR;
    while (taken < wanted) {
        if (hint > end) break;
        if (sector_index_of(hint) != loaded) {
            u32 lba = bitmap_sector_lba(hint, disk);
            if (lba == 0 || read_bitmap_sector(lba, work, disk) != 0) return 255;
            loaded = sector_index_of(hint);
        }
        bool free_here = takeable(work, hint, disk);
        hint++;
        if (!free_here) break;
        taken++;
    }
    if (mark && change_bits(x, x + taken - 1, true, disk) != 0) return 255;
    v.bitmap_free_hint = hint;
    first = x;
    last = x + taken - 1;
    count = taken;
    return 0;
}

}  // namespace

bool exfat_is_heap_cluster(u32 cluster, u8 disk) { return cluster >= 2 && cluster <= last_cluster(disk); }

u32 exfat_bitmap_cluster_for(u32 cluster, u8 disk) {
    CoreVolume& v = CORE[disk];
    if (!exfat_is_heap_cluster(cluster, disk)) return 0;
    u32 target = sector_index_of(cluster) / geometry[disk].sectors_per_cluster;
    if (target < v.bitmap_cursor_index || !exfat_is_heap_cluster(v.bitmap_cursor_cluster, disk)) {
        v.bitmap_cursor_cluster = v.bitmap_cluster;
        v.bitmap_cursor_index = 0;
        if (!exfat_is_heap_cluster(v.bitmap_cursor_cluster, disk)) return 0;
    }
    // target is below cluster_count, so the walk is bounded.
    while (v.bitmap_cursor_index < target) {
        u32 next = exfat_fat_entry(v.bitmap_cursor_cluster, disk);
        if (!exfat_is_heap_cluster(next, disk)) return 0;
        v.bitmap_cursor_cluster = next;
        v.bitmap_cursor_index++;
    }
    return v.bitmap_cursor_cluster;
}

u8 exfat_cluster_in_use(u32 cluster, u8 disk) {
    u32 lba = bitmap_sector_lba(cluster, disk);
    if (lba == 0) return 255;
    u8 sector[SECTOR_BYTES];
    if (read_bitmap_sector(lba, sector, disk) != 0) return 255;
    return (sector[byte_in_sector(cluster)] & bit_mask(cluster)) ? 0 : 255;
}

u8 exfat_alloc_cluster(u32& cluster, u8 zero_fill, u8 disk) {
    static u8 buffer[8 * SECTOR_BYTES];
    CoreVolume& v = CORE[disk];
    u32 x = find_takeable(buffer, disk);
    if (x == SEARCH_NONE || x == SEARCH_FAILED) return 255;
    if (change_bits(x, x, true, disk) != 0) return 255;
    if (zero_fill) {
        memset(buffer, 0, sizeof buffer);
        u32 lba = exfat_cluster_sector(x, disk);
        u32 left = geometry[disk].sectors_per_cluster;
        while (left > 0) {
            u32 n = left < 8 ? left : 8;
            if (disk_write(buffer, lba, disk, n) != 0) {
                // A cluster that could not be cleared is given back.
                change_bits(x, x, false, disk);
                return 255;
            }
            lba += n;
            left -= n;
        }
    }
    v.bitmap_free_hint = x + 1;
    cluster = x;
    return 0;
}

u8 exfat_reserve_run(u32& first, u32& last, u8* work, u32& count, u8 disk) {
    return find_run(first, last, work, count, disk, false);
}

u8 exfat_alloc_run(u32& first, u32& last, u8* work, u32& count, u8 disk) {
    return find_run(first, last, work, count, disk, true);
}

u8 exfat_mark_clusters(u32 link_from, u32 first, u32 last, u8 disk) {
    if (!exfat_is_heap_cluster(link_from, disk) || !exfat_is_heap_cluster(first, disk) ||
        !exfat_is_heap_cluster(last, disk) || first > last)
        return 255;
    // A link-from cluster right before the run is marked with it.
    if (link_from + 1 == first) return change_bits(link_from, last, true, disk);
    if (link_from < first || link_from > last) {
        if (exfat_bitmap_cluster_for(last, disk) == 0) return 255;
        if (change_bits(link_from, link_from, true, disk) != 0) return 255;
    }
    return change_bits(first, last, true, disk);
}

u8 exfat_free_clusters(u32 first, u32 last, u8 disk) { return change_bits(first, last, false, disk); }

u8 exfat_count_free_clusters(u8 disk, u32& free_clusters) {
    static u8 block[GROUP_SECTORS * SECTOR_BYTES];
    const CoreVolume& v = CORE[disk];
    u32 spc = geometry[disk].sectors_per_cluster;
    u32 bits_left = v.cluster_count;
    u32 free = 0;
    u32 cluster = v.bitmap_cluster;
    // The bitmap needs fewer clusters than the heap holds, so this walk along
    // its chain is bounded.
    while (bits_left > 0) {
        if (!exfat_is_heap_cluster(cluster, disk)) return 255;
        u32 lba = exfat_cluster_sector(cluster, disk);
        for (u32 s = 0; s < spc && bits_left > 0; s += GROUP_SECTORS) {
            u32 n = spc - s < GROUP_SECTORS ? spc - s : GROUP_SECTORS;
            if (disk_read(block, lba + s, disk, n) != 0) return 255;
            for (u32 i = 0; i < n * SECTOR_BYTES && bits_left > 0; i++) {
                u32 bits = bits_left < 8 ? bits_left : 8;
                u8 used = (u8)(block[i] & ((1u << bits) - 1));
                free += bits - (u32)__builtin_popcount(used);
                bits_left -= bits;
            }
        }
        if (bits_left > 0) cluster = exfat_fat_entry(cluster, disk);
    }
    free_clusters = free;
    return 0;
}
