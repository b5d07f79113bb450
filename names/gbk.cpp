// GBK (code page 936) to library text and back.
#include "names/names.h"

namespace {

constexpr u32 PATH_CHARS = 1000;

// Index of key in a table sorted by the chosen field, or GBK_TABLE_SIZE.
// At most 15 probes: 2^15 > 21,791.
template <bool by_unicode>
u32 search(const GbkPair* table, u16 key) {
    u32 lo = 0, hi = GBK_TABLE_SIZE;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        u16 probe = by_unicode ? table[mid].unicode : table[mid].gbk;
        if (probe == key) return mid;
        if (probe < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return GBK_TABLE_SIZE;
}

}  // namespace

u16 gbk_to_unicode(u16 code) {
    u32 i = search<false>(gbk_table, code);
    if (i < GBK_TABLE_SIZE) return gbk_table[i].unicode;
    // Stored little-endian, the exchanged code keeps the bytes in text order.
    return (u16)((code >> 8) | (code << 8));
}

u16 gbk_code_unicode(u16 code) {
    u32 i = search<false>(gbk_table, code);
    return i < GBK_TABLE_SIZE ? gbk_table[i].unicode : 0;
}

u16 unicode_to_gbk(u16 unicode) {
    if (unicode < 0x80) return 0;
    u32 i = search<true>(gbk_unicode_index, unicode);
    return i < GBK_TABLE_SIZE ? gbk_unicode_index[i].gbk : 0;
}

u16* path_to_unicode(const char* gbk_text, u16* out) {
    const u8* s = (const u8*)gbk_text;
    u32 n = 0;
    while (n < PATH_CHARS && s[0] != 0) {
        u8 b = s[0];
        if (b == '\\') {
            out[n++] = 0x005C;
            s += 1;
        } else if (s[1] == 0x0E || s[1] == 0x06) {
            // Thai and Arabic units that arrive already in UTF-16LE order.
            out[n++] = (u16)(b | (s[1] << 8));
            s += 2;
        } else if (b >= 0x80) {
            if (s[1] == 0) {
                // A lead byte cut off by the end of the text: keep the byte,
                // never read past the NUL.
                out[n++] = b;
                s += 1;
            } else {
                out[n++] = gbk_to_unicode((u16)(b * 256 + s[1]));
                s += 2;
            }
        } else {
            out[n++] = b;
            s += 1;
        }
    }
    out[n] = 0;
    return out;
}

u32 byte_length(const char* text) {
    u32 n = 0;
    while (text[n] != 0) n++;
    return n;
}

u32 unicode_to_gbk_text(const u16* text, char* out, u32 out_bytes) {
    if (out_bytes == 0) return 0;
    u32 n = 0;
    for (u32 i = 0; text[i] != 0; i++) {
        u16 u = text[i];
        u8 bytes[2];
        u32 count = 1;
        if (u < 0x80) {
            bytes[0] = (u8)u;
        } else if (u >= 0xD800 && u <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            bytes[0] = '?';  // one character beyond the code page
            i++;
        } else if (u16 code = unicode_to_gbk(u); code != 0) {
            bytes[0] = (u8)(code >> 8);
            bytes[1] = (u8)code;
            count = 2;
        } else {
            bytes[0] = '?';
        }
        if (n + count + 1 > out_bytes) break;  // never half a character
        for (u32 k = 0; k < count; k++) out[n++] = (char)bytes[k];
    }
    out[n] = 0;
    return n;
}
