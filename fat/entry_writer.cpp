// Writers of new FAT entries: long-name entries, a name's whole long-name run
// with its short entry, and the time stamps of a short entry.
#include <cstring>

#include "fat/fat.h"
#include "names/names.h"

FolderStart target_folder;

namespace {

constexpr u8 LFN_UNIT_OFFSETS[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr u8 LFN_LAST = 0x40;

CoreVolume& vol() { return CORE[current_disk]; }

}  // namespace

void fat_build_lfn_entry(u8* entry, const u16* piece, u8 ordinal, u8 checksum) {
    memset(entry, 0xFF, 32);
    entry[0] = ordinal;
    entry[11] = ATTR_LONG_NAME;
    entry[12] = 0;
    entry[13] = checksum;
    entry[26] = entry[27] = 0;
    for (u32 k = 0; k < 13; k++) {
        u16 u = piece[k];
        put_u16(entry + LFN_UNIT_OFFSETS[k], u);
        if (u == 0) break;
    }
}

void fat_keep_entry_fields(u8* entry, const u8* kept) {
    entry[11] = kept[11];
    // Creation tenths, time and date, and the last-access date.
    memcpy(entry + 13, kept + 13, 7);
    // Modification time and date.
    memcpy(entry + 22, kept + 22, 4);
}

u8 fat_write_lfn_entries(const u16* name, u8 attribute, u32 cluster, u32 size, u8* buffer, const u8* kept) {
    CoreVolume& v = vol();
    u32 units = utf16_length(name);
    u32 n = (units + 12) / 13;
    u8 short_entry[32];
    memset(short_entry, 0, sizeof short_entry);
    fat_make_short_name(name, short_entry);
    u8 checksum = fat_lfn_checksum(short_entry);

    disk_read(buffer, v.SectorNum, current_disk, 1);
    for (u32 k = n; k >= 1; k--) {
        u8 ordinal = (u8)(k == n ? k | LFN_LAST : k);
        fat_build_lfn_entry(buffer + v.OffsetNum, name + 13 * (k - 1), ordinal, checksum);
        disk_write(buffer, v.SectorNum, current_disk, 1);
        fat_advance_slot(buffer);
    }
    short_entry[11] = attribute;
    short_entry[12] = 0;
    put_u16(short_entry + 20, cluster >> 16);
    put_u16(short_entry + 26, cluster & 0xFFFF);
    put_u32(short_entry + 28, size);
    if (kept) fat_keep_entry_fields(short_entry, kept);
    memcpy(buffer + v.OffsetNum, short_entry, 32);
    disk_write(buffer, v.SectorNum, current_disk, 1);
    if (!kept) fat_set_times(v.SectorNum, v.OffsetNum, 14);
    return 0;
}

u8 fat_set_times(u32 sector, u32 offset, u8 mask) {
    if (mask == 0) return 0;
    u8 buffer[SECTOR_BYTES];
    u32 stamp[2];
    disk_read(buffer, sector, current_disk, 1);
    fat_timestamp(stamp);
    u8* e = buffer + offset;
    u16 date = (u16)stamp[0], time = (u16)stamp[1];
    if (mask & 2) {
        put_u16(e + 22, time);
        put_u16(e + 24, date);
    }
    if (mask & 8) put_u16(e + 18, date);
    if (mask & 4) {
        e[13] = 0;
        put_u16(e + 14, time);
        put_u16(e + 16, date);
    }
    disk_write(buffer, sector, current_disk, 1);
    return 0;
}
