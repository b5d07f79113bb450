// exFAT file clusters for the handle layer: mapping a file's cluster index
// to a run of clusters, growing the file, and storing its entry set.
//
// A handle addresses its file's clusters one of two ways. A contiguous file
// (NoFatChain) has the clusters first_cluster .. run_last, the last ones
// possibly only reserved while it grows: run_first is the last cluster
// marked in the bitmap, run_first + 1 .. run_last are reserved (the free
// searches pass over them) and are marked at close. A chained file has its
// clusters in the FAT, each marked and linked as it is taken.
//
// A new file is contiguous. When it cannot grow in place, or is written
// inside, it becomes a chained file: the FAT links of all its clusters are
// written before NoFatChain is cleared. Closing gives back whatever the size
// does not need and stores size, flags and times.
#include "disk/claims.h"
#include "disk/file.h"
#include "exfat/exfat.h"

namespace {

bool pending(const FileChain& c) { return c.run_last != c.run_first; }

void lower_hint(Volume& v, u32 cluster) {
    if (cluster < v.alloc.free_hint) v.alloc.free_hint = cluster;
}

// The cluster at chain index target: FS_OK, or FS_DAMAGED when the file's
// clusters end or are damaged before it. Moves the cursor there.
Result walk_to(Volume& v, OpenFile& f, u32 target, u32& cluster) {
    FileChain& c = f.chain;
    if (target >= v.layout.cluster_count) return FS_DAMAGED;
    if (c.contiguous) {
        if (c.tail_known && target > c.tail_index) return FS_DAMAGED;
        u32 x = c.first_cluster + target;
        if (!is_heap_cluster(v, c.first_cluster) || !is_heap_cluster(v, x)) return FS_DAMAGED;
        c.cursor_cluster = x;
        c.cursor_index = target;
        cluster = x;
        return FS_OK;
    }
    if (c.loop_limit != 0 && target >= c.loop_limit) return FS_DAMAGED;
    u32 x, i;
    if (!chain_walk_start(v, c, target, x, i)) return FS_DAMAGED;
    u32 before = x;
    if (target > i) x = exfat_chain_step(v, x, target - i, before);
    if (!is_heap_cluster(v, x)) return FS_DAMAGED;
    c.cursor_cluster = x;
    c.cursor_index = target;
    cluster = x;
    return FS_OK;
}

// Reads the handle's entry set for a change: FS_OK when it verifies and
// still names the file, else FS_DAMAGED or FS_IO_ERROR.
Result load_handle_set(Volume& v, const OpenFile& f, ExfatSet& set) {
    TRY(exfat_load_set(v, set, f.entry.place));
    // A set that names other clusters than the handle knows is not the
    // file's any more.
    if (get_u32(set.entry(1) + STREAM_FIRST_CLUSTER) != f.chain.stored_first) return FS_DAMAGED;
    return FS_OK;
}

// Stamps the modification and access times; the creation time stays.
void stamp_change(u8* file) {
    ExfatStamp now = exfat_stamp_of(clock_now());
    exfat_put_stamp(file, ExfatStampField::modify, now);
    exfat_put_stamp(file, ExfatStampField::access, now);
}

// Stores first cluster, NoFatChain, ValidDataLength and DataLength into the
// handle's entry set (and the modification and access times when stamp is
// set) when they differ from what it holds. FS_OK, or the code of a set that
// does not verify (nothing written), or the failure of a write.
Result store_handle_set(Volume& v, OpenFile& f, bool stamp) {
    FileChain& c = f.chain;
    ExfatSet set;
    TRY(load_handle_set(v, f, set));
    u8* stream = set.entry(1);
    u8 flags = (u8)((stream[STREAM_FLAGS] & ~STREAM_NO_FAT_CHAIN) | STREAM_ALLOCATION_POSSIBLE);
    if (c.contiguous) flags |= STREAM_NO_FAT_CHAIN;
    bool same = stream[STREAM_FLAGS] == flags && get_u32(stream + STREAM_FIRST_CLUSTER) == c.first_cluster &&
                get_u64(stream + STREAM_VALID_LENGTH) == f.valid_size && get_u64(stream + STREAM_DATA_LENGTH) == f.size;
    if (same && !stamp) return FS_OK;
    stream[STREAM_FLAGS] = flags;
    put_u32(stream + STREAM_FIRST_CLUSTER, c.first_cluster);
    put_u64(stream + STREAM_VALID_LENGTH, f.valid_size);
    put_u64(stream + STREAM_DATA_LENGTH, f.size);
    if (stamp) stamp_change(set.entry(0));
    TRY(exfat_store_set(v, set));
    c.stored_first = c.first_cluster;
    return FS_OK;
}

// Puts run_last on the file's last cluster: FS_OK, or FS_DAMAGED for
// clusters that run out of the heap or a chain that loops.
Result find_tail(Volume& v, OpenFile& f) {
    FileChain& c = f.chain;
    if (c.contiguous) return is_heap_cluster(v, c.run_last) ? FS_OK : FS_DAMAGED;
    if (c.tail_known) return FS_OK;
    // A chain known to loop within the size has no end to grow at.
    if (c.loop_limit != 0) return FS_DAMAGED;
    u32 x = c.first_cluster;
    if (!is_heap_cluster(v, x)) return FS_DAMAGED;
    u32 limit = v.layout.cluster_count;
    u32 index = 0;
    for (;;) {
        u32 y = exfat_fat_entry(v, x);
        if (y >= CHAIN_END_MIN) break;
        if (!is_heap_cluster(v, y) || ++index >= limit) return FS_DAMAGED;
        x = y;
    }
    // A chain shorter than the size is damaged: its end is no place to grow.
    if (index + 1 < bytes_to_clusters(v, f.size)) return FS_DAMAGED;
    c.run_anchor = c.run_first = c.run_last = x;
    c.tail_known = 1;
    c.tail_index = index;
    return FS_OK;
}

// Takes `count` clusters, marked and linked into a chain of their own that
// ends in END_OF_CHAIN: head .. last. Nothing is kept when they cannot all be
// had.
Result take_chain(Volume& v, u32 count, u32& head, u32& last) {
    u8 work[SECTOR_BYTES];
    head = last = 0;
    u32 taken = 0;
    while (taken < count) {
        u32 first = 0, run_last = 0, k = count - taken;
        Result r = exfat_alloc_run(v, first, run_last, work, k);
        if (r.ok() && k == 0) r = FS_FAILED;
        if (r.ok()) {
            r = exfat_link_run(v, head == 0 ? first : last, first, run_last);
            if (!r.ok()) (void)exfat_free_clusters(v, first, run_last);
        }
        if (!r.ok()) {
            if (head != 0) (void)exfat_free_file_clusters(v, head, (u64)taken * v.layout.cluster_bytes, 0);
            head = last = 0;
            return r;
        }
        if (head == 0) head = first;
        last = run_last;
        taken += k;
    }
    return FS_OK;
}

// Turns a contiguous file into a chained one: every cluster it has (the
// reserved ones included) is linked and marked first, and only then is
// NoFatChain cleared, so the entry set never names a chain the FAT does not
// hold. FS_OK, or the failure (the file is then still contiguous).
Result leave_contiguous(Volume& v, OpenFile& f) {
    FileChain& c = f.chain;
    if (!c.contiguous) return FS_OK;
    ExfatSet set;
    TRY(load_handle_set(v, f, set));
    TRY(exfat_link_run(v, c.first_cluster, c.first_cluster, c.run_last));
    if (pending(c)) TRY(exfat_mark_clusters(v, c.run_first, c.run_first + 1, c.run_last));
    c.run_anchor = c.run_first = c.run_last;
    c.contiguous = 0;
    return store_handle_set(v, f, false);
}

// Gives back the clusters of the chain after `last` and ends the chain there.
Result give_back_after(Volume& v, u32 last) {
    u32 next = exfat_fat_entry(v, last);
    if (!is_heap_cluster(v, next)) return FS_OK;
    TRY(exfat_set_fat_entry(v, last, END_OF_CHAIN));
    (void)exfat_free_file_clusters(v, next, 0, 0);
    return FS_OK;
}

// Gives an empty file its first cluster (NoFatChain) and names it in the set.
Result ensure_first_cluster(Volume& v, OpenFile& f) {
    FileChain& c = f.chain;
    ExfatSet set;
    TRY(load_handle_set(v, f, set));
    u32 x = 0;
    TRY(exfat_alloc_cluster(v, x, 0));
    // The entry means nothing while NoFatChain stands; it ends the chain
    // once the file is chained.
    Result r = exfat_set_fat_entry(v, x, END_OF_CHAIN);
    chain_begin_at(c, x);
    c.contiguous = 1;
    f.modified = 1;
    if (r.ok()) r = store_handle_set(v, f, false);
    if (!r.ok()) {
        (void)exfat_free_clusters(v, x, x);
        lower_hint(v, x);
        c.first_cluster = c.cursor_cluster = 0;
        c.run_anchor = c.run_first = c.run_last = 0;
        c.contiguous = 0;
        c.tail_known = 0;
        return r;
    }
    return FS_OK;
}

// Commits the clusters the size needs and gives back the rest: reserved
// clusters past them are dropped, marked ones freed, a chain ended.
Result commit_clusters(Volume& v, OpenFile& f) {
    FileChain& c = f.chain;
    if (c.first_cluster == 0) return FS_OK;
    Result r = FS_OK;
    u32 needed = bytes_to_clusters(v, f.size);
    if (c.contiguous) {
        u32 marked_last = c.run_first;
        u32 keep_last = needed == 0 ? c.first_cluster - 1 : c.first_cluster + needed - 1;
        if (pending(c) && keep_last > marked_last) {
            u32 upto = keep_last < c.run_last ? keep_last : c.run_last;
            r = exfat_mark_clusters(v, marked_last, marked_last + 1, upto);
        }
        if (r.ok() && keep_last < marked_last) r = exfat_free_clusters(v, keep_last + 1, marked_last);
        if (keep_last < c.run_last) lower_hint(v, keep_last + 1);
        c.run_anchor = c.run_first = c.run_last = keep_last;
        c.tail_index = needed == 0 ? 0 : needed - 1;
    } else if (needed == 0) {
        (void)exfat_free_file_clusters(v, c.first_cluster, 0, 0);
    } else {
        u32 last;
        if (walk_to(v, f, needed - 1, last).ok()) r = give_back_after(v, last);
    }
    if (needed == 0) {
        c.first_cluster = c.cursor_cluster = 0;
        c.run_anchor = c.run_first = c.run_last = 0;
        c.contiguous = 0;
        c.tail_known = 0;
    }
    return r;
}

Result reserve(Volume& v, OpenFile& f, u64 end) {
    FileChain& c = f.chain;
    // More clusters than the heap has are never had.
    if (end > EXFAT_MAX_FILE_BYTES || end > (u64)v.layout.cluster_count * v.layout.cluster_bytes) return FS_FAILED;
    u32 need = bytes_to_clusters(v, end);
    if (need == 0) return FS_OK;
    if (c.first_cluster == 0) TRY(ensure_first_cluster(v, f));
    // A write inside the file makes it a chained file.
    if (f.position < f.size && c.contiguous) TRY(leave_contiguous(v, f));
    // Clusters the size covers are the file's own; only growth past them
    // needs the tail, found once per handle.
    u32 owned = bytes_to_clusters(v, f.size);
    if (need <= owned && !c.tail_known) return FS_OK;
    TRY(find_tail(v, f));
    u32 have = c.tail_index + 1;
    if (need <= have) return FS_OK;
    u32 extra = need - have;
    f.modified = 1;

    if (c.contiguous) {
        // Growing in place: the free clusters right after the file are only
        // reserved, and the hint moves past them.
        u8 work[SECTOR_BYTES];
        u32 saved_hint = v.alloc.free_hint;
        v.alloc.free_hint = c.run_last + 1;
        u32 first = 0, last = 0, got = extra;
        if (exfat_reserve_run(v, first, last, work, got).ok() && first == c.run_last + 1 && got == extra) {
            c.run_last = last;
            c.tail_index += extra;
            return FS_OK;
        }
        v.alloc.free_hint = saved_hint;
    }
    // The file cannot grow in place: the clusters are taken first, so that a
    // volume too full leaves the file as it was.
    u32 head, last;
    TRY(take_chain(v, extra, head, last));
    Result r = leave_contiguous(v, f);
    if (r.ok()) r = exfat_set_fat_entry(v, c.run_last, head);
    if (!r.ok()) {
        (void)exfat_free_file_clusters(v, head, (u64)extra * v.layout.cluster_bytes, 0);
        return r;
    }
    c.run_anchor = c.run_first = c.run_last = last;
    c.tail_index += extra;
    return FS_OK;
}

}  // namespace

