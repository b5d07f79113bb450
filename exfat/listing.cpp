// Listing the current exFAT folder one entry set at a time, and the
// information of one entry.
#include "exfat/exfat.h"
#include "names/names.h"

namespace {

// The listing's place between calls, per volume.
ExfatScan list_place[MAX_DISKS];
bool list_started[MAX_DISKS];

u16 folder_copy[FOLDER_TEXT_UNITS];

// Sizes are 32-bit here: a larger file shows as 4 GiB - 1.
u32 listed_size(const u8* entries) {
    u8 attr = entries[FILE_ATTRIBUTES];
    if (!(attr & EXFAT_ATTR_ARCHIVE) && attr != 0) return 0;
    const u8* stream = entries + EXFAT_ENTRY_BYTES;
    if (get_u32(stream + STREAM_DATA_LENGTH + 4) != 0) return 0xFFFFFFFFu;
    return get_u32(stream + STREAM_DATA_LENGTH);
}

}  // namespace

void exfat_entry_info(const u8* entries, EntryInfo* info) {
    // A timestamp holds the time word below the date word.
    const u8* f = entries;
    fat_date_decode(get_u16(f + FILE_ACCESS_TIME + 2), info->access_year, info->access_month, info->access_day);
    fat_date_decode(get_u16(f + FILE_CREATE_TIME + 2), info->create_year, info->create_month, info->create_day);
    fat_time_decode(get_u16(f + FILE_CREATE_TIME), info->create_hour, info->create_minute, info->create_second);
    fat_date_decode(get_u16(f + FILE_MODIFY_TIME + 2), info->modify_year, info->modify_month, info->modify_day);
    fat_time_decode(get_u16(f + FILE_MODIFY_TIME), info->modify_hour, info->modify_minute, info->modify_second);
    info->attr = f[FILE_ATTRIBUTES];
    info->size = listed_size(entries);
}

u8 exfat_list_current(u16* path_out, u8 next, EntryInfo* info) {
    CoreVolume& r0 = CORE[0];
    utf16_upper_ascii(r0.current_folder);
    u8 disk = letter_disk_id(r0.current_folder[0]);
    if (disk >= MAX_DISKS || !volume_is_mounted(disk)) return FS_FAILED;
    current_disk = disk;
    if (next == 0) {
        list_started[disk] = false;
        utf16_copy(r0.current_folder, folder_copy);
        if (exfat_change_folder(folder_copy, 0) != FS_OK) return FS_FAILED;
        exfat_take_resolved_folder(disk);
        list_place[disk] = exfat_scan[disk];
        list_started[disk] = true;
    }
    if (!list_started[disk]) return FS_FAILED;
    current_disk = disk;
    exfat_scan[disk] = list_place[disk];
    u16 name[FOLDER_TEXT_UNITS];
    for (;;) {
        if (exfat_read_set(name, 1, disk) != 0) {
            list_place[disk] = exfat_scan[disk];
            return FS_FAILED;
        }
        if (is_dot_name(name)) continue;
        exfat_entry_info(CORE[disk].entry_copy, info);
        list_place[disk] = exfat_scan[disk];
        // An entry whose full path would not fit a path text is reported by
        // its own name, so that the caller knows it is there.
        if (!path_join(r0.current_folder, name, path_out, FOLDER_TEXT_UNITS)) {
            utf16_copy(name, path_out);
            return FS_PATH_TOO_LONG;
        }
        return FS_OK;
    }
}

u8 exfat_file_info(const u16* path, u8 file_flag, EntryInfo* info) {
    // A bare root has no entry to report.
    if (path_is_root(path)) return FS_NO_ENTRY;
    CORE[0].search_attr = file_flag ? EXFAT_SEARCH_FILE : EXFAT_SEARCH_FOLDER;
    if (exfat_lookup(path) != 0) return FS_NO_ENTRY;
    exfat_entry_info(CORE[current_disk].entry_copy, info);
    return FS_OK;
}
