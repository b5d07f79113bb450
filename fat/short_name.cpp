// Names of new FAT entries: whether a name fits a plain 8.3 entry, the 8.3
// entry itself, and the short name generated for names stored with long-name
// entries.
#include <cstring>

#include "fat/fat.h"
#include "names/names.h"

namespace {

bool is_lower(u16 u) { return u >= 'a' && u <= 'z'; }
bool is_upper(u16 u) { return u >= 'A' && u <= 'Z'; }

// Bytes that may not stand in an 8.3 name (long names may hold them).
bool bad_short_byte(u8 b) {
    if (b < 0x20 || b == 0x7F) return true;
    switch (b) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '|': case '\\':
        case '+': case ',': case ';': case '=': case '[': case ']': case '.': case ' ':
            return true;
        default:
            return false;
    }
}

// Letter case of a run of units: bit 0 some lower, bit 1 some upper.
u8 case_mix(const u16* text, u32 count) {
    u8 mix = 0;
    for (u32 i = 0; i < count; i++) {
        if (is_lower(text[i])) mix |= 1;
        if (is_upper(text[i])) mix |= 2;
    }
    return mix;
}

u32 first_dot(const u16* name) {
    u32 i = 0;
    while (name[i] != 0 && (name[i] & 0xFF) != '.') i++;
    return i;
}

u8 upper_byte(u8 b) { return (u8)(b >= 'a' && b <= 'z' ? b - 32 : b); }

}  // namespace

namespace {

// Short names of one alias key checked before the folder is scanned.
constexpr u32 ALIAS_CANDIDATES = 16;
constexpr u8 NOT_INDEXED = 2;

bool same_short_name(const u8* slot, const u8* candidate) {
    u32 i = 0;
    while (i < DIR_NAME_BYTES && upper_byte(slot[DIR_NAME + i]) == upper_byte(candidate[i])) i++;
    return i == DIR_NAME_BYTES;
}

// fat_short_name_taken through the folder's index: 1 taken, 0 free,
// NOT_INDEXED when the index cannot tell.
u8 short_name_taken_indexed(Volume& v, const FolderRef& folder, const u8* candidate, u8* buffer) {
    FolderIndex* index = fat_folder_index(v, folder.start);
    if (index == nullptr) return NOT_INDEXED;
    u32 slots[ALIAS_CANDIDATES];
    u32 n = folder_index_aliases(index, fat_short_key(candidate), slots, ALIAS_CANDIDATES);
    if (n > ALIAS_CANDIDATES) return NOT_INDEXED;
    for (u32 i = 0; i < n; i++) {
        FolderCursor p = fat_slot_position(v, index, folder.start, slots[i]);
        if (!read_folder_sector(p.sector, buffer, v.disk).ok()) return NOT_INDEXED;
        const u8* slot = buffer + p.offset;
        if (!fat_live_short(slot)) {
            folder_index_discard(index);
            return NOT_INDEXED;
        }
        if (same_short_name(slot, candidate)) return 1;
    }
    return 0;
}

}  // namespace

bool fat_short_name_taken(Volume& v, const FolderRef& folder, const u8* candidate, u8* buffer) {
    u8 indexed = short_name_taken_indexed(v, folder, candidate, buffer);
    if (indexed != NOT_INDEXED) return indexed == 1;
    FolderCursor p = folder.start;
    // A sector that cannot be read ends the search; the failure ends the
    // operation (fat_make_short_name).
    if (!disk_read(buffer, p.sector, v.disk, 1).ok()) return false;
    for (;;) {
        const u8* slot = buffer + p.offset;
        if (slot[0] == ENTRY_END) return false;
        if (fat_live_short(slot) && same_short_name(slot, candidate)) return true;
        if (!fat_advance_slot(v, p, buffer).ok()) return false;
    }
}

namespace {

// The candidate short name of a base/extension stem with tail number n.
// The tail ends at byte 7; padding between a short base and the tail becomes
// '_', since readers that check 8.3 names (sleuthkit among them) pass over an
// entry whose base has a space before other characters, and with it a
// folder's whole contents. A two-byte character the tail cuts in half gives
// its first byte up to '_' (pairs: bit k set when one starts at byte k).
void put_tail(const u8* stem, u8 pairs, u32 n, u8* out) {
    memcpy(out, stem, DIR_NAME_BYTES);
    u32 pos = 7;
    do {
        u32 digit = n % 36;
        out[pos] = (u8)(digit < 10 ? '0' + digit : 'a' + digit - 10);
        n /= 36;
    } while (n != 0 && pos-- > 0);
    if (pos > 0 && (pairs & (1u << (pos - 1)))) out[pos - 1] = '_';
    for (u32 k = 0; k < pos; k++)
        if (out[k] == ' ') out[k] = '_';
}

// The bytes of one character of a generated short name in the OEM code
// page; a character the page cannot encode, or that would put a byte 8.3
// names may not hold into the entry, becomes '_'.
u32 short_char(u16 unit, u8* out) {
    u32 count = oem_encode(unit, out);
    for (u32 k = 0; k < count; k++)
        if (bad_short_byte(out[k])) count = 0;
    if (count == 0) {
        out[0] = '_';
        count = 1;
    }
    return count;
}

}  // namespace

