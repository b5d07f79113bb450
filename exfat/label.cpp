// Setting the label of an exFAT volume: the root's Volume Label entry (or a
// free slot for one; a full root is not grown).
#include "exfat/label.h"

#include <cstring>

#include "disk/label_slots.h"
#include "exfat/dir_entry.h"
#include "exfat/exfat.h"

namespace {

constexpr u8 TYPE_LABEL = 0x83;
constexpr u32 LABEL_COUNT = 1;
constexpr u32 LABEL_UNITS = 2;
constexpr u32 LABEL_UNITS_MAX = 11;
SlotKind classify(const u8* e) {
    if (e[0] == EXFAT_TYPE_END) return SlotKind::end;
    if (exfat_slot_is_free(e[0])) return SlotKind::free;
    return e[0] == TYPE_LABEL ? SlotKind::label : SlotKind::other;
}

// The cursor on the last slot of its sector, one step takes it to the next.
Result next_sector(Volume& v, FolderCursor& p) {
    u8 buffer[SECTOR_BYTES];
    p.offset = SECTOR_BYTES - EXFAT_ENTRY_BYTES;
    return exfat_step(v, p, buffer);
}

}  // namespace

u8 exfat_label_entry(const u16* label, u8* entry) {
    memset(entry, 0, EXFAT_ENTRY_BYTES);
    entry[0] = EXFAT_TYPE_NO_LABEL;
    if (label == nullptr || label[0] == 0) return FS_OK;
    u32 count = 0;
    for (; label[count] != 0; count++) {
        if (count == LABEL_UNITS_MAX || label[count] < 0x20 || label[count] == 0x7F) return FS_BAD_NAME;
        put_u16(entry + LABEL_UNITS + 2 * count, label[count]);
    }
    entry[0] = TYPE_LABEL;
    entry[LABEL_COUNT] = (u8)count;
    return FS_OK;
}

Result exfat_set_volume_label(Volume& v, const u16* label) {
    u8 entry[EXFAT_ENTRY_BYTES];
    if (exfat_label_entry(label, entry) != FS_OK) return FS_BAD_NAME;
    bool labelled = entry[0] == TYPE_LABEL;
    FolderCursor start;
    if (!exfat_folder_start(v, v.layout.root_cluster, 0, 0, start)) return FS_DAMAGED;
    LabelSlots at;
    TRY(find_label_slots(v, start, next_sector, classify, at));

    if (at.existing.found) return write_label_slot(v, at.existing, entry, EXFAT_ENTRY_BYTES);
    if (!labelled) return FS_OK;
    if (!at.free_slot.found) return FS_FOLDER_FULL;
    TRY(write_label_slot(v, at.free_slot, entry, EXFAT_ENTRY_BYTES));
    const u8 end_mark = EXFAT_TYPE_END;
    if (at.after_end.found) TRY(write_label_slot(v, at.after_end, &end_mark, 1));
    return FS_OK;
}
