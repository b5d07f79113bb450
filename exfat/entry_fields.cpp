// Changing fields of an existing exFAT entry set: its modification time and
// its attribute bits; the set checksum is made anew.
#include "api/fs.h"
#include "exfat/exfat.h"

namespace {

// Loads the entry's set, changes its File entry and stores it.
template <typename Change>
Result change_set(Volume& v, const EntryRef& entry, Change change) {
    ExfatSet set;
    TRY(exfat_load_set(v, set, entry.place));
    change(set.entry(0));
    return exfat_store_set(v, set);
}

}  // namespace

Result exfat_set_times(Volume& v, const EntryRef& entry, i64 modified) {
    u32 words[2];
    fat_time_words(modified, words);
    // The timestamp holds the date word above the time word; its 10 ms and
    // UTC-offset fields are cleared as every stamp of this engine clears them.
    return change_set(v, entry, [&](u8* file) {
        put_u32(file + FILE_MODIFY_TIME, (words[0] << 16) | (words[1] & 0xFFFF));
        file[FILE_MODIFY_10MS] = 0;
        file[FILE_MODIFY_UTC] = 0;
    });
}

Result exfat_set_attributes(Volume& v, const EntryRef& entry, u8 attributes) {
    return change_set(v, entry, [&](u8* file) {
        u16 kept = get_u16(file + FILE_ATTRIBUTES) & (u16)~FS_ATTRIBUTES_SETTABLE;
        put_u16(file + FILE_ATTRIBUTES, kept | (attributes & FS_ATTRIBUTES_SETTABLE));
    });
}
