// The only road to the medium: whole 512-byte sectors at absolute LBAs.
//
// Disk 0 is a raw device (a block device or an image file reached with
// positioned transfers); disk 1 is an image file reached through a stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk/core.h"
#include "disk/platform.h"
#include "names/names.h"

static PlatformDevice disk_handle = {-1, false, 0};
// Writes still allowed before the medium "loses power" (tests of interrupted
// operations); every later write fails without reaching the medium.
static u64 writes_left = UINT64_MAX;
// Set by any failed transfer; the File API clears it before an operation and
// reports a failure when it is set afterwards.
static bool io_failed = false;

void disk_clear_io_error() { io_failed = false; }
bool disk_io_error_seen() { return io_failed; }
static PlatformStream image_file = {nullptr, 0};

static bool medium_attached(u8 disk_id) {
    if (disk_id == 0) return disk_handle.handle >= 0;
    if (disk_id == 1) return image_file.file != nullptr;
    return false;
}

u64 disk_sector_count(u8 disk_id) {
    if (disk_id == 0 && medium_attached(0)) return disk_handle.size_bytes / SECTOR_BYTES;
    if (disk_id == 1 && medium_attached(1)) return image_file.size_bytes / SECTOR_BYTES;
    return 0;
}

// Sectors of the transfer that lie on the medium.
static u32 sectors_within(u8 disk_id, u32 lba, u32 count) {
    u64 total = disk_sector_count(disk_id);
    if (lba >= total) return 0;
    u64 left = total - lba;
    return left < count ? (u32)left : count;
}

u8 disk_read(void* buffer, u32 lba, u8 disk_id, u32 count) {
    size_t bytes = (size_t)count * SECTOR_BYTES;
    if (!medium_attached(disk_id)) {
        if (disk_id < MAX_DISKS) memset(buffer, 0, bytes);
        io_failed = true;
        return 255;
    }
    u32 ok_sectors = sectors_within(disk_id, lba, count);
    size_t want = (size_t)ok_sectors * SECTOR_BYTES;
    size_t got = 0;
    u64 offset = (u64)lba * SECTOR_BYTES;
    if (want) {
        if (disk_id == 0) {
            got = plat_device_read(&disk_handle, buffer, want, offset);
            if (disk_handle.is_block_device) plat_device_flush(&disk_handle);
        } else {
            got = plat_stream_read(&image_file, buffer, want, offset);
        }
    }
    if (got < bytes) {
        memset((u8*)buffer + got, 0, bytes - got);
        io_failed = true;
        return 255;
    }
    return 0;
}

void disk_cut_power_after(u64 writes) { writes_left = writes; }

u8 disk_write(const void* buffer, u32 lba, u8 disk_id, u32 count) {
    if (!medium_attached(disk_id) || writes_left == 0 || sectors_within(disk_id, lba, count) != count) {
        io_failed = true;
        return 255;
    }
    if (writes_left != UINT64_MAX) writes_left--;
    windows_note_write(buffer, lba, disk_id, count);
    size_t bytes = (size_t)count * SECTOR_BYTES;
    u64 offset = (u64)lba * SECTOR_BYTES;
    size_t put;
    if (disk_id == 0) {
        if (disk_handle.is_block_device) plat_device_flush(&disk_handle);
        put = plat_device_write(&disk_handle, buffer, bytes, offset);
    } else {
        put = plat_stream_write(&image_file, buffer, bytes, offset);
    }
    if (put != bytes) {
        io_failed = true;
        return 255;
    }
    return 0;
}

u8 disk_attach(u8 disk_id, const char* path) {
    if (disk_id >= MAX_DISKS || path == nullptr) return 255;
    disk_detach(disk_id);
    bool ok = disk_id == 0 ? plat_device_open(path, &disk_handle) : plat_stream_open(path, &image_file);
    reset_windows();
    return ok ? 0 : 255;
}

u8 disk_detach(u8 disk_id) {
    if (!medium_attached(disk_id)) return 255;
    if (disk_id == 0)
        plat_device_close(&disk_handle);
    else
        plat_stream_close(&image_file);
    reset_windows();
    return 0;
}

u8 disk_open() {
    char device[260];
    char letter = 'Z';
    console_print("请确认正确输入盘符,因为要做格式化,\n目标盘数据将丢失!!!\n");
    console_print("请输入磁盘号,默认为 Z:");
    fflush(stdout);
    char c;
    if (scanf("%c", &c) == 1 && c != '\n') letter = c;

    // The letter names a device through TRIFAT_DRIVE_<letter>, or else the
    // image file <letter>.img in the current folder.
    char var[] = "TRIFAT_DRIVE_?";
    var[sizeof var - 2] = letter;
    const char* named = getenv(var);
    if (named && *named)
        snprintf(device, sizeof device, "%s", named);
    else
        snprintf(device, sizeof device, "%c.img", letter);

    if (disk_attach(0, device) != 0) {
        console_print("打开磁盘失败");
        fflush(stdout);
        char a, b;
        if (scanf("%c", &a) == 1) (void)!scanf("%c", &b);
    }
    return 0;
}
