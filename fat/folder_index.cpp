// The FAT engine's folder indexes: building one from a folder's slots,
// slot numbers and scan positions, and keeping an index true as entries are
// written and deleted.
//
// Name keys hash the names lookups compare (the long name, else the decoded
// 8.3 name); alias keys hash the 11 bytes of each live short entry, up-cased,
// for the check that a generated short name is free. Both count only what a
// reader sees: the entries before the folder's first end marker.
#include <cstring>

#include "disk/claims.h"
#include "disk/folder_index.h"
#include "fat/fat.h"
#include "names/names.h"

namespace {

constexpr u32 SLOTS_PER_SECTOR = SECTOR_BYTES / ENTRY_BYTES;

u8 upper_byte(u8 b) { return (u8)(b >= 'a' && b <= 'z' ? b - 32 : b); }

IndexSlotState slot_state(const u8* slot) {
    if (slot[0] == ENTRY_DELETED) return SLOT_DELETED;
    if (slot[0] != ENTRY_END) return SLOT_USED;
    return slot[1] == 0 ? SLOT_ZERO : SLOT_END;
}

// First pass of a build: every slot of the chain (or of FAT16's root region)
// gives its state, and the live short entries before the first end marker
// their alias keys.
bool index_slots(Volume& v, FolderIndex* index, FolderCursor p) {
    if (fat_in_root_region(v, p)) {
        if (!folder_index_add_slots(index, v.layout.root_sectors * SLOTS_PER_SECTOR)) return false;
    } else if (!folder_index_add_cluster(index, p.cluster)) {
        return false;
    }
    // A folder's clusters are no file's (disk/claims.h).
    if (!fat_in_root_region(v, p)) (void)claims_take(v.disk, p.cluster);
    u8 buffer[SECTOR_BYTES];
    u32 slot = 0;
    bool ended = false;
    for (;;) {
        if (!read_folder_sector(p.sector, buffer, v.disk).ok()) return false;
        for (u32 k = 0; k < SLOTS_PER_SECTOR; k++, slot++) {
            const u8* s = buffer + k * ENTRY_BYTES;
            IndexSlotState state = slot_state(s);
            folder_index_set_slot(index, slot, state);
            if (state == SLOT_END || state == SLOT_ZERO) ended = true;
            if (!ended && fat_live_short(s)) folder_index_set_alias(index, slot, fat_short_key(s));
        }
        u32 steps = p.steps;
        FolderStep step = fat_step_sector(v, p, false, nullptr);
        // A damaged folder is scanned slot by slot, where the damage is met.
        if (step == FOLDER_CHAIN_DAMAGED) return false;
        if (step != FOLDER_STEPPED) return true;
        if (p.steps != steps && !folder_index_add_cluster(index, p.cluster)) return false;
        if (p.steps != steps) (void)claims_take(v.disk, p.cluster);
    }
}

// Second pass: the name of every entry a reader sees, at its first slot.
bool index_names(Volume& v, FolderIndex* index, const FolderCursor& start) {
    FolderRef folder{};
    folder.start = start;
    FolderCursor p = start;
    u16 name[NAME_TEXT_UNITS];
    EntryRef e;
    for (;;) {
        Result r = fat_next_slot_entry(v, folder, p, e, name);
        // A name the scan could not read whole is not known.
        if (disk_io_error_seen()) return false;
        if (!r.ok()) return r == FS_FAILED;
        folder_index_set_name(index, fat_slot_number(v, e.start), utf16_upcase_hash(name));
    }
}

}  // namespace

u32 fat_folder_key(const Volume& v, const FolderCursor& start) { return fat_in_root_region(v, start) ? 0 : start.cluster; }

u32 fat_short_key(const u8* name11) {
    u32 h = 2166136261u;
    for (u32 i = 0; i < DIR_NAME_BYTES; i++) h = (h ^ upper_byte(name11[i])) * 16777619u;
    return h;
}

u32 fat_slot_number(const Volume& v, const FolderCursor& p) {
    u32 in_sector = p.offset / ENTRY_BYTES;
    if (fat_in_root_region(v, p)) return (p.sector - v.layout.root_start) * SLOTS_PER_SECTOR + in_sector;
    u32 spc = v.layout.sectors_per_cluster;
    return (p.steps * spc + (p.sector - cluster_to_sector(v, p.cluster))) * SLOTS_PER_SECTOR + in_sector;
}

FolderCursor fat_slot_position(const Volume& v, const FolderIndex* index, const FolderCursor& start, u32 slot) {
    FolderCursor p = start;
    p.offset = (slot % SLOTS_PER_SECTOR) * ENTRY_BYTES;
    if (fat_in_root_region(v, start)) {
        p.sector = v.layout.root_start + slot / SLOTS_PER_SECTOR;
        return p;
    }
    u32 per_cluster = folder_index_slots_per_cluster(index);
    p.steps = slot / per_cluster;
    p.cluster = folder_index_cluster(index, p.steps);
    p.sector = cluster_to_sector(v, p.cluster) + (slot % per_cluster) / SLOTS_PER_SECTOR;
    return p;
}

FolderIndex* fat_folder_index(Volume& v, const FolderCursor& start) {
    u32 per_cluster = fat_in_root_region(v, start) ? 0 : v.layout.sectors_per_cluster * SLOTS_PER_SECTOR;
    return folder_index_for(v.disk, fat_folder_key(v, start), per_cluster, [&](FolderIndex* index) {
        return index_slots(v, index, start) && index_names(v, index, start);
    });
}

void fat_index_grown(Volume& v, const FolderCursor& start, u32 cluster) {
    if (FolderIndex* index = folder_index_get(v.disk, fat_folder_key(v, start))) folder_index_add_cluster(index, cluster);
}

void fat_index_entry_written(Volume& v, const FolderCursor& start, u32 first, u32 count, const u16* name,
                             const u8* short_entry) {
    FolderIndex* index = folder_index_get(v.disk, fat_folder_key(v, start));
    if (index == nullptr) return;
    if (!folder_index_entry_placed(index, first, count)) return;
    folder_index_set_name(index, first, utf16_upcase_hash(name));
    folder_index_set_alias(index, first + count - 1, fat_short_key(short_entry));
}

void fat_index_entry_deleted(Volume& v, u32 folder_key, u32 first, u32 count) {
    FolderIndex* index = folder_index_get(v.disk, folder_key);
    if (index == nullptr) return;
    for (u32 s = first; s < first + count; s++) {
        folder_index_set_slot(index, s, SLOT_DELETED);
        folder_index_clear_name(index, s);
        folder_index_clear_alias(index, s);
    }
}
