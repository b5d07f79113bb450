// Writing exFAT files: clusters are reserved before the data is staged in the
// handle's buffer, and every call ends with its data on the volume. Runs of
// whole sectors of DIRECT_TRANSFER_BYTES or more skip the buffer.
//
// A new file is contiguous (NoFatChain). While it grows into the free
// clusters right after its last one, they are only reserved (the hint moves
// past them) and are marked in the bitmap at close. When it cannot grow in
// place, or is written inside, it becomes a chained file: the FAT links of
// all its clusters are written before NoFatChain is cleared, and from then on
// each cluster is marked and linked as it is taken. Closing gives back
// whatever the size does not need and stores size, flags and times.
#include <cstring>

#include "exfat/data_path.h"

namespace {

constexpr u64 MAX_FILE_BYTES = 0xFFFFFFFFu;

u32 spc(u8 disk) { return geometry[disk].sectors_per_cluster; }

bool pending(const OpenFile& f) { return f.run_last != f.run_first; }

void lower_hint(u32 cluster, u8 disk) {
    if (cluster < CORE[disk].bitmap_free_hint) CORE[disk].bitmap_free_hint = cluster;
}

// Puts run_last on the file's last cluster: 0, or 255 for clusters that run
// out of the heap or a chain that loops.
u8 find_tail(u8 handle) {
    OpenFile& f = open_files[handle];
    ExfatHandleState& st = exfat_handle_state[handle];
    u8 disk = f.disk_id;
    if (f.no_fat_chain) return exfat_is_heap_cluster(f.run_last, disk) ? 0 : 255;
    if (st.tail_known) return 0;
    // A chain known to loop within the size has no end to grow at.
    if (st.chain_limit != 0) return 255;
    u32 x = f.first_cluster;
    if (!exfat_is_heap_cluster(x, disk)) return 255;
    u32 limit = CORE[disk].cluster_count;
    u32 index = 0;
    for (;;) {
        u32 y = exfat_fat_entry(x, disk);
        if (y >= CHAIN_END_MIN) break;
        if (!exfat_is_heap_cluster(y, disk) || ++index >= limit) return 255;
        x = y;
    }
    // A chain shorter than the size is damaged: its end is no place to grow.
    if (index + 1 < exfat_bytes_to_clusters(f.file_size, disk)) return 255;
    f.run_anchor = f.run_first = f.run_last = x;
    st.tail_known = 1;
    st.tail_index = index;
    return 0;
}

// Takes `count` clusters, marked and linked into a chain of their own that
// ends in END_OF_CHAIN: head .. last. Nothing is kept when they cannot all be
// had. 0 or 255.
u8 take_chain(u32 count, u32& head, u32& last, u8 disk) {
    u8 work[SECTOR_BYTES];
    head = last = 0;
    u32 taken = 0;
    while (taken < count) {
        u32 first = 0, run_last = 0, k = count - taken;
        bool ok = exfat_alloc_run(first, run_last, work, k, disk) == 0 && k > 0;
        if (ok) {
            ok = exfat_link_run(head == 0 ? first : last, first, run_last, disk) == 0;
            if (!ok) exfat_free_clusters(first, run_last, disk);
        }
        if (!ok) {
            if (head != 0) exfat_free_file_clusters(head, disk, taken * exfat_cluster_bytes(disk), 0);
            head = last = 0;
            return 255;
        }
        if (head == 0) head = first;
        last = run_last;
        taken += k;
    }
    return 0;
}

// Turns a contiguous file into a chained one: every cluster it has (the
// reserved ones included) is linked and marked first, and only then is
// NoFatChain cleared, so the entry set never names a chain the FAT does not
// hold. 0, or the code of the failure (the file is then still contiguous).
u8 leave_contiguous(u8 handle) {
    OpenFile& f = open_files[handle];
    u8 disk = f.disk_id;
    if (!f.no_fat_chain) return 0;
    ExfatSet set;
    u8 r = exfat_load_handle_set(handle, set);
    if (r != 0) return r;
    if (exfat_link_run(f.first_cluster, f.first_cluster, f.run_last, disk) != 0) return 255;
    if (pending(f) && exfat_mark_clusters(f.run_first, f.run_first + 1, f.run_last, disk) != 0) return 255;
    f.run_anchor = f.run_first = f.run_last;
    f.no_fat_chain = 0;
    f.follow_chain = 1;
    return exfat_store_handle_set(handle, false);
}

// Gives back the clusters of the chain after `last` and ends the chain there.
void give_back_after(u32 last, u8 disk) {
    u32 next = exfat_fat_entry(last, disk);
    if (!exfat_is_heap_cluster(next, disk)) return;
    exfat_set_fat_entry(last, END_OF_CHAIN, disk);
    exfat_free_file_clusters(next, disk, 0, 0);
}

u8 reserve(u8 handle, u32 count, u8 disk) {
    OpenFile& f = open_files[handle];
    ExfatHandleState& st = exfat_handle_state[handle];
    u64 end = (u64)f.position + count;
    if (end > MAX_FILE_BYTES) return 255;
    u32 need = exfat_bytes_to_clusters(end, disk);
    if (need == 0) return 0;
    if (f.first_cluster == 0 && exfat_ensure_first_cluster(handle, disk) != 0) return 255;
    // A write inside the file makes it a chained file.
    if (f.position < f.file_size && f.no_fat_chain && leave_contiguous(handle) != 0) return 255;
    // Clusters the size covers are the file's own; only growth past them
    // needs the tail, found once per handle.
    u32 owned = exfat_bytes_to_clusters(f.file_size, disk);
    if (need <= owned && !st.tail_known) return 0;
    if (find_tail(handle) != 0) return 255;
    u32 have = st.tail_index + 1;
    if (need <= have) return 0;
    u32 extra = need - have;
    st.modified = 1;

    CoreVolume& v = CORE[disk];
    if (f.no_fat_chain) {
        // Growing in place: the free clusters right after the file are only
        // reserved, and the hint moves past them.
        u8 work[SECTOR_BYTES];
        u32 saved_hint = v.bitmap_free_hint;
        v.bitmap_free_hint = f.run_last + 1;
        u32 first = 0, last = 0, got = extra;
        if (exfat_reserve_run(first, last, work, got, disk) == 0 && first == f.run_last + 1 && got == extra) {
            f.run_last = last;
            f.follow_chain = 0;
            st.tail_index += extra;
            return 0;
        }
        v.bitmap_free_hint = saved_hint;
    }
    // The file cannot grow in place: the clusters are taken first, so that a
    // volume too full leaves the file as it was.
    u32 head, last;
    if (take_chain(extra, head, last, disk) != 0) return 255;
    u8 r = leave_contiguous(handle);
    if (r == 0) r = exfat_set_fat_entry(f.run_last, head, disk);
    if (r != 0) {
        exfat_free_file_clusters(head, disk, extra * exfat_cluster_bytes(disk), 0);
        return 255;
    }
    f.run_anchor = f.run_first = f.run_last = last;
    st.tail_index += extra;
    return 0;
}

// Writes count sectors from source to the handle's file from file sector
// first on, one transfer per run of consecutive clusters; the clusters must
// be taken. 0, or 255.
u8 write_file_sectors(u8 handle, u32 first, const u8* source, u32 count, u8 disk) {
    OpenFile& f = open_files[handle];
    u32 n_spc = spc(disk);
    u32 k = 0;
    while (k < count) {
        u32 file_sector = first + k;
        u32 x;
        if (exfat_handle_walk(handle, file_sector / n_spc, x) != 0) return 255;
        u32 s = file_sector % n_spc;
        u32 left = count - k;
        u32 clusters = (s + left + n_spc - 1) / n_spc;
        ExfatClusterWalk w;
        exfat_walk_begin(w, x, clusters, f.no_fat_chain, disk);
        u32 run_first, run_count;
        if (!exfat_walk_run(w, clusters, run_first, run_count)) return 255;
        u64 run_sectors = (u64)run_count * n_spc - s;
        u32 n = left < run_sectors ? left : (u32)run_sectors;
        if (disk_write(source + (size_t)k * SECTOR_BYTES, exfat_cluster_sector(run_first, disk) + s, disk, n) != 0)
            return 255;
        k += n;
    }
    return 0;
}

// Stages count bytes from source (zeros when source is null) at the
// position, writing the buffer back as it fills and at the end; runs of
// whole sectors of DIRECT_TRANSFER_BYTES or more skip the buffer. 0 or 255.
u8 stage(u8 handle, const u8* source, u32 count, u8 disk) {
    OpenFile& f = open_files[handle];
    ExfatHandleState& st = exfat_handle_state[handle];
    u32 done = 0;
    while (done < count) {
        if (source && f.position % SECTOR_BYTES == 0 && count - done >= DIRECT_TRANSFER_BYTES) {
            // What the buffer held of these sectors is stale after.
            if (exfat_flush_buffer(handle, disk) != 0) return 255;
            u32 sectors = (count - done) / SECTOR_BYTES;
            if (write_file_sectors(handle, f.position / SECTOR_BYTES, source + done, sectors, disk) != 0) return 255;
            st.loaded = 0;
            f.position += sectors * SECTOR_BYTES;
            if (f.position > f.file_size) f.file_size = f.position;
            done += sectors * SECTOR_BYTES;
            continue;
        }
        u64 start = (u64)f.buffer_sector * SECTOR_BYTES;
        if (!st.loaded || f.position < start || f.position - start >= HANDLE_BUFFER_BYTES) {
            if (exfat_load_buffer(handle, disk) != 0) return 255;
            continue;
        }
        u32 off = (u32)(f.position - start);
        u32 n = HANDLE_BUFFER_BYTES - off < count - done ? HANDLE_BUFFER_BYTES - off : count - done;
        if (source)
            memcpy(f.buffer + off, source + done, n);
        else
            memset(f.buffer + off, 0, n);
        u32 end = off + n;
        if (end > st.valid) {
            // New bytes at the end: the rest of their last sector lies past the
            // file and is written as zeros.
            if (end % SECTOR_BYTES) memset(f.buffer + end, 0, SECTOR_BYTES - end % SECTOR_BYTES);
            st.valid = end;
        }
        u32 lo = off / SECTOR_BYTES, hi = (end + SECTOR_BYTES - 1) / SECTOR_BYTES;
        if (!f.dirty) {
            st.dirty_lo = lo;
            st.dirty_hi = hi;
        } else {
            if (lo < st.dirty_lo) st.dirty_lo = lo;
            if (hi > st.dirty_hi) st.dirty_hi = hi;
        }
        f.dirty = 1;
        f.position += n;
        if (f.position > f.file_size) f.file_size = f.position;
        done += n;
    }
    return exfat_flush_buffer(handle, disk);
}

// Stamps the modification and access times; the creation time stays.
void stamp_change(u8* file) {
    u32 words[2];
    fat_timestamp(words);
    u32 now = (words[0] << 16) | (words[1] & 0xFFFF);
    put_u32(file + FILE_MODIFY_TIME, now);
    put_u32(file + FILE_ACCESS_TIME, now);
    file[FILE_MODIFY_10MS] = 0;
    file[FILE_MODIFY_UTC] = 0;
    file[FILE_ACCESS_UTC] = 0;
}

// Commits the clusters the size needs and gives back the rest: reserved
// clusters past them are dropped, marked ones freed, a chain ended.
void commit_clusters(u8 handle) {
    OpenFile& f = open_files[handle];
    ExfatHandleState& st = exfat_handle_state[handle];
    u8 disk = f.disk_id;
    if (f.first_cluster == 0) return;
    u32 needed = exfat_bytes_to_clusters(f.file_size, disk);
    if (f.no_fat_chain) {
        u32 marked_last = f.run_first;
        u32 keep_last = needed == 0 ? f.first_cluster - 1 : f.first_cluster + needed - 1;
        if (pending(f) && keep_last > marked_last) {
            u32 upto = keep_last < f.run_last ? keep_last : f.run_last;
            exfat_mark_clusters(marked_last, marked_last + 1, upto, disk);
        }
        if (keep_last < marked_last) exfat_free_clusters(keep_last + 1, marked_last, disk);
        if (keep_last < f.run_last) lower_hint(keep_last + 1, disk);
        f.run_anchor = f.run_first = f.run_last = keep_last;
        st.tail_index = needed == 0 ? 0 : needed - 1;
    } else if (needed == 0) {
        exfat_free_file_clusters(f.first_cluster, disk, 0, 0);
    } else {
        u32 last;
        if (exfat_handle_walk(handle, needed - 1, last) == 0) give_back_after(last, disk);
    }
    if (needed == 0) {
        f.first_cluster = f.buffer_cluster = 0;
        f.run_anchor = f.run_first = f.run_last = 0;
        f.no_fat_chain = 0;
        st.tail_known = 0;
    }
}

}  // namespace

