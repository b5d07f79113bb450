// FAT file chains for the handle layer: mapping a file's cluster index to a
// run of clusters, growing the chain, and storing size and first cluster.
//
// While a file grows at its end and free clusters follow its last cluster,
// the new clusters are only reserved (the hint moves past them); their links
// are written in one pass at close. Otherwise each cluster is linked as it is
// taken. Closing gives back whatever the size does not need.
//
// A damaged chain (short, looped, out of range) is mapped as far as it goes:
// the walk is bounded by the volume's cluster count and stops at any value
// that is no data cluster.
#include "disk/claims.h"
#include "disk/file.h"
#include "fat/fat.h"

namespace {

// Files hold at most 4 GiB - 1 bytes: the entry's size is 32 bits.
constexpr u64 MAX_FILE_BYTES = 0xFFFFFFFFu;

// The cluster after x in the handle's chain, a pending run included.
u32 handle_next(Volume& v, const OpenFile& f, u32 x) {
    const FileChain& c = f.chain;
    if (c.run_last != c.run_first && x >= c.run_first && x < c.run_last) return x + 1;
    return fat_next_cluster(v, x);
}

// The cluster at chain index target: FS_OK, or FS_DAMAGED when the chain
// ends, loops or leaves the heap before it. Moves the cursor there.
Result walk_to(Volume& v, OpenFile& f, u32 target, u32& cluster) {
    FileChain& c = f.chain;
    if (target >= v.layout.cluster_count) return FS_DAMAGED;
    if (c.loop_limit != 0 && target >= c.loop_limit) return FS_DAMAGED;
    u32 x, i;
    if (!chain_walk_start(v, c, target, x, i)) return FS_DAMAGED;
    while (i < target) {
        u32 y = handle_next(v, f, x);
        if (!fat_is_data_cluster(v, y)) return FS_DAMAGED;
        x = y;
        i++;
    }
    c.cursor_cluster = x;
    c.cursor_index = target;
    cluster = x;
    return FS_OK;
}

// Stores first cluster and size into the file's entry when they differ.
Result store_entry(Volume& v, const OpenFile& f) {
    const FolderCursor& at = f.entry.at;
    if (at.sector == 0) return FS_OK;
    u8 sector[SECTOR_BYTES];
    TRY(disk_read(sector, at.sector, v.disk, 1));
    u8* e = sector + at.offset;
    if (get_u32(e + DIR_SIZE) == f.size && dir_first_cluster(e) == f.chain.first_cluster) return FS_OK;
    put_u32(e + DIR_SIZE, (u32)f.size);
    dir_set_first_cluster(e, f.chain.first_cluster);
    return disk_write(sector, at.sector, v.disk, 1);
}

// Gives back the clusters past those the size needs (all of them, and the
// first cluster with them, for an empty file); links must be written.
Result trim_chain(Volume& v, OpenFile& f) {
    FileChain& c = f.chain;
    u32 need = bytes_to_clusters(v, f.size);
    if (c.first_cluster == 0) return FS_OK;
    if (need == 0) {
        Result r = FS_OK;
        if (fat_is_data_cluster(v, c.first_cluster)) r = fat_free_chain(v, c.first_cluster);
        c.first_cluster = 0;
        return r;
    }
    u32 before = 0;
    u32 x = c.first_cluster;
    if (!fat_is_data_cluster(v, x)) return FS_OK;
    u32 last = fat_chain_step(v, x, need - 1, before);
    if (!fat_is_data_cluster(v, last)) return FS_OK;
    return fat_end_chain_at(v, last);
}

// Writes the pending run's links; the cursors then all name the last cluster.
Result commit_pending(Volume& v, OpenFile& f, u32 group = 1) {
    FileChain& c = f.chain;
    Result r = FS_OK;
    if (c.run_last != c.run_first) r = fat_link_run(v, c.run_anchor, c.run_first, c.run_last, group);
    c.run_anchor = c.run_first = c.run_last;
    return r;
}

// Puts run_last on the file's last cluster: FS_OK, or FS_DAMAGED for a
// damaged chain.
Result find_tail(Volume& v, OpenFile& f) {
    FileChain& c = f.chain;
    if (c.tail_known) return FS_OK;
    u32 x = c.first_cluster;
    if (!fat_is_data_cluster(v, x)) return FS_DAMAGED;
    u32 limit = v.layout.cluster_count;
    u32 index = 0;
    for (;;) {
        u32 y = fat_next_cluster(v, x);
        if (fat_is_end_of_chain(v, y)) break;
        if (!fat_is_data_cluster(v, y) || ++index >= limit) return FS_DAMAGED;
        x = y;
    }
    c.run_anchor = c.run_first = c.run_last = x;
    c.tail_known = 1;
    c.tail_index = index;
    return FS_OK;
}

// Gives the handle's empty file its first cluster and names it in the entry.
Result ensure_first_cluster(Volume& v, OpenFile& f) {
    FileChain& c = f.chain;
    u32 x = 0;
    TRY(fat_alloc_chain(v, x, 0));
    chain_begin_at(c, x);
    f.modified = 1;
    return store_entry(v, f);
}

Result reserve(Volume& v, OpenFile& f, u64 end) {
    FileChain& c = f.chain;
    if (end > MAX_FILE_BYTES) return FS_FAILED;
    u32 need = bytes_to_clusters(v, end);
    if (need == 0) return FS_OK;
    if (c.first_cluster == 0) TRY(ensure_first_cluster(v, f));
    // Clusters the size covers are the file's own; only growth past them
    // needs the tail, found once per handle.
    u32 owned = bytes_to_clusters(v, f.size);
    if (need <= owned && !c.tail_known) return FS_OK;
    TRY(find_tail(v, f));
    u32 have = c.tail_index + 1;
    if (need <= have) return FS_OK;
    u32 extra = need - have;
    f.modified = 1;

    u32 saved_hint = v.alloc.free_hint;
    u32 first = 0, last = 0, got = extra;
    if (fat_reserve_run(v, c.run_last, first, last, got).ok() && first == c.run_last + 1 && got == extra) {
        c.run_last = last;
        c.tail_index += extra;
        return FS_OK;
    }
    // The file cannot grow in place: link what is pending and take linked
    // runs wherever free clusters are.
    v.alloc.free_hint = saved_hint;
    TRY(commit_pending(v, f));
    u32 kept = c.run_last, kept_index = c.tail_index;
    while (extra > 0) {
        u32 k = extra;
        Result r = fat_alloc_run(v, c.run_last, first, last, k);
        if (!r.ok() || k == 0) {
            // Not enough room for the whole write: give back what this call took.
            if (c.run_last != kept) (void)fat_end_chain_at(v, kept);
            c.run_anchor = c.run_first = c.run_last = kept;
            c.tail_index = kept_index;
            return r.ok() ? Result(FS_FAILED) : r;
        }
        c.run_anchor = c.run_first = c.run_last = last;
        c.tail_index += k;
        extra -= k;
    }
    return FS_OK;
}

}  // namespace

