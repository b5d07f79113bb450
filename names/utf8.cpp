// UTF-8 to library text and back.
#include "names/names.h"

// Returns the number of bytes used, or -1. The lead byte fixes the sequence length and the value
// bits it carries; each continuation byte then shifts in six more bits.
int utf8_decode_one(const char* utf8, u32* code_point) {
    const u8* s = (const u8*)utf8;
    u8 b = s[0];
    if (b < 0x80) {
        *code_point = b;
        return 1;
    }
    u32 cp;
    int extra;
    u32 min;
    if (b >= 0xC2 && b <= 0xDF) {
        cp = b & 0x1F;
        extra = 1;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        cp = b & 0x0F;
        extra = 2;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        cp = b & 0x07;
        extra = 3;
        min = 0x10000;
    } else {
        return -1;  // continuation byte, 0xC0/0xC1 (always overlong) or 0xF5 and up
    }
    for (int k = 1; k <= extra; k++) {
        // A NUL is no continuation byte, so a cut sequence stops here.
        if ((s[k] & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (s[k] & 0x3F);
    }
    // Rejects overlong forms, values beyond U+10FFFF and surrogates. For example, E0 80 80 decodes
    // to 0, below min 0x800, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    *code_point = cp;
    return extra + 1;
}

// Returns the units written, not counting the terminator. On -1 with out_units above zero, out is
// left as empty text.
int utf8_to_utf16(const char* utf8, u16* out, u32 out_units) {
    if (out_units == 0) return -1;
    u32 n = 0;
    const char* s = utf8;
    while (*s != 0) {
        u32 cp;
        int used = utf8_decode_one(s, &cp);
        if (used < 0) {
            out[0] = 0;
            return -1;
        }
        u32 need = cp >= 0x10000 ? 2 : 1;
        // The +1 keeps room for the terminator written at the end.
        if (n + need + 1 > out_units) {
            out[0] = 0;
            return -1;
        }
        if (need == 2) {
            // For example, U+1F600 leaves 0xF600. 0xF600>>10 is 0x3D, giving the unit 0xD83D;
            // 0xF600&0x3FF is 0x200, giving 0xDC00+0x200=0xDE00.
            cp -= 0x10000;
            out[n++] = (u16)(0xD800 + (cp >> 10));
            out[n++] = (u16)(0xDC00 + (cp & 0x3FF));
        } else {
            out[n++] = (u16)cp;
        }
        s += used;
    }
    out[n] = 0;
    return (int)n;
}

u32 utf16_decode_one(const u16* text, u32* code_point) {
    u16 u = text[0];
    if (u >= 0xD800 && u <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
        *code_point = 0x10000 + ((u32)(u - 0xD800) << 10) + (text[1] - 0xDC00);
        return 2;
    }
    *code_point = (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u;
    return 1;
}

u32 utf8_encode_one(u32 cp, char* out) {
    u8* o = (u8*)out;
    if (cp < 0x80) {
        o[0] = (u8)cp;
        return 1;
    }
    if (cp < 0x800) {
        o[0] = (u8)(0xC0 | (cp >> 6));
        o[1] = (u8)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = (u8)(0xE0 | (cp >> 12));
        o[1] = (u8)(0x80 | ((cp >> 6) & 0x3F));
        o[2] = (u8)(0x80 | (cp & 0x3F));
        return 3;
    }
    // Reached for every cp of 0x10000 and above. The caller passes only values from
    // utf16_decode_one, which stay at or below 0x10FFFF.
    o[0] = (u8)(0xF0 | (cp >> 18));
    o[1] = (u8)(0x80 | ((cp >> 12) & 0x3F));
    o[2] = (u8)(0x80 | ((cp >> 6) & 0x3F));
    o[3] = (u8)(0x80 | (cp & 0x3F));
    return 4;
}

int utf16_to_utf8(const u16* text, char* out, u32 out_bytes) {
    if (out_bytes == 0) return -1;
    u32 n = 0;
    for (u32 i = 0; text[i] != 0;) {
        u32 cp;
        i += utf16_decode_one(text + i, &cp);
        char bytes[4];
        u32 count = utf8_encode_one(cp, bytes);
        // The check is made before anything is copied, keeping one byte for the terminator. A
        // refused conversion leaves out as empty text.
        if (n + count + 1 > out_bytes) {
            out[0] = 0;
            return -1;
        }
        for (u32 k = 0; k < count; k++) out[n++] = bytes[k];
    }
    out[n] = 0;
    return (int)n;
}
