// exFAT folders as the engine reads them: stepping through 32-byte entries
// across sectors and clusters, reading entry sets, comparing names through
// the volume's up-case table, and path lookup.
//
// A damaged folder never hangs a scan or sends it outside the volume: a
// chained folder ends at any value outside the heap and after as many
// cluster steps as the heap has clusters; a contiguous one ends with the
// clusters its DataLength covers. A damaged set (a SecondaryCount past the
// folder's end or beyond what a set may hold, a NameLength above what its
// name entries hold) is passed over.
#include <cstring>

#include "exfat/exfat.h"
#include "names/names.h"

ExfatScan exfat_scan[MAX_DISKS];
ExfatSetPlace exfat_found_set[MAX_DISKS];

namespace {

// Lookup working texts: 259 units and a terminator each.
u16 path_copy[FOLDER_TEXT_UNITS];
u16 component[FOLDER_TEXT_UNITS];

// The folder the last successful lookup resolved to (its start, as a scan
// position): where room for a new set is sought.
ExfatScan resolved_folder[MAX_DISKS];
// The set of that folder, when the lookup matched one (a root has none).
ExfatSetPlace resolved_set[MAX_DISKS];
bool resolved_has_set[MAX_DISKS];

// Entries of the set being read, one after another.
u8 set_entries[EXFAT_SET_MAX_ENTRIES * EXFAT_ENTRY_BYTES];

u32 spc(u8 disk) { return geometry[disk].sectors_per_cluster; }

// The clusters a chained folder's scan may visit: up to where its chain
// loops back, at most the heap's clusters.
u32 chain_clusters(u32 first, u8 disk) {
    // An indexed folder's chain was measured when its index was built, and
    // the index follows the folder's growth: measuring it again on every
    // lookup would read the FAT across the whole chain each time.
    if (const FolderIndex* index = folder_index_get(disk, first))
        if (u32 n = folder_index_clusters(index)) return n;
    u32 loop_free = exfat_chain_loop_free_length(first, CORE[disk].cluster_count, disk);
    return loop_free != 0 ? loop_free : CORE[disk].cluster_count;
}

// Moves the scan into the folder's next cluster; false at the folder's end.
bool next_folder_cluster(ExfatScan& s, u8 disk) {
    if (s.steps + 1 >= CORE[disk].cluster_count) return false;
    u32 next;
    // A chained folder ends where its chain would come back to a cluster
    // it has passed.
    if (s.steps + 1 >= s.clusters) return false;
    if (s.contiguous) {
        next = s.cluster + 1;
    } else {
        next = exfat_next_cluster(s.cluster, disk);
    }
    if (!exfat_is_heap_cluster(next, disk)) return false;
    s.cluster = next;
    s.steps += 1;
    s.sector = exfat_cluster_sector(next, disk);
    return true;
}

// One entry on. 0 with the scan on the next entry (buffer holds its sector);
// 255 when the folder has no further entry: the scan then stays on its last
// sector with the offset past its end.
u8 step(u8* buffer, u8 disk) {
    ExfatScan& s = exfat_scan[disk];
    if (s.offset >= SECTOR_BYTES) return 255;
    s.offset += EXFAT_ENTRY_BYTES;
    if (s.offset < SECTOR_BYTES) return 0;
    if (s.sector - exfat_cluster_sector(s.cluster, disk) + 1 < spc(disk)) {
        s.sector += 1;
    } else if (!next_folder_cluster(s, disk)) {
        s.offset = SECTOR_BYTES;
        return 255;
    }
    s.offset = 0;
    read_folder_sector(s.sector, buffer, disk);
    return 0;
}

enum class Gathered { sound, broken, damaged, end };

// Collects the set whose File entry is under the scan into set_entries and
// its place. sound: the scan stands on the entry after the set (or past the
// folder's end). broken: an entry of the set is missing (the scan stands on
// the entry that broke it, to be examined next). damaged: the set is whole
// but unusable (the scan stands after it). end: the folder ended inside it.
Gathered gather(u8* buffer, ExfatSetPlace& place, u32& file_cluster, u8 disk) {
    ExfatScan& s = exfat_scan[disk];
    const u8* file = buffer + s.offset;
    u32 count = (u32)file[FILE_SECONDARY_COUNT] + 1;
    file_cluster = s.cluster;
    if (count < 3 || count > EXFAT_SET_MAX_ENTRIES) {
        // No room for a name, or more than any set this engine writes or
        // changes: passed over entry by entry.
        if (step(buffer, disk) == 255) return Gathered::end;
        return Gathered::broken;
    }
    place.lba[0] = s.sector;
    place.sectors = 1;
    place.offset = s.offset;
    place.entries = count;
    memcpy(set_entries, file, EXFAT_ENTRY_BYTES);
    for (u32 i = 1; i < count; i++) {
        if (step(buffer, disk) == 255) return Gathered::end;
        if (s.offset == 0) place.lba[place.sectors++] = s.sector;
        const u8* e = buffer + s.offset;
        u8 type = e[0];
        bool fits = i == 1 ? type == EXFAT_TYPE_STREAM
                           : (type & (EXFAT_TYPE_IN_USE | EXFAT_TYPE_SECONDARY)) ==
                                 (EXFAT_TYPE_IN_USE | EXFAT_TYPE_SECONDARY);
        if (!fits) return Gathered::broken;
        memcpy(set_entries + i * EXFAT_ENTRY_BYTES, e, EXFAT_ENTRY_BYTES);
    }
    step(buffer, disk);
    // The name's entries follow the Stream Extension and hold NameLength units.
    const u8* stream = set_entries + EXFAT_ENTRY_BYTES;
    u32 length = stream[STREAM_NAME_LENGTH];
    u32 name_entries = (length + NAME_UNITS_PER_ENTRY - 1) / NAME_UNITS_PER_ENTRY;
    if (length == 0 || 2 + name_entries > count) return Gathered::damaged;
    for (u32 i = 0; i < name_entries; i++)
        if (set_entries[(2 + i) * EXFAT_ENTRY_BYTES] != EXFAT_TYPE_NAME) return Gathered::damaged;
    return Gathered::sound;
}

void decode_name(u16* name_out) {
    u32 length = set_entries[EXFAT_ENTRY_BYTES + STREAM_NAME_LENGTH];
    for (u32 k = 0; k < length; k++) {
        const u8* e = set_entries + (2 + k / NAME_UNITS_PER_ENTRY) * EXFAT_ENTRY_BYTES;
        name_out[k] = get_u16(e + NAME_UNITS_OFFSET + 2 * (k % NAME_UNITS_PER_ENTRY));
    }
    name_out[length] = 0;
}

bool kind_fits(u8 attr, u8 accept_any, u8 disk) {
    if (accept_any) return true;
    if (CORE[disk].component_kind == EXFAT_SEARCH_FOLDER) return (attr & EXFAT_ATTR_DIRECTORY) != 0;
    return (attr & (EXFAT_ATTR_DIRECTORY | EXFAT_ATTR_VOLUME_ID)) == 0;
}

// DataLength of the set the scan found, from the copy of its Stream Extension.
u64 found_data_length(u8 disk) {
    const u8* stream = CORE[disk].entry_copy + EXFAT_ENTRY_BYTES;
    return (u64)get_u32(stream + STREAM_DATA_LENGTH) | ((u64)get_u32(stream + STREAM_DATA_LENGTH + 4) << 32);
}

// Moves into the folder the last match found.
bool descend(u8 disk) {
    CoreVolume& v = CORE[disk];
    if (!exfat_scan_folder(v.entry_cluster, v.no_fat_chain, found_data_length(disk), disk)) return false;
    exfat_scan[disk].in_subfolder = 1;
    v.parent_cluster = v.entry_cluster;
    return true;
}

// The folder the lookup resolved to: the one the last component matched.
void resolve_to_match(u8 disk) {
    ExfatScan saved = exfat_scan[disk];
    u32 parent = CORE[disk].parent_cluster;
    // A folder whose clusters lie outside the heap has no room to offer.
    resolved_folder[disk] = ExfatScan{};
    resolved_set[disk] = exfat_found_set[disk];
    resolved_has_set[disk] = true;
    if (descend(disk)) resolved_folder[disk] = exfat_scan[disk];
    exfat_scan[disk] = saved;
    CORE[disk].parent_cluster = parent;
}

}  // namespace

