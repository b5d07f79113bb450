// Writing FAT files: clusters are reserved before the data is staged in the
// handle's buffer, and every call ends with its data on the volume. Runs of
// whole sectors of DIRECT_TRANSFER_BYTES or more skip the buffer.
//
// While a file grows at its end and free clusters follow its last cluster,
// the new clusters are only reserved (the hint moves past them); their links
// are written in one pass at close. Otherwise each cluster is linked as it is
// taken. Closing gives back whatever the size does not need.
#include <cstring>

#include "fat/data_path.h"

namespace {

constexpr u32 MAX_FILE_BYTES = 0xFFFFFFFFu;

// Writes the pending run's links; the cursors then all name the last cluster.
void commit_pending(OpenFile& f) {
    if (f.run_last != f.run_first) fat_link_run(f.run_anchor, f.run_first, f.run_last);
    f.run_anchor = f.run_first = f.run_last;
    f.follow_chain = 1;
}

// Puts run_last on the file's last cluster: FS_OK, or FS_FAILED for a
// damaged chain.
u8 find_tail(u8 handle) {
    OpenFile& f = open_files[handle];
    FatHandleState& st = fat_handle_state[handle];
    if (st.tail_known) return FS_OK;
    u32 x = f.first_cluster;
    if (!fat_is_data_cluster(x)) return FS_FAILED;
    u32 limit = CORE[current_disk].cluster_count;
    u32 index = 0;
    for (;;) {
        u32 y = fat_next_cluster(x);
        if (fat_is_end_of_chain(y)) break;
        if (!fat_is_data_cluster(y) || ++index >= limit) return FS_FAILED;
        x = y;
    }
    f.run_anchor = f.run_first = f.run_last = x;
    st.tail_known = 1;
    st.tail_index = index;
    return FS_OK;
}

}  // namespace

u8 fat_ensure_first_cluster(u8 handle) {
    OpenFile& f = open_files[handle];
    u32 c = 0;
    if (fat_alloc_chain(c, 0) != FS_OK) return FS_FAILED;
    f.first_cluster = c;
    f.run_anchor = f.run_first = f.run_last = c;
    f.buffer_cluster = c;
    f.buffer_cluster_index = 0;
    FatHandleState& st = fat_handle_state[handle];
    st.tail_known = 1;
    st.tail_index = 0;
    st.modified = 1;
    fat_store_entry(f);
    return FS_OK;
}

static u8 reserve(u8 handle, u32 count);

u8 fat_reserve_clusters(u8 handle, u32 count) {
    OpenFile& f = open_files[handle];
    bool had_first = f.first_cluster != 0;
    u8 r = reserve(handle, count);
    if (r != FS_OK && !had_first && f.first_cluster != 0) {
        // The first cluster this write took goes back too: the entry already
        // names it, and a handle released now would leave it there with size 0.
        fat_free_chain(f.first_cluster);
        f.first_cluster = f.buffer_cluster = 0;
        f.buffer_cluster_index = 0;
        f.run_anchor = f.run_first = f.run_last = 0;
        fat_handle_state[handle].tail_known = 0;
        fat_store_entry(f);
    }
    return r;
}

static u8 reserve(u8 handle, u32 count) {
    OpenFile& f = open_files[handle];
    FatHandleState& st = fat_handle_state[handle];
    u32 cb = fat_cluster_bytes();
    u64 end = (u64)f.position + count;
    if (end > MAX_FILE_BYTES) return FS_FAILED;
    u32 need = (u32)((end + cb - 1) / cb);
    if (need == 0) return FS_OK;
    if (f.first_cluster == 0 && fat_ensure_first_cluster(handle) != FS_OK) return FS_FAILED;
    // Clusters the size covers are the file's own; only growth past them
    // needs the tail, found once per handle.
    u32 owned = (u32)(((u64)f.file_size + cb - 1) / cb);
    if (need <= owned && !st.tail_known) return FS_OK;
    if (find_tail(handle) != FS_OK) return FS_FAILED;
    u32 have = st.tail_index + 1;
    if (need <= have) return FS_OK;
    u32 extra = need - have;
    st.modified = 1;

    CoreVolume& v = CORE[current_disk];
    u32 saved_hint = v.fat_free_hint;
    u32 first = 0, last = 0, got = extra;
    if (fat_reserve_run(f.run_last, first, last, got) == FS_OK && first == f.run_last + 1 && got == extra) {
        f.run_last = last;
        st.tail_index += extra;
        f.follow_chain = 0;
        return FS_OK;
    }
    // The file cannot grow in place: link what is pending and take linked
    // runs wherever free clusters are.
    v.fat_free_hint = saved_hint;
    commit_pending(f);
    u32 kept = f.run_last, kept_index = st.tail_index;
    while (extra > 0) {
        u32 k = extra;
        if (fat_alloc_run(f.run_last, first, last, k) != FS_OK || k == 0) {
            // Not enough room for the whole write: give back what this call took.
            if (f.run_last != kept) fat_end_chain_at(kept);
            f.run_anchor = f.run_first = f.run_last = kept;
            st.tail_index = kept_index;
            return FS_FAILED;
        }
        f.run_anchor = f.run_first = f.run_last = last;
        st.tail_index += k;
        extra -= k;
    }
    return FS_OK;
}

