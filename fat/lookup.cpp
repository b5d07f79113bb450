// FAT folders as the engine reads them: entries from 32-byte slots,
// assembling long names, the kind filter and path lookup.
#include <cstring>

#include "fat/fat.h"
#include "names/names.h"

namespace {

// Lookup working texts: 259 units and a terminator each.
u16 path_copy[PATH_UNITS];
u16 component[PATH_UNITS];
// Long names are assembled from the back: the text runs from assembly_start
// to the terminator in the last unit.
u16 assembly[PATH_UNITS];
u32 assembly_start;
bool assembly_overflow;
// Whether the entry fat_next_entry accepted last came with its long name,
// and the slot it begins at.
bool entry_long_named = false;
ScanPosition entry_start;

CoreVolume& vol() { return CORE[current_disk]; }

// Puts the units of one long-name entry in front of the text collected.
// A run longer than the assembly area marks the text as unusable.
void prepend_lfn_units(const u8* slot) {
    u16 units[LFN_UNITS];
    u32 n = 0;
    while (n < LFN_UNITS) {
        u16 u = get_u16(slot + LFN_UNIT_OFFSETS[n]);
        if (u == 0) break;
        units[n++] = u;
    }
    if (n > assembly_start) {
        assembly_overflow = true;
        return;
    }
    assembly_start -= n;
    memcpy(assembly + assembly_start, units, n * sizeof(u16));
}

void reset_assembly() {
    assembly_start = PATH_UNITS - 1;
    assembly[assembly_start] = 0;
    assembly_overflow = false;
}

// Decodes one part of an 8.3 name through the OEM code page; the case flag
// lowers its ASCII letters, as other systems show such names.
u32 decode_part(const u8* bytes, u32 count, bool lower, u16* out) {
    u32 n = oem_decode(bytes, count, out);
    if (lower)
        for (u32 i = 0; i < n; i++)
            if (out[i] >= 'A' && out[i] <= 'Z') out[i] = (u16)(out[i] + 32);
    return n;
}

// Length of a name part: up to its first space, or to a zero byte, which in
// a damaged name ends the whole text there.
u32 part_length(const u8* bytes, u32 count, bool& cut) {
    u32 n = 0;
    while (n < count && bytes[n] != ' ' && bytes[n] != 0) n++;
    cut = n < count && bytes[n] == 0;
    return n;
}

// Whether an entry of attribute attr is the kind the scan wants.
bool kind_fits(u8 attr, u8 any) {
    if (any) return true;
    u8 kind = vol().component_kind;
    if (kind == SEARCH_FOLDER) return (attr & ATTR_DIRECTORY) != 0 && (attr & ATTR_VOLUME_ID) == 0;
    return (attr & (ATTR_DIRECTORY | ATTR_VOLUME_ID)) == 0;
}

enum class RunResult { named, dropped, end };

// Assembles the long-name run that starts at the scan position. named: the
// scan stands on the run's short entry and the text is in the assembly area.
// dropped: the run had no short entry of its own (a volume label, a deleted
// slot or a damaged run broke it); the scan stands on the next slot to
// examine as usual. end: the folder ended inside the run.
RunResult assemble_long_name(u8* buffer) {
    CoreVolume& v = vol();
    reset_assembly();
    for (;;) {
        const u8* slot = buffer + v.scan.offset;
        prepend_lfn_units(slot);
        v.entry_sector = v.scan.sector;
        v.entry_offset = v.scan.offset;
        if (fat_advance_slot(buffer) != FS_OK) return RunResult::end;
        slot = buffer + v.scan.offset;
        // An end marker inside a run ends the folder; a deleted slot leaves
        // the run without its short entry.
        if (slot[0] == ENTRY_END) return RunResult::end;
        if (slot[0] == ENTRY_DELETED) return RunResult::dropped;
        u8 attr = slot[DIR_ATTR];
        if (attr == ATTR_LONG_NAME) continue;
        if ((attr & ATTR_VOLUME_ID) == 0) return RunResult::named;
        // A volume label after the run: the run and the label are passed over.
        v.entry_sector = v.scan.sector;
        v.entry_offset = v.scan.offset;
        if (fat_advance_slot(buffer) != FS_OK) return RunResult::end;
        return RunResult::dropped;
    }
}

// Moves into the folder whose first cluster the last match found.
bool descend() {
    CoreVolume& v = vol();
    if (!fat_is_data_cluster(v.entry_cluster)) return false;
    fat_scan_cluster(v.entry_cluster);
    v.parent_cluster = v.scan.cluster;
    return true;
}

}  // namespace