u8 exfat_load_handle_set(u8 handle, ExfatSet& set) {
    const ExfatHandleState& st = exfat_handle_state[handle];
    u8 r = exfat_load_set(set, st.set, open_files[handle].disk_id);
    if (r != 0) return r;
    // A set that names other clusters than the handle knows is not the
    // file's any more.
    if (get_u32(set.entry(1) + STREAM_FIRST_CLUSTER) != st.stored_first) return FS_DAMAGED;
    return 0;
}

u8 exfat_store_handle_set(u8 handle, bool stamp) {
    OpenFile& f = open_files[handle];
    ExfatHandleState& st = exfat_handle_state[handle];
    ExfatSet set;
    u8 r = exfat_load_handle_set(handle, set);
    if (r != 0) return r;
    u8* stream = set.entry(1);
    u8 flags = (u8)((stream[STREAM_FLAGS] & ~STREAM_NO_FAT_CHAIN) | STREAM_ALLOCATION_POSSIBLE);
    if (f.no_fat_chain) flags |= STREAM_NO_FAT_CHAIN;
    bool same = stream[STREAM_FLAGS] == flags && get_u32(stream + STREAM_FIRST_CLUSTER) == f.first_cluster &&
                get_u32(stream + STREAM_VALID_LENGTH) == st.valid_size &&
                get_u32(stream + STREAM_VALID_LENGTH + 4) == 0 &&
                get_u32(stream + STREAM_DATA_LENGTH) == f.file_size && get_u32(stream + STREAM_DATA_LENGTH + 4) == 0;
    if (same && !stamp) return 0;
    stream[STREAM_FLAGS] = flags;
    put_u32(stream + STREAM_FIRST_CLUSTER, f.first_cluster);
    put_u32(stream + STREAM_VALID_LENGTH, st.valid_size);
    put_u32(stream + STREAM_VALID_LENGTH + 4, 0);
    put_u32(stream + STREAM_DATA_LENGTH, f.file_size);
    put_u32(stream + STREAM_DATA_LENGTH + 4, 0);
    if (stamp) stamp_change(set.entry(0));
    if (exfat_store_set(set, f.disk_id) != 0) return 255;
    st.stored_first = f.first_cluster;
    return 0;
}