void exfat_scan_root(u8 disk) {
    ExfatScan& s = exfat_scan[disk];
    s.cluster = CORE[disk].root_cluster;
    s.sector = exfat_cluster_sector(s.cluster, disk);
    s.offset = 0;
    s.steps = 0;
    s.in_subfolder = 0;
    s.contiguous = 0;
    s.clusters = chain_clusters(s.cluster, disk);
}

bool exfat_scan_folder(u32 cluster, u8 contiguous, u64 size, u8 disk) {
    if (!exfat_is_heap_cluster(cluster, disk)) return false;
    ExfatScan& s = exfat_scan[disk];
    s.cluster = cluster;
    s.sector = exfat_cluster_sector(cluster, disk);
    s.offset = 0;
    s.steps = 0;
    s.contiguous = contiguous ? 1 : 0;
    u32 clusters = contiguous ? 1 : chain_clusters(cluster, disk);
    if (contiguous && size > 0) {
        u64 n = (size + exfat_cluster_bytes(disk) - 1) / exfat_cluster_bytes(disk);
        clusters = n > CORE[disk].cluster_count ? CORE[disk].cluster_count : (u32)n;
    }
    // Never past the heap's end.
    u32 room = CORE[disk].cluster_count + 2 - cluster;
    s.clusters = clusters < room ? clusters : room;
    return true;
}

