// The FAT engine's folder indexes: building one from a folder's slots,
// slot numbers and scan positions, and keeping an index true as entries are
// written and deleted.
//
// Name keys hash the names lookups compare (the long name, else the decoded
// 8.3 name); alias keys hash the 11 bytes of each live short entry, up-cased,
// for the check that a generated short name is free. Both count only what a
// reader sees: the entries before the folder's first end marker.
#include <cstring>

#include "disk/folder_index.h"
#include "fat/fat.h"
#include "names/names.h"

namespace {

constexpr u32 SLOTS_PER_SECTOR = SECTOR_BYTES / ENTRY_BYTES;

CoreVolume& vol() { return CORE[current_disk]; }

bool in_root_region(const ScanPosition& p) { return p.in_subfolder == 0 && vol().fs_type == FS_FAT16; }

u8 upper_byte(u8 b) { return (u8)(b >= 'a' && b <= 'z' ? b - 32 : b); }

bool live_short_entry(const u8* slot) {
    return slot[0] != ENTRY_END && slot[0] != ENTRY_DELETED && slot[DIR_ATTR] != ATTR_LONG_NAME &&
           (slot[DIR_ATTR] & ATTR_VOLUME_ID) == 0;
}

IndexSlotState slot_state(const u8* slot) {
    if (slot[0] == ENTRY_DELETED) return SLOT_DELETED;
    if (slot[0] != ENTRY_END) return SLOT_USED;
    return slot[1] == 0 ? SLOT_ZERO : SLOT_END;
}

// Everything a build disturbs: the scan and the lookup results.
struct LookupState {
    CoreVolume volume;
    u8 entry_attr;
    u8 entry_copy[64];
    bool long_named;
};

void save_state(LookupState& s) {
    s.volume = vol();
    s.entry_attr = CORE[0].entry_attr;
    memcpy(s.entry_copy, CORE[0].entry_copy, sizeof s.entry_copy);
    s.long_named = fat_entry_long_named();
}

void restore_state(const LookupState& s) {
    vol() = s.volume;
    CORE[0].entry_attr = s.entry_attr;
    memcpy(CORE[0].entry_copy, s.entry_copy, sizeof s.entry_copy);
    fat_set_entry_long_named(s.long_named);
}

// First pass of a build: every slot of the chain (or of FAT16's root region)
// gives its state, and the live short entries before the first end marker
// their alias keys.
bool index_slots(FolderIndex* index, ScanPosition p) {
    if (in_root_region(p)) {
        if (!folder_index_add_slots(index, vol().root_sectors * SLOTS_PER_SECTOR)) return false;
    } else if (!folder_index_add_cluster(index, p.cluster)) {
        return false;
    }
    u8 buffer[SECTOR_BYTES];
    u32 slot = 0;
    bool ended = false;
    for (;;) {
        if (read_folder_sector(p.sector, buffer, current_disk) != 0) return false;
        for (u32 k = 0; k < SLOTS_PER_SECTOR; k++, slot++) {
            const u8* s = buffer + k * ENTRY_BYTES;
            IndexSlotState state = slot_state(s);
            folder_index_set_slot(index, slot, state);
            if (state == SLOT_END || state == SLOT_ZERO) ended = true;
            if (!ended && live_short_entry(s)) folder_index_set_alias(index, slot, fat_short_key(s));
        }
        u32 steps = p.steps;
        if (fat_step_sector(p, false, nullptr) != FOLDER_STEPPED) return true;
        if (p.steps != steps && !folder_index_add_cluster(index, p.cluster)) return false;
    }
}

// Second pass: the name of every entry a reader sees, at its first slot.
bool index_names(FolderIndex* index, const ScanPosition& start) {
    CoreVolume& v = vol();
    v.scan = start;
    u16 name[PATH_UNITS];
    for (;;) {
        u8 r = fat_next_entry(name, 1);
        // A name the scan could not read whole is not known.
        if (disk_io_error_seen()) return false;
        if (r != FS_OK) return true;
        folder_index_set_name(index, fat_slot_number(fat_entry_start()), utf16_upcase_hash(name));
    }
}

}  // namespace

u32 fat_folder_key(const ScanPosition& start) { return in_root_region(start) ? 0 : start.cluster; }

u32 fat_short_key(const u8* name11) {
    u32 h = 2166136261u;
    for (u32 i = 0; i < DIR_NAME_BYTES; i++) h = (h ^ upper_byte(name11[i])) * 16777619u;
    return h;
}

u32 fat_slot_number(const ScanPosition& p) {
    u32 in_sector = p.offset / ENTRY_BYTES;
    if (in_root_region(p)) return (p.sector - vol().root_start) * SLOTS_PER_SECTOR + in_sector;
    u32 spc = geometry[current_disk].sectors_per_cluster;
    return (p.steps * spc + (p.sector - fat_cluster_sector(p.cluster))) * SLOTS_PER_SECTOR + in_sector;
}

ScanPosition fat_slot_position(const FolderIndex* index, const ScanPosition& start, u32 slot) {
    ScanPosition p = start;
    p.offset = (slot % SLOTS_PER_SECTOR) * ENTRY_BYTES;
    if (in_root_region(start)) {
        p.sector = vol().root_start + slot / SLOTS_PER_SECTOR;
        return p;
    }
    u32 per_cluster = folder_index_slots_per_cluster(index);
    p.steps = slot / per_cluster;
    p.cluster = folder_index_cluster(index, p.steps);
    p.sector = fat_cluster_sector(p.cluster) + (slot % per_cluster) / SLOTS_PER_SECTOR;
    return p;
}

FolderIndex* fat_folder_index(const ScanPosition& start) {
    u32 key = fat_folder_key(start);
    if (FolderIndex* index = folder_index_get(current_disk, key)) return index;
    u32 per_cluster = in_root_region(start) ? 0 : geometry[current_disk].sectors_per_cluster * SLOTS_PER_SECTOR;
    // Read failures are told apart only from a clear start.
    if (disk_io_error_seen()) return nullptr;
    FolderIndex* index = folder_index_begin(current_disk, key, per_cluster);
    if (index == nullptr) return nullptr;
    LookupState saved;
    save_state(saved);
    bool ok = index_slots(index, start) && index_names(index, start);
    restore_state(saved);
    // A failed read of the build is the scan's to meet and report, if it
    // meets it at all.
    disk_clear_io_error();
    if (!ok) {
        folder_index_discard(index);
        return nullptr;
    }
    return index;
}

void fat_index_grown(const ScanPosition& start, u32 cluster) {
    if (FolderIndex* index = folder_index_get(current_disk, fat_folder_key(start)))
        folder_index_add_cluster(index, cluster);
}

void fat_index_entry_written(const ScanPosition& start, u32 first, u32 count, const u16* name, const u8* short_entry) {
    FolderIndex* index = folder_index_get(current_disk, fat_folder_key(start));
    if (index == nullptr) return;
    if (!folder_index_entry_placed(index, first, count)) return;
    folder_index_set_name(index, first, utf16_upcase_hash(name));
    folder_index_set_alias(index, first + count - 1, fat_short_key(short_entry));
}

void fat_index_entry_deleted(u32 folder_key, u32 first, u32 count) {
    FolderIndex* index = folder_index_get(current_disk, folder_key);
    if (index == nullptr) return;
    for (u32 s = first; s < first + count; s++) {
        folder_index_set_slot(index, s, SLOT_DELETED);
        folder_index_clear_name(index, s);
        folder_index_clear_alias(index, s);
    }
}
