// The OS layer as every backend must serve it: media opened for reading only
// stay unwritten, host files and folders with names beyond ASCII, and the
// calendar beyond 2038. The same cases run on Linux and, under wine, on
// Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/platform.h"
#include "tests/support.h"

using namespace fixture;

namespace {

std::filesystem::path host_path(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }

// A scratch folder, removed with everything in it.
struct Scratch {
    std::string path;
    explicit Scratch(const std::string& tag) : path(temp_path(tag)) {
        std::filesystem::remove_all(host_path(path));
        std::filesystem::create_directories(host_path(path));
    }
    ~Scratch() {
        std::error_code error;
        std::filesystem::remove_all(host_path(path), error);
    }
};

// The bytes of a host file, read through the OS layer (so that the name
// reaches the system as it does for the programs).
std::vector<uint8_t> host_bytes(const std::string& path) {
    std::vector<uint8_t> data;
    FILE* f = plat_fopen(path.c_str(), "rb");
    if (f == nullptr) return data;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

}  // namespace

TEST(Platform, MediaOpenedReadOnlyAreNeverWritten) {
    Scratch dir("plat-ro");
    const std::string img = dir.path + "/介质.img";
    std::vector<uint8_t> sector(512, 0x5A);
    FILE* f = plat_fopen(img.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 8; i++) fwrite(sector.data(), 1, sector.size(), f);
    fclose(f);
    std::vector<uint8_t> other(512, 0xA5), back(512);

    PlatformDevice dev;
    ASSERT_TRUE(plat_device_open(img.c_str(), true, &dev));
    EXPECT_EQ(dev.size_bytes, 8u * 512);
    EXPECT_FALSE(dev.is_block_device);
    EXPECT_EQ(plat_device_read(&dev, back.data(), 512, 3 * 512), 512u);
    EXPECT_EQ(back, sector);
    EXPECT_EQ(plat_device_write(&dev, other.data(), 512, 3 * 512), 0u);
    plat_device_close(&dev);

    PlatformStream stream;
    ASSERT_TRUE(plat_stream_open(img.c_str(), true, &stream));
    EXPECT_EQ(stream.size_bytes, 8u * 512);
    EXPECT_EQ(plat_stream_read(&stream, back.data(), 512, 5 * 512), 512u);
    EXPECT_EQ(back, sector);
    EXPECT_EQ(plat_stream_write(&stream, other.data(), 512, 5 * 512), 0u);
    plat_stream_close(&stream);

    std::vector<uint8_t> whole = host_bytes(img);
    ASSERT_EQ(whole.size(), 8u * 512);
    for (uint8_t b : whole) ASSERT_EQ(b, 0x5A);

    // Read and write: both reach the medium, at the offsets asked.
    ASSERT_TRUE(plat_device_open(img.c_str(), false, &dev));
    EXPECT_EQ(plat_device_write(&dev, other.data(), 512, 6 * 512), 512u);
    plat_device_close(&dev);
    ASSERT_TRUE(plat_stream_open(img.c_str(), false, &stream));
    EXPECT_EQ(plat_stream_write(&stream, other.data(), 512, 2 * 512), 512u);
    plat_stream_close(&stream);
    whole = host_bytes(img);
    for (size_t s = 0; s < 8; s++) EXPECT_EQ(whole[s * 512 + 100], s == 2 || s == 6 ? 0xA5 : 0x5A) << "sector " << s;
}

TEST(Platform, OffsetsBeyondFourGiB) {
    Image img("plat-big", 5ull << 30);
    // The last two sectors of a 5 GiB medium: their offsets need 33 bits.
    const uint64_t last = (5ull << 30) - 512, before_last = last - 512;
    const std::vector<uint8_t> by_device = pattern(512, 8), by_stream = pattern(512, 9);
    std::vector<uint8_t> back(1024);

    PlatformDevice dev;
    ASSERT_TRUE(plat_device_open(img.path.c_str(), false, &dev));
    EXPECT_EQ(dev.size_bytes, 5ull << 30);
    EXPECT_EQ(plat_device_write(&dev, by_device.data(), 512, last), 512u);
    plat_device_close(&dev);
    PlatformStream stream;
    ASSERT_TRUE(plat_stream_open(img.path.c_str(), false, &stream));
    EXPECT_EQ(stream.size_bytes, 5ull << 30);
    EXPECT_EQ(plat_stream_write(&stream, by_stream.data(), 512, before_last), 512u);
    plat_stream_close(&stream);

    // Each reads what the other wrote; a read stops at the end of the medium.
    ASSERT_TRUE(plat_device_open(img.path.c_str(), true, &dev));
    EXPECT_EQ(plat_device_read(&dev, back.data(), 1024, before_last), 1024u);
    EXPECT_TRUE(std::equal(by_stream.begin(), by_stream.end(), back.begin()));
    EXPECT_TRUE(std::equal(by_device.begin(), by_device.end(), back.begin() + 512));
    EXPECT_EQ(plat_device_read(&dev, back.data(), 1024, last), 512u);
    // Nothing landed where a 32-bit offset would have wrapped to.
    EXPECT_EQ(plat_device_read(&dev, back.data(), 1024, before_last & 0xFFFFFFFFull), 1024u);
    EXPECT_EQ(back, std::vector<uint8_t>(1024, 0));
    plat_device_close(&dev);
    ASSERT_TRUE(plat_stream_open(img.path.c_str(), true, &stream));
    EXPECT_EQ(plat_stream_read(&stream, back.data(), 512, last), 512u);
    EXPECT_TRUE(std::equal(by_device.begin(), by_device.end(), back.begin()));
    plat_stream_close(&stream);
}

TEST(Platform, WhatCannotBeAMediumIsRefused) {
    Scratch dir("plat-refused");
    const std::string folder = dir.path + "/文件夹";
    ASSERT_TRUE(plat_make_folder(folder.c_str()));
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"a folder", folder},
        {"a missing file", dir.path + "/没有.img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool read_only : {true, false}) {
            PlatformDevice dev;
            EXPECT_FALSE(plat_device_open(c.path.c_str(), read_only, &dev));
            EXPECT_EQ(dev.handle, -1);
            PlatformStream stream;
            EXPECT_FALSE(plat_stream_open(c.path.c_str(), read_only, &stream));
            EXPECT_EQ(stream.file, nullptr);
        }
    }
}

