// exFAT time stamps: their 10 ms increments and UTC offsets, written from the
// host's zone and read as the moments they name in any other zone; stamps
// without an offset read as local time; and the same moments through
// exfat-fuse, which keeps whole seconds and reads and writes the offsets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "tests/exfat_volume.h"
#include "tests/support.h"

using namespace fixture;

namespace {

// The host's zone for the life of the object (the library reads it through
// the system's calendar calls).
struct Zone {
    explicit Zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        unsetenv("TZ");
        tzset();
    }
};

// 2024-03-05 10:11:13 UTC, and .57 of a second.
constexpr int64_t MOMENT = 1709633473;
constexpr u32 HUNDREDTHS_NS = 570000000;

}  // namespace

TEST(ExfatStamp, WrittenInTheHostsZoneWithItsHundredths) {
    struct Case {
        const char* zone;
        int64_t seconds;
        u32 nanoseconds;
        u32 timestamp;
        u8 increment, utc_offset;
    } cases[] = {
        {"Asia/Tokyo", MOMENT, HUNDREDTHS_NS, 0x58659966, 157, 0xA4},
        {"America/St_Johns", MOMENT, HUNDREDTHS_NS, 0x58653526, 157, 0xF2},  // -3:30
        {"Asia/Kathmandu", MOMENT, HUNDREDTHS_NS, 0x58657F06, 157, 0x97},    // +5:45
        {"UTC", MOMENT, HUNDREDTHS_NS, 0x58655166, 157, 0x80},
        // Summer time is the zone's offset at that moment; the increment
        // holds the odd second and the hundredths.
        {"Europe/Berlin", 1719835201, 0, 0x58E17000, 100, 0x88},
        {"Europe/Berlin", 1719835200, 999999999, 0x58E17000, 99, 0x88},
        // An offset the field cannot hold (20 minutes) is written as UTC.
        {"<+0020>-0:20", MOMENT, 0, 0x58655166, 100, 0x80},
        // Before 1980: the first moment the stamps hold, in the zone.
        {"Asia/Tokyo", 100000000, 0, (0u << 25) | (1u << 21) | (1u << 16), 0, 0xA4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
        Zone z(c.zone);
        ExfatStamp s = exfat_stamp_of(Moment{c.seconds, c.nanoseconds});
        EXPECT_EQ(s.timestamp, c.timestamp);
        EXPECT_EQ(s.increment, c.increment);
        EXPECT_EQ(s.utc_offset, c.utc_offset);
    }
}

TEST(ExfatStamp, ReadAsTheMomentTheyNameInAnyZone) {
    struct Case {
        const char* written_in;
        const char* read_in;
        u8 hour;  // on the reader's calendar
    } cases[] = {
        {"Asia/Tokyo", "America/New_York", 5},
        {"America/St_Johns", "Asia/Kathmandu", 15},
        {"Asia/Kathmandu", "UTC", 10},
        {"UTC", "Asia/Tokyo", 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.written_in) + " -> " + c.read_in);
        ExfatStamp s;
        {
            Zone z(c.written_in);
            s = exfat_stamp_of(Moment{MOMENT, HUNDREDTHS_NS});
        }
        Zone z(c.read_in);
        FsTime t{};
        exfat_stamp_read(s.timestamp, s.increment, s.utc_offset, true, &t);
        EXPECT_EQ(t.seconds, MOMENT);
        EXPECT_EQ(t.nanoseconds, HUNDREDTHS_NS);
        EXPECT_EQ(t.zone_known, 1);
        EXPECT_EQ(t.hour, c.hour);
        EXPECT_EQ(t.minute, 11 + (c.read_in == std::string("Asia/Kathmandu") ? 45 : 0));
        EXPECT_EQ(t.second, 13);
        // The access time has no increment: whole even seconds.
        exfat_stamp_read(s.timestamp, s.increment, s.utc_offset, false, &t);
        EXPECT_EQ(t.seconds, MOMENT - 1);
        EXPECT_EQ(t.nanoseconds, 0u);
    }
    // The offset the stamp names comes back as minutes east of UTC.
    FsTime t{};
    exfat_stamp_read(0x58653526, 157, 0xF2, true, &t);
    EXPECT_EQ(t.utc_offset, -210);
}

// Stamps whose offset is not marked valid, and FAT's, hold local time: read
// in the host's zone, their fields as they stand.
TEST(ExfatStamp, WithoutAZoneTheyReadAsLocalTime) {
    Zone z("America/New_York");
    FsTime t{};
    exfat_stamp_read(0x58659966, 157, 0x24, true, &t);
    EXPECT_EQ(t.seconds, 1709683873);  // 19:11:13 EST
    EXPECT_EQ(t.nanoseconds, HUNDREDTHS_NS);
    EXPECT_EQ(t.zone_known, 0);
    EXPECT_EQ(t.utc_offset, 0);
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.hour, 19);
    EXPECT_EQ(t.second, 13);
    fat_stamp_read(0x5865, 0x9966, &t);
    EXPECT_EQ(t.seconds, 1709683872);
    EXPECT_EQ(t.second, 12);
    // A date no calendar has (month 0) still names a moment.
    fat_stamp_read(0x0000, 0x0000, &t);
    EXPECT_EQ(t.month, 0);
    EXPECT_EQ(t.seconds, 315550800);  // 1980-01-01 00:00 EST
}

