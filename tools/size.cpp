// Sizes and serials from text.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/tool.h"

namespace tool {

// Reads leading decimal digits, then an optional unit. "4M" gives shift 20, which is 4194304
// bytes. "2s" counts 512-byte sectors, giving 1024 bytes. "4k" works too, because the unit letter
// is folded to upper case. On any failure it returns false and leaves bytes untouched.
bool parse_size(const std::string& text, uint64_t& bytes) {
    size_t i = 0;
    uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        uint64_t digit = (uint64_t)(text[i] - '0');
        // Rejects the text before n * 10 + digit could wrap past UINT64_MAX.
        if (n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
        i++;
    }
    // Text with no leading digit, such as "K" or "", is refused.
    if (i == 0) return false;
    std::string unit = text.substr(i);
    int shift = 0;
    if (unit.empty() || unit == "B" || unit == "b") {
        shift = 0;
    } else if (unit == "s") {
        shift = 9;  // 512-byte sectors
    } else {
        const char* units = "KMGT";
        const char* at = strchr(units, unit[0] & ~0x20);
        if (at == nullptr || unit[0] == 0) return false;
        std::string rest = unit.substr(1);
        if (!rest.empty() && rest != "B" && rest != "iB") return false;
        shift = 10 * (int)(at - units + 1);
    }
    // The shift must not push bits off the top. With T, n may be at most 16777215, so "16777216T"
    // is refused.
    if (n > (UINT64_MAX >> shift)) return false;
    bytes = n << shift;
    return true;
}

// Accepts "0x1234abcd", "1234abcd" or "1234-ABCD". The dash is dropped only at index 4 of a
// 9-character string, so "1234-ABCD" becomes 0x1234ABCD. reason is set before any check, so every
// false return carries text.
bool parse_serial(const std::string& text, uint32_t& serial, std::string& reason) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    // Also the familiar XXXX-XXXX form.
    if (t.size() == 9 && t[4] == '-') t.erase(4, 1);
    reason = "is not 1 to 8 hexadecimal digits or XXXX-XXXX";
    if (t.empty() || t.size() > 8) return false;
    uint32_t v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            d = (c | 0x20) - 'a' + 10;
        else
            return false;
        v = v << 4 | (uint32_t)d;
    }
    // The library reads 0 as "use the built-in serial", so a volume cannot be
    // given serial 0 through it.
    if (v == 0) {
        reason = "is refused: 0 stands for the library's built-in serial; give 1 to FFFFFFFF";
        return false;
    }
    serial = v;
    return true;
}

// Picks the largest unit not above the value, up to TiB, then rounds to tenths, halves up. For
// 1536 that is KiB, with tenths=(15360+512)/1024=15, giving "1.5 KiB". For 2048, tenths=20, giving
// "2 KiB" with no decimal.
std::string size_text(uint64_t bytes) {
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (u < 4 && bytes >= (1ull << (10 * (u + 1)))) u++;
    uint64_t unit = 1ull << (10 * u);
    char buf[48];
    uint64_t tenths = (bytes * 10 + unit / 2) / unit;
    if (tenths % 10 == 0)
        snprintf(buf, sizeof buf, "%llu %s", (unsigned long long)(tenths / 10), units[u]);
    else
        snprintf(buf, sizeof buf, "%llu.%llu %s", (unsigned long long)(tenths / 10), (unsigned long long)(tenths % 10),
                 units[u]);
    return buf;
}

}  // namespace tool
