// JSON and text forms of entries.
#include <cstdio>

#include "tools/tool.h"

namespace tool {

std::string json_string(const std::string& text) {
    std::string r = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': r += "\\\""; break;
            case '\\': r += "\\\\"; break;
            case '\n': r += "\\n"; break;
            case '\r': r += "\\r"; break;
            case '\t': r += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    r += buf;
                } else {
                    r += (char)c;  // UTF-8 passes through
                }
        }
    }
    return r + "\"";
}

std::string mtime_text(const FsTime& t) {
    char buf[40];
    // The year is taken modulo 10000 so it always prints as four digits: year 12345 prints as
    // 2345.
    snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", (unsigned)t.year % 10000, (unsigned)t.month,
             (unsigned)t.day, (unsigned)t.hour, (unsigned)t.minute, (unsigned)t.second);
    return buf;
}

std::string stamp_text(const FsTime& t) {
    char buf[80];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%02u", (unsigned)t.year % 10000, (unsigned)t.month,
             (unsigned)t.day, (unsigned)t.hour, (unsigned)t.minute, (unsigned)t.second,
             (unsigned)(t.nanoseconds / 10000000u));
    std::string r = buf;
    if (t.zone_known) {
        // The offset is in minutes; -330 prints as UTC-05:30.
        int minutes = t.utc_offset < 0 ? -t.utc_offset : t.utc_offset;
        snprintf(buf, sizeof buf, ", written at UTC%c%02d:%02d", t.utc_offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
        r += buf;
    }
    return r;
}

// Seconds since 1970, to the hundredth.
std::string epoch_text(const FsTime& t) {
    char buf[40];
    int64_t s = t.seconds;
    unsigned hundredths = t.nanoseconds / 10000000u;
    // A moment before 1970 counts its hundredths down from the second after.
    if (s < 0 && hundredths > 0) {
        // For s = -2 and 25 hundredths, the moment is -1.75 seconds: -(s + 1) gives 1 and 100 - 25
        // gives 75, printed as "-1.75".
        snprintf(buf, sizeof buf, "-%lld.%02u", (long long)(-(s + 1)), 100 - hundredths);
    } else {
        snprintf(buf, sizeof buf, "%lld.%02u", (long long)s, hundredths);
    }
    return buf;
}

// Each set bit replaces its dash: attr 0x21 gives "-ar--".
std::string attr_text(uint8_t attr) {
    std::string r = "-----";
    if (attr & 0x10) r[0] = 'd';
    if (attr & 0x20) r[1] = 'a';
    if (attr & 0x01) r[2] = 'r';
    if (attr & 0x02) r[3] = 'h';
    if (attr & 0x04) r[4] = 's';
    return r;
}

// Eight columns with letters at fixed places, so attr 0x21 gives "  A    R"; bit 0x10 is not
// shown.
std::string attrib_columns(uint8_t attr) {
    std::string r(8, ' ');
    if (attr & 0x20) r[2] = 'A';
    if (attr & 0x04) r[5] = 'S';
    if (attr & 0x02) r[6] = 'H';
    if (attr & 0x01) r[7] = 'R';
    return r;
}

// Letters may come in any case and order, and repeats are allowed; an empty string gives 0 and
// true, and any other character gives false with bits holding what was read so far.
bool parse_attrib_letters(const std::string& letters, uint8_t& bits) {
    bits = 0;
    for (char c : letters) {
        switch (c) {
            case 'a': case 'A': bits |= 0x20; break;
            case 's': case 'S': bits |= 0x04; break;
            case 'h': case 'H': bits |= 0x02; break;
            case 'r': case 'R': bits |= 0x01; break;
            default: return false;
        }
    }
    return true;
}

std::string json_entry(const Entry& e) {
    // A folder's size is always 0; attr is a decimal number and mtime_epoch a bare number, not a
    // string.
    return "{\"path\": " + json_string(e.path.display()) + ", \"type\": " + (e.folder ? "\"dir\"" : "\"file\"") +
           ", \"size\": " + std::to_string(e.folder ? 0 : e.size) + ", \"attr\": " + std::to_string(e.attr) +
           ", \"mtime\": " + json_string(mtime_text(e.info.modified)) + ", \"mtime_epoch\": " +
           epoch_text(e.info.modified) + "}";
}

}  // namespace tool
