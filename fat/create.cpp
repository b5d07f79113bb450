// Creating files and folders on FAT: resolving the parent, finding room for
// the entry's slots (growing the folder when needed) and writing the entry.
#include <cstring>

#include "fat/fat.h"
#include "names/names.h"

namespace {

CoreVolume& vol() { return CORE[current_disk]; }

void write_dot_entries(u32 cluster, u32 parent) {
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
    disk_write(sector, fat_cluster_sector(cluster), current_disk, 1);
}

// Slots a folder may hold (2 MiB of entries): Linux refuses to grow a folder
// past them, and other systems do not reach entries beyond them.
constexpr u32 FOLDER_SLOTS_MAX = 65536;

// What a probing room search (one that may not grow the folder) reports when
// it reaches the end of the folder's chain: growing would make the room.
constexpr u8 ROOM_BY_GROWING = 2;

// The clusters a room search added to its folder, kept so that a search that
// fails after growing gives them back: the folder's last cluster before, the
// end mark it held, and the first cluster added (0 when none was).
u32 grown_after, grown_end, grown_first;

// Moves the room search one slot on: FS_OK; FS_FOLDER_FULL at the end of the
// FAT16 root region; ROOM_BY_GROWING at the end of a chain that may not
// grow; FS_FAILED for a damaged chain or no free cluster to grow it;
// FS_IO_ERROR when a sector cannot be read.
u8 room_step(u8* buffer, bool may_grow) {
    ScanPosition& p = vol().scan;
    p.offset += ENTRY_BYTES;
    if (p.offset < SECTOR_BYTES) return FS_OK;
    u32 chain_end = 0;
    FolderStep step = fat_step_sector(p, false, &chain_end);
    if (step == FOLDER_ROOT_ENDS) return FS_FOLDER_FULL;
    if (step == FOLDER_CHAIN_ENDS) {
        // Only a proper end mark lets the folder grow; anything else is a
        // damaged chain.
        if (!fat_is_end_of_chain(chain_end)) return FS_FAILED;
        if (!may_grow) return ROOM_BY_GROWING;
        u32 added = 0;
        u8 r = fat_add_cluster(p.cluster, added, buffer, 1);
        if (r != FS_OK) return r;
        if (grown_first == 0) {
            grown_after = p.cluster;
            grown_end = chain_end;
            grown_first = added;
        }
        fat_index_grown(target_folder.start, added);
        fat_step_into(p, added);
    }
    if (read_folder_sector(p.sector, buffer, current_disk) != 0) return FS_IO_ERROR;
    return FS_OK;
}

// Puts the scan on the first of count free slots of target_folder, growing
// the folder when may_grow (else ROOM_BY_GROWING tells that growing would
// make the room). No run reaches past FOLDER_SLOTS_MAX: the folder is full
// before any cluster is added for such a run.
u8 room_search(u32 count, u8* buffer, bool may_grow) {
    ScanPosition& p = vol().scan;
    p = target_folder.start;
    grown_first = 0;
    u32 slot = 0;
    // The index knows where the first run of free slots begins; the search
    // starts there (or on the last slot, when the run begins past it) and
    // finds what a search from the first slot would.
    if (FolderIndex* index = fat_folder_index(p)) {
        u32 first = folder_index_free_run(index, count);
        u32 slots = folder_index_slots(index);
        slot = first < slots ? first : slots - 1;
        p = fat_slot_position(index, target_folder.start, slot);
    }
    if (disk_read(buffer, p.sector, current_disk, 1) != 0) return FS_IO_ERROR;
    u8 r = FS_OK;
    for (;;) {
        if (slot + count > FOLDER_SLOTS_MAX) {
            r = FS_FOLDER_FULL;
            break;
        }
        const ScanPosition start = p;
        u32 free_run = 0;
        while (buffer[p.offset] == ENTRY_DELETED || buffer[p.offset] == ENTRY_END) {
            if (++free_run >= count) {
                p = start;
                return FS_OK;
            }
            r = room_step(buffer, may_grow);
            if (r != FS_OK) break;
            slot++;
        }
        if (r != FS_OK) break;
        // The slot is in use; the next run starts after it.
        if (slot + 1 + count > FOLDER_SLOTS_MAX) {
            r = FS_FOLDER_FULL;
            break;
        }
        r = room_step(buffer, may_grow);
        if (r != FS_OK) break;
        slot++;
    }
    if (r == ROOM_BY_GROWING) return FS_OK;
    if (grown_first != 0) {
        // Give back what the search added before it failed.
        fat_set_entry(grown_after, grown_end);
        fat_free_chain(grown_first);
        folder_index_drop(current_disk, fat_folder_key(target_folder.start));
    }
    return r;
}

}  // namespace

bool fat_name_exists(const u16* path) {
    CORE[0].search_attr = SEARCH_FILE;
    if (fat_lookup(path) == FS_OK) return true;
    CORE[0].search_attr = SEARCH_FOLDER;
    return fat_lookup(path) == FS_OK;
}

u8 fat_resolve_parent(const u16* parent) {
    CORE[0].search_attr = SEARCH_FOLDER;
    if (fat_lookup(parent) != FS_OK) return FS_FAILED;
    CoreVolume& v = vol();
    if (v.scan.in_subfolder == 1 && !fat_is_data_cluster(v.entry_cluster)) return FS_FAILED;
    return FS_OK;
}

