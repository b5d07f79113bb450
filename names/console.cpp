// Console text: the program's messages are UTF-8; a GBK console gets them in
// code page 936.
#include <cstdarg>
#include <cstdio>

#include "disk/platform.h"
#include "names/names.h"

namespace {

int forced_encoding = CONSOLE_FOLLOW_LOCALE;
int locale_is_gbk = -1;  // asked of the platform once
// Where the library's own lines go; null: console_print.
void (*library_output)(const char* utf8) = nullptr;

// The longest console_printf line kept; the driver's lines are far shorter.
constexpr u32 PRINTF_BYTES = 4096;
// Output is converted and written in pieces of this size.
constexpr u32 PIECE_BYTES = 512;

bool console_is_gbk() {
    if (forced_encoding != CONSOLE_FOLLOW_LOCALE) return forced_encoding == CONSOLE_GBK;
    if (locale_is_gbk < 0) locale_is_gbk = plat_console_is_gbk() ? 1 : 0;
    return locale_is_gbk == 1;
}

void print_as_gbk(const char* utf8) {
    char piece[PIECE_BYTES];
    u32 n = 0;
    const char* s = utf8;
    while (*s != 0) {
        u32 cp;
        int used = utf8_decode_one(s, &cp);
        if (used < 0) {
            piece[n++] = '?';
            s += 1;
        } else {
            s += used;
            u16 code = cp < 0x80 || cp > 0xFFFF ? 0 : unicode_to_gbk((u16)cp);
            if (cp < 0x80) {
                piece[n++] = (char)cp;
            } else if (code != 0) {
                piece[n++] = (char)(code >> 8);
                piece[n++] = (char)code;
            } else {
                piece[n++] = '?';
            }
        }
        if (n + 2 > PIECE_BYTES) {
            fwrite(piece, 1, n, stdout);
            n = 0;
        }
    }
    if (n != 0) fwrite(piece, 1, n, stdout);
}

}  // namespace

void console_set_encoding(int encoding) { forced_encoding = encoding; }

void console_print(const char* utf8) {
    if (console_is_gbk())
        print_as_gbk(utf8);
    else
        fputs(utf8, stdout);
    // Prompts end without a newline and are followed by input.
    fflush(stdout);
}

namespace {

// Formats a line into `line` (PRINTF_BYTES); false when nothing can be printed.
bool format_line(char* line, const char* format, va_list args) {
    int wanted = vsnprintf(line, PRINTF_BYTES, format, args);
    if (wanted < 0) return false;
    if ((u32)wanted >= PRINTF_BYTES) {
        // Cut: drop a character the cut left incomplete.
        u32 i = PRINTF_BYTES - 1;
        for (u32 back = 0; back < 3 && i > 0 && ((u8)line[i - 1] & 0xC0) == 0x80; back++) i--;
        u32 cp;
        if (i > 0 && (u8)line[i - 1] >= 0xC0 && utf8_decode_one(line + i - 1, &cp) < 0) line[i - 1] = 0;
    }
    return true;
}

}  // namespace

void console_printf(const char* format, ...) {
    char line[PRINTF_BYTES];
    va_list args;
    va_start(args, format);
    bool ok = format_line(line, format, args);
    va_end(args);
    if (ok) console_print(line);
}

void set_library_output(void (*output)(const char* utf8)) { library_output = output; }

void library_print(const char* utf8) {
    if (library_output)
        library_output(utf8);
    else
        console_print(utf8);
}

void library_printf(const char* format, ...) {
    char line[PRINTF_BYTES];
    va_list args;
    va_start(args, format);
    bool ok = format_line(line, format, args);
    va_end(args);
    if (ok) library_print(line);
}

int console_to_unicode(const char* console_text, u16* out, u32 out_units) {
    if (!console_is_gbk()) return utf8_to_utf16(console_text, out, out_units);
    if (out_units == 0) return -1;
    const u8* s = (const u8*)console_text;
    u32 n = 0;
    while (*s != 0) {
        u16 unit;
        u32 step = 1;
        if (*s < 0x80) {
            unit = *s;
        } else {
            if (*s == 0x80 || *s == 0xFF || s[1] == 0) break;
            u16 code = (u16)(s[0] * 256 + s[1]);
            unit = gbk_to_unicode(code);
            if (unicode_to_gbk(unit) != code) break;  // not a code of the code page
            step = 2;
        }
        if (n + 2 > out_units) break;
        out[n++] = unit;
        s += step;
    }
    if (*s != 0) {
        out[0] = 0;
        return -1;
    }
    out[n] = 0;
    return (int)n;
}

const char* unicode_for_console(const u16* text, char* out, u32 out_bytes) {
    if (out_bytes == 0) return out;
    u32 n = 0;
    for (u32 i = 0; text[i] != 0;) {
        u32 cp;
        i += utf16_decode_one(text + i, &cp);
        char bytes[4];
        u32 count = utf8_encode_one(cp, bytes);
        if (n + count + 1 > out_bytes) break;
        for (u32 k = 0; k < count; k++) out[n++] = bytes[k];
    }
    out[n] = 0;
    return out;
}

bool console_can_show_path(const u16* path) {
    if (!console_is_gbk()) return true;
    u32 bytes = 0;
    u32 start = path[0] != 0 && path[1] == ':' && path[2] == '\\' ? 3 : 0;
    for (u32 i = 0; path[i] != 0; i++) {
        u16 u = path[i];
        if (u >= 0x80 && unicode_to_gbk(u) == 0) return false;
        if (i >= start) bytes += u < 0x80 ? 1 : 2;
    }
    return bytes <= CONSOLE_GBK_PATH_BYTES;
}
