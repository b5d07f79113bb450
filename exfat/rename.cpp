// Renaming exFAT entries in place: the set is written anew under its new
// name in the same folder, then the old set is marked not in use, so that a
// live set exists at every moment.
#include <cstring>

#include "exfat/exfat.h"
#include "names/names.h"

namespace {

// Texts of one rename: the folder of the old path, that folder joined with
// the new name, and the new name.
u16 folder_text[FOLDER_TEXT_UNITS];
u16 target_text[FOLDER_TEXT_UNITS];
u16 new_name[FOLDER_TEXT_UNITS];

u8 rename_entry(const u16* path, const u16* new_path, bool folder) {
    u8 missing = folder ? FS_RENAME_NO_FOLDER : FS_RENAME_NO_FILE;
    u8 exists = folder ? FS_RENAME_FOLDER_EXISTS : FS_RENAME_FILE_EXISTS;
    CORE[0].search_attr = folder ? EXFAT_SEARCH_FOLDER : EXFAT_SEARCH_FILE;
    if (path_is_root(path) || exfat_lookup(path) != 0) return missing;
    u8 disk = current_disk;
    if (!folder && exfat_entry_is_open(disk)) return FS_RENAME_FILE_OPEN;
    // The renamed set keeps its attributes, time stamps, flags, lengths and
    // clusters, as other systems keep them through a rename.
    u8 kept[2 * EXFAT_ENTRY_BYTES];
    memcpy(kept, CORE[disk].entry_copy, sizeof kept);
    const ExfatSetPlace old_place = exfat_found_set[disk];
    u8 r = rename_texts(path, new_path, folder_text, target_text, new_name);
    if (r != FS_OK) return r;
    // Either kind of entry with the new name blocks it.
    if (exfat_name_exists(target_text)) return exists;
    if (exfat_resolve_parent(folder_text) != FS_OK) return missing;
    r = exfat_rewrite_entry(new_name, old_place, kept, current_disk);
    if (r == FS_OK && folder) current_folder_follow_rename(path, new_name);
    return r;
}

}  // namespace

u8 exfat_rename_file(const u16* path, const u16* new_path) { return rename_entry(path, new_path, false); }

u8 exfat_rename_folder(const u16* path, const u16* new_path) { return rename_entry(path, new_path, true); }

u8 exfat_rewrite_entry(const u16* name, const ExfatSetPlace& old_place, const u8* kept, u8 disk) {
    u8 buffer[SECTOR_BYTES];
    u32 length = utf16_length(name);
    if (length == 0 || length > EXFAT_NAME_MAX_UNITS) return FS_BAD_NAME;
    u32 slots = 2 + (length + NAME_UNITS_PER_ENTRY - 1) / NAME_UNITS_PER_ENTRY;
    // The old set still holds its slots, so the room never overlaps them.
    u8 r = exfat_find_free_slots(slots, buffer, disk);
    if (r != 0) return r;
    // The old set goes only once the new one is there.
    if (exfat_write_set(name, kept[FILE_ATTRIBUTES], 0, 0, buffer, disk, kept) != 0) return FS_FAILED;
    // The old set lies in the same folder.
    return exfat_mark_set_deleted(old_place, exfat_resolved_folder(disk).cluster, disk);
}
