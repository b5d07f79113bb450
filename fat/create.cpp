// Creating files and folders on FAT: resolving the parent, finding room for
// the entry's slots (growing the folder when needed) and writing the entry.
#include <cstring>

#include "fat/fat.h"
#include "names/names.h"

namespace {

Result write_dot_entries(Volume& v, u32 cluster, u32 parent) {
    u8 sector[SECTOR_BYTES];
    memset(sector, 0, sizeof sector);
    u32 stamp[2];
    fat_timestamp(stamp);
    for (u32 k = 0; k < 2; k++) {
        u8* e = sector + ENTRY_BYTES * k;
        memset(e + DIR_NAME, ' ', DIR_NAME_BYTES);
        e[DIR_NAME] = '.';
        if (k == 1) e[DIR_NAME + 1] = '.';
        e[DIR_ATTR] = ATTR_DIRECTORY;
        dir_set_first_cluster(e, k == 0 ? cluster : parent);
        put_u16(e + DIR_CREATE_TIME, stamp[1]);
        put_u16(e + DIR_CREATE_DATE, stamp[0]);
        put_u16(e + DIR_ACCESS_DATE, stamp[0]);
        put_u16(e + DIR_MODIFY_TIME, stamp[1]);
        put_u16(e + DIR_MODIFY_DATE, stamp[0]);
    }
    return disk_write(sector, cluster_to_sector(v, cluster), v.disk, 1);
}

// What a probing room search (one that may not grow the folder) reports when
// it reaches the end of the folder's chain: growing would make the room.
constexpr u8 ROOM_BY_GROWING = 2;

// The clusters a room search added to its folder, kept so that a search that
// fails after growing gives them back: the folder's last cluster before, the
// end mark it held, and the first cluster added (0 when none was).
struct Growth {
    u32 after = 0, end = 0, first = 0;
};

// Moves the room search one slot on: FS_OK; FS_FOLDER_FULL at the end of the
// FAT16 root region; ROOM_BY_GROWING at the end of a chain that may not
// grow; FS_FAILED for a damaged chain or no free cluster to grow it;
// FS_IO_ERROR when a sector cannot be read.
Result room_step(Volume& v, const FolderRef& folder, FolderCursor& p, u8* buffer, bool may_grow, Growth& grown) {
    p.offset += ENTRY_BYTES;
    if (p.offset < SECTOR_BYTES) return FS_OK;
    u32 chain_end = 0;
    FolderStep step = fat_step_sector(v, p, false, &chain_end);
    if (step == FOLDER_ROOT_ENDS) return FS_FOLDER_FULL;
    // Only a proper end mark lets the folder grow; anything else is a
    // damaged chain.
    if (step == FOLDER_CHAIN_DAMAGED) return FS_DAMAGED;
    if (step == FOLDER_CHAIN_ENDS) {
        if (!may_grow) return ROOM_BY_GROWING;
        u32 added = 0;
        TRY(fat_add_cluster(v, p.cluster, added, buffer, 1));
        if (grown.first == 0) grown = {p.cluster, chain_end, added};
        fat_index_grown(v, folder.start, added);
        fat_step_into(v, p, added);
    }
    return read_folder_sector(p.sector, buffer, v.disk);
}

// The slots of one sector.
constexpr u32 SECTOR_SLOTS = SECTOR_BYTES / ENTRY_BYTES;

// What a room search met on its way besides the room.
struct RoomWay {
    bool end_seen = false;  // an end-of-folder slot lies before the room
    FolderCursor end;       // the first one
};

// Puts the cursor on the first of count free slots of the folder, growing
// it when may_grow (else ROOM_BY_GROWING tells that growing would make the
// room). With within_sector the slots lie in one sector, so that the entry
// reaches the disk in one write. No run reaches past FOLDER_SLOTS_MAX: the
// folder is full before any cluster is added for such a run.
Result room_search(Volume& v, const FolderRef& folder, u32 count, u8* buffer, bool may_grow, bool within_sector,
                   FolderCursor& p, RoomWay& way) {
    p = folder.start;
    way = RoomWay{};
    Growth grown;
    u32 slot = 0;
    // The index knows where the first run of free slots begins; the search
    // starts there (or on the last slot, when the run begins past it) and
    // finds what a search from the first slot would.
    if (FolderIndex* index = fat_folder_index(v, p)) {
        u32 first = folder_index_free_run(index, count);
        u32 slots = folder_index_slots(index);
        slot = first < slots ? first : slots - 1;
        p = fat_slot_position(v, index, folder.start, slot);
    }
    TRY(disk_read(buffer, p.sector, v.disk, 1));
    Result r = FS_OK;
    for (;;) {
        if (slot + count > FOLDER_SLOTS_MAX) {
            r = FS_FOLDER_FULL;
            break;
        }
        FolderCursor start = p;
        u32 free_run = 0;
        while (buffer[p.offset] == ENTRY_DELETED || buffer[p.offset] == ENTRY_END) {
            if (buffer[p.offset] == ENTRY_END && !way.end_seen) {
                way.end_seen = true;
                way.end = p;
            }
            if (++free_run >= count) {
                p = start;
                // End marks within the room are its own slots.
                if (way.end_seen && fat_slot_number(v, way.end) >= fat_slot_number(v, p)) way.end_seen = false;
                return FS_OK;
            }
            r = room_step(v, folder, p, buffer, may_grow, grown);
            if (!r.ok()) break;
            slot++;
            // A run that would cross into the next sector starts over there.
            if (within_sector && p.offset == 0) {
                start = p;
                free_run = 0;
            }
        }
        if (!r.ok()) break;
        // The slot is in use; the next run starts after it.
        if (slot + 1 + count > FOLDER_SLOTS_MAX) {
            r = FS_FOLDER_FULL;
            break;
        }
        r = room_step(v, folder, p, buffer, may_grow, grown);
        if (!r.ok()) break;
        slot++;
    }
    if (r == ROOM_BY_GROWING) return FS_OK;
    if (grown.first != 0) {
        // Give back what the search added before it failed.
        (void)fat_set_entry(v, grown.after, grown.end);
        (void)fat_free_chain(v, grown.first);
        folder_index_drop(v.disk, fat_folder_key(v, folder.start));
    }
    return r;
}

// An entry that fits one sector is placed within one, so that it appears
// whole or not at all; only a folder with no such room left takes it across
// a sector's end.
Result room_anywhere(Volume& v, const FolderRef& folder, u32 count, u8* buffer, bool may_grow, FolderCursor& at,
                     RoomWay& way) {
    if (count <= SECTOR_SLOTS) {
        Result r = room_search(v, folder, count, buffer, may_grow, true, at, way);
        if (r != FS_FOLDER_FULL) return r;
    }
    return room_search(v, folder, count, buffer, may_grow, false, at, way);
}

// Turns the end-of-folder slots from `from` up to the room at `at` into
// deleted ones: every reader stops at an end mark, and would never reach an
// entry placed after it. The entry itself is written after them.
Result pass_end_marks(Volume& v, const FolderRef& folder, FolderCursor from, const FolderCursor& at, u8* buffer) {
    FolderIndex* index = folder_index_get(v.disk, fat_folder_key(v, folder.start));
    for (;;) {
        TRY(disk_read(buffer, from.sector, v.disk, 1));
        bool changed = false;
        u32 stop = from.sector == at.sector ? at.offset : SECTOR_BYTES;
        for (u32 o = from.offset; o < stop; o += ENTRY_BYTES) {
            if (buffer[o] != ENTRY_END) continue;
            buffer[o] = ENTRY_DELETED;
            changed = true;
            if (index) {
                FolderCursor q = from;
                q.offset = o;
                folder_index_set_slot(index, fat_slot_number(v, q), SLOT_DELETED);
            }
        }
        if (changed) TRY(disk_write(buffer, from.sector, v.disk, 1));
        if (from.sector == at.sector) return FS_OK;
        if (fat_step_sector(v, from, false, nullptr) != FOLDER_STEPPED) return FS_OK;
    }
}

}  // namespace

