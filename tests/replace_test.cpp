// fs_replace_file on every kind: the target's entry takes the new version
// whole, the refusals change nothing, and a cut at any write of it leaves
// the old version or the new one under the target's name with nothing but
// clusters that nothing owns (and the clean-shutdown mark) to mend.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "tests/kind_volume.h"

using namespace fixture;

namespace {

class ReplaceFile : public KindVolume {
protected:
    uint8_t replace(const std::string& source, const std::string& target) {
        return fs_replace_file(p(at_root(source)), p(at_root(target)));
    }
};

constexpr int64_t NEW_MOMENT = 1262345678;  // 2010-01-01 11:34:38 UTC

TEST_P(ReplaceFile, TheTargetTakesTheNewVersion) {
    const std::vector<uint8_t> old_data = pattern(200000, 1), new_data = pattern(70000, 2);
    put("report.txt", old_data);
    put("~tf7_0.tmp", new_data);
    ASSERT_EQ(fs_set_times(p(at_root("~tf7_0.tmp")), 1, NEW_MOMENT), FS_OK);
    ASSERT_EQ(fs_set_attributes(p(at_root("~tf7_0.tmp")), 1, 0x21), FS_OK);
    EntryInfo made{};
    ASSERT_EQ(fs_file_info(p(at_root("~tf7_0.tmp")), 1, &made), FS_OK);
    u32 free_before = free_sectors();
    ASSERT_EQ(replace("~tf7_0.tmp", "report.txt"), FS_OK);
    EntryInfo info{};
    EXPECT_EQ(fs_file_info(p(at_root("~tf7_0.tmp")), 1, &info), FS_NO_ENTRY);
    ASSERT_EQ(fs_file_info(p(at_root("report.txt")), 1, &info), FS_OK);
    // Everything but the name is the new version's: size, attributes, times.
    EXPECT_EQ(info.size, new_data.size());
    EXPECT_EQ(info.attr, 0x21);
    EXPECT_EQ(info.modify_year, made.modify_year);
    EXPECT_EQ(info.modify_hour, made.modify_hour);
    EXPECT_EQ(info.modify_second, made.modify_second);
    EXPECT_EQ(info.create_year, made.create_year);
    // The old version's clusters are free again.
    u32 cluster_sectors = vol().layout.sectors_per_cluster;
    u32 old_clusters = (u32)((old_data.size() + cluster_sectors * 512 - 1) / (cluster_sectors * 512));
    EXPECT_EQ(free_sectors(), free_before + old_clusters * cluster_sectors);
    EXPECT_TRUE(get("report.txt") == new_data);
    check_with_peers("report.txt", new_data);
}

TEST_P(ReplaceFile, RefusalsChangeNothing) {
    put("a.txt", pattern(3000, 3));
    put("b.txt", pattern(5000, 4));
    ASSERT_EQ(fs_make_folder(p(at_root("DIR"))), FS_OK);
    detach();
    const std::vector<uint8_t> before = read_file(img->path);
    ASSERT_TRUE(attach_and_mount(img->path));
    struct Case {
        const char* what;
        const char* source;
        const char* target;
        const char* held_open;  // a file held open meanwhile, or null
        uint8_t expect;
    };
    const Case cases[] = {
        {"no source", "missing.txt", "b.txt", nullptr, FS_RENAME_NO_FILE},
        {"the source is a folder", "DIR", "b.txt", nullptr, FS_RENAME_NO_FILE},
        {"no target", "a.txt", "missing.txt", nullptr, FS_NO_ENTRY},
        {"the target is a folder", "a.txt", "DIR", nullptr, FS_NO_ENTRY},
        {"the source is open", "a.txt", "b.txt", "a.txt", FS_RENAME_FILE_OPEN},
        {"the target is open", "a.txt", "b.txt", "b.txt", FS_RENAME_FILE_OPEN},
        {"one file under two spellings", "a.txt", "A.TXT", nullptr, FS_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u8 h = c.held_open ? fs_open(p(at_root(c.held_open))) : (u8)NO_HANDLE;
        if (c.held_open) {
            ASSERT_LT(h, HANDLE_COUNT);
        }
        EXPECT_EQ(replace(c.source, c.target), c.expect);
        if (c.held_open) fs_release(h);
    }
    EXPECT_EQ(fs_replace_file(p(u"C:\\a.txt"), p(u"D:\\b.txt")), FS_NO_ENTRY);
    detach();
    EXPECT_TRUE(read_file(img->path) == before) << "a refusal changed the volume";
    ASSERT_TRUE(attach_and_mount(img->path));
    EXPECT_TRUE(get("a.txt") == pattern(3000, 3));
}

// A cut after every write: the target is its old or its new version, the
// new one once the call reported success, and the source is gone then.
TEST_P(ReplaceFile, ACutAtAnyWriteLeavesOldOrNew) {
    const std::vector<uint8_t> old_data = pattern(40000, 5), new_data = pattern(90000, 6);
    struct Case {
        const char* what;
        int fillers;  // 8.3 names between the two: 40 push the source out of the target's sector
        bool shared;  // the two entries lie in one sector
    };
    const Case cases[] = {{"the entries share a sector", 0, true}, {"the entries lie apart", 40, false}};
    Image base("replace-base");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs_mount_all();
        ASSERT_EQ(fs_make_folder(p(at_root(c.what))), FS_OK);
        const std::string dir = std::string(c.what) + "\\";
        put(dir + "target.bin", old_data);
        for (int i = 0; i < c.fillers; i++) put(dir + "F" + std::to_string(i), {});
        put(dir + "~tf2_0.tmp", new_data);
        EntryRef a = entry_of("C:\\" + dir + "~tf2_0.tmp"), b = entry_of("C:\\" + dir + "target.bin");
        ASSERT_EQ(a.place.lba[0] == b.place.lba[0], c.shared) << "the entries do not lie as the case needs";
        detach();
        ASSERT_EQ(run("cp --sparse=always " + sh(img->path) + " " + sh(base.path)), 0);
        int positions = 0, old_seen = 0, new_seen = 0;
        for (u64 n = 0;; n++) {
            SCOPED_TRACE("writes allowed: " + std::to_string(n));
            ASSERT_EQ(run("cp --sparse=always " + sh(base.path) + " " + sh(img->path)), 0);
            ASSERT_TRUE(attach_and_mount(img->path));
            disk_cut_power_after(n);
            uint8_t r = replace(dir + "~tf2_0.tmp", dir + "target.bin");
            disk_cut_power_after(UINT64_MAX);
            fs_mount_all();
            std::vector<uint8_t> now = get(dir + "target.bin");
            bool is_old = now == old_data, is_new = now == new_data;
            EXPECT_TRUE(is_old || is_new) << "the target is neither version";
            EntryInfo info;
            bool source_there = fs_file_info(p(at_root(dir + "~tf2_0.tmp")), 1, &info) == FS_OK;
            // Never two entries of one chain; where the entries share a
            // sector the source goes in the very write that switches.
            EXPECT_FALSE(source_there && is_new) << "the source and the target name one chain";
            if (c.shared) {
                EXPECT_EQ(source_there, is_old) << "the switch took more than one write";
            }
            if (r == FS_OK) {
                EXPECT_TRUE(is_new && !source_there);
            }
            positions++;
            old_seen += is_old;
            new_seen += is_new;
            detach();
            std::string report;
            EXPECT_TRUE(only_cut_findings(img->path, GetParam().exfat, &report)) << report;
            if (r == FS_OK) break;
            ASSERT_LT(n, 100u) << "the replacement never completed";
        }
        std::cout << "[ replace ] " << GetParam().name << ", " << c.what << ": " << positions << " positions, old at "
                  << old_seen << ", new at " << new_seen << "\n";
        ASSERT_TRUE(attach_and_mount(img->path));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplaceFile, ::testing::ValuesIn(KINDS), kind_name);

}  // namespace
