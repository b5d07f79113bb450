// Renaming FAT entries in place: the entry is written anew under its new name
// in the same folder, then the old entry is marked deleted, so that a live
// entry exists at every moment.
#include <cstring>

#include "fat/fat.h"
#include "names/names.h"

namespace {

// Texts of one rename: the folder of the old path (with its final
// backslash), that folder joined with the new name, and the folder alone.
u16 folder_text[PATH_UNITS];
u16 target_text[PATH_UNITS];
u16 new_name[PATH_UNITS];

CoreVolume& vol() { return CORE[current_disk]; }

u8 rename_entry(const u16* path, const u16* new_path, bool folder) {
    u8 missing = folder ? FS_RENAME_NO_FOLDER : FS_RENAME_NO_FILE;
    u8 exists = folder ? FS_RENAME_FOLDER_EXISTS : FS_RENAME_FILE_EXISTS;
    CORE[0].search_attr = folder ? SEARCH_FOLDER : SEARCH_FILE;
    if (path_is_root(path) || fat_lookup(path) != FS_OK) return missing;
    CoreVolume& v = vol();
    if (folder && !fat_is_data_cluster(v.entry_cluster)) return missing;
    if (!folder && fat_entry_is_open()) return FS_RENAME_FILE_OPEN;
    u32 cluster = v.entry_cluster, size = folder ? 0 : v.entry_size;
    // The renamed entry keeps its attribute bits and time stamps, as other
    // systems keep them through a rename.
    u8 kept[ENTRY_BYTES];
    memcpy(kept, CORE[0].entry_copy, sizeof kept);
    u8 r = rename_texts(path, new_path, folder_text, target_text, new_name);
    if (r != FS_OK) return r;
    // Either kind of entry with the new name blocks it.
    if (fat_name_exists(target_text)) return exists;
    if (fat_resolve_parent(folder_text) != FS_OK) return missing;
    r = fat_replace_entry(new_name, path, kept, cluster, size);
    if (r == FS_OK && folder) current_folder_follow_rename(path, new_name);
    return r;
}

}  // namespace

u8 fat_rename_file(const u16* path, const u16* new_path) { return rename_entry(path, new_path, false); }

u8 fat_rename_folder(const u16* path, const u16* new_path) { return rename_entry(path, new_path, true); }

u8 fat_replace_entry(u16* name, const u16* old_path, const u8* kept, u32 cluster, u32 size) {
    u8 buffer[SECTOR_BYTES];
    u8 attribute = kept[DIR_ATTR];
    bool folder = (attribute & ATTR_DIRECTORY) != 0;
    fat_set_target_folder();
    u32 slots = fat_slots_for_name(name);
    if (slots == 1 && fat_plain_name_taken(name, buffer)) return folder ? FS_RENAME_FOLDER_EXISTS : FS_RENAME_FILE_EXISTS;
    // The old entry still holds its slots, so the room never overlaps them.
    u8 r = fat_find_room(slots, buffer);
    if (r != FS_OK) return r;
    // The old entry goes only once the new one is there.
    r = fat_write_entry(name, slots, attribute, cluster, size, buffer, kept);
    if (r != FS_OK) return r;
    const ScanPosition written = vol().scan;

    CORE[0].search_attr = folder ? SEARCH_FOLDER : SEARCH_FILE;
    if (fat_lookup(old_path) == FS_OK) {
        vol().scan.in_subfolder = path_in_subfolder(old_path) ? 1 : 0;
        fat_mark_deleted(buffer);
    }
    vol().scan = written;
    return FS_OK;
}
