// Renaming FAT entries in place. Where the new entry fits in the sector
// that holds the whole of the old one, one write puts the one in and takes
// the other away; else the new entry is written first and the old one
// marked deleted after it, so that a live entry exists at every moment.
#include "fat/fat.h"

Result fat_rename_entry(Volume& v, FolderRef& folder, const EntryRef& entry, const u16* name) {
    u8 buffer[SECTOR_BYTES];
    const u8* kept = entry.raw;
    bool is_folder = (entry.attr & ATTR_DIRECTORY) != 0;
    u32 size = is_folder ? 0 : (u32)entry.size;
    u32 slots = fat_slots_for_name(name);
    if (slots == 1 && fat_plain_name_taken(v, folder, name, buffer))
        return is_folder ? FS_RENAME_FOLDER_EXISTS : FS_RENAME_FILE_EXISTS;
    FolderCursor at;
    bool together = fat_room_beside(v, entry, slots, buffer, at);
    // Elsewhere the old entry still holds its slots, so the room never
    // overlaps them.
    if (!together) TRY(fat_find_room(v, folder, slots, buffer, at));
    // The renamed entry keeps its attribute bits and time stamps, as other
    // systems keep them through a rename.
    TRY(fat_write_entry(v, folder, at, name, slots, kept[DIR_ATTR], entry.first_cluster, size, buffer, kept,
                        together ? &entry : nullptr));
    return together ? Result(FS_OK) : fat_mark_deleted(v, entry);
}
