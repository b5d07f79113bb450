// Opening, reading, seeking and releasing exFAT files through the four
// handles.
//
// A handle's 1 MiB buffer holds the file from buffer_sector on; it is filled
// one disk_read per run of consecutive clusters, through the cluster walk
// that serves contiguous and chained files alike. Large reads of whole
// sectors go from the clusters straight into the caller's memory. Bytes past
// ValidDataLength read as zeros, whatever their clusters hold. A damaged file
// (clusters out of the heap, a chain that is short or loops) is read as far
// as it goes and the read then ends with a code.
#include <cstring>

#include "exfat/data_path.h"
#include "names/names.h"

ExfatHandleState exfat_handle_state[HANDLE_COUNT];

namespace {

u64 stream_u64(const u8* stream, u32 field) {
    return (u64)get_u32(stream + field) | ((u64)get_u32(stream + field + 4) << 32);
}

// True when another open handle has this file: the same entry set, or the
// same clusters.
bool open_elsewhere(u8 handle) {
    const OpenFile& f = open_files[handle];
    const ExfatSetPlace& place = exfat_handle_state[handle].set;
    for (u8 o = 0; o < HANDLE_COUNT; o++) {
        const OpenFile& g = open_files[o];
        if (o == handle || !g.in_use || g.disk_id != f.disk_id) continue;
        const ExfatSetPlace& other = exfat_handle_state[o].set;
        bool same_set = other.lba[0] == place.lba[0] && other.offset == place.offset;
        bool same_clusters = f.first_cluster != 0 && g.first_cluster == f.first_cluster;
        if (same_set || same_clusters) return true;
    }
    return false;
}

}  // namespace

u8 exfat_handle_walk(u8 handle, u32 target, u32& cluster) {
    OpenFile& f = open_files[handle];
    const ExfatHandleState& st = exfat_handle_state[handle];
    u8 disk = f.disk_id;
    if (target >= CORE[disk].cluster_count) return 255;
    if (f.no_fat_chain) {
        if (st.tail_known && target > st.tail_index) return 255;
        u32 x = f.first_cluster + target;
        if (!exfat_is_heap_cluster(f.first_cluster, disk) || !exfat_is_heap_cluster(x, disk)) return 255;
        f.buffer_cluster = x;
        f.buffer_cluster_index = target;
        cluster = x;
        return 0;
    }
    if (st.chain_limit != 0 && target >= st.chain_limit) return 255;
    u32 x, i;
    if (exfat_is_heap_cluster(f.buffer_cluster, disk) && f.buffer_cluster_index <= target) {
        x = f.buffer_cluster;
        i = f.buffer_cluster_index;
    } else {
        x = f.first_cluster;
        i = 0;
    }
    if (!exfat_is_heap_cluster(x, disk)) return 255;
    u32 before = x;
    if (target > i) x = exfat_chain_step(x, target - i, before, disk);
    if (!exfat_is_heap_cluster(x, disk)) return 255;
    f.buffer_cluster = x;
    f.buffer_cluster_index = target;
    cluster = x;
    return 0;
}

u8 exfat_open(const u16* path) {
    CORE[0].search_attr = EXFAT_SEARCH_FILE;
    if (exfat_lookup(path) != 0 || path_is_root(path)) return 255;
    u8 disk = current_disk;
    const CoreVolume& v = CORE[disk];
    const u8* stream = v.entry_copy + EXFAT_ENTRY_BYTES;
    u64 size = stream_u64(stream, STREAM_DATA_LENGTH);
    // Sizes are 32-bit here: a larger file would be read with a wrong size.
    if (size > 0xFFFFFFFFu) return FS_TOO_LARGE;
    u8 h = alloc_handle();
    if (h == NO_HANDLE) return FS_NO_HANDLE;
    OpenFile& f = open_files[h];
    ExfatHandleState& st = exfat_handle_state[h];
    st = ExfatHandleState{};
    f.position = 0;
    f.buffer_sector = 0;
    f.first_cluster = f.buffer_cluster = v.stream_cluster;
    f.buffer_cluster_index = 0;
    f.run_anchor = f.run_first = f.run_last = f.first_cluster;
    f.file_size = (u32)size;
    f.entry_sector = v.entry_sector;
    f.entry_offset = v.entry_offset;
    f.stream_sector = v.stream_sector;
    f.stream_offset = v.stream_offset;
    f.no_fat_chain = v.no_fat_chain;
    f.follow_chain = v.no_fat_chain ? 0 : 1;
    f.set_sector = v.set_sector;
    f.set_offset = v.set_offset;
    f.set_cluster = v.set_cluster;
    f.secondary_count = v.secondary_count;
    f.dirty = 0;
    st.set = exfat_found_set[disk];
    st.stored_first = f.first_cluster;
    st.opened_size = f.file_size;
    u64 valid = stream_u64(stream, STREAM_VALID_LENGTH);
    st.valid_size = valid < size ? (u32)valid : f.file_size;
    f.shared = open_elsewhere(h) ? 1 : 0;
    u32 needed = exfat_bytes_to_clusters(f.file_size, disk);
    if (f.first_cluster != 0 && f.no_fat_chain) {
        // A contiguous file's clusters are known from its size alone.
        st.tail_known = 1;
        st.tail_index = needed == 0 ? 0 : needed - 1;
        f.run_anchor = f.run_first = f.run_last = f.first_cluster + st.tail_index;
    } else if (exfat_is_heap_cluster(f.first_cluster, disk)) {
        st.chain_limit = exfat_chain_loop_free_length(f.first_cluster, needed, disk);
    }
    exfat_load_buffer(h, disk);
    return h;
}

