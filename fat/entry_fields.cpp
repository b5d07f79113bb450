// Changing fields of an existing FAT entry: its modification time and its
// attribute bits.
#include "fat/fat.h"
#include "names/names.h"

u8 fat_set_times(const u16* path, u8 file_flag, int64_t modified) {
    // A bare root has no entry to hold a time.
    if (path_is_root(path)) return FS_NO_ENTRY;
    CORE[0].search_attr = file_flag ? SEARCH_FILE : SEARCH_FOLDER;
    if (fat_lookup(path) != FS_OK) return FS_NO_ENTRY;
    const CoreVolume& v = CORE[current_disk];
    u8 sector[SECTOR_BYTES];
    if (disk_read(sector, v.entry_sector, current_disk, 1) != 0) return FS_IO_ERROR;
    u32 words[2];
    fat_time_words(modified, words);
    // The creation time and the last-access date stay as they are.
    u8* e = sector + v.entry_offset;
    put_u16(e + DIR_MODIFY_DATE, words[0]);
    put_u16(e + DIR_MODIFY_TIME, words[1]);
    return disk_write(sector, v.entry_sector, current_disk, 1) == 0 ? (u8)FS_OK : (u8)FS_IO_ERROR;
}

u8 fat_set_attributes(const u16* path, u8 file_flag, u8 attributes) {
    if (path_is_root(path)) return FS_NO_ENTRY;
    CORE[0].search_attr = file_flag ? SEARCH_FILE : SEARCH_FOLDER;
    if (fat_lookup(path) != FS_OK) return FS_NO_ENTRY;
    const CoreVolume& v = CORE[current_disk];
    u8 sector[SECTOR_BYTES];
    if (disk_read(sector, v.entry_sector, current_disk, 1) != 0) return FS_IO_ERROR;
    u8* e = sector + v.entry_offset;
    u8 kept = e[DIR_ATTR] & (u8)~FS_ATTRIBUTES_SETTABLE;
    e[DIR_ATTR] = (u8)(kept | (attributes & FS_ATTRIBUTES_SETTABLE));
    return disk_write(sector, v.entry_sector, current_disk, 1) == 0 ? (u8)FS_OK : (u8)FS_IO_ERROR;
}
