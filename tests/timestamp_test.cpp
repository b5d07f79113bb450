// The clock as FAT date and time words.
#include <gtest/gtest.h>

#include <ctime>

#include "disk/core.h"

namespace {

// timegm reads the fields as UTC whatever TZ says, so the cases are fixed instants; tm_year counts
// from 1900 and tm_mon from 0.
int64_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return (int64_t)timegm(&t);
}

}  // namespace

TEST(Timestamp, EncodesDateAndTimeWords) {
    struct Case {
        const char* name;
        int64_t when;
        u32 date, time;
    };
    // Seconds are stored as two-second counts, so 58 and 59 both give 29. The year field counts
    // from 1980 up to 127 (2107), and instants outside that range are held at its ends.
    const Case cases[] = {
        {"example day", utc(2026, 12, 14, 10, 22, 7), 0x5D8E, 0x52C3},
        {"second 58", utc(2026, 12, 14, 10, 22, 58), 0x5D8E, (10u << 11) | (22u << 5) | 29},
        {"second 59 rounds down", utc(2026, 12, 14, 10, 22, 59), 0x5D8E, (10u << 11) | (22u << 5) | 29},
        {"first day of the range", utc(1980, 1, 1, 0, 0, 0), (0u << 9) | (1 << 5) | 1, 0},
        {"last day of the range", utc(2107, 12, 31, 23, 59, 58), (127u << 9) | (12 << 5) | 31,
         (23u << 11) | (59 << 5) | 29},
        {"before 1980 holds at the start", utc(1975, 6, 1, 12, 0, 0), (0u << 9) | (1 << 5) | 1, 0},
        {"after 2107 holds at the end", utc(2110, 1, 1, 0, 0, 0), (127u << 9) | (12 << 5) | 31,
         (23u << 11) | (59 << 5) | 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_fixed_clock(c.when);
        u32 out[2];
        fat_timestamp(out);
        EXPECT_EQ(out[0], c.date);
        EXPECT_EQ(out[1], c.time);
    }
    // Later tests then read the host clock again.
    clear_fixed_clock();
}

TEST(Timestamp, HostClockIsLocalTime) {
    // A zone that is eight hours ahead of UTC makes the hour of a UTC stamp differ from the local
    // hour, so the test can tell the two apart.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    // The clock is read on both sides of the stamp: it may cross an hour
    // (or a year) between the reads, and the stamp then matches one side.
    time_t before = time(nullptr);
    u32 out[2];
    fat_timestamp(out);
    time_t after = time(nullptr);
    auto matches = [&](time_t when) {
        struct tm local;
        localtime_r(&when, &local);
        // Checks only the year field (the top seven bits of the date word) and the hour (the top
        // five bits of the time word).
        return (out[0] >> 9) == (u32)(local.tm_year + 1900 - 1980) && (out[1] >> 11) == (u32)local.tm_hour;
    };
    EXPECT_TRUE(matches(before) || matches(after)) << "date " << out[0] << " time " << out[1];
    // Restores the process's default zone for the tests that follow.
    unsetenv("TZ");
    tzset();
}
