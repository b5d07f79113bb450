// The only road to the medium: whole 512-byte sectors at absolute LBAs.
//
// Disk 0 is a raw device (a block device or an image file reached with
// positioned transfers); disk 1 is an image file reached through a stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk/core.h"
#include "disk/folder_index.h"
#include "disk/platform.h"

static PlatformDevice disk_handle = {-1, false, 0};
static PlatformStream image_file = {nullptr, 0};
// Writes still allowed before the medium "loses power" (tests of interrupted
// operations); every later write fails without reaching the medium.
static u64 writes_left = UINT64_MAX;
// Reads still served before the medium stops reading (tests of failed reads);
// every later read fails as a transfer error does.
static u64 reads_left = UINT64_MAX;
// Set by any failed transfer; the File API clears it before an operation and
// reports a failure when it is set afterwards.
static bool io_failed = false;
// Set by a write refused because its medium is attached read-only.
static bool read_only_hit = false;
// How writes reach the medium (disk_set_flushing).
static bool flush_each_transfer = true;
static bool sync_images = true;
// Writes this large are file data rather than tables or folders.
static const size_t WRITEBACK_START_BYTES = 64 * 1024;

// What each disk sees of its medium: a run of sectors starting at `first`
// (a partition, or the whole medium), and whether it may be written.
struct DiskView {
    u64 first;
    u64 count;
    bool read_only;
};
static DiskView views[MAX_DISKS];

// A failed transfer is remembered by the volume of its disk until the next
// mount: its clean-shutdown mark then stays.
static void transfer_failed(u8 disk_id) {
    io_failed = true;
    if (disk_id < MAX_DISKS) volume_of(disk_id).alloc.transfer_failed = 1;
}

void disk_clear_io_error() {
    io_failed = false;
    read_only_hit = false;
}
bool disk_io_error_seen() { return io_failed; }
bool disk_read_only_refused() { return read_only_hit; }

static bool medium_attached(u8 disk_id) {
    if (disk_id == 0) return disk_handle.handle >= 0;
    if (disk_id == 1) return image_file.file != nullptr;
    return false;
}

static u64 medium_sectors(u8 disk_id) {
    if (disk_id == 0 && medium_attached(0)) return disk_handle.size_bytes / SECTOR_BYTES;
    if (disk_id == 1 && medium_attached(1)) return image_file.size_bytes / SECTOR_BYTES;
    return 0;
}

u64 disk_sector_count(u8 disk_id) { return medium_attached(disk_id) ? views[disk_id].count : 0; }

bool disk_is_read_only(u8 disk_id) { return disk_id < MAX_DISKS && medium_attached(disk_id) && views[disk_id].read_only; }

// Sectors of the transfer that lie on the disk.
static u32 sectors_within(u8 disk_id, u32 lba, u32 count) {
    u64 total = disk_sector_count(disk_id);
    if (lba >= total) return 0;
    u64 left = total - lba;
    return left < count ? (u32)left : count;
}

Result disk_read(void* buffer, u32 lba, u8 disk_id, u32 count) {
    size_t bytes = (size_t)count * SECTOR_BYTES;
    if (!medium_attached(disk_id) || reads_left == 0) {
        if (disk_id < MAX_DISKS) memset(buffer, 0, bytes);
        transfer_failed(disk_id);
        return FS_IO_ERROR;
    }
    // A sector a window holds is what the medium holds (every write passes
    // through the windows), so the sector a change reads back before it
    // writes, or reads again after a scan, costs no transfer. Failures on
    // purpose count every read as a transfer.
    if (reads_left == UINT64_MAX && windows_copy(buffer, lba, disk_id, count)) return FS_OK;
    if (reads_left != UINT64_MAX) reads_left--;
    u32 ok_sectors = sectors_within(disk_id, lba, count);
    size_t want = (size_t)ok_sectors * SECTOR_BYTES;
    size_t got = 0;
    u64 offset = (views[disk_id].first + lba) * SECTOR_BYTES;
    if (want) {
        if (disk_id == 0) {
            got = plat_device_read(&disk_handle, buffer, want, offset);
            if (disk_handle.is_block_device && flush_each_transfer) plat_device_flush(&disk_handle);
        } else {
            got = plat_stream_read(&image_file, buffer, want, offset);
        }
    }
    if (got < bytes) {
        memset((u8*)buffer + got, 0, bytes - got);
        transfer_failed(disk_id);
        return FS_IO_ERROR;
    }
    return FS_OK;
}

bool disk_sectors_unwritten(u32 lba, u8 disk_id, u32 count) {
    // Only the positioned image holds no buffered writes the system has
    // not seen; faults on purpose count every transfer as it is made.
    if (disk_id != 0 || !medium_attached(0) || reads_left != UINT64_MAX || writes_left != UINT64_MAX) return false;
    if (sectors_within(0, lba, count) != count) return false;
    return plat_device_range_is_hole(&disk_handle, (views[0].first + lba) * SECTOR_BYTES, (u64)count * SECTOR_BYTES);
}

void disk_cut_power_after(u64 writes) { writes_left = writes; }

void disk_set_flushing(bool each_transfer, bool sync_image_files) {
    flush_each_transfer = each_transfer;
    sync_images = sync_image_files;
}

void disk_fail_reads_after(u64 reads) { reads_left = reads; }

