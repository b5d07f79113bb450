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

// Builds folder_text, target_text and new_name: FS_OK, or a result code.
u8 prepare(const u16* path, const u16* new_path) {
    u32 name_start = path_last_component(new_path);
    if (!utf16_copy_bounded(new_path + name_start, new_name, PATH_UNITS)) return FS_BAD_NAME;
    if (!name_is_valid(new_name)) return FS_BAD_NAME;

    u32 folder_end = path_last_component(path);
    if (folder_end == 0) {
        const u16* cf = CORE[0].current_folder;
        if (!utf16_copy_bounded(cf, folder_text, PATH_UNITS)) return FS_PATH_TOO_LONG;
        u32 len = utf16_length(folder_text);
        if (len > 3) {
            const u16 slash[] = {'\\', 0};
            if (!utf16_append_bounded(folder_text, slash, PATH_UNITS)) return FS_PATH_TOO_LONG;
        }
    } else {
        if (folder_end >= PATH_UNITS) return FS_PATH_TOO_LONG;
        memcpy(folder_text, path, folder_end * sizeof(u16));
        folder_text[folder_end] = 0;
    }
    utf16_copy(folder_text, target_text);
    if (!utf16_append_bounded(target_text, new_name, PATH_UNITS)) return FS_PATH_TOO_LONG;
    // The folder itself: without its final backslash unless that belongs to
    // a root ('X:\' or '\').
    u32 len = utf16_length(folder_text);
    bool root = len == 1 || (len == 3 && folder_text[1] == ':');
    if (!root) folder_text[len - 1] = 0;
    return FS_OK;
}

// After a folder rename the current folder's text follows the new name when
// it named the renamed folder or a folder below it; when the new text would
// not fit, the current folder moves to the root.
void follow_renamed_folder(const u16* path) {
    u16 old_full[PATH_UNITS];
    CoreVolume& r0 = CORE[0];
    if (!path_full(path, old_full, PATH_UNITS)) return;
    u32 old_len = utf16_length(old_full);
    u16* cf = r0.current_folder;
    for (u32 i = 0; i < old_len; i++)
        if (cf[i] == 0 || upcase_unit(cf[i]) != upcase_unit(old_full[i])) return;
    if (cf[old_len] != 0 && cf[old_len] != '\\') return;

    u16 renamed[PATH_UNITS];
    u32 parent_end = path_last_component(old_full);
    memcpy(renamed, old_full, parent_end * sizeof(u16));
    renamed[parent_end] = 0;
    if (utf16_append_bounded(renamed, new_name, PATH_UNITS) && utf16_append_bounded(renamed, cf + old_len, PATH_UNITS) &&
        utf16_length(renamed) < FOLDER_TEXT_UNITS) {
        utf16_copy(renamed, cf);
        return;
    }
    cf[1] = ':';
    cf[2] = '\\';
    cf[3] = 0;
    r0.in_subfolder = 0;
    u8 disk = letter_disk_id(cf[0]);
    r0.folder_cluster = CORE[disk < MAX_DISKS ? disk : 0].root_cluster;
}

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
    u8 r = prepare(path, new_path);
    if (r != FS_OK) return r;
    // Either kind of entry with the new name blocks it.
    if (fat_name_exists(target_text)) return exists;
    if (fat_resolve_parent(folder_text) != FS_OK) return missing;
    r = fat_replace_entry(new_name, path, kept, cluster, size);
    if (r == FS_OK && folder) follow_renamed_folder(path);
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