// Writes count sectors from source to the handle's file from file sector
// first on, one transfer per run of consecutive clusters; the clusters must
// be reserved. FS_OK, or FS_FAILED for a damaged chain.
static u8 write_file_sectors(u8 handle, u32 first, const u8* source, u32 count) {
    OpenFile& f = open_files[handle];
    u32 spc = geometry[current_disk].sectors_per_cluster;
    u32 k = 0;
    while (k < count) {
        u32 file_sector = first + k;
        u32 x;
        if (fat_handle_walk(handle, file_sector / spc, x) != FS_OK) return FS_FAILED;
        u32 s = file_sector % spc;
        u32 run_first = x;
        u32 sectors = spc - s;
        u32 left = count - k;
        while (sectors < left) {
            u32 y = fat_handle_next(f, x);
            if (y != x + 1 || !fat_is_data_cluster(y)) break;
            x = y;
            sectors += spc;
        }
        u32 n = sectors < left ? sectors : left;
        disk_write(source + (size_t)k * SECTOR_BYTES, fat_cluster_sector(run_first) + s, current_disk, n);
        k += n;
    }
    return FS_OK;
}

u8 fat_flush_buffer(u8 handle) {
    OpenFile& f = open_files[handle];
    FatHandleState& st = fat_handle_state[handle];
    if (!f.dirty) return FS_OK;
    u32 lo = st.dirty_lo;
    if (write_file_sectors(handle, f.buffer_sector + lo, f.buffer + (size_t)lo * SECTOR_BYTES, st.dirty_hi - lo) !=
        FS_OK)
        return FS_FAILED;
    f.dirty = 0;
    st.dirty_lo = st.dirty_hi = 0;
    return FS_OK;
}

// Stages count bytes from source (zeros when source is null) at the
// position and writes them to the volume. FS_OK, or FS_FAILED.
static u8 stage(u8 handle, const u8* in, u32 count) {
    OpenFile& f = open_files[handle];
    FatHandleState& st = fat_handle_state[handle];
    u32 done = 0;
    while (done < count) {
        if (in && f.position % SECTOR_BYTES == 0 && count - done >= DIRECT_TRANSFER_BYTES) {
            // Whole sectors go straight from the caller's memory; what the
            // buffer held of them is stale after.
            if (fat_flush_buffer(handle) != FS_OK) return FS_FAILED;
            u32 sectors = (count - done) / SECTOR_BYTES;
            if (write_file_sectors(handle, f.position / SECTOR_BYTES, in + done, sectors) != FS_OK)
                return FS_FAILED;
            st.loaded = 0;
            f.position += sectors * SECTOR_BYTES;
            if (f.position > f.file_size) f.file_size = f.position;
            done += sectors * SECTOR_BYTES;
            continue;
        }
        u64 start = (u64)f.buffer_sector * SECTOR_BYTES;
        if (!st.loaded || f.position < start || f.position - start >= HANDLE_BUFFER_BYTES) {
            if (fat_load_buffer(handle) != FS_OK) return FS_FAILED;
            continue;
        }
        u32 off = (u32)(f.position - start);
        u32 n = HANDLE_BUFFER_BYTES - off < count - done ? HANDLE_BUFFER_BYTES - off : count - done;
        if (in)
            memcpy(f.buffer + off, in + done, n);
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
    return fat_flush_buffer(handle);
}

u32 fat_write(u8 handle, const void* source, u32 count) {
    if (!handle_is_open(handle)) return FS_HANDLE_NOT_OPEN;
    OpenFile& f = open_files[handle];
    FatHandleState& st = fat_handle_state[handle];
    current_disk = f.disk_id;
    if (f.shared) return FS_SHARED_OR_EMPTY;
    if (count == 0) return f.position < f.file_size ? FS_SHARED_OR_EMPTY : FS_NO_ROOM;
    if ((u64)f.position + count > MAX_FILE_BYTES) return FS_NO_ROOM;
    if (fat_reserve_clusters(handle, count) != FS_OK) return FS_NO_ROOM;
    st.modified = 1;
    if (stage(handle, (const u8*)source, count) != FS_OK) return FS_NO_ROOM;
    return count;
}

u8 fat_truncate(u8 handle, u32 length) {
    if (!handle_is_open(handle)) return FS_NOT_OPEN;
    OpenFile& f = open_files[handle];
    FatHandleState& st = fat_handle_state[handle];
    current_disk = f.disk_id;
    if (f.shared) return FS_FILE_SHARED;
    if (f.dirty && fat_flush_buffer(handle) != FS_OK) return FS_IO_ERROR;
    if (length == f.file_size) return FS_OK;
    if (length > f.file_size) {
        // Every cluster of the growth is had before a byte is written, so a
        // volume too full leaves the file as it was.
        u32 at = f.position;
        f.position = f.file_size;
        if (fat_reserve_clusters(handle, length - f.file_size) != FS_OK) {
            f.position = at;
            return FS_VOLUME_FULL;
        }
        st.modified = 1;
        u8 r = stage(handle, nullptr, length - f.file_size);
        f.position = at;
        if (r != FS_OK) return FS_IO_ERROR;
        commit_pending(f);
    } else {
        st.modified = 1;
        commit_pending(f);
        f.file_size = length;
        if (f.position > length) f.position = length;
        fat_trim_chain(f);
        // The chain cursors may name clusters given back.
        st.tail_known = 0;
        st.loaded = 0;
        f.run_anchor = f.run_first = f.run_last = f.first_cluster;
        f.buffer_cluster = f.first_cluster;
        f.buffer_cluster_index = 0;
    }
    fat_store_entry(f);
    return FS_OK;
}
