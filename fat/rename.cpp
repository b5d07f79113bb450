// Renaming FAT entries, in place or into another folder: the entry is
// written anew under its new name, then the old entry is marked deleted, so
// that a live entry exists at every moment.
#include <cstring>

#include "fat/fat.h"

namespace {

// Points the ".." entry of a moved folder at its new parent (0 for the root,
// on FAT32 too). A folder whose second slot is no ".." entry is left as it is.
Result point_dotdot(Volume& v, u32 folder_cluster, const FolderRef& parent) {
    u8 sector[SECTOR_BYTES];
    u32 lba = cluster_to_sector(v, folder_cluster);
    TRY(read_folder_sector(lba, sector, v.disk));
    u8* slot = sector + ENTRY_BYTES;
    static const u8 DOTDOT[DIR_NAME_BYTES] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    if (memcmp(slot + DIR_NAME, DOTDOT, DIR_NAME_BYTES) != 0 || !(slot[DIR_ATTR] & ATTR_DIRECTORY)) return FS_OK;
    u32 target = parent.start.in_subfolder ? parent.start.cluster : 0;
    if (dir_first_cluster(slot) == target) return FS_OK;
    dir_set_first_cluster(slot, target);
    return disk_write(sector, lba, v.disk, 1);
}

bool same_folder(const FolderRef& a, const FolderRef& b) {
    return a.start.in_subfolder == b.start.in_subfolder && a.start.cluster == b.start.cluster;
}

}  // namespace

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
    // A folder moved elsewhere names its new parent before the old entry
    // goes: a cut in between leaves two entries of one folder, which a check
    // reports, and never a folder whose ".." leads where no entry holds it.
    if (is_folder && entry.first_cluster != 0 && !same_folder(folder, entry.folder))
        TRY(point_dotdot(v, entry.first_cluster, folder));
    return fat_mark_deleted(v, entry);
}