// A fixed clock (reproducible images) stamps in UTC and reads in UTC.
TEST(ExfatStamp, AFixedClockStampsInUtc) {
    Zone z("Asia/Tokyo");
    set_fixed_clock(MOMENT);
    ExfatStamp s = exfat_stamp_of(clock_now());
    EXPECT_EQ(s.timestamp, 0x58655166u);
    EXPECT_EQ(s.increment, 100);
    EXPECT_EQ(s.utc_offset, 0x80);
    FsTime t{};
    exfat_stamp_read(0x58659966, 57, 0x00, true, &t);
    EXPECT_EQ(t.seconds, MOMENT + 9 * 3600 - 1) << "a stamp without a zone is read as UTC too";
    clear_fixed_clock();
}

// The library's stamps and exfat-fuse's, each read by the other as the same
// moments, in other zones than they were written in.
TEST(ExfatStamp, PeersReadTheSameMoments) {
    SKIP_WITHOUT_PEERS();
    if (!exvol::have_fuse_and_loop()) GTEST_SKIP() << "needs exfat-fuse on a loop device";
    Image img("stamps", 32ull << 20);
    ASSERT_EQ(run("mkfs.exfat " + sh(img.path)), 0);
    const struct {
        const char* name;
        int64_t seconds;
        u32 nanoseconds;
    } set[] = {
        {"odd.txt", MOMENT, HUNDREDTHS_NS},
        {"summer.txt", 1719835201, 990000000},
        {"old.txt", 400000001, 10000000},
    };
    {
        Zone z("Asia/Kolkata");
        ASSERT_TRUE(attach_and_mount(img.path));
        for (const auto& f : set) {
            ASSERT_EQ(fs_create_file(p(wide(std::string("C:\\") + f.name))), FS_OK);
            ASSERT_EQ(fs_set_times_ns(p(wide(std::string("C:\\") + f.name)), 1, f.seconds, f.nanoseconds), FS_OK);
        }
        ASSERT_EQ(fs_make_folder(p(wide("C:\\folder"))), FS_OK);
        ASSERT_EQ(fs_set_times_ns(p(wide("C:\\folder")), 0, MOMENT + 2, 0), FS_OK);
        detach();
    }
    std::string report;
    ASSERT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
    {
        // exfat-fuse reads in its own zone, to the second.
        Zone z("America/Los_Angeles");
        exvol::FuseMount m(img.path);
        ASSERT_TRUE(m.ok) << m.error;
        for (const auto& f : set) {
            struct stat st;
            ASSERT_EQ(stat(m.at(f.name).c_str(), &st), 0) << f.name;
            EXPECT_EQ((int64_t)st.st_mtime, f.seconds) << f.name;
        }
        struct stat st;
        ASSERT_EQ(stat(m.at("folder").c_str(), &st), 0);
        EXPECT_EQ((int64_t)st.st_mtime, MOMENT + 2);
        // exfat-fuse writes in its zone: whole seconds with their offset.
        ASSERT_EQ(run("touch -d @" + std::to_string(MOMENT) + " " + sh(m.at("peer.txt"))), 0);
        ASSERT_EQ(run("mkdir " + sh(m.at("peer folder")) + " && touch -d @" + std::to_string(MOMENT - 7) + " " +
                      sh(m.at("peer folder"))),
                  0);
    }
    ASSERT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
    Zone z("Europe/Berlin");
    ASSERT_TRUE(attach_and_mount(img.path));
    FsEntryDetails d = FS_ENTRY_DETAILS_INIT;
    ASSERT_EQ(fs_file_details(p(wide("C:\\peer.txt")), 1, &d), FS_OK);
    EXPECT_EQ(d.modified.seconds, MOMENT);
    EXPECT_EQ(d.modified.nanoseconds, 0u);
    EXPECT_EQ(d.modified.zone_known, 1);
    EXPECT_EQ(d.modified.utc_offset, -480);
    EXPECT_EQ(d.modified.hour, 11) << "on Berlin's calendar";
    EXPECT_EQ(d.modified.second, 13) << "the odd second of the increment";
    EntryInfo info{};
    ASSERT_EQ(fs_file_info(p(wide("C:\\peer.txt")), 1, &info), FS_OK);
    EXPECT_EQ(info.modify_hour, 11);
    EXPECT_EQ(info.modify_second, 13);
    ASSERT_EQ(fs_file_details(p(wide("C:\\peer folder")), 0, &d), FS_OK);
    EXPECT_EQ(d.modified.seconds, MOMENT - 7);
    // And the library's own stamps, read back in yet another zone.
    for (const auto& f : set) {
        ASSERT_EQ(fs_file_details(p(wide(std::string("C:\\") + f.name)), 1, &d), FS_OK);
        EXPECT_EQ(d.modified.seconds, f.seconds) << f.name;
        EXPECT_EQ(d.modified.nanoseconds, f.nanoseconds) << f.name;
        EXPECT_EQ(d.modified.utc_offset, 330) << f.name;
    }
    detach();
}
