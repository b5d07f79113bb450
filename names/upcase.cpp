// Upper-casing names as Windows and the exFAT format do: through an up-case
// table (by default the recommended one) rather than ASCII folding alone.
#include <cstring>

#include "names/names.h"

namespace {

u16 recommended_map[UPCASE_MAP_UNITS];
bool recommended_ready = false;

const u16* recommended() {
    if (!recommended_ready) {
        upcase_expand(upcase_table_compressed, UPCASE_TABLE_BYTES, recommended_map);
        recommended_ready = true;
    }
    return recommended_map;
}

}  // namespace

// Every unit starts out mapped to itself, so units the table never reaches up-case to themselves.
// An odd byte count, or a table that runs past UPCASE_MAP_UNITS, returns false and leaves map
// partly filled. A 0xFFFF unit followed by a count skips that many targets. For example, 0xFFFF,3
// at target 97 moves target to 100 and leaves 97..99 unchanged. A 0xFFFF in the last unit has no
// count after it, so it is stored as an ordinary mapping.
bool upcase_expand(const u8* table, u32 bytes, u16* map) {
    for (u32 i = 0; i < UPCASE_MAP_UNITS; i++) map[i] = (u16)i;
    if (bytes % 2 != 0) return false;
    u32 units = bytes / 2;
    u32 target = 0;
    for (u32 k = 0; k < units; k++) {
        u16 u = get_u16(table + 2 * k);
        if (u == 0xFFFF && k + 1 < units) {
            // A run of units that map to themselves.
            target += get_u16(table + 2 * (k + 1));
            k++;
        } else {
            if (target >= UPCASE_MAP_UNITS) return false;
            map[target++] = u;
        }
        if (target > UPCASE_MAP_UNITS) return false;
    }
    return true;
}

u16 upcase_unit(u16 unit) { return recommended()[unit]; }

u32 upcase_table_checksum(const u8* table, u32 bytes) {
    u32 sum = 0;
    // Rotates the sum right by one bit, then adds the byte. For example, a sum of 1 becomes
    // 0x80000000 plus the byte.
    for (u32 i = 0; i < bytes; i++) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + table[i];
    return sum;
}

bool utf16_equal_upcase(const u16* a, const u16* b) {
    const u16* map = recommended();
    u32 i = 0;
    // The loop stops at the first terminator in either text. The final compare then requires both
    // texts to end there, so a prefix never counts as equal.
    for (; a[i] != 0 && b[i] != 0; i++)
        if (map[a[i]] != map[b[i]]) return false;
    return a[i] == b[i];
}

u32 utf16_upcase_hash(const u16* text) {
    const u16* map = recommended();
    u32 h = 2166136261u;
    // FNV-1a's offset basis and prime are applied to whole up-cased units rather than bytes. Texts
    // equal under utf16_equal_upcase therefore hash alike.
    for (u32 i = 0; text[i] != 0; i++) h = (h ^ map[text[i]]) * 16777619u;
    return h;
}
