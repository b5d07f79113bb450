// The FAT of an exFAT volume: reading entries, following and measuring
// chains, linking runs, the cluster walk shared by contiguous and chained
// files, and freeing a file's clusters.
//
// Entries are 32-bit little-endian, 128 to a 512-byte sector. Only the first
// FAT is read or written; a second one, if the volume has it, is left alone.
#include "exfat/exfat.h"

namespace {

constexpr u32 ENTRIES_PER_SECTOR = SECTOR_BYTES / 4;
constexpr u32 NO_SECTOR = 0xFFFFFFFFu;

u32 entry_lba(u32 cluster, u8 disk) { return CORE[disk].fat_start + cluster / ENTRIES_PER_SECTOR; }
u32 entry_pos(u32 cluster) { return (cluster % ENTRIES_PER_SECTOR) * 4; }

u32 bytes_to_clusters(u32 bytes, u8 disk) {
    u32 cluster_bytes = geometry[disk].sectors_per_cluster * SECTOR_BYTES;
    return (u32)(((u64)bytes + cluster_bytes - 1) / cluster_bytes);
}

void lower_hint(u32 cluster, u8 disk) {
    if (cluster < CORE[disk].bitmap_free_hint) CORE[disk].bitmap_free_hint = cluster;
}

}  // namespace

u32 exfat_cluster_sector(u32 cluster, u8 disk) {
    return (cluster - 2) * geometry[disk].sectors_per_cluster + CORE[disk].data_start;
}

u32 exfat_fat_entry(u32 cluster, u8 disk) {
    if (cluster / ENTRIES_PER_SECTOR >= geometry[disk].fat_size) return END_OF_CHAIN;
    const u8* s = table_chain_sector(entry_lba(cluster, disk), disk);
    // An entry that cannot be read links nowhere.
    return s ? get_u32(s + entry_pos(cluster)) : 0;
}

u32 exfat_next_cluster(u32 cluster, u8 disk) {
    if (exfat_cluster_in_use(cluster, disk) != 0) return END_OF_CHAIN;
    return exfat_fat_entry(cluster, disk);
}

u8 exfat_link_run(u32 link_from, u32 first, u32 last, u8 disk) {
    if (!exfat_is_heap_cluster(link_from, disk) || !exfat_is_heap_cluster(first, disk) ||
        !exfat_is_heap_cluster(last, disk) || first > last)
        return 255;
    u8 sector[SECTOR_BYTES];
    u32 loaded = NO_SECTOR;
    bool failed = false;
    // Every FAT sector touched is written once, when the links move past it.
    auto set = [&](u32 cluster, u32 value) {
        u32 lba = entry_lba(cluster, disk);
        if (lba != loaded) {
            if (loaded != NO_SECTOR && disk_write(sector, loaded, disk, 1) != 0) failed = true;
            if (disk_read(sector, lba, disk, 1) != 0) failed = true;
            loaded = lba;
        }
        put_u32(sector + entry_pos(cluster), value);
    };
    if (link_from != first) set(link_from, first);
    for (u32 x = first; x < last && !failed; x++) set(x, x + 1);
    if (failed) return 255;
    set(last, END_OF_CHAIN);
    if (failed || disk_write(sector, loaded, disk, 1) != 0) return 255;
    return 0;
}

u8 exfat_set_fat_entry(u32 cluster, u32 value, u8 disk) {
    if (!exfat_is_heap_cluster(cluster, disk)) return 255;
    u8 sector[SECTOR_BYTES];
    u32 lba = entry_lba(cluster, disk);
    // A sector that cannot be read is not written back with zeros.
    if (disk_read(sector, lba, disk, 1) != 0) return 255;
    put_u32(sector + entry_pos(cluster), value);
    return disk_write(sector, lba, disk, 1) == 0 ? 0 : 255;
}

u32 exfat_chain_loop_free_length(u32 first, u32 clusters, u8 disk) {
    return chain_loop_free_length(first, clusters, exfat_fat_entry, exfat_is_heap_cluster, disk);
}

