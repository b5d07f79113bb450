// A FAT12, FAT16, FAT32 or exFAT volume made by the peers over an image full of
// stale bytes, attached and mounted for tests that run on each kind alike
// through the API, with the peers' view of a file after the volume is
// detached: fsck, then mtools for FAT and sleuthkit for exFAT.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/exfat_volume.h"
#include "tests/fat_volume.h"

namespace fixture {

struct Kind {
    const char* name;
    const char* mkfs;  // run over an image already full of 0xA5 bytes
    uint64_t bytes;
    bool exfat;
};

inline const Kind KINDS[] = {
    {"Fat12", "mkfs.fat -F 12 -s 4 -S 512", 16384ull * 512, false},
    {"Fat16", "mkfs.fat -F 16 -s 4 -S 512", 40000ull * 512, false},
    {"Fat32", "mkfs.fat -F 32 -s 1 -S 512", 140000ull * 512, false},
    {"Exfat", "mkfs.exfat -c 4K", 32ull << 20, true},
};

inline std::string kind_name(const ::testing::TestParamInfo<Kind>& info) { return info.param.name; }

inline std::u16string at_root(const std::string& name) { return wide("C:\\" + name); }

class KindVolume : public ::testing::TestWithParam<Kind> {
protected:
    std::unique_ptr<Image> img;

    void SetUp() override {
        SKIP_WITHOUT_PEERS();
        const Kind& k = GetParam();
        img = std::make_unique<Image>(std::string("kind-") + k.name);
        // Stale bytes everywhere: a cluster handed out without being written
        // shows them to any reader that looks.
        write_file(img->path, std::vector<uint8_t>(k.bytes, 0xA5));
        ASSERT_EQ(run(std::string(k.mkfs) + " " + sh(img->path) + " >/dev/null"), 0);
        fs_set_clock(1700000000);  // 2023-11-14, a fixed moment for every time stamp
        ASSERT_TRUE(attach_and_mount(img->path));
    }
    void TearDown() override {
        detach();
        fs_use_host_clock();
    }

    u32 free_sectors() {
        u32 total = 0, free = 0;
        EXPECT_EQ(fs_volume_info('C', &total, &free), FS_OK);
        return free;
    }
    // Makes a file holding data.
    void put(const std::string& name, const std::vector<uint8_t>& data) {
        ASSERT_EQ(fs_create_file(p(at_root(name))), FS_OK);
        u8 h = fs_open(p(at_root(name)));
        ASSERT_LT(h, HANDLE_COUNT);
        if (!data.empty()) {
            ASSERT_EQ(fs_write(h, data.data(), (u32)data.size()), data.size());
        }
        ASSERT_EQ(fs_close(h), FS_OK);
    }
    // A whole file through the library.
    std::vector<uint8_t> get(const std::string& name) {
        EntryInfo info{};
        if (fs_file_info(p(at_root(name)), 1, &info) != FS_OK) return {};
        std::vector<uint8_t> out(info.size);
        u8 h = fs_open(p(at_root(name)));
        if (h >= HANDLE_COUNT) return {};
        if (info.size) {
            EXPECT_EQ(fs_read(h, out.data(), info.size), info.size);
        }
        fs_close(h);
        return out;
    }
    // The file as the peer reads it, after the volume is detached: mtools
    // for FAT, sleuthkit for exFAT.
    std::vector<uint8_t> peer_read(const std::string& name) {
        std::string out = temp_path("peer-read");
        if (GetParam().exfat) {
            auto files = exvol::sleuthkit_files(img->path);
            if (!files.count(name)) return {1, 2, 3};
            return exvol::icat(img->path, files[name]);
        }
        EXPECT_TRUE(fatvol::mt(img->path, "mcopy -n -o -i IMG ::/" + name + " " + sh(out)));
        std::vector<uint8_t> data = read_file(out);
        unlink(out.c_str());
        return data;
    }
    bool clean() {
        std::string report;
        bool ok = GetParam().exfat ? fsck_exfat_clean(img->path, &report) : fsck_fat_clean(img->path, &report);
        EXPECT_TRUE(ok) << report;
        return ok;
    }
    // Detaches, lets the peers look, and mounts again.
    void check_with_peers(const std::string& name, const std::vector<uint8_t>& expected) {
        detach();
        clean();
        EXPECT_TRUE(peer_read(name) == expected) << name << ": the peer reads other bytes";
        ASSERT_TRUE(attach_and_mount(img->path));
    }
};

}  // namespace fixture
