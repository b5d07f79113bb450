// Changing fields of an existing FAT entry: its modification time and its
// attribute bits.
#include "api/fs.h"
#include "fat/fat.h"

namespace {

// Reads the sector that holds the entry's short entry, changes it and writes
// it back.
template <typename Change>
Result change_entry(Volume& v, const EntryRef& entry, Change change) {
    u8 sector[SECTOR_BYTES];
    TRY(disk_read(sector, entry.at.sector, v.disk, 1));
    change(sector + entry.at.offset);
    return disk_write(sector, entry.at.sector, v.disk, 1);
}

}  // namespace

Result fat_set_times(Volume& v, const EntryRef& entry, i64 modified, u32) {
    u32 words[2];
    fat_time_words(modified, words);
    // The creation time and the last-access date stay as they are.
    return change_entry(v, entry, [&](u8* e) {
        put_u16(e + DIR_MODIFY_DATE, words[0]);
        put_u16(e + DIR_MODIFY_TIME, words[1]);
    });
}

Result fat_set_attributes(Volume& v, const EntryRef& entry, u8 attributes) {
    return change_entry(v, entry, [&](u8* e) {
        u8 kept = e[DIR_ATTR] & (u8)~FS_ATTRIBUTES_SETTABLE;
        e[DIR_ATTR] = (u8)(kept | (attributes & FS_ATTRIBUTES_SETTABLE));
    });
}