u8 exfat_ensure_first_cluster(u8 handle, u8 disk) {
    OpenFile& f = open_files[handle];
    ExfatHandleState& st = exfat_handle_state[handle];
    ExfatSet set;
    if (exfat_load_handle_set(handle, set) != 0) return 255;
    u32 c = 0;
    if (exfat_alloc_cluster(c, 0, disk) != 0) return 255;
    // The entry means nothing while NoFatChain stands; it ends the chain
    // once the file is chained.
    exfat_set_fat_entry(c, END_OF_CHAIN, disk);
    f.first_cluster = c;
    f.run_anchor = f.run_first = f.run_last = c;
    f.buffer_cluster = c;
    f.buffer_cluster_index = 0;
    f.no_fat_chain = 1;
    f.follow_chain = 0;
    st.tail_known = 1;
    st.tail_index = 0;
    st.modified = 1;
    if (exfat_store_handle_set(handle, false) != 0) {
        exfat_free_clusters(c, c, disk);
        lower_hint(c, disk);
        f.first_cluster = f.buffer_cluster = 0;
        f.run_anchor = f.run_first = f.run_last = 0;
        f.no_fat_chain = 0;
        st.tail_known = 0;
        return 255;
    }
    return 0;
}

u8 exfat_reserve_clusters(u8 handle, u32 count, u8 disk) {
    OpenFile& f = open_files[handle];
    bool had_first = f.first_cluster != 0;
    u8 r = reserve(handle, count, disk);
    if (r != 0 && !had_first && f.first_cluster != 0) {
        // The first cluster this write took goes back too, and the entry set
        // names no cluster again.
        u32 size = f.file_size;
        f.file_size = 0;
        commit_clusters(handle);
        f.file_size = size;
        exfat_store_handle_set(handle, false);
    }
    return r;
}

