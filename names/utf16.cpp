// Helpers on library text (UTF-16LE units ended by a 0x0000 unit).
#include "names/names.h"

void utf16_copy(const u16* source, u16* destination) {
    u32 i = 0;
    while ((destination[i] = source[i]) != 0) i++;
}

// Copies at most capacity units, terminator included. If the terminator does not fit, the
// destination is left as empty text and the result is false. With capacity 3, "ab" fits as a,b,0
// but "abc" does not.
bool utf16_copy_bounded(const u16* source, u16* destination, u32 capacity) {
    if (capacity == 0) return false;
    for (u32 i = 0; i < capacity; i++) {
        destination[i] = source[i];
        if (source[i] == 0) return true;
    }
    destination[0] = 0;
    return false;
}

void utf16_append(u16* destination, const u16* source) {
    utf16_copy(source, destination + utf16_length(destination));
}

// Room is checked in full before anything is written, so a false result leaves the destination
// unchanged.
bool utf16_append_bounded(u16* destination, const u16* source, u32 capacity) {
    u32 start = 0;
    while (start < capacity && destination[start] != 0) start++;
    if (start == capacity) return false;  // destination itself is not a text of this size
    u32 n = 0;
    while (source[n] != 0) {
        // The source's units plus one terminator must fit after start. For example, with capacity
        // 5, destination "ab" (start 2) and source "cd": n stops at 2 and the copy fills 2..4.
        // With source "cde", n=2 gives 2+2+1=5, which is refused.
        if (start + n + 1 >= capacity) return false;
        n++;
    }
    for (u32 i = 0; i <= n; i++) destination[start + i] = source[i];
    return true;
}

u32 utf16_length(const u16* text) {
    u32 n = 0;
    while (text[n] != 0) n++;
    return n;
}

u32 utf16_byte_length(const u16* text) { return 2 * utf16_length(text); }

void utf16_upper_ascii(u16* text) {
    for (; *text != 0; text++)
        if (*text >= 'a' && *text <= 'z') *text = (u16)(*text - ('a' - 'A'));
}

bool has_backslash(const u16* text) {
    for (; *text != 0; text++)
        if (*text == '\\') return true;
    return false;
}

// Both inputs are upper-cased in place, so callers see their texts changed. Only ASCII a-z are
// folded.
bool utf16_equal_nocase(u16* a, u16* b) {
    utf16_upper_ascii(a);
    utf16_upper_ascii(b);
    u32 i = 0;
    for (; a[i] != 0 && a[i] == b[i]; i++) {
    }
    return a[i] == b[i];
}

void widen_bytes(const char* source, u16* destination) {
    u32 i = 0;
    // Casting through u8 keeps bytes 0x80..0xFF from sign-extending. Each byte becomes one unit of
    // value 0..255, with no UTF-8 decoding.
    for (; source[i] != 0; i++) destination[i] = (u8)source[i];
    destination[i] = 0;
}

void byte_append(char* destination, const char* source) {
    u32 start = byte_length(destination);
    u32 i = 0;
    while ((destination[start + i] = source[i]) != 0) i++;
}
