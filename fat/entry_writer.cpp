// Writers of new FAT entries: long-name entries, a name's whole long-name run
// with its short entry, and the time stamps of a short entry.
#include <cstring>

#include "fat/fat.h"
#include "names/names.h"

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

namespace {

// Marks the slots of an entry that lies wholly in this sector deleted in
// the sector's image, so that the write that brings a new entry takes the
// old one away.
void mark_replaced(u8* buffer, u32 sector, const EntryRef* replacing) {
    if (replacing == nullptr || replacing->start.sector != sector || replacing->at.sector != sector) return;
    for (u32 o = replacing->start.offset; o <= replacing->at.offset; o += ENTRY_BYTES) buffer[o] = ENTRY_DELETED;
}

// Writes a long-name run and its short entry from the cursor on; the cursor
// ends on the short entry.
Result write_lfn_entries(Volume& v, const FolderRef& folder, FolderCursor& p, const u16* name, u8 attribute,
                         u32 cluster, u32 size, u8* buffer, const u8* kept, const EntryRef* replacing) {
    u32 units = utf16_length(name);
    u32 n = (units + LFN_UNITS - 1) / LFN_UNITS;
    u8 short_entry[ENTRY_BYTES + 1];
    memset(short_entry, 0, sizeof short_entry);
    TRY(fat_make_short_name(v, folder, name, short_entry));
    u8 checksum = fat_lfn_checksum(short_entry);

    // Each sector is changed only when it was read: written back from a
    // failed read, it would lose its other entries.
    TRY(disk_read(buffer, p.sector, v.disk, 1));
    mark_replaced(buffer, p.sector, replacing);
    for (u32 k = n; k >= 1; k--) {
        u8 ordinal = (u8)(k == n ? k | LFN_LAST : k);
        fat_build_lfn_entry(buffer + p.offset, name + LFN_UNITS * (k - 1), ordinal, checksum);
        // A sector is written once it holds every entry of the run that
        // falls in it, long-name entries always before their short entry.
        if (p.offset + ENTRY_BYTES >= SECTOR_BYTES) TRY(disk_write(buffer, p.sector, v.disk, 1));
        // The room search made every slot of the run; an end-of-folder slot
        // among them is one of the free ones.
        if (fat_advance_slot(v, p, buffer) == FS_IO_ERROR) return FS_IO_ERROR;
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
    return disk_write(buffer, p.sector, v.disk, 1);
}

bool live_long_name_piece(const u8* slot) { return slot[DIR_ATTR] == ATTR_LONG_NAME && slot[0] != ENTRY_DELETED; }

// Long-name pieces just before the free slot a new 8.3 entry takes are no
// one's (what cut short a run leaves, or damage): left there, they would name
// the new entry for any reader whose checksum they happened to fit. The
// pieces in the sector before the entry's are marked deleted here; those in
// the entry's own sector (in buffer), by the caller's write. cleared tells
// whether any was.
Result clear_pieces_before(Volume& v, const FolderRef& folder, const FolderCursor& p, u8* buffer, bool& cleared) {
    cleared = false;
    u32 at = p.offset;
    for (; at >= ENTRY_BYTES && live_long_name_piece(buffer + at - ENTRY_BYTES); at -= ENTRY_BYTES) {
        buffer[at - ENTRY_BYTES] = ENTRY_DELETED;
        cleared = true;
    }
    // The pieces go on in the sector before only when they reach back to
    // this sector's first slot.
    if (at != 0) return FS_OK;
    FolderCursor q = p;
    if (fat_step_sector(v, q, true, nullptr, folder.start.cluster) != FOLDER_STEPPED) return FS_OK;
    u8 before[SECTOR_BYTES];
    TRY(disk_read(before, q.sector, v.disk, 1));
    bool here = false;
    for (u32 at = SECTOR_BYTES; at >= ENTRY_BYTES && live_long_name_piece(before + at - ENTRY_BYTES); at -= ENTRY_BYTES) {
        before[at - ENTRY_BYTES] = ENTRY_DELETED;
        here = true;
    }
    if (!here) return FS_OK;
    cleared = true;
    return disk_write(before, q.sector, v.disk, 1);
}

Result write_entry(Volume& v, const FolderRef& folder, FolderCursor& p, const u16* name, u32 slots, u8 attribute,
                   u32 cluster, u32 size, u8* buffer, const u8* kept, const EntryRef* replacing) {
    if (slots > 1) return write_lfn_entries(v, folder, p, name, attribute, cluster, size, buffer, kept, replacing);
    u8 entry[ENTRY_BYTES];
    memset(entry, 0, sizeof entry);
    fat_build_short_entry(entry, name, cluster, size, attribute);
    if (kept)
        fat_keep_entry_fields(entry, kept);
    else
        fat_stamp_entry(entry);
    // Written back from a failed read, the sector would lose its other
    // entries.
    TRY(disk_read(buffer, p.sector, v.disk, 1));
    mark_replaced(buffer, p.sector, replacing);
    bool cleared = false;
    TRY(clear_pieces_before(v, folder, p, buffer, cleared));
    // The folder's index no longer knows those slots.
    if (cleared) folder_index_drop(v.disk, fat_folder_key(v, folder.start));
    memcpy(buffer + p.offset, entry, ENTRY_BYTES);
    return disk_write(buffer, p.sector, v.disk, 1);
}

}  // namespace

Result fat_write_entry(Volume& v, const FolderRef& folder, FolderCursor& at, const u16* name, u32 slots, u8 attribute,
                       u32 cluster, u32 size, u8* buffer, const u8* kept, const EntryRef* replacing) {
    const u32 key = fat_folder_key(v, folder.start);
    const u32 first = fat_slot_number(v, at);
    Result r = write_entry(v, folder, at, name, slots, attribute, cluster, size, buffer, kept, replacing);
    if (!r.ok()) {
        // Part of the entry may be on disk.
        folder_index_drop(v.disk, key);
        return r;
    }
    if (replacing) {
        u32 gone = (replacing->at.offset - replacing->start.offset) / ENTRY_BYTES + 1;
        fat_index_entry_deleted(v, key, fat_slot_number(v, replacing->at) + 1 - gone, gone);
    }
    if (folder_index_get(v.disk, key) == nullptr) return FS_OK;
    // The cursor stands on the short entry written last; the name is keyed
    // as a lookup decodes it.
    u8 sector[SECTOR_BYTES];
    if (!read_folder_sector(at.sector, sector, v.disk).ok()) {
        folder_index_drop(v.disk, key);
        return FS_OK;
    }
    const u8* short_entry = sector + at.offset;
    u16 decoded[13];
    if (slots == 1) fat_decode_short_name(short_entry, decoded);
    u32 written = fat_slot_number(v, at) + 1 - first;
    fat_index_entry_written(v, folder.start, first, written, slots == 1 ? decoded : name, short_entry);
    return FS_OK;
}

bool fat_plain_name_taken(Volume& v, const FolderRef& folder, const u16* name, u8* buffer) {
    u8 entry[ENTRY_BYTES];
    memset(entry, 0, sizeof entry);
    fat_build_short_entry(entry, name, 0, 0, 0);
    return fat_short_name_taken(v, folder, entry, buffer);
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
