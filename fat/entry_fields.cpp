// Changing fields of an existing FAT entry: its modification time and its
// attribute bits.
#include "fat/fat.h"
#include "names/names.h"

namespace {

// Finds the file (file_flag 1) or folder named by path and reads the sector
// that holds its entry.
u8 read_named_entry(const u16* path, u8 file_flag, u8* sector) {
    // A bare root has no entry.
    if (path_is_root(path)) return FS_NO_ENTRY;
    CORE[0].search_attr = file_flag ? SEARCH_FILE : SEARCH_FOLDER;
    if (fat_lookup(path) != FS_OK) return FS_NO_ENTRY;
    return disk_read(sector, CORE[current_disk].entry_sector, current_disk, 1) == 0 ? (u8)FS_OK : (u8)FS_IO_ERROR;
}

u8 write_entry_sector(const u8* sector) {
    return disk_write(sector, CORE[current_disk].entry_sector, current_disk, 1) == 0 ? (u8)FS_OK : (u8)FS_IO_ERROR;
}

}  // namespace

u8 fat_set_times(const u16* path, u8 file_flag, int64_t modified) {
    u8 sector[SECTOR_BYTES];
    if (u8 r = read_named_entry(path, file_flag, sector); r != FS_OK) return r;
    u32 words[2];
    fat_time_words(modified, words);
    // The creation time and the last-access date stay as they are.
    u8* e = sector + CORE[current_disk].entry_offset;
    put_u16(e + DIR_MODIFY_DATE, words[0]);
    put_u16(e + DIR_MODIFY_TIME, words[1]);
    return write_entry_sector(sector);
}

u8 fat_set_attributes(const u16* path, u8 file_flag, u8 attributes) {
    u8 sector[SECTOR_BYTES];
    if (u8 r = read_named_entry(path, file_flag, sector); r != FS_OK) return r;
    u8* e = sector + CORE[current_disk].entry_offset;
    u8 kept = e[DIR_ATTR] & (u8)~FS_ATTRIBUTES_SETTABLE;
    e[DIR_ATTR] = (u8)(kept | (attributes & FS_ATTRIBUTES_SETTABLE));
    return write_entry_sector(sector);
}
