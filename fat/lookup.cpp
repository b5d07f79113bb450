// FAT folders as the engine reads them: stepping through 32-byte slots,
// assembling long names, the kind filter and path lookup.
//
// A damaged volume never hangs a scan or sends it outside the volume: folder
// chains end at any value that is not a data cluster, and after as many
// cluster steps as the volume has clusters.
#include <cstring>

#include "fat/fat.h"
#include "names/names.h"

namespace {

constexpr u32 SLOT_BYTES = 32;
constexpr u8 SLOT_END = 0x00;
constexpr u8 SLOT_DELETED = 0xE5;

// Lookup working texts: 259 units and a terminator each.
u16 path_copy[PATH_UNITS];
u16 component[PATH_UNITS];
// Long names are assembled from the back: the text runs from assembly_start
// to the terminator in the last unit.
u16 assembly[PATH_UNITS];
u32 assembly_start;
bool assembly_overflow;
// Whether the entry fat_next_entry accepted last came with its long name.
bool entry_long_named = false;

CoreVolume& vol() { return CORE[current_disk]; }

bool in_root_region() { return vol().scan_in_subfolder == 0 && vol().fs_type == FS_FAT16; }

void read_scan_sector(u8* buffer) { read_folder_sector(vol().SectorNum, buffer, current_disk); }

bool slot_ends_folder(const u8* buffer, u32 offset) { return buffer[offset] == 0 && buffer[offset + 1] == 0; }

// The 13 unit positions of a long-name entry.
constexpr u8 LFN_UNIT_OFFSETS[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Puts the units of one long-name entry in front of the text collected.
// A run longer than the assembly area marks the text as unusable.
void prepend_lfn_units(const u8* slot) {
    u16 units[13];
    u32 n = 0;
    while (n < 13) {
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

// Byte 12 flags of a short entry: base or extension shown in lower case.
constexpr u8 CASE_LOWER_BASE = 0x08;
constexpr u8 CASE_LOWER_EXT = 0x10;

// 0x05 in the first byte of a name stands for a first byte of 0xE5, which
// would otherwise mark the entry deleted.
constexpr u8 FIRST_BYTE_E5 = 0x05;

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
        const u8* slot = buffer + v.OffsetNum;
        prepend_lfn_units(slot);
        v.entry_sector = v.SectorNum;
        v.entry_offset = v.OffsetNum;
        if (fat_advance_slot(buffer) == 255) return RunResult::end;
        slot = buffer + v.OffsetNum;
        // An end marker inside a run ends the folder; a deleted slot leaves
        // the run without its short entry.
        if (slot[0] == SLOT_END) return RunResult::end;
        if (slot[0] == SLOT_DELETED) return RunResult::dropped;
        u8 attr = slot[11];
        if (attr == ATTR_LONG_NAME) continue;
        if ((attr & ATTR_VOLUME_ID) == 0) return RunResult::named;
        // A volume label after the run: the run and the label are passed over.
        v.entry_sector = v.SectorNum;
        v.entry_offset = v.OffsetNum;
        if (fat_advance_slot(buffer) == 255) return RunResult::end;
        return RunResult::dropped;
    }
}

// Moves into the folder whose first cluster the last match found.
u8 descend() {
    CoreVolume& v = vol();
    if (!fat_is_data_cluster(v.entry_cluster)) return 255;
    fat_scan_cluster(v.entry_cluster);
    v.parent_cluster = v.ClusterNum;
    return 0;
}

}  // namespace

void fat_decode_short_name(const u8* slot, u16* name_out) {
    u8 base[8];
    for (u32 i = 0; i < 8; i++) base[i] = slot[i];
    if (base[0] == FIRST_BYTE_E5) base[0] = 0xE5;
    bool lower_base = (slot[12] & CASE_LOWER_BASE) != 0, lower_ext = (slot[12] & CASE_LOWER_EXT) != 0;
    bool cut;
    u32 n = decode_part(base, part_length(base, 8, cut), lower_base, name_out);
    if (cut) return;
    u32 ext = part_length(slot + 8, 3, cut);
    if (ext == 0) return;
    name_out[n++] = '.';
    decode_part(slot + 8, ext, lower_ext, name_out + n);
}

bool fat_entry_long_named() { return entry_long_named; }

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

bool fat_path_names_entry(const u16* path) {
    u32 start = 0;
    if (path[0] != 0 && path[1] == ':' && path[2] == '\\')
        start = 3;
    else if (path[0] == '\\')
        start = 1;
    return path[start] != 0;
}

void fat_scan_root() {
    CoreVolume& v = vol();
    if (v.fs_type == FS_FAT16) {
        v.SectorNum = v.root_start;
    } else {
        v.ClusterNum = v.root_cluster;
        v.SectorNum = fat_cluster_sector(v.root_cluster);
    }
    v.OffsetNum = 0;
    v.scan_in_subfolder = 0;
    v.scan_hops = 0;
}

void fat_scan_cluster(u32 cluster) {
    CoreVolume& v = vol();
    v.ClusterNum = cluster;
    v.SectorNum = fat_cluster_sector(cluster);
    v.OffsetNum = 0;
    v.scan_hops = 0;
}

bool fat_folder_continues(u32 value) { return fat_is_data_cluster(value) && vol().scan_hops < vol().cluster_count; }

u8 fat_advance_slot(u8* sector_buffer) {
    CoreVolume& v = vol();
    v.OffsetNum += SLOT_BYTES;
    if (v.OffsetNum < SECTOR_BYTES) return slot_ends_folder(sector_buffer, v.OffsetNum) ? 255 : 0;
    v.OffsetNum = SECTOR_BYTES;
    if (in_root_region()) {
        if (v.SectorNum + 1 >= v.root_start + v.root_sectors) return 255;
        v.SectorNum += 1;
    } else if (v.SectorNum - fat_cluster_sector(v.ClusterNum) + 1 < geometry[current_disk].sectors_per_cluster) {
        v.SectorNum += 1;
    } else {
        u32 next = fat_next_cluster(v.ClusterNum);
        // The scan stays on the folder's last sector, past its last slot.
        if (!fat_folder_continues(next)) return 255;
        v.scan_hops += 1;
        v.ClusterNum = next;
        v.SectorNum = fat_cluster_sector(next);
    }
    v.OffsetNum = 0;
    read_scan_sector(sector_buffer);
    return slot_ends_folder(sector_buffer, 0) ? 255 : 0;
}

u8 fat_next_entry(u16* name_out, u16* scratch, u8 any) {
    CoreVolume& v = vol();
    u8 buffer[SECTOR_BYTES];
    if (scratch) scratch[0] = 0;
    read_scan_sector(buffer);
    for (;;) {
        if (v.OffsetNum >= SECTOR_BYTES) return 255;
        const u8* slot = buffer + v.OffsetNum;
        if (slot[0] == SLOT_END) return 255;
        bool named = false;
        if (slot[0] != SLOT_DELETED) {
            if (slot[11] == ATTR_LONG_NAME) {
                RunResult r = assemble_long_name(buffer);
                if (r == RunResult::end) return 255;
                // A dropped run leaves the scan on a slot not yet examined.
                if (r == RunResult::dropped) continue;
                slot = buffer + v.OffsetNum;
                named = !assembly_overflow;
            }
            u8 attr = slot[11];
            CORE[0].entry_attr = attr;
            memcpy(CORE[0].entry_copy, slot, SLOT_BYTES);
            if (kind_fits(attr, any)) {
                v.entry_sector = v.SectorNum;
                v.entry_offset = v.OffsetNum;
                v.entry_cluster = ((u32)get_u16(slot + 20) << 16) | get_u16(slot + 26);
                entry_long_named = named;
                if (named) {
                    utf16_copy(assembly + assembly_start, name_out);
                    v.entry_size = get_u32(slot + 28);
                } else {
                    fat_decode_short_name(slot, name_out);
                    if (CORE[0].search_attr == SEARCH_FILE && v.component_kind == SEARCH_FILE)
                        v.entry_size = get_u32(slot + 28);
                }
                fat_advance_slot(buffer);
                return 0;
            }
        }
        v.entry_sector = v.SectorNum;
        v.entry_offset = v.OffsetNum;
        if (fat_advance_slot(buffer) == 255) return 255;
    }
}

u8 fat_find_in_folder(u16* name) {
    u16 decoded[PATH_UNITS];
    u16 scratch[8];
    if (name[0] == 0) return 255;
    for (;;) {
        if (fat_next_entry(decoded, scratch, 0) == 255) return 255;
        if (fat_names_equal(decoded, name, entry_long_named)) return 0;
    }
}

u8 fat_lookup(const u16* path) {
    // Measure without trusting the text to fit the working copy.
    u32 units = 0;
    while (path[units] != 0) {
        if (++units >= PATH_UNITS) return 250;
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
        if (path_copy[2] != '\\') return 255;
        disk = (u8)(u0 - 'C');
        if ((u16)(u0 - 'C') >= MAX_DISKS || !volume_is_mounted(disk)) return 255;
        current_disk = disk;
        pos = 3;
        fat_scan_root();
    } else {
        utf16_upper_ascii(r0.current_folder);
        u16 letter = r0.current_folder[0];
        if ((u16)(letter - 'C') >= MAX_DISKS || !volume_is_mounted((u8)(letter - 'C'))) return 255;
        current_disk = (u8)(letter - 'C');
        if (u0 == '\\') {
            pos = 1;
            fat_scan_root();
        } else {
            if (units * 2 + utf16_byte_length(r0.current_folder) > PATH_UNITS * 2) return 250;
            pos = 0;
            if (r0.in_subfolder == 0) {
                fat_scan_root();
            } else {
                if (!fat_is_data_cluster(r0.folder_cluster)) return 255;
                fat_scan_cluster(r0.folder_cluster);
            }
            vol().scan_in_subfolder = r0.in_subfolder;
        }
    }
    CoreVolume& v = vol();
    v.parent_cluster = v.ClusterNum;
    if (path_copy[pos] == 0) return 0;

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
        if (fat_find_in_folder(component) != 0) return 255;
        if (v.component_kind == SEARCH_FOLDER && v.scan_in_subfolder == 0) v.scan_in_subfolder = 1;
        if (last) return 0;
        if (descend() != 0) return 255;
    }
}
