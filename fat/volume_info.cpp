// Capacity and free space of a FAT volume, counted from its first FAT; its
// label and serial.
#include <cstring>

#include "fat/boot_sector.h"
#include "fat/fat.h"
#include "names/names.h"

namespace {

constexpr u32 LABEL_BYTES = DIR_NAME_BYTES;
// What formatters write in the label field of a volume without a label.
const u8 NO_NAME[LABEL_BYTES] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};

// The label entry of the root folder: true with its 11 name bytes in out.
bool root_label_entry(Volume& v, u8* out) {
    u16 name[NAME_TEXT_UNITS];
    FolderRef root = fat_root_folder(v);
    FolderCursor p = root.start;
    EntryRef e;
    while (fat_next_slot_entry(v, root, p, e, name).ok()) {
        if ((e.attr & ATTR_VOLUME_ID) && !(e.attr & ATTR_DIRECTORY)) {
            memcpy(out, e.raw, LABEL_BYTES);
            return true;
        }
    }
    return false;
}

}  // namespace

Result fat_count_free(Volume& v, u32& free_clusters) {
    free_clusters = fat_count_free_clusters(v);
    return free_clusters == FREE_COUNT_UNKNOWN ? FS_IO_ERROR : FS_OK;
}

Result fat_volume_label(Volume& v, u16* label, u32* serial) {
    u8 boot[SECTOR_BYTES];
    label[0] = 0;
    *serial = 0;
    if (!disk_read(boot, v.layout.part_start, v.disk, 1).ok()) return FS_FAILED;
    // FAT12, FAT16 and FAT32 keep the same extended boot record, FAT32 at
    // another offset.
    const u8* ebr = boot + (v.layout.kind == FS_FAT32 ? FAT32_EBR : FAT16_EBR);
    bool extended = ebr[EBR_SIGNATURE] == EBR_SIGNATURE_VALUE;
    if (extended) *serial = get_u32(ebr + EBR_SERIAL);
    u8 text[LABEL_BYTES];
    if (!root_label_entry(v, text)) {
        const u8* field = ebr + EBR_LABEL;
        if (!extended || memcmp(field, NO_NAME, LABEL_BYTES) == 0) return FS_OK;
        memcpy(text, field, LABEL_BYTES);
    }
    // The label is a name entry like any other: 0x05 stands for 0xE5.
    if (text[0] == ENTRY_E5_STAND_IN) text[0] = ENTRY_DELETED;
    u32 len = LABEL_BYTES;
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == 0)) len--;
    oem_decode(text, len, label);
    return FS_OK;
}