// Reads count sectors of the handle's file from file sector first into
// destination, one transfer per run of consecutive clusters, whatever
// ValidDataLength says; returns the sectors read, fewer when the file's
// clusters end first.
static u32 read_file_sectors(u8 handle, u32 first, u8* destination, u32 count, u8 disk) {
    OpenFile& f = open_files[handle];
    const ExfatHandleState& st = exfat_handle_state[handle];
    u32 n_spc = geometry[disk].sectors_per_cluster;
    u32 target = first / n_spc, x;
    if (count == 0 || exfat_handle_walk(handle, target, x) != 0) return 0;
    u32 s = first % n_spc;
    u32 clusters = (s + count + n_spc - 1) / n_spc;
    if (st.chain_limit != 0 && clusters > st.chain_limit - target) clusters = st.chain_limit - target;
    ExfatClusterWalk w;
    exfat_walk_begin(w, x, clusters, f.no_fat_chain, disk);
    u32 done = 0, run_first, run_count;
    while (done < count && exfat_walk_run(w, clusters, run_first, run_count)) {
        u64 run_sectors = (u64)run_count * n_spc - s;
        u32 n = count - done < run_sectors ? count - done : (u32)run_sectors;
        disk_read(destination + (size_t)done * SECTOR_BYTES, exfat_cluster_sector(run_first, disk) + s, disk, n);
        done += n;
        s = 0;
    }
    return done;
}

// Fills count bytes of destination with the handle's file from byte start
// (a sector boundary) on and zeros the rest of the last sector; returns the
// bytes filled, fewer when the clusters end first.
static u32 fill_from(u8 handle, u64 start, u8* destination, u32 count, u8 disk) {
    const ExfatHandleState& st = exfat_handle_state[handle];
    // Only bytes before ValidDataLength come from the clusters.
    u32 readable = st.valid_size > start ? (u32)(st.valid_size - start) : 0;
    if (readable > count) readable = count;
    u32 wanted = (readable + SECTOR_BYTES - 1) / SECTOR_BYTES;
    u32 done = read_file_sectors(handle, (u32)(start / SECTOR_BYTES), destination, wanted, disk);
    // The clusters end before the size: what arrived is all there is.
    if (done < wanted) return done * SECTOR_BYTES;
    // Past ValidDataLength the file reads as zeros, and so do the bytes past
    // its end in its last sector, so a sector written back carries no stale
    // bytes.
    u32 end = (count + SECTOR_BYTES - 1) / SECTOR_BYTES * SECTOR_BYTES;
    memset(destination + readable, 0, end - readable);
    return count;
}

u8 exfat_load_buffer(u8 handle, u8 disk) {
    OpenFile& f = open_files[handle];
    ExfatHandleState& st = exfat_handle_state[handle];
    if (f.dirty && exfat_flush_buffer(handle, disk) != 0) return 255;
    f.buffer_sector = f.position / SECTOR_BYTES;
    st.loaded = 1;
    st.valid = 0;
    u64 start = (u64)f.buffer_sector * SECTOR_BYTES;
    if (f.file_size <= start) return 0;
    u32 avail = f.file_size - start < HANDLE_BUFFER_BYTES ? (u32)(f.file_size - start) : HANDLE_BUFFER_BYTES;
    st.valid = fill_from(handle, start, f.buffer, avail, disk);
    return 0;
}

u32 exfat_read(u8 handle, void* destination, u32 count) {
    if (!handle_is_open(handle)) return FS_HANDLE_NOT_OPEN;
    OpenFile& f = open_files[handle];
    ExfatHandleState& st = exfat_handle_state[handle];
    u8 disk = f.disk_id;
    current_disk = disk;
    if (f.position >= f.file_size) return 0;
    if (count > f.file_size - f.position) count = f.file_size - f.position;
    if (f.dirty && exfat_flush_buffer(handle, disk) != 0) return FS_READ_FAILED;
    u8* out = (u8*)destination;
    u32 total = 0;
    bool fresh = false;
    while (total < count) {
        u64 start = (u64)f.buffer_sector * SECTOR_BYTES;
        bool inside = st.loaded && f.position >= start && f.position - start < st.valid;
        if (!inside && f.position % SECTOR_BYTES == 0 && count - total >= DIRECT_TRANSFER_BYTES) {
            // Whole sectors go straight into the caller's memory.
            u32 wanted = (count - total) / SECTOR_BYTES * SECTOR_BYTES;
            u32 done = fill_from(handle, f.position, out + total, wanted, disk);
            total += done;
            f.position += done;
            if (done < wanted) break;  // the clusters end before the size does
            continue;
        }
        if (!inside) {
            if (fresh) break;  // the clusters end before the size does
            if (exfat_load_buffer(handle, disk) != 0) break;
            fresh = true;
            continue;
        }
        u32 off = (u32)(f.position - start);
        u32 n = st.valid - off < count - total ? st.valid - off : count - total;
        memcpy(out + total, f.buffer + off, n);
        total += n;
        f.position += n;
        fresh = false;
    }
    if (total == 0 && count > 0) return FS_READ_FAILED;
    return total;
}

u8 exfat_seek(u8 handle, i32 offset, u8 origin) {
    if (!handle_is_open(handle)) return 255;
    OpenFile& f = open_files[handle];
    u8 disk = f.disk_id;
    current_disk = disk;
    u32 target;
    if (u8 r = handle_seek_target(f, offset, origin, target); r != FS_OK) return r;
    f.position = target;
    const ExfatHandleState& st = exfat_handle_state[handle];
    u64 start = (u64)f.buffer_sector * SECTOR_BYTES;
    if (st.loaded && f.position >= start && f.position - start < HANDLE_BUFFER_BYTES) return 0;
    exfat_load_buffer(handle, disk);
    return 0;
}

u8 exfat_release(u8 handle) { return free_handle(handle) == 0 ? 0 : FS_NOT_OPEN; }
