// Renaming FAT entries, in place or into another folder, and replacing one
// file by another. Where a renamed entry stays in its folder and the new
// entry fits in the sector that holds the whole of the old one, one write
// puts the one in and takes the other away; else the entry is written anew
// under its new name first and the old entry marked deleted after it, so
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
    FolderCursor at;
    bool together = same_folder(folder, entry.folder) && fat_room_beside(v, entry, slots, buffer, at);
    // Elsewhere the old entry still holds its slots, so the room never
    // overlaps them.
    if (!together) TRY(fat_find_room(v, folder, slots, buffer, at));
    // The renamed entry keeps its attribute bits and time stamps, as other
    // systems keep them through a rename.
    TRY(fat_write_entry(v, folder, at, name, slots, kept[DIR_ATTR], entry.first_cluster, size, buffer, kept,
                        together ? &entry : nullptr));
    if (together) return FS_OK;
    // A folder moved elsewhere names its new parent before the old entry
    // goes: a cut in between leaves two entries of one folder, which a check
    // reports, and never a folder whose ".." leads where no entry holds it.
    if (is_folder && entry.first_cluster != 0 && !same_folder(folder, entry.folder))
        TRY(point_dotdot(v, entry.first_cluster, folder));
    return fat_mark_deleted(v, entry);
}

Result fat_replace_entry(Volume& v, const EntryRef& source, const EntryRef& target) {
    // The chain given back must be the target's alone, as for a delete.
    const u32 old_first = target.first_cluster;
    if (old_first != 0 && old_first != source.first_cluster) TRY(fat_check_chain(v, old_first));
    const u32 key = fat_folder_key(v, target.folder.start);
    const bool together = source.start.sector == source.at.sector && source.at.sector == target.at.sector &&
                          fat_folder_key(v, source.folder.start) == key;
    // Elsewhere the source goes first: a cut in between leaves the target
    // as it was and the source's clusters owned by nothing.
    if (!together) TRY(fat_mark_deleted(v, source));
    u8 sector[SECTOR_BYTES];
    TRY(disk_read(sector, target.at.sector, v.disk, 1));
    u8* e = sector + target.at.offset;
    // The target keeps its name and its case flags; the rest is the source's.
    const u8* s = source.raw;
    e[DIR_ATTR] = s[DIR_ATTR];
    memcpy(e + DIR_CREATE_TENTHS, s + DIR_CREATE_TENTHS, ENTRY_BYTES - DIR_CREATE_TENTHS);
    u32 gone = 0;
    if (together) {
        for (u32 o = source.start.offset; o <= source.at.offset; o += ENTRY_BYTES) sector[o] = ENTRY_DELETED;
        gone = (source.at.offset - source.start.offset) / ENTRY_BYTES + 1;
    }
    Result r = disk_write(sector, target.at.sector, v.disk, 1);
    if (!r.ok()) {
        folder_index_drop(v.disk, key);
        return r;
    }
    if (together) fat_index_entry_deleted(v, key, fat_slot_number(v, source.at) + 1 - gone, gone);
    // Only now does nothing name the target's old chain.
    if (old_first != 0 && old_first != source.first_cluster) TRY(fat_free_chain(v, old_first));
    return FS_OK;
}
