// Deleting FAT files and folders: marking an entry and its long-name run
// deleted, and giving its cluster chain back to the table.
#include "fat/fat.h"
#include "names/names.h"

namespace {

// A marking walk never goes further back than the longest long-name run a
// sound folder holds (20 entries), with room to spare for damaged ones.
constexpr u32 MARK_WALK_SLOTS = 64;

CoreVolume& vol() { return CORE[current_disk]; }

}  // namespace

bool fat_entry_is_open() {
    CoreVolume& v = vol();
    for (u8 h = 0; h < HANDLE_COUNT; h++) {
        const OpenFile& f = open_files[h];
        if (f.in_use != 1 || f.disk_id != current_disk) continue;
        if (f.entry_sector == v.entry_sector && f.entry_offset == v.entry_offset) return true;
        if (v.entry_cluster != 0 && f.first_cluster == v.entry_cluster) return true;
    }
    return false;
}

namespace {

// Marks the entry before the scan position and its long-name run deleted;
// marked receives the number of slots marked.
u8 mark_deleted(u8* buffer, u32& marked) {
    ScanPosition p = vol().scan;
    u32 short_entries = 0;
    marked = 0;
    // A sector is marked only when it was read: written back from a failed
    // read, it would wipe every other entry in it.
    if (disk_read(buffer, p.sector, current_disk, 1) != 0) return FS_IO_ERROR;
    for (u32 walked = 0; walked < MARK_WALK_SLOTS; walked++) {
        if (p.offset == 0) {
            disk_write(buffer, p.sector, current_disk, 1);
            // The run may begin in the sector before, or in the cluster before.
            if (fat_step_sector(p, true, nullptr) != FOLDER_STEPPED) return FS_OK;
            if (disk_read(buffer, p.sector, current_disk, 1) != 0) return FS_IO_ERROR;
        } else {
            p.offset -= ENTRY_BYTES;
        }
        u8* slot = buffer + p.offset;
        if (slot[DIR_ATTR] != ATTR_LONG_NAME || slot[0] == ENTRY_DELETED) {
            // The short entry comes first; the next one ends the run.
            if (++short_entries == 2) break;
        }
        slot[0] = ENTRY_DELETED;
        marked++;
    }
    disk_write(buffer, p.sector, current_disk, 1);
    return FS_OK;
}

}  // namespace

u8 fat_mark_deleted(u8* buffer) {
    CoreVolume& v = vol();
    // The lookup left the scan on the slot after the short entry.
    const u32 after = fat_slot_number(v.scan);
    const u32 folder = v.parent_cluster;
    u32 marked = 0;
    u8 r = mark_deleted(buffer, marked);
    if (r != FS_OK || marked > after || disk_io_error_seen()) {
        folder_index_drop(current_disk, folder);
        return r;
    }
    fat_index_entry_deleted(folder, after - marked, marked);
    return FS_OK;
}

u8 fat_delete_file(const u16* path) {
    u8 buffer[SECTOR_BYTES];
    CORE[0].search_attr = SEARCH_FILE;
    if (path_is_root(path) || fat_lookup(path) != FS_OK) return FS_DELETE_NO_FILE;
    if (fat_entry_is_open()) return FS_DELETE_FILE_OPEN;
    CoreVolume& v = vol();
    u32 cluster = v.entry_cluster;
    v.scan.in_subfolder = path_in_subfolder(path) ? 1 : 0;
    // Clusters are given back only once no entry names them.
    u8 r = fat_mark_deleted(buffer);
    if (r != FS_OK) return r;
    return cluster != 0 ? fat_free_chain(cluster) : (u8)FS_OK;
}

u8 fat_delete_folder(const u16* path) {
    u8 buffer[SECTOR_BYTES];
    CORE[0].search_attr = SEARCH_FOLDER;
    if (path_is_root(path) || fat_lookup(path) != FS_OK) return FS_DELETE_NO_FOLDER;
    CoreVolume& v = vol();
    // A bare root, or a damaged entry without a folder chain, is no folder
    // that can be deleted.
    if (!fat_is_data_cluster(v.entry_cluster)) return FS_DELETE_NO_FOLDER;
    u32 cluster = v.entry_cluster;
    const ScanPosition entry = v.scan;

    fat_scan_cluster(cluster);
    // Slots 0 and 1 hold "." and "..".
    v.scan.offset = 2 * ENTRY_BYTES;
    if (disk_read(buffer, v.scan.sector, current_disk, 1) != 0) return FS_IO_ERROR;
    for (;;) {
        u8 first = buffer[v.scan.offset];
        if (first == ENTRY_END) break;
        if (first != ENTRY_DELETED) return FS_FOLDER_NOT_EMPTY;
        // A folder that cannot be read to its end is not known to be empty.
        u8 r = fat_advance_slot(buffer);
        if (r == FS_IO_ERROR) return r;
        if (r != 0) break;
    }
    v.scan = entry;

    v.scan.in_subfolder = path_in_subfolder(path) ? 1 : 0;
    u8 r = fat_mark_deleted(buffer);
    if (r == FS_OK) r = fat_free_chain(cluster);
    folder_index_drop(current_disk, cluster);
    if (r != FS_OK) return r;
    // The current folder never names a freed folder: it moves to the root.
    CoreVolume& r0 = CORE[0];
    if (r0.in_subfolder && r0.folder_cluster == cluster && letter_disk_id(r0.current_folder[0]) == current_disk)
        current_folder_to_root();
    return FS_OK;
}
