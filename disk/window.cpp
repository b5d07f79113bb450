// Sector windows: read caches for folder sectors, allocation-table sectors
// and exFAT allocation-bitmap sectors, kept coherent with every write.
//
// A window holds a run of consecutive sectors of one disk. A miss loads the
// window starting at the wanted sector itself, not at a cluster or FAT-block
// boundary; a write patches the sectors it overlaps and never moves a window.
// Folder sectors have two windows, the one used less recently loaded on a
// miss: a path's parent folder and the folder an operation works in (a copy
// into a subfolder, say) then stay loaded side by side.
#include <cstring>

#include "disk/core.h"

namespace {

struct Window {
    u32 start;
    u8 disk;          // 255 = empty
    u32 count;        // sectors held: the window length, less what lies past the medium
    u32 fixed_len;    // 0 = the folder window, whose length follows the volume
    u8* data;
};

// Each window is named for what it holds. The two allocation-table windows
// hold sectors of the same table (the FAT) for two uses (taking clusters,
// following chains), so that one use does not evict the other's; the bitmap
// window holds exFAT allocation-bitmap sectors.
constexpr u32 TABLE_ALLOC_SECTORS = 16;
constexpr u32 TABLE_CHAIN_SECTORS = 16;
// 16 bitmap sectors cover 65,536 clusters.
constexpr u32 BITMAP_SECTORS = 16;

u8 folder_buffers[2][FOLDER_WINDOW_SECTORS * SECTOR_BYTES];
u8 table_alloc_buffer[TABLE_ALLOC_SECTORS * SECTOR_BYTES];
u8 table_chain_buffer[TABLE_CHAIN_SECTORS * SECTOR_BYTES];
u8 bitmap_buffer[BITMAP_SECTORS * SECTOR_BYTES];

Window folder_windows[2] = {{0, 255, 0, 0, folder_buffers[0]}, {0, 255, 0, 0, folder_buffers[1]}};
// The folder window used last (0 or 1).
u32 folder_used_last = 0;
Window table_alloc_window = {0, 255, 0, TABLE_ALLOC_SECTORS, table_alloc_buffer};
Window table_chain_window = {0, 255, 0, TABLE_CHAIN_SECTORS, table_chain_buffer};
Window bitmap_window = {0, 255, 0, BITMAP_SECTORS, bitmap_buffer};

// Every window, in the order a write brings them up to date.
Window* const all_windows[] = {&folder_windows[0], &folder_windows[1], &table_alloc_window, &table_chain_window,
                               &bitmap_window};

bool holds(const Window& w, u32 lba, u8 disk_id) { return w.disk == disk_id && lba >= w.start && lba - w.start < w.count; }

u32 window_length(const Window& w, u8 disk_id) {
    if (w.fixed_len) return w.fixed_len;
    // A folder window holds one cluster of the volume on the disk.
    u32 len = disk_id < MAX_DISKS ? volume_of(disk_id).layout.sectors_per_cluster : 1;
    return len == 0 ? 1 : len > FOLDER_WINDOW_SECTORS ? FOLDER_WINDOW_SECTORS : len;
}

// Returns the address of sector lba inside the window, with the `span`
// sectors from lba on all held (a FAT12 entry may straddle two), loading
// them on a miss; null when they could not be read (the window is then left
// empty).
const u8* window_sector(Window& w, u32 lba, u8 disk_id, u32 span = 1) {
    if (holds(w, lba, disk_id) && lba - w.start + span <= w.count)
        return w.data + (size_t)(lba - w.start) * SECTOR_BYTES;
    w.disk = 255;
    u64 total = disk_sector_count(disk_id);
    if (lba >= total || total - lba < span) return nullptr;
    u32 len = window_length(w, disk_id);
    if (len < span) return nullptr;
    if (total - lba < len) len = (u32)(total - lba);
    if (!disk_read(w.data, lba, disk_id, len).ok()) return nullptr;
    w.start = lba;
    w.count = len;
    w.disk = disk_id;
    return w.data;
}

Result copy_out(Window& w, u32 lba, void* buffer, u8 disk_id, u32 span = 1) {
    const u8* p = window_sector(w, lba, disk_id, span);
    if (!p) {
        memset(buffer, 0, (size_t)span * SECTOR_BYTES);
        return FS_IO_ERROR;
    }
    memcpy(buffer, p, (size_t)span * SECTOR_BYTES);
    return FS_OK;
}

}  // namespace

Result read_folder_sector(u32 lba, void* buffer, u8 disk_id) {
    u32 which = holds(folder_windows[0], lba, disk_id)   ? 0
                : holds(folder_windows[1], lba, disk_id) ? 1
                                                         : 1 - folder_used_last;
    folder_used_last = which;
    return copy_out(folder_windows[which], lba, buffer, disk_id);
}

Result read_table_alloc_sector(u32 lba, void* buffer, u8 disk_id, u32 count) {
    return copy_out(table_alloc_window, lba, buffer, disk_id, count);
}

Result read_bitmap_sector(u32 lba, void* buffer, u8 disk_id) { return copy_out(bitmap_window, lba, buffer, disk_id); }

const u8* table_chain_sector(u32 lba, u8 disk_id, u32 count) {
    return window_sector(table_chain_window, lba, disk_id, count);
}

bool windows_copy(void* buffer, u32 lba, u8 disk_id, u32 count) {
    for (const Window* w : all_windows) {
        if (!holds(*w, lba, disk_id) || lba - w->start + count > w->count) continue;
        memcpy(buffer, w->data + (size_t)(lba - w->start) * SECTOR_BYTES, (size_t)count * SECTOR_BYTES);
        return true;
    }
    return false;
}

void reset_windows() {
    for (Window* w : all_windows) {
        w->start = 0;
        w->count = 0;
        w->disk = 255;
    }
}

void windows_note_write(const void* buffer, u32 lba, u8 disk_id, u32 count) {
    const u8* src = (const u8*)buffer;
    for (Window* w : all_windows) {
        if (w->disk != disk_id) continue;
        u64 len = w->count;
        u64 start = w->start;
        u64 first = lba, end = (u64)lba + count;
        if (first >= start && first < start + len) {
            u64 n = end - first < len - (first - start) ? end - first : len - (first - start);
            memcpy(w->data + (first - start) * SECTOR_BYTES, src, (size_t)n * SECTOR_BYTES);
        } else if (first < start && end > start) {
            u64 n = end - start < len ? end - start : len;
            memcpy(w->data, src + (start - first) * SECTOR_BYTES, (size_t)n * SECTOR_BYTES);
        }
    }
}