u8 exfat_next_entry(u8* buffer, u8 disk) {
    if (step(buffer, disk) == 255) return 255;
    return buffer[exfat_scan[disk].offset] == EXFAT_TYPE_END ? 255 : 0;
}

// Steps for the room search of exfat/entry_set.cpp: like exfat_next_entry,
// but end-of-folder entries are stepped over as free slots.
u8 exfat_step_slot(u8* buffer, u8 disk) { return step(buffer, disk); }

void exfat_take_resolved_folder(u8 disk) { exfat_scan[disk] = resolved_folder[disk]; }

const ExfatScan& exfat_resolved_folder(u8 disk) { return resolved_folder[disk]; }

bool exfat_resolved_folder_set(u8 disk, ExfatSetPlace& place) {
    if (!resolved_has_set[disk]) return false;
    place = resolved_set[disk];
    return true;
}

void exfat_note_folder_grown(u8 disk, u32 clusters) {
    ExfatScan& r = resolved_folder[disk];
    r.contiguous = 0;
    r.clusters = clusters;
}

u8 exfat_read_set(u16* name_out, u8 accept_any, u8 disk) {
    ExfatScan& s = exfat_scan[disk];
    CoreVolume& v = CORE[disk];
    u8 buffer[SECTOR_BYTES];
    if (s.offset >= SECTOR_BYTES) return 255;
    read_folder_sector(s.sector, buffer, disk);
    for (;;) {
        if (s.offset >= SECTOR_BYTES) return 255;
        u8 type = buffer[s.offset];
        if (type == EXFAT_TYPE_END) return 255;
        if (type != EXFAT_TYPE_FILE) {
            if (step(buffer, disk) == 255) return 255;
            continue;
        }
        ExfatSetPlace place;
        u32 file_cluster;
        Gathered g = gather(buffer, place, file_cluster, disk);
        if (g == Gathered::end) return 255;
        if (g != Gathered::sound) continue;

        const u8* file = set_entries;
        const u8* stream = set_entries + EXFAT_ENTRY_BYTES;
        v.set_cluster = file_cluster;
        v.set_sector = place.lba[0];
        v.set_offset = place.offset;
        v.secondary_count = place.entries - 1;
        v.entry_attr = file[FILE_ATTRIBUTES];
        memcpy(v.entry_copy, set_entries, 2 * EXFAT_ENTRY_BYTES);
        u32 stream_byte = place.offset + EXFAT_ENTRY_BYTES;
        v.stream_sector = place.lba[stream_byte / SECTOR_BYTES];
        v.stream_offset = stream_byte % SECTOR_BYTES;
        v.no_fat_chain = (stream[STREAM_FLAGS] & STREAM_NO_FAT_CHAIN) ? 1 : 0;
        v.entry_size = get_u32(stream + STREAM_DATA_LENGTH);
        v.stream_cluster = get_u32(stream + STREAM_FIRST_CLUSTER);
        v.entry_sector = s.sector;
        v.entry_offset = s.offset;
        exfat_found_set[disk] = place;
        if (!kind_fits(v.entry_attr, accept_any, disk)) continue;
        if (accept_any || v.component_kind == EXFAT_SEARCH_FOLDER) v.entry_cluster = v.stream_cluster;
        decode_name(name_out);
        return 0;
    }
}

