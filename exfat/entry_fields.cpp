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

Result exfat_set_times(Volume& v, const EntryRef& entry, i64 modified, u32 nanoseconds) {
    // To 10 ms, with the zone of the calendar it is placed on.
    ExfatStamp stamp = exfat_stamp_of(Moment{modified, nanoseconds});
    return change_set(v, entry, [&](u8* file) { exfat_put_stamp(file, ExfatStampField::modify, stamp); });
}

Result exfat_set_attributes(Volume& v, const EntryRef& entry, u8 attributes) {
    return change_set(v, entry, [&](u8* file) {
        u16 kept = get_u16(file + FILE_ATTRIBUTES) & (u16)~FS_ATTRIBUTES_SETTABLE;
        put_u16(file + FILE_ATTRIBUTES, kept | (attributes & FS_ATTRIBUTES_SETTABLE));
    });
}