// An exFAT file's clusters lie in the heap and are marked in the bitmap.
const ClusterSteps EXFAT_STEPS = {
    [](Volume& v, u32 x) { return exfat_fat_entry(v, x); },
    [](Volume&, u32 value) { return value >= CHAIN_END_MIN; },
    [](Volume& v, u32 x) { return is_heap_cluster(v, x) && exfat_cluster_in_use(v, x); },
};

Result exfat_open_file(Volume& v, OpenFile& f, bool check) {
    FileChain& c = f.chain;
    c.contiguous = f.entry.contiguous;
    c.stored_first = c.first_cluster;
    u32 needed = bytes_to_clusters(v, f.size);
    if (c.first_cluster != 0 && c.contiguous) {
        // A contiguous file's clusters are known from its size alone.
        c.tail_known = 1;
        c.tail_index = needed == 0 ? 0 : needed - 1;
        c.run_anchor = c.run_first = c.run_last = c.first_cluster + c.tail_index;
    } else if (is_heap_cluster(v, c.first_cluster)) {
        c.loop_limit = exfat_chain_loop_free_length(v, c.first_cluster, needed);
    }
    if (!check) return FS_OK;
    // The clusters the size needs must be there, in the heap and marked in
    // use: zeros past ValidDataLength stand for bytes of clusters it has.
    if (f.entry.valid_size > f.size) return FS_DAMAGED;
    if (f.size > (u64)v.layout.cluster_count * v.layout.cluster_bytes) return FS_DAMAGED;
    if (c.first_cluster == 0) return needed == 0 ? FS_OK : FS_DAMAGED;
    if (!is_heap_cluster(v, c.first_cluster) || c.loop_limit != 0) return FS_DAMAGED;
    if (c.contiguous && needed > v.layout.cluster_count + 2 - c.first_cluster) return FS_DAMAGED;
    return file_claim_clusters(v, f, needed, EXFAT_STEPS);
}

