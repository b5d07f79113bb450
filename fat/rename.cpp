// Renaming FAT entries in place: the entry is written anew under its new name
// in the same folder, then the old entry is marked deleted, so that a live
// entry exists at every moment.
#include "fat/fat.h"

Result fat_rename_entry(Volume& v, FolderRef& folder, const EntryRef& entry, const u16* name) {
    u8 buffer[SECTOR_BYTES];
    const u8* kept = entry.raw;
    bool is_folder = (entry.attr & ATTR_DIRECTORY) != 0;
    u32 size = is_folder ? 0 : (u32)entry.size;
    u32 slots = fat_slots_for_name(name);
    if (slots == 1 && fat_plain_name_taken(v, folder, name, buffer))
        return is_folder ? FS_RENAME_FOLDER_EXISTS : FS_RENAME_FILE_EXISTS;
    // The old entry still holds its slots, so the room never overlaps them.
    FolderCursor at;
    TRY(fat_find_room(v, folder, slots, buffer, at));
    // The old entry goes only once the new one is there.
    // The renamed entry keeps its attribute bits and time stamps, as other
    // systems keep them through a rename.
    TRY(fat_write_entry(v, folder, at, name, slots, kept[DIR_ATTR], entry.first_cluster, size, buffer, kept));
    return fat_mark_deleted(v, entry);
}
