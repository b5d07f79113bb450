// Deleting FAT entries: marking an entry and its long-name run deleted, and
// giving its cluster chain back to the table.
#include "fat/fat.h"

namespace {

// A marking walk never goes further back than the longest long-name run a
// sound folder holds (20 entries), with room to spare for damaged ones.
constexpr u32 MARK_WALK_SLOTS = 64;

// Marks the short entry at `at` and the long-name run before it deleted,
// each sector written as the walk leaves it (the short entry's first);
// marked receives the number of slots marked.
Result mark_run(Volume& v, FolderCursor p, u8* buffer, u32& marked) {
    u32 short_entries = 0;
    marked = 0;
    // The walk starts on the slot after the short entry.
    p.offset += ENTRY_BYTES;
    // A sector is marked only when it was read: written back from a failed
    // read, it would wipe every other entry in it.
    TRY(disk_read(buffer, p.sector, v.disk, 1));
    for (u32 walked = 0; walked < MARK_WALK_SLOTS; walked++) {
        if (p.offset == 0) {
            TRY(disk_write(buffer, p.sector, v.disk, 1));
            // The run may begin in the sector before, or in the cluster before.
            if (fat_step_sector(v, p, true, nullptr) != FOLDER_STEPPED) return FS_OK;
            TRY(disk_read(buffer, p.sector, v.disk, 1));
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
    return disk_write(buffer, p.sector, v.disk, 1);
}

}  // namespace

Result fat_mark_deleted(Volume& v, const EntryRef& entry) {
    u8 buffer[SECTOR_BYTES];
    const u32 after = fat_slot_number(v, entry.at) + 1;
    const u32 key = fat_folder_key(v, entry.folder.start);
    u32 marked = 0;
    Result r = mark_run(v, entry.at, buffer, marked);
    if (!r.ok() || marked > after) {
        folder_index_drop(v.disk, key);
        return r;
    }
    fat_index_entry_deleted(v, key, after - marked, marked);
    return FS_OK;
}

Result fat_delete_entry(Volume& v, const EntryRef& entry) {
    bool folder = (entry.attr & ATTR_DIRECTORY) != 0;
    // A chain that runs into free clusters, out of the volume or back on
    // itself may share clusters with another file: nothing is freed, and
    // the entry stays, so that no sound file loses a cluster.
    if (entry.first_cluster != 0) TRY(fat_check_chain(v, entry.first_cluster));
    // Clusters are given back only once no entry names them.
    Result r = fat_mark_deleted(v, entry);
    if (r.ok() && entry.first_cluster != 0) r = fat_free_chain(v, entry.first_cluster);
    // Its clusters may come back as another folder's.
    if (folder) folder_index_drop(v.disk, entry.first_cluster);
    return r;
}