Result exfat_map(Volume& v, OpenFile& f, u32 index, u32 max, u32& first, u32& count) {
    FileChain& c = f.chain;
    u32 x;
    TRY(walk_to(v, f, index, x));
    u32 n = max == 0 ? 1 : max;
    if (c.contiguous) {
        if (c.tail_known && c.tail_index - index + 1 < n) n = c.tail_index - index + 1;
        u32 room = v.layout.cluster_count + 2 - x;  // clusters from x to the heap's end
        if (room < n) n = room;
        c.cursor_cluster = x + n - 1;
    } else {
        if (c.loop_limit != 0 && c.loop_limit - index < n) n = c.loop_limit - index;
        u32 next;
        c.cursor_cluster = exfat_chain_run(v, x, n, next);
    }
    c.cursor_index = index + n - 1;
    first = x;
    count = n;
    return FS_OK;
}

Result exfat_check_entry(Volume& v, OpenFile& f) {
    // A damaged set is never rewritten as if it were sound: a change is
    // refused before anything is taken.
    if (f.chain.entry_checked) return FS_OK;
    ExfatSet set;
    TRY(load_handle_set(v, f, set));
    f.chain.entry_checked = 1;
    return FS_OK;
}

Result exfat_reserve(Volume& v, OpenFile& f, u64 end) {
    FileChain& c = f.chain;
    bool had_first = c.first_cluster != 0;
    Result r = reserve(v, f, end);
    if (!r.ok() && !had_first && c.first_cluster != 0) {
        // The first cluster this write took goes back too, and the entry set
        // names no cluster again.
        u64 size = f.size;
        f.size = 0;
        (void)commit_clusters(v, f);
        f.size = size;
        (void)store_handle_set(v, f, false);
    }
    return r;
}

Result exfat_truncated(Volume& v, OpenFile& f, bool) {
    FileChain& c = f.chain;
    bool chained = !c.contiguous;
    Result r = commit_clusters(v, f);
    // A chain's cursors may name clusters given back; a contiguous file's
    // are set by the commit.
    if (chained) c.tail_known = 0;
    c.cursor_cluster = c.first_cluster;
    c.cursor_index = 0;
    if (!r.ok()) return r;
    r = store_handle_set(v, f, true);
    return r.ok() || r == FS_DAMAGED ? r : Result(FS_IO_ERROR);
}

Result exfat_close_file(Volume& v, OpenFile& f) {
    if (!f.modified) return FS_OK;
    // Nothing is committed for a set that no longer verifies: the reserved
    // clusters go back with the handle.
    ExfatSet set;
    TRY(load_handle_set(v, f, set));
    TRY(commit_clusters(v, f));
    // Times change with the size, as the entry set's readers expect.
    return store_handle_set(v, f, f.size != f.opened_size);
}
