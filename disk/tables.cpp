// The volume table, the boot geometry and the open-file table.
#include "disk/core.h"

CoreVolume CORE[MAX_DISKS];
BootGeometry geometry[MAX_DISKS];
OpenFile open_files[HANDLE_COUNT];
u8 current_disk;

u8 alloc_handle() {
    for (u8 h = 0; h < HANDLE_COUNT; h++) {
        OpenFile& f = open_files[h];
        if (f.in_use == 0) {
            f.in_use = 1;
            f.dirty = 0;
            f.disk_id = current_disk;
            return h;
        }
    }
    return NO_HANDLE;
}

u8 free_handle(u8 handle) {
    if (!handle_is_open(handle)) return 254;
    open_files[handle].in_use = 0;
    open_files[handle].dirty = 0;
    return 0;
}

bool handle_is_open(u8 handle) { return handle < HANDLE_COUNT && open_files[handle].in_use == 1; }

u8 handle_seek_target(const OpenFile& f, i32 offset, u8 origin, u32& target) {
    switch (origin) {
        case 0:
            if (offset < 0 || (u32)offset >= f.file_size) return FS_OUTSIDE_FILE;
            target = (u32)offset;
            return FS_OK;
        case 1:
            if (f.position + (u32)offset >= f.file_size) return FS_OUTSIDE_FILE;
            target = f.position + (u32)offset;
            return FS_OK;
        case 2:
            if (offset > 0 || (u64)(-(int64_t)offset) > f.file_size) return FS_OUTSIDE_FILE;
            target = (u32)((int64_t)f.file_size + offset);
            return FS_OK;
        default:
            return FS_FAILED;
    }
}

void free_all_handles() {
    for (OpenFile& f : open_files) {
        f.in_use = 0;
        f.dirty = 0;
    }
}

bool volume_is_mounted(u8 disk_id) { return disk_id < DISK_COUNT && CORE[disk_id].mounted == 1; }
