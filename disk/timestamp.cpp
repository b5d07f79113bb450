// The clock and the time stamps of both kinds: FAT date and time words,
// exFAT timestamps with their 10 ms increments and UTC offsets.
#include <ctime>

#include "api/fs.h"
#include "disk/core.h"
#include "disk/platform.h"

static bool clock_fixed = false;
static time_t fixed_time = 0;

void set_fixed_clock(int64_t epoch_seconds) {
    clock_fixed = true;
    fixed_time = (time_t)epoch_seconds;
}

void clear_fixed_clock() { clock_fixed = false; }

namespace {

constexpr i64 DAY_SECONDS = 86400;
// exFAT offsets count 15-minute steps, from -12:00 to +14:00 in use.
constexpr i32 OFFSET_STEP_SECONDS = 15 * 60;
constexpr i32 OFFSET_STEPS_MIN = -48;
constexpr i32 OFFSET_STEPS_MAX = 56;
constexpr u8 OFFSET_VALID = 0x80;

// Days from 1970-01-01 to a day of the proleptic Gregorian calendar.
i64 days_from_civil(i64 y, u32 m, u32 d) {
    y -= m <= 2;
    const i64 era = (y >= 0 ? y : y - 399) / 400;
    const u32 yoe = (u32)(y - era * 400);
    const u32 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const u32 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (i64)doe - 719468;
}

// Seconds since 1970 of calendar fields read as UTC.
i64 civil_seconds(const struct tm& t) {
    return days_from_civil((i64)t.tm_year + 1900, (u32)(t.tm_mon + 1), (u32)t.tm_mday) * DAY_SECONDS +
           (i64)t.tm_hour * 3600 + (i64)t.tm_min * 60 + t.tm_sec;
}

// Calendar fields of a moment on the clock's calendar; false when the
// system cannot place it.
bool calendar_of(i64 seconds, struct tm& out) { return plat_calendar(seconds, clock_fixed, &out); }

// Holds fields inside the seven year bits of the words (1980 to 2107);
// true when they had to move.
bool hold_in_range(struct tm& t) {
    int year = t.tm_year + 1900;
    if (year < 1980) {
        t.tm_year = 80;
        t.tm_mon = 0;
        t.tm_mday = 1;
        t.tm_hour = t.tm_min = t.tm_sec = 0;
        return true;
    }
    if (year > 2107) {
        t.tm_year = 207;
        t.tm_mon = 11;
        t.tm_mday = 31;
        t.tm_hour = 23;
        t.tm_min = 59;
        t.tm_sec = 59;
        return true;
    }
    return false;
}

void words_of(const struct tm& t, u32* out) {
    out[0] = ((u32)(t.tm_year + 1900 - 1980) << 9) | ((u32)(t.tm_mon + 1) << 5) | (u32)t.tm_mday;
    out[1] = ((u32)t.tm_hour << 11) | ((u32)t.tm_min << 5) | ((u32)t.tm_sec >> 1);
}

// Calendar fields of the words, held to what a calendar has: a stamp of an
// impossible day (a zero month, say) names the nearest possible moment.
struct tm fields_of(u16 date, u16 time, u32 extra_seconds) {
    struct tm t = {};
    u32 year;
    u8 month, day, hour, minute, second;
    fat_date_decode(date, year, month, day);
    fat_time_decode(time, hour, minute, second);
    t.tm_year = (int)year - 1900;
    t.tm_mon = (month < 1 ? 1 : month > 12 ? 12 : month) - 1;
    t.tm_mday = day < 1 ? 1 : day;
    t.tm_hour = hour > 23 ? 23 : hour;
    t.tm_min = minute > 59 ? 59 : minute;
    t.tm_sec = (int)(second + extra_seconds > 59 ? 59 : second + extra_seconds);
    t.tm_isdst = -1;
    return t;
}

void put_calendar(FsTime* out, const struct tm& t) {
    out->year = (uint16_t)(t.tm_year + 1900);
    out->month = (uint8_t)(t.tm_mon + 1);
    out->day = (uint8_t)t.tm_mday;
    out->hour = (uint8_t)t.tm_hour;
    out->minute = (uint8_t)t.tm_min;
    out->second = (uint8_t)t.tm_sec;
}

// A stamp that holds local time: the words' fields as they are, and the
// moment they name in the host's zone (UTC while the clock is fixed).
void read_local(u16 date, u16 time, u32 extra_seconds, u32 nanoseconds, FsTime* out) {
    struct tm t = fields_of(date, time, extra_seconds);
    i64 seconds;
    if (clock_fixed || !plat_local_seconds(&t, &seconds)) seconds = civil_seconds(t);
    out->seconds = seconds;
    out->nanoseconds = nanoseconds;
    out->utc_offset = 0;
    out->zone_known = 0;
    // The fields as the stamp holds them, not as the system normalised them.
    u32 year;
    u8 month, day, hour, minute, second;
    fat_date_decode(date, year, month, day);
    fat_time_decode(time, hour, minute, second);
    out->year = (uint16_t)year;
    out->month = month;
    out->day = day;
    out->hour = hour;
    out->minute = minute;
    out->second = (uint8_t)(second + extra_seconds);
}

}  // namespace

