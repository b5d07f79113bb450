// The clean-shutdown mark on every kind: set by the first write of a change,
// cleared when the volume is detached, mounted again or synced with nothing
// half-done, and left where a system stops in between, for the peers and
// the library's own check to see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/fs.h"
#include "tests/kind_volume.h"

using namespace fixture;

namespace {

// The mark as it stands on the medium: in the first FAT's entry 1 (every
// copy must say the same unless a write between them was cut), in an exFAT
// volume's main boot sector.
bool marked_on_disk(bool copies_agree = true) {
    const Volume& v = vol();
    u8 sector[SECTOR_BYTES];
    if (v.layout.kind == FS_EXFAT) {
        EXPECT_EQ(disk_read(sector, v.layout.part_start, 0, 1), FS_OK);
        return (sector[106] & 2) != 0;
    }
    bool first = false;
    for (u32 k = 0; k < v.layout.fat_count; k++) {
        EXPECT_EQ(disk_read(sector, v.layout.fat_start + k * v.layout.fat_size, 0, 1), FS_OK);
        // FAT12 keeps no clean-shutdown bit: entries 0 and 1 stay as made.
        if (v.layout.kind == FS_FAT12) {
            EXPECT_EQ(get_u16(sector + 1), 0xFFFF) << "FAT12's entry 1 was changed";
            continue;
        }
        bool dirty = v.layout.kind == FS_FAT16 ? !(get_u16(sector + 2) & 0x8000) : !(get_u32(sector + 4) & 0x08000000);
        if (k == 0) first = dirty;
        if (copies_agree) {
            EXPECT_EQ(dirty, first) << "the FAT copies disagree on the mark";
        }
    }
    return first;
}

bool found_dirty() {
    uint8_t dirty = 2;
    EXPECT_EQ(fs_volume_dirty('C', &dirty), FS_OK);
    return dirty == 1;
}

// The library's own check names the mark.
bool check_says_dirty(const std::string& img) {
    EXPECT_EQ(fs_attach(0, img.c_str(), FS_ATTACH_READ_ONLY), FS_OK);
    bool dirty = false;
    auto collect = [](void* context, const char*, const char*, uint8_t kind) {
        if (kind == FS_CHECK_DIRTY) *(bool*)context = true;
    };
    EXPECT_EQ(fs_check('C', collect, &dirty, nullptr), FS_OK);
    fs_detach(0);
    return dirty;
}

class CleanMark : public KindVolume {
protected:
    // FAT12 has no clean-shutdown bit; FAT16, FAT32 and exFAT have one.
    bool keeps_mark() const { return std::string(GetParam().name) != "Fat12"; }
};

TEST_P(CleanMark, AChangeMarksTheVolumeUntilItIsDetachedOrSynced) {
    EXPECT_FALSE(found_dirty());
    EXPECT_FALSE(marked_on_disk());
    // Reading, and changes refused before they write, leave no mark.
    put("seen.txt", pattern(3000, 1));
    detach();
    ASSERT_TRUE(attach_and_mount(img->path));
    EXPECT_FALSE(found_dirty());
    EXPECT_TRUE(get("seen.txt") == pattern(3000, 1));
    EXPECT_EQ(fs_delete_file(p(at_root("missing.txt"))), FS_DELETE_NO_FILE);
    EXPECT_EQ(fs_create_file(p(at_root("seen.txt"))), FS_FILE_EXISTS);
    EXPECT_FALSE(marked_on_disk());
    // The first write of a change marks it; syncing with nothing open
    // clears it, the next change sets it again.
    ASSERT_EQ(fs_create_file(p(at_root("new.txt"))), FS_OK);
    EXPECT_EQ(marked_on_disk(), keeps_mark());
    EXPECT_FALSE(found_dirty()) << "the mount's own mark is no mark found";
    EXPECT_EQ(fs_sync('C'), FS_OK);
    EXPECT_FALSE(marked_on_disk());
    u8 h = fs_open(p(at_root("new.txt")));
    ASSERT_LT(h, HANDLE_COUNT);
    ASSERT_EQ(fs_write(h, "data", 4), 4u);
    EXPECT_EQ(marked_on_disk(), keeps_mark());
    // A handle that holds a change keeps the mark through a sync.
    EXPECT_EQ(fs_sync('C'), FS_OK);
    EXPECT_EQ(marked_on_disk(), keeps_mark());
    ASSERT_EQ(fs_close(h), FS_OK);
    EXPECT_EQ(fs_sync('C'), FS_OK);
    EXPECT_FALSE(marked_on_disk());
    ASSERT_EQ(fs_delete_file(p(at_root("seen.txt"))), FS_OK);
    // Mounting again settles the volume as a detach does.
    fs_mount_all();
    EXPECT_FALSE(found_dirty());
    ASSERT_EQ(fs_make_folder(p(at_root("DIR"))), FS_OK);
    detach();
    clean();
    EXPECT_FALSE(check_says_dirty(img->path));
    ASSERT_TRUE(attach_and_mount(img->path));
}

// Work left half-done keeps the mark; the next mount finds it, serves the
// volume, and leaves the mark for a check to settle.
TEST_P(CleanMark, HalfDoneWorkLeavesTheMark) {
    struct Case {
        const char* what;
        // mark_writes: the writes the mark takes (none on FAT12).
        void (*leave)(const std::string& name, u64 mark_writes);
    };
    const Case cases[] = {
        {"a handle still holds a change",
         [](const std::string& name, u64) {
             // It grows the file, whose entry does not yet say so.
             u8 h = fs_open(p(at_root(name)));
             ASSERT_LT(h, HANDLE_COUNT);
             ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
             std::vector<uint8_t> more = pattern(70000, 3);
             ASSERT_EQ(fs_write(h, more.data(), (u32)more.size()), more.size());
         }},
        {"the medium stopped taking writes",
         [](const std::string& name, u64 mark_writes) {
             // The mark is written; the delete is not.
             disk_cut_power_after(mark_writes);
             EXPECT_NE(fs_delete_file(p(at_root(name))), FS_OK);
             disk_cut_power_after(UINT64_MAX);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = std::string("f") + std::to_string(&c - cases) + ".txt";
        put(name, pattern(5000, 2));
        detach();
        ASSERT_TRUE(attach_and_mount(img->path));
        c.leave(name, keeps_mark() ? 1 : 0);
        detach();
        ASSERT_TRUE(attach_and_mount(img->path));
        EXPECT_EQ(found_dirty(), keeps_mark());
        EXPECT_EQ(marked_on_disk(false), keeps_mark());
        // Served as any other volume; a clean detach does not clear a mark
        // it did not set.
        ASSERT_EQ(fs_create_file(p(at_root("after.txt"))), FS_OK);
        ASSERT_EQ(fs_delete_file(p(at_root("after.txt"))), FS_OK);
        EXPECT_TRUE(get(name) == pattern(5000, 2));
        detach();
        EXPECT_EQ(check_says_dirty(img->path), keeps_mark());
        if (!GetParam().exfat && keeps_mark()) {
            std::string report;
            EXPECT_FALSE(fsck_fat_clean(img->path, &report));
            EXPECT_NE(report.find("Dirty bit is set"), std::string::npos) << report;
        }
        // Repaired by a check, the volume is clean again.
        EXPECT_LE(run((GetParam().exfat ? "fsck.exfat -y " : "fsck.fat -a -w ") + sh(img->path) + " >/dev/null"), 1);
        ASSERT_TRUE(attach_and_mount(img->path));
        if (!GetParam().exfat) {
            EXPECT_FALSE(found_dirty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CleanMark, ::testing::ValuesIn(KINDS), kind_name);

// FAT's other mark, the boot sector's state flag (which Linux keeps), counts
// as found too; the tool says so.
TEST(CleanMarkTool, InfoNamesAVolumeFoundMarked) {
    SKIP_WITHOUT_PEERS();
    struct Case {
        const char* what;
        const char* mkfs;
        uint64_t offset;  // the byte that carries the mark
        uint8_t bit;
        bool set;         // the mark is the bit set (else cleared)
    };
    const Case cases[] = {
        {"FAT16 boot sector flag", "mkfs.fat -F 16 -s 4", 37, 1, true},
        {"FAT32 FAT entry 1", "mkfs.fat -F 32 -s 1", 0, 0, false},
        {"exFAT VolumeDirty", "mkfs.exfat", 106, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image img("clean-mark-tool", 140000ull * 512);
        ASSERT_EQ(run(std::string(c.mkfs) + " " + sh(img.path) + " >/dev/null"), 0);
        std::string before, after;
        std::string tool = std::string(TRIFAT_BINARY_DIR) + "/trifat info " + sh(img.path);
        ASSERT_EQ(run(tool, &before), 0);
        EXPECT_EQ(before.find("dirty"), std::string::npos) << before;
        std::vector<uint8_t> bytes = read_file(img.path);
        uint64_t at = c.offset;
        if (at == 0) {
            // FAT32: the first FAT starts after the reserved sectors; entry 1
            // is its bytes 4 to 7, the clean bit 0x08000000.
            at = (uint64_t)get_u16(&bytes[14]) * 512 + 7;
            c.set ? bytes[at] |= 0x08 : bytes[at] &= (uint8_t)~0x08;
        } else {
            c.set ? bytes[at] |= c.bit : bytes[at] &= (uint8_t)~c.bit;
        }
        write_file(img.path, bytes);
        ASSERT_EQ(run(tool, &after), 0);
        EXPECT_NE(after.find("dirty:         not cleanly detached"), std::string::npos) << after;
        ASSERT_EQ(run(tool + " --json", &after), 0);
        EXPECT_NE(after.find("\"dirty\": true}"), std::string::npos) << after;
    }
}

}  // namespace
