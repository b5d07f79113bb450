// Capacity and free space of a FAT volume, counted from its first FAT.
#include "fat/fat.h"

namespace {

constexpr u32 COUNT_BLOCK_SECTORS = 16;
u8 count_block[COUNT_BLOCK_SECTORS * SECTOR_BYTES];

}  // namespace

u8 fat_volume_info(u8 letter, u32* total_out, u32* free_out) {
    if (letter >= 'c' && letter <= 'f') letter = (u8)(letter - 32);
    if (letter < 'C' || letter > 'F') return 255;
    u8 disk = (u8)(letter - 'C');
    if (disk >= MAX_DISKS || !volume_is_mounted(disk)) return 255;
    current_disk = disk;
    CoreVolume& v = CORE[disk];
    const BootGeometry& g = geometry[disk];
    bool fat16 = v.fs_type == FS_FAT16;
    u32 width = fat16 ? 2 : 4;
    u32 entries = v.cluster_count + 2;
    u32 free = 0;
    u32 x = 0;
    for (u32 s = 0; x < entries; s += COUNT_BLOCK_SECTORS) {
        u32 count = g.fat_size - s < COUNT_BLOCK_SECTORS ? g.fat_size - s : COUNT_BLOCK_SECTORS;
        if (disk_read(count_block, v.fat_start + s, disk, count) != 0) {
            *total_out = 0;
            *free_out = 0;
            return 255;
        }
        for (u32 o = 0; o < count * SECTOR_BYTES && x < entries; o += width, x++) {
            u32 value = fat16 ? get_u16(count_block + o) : get_u32(count_block + o);
            if (value == 0) free++;
        }
    }
    *total_out = v.total_sectors;
    *free_out = free * g.sectors_per_cluster;
    return 0;
}
