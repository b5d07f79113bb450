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

void free_all_handles() {
    for (OpenFile& f : open_files) {
        f.in_use = 0;
        f.dirty = 0;
    }
}

bool volume_is_mounted(u8 disk_id) { return disk_id < DISK_COUNT && CORE[disk_id].mounted == 1; }
