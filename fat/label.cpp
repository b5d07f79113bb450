// Setting the label of a FAT volume: the root's label entry (or a free slot
// for one; a full root is not grown) and the boot sector's field.
#include "fat/label.h"

#include <cstring>

#include "fat/boot_sector.h"
#include "fat/dir_entry.h"
#include "fat/fat.h"
#include "disk/label_slots.h"

namespace {

const u8 NO_NAME[FAT_LABEL_BYTES] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
const char FORBIDDEN[] = "*?.,;:/\\|+=<>[]\"";

SlotKind classify(const u8* e) {
    if (e[0] == ENTRY_END) return SlotKind::end;
    if (e[0] == ENTRY_DELETED) return SlotKind::free;
    u8 attr = e[DIR_ATTR];
    if (attr != ATTR_LONG_NAME && (attr & (ATTR_VOLUME_ID | ATTR_DIRECTORY)) == ATTR_VOLUME_ID) return SlotKind::label;
    return SlotKind::other;
}

Result next_sector(Volume& v, FolderCursor& p) {
    FolderStep step = fat_step_sector(v, p, false, nullptr);
    if (step == FOLDER_STEPPED) return FS_OK;
    return step == FOLDER_CHAIN_DAMAGED ? FS_DAMAGED : FS_FAILED;
}

}  // namespace

u8 fat_label_bytes(const u16* label, u8* out, bool* labelled) {
    memset(out, ' ', FAT_LABEL_BYTES);
    *labelled = label != nullptr && label[0] != 0;
    if (!*labelled) return FS_OK;
    if (label[0] == ' ') return FS_BAD_NAME;
    for (u32 i = 0; label[i] != 0; i++) {
        u16 unit = label[i];
        // fsck.fat takes a label with a byte of 0x80 or above for damage,
        // and mkfs.fat and fatlabel refuse one: printable ASCII only.
        if (i == FAT_LABEL_BYTES || unit < 0x20 || unit > 0x7E || strchr(FORBIDDEN, unit)) return FS_BAD_NAME;
        out[i] = (u8)(unit >= 'a' && unit <= 'z' ? unit - 'a' + 'A' : unit);
    }
    return FS_OK;
}

void fat_label_entry(u8* entry, const u8* bytes) {
    memset(entry, 0, ENTRY_BYTES);
    memcpy(entry + DIR_NAME, bytes, FAT_LABEL_BYTES);
    entry[DIR_ATTR] = ATTR_VOLUME_ID;
    u32 now[2];
    fat_timestamp(now);
    put_u16(entry + DIR_MODIFY_DATE, now[0]);
    put_u16(entry + DIR_MODIFY_TIME, now[1]);
}

Result fat_set_volume_label(Volume& v, const u16* label) {
    u8 bytes[FAT_LABEL_BYTES];
    bool labelled;
    if (fat_label_bytes(label, bytes, &labelled) != FS_OK) return FS_BAD_NAME;
    LabelSlots at;
    TRY(find_label_slots(v, fat_folder_start(v, 0), next_sector, classify, at));

    u8 entry[ENTRY_BYTES];
    fat_label_entry(entry, bytes);
    if (at.existing.found) {
        // A new name and time stamp, or the entry deleted.
        u8 s[SECTOR_BYTES];
        TRY(disk_read(s, at.existing.lba, v.disk, 1));
        u8* e = s + at.existing.offset;
        if (labelled) {
            memcpy(e + DIR_NAME, bytes, FAT_LABEL_BYTES);
            memcpy(e + DIR_MODIFY_TIME, entry + DIR_MODIFY_TIME, 4);
        } else {
            e[0] = ENTRY_DELETED;
        }
        TRY(disk_write(s, at.existing.lba, v.disk, 1));
    } else if (labelled) {
        if (!at.free_slot.found) return FS_FOLDER_FULL;
        TRY(write_label_slot(v, at.free_slot, entry, ENTRY_BYTES));
        const u8 end_mark = ENTRY_END;
        if (at.after_end.found) TRY(write_label_slot(v, at.after_end, &end_mark, 1));
    }

    // The boot sector's field, and its FAT32 backup's, where the extended
    // boot record is there to hold one.
    const VolumeLayout& l = v.layout;
    u8 boot[SECTOR_BYTES];
    TRY(disk_read(boot, l.part_start, v.disk, 1));
    u32 ebr = l.kind == FS_FAT32 ? FAT32_EBR : FAT16_EBR;
    u32 copies[2] = {l.part_start, 0}, count = 1;
    u32 backup = get_u16(boot + BPB32_BACKUP_BOOT);
    if (l.kind == FS_FAT32 && backup != 0 && backup < get_u16(boot + BPB_RESERVED_SECTORS))
        copies[count++] = l.part_start + backup;
    for (u32 i = 0; i < count; i++) {
        TRY(disk_read(boot, copies[i], v.disk, 1));
        if (boot[ebr + EBR_SIGNATURE] != EBR_SIGNATURE_VALUE) continue;
        memcpy(boot + ebr + EBR_LABEL, labelled ? bytes : NO_NAME, FAT_LABEL_BYTES);
        TRY(disk_write(boot, copies[i], v.disk, 1));
    }
    return FS_OK;
}
