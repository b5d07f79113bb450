// The volume table.
#include "disk/core.h"

namespace {

Volume volumes[MAX_DISKS] = {{0, 0, FS_NO_VOLUME, {}, {}, nullptr}, {1, 0, FS_NO_VOLUME, {}, {}, nullptr}};

}  // namespace

// A disk number past the table falls back to volume 0, so the returned reference is never out of
// bounds.
Volume& volume_of(u8 disk) { return volumes[disk < MAX_DISKS ? disk : 0]; }

// Bounded by DISK_COUNT, not MAX_DISKS; only a mounted value of exactly 1 counts.
bool volume_is_mounted(u8 disk) { return disk < DISK_COUNT && volumes[disk].mounted == 1; }