u8 exfat_flush_buffer(u8 handle, u8 disk) {
    OpenFile& f = open_files[handle];
    ExfatHandleState& st = exfat_handle_state[handle];
    if (!f.dirty) return 0;
    u32 lo = st.dirty_lo;
    if (write_file_sectors(handle, f.buffer_sector + lo, f.buffer + (size_t)lo * SECTOR_BYTES, st.dirty_hi - lo,
                           disk) != 0)
        return 255;
    f.dirty = 0;
    st.dirty_lo = st.dirty_hi = 0;
    return 0;
}

u32 exfat_write(u8 handle, const void* source, u32 count) {
    if (!handle_is_open(handle)) return FS_HANDLE_NOT_OPEN;
    OpenFile& f = open_files[handle];
    ExfatHandleState& st = exfat_handle_state[handle];
    u8 disk = f.disk_id;
    current_disk = disk;
    if (f.shared || count == 0) return FS_SHARED_OR_EMPTY;
    if ((u64)f.position + count > MAX_FILE_BYTES) return FS_NO_ROOM;
    if (!st.set_checked) {
        // A damaged set is never rewritten as if it were sound: the write
        // is refused before anything is taken.
        ExfatSet set;
        if (exfat_load_handle_set(handle, set) != 0) return FS_NO_ROOM;
        st.set_checked = 1;
    }
    if (exfat_reserve_clusters(handle, count, disk) != 0) return FS_NO_ROOM;
    st.modified = 1;
    // Bytes between ValidDataLength and the position hold whatever the
    // clusters held before; they are cleared before it moves past them.
    if (f.position > st.valid_size) {
        u32 at = f.position;
        f.position = st.valid_size;
        u8 r = stage(handle, nullptr, at - st.valid_size, disk);
        f.position = at;
        if (r != 0) return FS_NO_ROOM;
        st.valid_size = at;
    }
    if (stage(handle, (const u8*)source, count, disk) != 0) return FS_NO_ROOM;
    if (f.position > st.valid_size) st.valid_size = f.position;
    return count;
}

