// Renaming exFAT entries, in place or into another folder: the set is
// written anew, whole, under its new name, then the old set is marked not in
// use, so that a live set exists at every moment.
#include "exfat/exfat.h"
#include "names/names.h"

Result exfat_rename_entry(Volume& v, FolderRef& folder, const EntryRef& entry, const u16* name) {
    u8 buffer[SECTOR_BYTES];
    u32 slots = exfat_set_entries(utf16_length(name));
    if (slots == 0) return FS_BAD_NAME;
    // The old set still holds its slots, so the room never overlaps them.
    FolderCursor at;
    TRY(exfat_find_free_slots(v, folder, slots, buffer, at));
    // The renamed set keeps its attributes, time stamps, flags, lengths and
    // clusters, as other systems keep them through a rename; the old set
    // goes only once the new one is there.
    ExfatNewSet what{entry.attr, 0, 0, 0, entry.raw};
    TRY(exfat_write_set(v, folder, at, name, what, buffer));
    return exfat_mark_set_deleted(v, entry.place, entry.folder.start.cluster);
}
