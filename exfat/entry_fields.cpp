// Changing fields of an existing exFAT entry set: its modification time and
// its attribute bits; the set checksum is made anew.
#include "exfat/exfat.h"
#include "names/names.h"

namespace {

// Finds the file (file_flag 1) or folder named by path and loads its set.
u8 load_named_set(const u16* path, u8 file_flag, ExfatSet& set) {
    // A bare root has no entry set.
    if (path_is_root(path)) return FS_NO_ENTRY;
    CORE[0].search_attr = file_flag ? EXFAT_SEARCH_FILE : EXFAT_SEARCH_FOLDER;
    if (exfat_lookup(path) != 0) return FS_NO_ENTRY;
    return exfat_load_set(set, exfat_found_set[current_disk], current_disk);
}

}  // namespace

u8 exfat_set_times(const u16* path, u8 file_flag, int64_t modified) {
    ExfatSet set;
    u8 r = load_named_set(path, file_flag, set);
    if (r != 0) return r;
    u32 words[2];
    fat_time_words(modified, words);
    // The timestamp holds the date word above the time word; its 10 ms and
    // UTC-offset fields are cleared as every stamp of this engine clears them.
    u8* file = set.entry(0);
    put_u32(file + FILE_MODIFY_TIME, (words[0] << 16) | (words[1] & 0xFFFF));
    file[FILE_MODIFY_10MS] = 0;
    file[FILE_MODIFY_UTC] = 0;
    return exfat_store_set(set, current_disk) == 0 ? (u8)FS_OK : (u8)FS_IO_ERROR;
}

u8 exfat_set_attributes(const u16* path, u8 file_flag, u8 attributes) {
    ExfatSet set;
    u8 r = load_named_set(path, file_flag, set);
    if (r != 0) return r;
    u8* file = set.entry(0);
    u16 kept = get_u16(file + FILE_ATTRIBUTES) & (u16)~FS_ATTRIBUTES_SETTABLE;
    put_u16(file + FILE_ATTRIBUTES, kept | (attributes & FS_ATTRIBUTES_SETTABLE));
    return exfat_store_set(set, current_disk) == 0 ? (u8)FS_OK : (u8)FS_IO_ERROR;
}
