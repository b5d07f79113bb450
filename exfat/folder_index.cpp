// The exFAT engine's folder indexes: building one from a folder's 32-byte
// entries, slot numbers and scan positions, and keeping an index true as
// sets are written and deleted.
//
// A set's name key hashes its name up-cased by the recommended table, and is
// kept at the slot of its File entry; only sound sets before the folder's
// first end-of-folder entry have one, as only those are found by a scan.
// A volume with an up-case table of its own compares names by that table,
// which the key does not follow: its folders are not indexed.
#include <cstring>

#include "disk/claims.h"
#include "disk/folder_index.h"
#include "exfat/exfat.h"
#include "names/names.h"

namespace {

constexpr u32 SLOTS_PER_SECTOR = SECTOR_BYTES / EXFAT_ENTRY_BYTES;

u32 slots_per_cluster(const Volume& v) { return v.layout.sectors_per_cluster * SLOTS_PER_SECTOR; }

IndexSlotState slot_state(u8 type) {
    if (type == EXFAT_TYPE_END) return SLOT_ZERO;
    return exfat_slot_is_free(type) ? SLOT_DELETED : SLOT_USED;
}

// First pass of a build: the state of every slot of the folder.
bool index_slots(Volume& v, FolderIndex* index, FolderCursor s) {
    if (!folder_index_add_cluster(index, s.cluster)) return false;
    // A folder's clusters are no file's (disk/claims.h).
    (void)claims_take(v.disk, s.cluster);
    u8 buffer[SECTOR_BYTES];
    if (!read_folder_sector(s.sector, buffer, v.disk).ok()) return false;
    for (u32 slot = 0;; slot++) {
        folder_index_set_slot(index, slot, slot_state(buffer[s.offset]));
        u32 steps = s.steps;
        Result r = exfat_step(v, s, buffer);
        // A damaged folder is scanned entry by entry, where the damage is met.
        if (!r.ok()) return r == FS_FAILED && !disk_io_error_seen();
        if (s.steps != steps && !folder_index_add_cluster(index, s.cluster)) return false;
        if (s.steps != steps) (void)claims_take(v.disk, s.cluster);
    }
}

// Second pass: the name of every set a scan finds, at its File entry.
bool index_names(Volume& v, FolderIndex* index, const FolderCursor& start) {
    u16 name[EXFAT_NAME_MAX_UNITS + 1];
    FolderRef folder{};
    folder.start = start;
    FolderCursor s = start;
    EntryRef e;
    Result r;
    while ((r = exfat_read_set(v, folder, s, e, name)).ok())
        folder_index_set_name(index, exfat_slot_number(v, e.at), utf16_upcase_hash(name));
    return r == FS_FAILED && !disk_io_error_seen();
}

}  // namespace

u32 exfat_slot_number(const Volume& v, const FolderCursor& s) {
    u32 in_cluster = (s.sector - cluster_to_sector(v, s.cluster)) * SLOTS_PER_SECTOR;
    return s.steps * slots_per_cluster(v) + in_cluster + s.offset / EXFAT_ENTRY_BYTES;
}

FolderCursor exfat_slot_position(const Volume& v, const FolderIndex* index, const FolderCursor& start, u32 slot) {
    u32 per_cluster = folder_index_slots_per_cluster(index);
    FolderCursor s = start;
    s.steps = slot / per_cluster;
    s.cluster = folder_index_cluster(index, s.steps);
    s.sector = cluster_to_sector(v, s.cluster) + (slot % per_cluster) / SLOTS_PER_SECTOR;
    s.offset = (slot % SLOTS_PER_SECTOR) * EXFAT_ENTRY_BYTES;
    return s;
}

FolderIndex* exfat_folder_index(Volume& v, const FolderCursor& start) {
    if (exfat_has_own_upcase(v)) return nullptr;
    return folder_index_for(v.disk, start.cluster, slots_per_cluster(v), [&](FolderIndex* index) {
        return index_slots(v, index, start) && index_names(v, index, start);
    });
}

void exfat_index_grown(Volume& v, u32 folder, u32 cluster) {
    if (FolderIndex* index = folder_index_get(v.disk, folder)) folder_index_add_cluster(index, cluster);
}

void exfat_index_set_written(Volume& v, u32 folder, u32 first, u32 count, const u16* name) {
    FolderIndex* index = folder_index_get(v.disk, folder);
    if (index == nullptr || !folder_index_entry_placed(index, first, count)) return;
    folder_index_set_name(index, first, utf16_upcase_hash(name));
}

void exfat_index_set_deleted(Volume& v, u32 folder, const EntryPlace& place, u32 marked) {
    FolderIndex* index = folder_index_get(v.disk, folder);
    if (index == nullptr) return;
    // The set's slot, from the cluster that holds its File entry.
    u32 per_cluster = folder_index_slots_per_cluster(index);
    u32 sectors = v.layout.sectors_per_cluster;
    u32 clusters = folder_index_slots(index) / per_cluster;
    for (u32 n = 0; n < clusters; n++) {
        u32 lba = cluster_to_sector(v, folder_index_cluster(index, n));
        if (place.lba[0] < lba || place.lba[0] - lba >= sectors) continue;
        u32 first = n * per_cluster + (place.lba[0] - lba) * SLOTS_PER_SECTOR + place.offset / EXFAT_ENTRY_BYTES;
        for (u32 s = first; s < first + marked; s++) {
            folder_index_set_slot(index, s, SLOT_DELETED);
            folder_index_clear_name(index, s);
        }
        return;
    }
    // A set outside the folder the index knows: it cannot be trusted.
    folder_index_discard(index);
}
