// Opening, reading, seeking and closing FAT files through the four handles.
//
// A handle's 1 MiB buffer holds the file from buffer_sector on; it is filled
// one disk_read per run of consecutive clusters. Large reads of whole
// sectors go from the clusters straight into the caller's memory. A damaged
// chain (short, looped, out of range) is read as far as it goes: the walk is
// bounded by the volume's cluster count and stops at any value that is no
// data cluster.
#include <cstring>

#include "fat/data_path.h"
#include "names/names.h"

FatHandleState fat_handle_state[HANDLE_COUNT];

void fat_trim_chain(OpenFile& f) {
    u32 cb = fat_cluster_bytes();
    u32 need = (u32)(((u64)f.file_size + cb - 1) / cb);
    if (f.first_cluster == 0) return;
    if (need == 0) {
        if (fat_is_data_cluster(f.first_cluster)) fat_free_chain(f.first_cluster);
        f.first_cluster = 0;
        return;
    }
    u32 before = 0;
    u32 x = f.first_cluster;
    if (!fat_is_data_cluster(x)) return;
    u32 last = fat_chain_step(x, need - 1, before);
    if (!fat_is_data_cluster(last)) return;
    fat_end_chain_at(last);
}

u32 fat_handle_next(const OpenFile& f, u32 x) {
    if (f.run_last != f.run_first && x >= f.run_first && x < f.run_last) return x + 1;
    return fat_next_cluster(x);
}

// Loop search over the FAT of the current disk.
static u32 loop_free_length(u32 first, u32 clusters) {
    ChainNext next = [](u32 x, u8) { return fat_next_cluster(x); };
    ChainInHeap in_heap = [](u32 x, u8) { return fat_is_data_cluster(x); };
    return chain_loop_free_length(first, clusters, next, in_heap, current_disk);
}

u8 fat_handle_walk(u8 handle, u32 target, u32& cluster) {
    OpenFile& f = open_files[handle];
    if (target >= CORE[current_disk].cluster_count) return FS_FAILED;
    u32 limit = fat_handle_state[handle].chain_limit;
    if (limit != 0 && target >= limit) return FS_FAILED;
    u32 x, i;
    if (fat_is_data_cluster(f.buffer_cluster) && f.buffer_cluster_index <= target) {
        x = f.buffer_cluster;
        i = f.buffer_cluster_index;
    } else {
        x = f.first_cluster;
        i = 0;
    }
    if (!fat_is_data_cluster(x)) return FS_FAILED;
    while (i < target) {
        u32 y = fat_handle_next(f, x);
        if (!fat_is_data_cluster(y)) return FS_FAILED;
        x = y;
        i++;
    }
    f.buffer_cluster = x;
    f.buffer_cluster_index = target;
    cluster = x;
    return FS_OK;
}

void fat_store_entry(const OpenFile& f) {
    if (f.entry_sector == 0) return;
    u8 sector[SECTOR_BYTES];
    if (disk_read(sector, f.entry_sector, current_disk, 1) != 0) return;
    u8* e = sector + f.entry_offset;
    if (get_u32(e + DIR_SIZE) == f.file_size && dir_first_cluster(e) == f.first_cluster) return;
    put_u32(e + DIR_SIZE, f.file_size);
    dir_set_first_cluster(e, f.first_cluster);
    disk_write(sector, f.entry_sector, current_disk, 1);
}

u8 fat_open(const u16* path) {
    CORE[0].search_attr = SEARCH_FILE;
    if (fat_lookup(path) != FS_OK || path_is_root(path)) return FS_FAILED;
    const CoreVolume& v = CORE[current_disk];
    u8 h = alloc_handle();
    if (h == NO_HANDLE) return FS_NO_HANDLE;
    OpenFile& f = open_files[h];
    f.position = 0;
    f.buffer_sector = 0;
    f.first_cluster = f.buffer_cluster = v.entry_cluster;
    f.buffer_cluster_index = 0;
    f.run_anchor = f.run_first = f.run_last = f.first_cluster;
    f.follow_chain = 1;
    f.file_size = v.entry_size;
    f.entry_sector = v.entry_sector;
    f.entry_offset = v.entry_offset;
    f.dirty = 0;
    fat_handle_state[h] = FatHandleState{};
    // The same file open twice: the entry location names it even when it is
    // empty (every empty file has first cluster 0).
    f.shared = 0;
    for (u8 o = 0; o < HANDLE_COUNT; o++) {
        const OpenFile& g = open_files[o];
        if (o == h || !g.in_use || g.disk_id != f.disk_id) continue;
        bool same_entry = g.entry_sector == f.entry_sector && g.entry_offset == f.entry_offset;
        bool same_chain = f.first_cluster != 0 && g.first_cluster == f.first_cluster;
        if (same_entry || same_chain) f.shared = 1;
    }
    if (fat_is_data_cluster(f.first_cluster)) {
        u32 cb = fat_cluster_bytes();
        u32 needed = (u32)(((u64)f.file_size + cb - 1) / cb);
        fat_handle_state[h].chain_limit = loop_free_length(f.first_cluster, needed);
    }
    fat_load_buffer(h);
    return h;
}