// A FAT file's clusters: any data cluster its chain names is taken.
const ClusterSteps FAT_STEPS = {
    [](Volume& v, u32 x) { return fat_next_cluster(v, x); },
    [](Volume& v, u32 value) { return fat_is_end_of_chain(v, value); },
    [](Volume& v, u32 x) { return fat_is_data_cluster(v, x); },
};

Result fat_open_file(Volume& v, OpenFile& f, bool check) {
    FileChain& c = f.chain;
    u32 needed = bytes_to_clusters(v, f.size);
    if (fat_is_data_cluster(v, c.first_cluster))
        c.loop_limit = chain_loop_free_length(v, c.first_cluster, needed, fat_next_cluster);
    if (!check) return FS_OK;
    // The chain must hold the clusters the size needs: read as far as it
    // goes, a short one would end the file early.
    if (c.first_cluster == 0) return needed == 0 ? FS_OK : FS_DAMAGED;
    if (!fat_is_data_cluster(v, c.first_cluster) || c.loop_limit != 0) return FS_DAMAGED;
    return file_claim_clusters(v, f, needed, FAT_STEPS);
}

Result fat_map(Volume& v, OpenFile& f, u32 index, u32 max, u32& first, u32& count) {
    FileChain& c = f.chain;
    u32 x;
    TRY(walk_to(v, f, index, x));
    first = x;
    u32 n = 1;
    while (n < max) {
        if (c.loop_limit != 0 && index + n >= c.loop_limit) break;
        u32 y = handle_next(v, f, x);
        if (y != x + 1 || !fat_is_data_cluster(v, y)) break;
        x = y;
        n++;
    }
    c.cursor_cluster = x;
    c.cursor_index = index + n - 1;
    count = n;
    return FS_OK;
}

Result fat_check_entry(Volume&, OpenFile&) { return FS_OK; }

Result fat_reserve(Volume& v, OpenFile& f, u64 end) {
    FileChain& c = f.chain;
    bool had_first = c.first_cluster != 0;
    Result r = reserve(v, f, end);
    if (!r.ok() && !had_first && c.first_cluster != 0) {
        // The first cluster this write took goes back too: the entry already
        // names it, and a handle released now would leave it there with size 0.
        (void)fat_free_chain(v, c.first_cluster);
        c = FileChain{};
        (void)store_entry(v, f);
    }
    return r;
}

Result fat_truncated(Volume& v, OpenFile& f, bool shorter) {
    FileChain& c = f.chain;
    Result r = commit_pending(v, f);
    if (shorter) {
        if (r.ok()) r = trim_chain(v, f);
        // The chain cursors may name clusters given back.
        c.tail_known = 0;
        c.run_anchor = c.run_first = c.run_last = c.first_cluster;
        c.cursor_cluster = c.first_cluster;
        c.cursor_index = 0;
    }
    if (!r.ok()) return r;
    return store_entry(v, f);
}

Result fat_close_file(Volume& v, OpenFile& f) {
    Result r = commit_pending(v, f, 8);
    // A handle that changed nothing has nothing to store: its size may be
    // older than what a writing handle has stored since.
    if (r.ok() && f.modified) {
        r = trim_chain(v, f);
        if (r.ok()) r = store_entry(v, f);
    }
    return r;
}
