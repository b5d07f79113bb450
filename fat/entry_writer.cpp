// Writers of new FAT entries: long-name entries, a name's whole long-name run
// with its short entry, and the time stamps of a short entry.
#include <cstring>

#include "fat/fat.h"
#include "names/names.h"

FolderStart target_folder;

namespace {

CoreVolume& vol() { return CORE[current_disk]; }

}  // namespace

void fat_build_lfn_entry(u8* entry, const u16* piece, u8 ordinal, u8 checksum) {
    // Unit positions after the name's terminator keep 0xFFFF.
    memset(entry, 0xFF, ENTRY_BYTES);
    entry[LFN_ORDINAL] = ordinal;
    entry[DIR_ATTR] = ATTR_LONG_NAME;
    entry[LFN_TYPE] = 0;
    entry[LFN_CHECKSUM] = checksum;
    put_u16(entry + LFN_CLUSTER, 0);
    for (u32 k = 0; k < LFN_UNITS; k++) {
        u16 u = piece[k];
        put_u16(entry + LFN_UNIT_OFFSETS[k], u);
        if (u == 0) break;
    }
}

void fat_keep_entry_fields(u8* entry, const u8* kept) {
    entry[DIR_ATTR] = kept[DIR_ATTR];
    // Creation tenths, time and date, and the last-access date.
    memcpy(entry + DIR_CREATE_TENTHS, kept + DIR_CREATE_TENTHS, DIR_CLUSTER_HIGH - DIR_CREATE_TENTHS);
    // Modification time and date.
    memcpy(entry + DIR_MODIFY_TIME, kept + DIR_MODIFY_TIME, DIR_CLUSTER_LOW - DIR_MODIFY_TIME);
}

u8 fat_write_lfn_entries(const u16* name, u8 attribute, u32 cluster, u32 size, u8* buffer, const u8* kept) {
    CoreVolume& v = vol();
    u32 units = utf16_length(name);
    u32 n = (units + LFN_UNITS - 1) / LFN_UNITS;
    u8 short_entry[ENTRY_BYTES];
    memset(short_entry, 0, sizeof short_entry);
    fat_make_short_name(name, short_entry);
    u8 checksum = fat_lfn_checksum(short_entry);

    ScanPosition& p = v.scan;
    // Each sector is changed only when it was read: written back from a
    // failed read, it would lose its other entries.
    if (disk_read(buffer, p.sector, current_disk, 1) != 0) return FS_IO_ERROR;
    for (u32 k = n; k >= 1; k--) {
        u8 ordinal = (u8)(k == n ? k | LFN_LAST : k);
        fat_build_lfn_entry(buffer + p.offset, name + LFN_UNITS * (k - 1), ordinal, checksum);
        // A sector is written once it holds every entry of the run that
        // falls in it, long-name entries always before their short entry.
        if (p.offset + ENTRY_BYTES >= SECTOR_BYTES) disk_write(buffer, p.sector, current_disk, 1);
        // The room search made every slot of the run; an end-of-folder slot
        // among them is one of the free ones.
        if (fat_advance_slot(buffer) == FS_IO_ERROR) return FS_IO_ERROR;
    }
    short_entry[DIR_ATTR] = attribute;
    short_entry[DIR_CASE] = 0;
    dir_set_first_cluster(short_entry, cluster);
    put_u32(short_entry + DIR_SIZE, size);
    if (kept)
        fat_keep_entry_fields(short_entry, kept);
    else
        fat_stamp_entry(short_entry);
    memcpy(buffer + p.offset, short_entry, ENTRY_BYTES);
    disk_write(buffer, p.sector, current_disk, 1);
    return FS_OK;
}

u8 fat_stamp_times(u32 sector, u32 offset) {
    u8 buffer[SECTOR_BYTES];
    if (disk_read(buffer, sector, current_disk, 1) != 0) return FS_IO_ERROR;
    fat_stamp_entry(buffer + offset);
    disk_write(buffer, sector, current_disk, 1);
    return FS_OK;
}

void fat_stamp_entry(u8* e) {
    u32 stamp[2];
    fat_timestamp(stamp);
    u16 date = (u16)stamp[0], time = (u16)stamp[1];
    put_u16(e + DIR_MODIFY_TIME, time);
    put_u16(e + DIR_MODIFY_DATE, date);
    put_u16(e + DIR_ACCESS_DATE, date);
    e[DIR_CREATE_TENTHS] = 0;
    put_u16(e + DIR_CREATE_TIME, time);
    put_u16(e + DIR_CREATE_DATE, date);
}
