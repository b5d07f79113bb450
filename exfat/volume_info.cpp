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

Result exfat_volume_label(Volume& v, u16* label, u32* serial) {
    u8 boot[SECTOR_BYTES];
    label[0] = 0;
    *serial = 0;
    if (!disk_read(boot, v.layout.part_start, v.disk, 1).ok()) return FS_FAILED;
    *serial = get_u32(boot + EXFAT_SERIAL);
    u8 buffer[SECTOR_BYTES];
    FolderCursor p = exfat_root_folder(v).start;
    if (!read_folder_sector(p.sector, buffer, v.disk).ok()) return FS_OK;
    if (buffer[p.offset] == EXFAT_TYPE_END) return FS_OK;
    do {
        const u8* e = buffer + p.offset;
        if (e[0] == EXFAT_TYPE_LABEL) {
            u32 count = e[LABEL_COUNT] < LABEL_UNITS_MAX ? e[LABEL_COUNT] : LABEL_UNITS_MAX;
            for (u32 i = 0; i < count; i++) label[i] = get_u16(e + LABEL_UNITS + 2 * i);
            label[count] = 0;
            return FS_OK;
        }
    } while (exfat_next_slot(v, p, buffer).ok());
    return FS_OK;
}