void fat_timestamp(u32* out) {
    time_t now = clock_fixed ? fixed_time : (time_t)clock_now().seconds;
    fat_time_words((int64_t)now, out);
}

void fat_time_words(int64_t seconds, u32* out) {
    struct tm parts;
    // A fixed clock (reproducible images) is read in UTC so that the result
    // does not depend on the host's time zone; the host clock is local time.
    // A moment the system cannot place counts as before 1980.
    if (!calendar_of(seconds, parts)) parts.tm_year = 0;
    // The seven year bits span 1980 to 2107; a clock outside them is held at
    // the nearest end instead of wrapping into a wrong year.
    if (hold_in_range(parts) && parts.tm_year > 80) parts.tm_sec = 58;
    words_of(parts, out);
}

Moment clock_now() {
    if (clock_fixed) return Moment{(i64)fixed_time, 0};
    Moment m;
    plat_clock(&m.seconds, &m.nanoseconds);
    return m;
}

ExfatStamp exfat_stamp_of(Moment m) {
    struct tm parts;
    i64 offset = 0;
    if (calendar_of(m.seconds, parts)) {
        offset = civil_seconds(parts) - m.seconds;
    } else {
        parts = {};
        parts.tm_year = 0;
    }
    // An offset the field cannot hold (a zone's old local mean time) is
    // written as UTC, which names the same moment.
    if (offset % OFFSET_STEP_SECONDS != 0 || offset / OFFSET_STEP_SECONDS < OFFSET_STEPS_MIN ||
        offset / OFFSET_STEP_SECONDS > OFFSET_STEPS_MAX) {
        if (!plat_calendar(m.seconds, true, &parts)) parts.tm_year = 0;
        offset = 0;
    }
    u32 nanoseconds = m.nanoseconds < 1000000000u ? m.nanoseconds : 999999999u;
    if (hold_in_range(parts)) nanoseconds = parts.tm_year > 80 ? 990000000u : 0;
    u32 words[2];
    words_of(parts, words);
    ExfatStamp s;
    s.timestamp = (words[0] << 16) | (words[1] & 0xFFFF);
    // The increment carries the odd second and the hundredths.
    s.increment = (u8)((parts.tm_sec & 1) * 100 + nanoseconds / 10000000u);
    s.utc_offset = (u8)(OFFSET_VALID | ((u32)(offset / OFFSET_STEP_SECONDS) & 0x7F));
    return s;
}

void exfat_stamp_read(u32 timestamp, u8 increment, u8 utc_offset, bool has_increment, FsTime* out) {
    u16 date = (u16)(timestamp >> 16), time = (u16)timestamp;
    // An increment past 1.99 s is no increment any implementation writes.
    if (!has_increment || increment > 199) increment = 0;
    u32 extra = increment / 100u, nanoseconds = (increment % 100u) * 10000000u;
    if (!(utc_offset & OFFSET_VALID)) return read_local(date, time, extra, nanoseconds, out);
    // Seven bits of signed 15-minute steps.
    i32 steps = (i32)(utc_offset & 0x7F);
    if (steps & 0x40) steps -= 0x80;
    i64 seconds = civil_seconds(fields_of(date, time, extra)) - (i64)steps * OFFSET_STEP_SECONDS;
    out->seconds = seconds;
    out->nanoseconds = nanoseconds;
    out->utc_offset = (int16_t)(steps * 15);
    out->zone_known = 1;
    struct tm here;
    if (calendar_of(seconds, here)) {
        put_calendar(out, here);
    } else {
        struct tm as_stored = fields_of(date, time, extra);
        put_calendar(out, as_stored);
    }
}

void fat_stamp_read(u16 date, u16 time, FsTime* out) { read_local(date, time, 0, 0, out); }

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