namespace {

// Sets of one name key tried before a folder is searched entry by entry:
// more means a damaged folder or a run of hash collisions.
constexpr u32 INDEX_CANDIDATES = 16;
// What find_indexed reports when the index cannot answer.
constexpr u8 NOT_INDEXED = 254;

// The set named name, found through the folder's index from the folder's
// first entry: the same set, with the same scan and lookup results after
// it, as a search entry by entry finds.
u8 find_indexed(const u16* name, u16* decoded, u8 disk) {
    CoreVolume& v = CORE[disk];
    const ExfatScan start = exfat_scan[disk];
    if (start.offset != 0 || start.steps != 0 || start.sector != exfat_cluster_sector(start.cluster, disk))
        return NOT_INDEXED;
    FolderIndex* index = exfat_folder_index(start, disk);
    if (index == nullptr) return NOT_INDEXED;
    u32 slots[INDEX_CANDIDATES];
    u32 n = folder_index_names(index, utf16_upcase_hash(name), slots, INDEX_CANDIDATES);
    if (n > INDEX_CANDIDATES) return NOT_INDEXED;
    // A search for a file leaves this as it was.
    const u32 entry_cluster = v.entry_cluster;
    for (u32 i = 0; i < n; i++) {
        exfat_slot_position(index, start, slots[i], disk);
        const ExfatScan at = exfat_scan[disk];
        u8 r = exfat_read_set(decoded, 1, disk);
        const ExfatSetPlace& place = exfat_found_set[disk];
        if (r != 0 || place.lba[0] != at.sector || place.offset != at.offset) {
            // The folder is not what the index says: search it entry by entry.
            folder_index_discard(index);
            v.entry_cluster = entry_cluster;
            exfat_scan[disk] = start;
            return NOT_INDEXED;
        }
        if (v.component_kind != EXFAT_SEARCH_FOLDER) v.entry_cluster = entry_cluster;
        if (kind_fits(v.entry_attr, 0, disk) && exfat_names_equal(decoded, name, disk)) return 0;
    }
    return 255;
}

}  // namespace

u8 exfat_find_in_folder(const u16* name, u8 disk) {
    u16 decoded[EXFAT_NAME_MAX_UNITS + 1];
    u32 length = utf16_length(name);
    if (length == 0 || length > EXFAT_NAME_MAX_UNITS) return 255;
    u8 r = find_indexed(name, decoded, disk);
    if (r != NOT_INDEXED) return r;
    for (;;) {
        if (exfat_read_set(decoded, 0, disk) != 0) return 255;
        if (exfat_names_equal(decoded, name, disk)) return 0;
    }
}

u8 exfat_lookup(const u16* path) {
    // Measure without trusting the text to fit the working copy.
    u32 units = 0;
    while (path[units] != 0) {
        if (++units >= FOLDER_TEXT_UNITS) return FS_LOOKUP_TOO_LONG;
    }
    utf16_copy(path, path_copy);
    utf16_upper_ascii(path_copy);
    CoreVolume& r0 = CORE[0];
    u16 u0 = path_copy[0];
    u16 u1 = u0 ? path_copy[1] : 0;
    u32 pos;
    u8 disk;
    bool drive_form = ((u0 >= 'A' && u0 <= 'Z') || (u0 & 0xFF) >= 0x80) && u1 == ':';
    // The volume: the drive letter, or the current folder's.
    u16 letter = u0;
    if (!drive_form) {
        utf16_upper_ascii(r0.current_folder);
        letter = r0.current_folder[0];
    }
    // 'X:name' names no starting folder: refused.
    if (drive_form && path_copy[2] != '\\') return 255;
    disk = letter_disk_id(letter);
    if (disk >= MAX_DISKS || !volume_is_mounted(disk)) return 255;
    if (CORE[disk].fs_type != FS_EXFAT) return 255;
    if (drive_form || u0 == '\\') {
        pos = drive_form ? 3 : 1;
        exfat_scan_root(disk);
    } else {
        if (units * 2 + utf16_byte_length(r0.current_folder) > FOLDER_TEXT_UNITS * 2) return FS_LOOKUP_TOO_LONG;
        pos = 0;
        if (r0.in_subfolder == 0) {
            exfat_scan_root(disk);
        } else {
            // A contiguous current folder is bounded by its DataLength.
            if (!exfat_scan_folder(r0.folder_cluster, r0.folder_no_fat_chain, r0.folder_bytes, disk)) return 255;
            exfat_scan[disk].in_subfolder = 1;
        }
    }
    current_disk = disk;
    CoreVolume& v = CORE[disk];
    ExfatScan& s = exfat_scan[disk];
    v.parent_cluster = s.cluster;
    if (path_copy[pos] == 0) {
        resolved_folder[disk] = s;
        resolved_has_set[disk] = false;
        return 0;
    }

    for (;;) {
        u32 n = 0;
        while (path_copy[pos] != 0 && path_copy[pos] != '\\') component[n++] = path_copy[pos++];
        component[n] = 0;
        bool last = path_copy[pos] == 0;
        if (last) {
            v.component_kind = r0.search_attr == EXFAT_SEARCH_FILE ? EXFAT_SEARCH_FILE : EXFAT_SEARCH_FOLDER;
        } else {
            v.component_kind = EXFAT_SEARCH_FOLDER;
            pos += 1;
        }
        // The lookup copy was upper-cased for ASCII only; the comparison
        // goes through the up-case table, so the copy is compared as is.
        if (exfat_find_in_folder(component, disk) != 0) return 255;
        if (last) {
            if (v.component_kind == EXFAT_SEARCH_FOLDER) resolve_to_match(disk);
            return 0;
        }
        if (!descend(disk)) return 255;
    }
}
