// Capacity and free space of an exFAT volume, counted in its allocation
// bitmap; its label and serial.
#include "exfat/boot_sector.h"
#include "exfat/exfat.h"
#include "names/names.h"

namespace {

// Volume Label entry: type 0x83, CharacterCount at byte 1, up to 11 units
// from byte 2.
constexpr u8 EXFAT_TYPE_LABEL = 0x83;
constexpr u32 LABEL_COUNT = 1;
constexpr u32 LABEL_UNITS = 2;
constexpr u32 LABEL_UNITS_MAX = 11;

}  // namespace

u8 exfat_volume_info(u8 letter, u32* total_out, u32* free_out) {
    u8 disk = letter_disk_id(letter);
    if (disk >= MAX_DISKS || !volume_is_mounted(disk)) return 255;
    current_disk = disk;
    u32 free_clusters = 0;
    if (exfat_count_free_clusters(disk, free_clusters) != 0) {
        *total_out = 0;
        *free_out = 0;
        return 255;
    }
    *total_out = CORE[disk].total_sectors;
    *free_out = free_clusters * geometry[disk].sectors_per_cluster;
    return 0;
}

u8 exfat_volume_label(u8 disk, u16* label, u32* serial) {
    current_disk = disk;
    u8 boot[SECTOR_BYTES];
    label[0] = 0;
    *serial = 0;
    if (disk_read(boot, CORE[disk].part_start, disk, 1) != 0) return FS_FAILED;
    *serial = get_u32(boot + EXFAT_SERIAL);
    u8 buffer[SECTOR_BYTES];
    exfat_scan_root(disk);
    const ExfatScan& s = exfat_scan[disk];
    if (read_folder_sector(s.sector, buffer, disk) != 0) return FS_OK;
    if (buffer[s.offset] == EXFAT_TYPE_END) return FS_OK;
    do {
        const u8* e = buffer + s.offset;
        if (e[0] == EXFAT_TYPE_LABEL) {
            u32 count = e[LABEL_COUNT] < LABEL_UNITS_MAX ? e[LABEL_COUNT] : LABEL_UNITS_MAX;
            for (u32 i = 0; i < count; i++) label[i] = get_u16(e + LABEL_UNITS + 2 * i);
            label[count] = 0;
            return FS_OK;
        }
    } while (exfat_next_entry(buffer, disk) == 0);
    return FS_OK;
}