// Reads count sectors of the handle's file from file sector first into
// destination; returns the sectors read, fewer when the chain ends first.
static u32 read_file_sectors(u8 handle, u32 first, u8* destination, u32 count) {
    OpenFile& f = open_files[handle];
    const FatHandleState& st = fat_handle_state[handle];
    u32 spc = geometry[current_disk].sectors_per_cluster;
    u32 x;
    if (count == 0 || fat_handle_walk(handle, first / spc, x) != FS_OK) return 0;

    // One transfer per run of consecutive clusters; the sector count bounds
    // the walk, so a looped chain cannot hold it.
    u32 s = first % spc;
    u32 done = 0;
    u32 index = first / spc;
    const u32 limit = st.chain_limit;
    while (done < count) {
        u32 run_first = x;
        u32 sectors = spc - s;
        bool more = true;
        while (done + sectors < count) {
            u32 y = fat_handle_next(f, x);
            if (!fat_is_data_cluster(y) || (limit != 0 && index + 1 >= limit)) {
                more = false;
                break;
            }
            x = y;
            index++;
            if (y != run_first + (sectors + s) / spc) break;
            sectors += spc;
        }
        u32 n = sectors < count - done ? sectors : count - done;
        disk_read(destination + (size_t)done * SECTOR_BYTES, fat_cluster_sector(run_first) + s, current_disk, n);
        done += n;
        s = 0;
        if (!more) break;
    }
    return done;
}

u8 fat_load_buffer(u8 handle) {
    OpenFile& f = open_files[handle];
    FatHandleState& st = fat_handle_state[handle];
    if (f.dirty && fat_flush_buffer(handle) != FS_OK) return FS_FAILED;
    f.buffer_sector = f.position / SECTOR_BYTES;
    st.loaded = 1;
    st.valid = 0;
    u64 start = (u64)f.buffer_sector * SECTOR_BYTES;
    if (f.file_size <= start) return FS_OK;
    u32 avail = f.file_size - start < HANDLE_BUFFER_BYTES ? (u32)(f.file_size - start) : HANDLE_BUFFER_BYTES;
    u32 wanted = (avail + SECTOR_BYTES - 1) / SECTOR_BYTES;
    u32 done = read_file_sectors(handle, f.buffer_sector, f.buffer, wanted);
    st.valid = done * SECTOR_BYTES < avail ? done * SECTOR_BYTES : avail;
    // Bytes past the end of the file in its last sector read as zeros, so a
    // sector written back carries no stale bytes.
    if (st.valid == avail && avail % SECTOR_BYTES) memset(f.buffer + avail, 0, SECTOR_BYTES - avail % SECTOR_BYTES);
    return FS_OK;
}

u32 fat_read(u8 handle, void* destination, u32 count) {
    if (!handle_is_open(handle)) return FS_HANDLE_NOT_OPEN;
    OpenFile& f = open_files[handle];
    FatHandleState& st = fat_handle_state[handle];
    current_disk = f.disk_id;
    if (f.position >= f.file_size) return 0;
    if (count > f.file_size - f.position) count = f.file_size - f.position;
    if (f.dirty && fat_flush_buffer(handle) != FS_OK) return 0;
    u8* out = (u8*)destination;
    u32 total = 0;
    bool fresh = false;
    while (total < count) {
        u64 start = (u64)f.buffer_sector * SECTOR_BYTES;
        bool inside = st.loaded && f.position >= start && f.position - start < st.valid;
        if (!inside && f.position % SECTOR_BYTES == 0 && count - total >= DIRECT_TRANSFER_BYTES) {
            // Whole sectors go straight into the caller's memory.
            u32 wanted = (count - total) / SECTOR_BYTES;
            u32 done = read_file_sectors(handle, f.position / SECTOR_BYTES, out + total, wanted);
            total += done * SECTOR_BYTES;
            f.position += done * SECTOR_BYTES;
            if (done < wanted) break;  // the chain ends before the size does
            continue;
        }
        if (!inside) {
            if (fresh) break;  // the chain ends before the size does
            if (fat_load_buffer(handle) != FS_OK) break;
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
    return total;
}

u8 fat_seek(u8 handle, i32 offset, u8 origin) {
    if (!handle_is_open(handle)) return FS_FAILED;
    OpenFile& f = open_files[handle];
    current_disk = f.disk_id;
    u32 target;
    if (u8 r = handle_seek_target(f, offset, origin, target); r != FS_OK) return r;
    f.position = target;
    const FatHandleState& st = fat_handle_state[handle];
    u64 start = (u64)f.buffer_sector * SECTOR_BYTES;
    if (st.loaded && f.position >= start && f.position - start < HANDLE_BUFFER_BYTES) return FS_OK;
    return fat_load_buffer(handle);
}

u8 fat_close(u8 handle) {
    if (!handle_is_open(handle)) return FS_NOT_OPEN;
    OpenFile& f = open_files[handle];
    FatHandleState& st = fat_handle_state[handle];
    current_disk = f.disk_id;
    if (f.dirty) fat_flush_buffer(handle);
    if (f.run_last != f.run_first) fat_link_run_grouped(f.run_anchor, f.run_first, f.run_last, 8);
    f.run_anchor = f.run_first = f.run_last;
    // A handle that changed nothing has nothing to store: its size may be
    // older than what a writing handle has stored since.
    if (st.modified) {
        fat_trim_chain(f);
        fat_store_entry(f);
    }
    free_handle(handle);
    return FS_OK;
}

u8 fat_release(u8 handle) { return free_handle(handle) == 0 ? (u8)FS_OK : (u8)FS_NOT_OPEN; }
