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

#include "disk/folder_index.h"
#include "exfat/exfat.h"
#include "names/names.h"

namespace {

constexpr u32 SLOTS_PER_SECTOR = SECTOR_BYTES / EXFAT_ENTRY_BYTES;

u32 slots_per_cluster(u8 disk) { return geometry[disk].sectors_per_cluster * SLOTS_PER_SECTOR; }

IndexSlotState slot_state(u8 type) {
    if (type == EXFAT_TYPE_END) return SLOT_ZERO;
    return exfat_slot_is_free(type) ? SLOT_DELETED : SLOT_USED;
}

// First pass of a build: the state of every slot of the folder.
bool index_slots(FolderIndex* index, u8 disk) {
    ExfatScan& s = exfat_scan[disk];
    if (!folder_index_add_cluster(index, s.cluster)) return false;
    u8 buffer[SECTOR_BYTES];
    if (read_folder_sector(s.sector, buffer, disk) != 0) return false;
    for (u32 slot = 0;; slot++) {
        folder_index_set_slot(index, slot, slot_state(buffer[s.offset]));
        u32 steps = s.steps;
        if (exfat_step_slot(buffer, disk) != 0) return !disk_io_error_seen();
        if (s.steps != steps && !folder_index_add_cluster(index, s.cluster)) return false;
    }
}

// Second pass: the name of every set a scan finds, at its File entry.
bool index_names(FolderIndex* index, u8 disk) {
    u16 name[EXFAT_NAME_MAX_UNITS + 1];
    while (exfat_read_set(name, 1, disk) == 0) {
        // The scan stands on the entry after the set.
        u32 after = exfat_slot_number(exfat_scan[disk], disk);
        folder_index_set_name(index, after - exfat_found_set[disk].entries, utf16_upcase_hash(name));
    }
    return !disk_io_error_seen();
}

}  // namespace

u32 exfat_slot_number(const ExfatScan& s, u8 disk) {
    u32 in_cluster = (s.sector - exfat_cluster_sector(s.cluster, disk)) * SLOTS_PER_SECTOR;
    return s.steps * slots_per_cluster(disk) + in_cluster + s.offset / EXFAT_ENTRY_BYTES;
}

void exfat_slot_position(const FolderIndex* index, const ExfatScan& start, u32 slot, u8 disk) {
    ExfatScan& s = exfat_scan[disk];
    u32 per_cluster = folder_index_slots_per_cluster(index);
    s = start;
    s.steps = slot / per_cluster;
    s.cluster = folder_index_cluster(index, s.steps);
    s.sector = exfat_cluster_sector(s.cluster, disk) + (slot % per_cluster) / SLOTS_PER_SECTOR;
    s.offset = (slot % SLOTS_PER_SECTOR) * EXFAT_ENTRY_BYTES;
}

FolderIndex* exfat_folder_index(const ExfatScan& at, u8 disk) {
    // `at` may be the scan itself, which the build moves: both passes start
    // from a copy.
    const ExfatScan start = at;
    if (exfat_has_own_upcase(disk)) return nullptr;
    if (FolderIndex* index = folder_index_get(disk, start.cluster)) return index;
    // Read failures are told apart only from a clear start.
    if (disk_io_error_seen()) return nullptr;
    FolderIndex* index = folder_index_begin(disk, start.cluster, slots_per_cluster(disk));
    if (index == nullptr) return nullptr;
    // Everything a build disturbs: the scan and the lookup results.
    const CoreVolume saved_volume = CORE[disk];
    const ExfatScan saved_scan = exfat_scan[disk];
    const ExfatSetPlace saved_set = exfat_found_set[disk];
    exfat_scan[disk] = start;
    bool ok = index_slots(index, disk);
    exfat_scan[disk] = start;
    ok = ok && index_names(index, disk);
    CORE[disk] = saved_volume;
    exfat_scan[disk] = saved_scan;
    exfat_found_set[disk] = saved_set;
    // A failed read of the build is the scan's to meet and report, if it
    // meets it at all.
    disk_clear_io_error();
    if (!ok) {
        folder_index_discard(index);
        return nullptr;
    }
    return index;
}

void exfat_index_grown(u32 folder, u32 cluster, u8 disk) {
    if (FolderIndex* index = folder_index_get(disk, folder)) folder_index_add_cluster(index, cluster);
}

void exfat_index_set_written(u32 folder, u32 first, u32 count, const u16* name, u8 disk) {
    FolderIndex* index = folder_index_get(disk, folder);
    if (index == nullptr || !folder_index_entry_placed(index, first, count)) return;
    folder_index_set_name(index, first, utf16_upcase_hash(name));
}

void exfat_index_set_deleted(u32 folder, const ExfatSetPlace& place, u32 marked, u8 disk) {
    FolderIndex* index = folder_index_get(disk, folder);
    if (index == nullptr) return;
    // The set's slot, from the cluster that holds its File entry.
    u32 per_cluster = folder_index_slots_per_cluster(index);
    u32 sectors = geometry[disk].sectors_per_cluster;
    u32 clusters = folder_index_slots(index) / per_cluster;
    for (u32 n = 0; n < clusters; n++) {
        u32 lba = exfat_cluster_sector(folder_index_cluster(index, n), disk);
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
