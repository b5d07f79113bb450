// The clock as FAT date and time words.
#include <ctime>

#include "disk/core.h"
#include "disk/platform.h"

static bool clock_fixed = false;
static time_t fixed_time = 0;

void set_fixed_clock(int64_t epoch_seconds) {
    clock_fixed = true;
    fixed_time = (time_t)epoch_seconds;
}

void clear_fixed_clock() { clock_fixed = false; }

void fat_timestamp(u32* out) {
    time_t now = clock_fixed ? fixed_time : time(nullptr);
    fat_time_words((int64_t)now, out);
}

void fat_time_words(int64_t seconds, u32* out) {
    struct tm parts;
    // A fixed clock (reproducible images) is read in UTC so that the result
    // does not depend on the host's time zone; the host clock is local time.
    // A moment the system cannot place counts as before 1980.
    if (!plat_calendar(seconds, clock_fixed, &parts)) parts.tm_year = 0;
    // The seven year bits span 1980 to 2107; a clock outside them is held at
    // the nearest end instead of wrapping into a wrong year.
    int year_i = parts.tm_year + 1900;
    if (year_i < 1980) {
        year_i = 1980;
        parts.tm_mon = 0;
        parts.tm_mday = 1;
        parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    } else if (year_i > 2107) {
        year_i = 2107;
        parts.tm_mon = 11;
        parts.tm_mday = 31;
        parts.tm_hour = 23;
        parts.tm_min = 59;
        parts.tm_sec = 58;
    }
    u32 year = (u32)year_i;
    out[0] = ((year - 1980) << 9) | ((u32)(parts.tm_mon + 1) << 5) | (u32)parts.tm_mday;
    out[1] = ((u32)parts.tm_hour << 11) | ((u32)parts.tm_min << 5) | ((u32)parts.tm_sec >> 1);
}

void fat_date_decode(u16 d, u32& year, u8& month, u8& day) {
    year = (d >> 9) + 1980u;
    month = (u8)((d >> 5) & 0x0F);
    day = (u8)(d & 0x1F);
}

void fat_time_decode(u16 t, u8& hour, u8& minute, u8& second) {
    hour = (u8)(t >> 11);
    minute = (u8)((t >> 5) & 0x3F);
    second = (u8)((t & 0x1F) * 2);
}
