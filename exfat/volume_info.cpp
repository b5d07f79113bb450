// Capacity and free space of an exFAT volume, counted in its allocation
// bitmap.
#include "exfat/exfat.h"
#include "names/names.h"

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