TEST(Platform, HostFilesAndFoldersWithChineseNames) {
    Scratch dir("plat-host");
    const std::string folder = dir.path + "/照片 2026";
    const std::string file = folder + "/海边.jpg";
    EXPECT_EQ(plat_path_kind(folder.c_str()), PLAT_PATH_MISSING);
    ASSERT_TRUE(plat_make_folder(folder.c_str()));
    EXPECT_TRUE(plat_make_folder(folder.c_str())) << "a folder that exists is there afterwards";
    EXPECT_EQ(plat_path_kind(folder.c_str()), PLAT_PATH_FOLDER);

    // Creating truncates a file that is there.
    std::vector<uint8_t> first = pattern(70000, 3), second = pattern(1000, 4);
    for (const std::vector<uint8_t>* data : {&first, &second}) {
        intptr_t h = plat_file_create(file.c_str());
        ASSERT_NE(h, -1);
        EXPECT_TRUE(plat_file_write(h, data->data(), data->size()));
        plat_file_close(h);
        EXPECT_EQ(host_bytes(file), *data);
    }
    EXPECT_EQ(plat_path_kind(file.c_str()), PLAT_PATH_FILE);
    EXPECT_FALSE(plat_make_folder(file.c_str())) << "a file is no folder";
    EXPECT_EQ(plat_file_create((folder + "/没有/x.bin").c_str()), -1) << "its folder is missing";

    // The names reach the system as written: the standard library finds them.
    std::vector<std::string> seen;
    for (const auto& e : std::filesystem::directory_iterator(host_path(folder))) {
        std::u8string name = e.path().filename().u8string();
        seen.push_back(std::string(name.begin(), name.end()));
    }
    EXPECT_EQ(seen, std::vector<std::string>{"海边.jpg"});
}

TEST(Platform, CalendarOfFixedMoments) {
    struct Case {
        const char* name;
        int64_t seconds;
        int year, month, day, hour, minute, second;
    };
    const Case cases[] = {
        {"first moment of FAT's range", 315532800, 1980, 1, 1, 0, 0, 0},
        {"an ordinary day", 1797243727, 2026, 12, 14, 10, 22, 7},
        {"beyond a 32-bit clock", 2147483648ll, 2038, 1, 19, 3, 14, 8},
        {"last moment of FAT's range", 4354819198ll, 2107, 12, 31, 23, 59, 58},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct tm t;
        memset(&t, 0, sizeof t);
        ASSERT_TRUE(plat_calendar(c.seconds, true, &t));
        EXPECT_EQ(t.tm_year + 1900, c.year);
        EXPECT_EQ(t.tm_mon + 1, c.month);
        EXPECT_EQ(t.tm_mday, c.day);
        EXPECT_EQ(t.tm_hour, c.hour);
        EXPECT_EQ(t.tm_min, c.minute);
        EXPECT_EQ(t.tm_sec, c.second);
    }
}

// Local calendar fields name the moment they came from, whatever the host's
// zone (summer time included), and the clock tells a part of a second.
TEST(Platform, LocalCalendarAndTheClock) {
    for (int64_t seconds : {315532800ll, 1709633473ll, 1719835201ll, 2147483648ll, 4354819198ll}) {
        SCOPED_TRACE(seconds);
        struct tm t;
        memset(&t, 0, sizeof t);
        ASSERT_TRUE(plat_calendar(seconds, false, &t));
        t.tm_isdst = -1;
        int64_t back = 0;
        ASSERT_TRUE(plat_local_seconds(&t, &back));
        EXPECT_EQ(back, seconds);
    }
    int64_t before = (int64_t)time(nullptr), seconds = 0;
    uint32_t nanoseconds = 1000000000;
    plat_clock(&seconds, &nanoseconds);
    int64_t after = (int64_t)time(nullptr);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_LT(nanoseconds, 1000000000u);
}