u32 fat_slots_for_name(const u16* name) {
    u32 units = utf16_length(name);
    u32 n = (units + 12) / 13;
    u32 dot = first_dot(name);
    if (n == 1 && dot > 8) n = 2;
    bool needs_long = false;
    for (u32 i = 0; i < units; i++)
        if (name[i] & 0x8080) needs_long = true;
    if (n == 1 && !needs_long) {
        for (u32 i = 0; i < units; i++) {
            u16 u = name[i];
            // Units that read back differently from an 8.3 entry, or are not
            // valid there, keep the name in a long-name run.
            if ((u & 0xFF00) || u == ' ' || bad_short_byte((u8)u)) {
                if (!(u == '.' && i == dot)) needs_long = true;
            }
        }
        if (dot < units && units - dot - 1 > 3) needs_long = true;
        if (dot < units && units - dot - 1 == 0) needs_long = true;
        if (name[0] == '.') needs_long = true;
        // Lower case is kept by case flags only when a whole part is lower case.
        if (case_mix(name, dot) == 3) needs_long = true;
        if (dot < units && case_mix(name + dot + 1, units - dot - 1) == 3) needs_long = true;
    }
    return n == 1 && !needs_long ? 1 : n + 1;
}

void fat_build_short_entry(u8* entry, const u16* name, u32 cluster, u32 size, u8 attribute) {
    memset(entry + DIR_NAME, ' ', DIR_NAME_BYTES);
    u32 dot = first_dot(name);
    u8 flags = 0;
    if (case_mix(name, dot) == 1) flags |= CASE_LOWER_BASE;
    for (u32 i = 0; i < dot && i < DIR_BASE_BYTES; i++) entry[DIR_NAME + i] = upper_byte((u8)name[i]);
    if (name[dot] != 0) {
        const u16* ext = name + dot + 1;
        u32 len = 0;
        while (ext[len] != 0 && len < DIR_EXT_BYTES) {
            entry[DIR_EXT + len] = upper_byte((u8)ext[len]);
            len++;
        }
        if (case_mix(ext, len) == 1) flags |= CASE_LOWER_EXT;
    }
    entry[DIR_ATTR] = attribute;
    entry[DIR_CASE] = flags;
    dir_set_first_cluster(entry, cluster);
    put_u32(entry + DIR_SIZE, size);
}

namespace {

// The slots of a folder up to its first slot whose first two bytes are zero,
// slot 0 not counted: the first tail a generated short name tries.
u32 count_slots(Volume& v, const FolderRef& folder, u8* buffer) {
    if (FolderIndex* index = fat_folder_index(v, folder.start)) {
        // Slot 0 ending the folder counts nothing; else every slot up to the
        // first one whose first two bytes are zero counts but slot 0.
        IndexSlotState first = folder_index_slot(index, 0);
        return first == SLOT_END || first == SLOT_ZERO ? 0 : folder_index_next_end(index, 1, true) - 1;
    }
    FolderCursor p = folder.start;
    if (!disk_read(buffer, p.sector, v.disk, 1).ok()) return 0;
    u32 count = 0;
    if (buffer[p.offset] != ENTRY_END) {
        while (fat_advance_slot(v, p, buffer).ok()) count++;
    }
    return count;
}

}  // namespace

Result fat_make_short_name(Volume& v, const FolderRef& folder, const u16* name, u8* out) {
    u8 stem[DIR_NAME_BYTES];
    memset(stem, ' ', DIR_NAME_BYTES);
    u8 pairs = 0;
    u32 placed = 0;
    u32 i = 0;
    while (name[i] != 0 && name[i] != '.') {
        u8 bytes[2];
        u32 count = short_char(name[i], bytes);
        if (count == 2) pairs |= (u8)(1u << placed);
        for (u32 k = 0; k < count; k++) stem[placed++] = bytes[k];
        i++;
        if (placed >= 6) {
            // The tail overwrites byte 7; nothing spills into the extension.
            stem[placed] = '~';
            if (placed == 6) stem[7] = '1';
            break;
        }
    }
    // A name without a base still needs a first byte that is not a space.
    if (placed == 0) stem[0] = '_';
    while (name[i] != 0 && name[i] != '.') i++;
    if (name[i] != 0) {
        u32 len = 0;
        for (const u16* ext = name + i + 1; *ext != 0; ext++) {
            u8 bytes[2];
            u32 count = short_char(*ext, bytes);
            // A two-byte character is never cut at the end of the extension.
            if (len + count > DIR_EXT_BYTES) break;
            for (u32 k = 0; k < count; k++) stem[DIR_EXT + len++] = bytes[k];
        }
    }
    // A first byte of 0xE5 would mark the entry deleted; 0x05 stands for it.
    if (stem[0] == ENTRY_DELETED) stem[0] = ENTRY_E5_STAND_IN;

    // The slot count of the folder is the first tail tried; further tails
    // are tried until no live entry of the folder has the name.
    u8 buffer[SECTOR_BYTES];
    u32 n = count_slots(v, folder, buffer);
    for (u32 tries = 0; tries < 0x10000; tries++) {
        put_tail(stem, pairs, n + tries, out);
        if (!fat_short_name_taken(v, folder, out, buffer)) break;
    }
    out[DIR_NAME_BYTES] = 0;
    // A folder that could not be read may hold the name: nothing is written.
    return disk_io_error_seen() ? Result(FS_IO_ERROR) : Result(FS_OK);
}

u8 fat_lfn_checksum(const u8* short_name) {
    u8 sum = 0;
    for (u32 i = 0; i < DIR_NAME_BYTES; i++) sum = (u8)(((sum & 1) << 7) + (sum >> 1) + short_name[i]);
    return sum;
}