void fat_decode_short_name(const u8* slot, u16* name_out) {
    u8 base[DIR_BASE_BYTES];
    for (u32 i = 0; i < DIR_BASE_BYTES; i++) base[i] = slot[DIR_NAME + i];
    if (base[0] == ENTRY_E5_STAND_IN) base[0] = ENTRY_DELETED;
    bool lower_base = (slot[DIR_CASE] & CASE_LOWER_BASE) != 0, lower_ext = (slot[DIR_CASE] & CASE_LOWER_EXT) != 0;
    bool cut;
    u32 n = decode_part(base, part_length(base, DIR_BASE_BYTES, cut), lower_base, name_out);
    if (cut) return;
    u32 ext = part_length(slot + DIR_EXT, DIR_EXT_BYTES, cut);
    if (ext == 0) return;
    name_out[n++] = '.';
    decode_part(slot + DIR_EXT, ext, lower_ext, name_out + n);
}

bool fat_entry_long_named() { return entry_long_named; }

void fat_set_entry_long_named(bool long_named) { entry_long_named = long_named; }

ScanPosition fat_entry_start() { return entry_start; }

bool fat_names_equal(const u16* entry_name, const u16* wanted, bool long_named) {
    if (long_named) return utf16_equal_upcase(entry_name, wanted);
    u32 i = 0;
    for (; entry_name[i] != 0 && wanted[i] != 0; i++) {
        u16 a = entry_name[i], b = wanted[i];
        if (a >= 'a' && a <= 'z') a = (u16)(a - 32);
        if (b >= 'a' && b <= 'z') b = (u16)(b - 32);
        if (a != b) return false;
    }
    return entry_name[i] == wanted[i];
}

u8 fat_next_entry(u16* name_out, u8 any) {
    CoreVolume& v = vol();
    u8 buffer[SECTOR_BYTES];
    if (v.scan.offset >= SECTOR_BYTES) return FS_FAILED;
    if (read_folder_sector(v.scan.sector, buffer, current_disk) != 0) return FS_FAILED;
    for (;;) {
        if (v.scan.offset >= SECTOR_BYTES) return FS_FAILED;
        const u8* slot = buffer + v.scan.offset;
        if (slot[0] == ENTRY_END) return FS_FAILED;
        bool named = false;
        if (slot[0] != ENTRY_DELETED) {
            const ScanPosition start = v.scan;
            if (slot[DIR_ATTR] == ATTR_LONG_NAME) {
                RunResult r = assemble_long_name(buffer);
                if (r == RunResult::end) return FS_FAILED;
                // A dropped run leaves the scan on a slot not yet examined.
                if (r == RunResult::dropped) continue;
                slot = buffer + v.scan.offset;
                named = !assembly_overflow;
            }
            u8 attr = slot[DIR_ATTR];
            CORE[0].entry_attr = attr;
            memcpy(CORE[0].entry_copy, slot, ENTRY_BYTES);
            if (kind_fits(attr, any)) {
                v.entry_sector = v.scan.sector;
                v.entry_offset = v.scan.offset;
                v.entry_cluster = dir_first_cluster(slot);
                entry_long_named = named;
                entry_start = start;
                if (named) {
                    utf16_copy(assembly + assembly_start, name_out);
                    v.entry_size = get_u32(slot + DIR_SIZE);
                } else {
                    fat_decode_short_name(slot, name_out);
                    if (CORE[0].search_attr == SEARCH_FILE && v.component_kind == SEARCH_FILE)
                        v.entry_size = get_u32(slot + DIR_SIZE);
                }
                fat_advance_slot(buffer);
                return FS_OK;
            }
        }
        v.entry_sector = v.scan.sector;
        v.entry_offset = v.scan.offset;
        if (fat_advance_slot(buffer) != FS_OK) return FS_FAILED;
    }
}

