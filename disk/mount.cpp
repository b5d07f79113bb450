// Mounting: find the boot sector and hand it to the engine of its kind,
// which decodes and checks it once.
#include <cstring>

#include "disk/core.h"
#include "disk/claims.h"
#include "disk/file.h"
#include "disk/folder_index.h"

namespace {

// The file-system name an exFAT boot sector carries at offset 3; a FAT boot
// sector has its OEM name there.
constexpr u32 FS_NAME_OFFSET = 3;
const char EXFAT_NAME[] = "EXFAT";

}  // namespace

Result read_boot_sector(Volume& v, u8* buffer) {
    v.layout.part_start = 0;
    TRY(disk_read(buffer, 0, v.disk, 1));
    // Sector 0 is a partition table when its first entry's status byte is
    // 0x00 or 0x80 and the sector is not itself a volume boot record (whose
    // boot code may hold any byte there).
    if ((buffer[446] == 0x00 || buffer[446] == 0x80) && !disk_is_volume_boot(buffer)) {
        u32 start = get_u32(buffer + 454);
        v.layout.part_start = start;
        if (start != 0) TRY(disk_read(buffer, start, v.disk, 1));
    }
    return FS_OK;
}

void volume_begin_change(Volume& v) {
    if (!v.alloc.found_dirty && !v.alloc.marked_dirty) v.alloc.mark_pending = 1;
}

Result volume_mark_before_write(u8 disk) {
    if (disk >= MAX_DISKS) return FS_OK;
    Volume& v = volume_of(disk);
    if (!v.alloc.mark_pending) return FS_OK;
    v.alloc.mark_pending = 0;
    if (!v.mounted) return FS_OK;
    // Set first: a write of the sector that carries the mark keeps it.
    v.alloc.marked_dirty = 1;
    return v.engine->mark_dirty(v, true);
}

void volume_settle(u8 disk) {
    if (disk >= MAX_DISKS) return;
    Volume& v = volume_of(disk);
    if (!v.mounted || !v.alloc.marked_dirty) return;
    // Data an open handle has not committed, or an operation a failed
    // transfer stopped half-way, leaves the volume for a check to settle.
    if (v.alloc.transfer_failed || disk_has_pending_changes(disk)) return;
    v.engine->finish(v);
    // Everything else reaches the medium before the mark says it is whole.
    disk_sync(disk);
    if (v.alloc.transfer_failed) return;
    v.alloc.marked_dirty = 0;
    if (!v.engine->mark_dirty(v, false).ok()) v.alloc.marked_dirty = 1;
    disk_sync(disk);
}

void volume_forget_mark(u8 disk) {
    if (disk >= MAX_DISKS) return;
    volume_of(disk).alloc.marked_dirty = 0;
    volume_of(disk).alloc.mark_pending = 0;
}

void mount_all_volumes() {
    u8 boot[SECTOR_BYTES];
    // A volume mounted before is left as a detach would leave it.
    for (u8 d = 0; d < DISK_COUNT; d++) volume_settle(d);
    reset_windows();
    folder_index_reset();
    // Mounting claims the clusters of the volume's own structures.
    claims_reset();
    for (u8 d = 0; d < DISK_COUNT; d++) {
        Volume& v = volume_of(d);
        v.disk = d;
        v.mounted = 0;
        v.mount_problem = FS_NO_VOLUME;
        v.engine = nullptr;
        v.layout = VolumeLayout{};
        v.alloc = AllocState{};
        if (!read_boot_sector(v, boot).ok()) continue;
        if (memcmp(boot + FS_NAME_OFFSET, EXFAT_NAME, sizeof EXFAT_NAME - 1) == 0)
            exfat_mount(v, boot);
        else
            fat_mount(v, boot);
    }
    // What the windows and indexes hold was read while the volumes were
    // being found.
    reset_windows();
    folder_index_reset();
}
