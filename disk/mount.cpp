// Mounting: find the boot sector, hand it to the engine of its kind (which
// decodes and checks it once), and put the library in its initial state.
#include <cstring>

#include "disk/core.h"
#include "disk/folder_index.h"

namespace {

const u16 ROOT_TEXT[] = {'C', ':', '\\', 0};

// The file-system name an exFAT boot sector carries at offset 3; a FAT boot
// sector has its OEM name there.
constexpr u32 FS_NAME_OFFSET = 3;
const char EXFAT_NAME[] = "EXFAT";

void reset_library_state() {
    CoreVolume& r0 = CORE[0];
    memcpy(r0.current_folder, ROOT_TEXT, sizeof ROOT_TEXT);
    r0.in_subfolder = 0;
    r0.folder_no_fat_chain = 0;
    r0.folder_bytes = 0;
    current_disk = 0;
    free_all_handles();
}

}  // namespace

u8 read_boot_sector(u8 disk_id, u8* buffer) {
    CoreVolume& v = CORE[disk_id];
    v.part_start = 0;
    if (disk_read(buffer, 0, disk_id, 1) != 0) return 255;
    // Sector 0 is a partition table when its first entry's status byte is
    // 0x00 or 0x80 and the sector is not itself a volume boot record (whose
    // boot code may hold any byte there).
    if ((buffer[446] == 0x00 || buffer[446] == 0x80) && !disk_is_volume_boot(buffer)) {
        u32 start = get_u32(buffer + 454);
        v.part_start = start;
        if (start != 0 && disk_read(buffer, start, disk_id, 1) != 0) return 255;
    }
    return 0;
}

u8 fs_mount_all() {
    u8 boot[SECTOR_BYTES];
    for (u8 d = 0; d < DISK_COUNT; d++) {
        CoreVolume& v = CORE[d];
        v.mounted = 0;
        v.mount_problem = FS_NO_VOLUME;
        current_disk = d;
        if (read_boot_sector(d, boot) != 0) continue;
        if (memcmp(boot + FS_NAME_OFFSET, EXFAT_NAME, sizeof EXFAT_NAME - 1) == 0)
            exfat_mount(d, boot);
        else
            fat_mount(d, boot);
    }
    reset_library_state();
    reset_windows();
    folder_index_reset();
    for (u8 d = 0; d < DISK_COUNT; d++) folder_window_sectors[d] = geometry[d].sectors_per_cluster;
    return 0;
}