u32 exfat_chain_step(u32 start, u32 n, u32& previous, u8 disk) {
    // A sound chain has fewer links than the heap has clusters; a walk that
    // gets that far is going round a loop.
    u32 count = CORE[disk].cluster_count;
    u32 limit = n < count ? n : count;
    u32 x = start;
    for (u32 i = 0; i < limit; i++) {
        if (!exfat_is_heap_cluster(x, disk)) return x;
        previous = x;
        x = exfat_fat_entry(x, disk);
    }
    if (n > limit && exfat_is_heap_cluster(x, disk)) return END_OF_CHAIN;
    return x;
}

u32 exfat_chain_run(u32 start, u32& n, u32& next, u8 disk) {
    u32 wanted = n == 0 ? 1 : n;
    if (!exfat_is_heap_cluster(start, disk)) {
        n = 0;
        next = END_OF_CHAIN;
        return start;
    }
    // Each step climbs by one cluster, so the run ends at the heap's end at
    // the latest.
    u32 x = start;
    u32 length = 1;
    while (length < wanted) {
        u32 e = exfat_fat_entry(x, disk);
        if (e != x + 1 || !exfat_is_heap_cluster(e, disk)) {
            n = length;
            next = e;
            return x;
        }
        x = e;
        length++;
    }
    n = length;
    next = exfat_fat_entry(x, disk);
    return x;
}

void exfat_walk_begin(ExfatClusterWalk& w, u32 first, u32 clusters, u8 contiguous, u8 disk) {
    w.next = first;
    w.left = clusters;
    w.visited = 0;
    w.contiguous = contiguous;
    w.damaged = 0;
    w.disk = disk;
    if (first == 0 || clusters == 0) {
        w.next = END_OF_CHAIN;
        w.left = 0;
    } else if (!exfat_is_heap_cluster(first, disk)) {
        w.next = END_OF_CHAIN;
        w.left = 0;
        w.damaged = 1;
    }
}

bool exfat_walk_run(ExfatClusterWalk& w, u32 max, u32& first, u32& count) {
    if (w.left == 0 || w.next == END_OF_CHAIN) return false;
    u32 heap = CORE[w.disk].cluster_count;
    u32 want = max == 0 ? 1 : max;
    if (w.left != WALK_TO_CHAIN_END && w.left < want) want = w.left;
    if (heap - w.visited < want) want = heap - w.visited;
    if (want == 0) {
        // More clusters than the heap holds: the chain loops.
        w.damaged = 1;
        w.next = END_OF_CHAIN;
        return false;
    }
    u32 after;
    if (w.contiguous) {
        u32 room = heap + 2 - w.next;  // clusters from next to the heap's end
        if (room < want) want = room;
        after = w.next + want;
    } else {
        exfat_chain_run(w.next, want, after, w.disk);
    }
    first = w.next;
    count = want;
    w.visited += want;
    if (w.left != WALK_TO_CHAIN_END) w.left -= want;
    if (w.left == 0) {
        // The walk has what it was asked for; `next` keeps what follows.
        w.next = after;
        return true;
    }
    if (after >= CHAIN_END_MIN && !w.contiguous) {
        w.next = END_OF_CHAIN;
        w.left = 0;
    } else if (!exfat_is_heap_cluster(after, w.disk)) {
        w.damaged = 1;
        w.next = END_OF_CHAIN;
        w.left = 0;
    } else {
        w.next = after;
    }
    return true;
}

u8 exfat_free_file_clusters(u32 first, u8 disk, u32 size, u8 contiguous) {
    if (first == 0) return 0;
    u32 clusters;
    if (contiguous)
        clusters = size == 0 ? 1 : bytes_to_clusters(size, disk);
    else
        clusters = size == 0 ? WALK_TO_CHAIN_END : bytes_to_clusters(size, disk);
    ExfatClusterWalk w;
    exfat_walk_begin(w, first, clusters, contiguous, disk);
    u32 run_first, run_count;
    u8 result = 0;
    while (exfat_walk_run(w, CORE[disk].cluster_count, run_first, run_count)) {
        if (exfat_free_clusters(run_first, run_first + run_count - 1, disk) != 0) result = 255;
        lower_hint(run_first, disk);
    }
    // A chain that goes on past the file's size gives back one more cluster:
    // the one a growing file had taken beyond its last byte.
    if (!contiguous && size != 0 && w.left == 0 && exfat_is_heap_cluster(w.next, disk)) {
        if (exfat_free_clusters(w.next, w.next, disk) != 0) result = 255;
        lower_hint(w.next, disk);
    }
    return w.damaged ? 255 : result;
}
