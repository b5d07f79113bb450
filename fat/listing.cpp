// Listing the current FAT folder one entry at a time, and the information of
// one entry.
#include "fat/fat.h"
#include "names/names.h"

namespace {

// The listing's place between calls: its slot of saved_scan.
constexpr u8 LIST_SLOT = 0;

u16 folder_copy[FOLDER_TEXT_UNITS];

}  // namespace

void fat_entry_info(const u8* e, EntryInfo* info) {
    fat_date_decode(get_u16(e + DIR_ACCESS_DATE), info->access_year, info->access_month, info->access_day);
    fat_date_decode(get_u16(e + DIR_CREATE_DATE), info->create_year, info->create_month, info->create_day);
    fat_time_decode(get_u16(e + DIR_CREATE_TIME), info->create_hour, info->create_minute, info->create_second);
    fat_date_decode(get_u16(e + DIR_MODIFY_DATE), info->modify_year, info->modify_month, info->modify_day);
    fat_time_decode(get_u16(e + DIR_MODIFY_TIME), info->modify_hour, info->modify_minute, info->modify_second);
    info->attr = e[DIR_ATTR];
}

u8 fat_next_listed(u16* name_out) {
    for (;;) {
        if (fat_next_entry(name_out, 1) != FS_OK) return FS_FAILED;
        // Volume labels name the volume, not an entry of the folder.
        if (CORE[0].entry_attr & ATTR_VOLUME_ID) continue;
        return FS_OK;
    }
}

u8 fat_list_current(u16* path_out, u8 next, EntryInfo* info) {
    CoreVolume& r0 = CORE[0];
    utf16_upper_ascii(r0.current_folder);
    u8 disk = letter_disk_id(r0.current_folder[0]);
    if (disk >= MAX_DISKS || !volume_is_mounted(disk)) return FS_FAILED;
    current_disk = disk;
    if (next == 0) {
        utf16_copy(r0.current_folder, folder_copy);
        if (fat_change_folder(folder_copy, 0) != FS_OK) return FS_FAILED;
        current_disk = disk;
        if (r0.in_subfolder)
            fat_scan_cluster(r0.folder_cluster);
        else
            fat_scan_root();
        library_printf("CORE[disk_id].SectorNum=%u\n", (unsigned)CORE[disk].scan.sector);
        CORE[disk].saved_scan[LIST_SLOT] = CORE[disk].scan;
    }
    CoreVolume& v = CORE[disk];
    v.scan = v.saved_scan[LIST_SLOT];
    u16 name[PATH_UNITS];
    for (;;) {
        if (fat_next_listed(name) != FS_OK) {
            v.saved_scan[LIST_SLOT] = v.scan;
            return FS_FAILED;
        }
        if (is_dot_name(name)) continue;
        const u8* e = r0.entry_copy;
        fat_entry_info(e, info);
        info->size = (e[DIR_ATTR] & ATTR_ARCHIVE) || e[DIR_ATTR] == 0 ? get_u32(e + DIR_SIZE) : 0;
        v.saved_scan[LIST_SLOT] = v.scan;
        // An entry whose full path would not fit a path text is reported by
        // its own name, so that the caller knows it is there.
        if (!path_join(r0.current_folder, name, path_out, PATH_UNITS)) {
            utf16_copy(name, path_out);
            return FS_PATH_TOO_LONG;
        }
        return FS_OK;
    }
}

u8 fat_file_info(const u16* path, u8 file_flag, EntryInfo* info) {
    // A bare root has no entry to report.
    if (path_is_root(path)) return FS_NO_ENTRY;
    CORE[0].search_attr = file_flag ? SEARCH_FILE : SEARCH_FOLDER;
    if (fat_lookup(path) != FS_OK) return FS_NO_ENTRY;
    CoreVolume& v = CORE[current_disk];
    u8 sector[SECTOR_BYTES];
    if (disk_read(sector, v.entry_sector, current_disk, 1) != 0) return FS_IO_ERROR;
    const u8* e = sector + v.entry_offset;
    fat_entry_info(e, info);
    info->size = file_flag == 1 ? get_u32(e + DIR_SIZE) : 0;
    return FS_OK;
}
