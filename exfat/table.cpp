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

u32 entry_lba(const Volume& v, u32 cluster) { return v.layout.fat_start + cluster / ENTRIES_PER_SECTOR; }
u32 entry_pos(u32 cluster) { return (cluster % ENTRIES_PER_SECTOR) * 4; }

void lower_hint(Volume& v, u32 cluster) {
    if (cluster < v.alloc.free_hint) v.alloc.free_hint = cluster;
}

}  // namespace

u32 exfat_fat_entry(Volume& v, u32 cluster) {
    if (cluster / ENTRIES_PER_SECTOR >= v.layout.fat_size) return END_OF_CHAIN;
    const u8* s = table_chain_sector(entry_lba(v, cluster), v.disk);
    // An entry that cannot be read links nowhere.
    return s ? get_u32(s + entry_pos(cluster)) : 0;
}

u32 exfat_next_cluster(Volume& v, u32 cluster) {
    if (!exfat_cluster_in_use(v, cluster)) return END_OF_CHAIN;
    return exfat_fat_entry(v, cluster);
}

Result exfat_link_run(Volume& v, u32 link_from, u32 first, u32 last) {
    if (!is_heap_cluster(v, link_from) || !is_heap_cluster(v, first) || !is_heap_cluster(v, last) || first > last)
        return FS_FAILED;
    u8 sector[SECTOR_BYTES] = {};
    u32 loaded = NO_SECTOR;
    Result failed = FS_OK;
    // Every FAT sector touched is written once, when the links move past it.
    auto set = [&](u32 cluster, u32 value) {
        u32 lba = entry_lba(v, cluster);
        if (lba != loaded) {
            if (loaded != NO_SECTOR && failed.ok()) failed = disk_write(sector, loaded, v.disk, 1);
            if (failed.ok()) failed = disk_read(sector, lba, v.disk, 1);
            loaded = lba;
        }
        put_u32(sector + entry_pos(cluster), value);
    };
    if (link_from != first) set(link_from, first);
    for (u32 x = first; x < last && failed.ok(); x++) set(x, x + 1);
    TRY(failed);
    set(last, END_OF_CHAIN);
    TRY(failed);
    return disk_write(sector, loaded, v.disk, 1);
}

Result exfat_set_fat_entry(Volume& v, u32 cluster, u32 value) {
    if (!is_heap_cluster(v, cluster)) return FS_FAILED;
    u8 sector[SECTOR_BYTES];
    u32 lba = entry_lba(v, cluster);
    // A sector that cannot be read is not written back with zeros.
    TRY(disk_read(sector, lba, v.disk, 1));
    put_u32(sector + entry_pos(cluster), value);
    return disk_write(sector, lba, v.disk, 1);
}

u32 exfat_chain_loop_free_length(Volume& v, u32 first, u32 clusters) {
    return chain_loop_free_length(v, first, clusters, exfat_fat_entry);
}

u32 exfat_chain_step(Volume& v, u32 start, u32 n, u32& previous) {
    // A sound chain has fewer links than the heap has clusters; a walk that
    // gets that far is going round a loop.
    u32 count = v.layout.cluster_count;
    u32 limit = n < count ? n : count;
    u32 x = start;
    for (u32 i = 0; i < limit; i++) {
        if (!is_heap_cluster(v, x)) return x;
        previous = x;
        x = exfat_fat_entry(v, x);
    }
    if (n > limit && is_heap_cluster(v, x)) return END_OF_CHAIN;
    return x;
}

u32 exfat_chain_run(Volume& v, u32 start, u32& n, u32& next) {
    u32 wanted = n == 0 ? 1 : n;
    if (!is_heap_cluster(v, start)) {
        n = 0;
        next = END_OF_CHAIN;
        return start;
    }
    // Each step climbs by one cluster, so the run ends at the heap's end at
    // the latest.
    u32 x = start;
    u32 length = 1;
    while (length < wanted) {
        u32 e = exfat_fat_entry(v, x);
        if (e != x + 1 || !is_heap_cluster(v, e)) {
            n = length;
            next = e;
            return x;
        }
        x = e;
        length++;
    }
    n = length;
    next = exfat_fat_entry(v, x);
    return x;
}

void exfat_walk_begin(Volume& v, ExfatClusterWalk& w, u32 first, u32 clusters, u8 contiguous) {
    w.volume = &v;
    w.next = first;
    w.left = clusters;
    w.visited = 0;
    w.contiguous = contiguous;
    w.damaged = 0;
    if (first == 0 || clusters == 0) {
        w.next = END_OF_CHAIN;
        w.left = 0;
    } else if (!is_heap_cluster(v, first)) {
        w.next = END_OF_CHAIN;
        w.left = 0;
        w.damaged = 1;
    }
}

