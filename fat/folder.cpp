// FAT folders as the engine reads them: entries from 32-byte slots,
// assembling long names, finding a name (through the folder's index where
// there is one) and the information of an entry.
#include "api/fs.h"

#include <cstring>

#include "fat/fat.h"
#include "names/names.h"

namespace {

// The pieces of a long name as a scan meets them: the piece flagged last
// first, then its ordinals down to 1, every piece with the checksum of the
// short entry that follows piece 1. Anything else breaks the run: its pieces
// are passed over, and a short entry after them shows its 8.3 name.
struct LongName {
    static constexpr u32 PIECES_MAX = 20;  // 255 units in pieces of 13
    u16 text[PIECES_MAX * LFN_UNITS + 1];
    bool open = false;
    u32 expected = 0;  // the ordinal the next piece must carry; 0 once complete
    u8 checksum = 0;
    u32 units = 0;     // the name's length, from its last piece
    FolderCursor start;

    // Takes one long-name slot at cursor p.
    void take(const u8* slot, const FolderCursor& p) {
        u8 ordinal = slot[LFN_ORDINAL] & (u8)~LFN_LAST;
        bool last = (slot[LFN_ORDINAL] & LFN_LAST) != 0;
        if (last && ordinal >= 1 && ordinal <= PIECES_MAX) {
            // A new run; one still open was an orphan.
            open = true;
            checksum = slot[LFN_CHECKSUM];
            start = p;
            units = (ordinal - 1) * LFN_UNITS;
            for (u32 k = 0; k < LFN_UNITS && get_u16(slot + LFN_UNIT_OFFSETS[k]) != 0; k++) units++;
        } else if (!(open && !last && ordinal == expected && ordinal >= 1 && slot[LFN_CHECKSUM] == checksum)) {
            open = false;
            return;
        }
        for (u32 k = 0; k < LFN_UNITS; k++) text[(ordinal - 1) * LFN_UNITS + k] = get_u16(slot + LFN_UNIT_OFFSETS[k]);
        expected = ordinal - 1;
    }
    // True when the run is whole and names the short entry.
    bool names(const u8* short_entry) const {
        return open && expected == 0 && units >= 1 && units <= NAME_UNITS_MAX &&
               fat_lfn_checksum(short_entry + DIR_NAME) == checksum;
    }
};

// Decodes one part of an 8.3 name through the OEM code page; the case flag
// lowers its letters through the page's own case pairs, as other systems
// show such names.
u32 decode_part(const u8* bytes, u32 count, bool lower, u16* out) {
    u32 n = oem_decode(bytes, count, out);
    if (lower)
        for (u32 i = 0; i < n; i++) out[i] = oem_lower(out[i]);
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

// Whether an entry of attribute attr is the kind wanted.
bool kind_fits(u8 attr, Want want) {
    if (want == Want::folder) return (attr & ATTR_DIRECTORY) != 0 && (attr & ATTR_VOLUME_ID) == 0;
    return (attr & (ATTR_DIRECTORY | ATTR_VOLUME_ID)) == 0;
}

// Entries of one name key tried before a folder is searched slot by slot:
// more means a damaged folder or a run of hash collisions.
constexpr u32 INDEX_CANDIDATES = 16;
// What find_indexed reports when the index cannot answer.
constexpr u8 NOT_INDEXED = 254;

// The entry named name, found through the folder's index: the same entry a
// search slot by slot finds.
Result find_indexed(Volume& v, const FolderRef& folder, const u16* name, Want want, EntryRef& out, u16* decoded) {
    FolderIndex* index = fat_folder_index(v, folder.start);
    if (index == nullptr) return NOT_INDEXED;
    u32 slots[INDEX_CANDIDATES];
    u32 n = folder_index_names(index, utf16_upcase_hash(name), slots, INDEX_CANDIDATES);
    if (n > INDEX_CANDIDATES) return NOT_INDEXED;
    for (u32 i = 0; i < n; i++) {
        FolderCursor p = fat_slot_position(v, index, folder.start, slots[i]);
        Result r = fat_next_slot_entry(v, folder, p, out, decoded);
        if (r.ok() && fat_slot_number(v, out.start) != slots[i]) r = FS_FAILED;
        if (!r.ok()) {
            // The folder is not what the index says: search it slot by slot.
            folder_index_discard(index);
            return NOT_INDEXED;
        }
        if (kind_fits(out.attr, want) && fat_names_equal(decoded, name, out.long_named)) return FS_OK;
    }
    return FS_FAILED;
}

}  // namespace

void fat_decode_short_name(const u8* slot, u16* name_out) {
    u8 base[DIR_BASE_BYTES];
    for (u32 i = 0; i < DIR_BASE_BYTES; i++) base[i] = slot[DIR_NAME + i];
    if (base[0] == ENTRY_E5_STAND_IN) base[0] = ENTRY_DELETED;
    bool lower_base = (slot[DIR_CASE] & CASE_LOWER_BASE) != 0, lower_ext = (slot[DIR_CASE] & CASE_LOWER_EXT) != 0;
    bool cut;
    u32 n = decode_part(base, part_length(base, DIR_BASE_BYTES, cut), lower_base, name_out);
    name_out[n] = 0;
    if (cut) return;
    u32 ext = part_length(slot + DIR_EXT, DIR_EXT_BYTES, cut);
    if (ext == 0) return;
    name_out[n++] = '.';
    decode_part(slot + DIR_EXT, ext, lower_ext, name_out + n);
}

bool fat_names_equal(const u16* entry_name, const u16* wanted, bool long_named) {
    if (long_named) return utf16_equal_upcase(entry_name, wanted);
    // An 8.3 name compares as the code page's case pairs fold it.
    u32 i = 0;
    for (; entry_name[i] != 0 && wanted[i] != 0; i++)
        if (oem_upper(entry_name[i]) != oem_upper(wanted[i])) return false;
    return entry_name[i] == wanted[i];
}

bool fat_live_short(const u8* slot) {
    return slot[0] != ENTRY_END && slot[0] != ENTRY_DELETED && slot[DIR_ATTR] != ATTR_LONG_NAME &&
           (slot[DIR_ATTR] & ATTR_VOLUME_ID) == 0;
}

namespace {

// The folder's entries end at the cursor's slot (an end marker): FS_FAILED,
// or FS_DAMAGED when the cluster holding it is marked free in the FAT (it
// may be another file's by now, and what the folder held is not known).
Result folder_ends(Volume& v, FolderCursor& p) {
    if (fat_in_root_region(v, p) || fat_entry_kind(v, fat_next_cluster(v, p.cluster)) != FAT_ENTRY_FREE) return FS_FAILED;
    p.offset = SECTOR_BYTES;
    p.damaged = 1;
    return FS_DAMAGED;
}

}  // namespace

Result fat_next_slot_entry(Volume& v, const FolderRef& folder, FolderCursor& p, EntryRef& out, u16* name) {
    u8 buffer[SECTOR_BYTES];
    // A cursor past the folder's last slot: the folder ended there, or its
    // chain was found damaged.
    if (p.offset >= SECTOR_BYTES) return p.damaged ? FS_DAMAGED : FS_FAILED;
    TRY(read_folder_sector(p.sector, buffer, v.disk));
    LongName run;
    for (;;) {
        if (p.offset >= SECTOR_BYTES) return FS_FAILED;
        const u8* slot = buffer + p.offset;
        if (slot[0] == ENTRY_END) return folder_ends(v, p);
        if (slot[0] == ENTRY_DELETED) {
            run.open = false;
        } else if (slot[DIR_ATTR] == ATTR_LONG_NAME) {
            run.take(slot, p);
        } else {
            bool named = run.names(slot);
            out.folder = folder;
            out.start = named ? run.start : p;
            out.at = p;
            out.place = EntryPlace{{p.sector, 0, 0}, 1, p.offset, 1};
            out.attr = slot[DIR_ATTR];
            out.long_named = named;
            out.contiguous = 0;
            out.first_cluster = dir_first_cluster(slot);
            out.size = out.valid_size = get_u32(slot + DIR_SIZE);
            memset(out.raw, 0, sizeof out.raw);
            memcpy(out.raw, slot, ENTRY_BYTES);
            if (named) {
                memcpy(name, run.text, run.units * sizeof(u16));
                name[run.units] = 0;
            } else {
                fat_decode_short_name(slot, name);
            }
            // The cursor goes on past the entry. What lies beyond (the
            // folder's end, or damage) is met by the next call.
            Result r = fat_advance_slot(v, p, buffer);
            if (r == FS_IO_ERROR) return r;
            return FS_OK;
        }
        Result r = fat_advance_slot(v, p, buffer);
        // The end marker of the next slot (a chain's end leaves the cursor
        // past its last slot).
        if (r == FS_FAILED && p.offset < SECTOR_BYTES) return folder_ends(v, p);
        TRY(r);
    }
}

FolderRef fat_root_folder(Volume& v) {
    FolderRef f{};
    f.start = fat_folder_start(v, 0);
    f.is_root = 1;
    return f;
}

Result fat_open_folder(Volume& v, const EntryRef& entry, FolderRef& out) {
    if (!fat_is_data_cluster(v, entry.first_cluster)) return FS_FAILED;
    out = FolderRef{};
    out.start = fat_folder_start(v, entry.first_cluster);
    // A folder's first slot is its "." entry, naming its own cluster: one
    // that is not holds something else than the entry says (another file's
    // bytes, or a cluster the layout has moved). An indexed folder was
    // looked at when its index was built.
    if (folder_index_get(v.disk, fat_folder_key(v, out.start)) != nullptr) return FS_OK;
    u8 sector[SECTOR_BYTES];
    TRY(read_folder_sector(out.start.sector, sector, v.disk));
    if (memcmp(sector, ".          ", DIR_NAME_BYTES) != 0 || !(sector[DIR_ATTR] & ATTR_DIRECTORY) ||
        dir_first_cluster(sector) != entry.first_cluster)
        return FS_FAILED;
    return FS_OK;
}

Result fat_next_entry(Volume& v, const FolderRef& folder, FolderCursor& cursor, EntryRef& out, u16* name) {
    for (;;) {
        TRY(fat_next_slot_entry(v, folder, cursor, out, name));
        // Volume labels name the volume, not an entry of the folder.
        if (out.attr & ATTR_VOLUME_ID) continue;
        return FS_OK;
    }
}

Result fat_find(Volume& v, const FolderRef& folder, const u16* name, Want want, EntryRef& out) {
    u16 decoded[NAME_TEXT_UNITS];
    if (name[0] == 0) return FS_FAILED;
    Result r = find_indexed(v, folder, name, want, out, decoded);
    if (r != NOT_INDEXED) return r;
    FolderCursor p = folder.start;
    for (;;) {
        TRY(fat_next_slot_entry(v, folder, p, out, decoded));
        if (kind_fits(out.attr, want) && fat_names_equal(decoded, name, out.long_named)) return FS_OK;
    }
}

bool fat_same_name(Volume&, const EntryRef& entry, const u16* entry_name, const u16* wanted) {
    return fat_names_equal(entry_name, wanted, entry.long_named);
}

Result fat_folder_is_empty(Volume& v, const EntryRef& folder) {
    u8 buffer[SECTOR_BYTES];
    FolderCursor p = fat_folder_start(v, folder.first_cluster);
    TRY(disk_read(buffer, p.sector, v.disk, 1));
    static const char* const DOTS[2] = {".          ", "..         "};
    for (;;) {
        u8 first = buffer[p.offset];
        if (first == ENTRY_END) return FS_OK;
        // Slots 0 and 1 hold "." and ".."; a folder whose first slots hold
        // anything else in use is not empty.
        bool dot = p.steps == 0 && p.sector == cluster_to_sector(v, folder.first_cluster) && p.offset < 2 * ENTRY_BYTES &&
                   memcmp(buffer + p.offset, DOTS[p.offset / ENTRY_BYTES], DIR_NAME_BYTES) == 0;
        if (first != ENTRY_DELETED && !dot) return FS_FOLDER_NOT_EMPTY;
        // A folder that cannot be read to its end is not known to be empty.
        Result r = fat_advance_slot(v, p, buffer);
        if (r == FS_FAILED) return FS_OK;
        TRY(r);
    }
}

void fat_entry_info(Volume&, const EntryRef& entry, InfoFor what, FsEntryDetails* out) {
    const u8* e = entry.raw;
    // Local times to 2 seconds; the last access is a day.
    fat_stamp_read(get_u16(e + DIR_CREATE_DATE), get_u16(e + DIR_CREATE_TIME), &out->created);
    fat_stamp_read(get_u16(e + DIR_MODIFY_DATE), get_u16(e + DIR_MODIFY_TIME), &out->modified);
    fat_stamp_read(get_u16(e + DIR_ACCESS_DATE), 0, &out->accessed);
    out->attr = e[DIR_ATTR];
    // A file's size is its size field, whatever its attribute bits say;
    // folders and labels have none.
    bool file = what == InfoFor::file || (what == InfoFor::listing && !(e[DIR_ATTR] & (ATTR_DIRECTORY | ATTR_VOLUME_ID)));
    out->size = file ? get_u32(e + DIR_SIZE) : 0;
}