static u8 create_entry(const u16* path, u8 attribute) {
    // An existing entry of either kind blocks the name: two entries of one
    // name are damage to every other implementation.
    bool folder = (attribute & ATTR_DIRECTORY) != 0;
    if (fat_name_exists(path)) return folder ? FS_FOLDER_EXISTS : FS_FILE_EXISTS;
    u16* name;
    const u16* parent;
    if (!path_split(path, name, parent)) return FS_NO_PARENT;
    if (name[0] == 0) return FS_NO_PARENT;
    if (!name_is_valid(name)) return FS_BAD_NAME;
    if (fat_resolve_parent(parent) != FS_OK) return FS_NO_PARENT;
    return fat_add_entry(name, attribute);
}

u8 fat_create_file(const u16* path) { return create_entry(path, ATTR_ARCHIVE); }

u8 fat_make_folder(const u16* path) { return create_entry(path, ATTR_DIRECTORY); }

void fat_set_target_folder() {
    const CoreVolume& v = vol();
    target_folder.volume = current_disk;
    // A parent lookup that found a folder names it; one that found nothing
    // stands in the root.
    target_folder.start = fat_folder_start(v.scan.in_subfolder ? v.entry_cluster : 0);
}

namespace {

u8 write_entry(u16* name, u32 slots, u8 attribute, u32 cluster, u32 size, u8* buffer, const u8* kept) {
    CoreVolume& v = vol();
    if (slots == 1) {
        u8 entry[ENTRY_BYTES];
        memset(entry, 0, sizeof entry);
        fat_build_short_entry(entry, name, cluster, size, attribute);
        if (kept)
            fat_keep_entry_fields(entry, kept);
        else
            fat_stamp_entry(entry);
        // Written back from a failed read, the sector would lose its other
        // entries.
        if (disk_read(buffer, v.scan.sector, current_disk, 1) != 0) return FS_IO_ERROR;
        memcpy(buffer + v.scan.offset, entry, ENTRY_BYTES);
        disk_write(buffer, v.scan.sector, current_disk, 1);
        return FS_OK;
    }
    return fat_write_lfn_entries(name, attribute, cluster, size, buffer, kept);
}

}  // namespace

u8 fat_write_entry(u16* name, u32 slots, u8 attribute, u32 cluster, u32 size, u8* buffer, const u8* kept) {
    CoreVolume& v = vol();
    const u32 folder = fat_folder_key(target_folder.start);
    const u32 first = fat_slot_number(v.scan);
    u8 r = write_entry(name, slots, attribute, cluster, size, buffer, kept);
    if (r != FS_OK) {
        // Part of the entry may be on disk.
        folder_index_drop(current_disk, folder);
        return r;
    }
    if (folder_index_get(current_disk, folder) == nullptr) return FS_OK;
    // The scan stands on the short entry written last; the name is keyed as
    // a lookup decodes it.
    u8 sector[SECTOR_BYTES];
    if (read_folder_sector(v.scan.sector, sector, current_disk) != 0) {
        folder_index_drop(current_disk, folder);
        return FS_OK;
    }
    const u8* short_entry = sector + v.scan.offset;
    u16 decoded[13];
    if (slots == 1) fat_decode_short_name(short_entry, decoded);
    u32 written = fat_slot_number(v.scan) + 1 - first;
    fat_index_entry_written(target_folder.start, first, written, slots == 1 ? decoded : name, short_entry);
    return FS_OK;
}

bool fat_plain_name_taken(const u16* name, u8* buffer) {
    u8 entry[ENTRY_BYTES];
    memset(entry, 0, sizeof entry);
    fat_build_short_entry(entry, name, 0, 0, 0);
    return fat_short_name_taken(entry, buffer);
}

u8 fat_add_entry(u16* name, u8 attribute) {
    u8 buffer[SECTOR_BYTES];
    bool folder = (attribute & ATTR_DIRECTORY) != 0;
    if (name[0] == 0) return FS_FAILED;
    fat_set_target_folder();
    u32 slots = fat_slots_for_name(name);
    // A plain 8.3 name that is another entry's generated short name would
    // give the folder two entries of one 8.3 name.
    if (slots == 1 && fat_plain_name_taken(name, buffer)) return folder ? FS_FOLDER_EXISTS : FS_FILE_EXISTS;
    u32 new_folder = 0;
    if (folder) {
        // A folder that cannot take the entry is known before the new
        // folder's cluster is taken.
        u8 r = room_search(slots, buffer, false);
        if (r != FS_OK) return r;
        r = fat_alloc_chain(new_folder, 1);
        if (r != FS_OK) return r;
        // Nothing known of a folder that had this cluster before holds now.
        folder_index_drop(current_disk, new_folder);
        // The root is written as 0 in "..", on FAT32 too.
        write_dot_entries(new_folder, target_folder.start.in_subfolder ? target_folder.start.cluster : 0);
    }
    u8 r = fat_find_room(slots, buffer);
    if (r == FS_OK) r = fat_write_entry(name, slots, attribute, new_folder, 0, buffer);
    // A new folder that got no entry gives its cluster back.
    if (r != FS_OK && new_folder != 0) fat_free_chain(new_folder);
    return r;
}

u8 fat_find_room(u32 count, u8* buffer) { return room_search(count, buffer, true); }