Result disk_write(const void* buffer, u32 lba, u8 disk_id, u32 count) {
    // What a folder index knows of a folder a failed write touched is
    // unknown after it.
    if (disk_is_read_only(disk_id)) {
        transfer_failed(disk_id);
        read_only_hit = true;
        folder_index_reset();
        return FS_READ_ONLY;
    }
    if (!medium_attached(disk_id) || writes_left == 0 || sectors_within(disk_id, lba, count) != count) {
        transfer_failed(disk_id);
        folder_index_reset();
        return FS_IO_ERROR;
    }
    // The first write of a change marks the volume as not cleanly detached.
    if (Result r = volume_mark_before_write(disk_id); !r.ok()) return r;
    if (writes_left == 0) {
        transfer_failed(disk_id);
        folder_index_reset();
        return FS_IO_ERROR;
    }
    if (writes_left != UINT64_MAX) writes_left--;
    windows_note_write(buffer, lba, disk_id, count);
    folder_index_note_write();
    size_t bytes = (size_t)count * SECTOR_BYTES;
    u64 offset = (views[disk_id].first + lba) * SECTOR_BYTES;
    size_t put;
    if (disk_id == 0) {
        if (disk_handle.is_block_device && flush_each_transfer) plat_device_flush(&disk_handle);
        put = plat_device_write(&disk_handle, buffer, bytes, offset);
        // A medium that is synced when it is detached has its large writes
        // started on their way now, so that the sync at the end does not
        // write the whole file at once.
        if (put == bytes && bytes >= WRITEBACK_START_BYTES && (disk_handle.is_block_device || sync_images))
            plat_device_start_writeback(&disk_handle, offset, bytes);
    } else {
        put = plat_stream_write(&image_file, buffer, bytes, offset);
    }
    if (put != bytes) {
        transfer_failed(disk_id);
        // The windows took the bytes that did not reach the medium.
        reset_windows();
        folder_index_reset();
        return FS_IO_ERROR;
    }
    return FS_OK;
}

Result disk_attach(u8 disk_id, const char* path, u32 flags) { return disk_attach_range(disk_id, path, flags, 0, 0); }

Result disk_attach_range(u8 disk_id, const char* path, u32 flags, u64 first_sector, u64 sector_count) {
    if (disk_id >= MAX_DISKS || path == nullptr) return FS_FAILED;
    // Nothing attached before is a failure of no one's.
    (void)disk_detach(disk_id);
    bool read_only = (flags & DISK_READ_ONLY) != 0;
    PlatformLock lock = (flags & DISK_LOCK_EXCLUSIVE) ? PLAT_LOCK_EXCLUSIVE
                        : (flags & DISK_LOCK_SHARED)  ? PLAT_LOCK_SHARED
                                                      : PLAT_LOCK_NONE;
    u32 wait_ms = (flags >> 16) * 1000;
    PlatformOpenResult opened = disk_id == 0 ? plat_device_open_locked(path, read_only, lock, wait_ms, &disk_handle)
                                             : plat_stream_open_locked(path, read_only, lock, wait_ms, &image_file);
    reset_windows();
    folder_index_reset();
    if (opened == PLAT_HELD_BY_WRITER) return FS_LOCKED_BY_WRITER;
    if (opened == PLAT_HELD_BY_READERS) return FS_LOCKED_BY_READERS;
    if (opened != PLAT_OPENED) return FS_FAILED;
    views[disk_id].read_only = read_only;
    if (!disk_narrow(disk_id, first_sector, sector_count).ok()) {
        (void)disk_detach(disk_id);
        return FS_FAILED;
    }
    return FS_OK;
}

Result disk_narrow(u8 disk_id, u64 first_sector, u64 sector_count) {
    if (disk_id >= MAX_DISKS || !medium_attached(disk_id)) return FS_FAILED;
    u64 total = medium_sectors(disk_id);
    if (first_sector > total || (sector_count != 0 && sector_count > total - first_sector)) return FS_FAILED;
    views[disk_id] = {first_sector, sector_count != 0 ? sector_count : total - first_sector, views[disk_id].read_only};
    reset_windows();
    folder_index_reset();
    return FS_OK;
}

void disk_open_failure_text(const char* path, u8 result, char* out, size_t out_bytes) {
    char reason[160];
    if (result == FS_LOCKED_BY_WRITER)
        snprintf(reason, sizeof reason, "另一个程序正在写它 (它持有独占锁),请稍后再试");
    else if (result == FS_LOCKED_BY_READERS)
        snprintf(reason, sizeof reason, "另一个程序正在读它 (它持有共享锁),请稍后再试");
    else
        plat_open_failure_text(true, reason, sizeof reason);
    snprintf(out, out_bytes, "打开磁盘失败: %s: %s", path, reason);
}

void disk_sync(u8 disk_id) {
    if (disk_id == 0 && medium_attached(0) && (disk_handle.is_block_device || sync_images))
        plat_device_flush(&disk_handle);
    if (disk_id == 1 && medium_attached(1)) plat_stream_flush(&image_file);
}

Result disk_detach(u8 disk_id) {
    if (!medium_attached(disk_id)) return FS_FAILED;
    // The volume on it is marked clean again, as its last write.
    volume_settle(disk_id);
    volume_of(disk_id).alloc.marked_dirty = 0;
    volume_of(disk_id).alloc.mark_pending = 0;
    if (disk_id == 0)
        plat_device_close(&disk_handle, disk_handle.is_block_device || sync_images);
    else
        plat_stream_close(&image_file, sync_images);
    views[disk_id] = {0, 0, false};
    reset_windows();
    folder_index_reset();
    return FS_OK;
}
