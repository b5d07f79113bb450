// Renaming exFAT entries in place. Where the new set fits in the sector that
// holds the whole of the old one, one write puts the one in and takes the
// other away; else the new set is written first and the old one marked not
// in use after it, so that a live set exists at every moment.
#include "exfat/exfat.h"
#include "names/names.h"

Result exfat_rename_entry(Volume& v, FolderRef& folder, const EntryRef& entry, const u16* name) {
    u8 buffer[SECTOR_BYTES];
    u32 slots = exfat_set_entries(utf16_length(name));
    if (slots == 0) return FS_BAD_NAME;
    FolderCursor at;
    bool together = exfat_room_beside(v, entry, slots, buffer, at);
    // Elsewhere the old set still holds its slots, so the room never
    // overlaps them.
    if (!together) TRY(exfat_find_free_slots(v, folder, slots, buffer, at));
    // The renamed set keeps its attributes, time stamps, flags, lengths and
    // clusters, as other systems keep them through a rename.
    ExfatNewSet what{entry.attr, 0, 0, 0, entry.raw};
    TRY(exfat_write_set(v, folder, at, name, what, buffer, together ? &entry : nullptr));
    return together ? Result(FS_OK) : exfat_mark_set_deleted(v, entry.place, folder.start.cluster);
}
