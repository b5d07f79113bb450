// The OEM code page of 8.3 names: how their bytes of 0x80 and above read as
// characters, and how the characters of a generated short name are stored.
#include "disk/folder_index.h"
#include "names/names.h"

namespace {

constexpr u16 REPLACEMENT = 0xFFFD;

u16 codepage = OEM_DEFAULT_CODEPAGE;

const u16* single_byte_table() { return codepage == 437 ? oem_cp437_high : oem_cp850_high; }

bool gbk_lead(u8 b) { return b >= 0x81 && b <= 0xFE; }
bool gbk_trail(u8 b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

}  // namespace

bool oem_set_codepage(u16 page) {
    if (page != 936 && page != 437 && page != 850) return false;
    codepage = page;
    // 8.3 names read as other characters now: their name keys change.
    folder_index_reset();
    return true;
}

u16 oem_codepage() { return codepage; }

u32 oem_decode(const u8* bytes, u32 count, u16* out) {
    u32 n = 0;
    for (u32 i = 0; i < count; i++) {
        u8 b = bytes[i];
        if (b < 0x80) {
            out[n++] = b;
        } else if (codepage != 936) {
            out[n++] = single_byte_table()[b - 0x80];
        } else if (gbk_lead(b) && i + 1 < count && gbk_trail(bytes[i + 1])) {
            u16 u = gbk_code_unicode((u16)(b * 256 + bytes[i + 1]));
            out[n++] = u != 0 ? u : REPLACEMENT;
            i++;
        } else {
            // A lone lead byte, or one the code page leaves unassigned.
            out[n++] = REPLACEMENT;
        }
    }
    out[n] = 0;
    return n;
}

namespace {

// The index of a unit in the single-byte page's upper half, or -1.
int high_index(u16 unit) {
    const u16* table = single_byte_table();
    for (u32 k = 0; k < OEM_HIGH_BYTES; k++)
        if (table[k] == unit) return (int)k;
    return -1;
}

}  // namespace

u16 oem_lower(u16 unit) {
    if (unit < 0x80) return unit >= 'A' && unit <= 'Z' ? (u16)(unit + 32) : unit;
    if (codepage == 936 || high_index(unit) < 0) return unit;
    const u16* table = single_byte_table();
    for (u32 k = 0; k < OEM_HIGH_BYTES; k++)
        if (table[k] != unit && upcase_unit(table[k]) == unit) return table[k];
    return unit;
}

u16 oem_upper(u16 unit) {
    if (unit < 0x80) return unit >= 'a' && unit <= 'z' ? (u16)(unit - 32) : unit;
    if (codepage == 936 || high_index(unit) < 0) return unit;
    u16 up = upcase_unit(unit);
    return up != unit && high_index(up) >= 0 ? up : unit;
}

u32 oem_encode(u16 unit, u8* out) {
    if (unit < 0x80) {
        out[0] = (u8)unit;
        return 1;
    }
    if (codepage == 936) {
        u16 code = unicode_to_gbk(unit);
        if (code == 0) return 0;
        out[0] = (u8)(code >> 8);
        out[1] = (u8)code;
        return 2;
    }
    const u16* table = single_byte_table();
    for (u32 k = 0; k < OEM_HIGH_BYTES; k++) {
        if (table[k] == unit) {
            out[0] = (u8)(0x80 + k);
            return 1;
        }
    }
    return 0;
}