namespace {

// Entries of one name key tried before a folder is searched slot by slot:
// more means a damaged folder or a run of hash collisions.
constexpr u32 INDEX_CANDIDATES = 16;
// What find_indexed reports when the index cannot answer.
constexpr u8 NOT_INDEXED = 254;

// The entry named name, found through the folder's index from the folder's
// first slot: the same entry, with the same scan state after it, as a search
// slot by slot finds.
u8 find_indexed(u16* name, u16* decoded) {
    CoreVolume& v = vol();
    const ScanPosition start = v.scan;
    if (start.offset != 0 || start.steps != 0) return NOT_INDEXED;
    FolderIndex* index = fat_folder_index(start);
    if (index == nullptr) return NOT_INDEXED;
    u32 slots[INDEX_CANDIDATES];
    u32 n = folder_index_names(index, utf16_upcase_hash(name), slots, INDEX_CANDIDATES);
    if (n > INDEX_CANDIDATES) return NOT_INDEXED;
    for (u32 i = 0; i < n; i++) {
        v.scan = fat_slot_position(index, start, slots[i]);
        u8 r = fat_next_entry(decoded, 1);
        if (r == FS_OK && fat_slot_number(entry_start) != slots[i]) r = FS_FAILED;
        if (r != FS_OK) {
            // The folder is not what the index says: search it slot by slot.
            folder_index_discard(index);
            v.scan = start;
            return NOT_INDEXED;
        }
        if (kind_fits(CORE[0].entry_attr, 0) && fat_names_equal(decoded, name, entry_long_named)) return FS_OK;
    }
    return FS_FAILED;
}

}  // namespace

u8 fat_find_in_folder(u16* name) {
    u16 decoded[PATH_UNITS];
    if (name[0] == 0) return FS_FAILED;
    u8 r = find_indexed(name, decoded);
    if (r != NOT_INDEXED) return r;
    for (;;) {
        if (fat_next_entry(decoded, 0) != FS_OK) return FS_FAILED;
        if (fat_names_equal(decoded, name, entry_long_named)) return FS_OK;
    }
}

u8 fat_lookup(const u16* path) {
    // Measure without trusting the text to fit the working copy.
    u32 units = 0;
    while (path[units] != 0) {
        if (++units >= PATH_UNITS) return FS_LOOKUP_TOO_LONG;
    }
    utf16_copy(path, path_copy);
    utf16_upper_ascii(path_copy);
    u16 u0 = path_copy[0];
    u16 u1 = u0 ? path_copy[1] : 0;
    u32 pos;
    u8 disk;
    CoreVolume& r0 = CORE[0];
    bool drive_form = ((u0 >= 'A' && u0 <= 'Z') || (u0 & 0xFF) >= 0x80) && u1 == ':';
    if (drive_form) {
        // 'X:name' names no starting folder: refused.
        if (path_copy[2] != '\\') return FS_FAILED;
        disk = letter_disk_id(u0);
        if (disk >= MAX_DISKS || !volume_is_mounted(disk)) return FS_FAILED;
        current_disk = disk;
        pos = 3;
        fat_scan_root();
    } else {
        utf16_upper_ascii(r0.current_folder);
        disk = letter_disk_id(r0.current_folder[0]);
        if (disk >= MAX_DISKS || !volume_is_mounted(disk)) return FS_FAILED;
        current_disk = disk;
        if (u0 == '\\') {
            pos = 1;
            fat_scan_root();
        } else {
            if (units * 2 + utf16_byte_length(r0.current_folder) > PATH_UNITS * 2) return FS_LOOKUP_TOO_LONG;
            pos = 0;
            if (r0.in_subfolder == 0) {
                fat_scan_root();
            } else {
                if (!fat_is_data_cluster(r0.folder_cluster)) return FS_FAILED;
                fat_scan_cluster(r0.folder_cluster);
            }
            vol().scan.in_subfolder = r0.in_subfolder;
        }
    }
    CoreVolume& v = vol();
    v.parent_cluster = v.scan.cluster;
    if (path_copy[pos] == 0) return FS_OK;

    for (;;) {
        u32 n = 0;
        while (path_copy[pos] != 0 && path_copy[pos] != '\\') component[n++] = path_copy[pos++];
        component[n] = 0;
        bool last = path_copy[pos] == 0;
        if (last)
            v.component_kind = r0.search_attr == SEARCH_FILE ? SEARCH_FILE : SEARCH_FOLDER;
        else {
            v.component_kind = SEARCH_FOLDER;
            pos += 1;
        }
        if (fat_find_in_folder(component) != FS_OK) return FS_FAILED;
        if (v.component_kind == SEARCH_FOLDER && v.scan.in_subfolder == 0) v.scan.in_subfolder = 1;
        if (last) return FS_OK;
        if (!descend()) return FS_FAILED;
    }
}