Result fat_find_room(Volume& v, const FolderRef& folder, u32 count, u8* buffer, FolderCursor& at) {
    RoomWay way;
    TRY(room_anywhere(v, folder, count, buffer, true, at, way));
    if (way.end_seen) TRY(pass_end_marks(v, folder, way.end, at, buffer));
    return FS_OK;
}

bool fat_room_beside(Volume& v, const EntryRef& entry, u32 count, u8* buffer, FolderCursor& at) {
    if (entry.start.sector != entry.at.sector || count > SECTOR_SLOTS) return false;
    if (!disk_read(buffer, entry.at.sector, v.disk, 1).ok()) return false;
    const u32 own_first = entry.start.offset / ENTRY_BYTES, own_last = entry.at.offset / ENTRY_BYTES;
    u32 run = 0;
    for (u32 i = 0; i < SECTOR_SLOTS; i++) {
        u8 first_byte = buffer[i * ENTRY_BYTES];
        bool free = first_byte == ENTRY_DELETED || first_byte == ENTRY_END || (i >= own_first && i <= own_last);
        run = free ? run + 1 : 0;
        if (run == count) {
            at = entry.at;
            at.offset = (i + 1 - count) * ENTRY_BYTES;
            return true;
        }
    }
    return false;
}

Result fat_add_entry(Volume& v, FolderRef& folder, const u16* name, u8 attribute) {
    u8 buffer[SECTOR_BYTES];
    bool is_folder = (attribute & ATTR_DIRECTORY) != 0;
    if (name[0] == 0) return FS_FAILED;
    u32 slots = fat_slots_for_name(name);
    // A plain 8.3 name that is another entry's generated short name would
    // give the folder two entries of one 8.3 name.
    if (slots == 1 && fat_plain_name_taken(v, folder, name, buffer)) return is_folder ? FS_FOLDER_EXISTS : FS_FILE_EXISTS;
    u32 new_folder = 0;
    if (is_folder) {
        // A folder that cannot take the entry is known before the new
        // folder's cluster is taken.
        FolderCursor probe;
        RoomWay way;
        TRY(room_anywhere(v, folder, slots, buffer, false, probe, way));
        TRY(fat_alloc_chain(v, new_folder, 1));
        // Nothing known of a folder that had this cluster before holds now.
        folder_index_drop(v.disk, new_folder);
        // The root is written as 0 in "..", on FAT32 too.
        Result r = write_dot_entries(v, new_folder, folder.start.in_subfolder ? folder.start.cluster : 0);
        if (!r.ok()) {
            (void)fat_free_chain(v, new_folder);
            return r;
        }
    }
    FolderCursor at;
    Result r = fat_find_room(v, folder, slots, buffer, at);
    if (r.ok()) r = fat_write_entry(v, folder, at, name, slots, attribute, new_folder, 0, buffer);
    // A new folder that got no entry gives its cluster back.
    if (!r.ok() && new_folder != 0) (void)fat_free_chain(v, new_folder);
    return r;
}