bool exfat_walk_run(ExfatClusterWalk& w, u32 max, u32& first, u32& count) {
    if (w.left == 0 || w.next == END_OF_CHAIN) return false;
    Volume& v = *w.volume;
    u32 heap = v.layout.cluster_count;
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
        exfat_chain_run(v, w.next, want, after);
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
    } else if (!is_heap_cluster(v, after)) {
        w.damaged = 1;
        w.next = END_OF_CHAIN;
        w.left = 0;
    } else {
        w.next = after;
    }
    return true;
}

Result exfat_free_file_clusters(Volume& v, u32 first, u64 size, u8 contiguous) {
    if (first == 0) return FS_OK;
    u32 clusters;
    if (contiguous)
        clusters = size == 0 ? 1 : bytes_to_clusters(v, size);
    else
        clusters = size == 0 ? WALK_TO_CHAIN_END : bytes_to_clusters(v, size);
    ExfatClusterWalk w;
    exfat_walk_begin(v, w, first, clusters, contiguous);
    u32 run_first, run_count;
    Result result = FS_OK;
    while (exfat_walk_run(w, v.layout.cluster_count, run_first, run_count)) {
        Result r = exfat_free_clusters(v, run_first, run_first + run_count - 1);
        if (result.ok()) result = r;
        lower_hint(v, run_first);
    }
    // A chain that goes on past the file's size gives back one more cluster:
    // the one a growing file had taken beyond its last byte.
    if (!contiguous && size != 0 && w.left == 0 && is_heap_cluster(v, w.next)) {
        Result r = exfat_free_clusters(v, w.next, w.next);
        if (result.ok()) result = r;
        lower_hint(v, w.next);
    }
    return w.damaged ? Result(FS_DAMAGED) : result;
}

namespace {

// Takes the clusters of a chain: to its end mark, or `count` of them when
// count is not 0. Each must be marked in use; a chain taken to its end mark
// must hold at least `least` clusters.
Result take_chain(Volume& v, u32 first, u32 count, bool (*take)(u32, void*), void* context, u64 least = 0) {
    u32 x = first;
    u32 limit = count != 0 ? count : v.layout.cluster_count + 1;
    for (u32 n = 0; n < limit; n++) {
        if (!is_heap_cluster(v, x) || !exfat_cluster_in_use(v, x) || !take(x, context)) return FS_DAMAGED;
        if (n + 1 == count) return FS_OK;
        u32 next = exfat_fat_entry(v, x);
        if (next >= CHAIN_END_MIN) return count == 0 && n + 1 >= least ? FS_OK : FS_DAMAGED;
        x = next;
    }
    return FS_DAMAGED;
}

}  // namespace

Result exfat_each_cluster(Volume& v, u32 first, u64 size, u8 contiguous, bool folder, bool (*take)(u32, void*),
                          void* context) {
    if (folder && first == 0) return take_chain(v, v.layout.root_cluster, 0, take, context);
    if (!is_heap_cluster(v, first)) return FS_DAMAGED;
    u64 needed = (size + v.layout.cluster_bytes - 1) / v.layout.cluster_bytes;
    if (contiguous) {
        if (needed == 0) needed = 1;
        if (needed > (u64)v.layout.cluster_count + 2 - first) return FS_DAMAGED;
        for (u32 x = first; x < first + needed; x++)
            if (!exfat_cluster_in_use(v, x) || !take(x, context)) return FS_DAMAGED;
        return FS_OK;
    }
    // A chained folder owns its chain to its end, which must hold what its
    // DataLength says (a shorter one was cut: what the rest held is not
    // known); a file owns what its size needs.
    if (needed > v.layout.cluster_count) return FS_DAMAGED;
    if (folder) return take_chain(v, first, 0, take, context, needed);
    return take_chain(v, first, needed == 0 ? 0 : (u32)needed, take, context);
}

Result exfat_each_system_cluster(Volume& v, bool (*take)(u32, void*), void* context) {
    u32 cb = v.layout.cluster_bytes;
    TRY(take_chain(v, v.layout.bitmap_cluster, (u32)((v.layout.bitmap_bytes + cb - 1) / cb), take, context));
    if (v.layout.upcase_cluster != 0)
        TRY(take_chain(v, v.layout.upcase_cluster, (u32)((v.layout.upcase_bytes + cb - 1) / cb), take, context));
    return FS_OK;
}