u8 exfat_truncate(u8 handle, u32 length) {
    if (!handle_is_open(handle)) return FS_NOT_OPEN;
    OpenFile& f = open_files[handle];
    ExfatHandleState& st = exfat_handle_state[handle];
    u8 disk = f.disk_id;
    current_disk = disk;
    if (f.shared) return FS_FILE_SHARED;
    if (!st.set_checked) {
        ExfatSet set;
        u8 r = exfat_load_handle_set(handle, set);
        if (r != 0) return r;
        st.set_checked = 1;
    }
    if (f.dirty && exfat_flush_buffer(handle, disk) != 0) return FS_IO_ERROR;
    if (length == f.file_size) return 0;
    if (length > f.file_size) {
        // The growth is written as zeros, and ValidDataLength covers it:
        // readers that take the clusters as they stand past ValidDataLength
        // (sleuthkit) would show whatever they held before.
        u32 at = f.position;
        f.position = f.file_size;
        if (exfat_reserve_clusters(handle, length - f.file_size, disk) != 0) {
            f.position = at;
            return FS_VOLUME_FULL;
        }
        st.modified = 1;
        f.position = st.valid_size;
        u8 r = stage(handle, nullptr, length - st.valid_size, disk);
        f.position = at;
        if (r != 0) return FS_IO_ERROR;
        st.valid_size = length;
    } else {
        if (st.valid_size > length) st.valid_size = length;
        if (f.position > length) f.position = length;
    }
    f.file_size = length;
    st.modified = 1;
    bool chained = !f.no_fat_chain;
    commit_clusters(handle);
    // A chain's cursors may name clusters given back; a contiguous file's
    // are set by the commit.
    if (chained) st.tail_known = 0;
    f.buffer_cluster = f.first_cluster;
    f.buffer_cluster_index = 0;
    st.loaded = 0;
    u8 r = exfat_store_handle_set(handle, true);
    return r == 0 || r == FS_DAMAGED ? r : (u8)FS_IO_ERROR;
}

u8 exfat_close(u8 handle) {
    if (!handle_is_open(handle)) return FS_NOT_OPEN;
    OpenFile& f = open_files[handle];
    ExfatHandleState& st = exfat_handle_state[handle];
    u8 disk = f.disk_id;
    current_disk = disk;
    u8 result = 0;
    if (f.dirty) exfat_flush_buffer(handle, disk);
    if (st.modified) {
        // Nothing is committed for a set that no longer verifies: the
        // reserved clusters go back with the handle.
        ExfatSet set;
        result = exfat_load_handle_set(handle, set);
        if (result == 0) {
            commit_clusters(handle);
            // Times change with the size, as the entry set's readers expect.
            result = exfat_store_handle_set(handle, f.file_size != st.opened_size);
        }
    }
    free_handle(handle);
    return result;
}
