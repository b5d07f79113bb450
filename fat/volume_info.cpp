// Capacity and free space of a FAT volume, counted from its first FAT; its
// label and serial.
#include <cstring>

#include "fat/fat.h"
#include "names/names.h"

namespace {

constexpr u32 COUNT_BLOCK_SECTORS = 16;
u8 count_block[COUNT_BLOCK_SECTORS * SECTOR_BYTES];

constexpr u32 LABEL_BYTES = 11;
// Boot sector fields behind the extended boot signature: FAT16 and FAT32
// keep the same fields at different offsets.
constexpr u8 EXTENDED_BOOT_SIGNATURE = 0x29;
constexpr u32 FAT16_SIGNATURE_AT = 38;
constexpr u32 FAT32_SIGNATURE_AT = 66;
constexpr u32 SERIAL_AFTER_SIGNATURE = 1;
constexpr u32 LABEL_AFTER_SIGNATURE = 5;
// What formatters write in the label field of a volume without a label.
const u8 NO_NAME[LABEL_BYTES] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};

// The label entry of the root folder: true with its 11 name bytes in out.
bool root_label_entry(u8* out) {
    u16 name[PATH_UNITS];
    fat_scan_root();
    while (fat_next_entry(name, nullptr, 1) == 0) {
        const u8* e = CORE[0].entry_copy;
        if ((e[11] & ATTR_VOLUME_ID) && !(e[11] & ATTR_DIRECTORY)) {
            memcpy(out, e, LABEL_BYTES);
            return true;
        }
    }
    return false;
}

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

u8 fat_volume_label(u8 disk, u16* label, u32* serial) {
    current_disk = disk;
    CoreVolume& v = CORE[disk];
    u8 boot[SECTOR_BYTES];
    label[0] = 0;
    *serial = 0;
    if (disk_read(boot, v.part_start, disk, 1) != 0) return 255;
    u32 at = v.fs_type == FS_FAT16 ? FAT16_SIGNATURE_AT : FAT32_SIGNATURE_AT;
    bool extended = boot[at] == EXTENDED_BOOT_SIGNATURE;
    if (extended) *serial = get_u32(boot + at + SERIAL_AFTER_SIGNATURE);
    u8 text[LABEL_BYTES];
    if (!root_label_entry(text)) {
        const u8* field = boot + at + LABEL_AFTER_SIGNATURE;
        if (!extended || memcmp(field, NO_NAME, LABEL_BYTES) == 0) return 0;
        memcpy(text, field, LABEL_BYTES);
    }
    // The label is a name entry like any other: 0x05 stands for 0xE5.
    if (text[0] == 0x05) text[0] = 0xE5;
    u32 len = LABEL_BYTES;
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == 0)) len--;
    oem_decode(text, len, label);
    return 0;
}
