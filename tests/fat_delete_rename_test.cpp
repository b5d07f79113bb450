// Deleting and renaming FAT entries, checked with fsck.fat and mtools.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "names/names.h"
#include "tests/fat_volume.h"

using fatvol::lookup;
using fatvol::mt;

namespace {

// Holds the wide copy of the path in a local, so whatever fixture::p takes from it stays alive
// until f returns.
template <typename F>
u8 call(F f, const std::string& path) {
    std::u16string t = fixture::wide(path);
    return f(fixture::p(t));
}
// Does the same as call for operations that take two paths, such as the renames.
template <typename F>
u8 call2(F f, const std::string& a, const std::string& b) {
    std::u16string ta = fixture::wide(a), tb = fixture::wide(b);
    return f(fixture::p(ta), fixture::p(tb));
}

// Opens the file a path names on a handle, and keeps it open.
void hold_open(const std::string& path) {
    // The lookup runs first, so a missing file fails here and not as a bad handle. A failed ASSERT
    // returns only from this helper, and the test goes on.
    ASSERT_EQ(lookup(path, Want::file), FS_OK);
    std::u16string t = fixture::wide(path);
    // Any value at or above HANDLE_COUNT is a code, not a handle.
    ASSERT_LT(fs_open(fixture::p(t)), HANDLE_COUNT);
}

// The parameter goes to make_volume; the suite names true Fat16 and false Fat32.
class FatDeleteRename : public ::testing::TestWithParam<bool> {
protected:
    fixture::Image img{"delren"};
    // The field initializers make these host files before SetUp runs; 70000 bytes spans several
    // clusters.
    std::string data = fatvol::host_file("data", 70000);
    std::string empty = fatvol::host_file("empty", 0);

    // Builds every tree with mtools before mounting, so the engine starts from a volume it did not
    // write. gonedir is left holding only the deleted slot of x.bin.
    void SetUp() override {
        ASSERT_TRUE(fatvol::make_volume(img.path, GetParam()));
        ASSERT_TRUE(mt(img.path, "mmd -i IMG ::/dir ::/dir/sub ::/emptydir ::/gonedir"));
        ASSERT_TRUE(mt(img.path, "mcopy -i IMG " + fixture::sh(data) + " '::/dir/A data file with a long name.bin'"));
        ASSERT_TRUE(mt(img.path, "mcopy -i IMG " + fixture::sh(empty) + " ::/dir/empty1.txt"));
        ASSERT_TRUE(mt(img.path, "mcopy -i IMG " + fixture::sh(empty) + " ::/dir/empty2.txt"));
        ASSERT_TRUE(mt(img.path, "mcopy -i IMG " + fixture::sh(data) + " ::/gonedir/x.bin"));
        ASSERT_TRUE(mt(img.path, "mdel -i IMG ::/gonedir/x.bin"));
        ASSERT_TRUE(mt(img.path, "mcopy -i IMG " + fixture::sh(data) + " ::/root.bin"));
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
    }
    void TearDown() override {
        // Frees handles opened through hold_open, so they do not carry into the next test.
        free_all_handles();
    }
    // Detaches so fsck.fat reads the image on its own, then mounts again so the test can go on;
    // the report is shown only on failure.
    void expect_clean() {
        fatvol::detach();
        std::string report;
        EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
    }
    // Uses the same detach and remount pattern as expect_clean; the bytes come from mtools, not
    // from the engine's read path.
    std::vector<uint8_t> mtools_copy(const std::string& name) {
        std::string out = fixture::temp_path("out");
        fatvol::detach();
        EXPECT_TRUE(mt(img.path, "mcopy -n -i IMG '::" + name + "' " + fixture::sh(out)));
        std::vector<uint8_t> bytes = fixture::read_file(out);
        unlink(out.c_str());
        EXPECT_TRUE(fixture::attach_and_mount(img.path));
        return bytes;
    }
};

TEST_P(FatDeleteRename, DeleteFiles) {
    Volume& v = fixture::vol();
    // Sets the hint to cluster_count, so hint_before equals it. Freeing the file's clusters must
    // then move the hint below it.
    u32 hint_before = v.alloc.free_hint = v.layout.cluster_count;
    EXPECT_EQ(call(fs_delete_file, "C:\\dir\\a data file with a long name.bin"), 0);
    EXPECT_LT(v.alloc.free_hint, hint_before);
    // The same path a second time, a folder and the root all return 10.
    EXPECT_EQ(call(fs_delete_file, "C:\\dir\\a data file with a long name.bin"), 10);
    EXPECT_EQ(call(fs_delete_file, "C:\\dir\\sub"), 10);
    EXPECT_EQ(call(fs_delete_file, "C:\\"), 10);
    EXPECT_EQ(call(fs_delete_file, "C:\\root.bin"), 0);
    // An empty file open on a handle blocks only itself.
    hold_open("C:\\dir\\empty1.txt");
    // Both files are empty, so neither has a first cluster, yet only the held entry is refused.
    EXPECT_EQ(call(fs_delete_file, "C:\\dir\\empty1.txt"), 11);
    EXPECT_EQ(call(fs_delete_file, "C:\\dir\\empty2.txt"), 0);
    expect_clean();
    EXPECT_EQ(fatvol::mdir_names(img.path, "/dir"), (std::vector<std::string>{"sub", "empty1.txt"}));
    EXPECT_EQ(fatvol::mdir_names(img.path, "/"), (std::vector<std::string>{"dir", "emptydir", "gonedir"}));
}

TEST_P(FatDeleteRename, DeleteFolders) {
    // A folder that still holds entries returns 13; a missing name, a file and the root each
    // return 12.
    EXPECT_EQ(call(fs_delete_folder, "C:\\dir"), 13);
    EXPECT_EQ(call(fs_delete_folder, "C:\\nothing"), 12);
    EXPECT_EQ(call(fs_delete_folder, "C:\\root.bin"), 12);
    EXPECT_EQ(call(fs_delete_folder, "C:\\"), 12);
    // gonedir holds only a deleted slot, so it counts as empty and is removed.
    EXPECT_EQ(call(fs_delete_folder, "C:\\gonedir"), 0);
    EXPECT_EQ(call(fs_delete_folder, "C:\\dir\\sub"), 0);
    // The current folder, once deleted, gives way to the root.
    ASSERT_EQ(call([](const u16* p) { return fs_change_folder(p, 0); }, "C:\\emptydir"), 0);
    EXPECT_EQ(call(fs_delete_folder, "C:\\emptydir"), 0);
    EXPECT_EQ(fixture::utf8(current_folder_text()), "C:\\");
    EXPECT_TRUE(current_folder_ref().is_root);
    EXPECT_EQ(current_folder_disk(), 0);
    // A relative name now resolves against the root. The listing shows it before root.bin, in
    // slots the deleted folders freed.
    EXPECT_EQ(call(fs_create_file, "after.txt"), 0);
    expect_clean();
    EXPECT_EQ(fatvol::mdir_names(img.path, "/"), (std::vector<std::string>{"dir", "after.txt", "root.bin"}));
}

TEST_P(FatDeleteRename, RenameKeepsData) {
    std::vector<uint8_t> original = fixture::read_file(data);
    // Only the last part of the new path counts: the drive and the folder are ignored, and the
    // listing finds b.bin still under dir's new name.
    EXPECT_EQ(call2(fs_rename_file, "C:\\dir\\A data file with a long name.bin", "X:\\other\\b.bin"), 0);
    // A name differing only in case clashes, as does the folder dir here and sub inside dir; each
    // returns 9.
    EXPECT_EQ(call2(fs_rename_file, "C:\\root.bin", "C:\\ROOT.BIN"), 9);
    // A folder of the new name blocks a file rename too.
    EXPECT_EQ(call2(fs_rename_file, "C:\\root.bin", "C:\\dir"), 9);
    EXPECT_EQ(call2(fs_rename_file, "C:\\root.bin", "C:\\Root File.bin"), 0);
    // The root and a missing source give 7 for a file rename and 17 for a folder rename.
    EXPECT_EQ(call2(fs_rename_file, "C:\\", "C:\\x"), 7);
    EXPECT_EQ(call2(fs_rename_folder, "C:\\", "C:\\x"), 17);
    EXPECT_EQ(call2(fs_rename_file, "C:\\nothing", "C:\\x"), 7);
    EXPECT_EQ(call2(fs_rename_file, "C:\\dir\\b.bin", "C:\\sub"), 9);
    EXPECT_EQ(call2(fs_rename_file, "C:\\dir\\b.bin", "C:\\bad*name"), FS_BAD_NAME);
    // Folder clashes, also matched without regard to case, return 18.
    EXPECT_EQ(call2(fs_rename_folder, "C:\\dir", "C:\\EMPTYDIR"), 18);
    EXPECT_EQ(call2(fs_rename_folder, "C:\\emptydir", "C:\\gonedir"), 18);
    EXPECT_EQ(call2(fs_rename_folder, "C:\\nothing", "C:\\x"), 17);
    EXPECT_EQ(call2(fs_rename_folder, "C:\\dir", "C:\\新的文件夹"), 0);
    hold_open("C:\\新的文件夹\\empty2.txt");
    // The held empty2 returns 8, while empty1 beside it still renames.
    EXPECT_EQ(call2(fs_rename_file, "C:\\新的文件夹\\empty2.txt", "e3.txt"), 8);
    EXPECT_EQ(call2(fs_rename_file, "C:\\新的文件夹\\empty1.txt", "e1 with a longer name.txt"), 0);
    expect_clean();
    // A renamed entry takes the first run of slots in its own sector that
    // are free or its own (one write puts it in and takes the old one away),
    // else the first free run of the folder.
    EXPECT_EQ(fatvol::mdir_names(img.path, "/"), (std::vector<std::string>{"emptydir", "gonedir", "Root File.bin", "新的文件夹"}));
    EXPECT_EQ(fatvol::mdir_names(img.path, "/新的文件夹"),
              (std::vector<std::string>{"sub", "b.bin", "e1 with a longer name.txt", "empty2.txt"}));
    // mtools reads both renamed files back byte for byte, so a rename moves only the folder entry
    // and never the data chain.
    EXPECT_EQ(mtools_copy("/新的文件夹/b.bin"), original);
    EXPECT_EQ(mtools_copy("/Root File.bin"), original);
}

// Long-name runs across sector and cluster boundaries are deleted and
// renamed whole.
TEST_P(FatDeleteRename, RunsAcrossBoundaries) {
    // Each name of 18 or 19 characters needs two long-name slots plus the short one. At 16 slots
    // in a 512-byte sector, 60 such runs of three slots must straddle sector edges.
    std::vector<std::string> names;
    for (int k = 0; k < 60; k++) {
        names.push_back("a long file name " + std::to_string(k));
        ASSERT_EQ(call(fs_create_file, "C:\\dir\\sub\\" + names.back()), 0);
    }
    std::vector<std::string> expect;
    for (int k = 0; k < 60; k++) {
        std::string path = "C:\\dir\\sub\\" + names[k];
        // Thirds of the files are deleted, renamed or kept. A renamed name of 43 or 44 characters
        // needs five slots, so it cannot stay in the old three and must move to a free run.
        if (k % 3 == 0) {
            ASSERT_EQ(call(fs_delete_file, path), 0) << names[k];
        } else if (k % 3 == 1) {
            std::string renamed = "renamed to a much longer name than before " + std::to_string(k);
            ASSERT_EQ(call2(fs_rename_file, path, renamed), 0) << names[k];
        } else {
            expect.push_back(names[k]);
        }
    }
    for (int k = 1; k < 60; k += 3) expect.push_back("renamed to a much longer name than before " + std::to_string(k));
    expect_clean();
    std::vector<std::string> listed = fatvol::mdir_names(img.path, "/dir/sub");
    // Where the renamed entries land sets the listing order, so both lists are sorted before
    // comparing.
    std::sort(listed.begin(), listed.end());
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(listed, expect);
}

INSTANTIATE_TEST_SUITE_P(Fat, FatDeleteRename, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Fat16" : "Fat32"; });

// A rename keeps the entry's attribute bits (read-only, hidden, system,
// archive; a folder stays a folder) and its time stamps, as mren and other
// systems keep them; only the name changes.
class FatRenameKeeps : public ::testing::TestWithParam<fatvol::Maker> {
protected:
    fixture::Image img{"renkeep"};
    // Resets the clock, which both setup paths and the rename loop set.
    void TearDown() override { clear_fixed_clock(); }
};

// The fields a rename keeps: attribute byte, creation tenths, time and date,
// access date, modification time and date.
std::string kept_fields(const u8* e) {
    // The bytes are offsets in a 32-byte short entry. Byte 12 and the cluster and size bytes from
    // 20 on are left out; the first cluster is compared on its own.
    return std::string((const char*)e + 11, 1) + std::string((const char*)e + 13, 7) +
           std::string((const char*)e + 22, 4);
}

// mattrib's attribute columns for one path.
std::string mattrib(const std::string& img, const std::string& path) {
    std::string out;
    // Everything from "::" on is the path mattrib echoes, so only the attribute columns are kept.
    fixture::run("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mattrib -i " + fixture::sh(img) + " " + fixture::sh("::" + path), &out);
    return out.substr(0, out.find("::"));
}

TEST_P(FatRenameKeeps, AttributesAndTimeStamps) {
    const fatvol::Maker m = GetParam();
    ASSERT_TRUE(fatvol::make_volume_by(img.path, m));
    // An engine-made volume gets its entries from the engine under a fixed clock; otherwise mtools
    // makes them and sets the bits with mattrib.
    if (m.by_trifat) {
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
        set_fixed_clock(1262304000 + 3 * 3600 + 5 * 60 + 7);  // 2010-01-01 03:05:07
        ASSERT_EQ(call(fs_create_file, "C:\\keep.txt"), 0);
        ASSERT_EQ(call(fs_make_folder, "C:\\hid"), 0);
        // The engine has no call that sets attributes; patch them in.
        for (auto [path, kind, attr] : {std::tuple{"C:\\keep.txt", Want::file, 0x27}, {"C:\\hid", Want::folder, 0x12}}) {
            Resolved found{};
            ASSERT_EQ(lookup(path, kind, found), FS_OK);
            u8 sector[512];
            ASSERT_EQ(disk_read(sector, found.entry.at.sector, 0, 1), FS_OK);
            // Byte 11 is the attribute byte. 0x27 sets archive, system, hidden and read-only; 0x12
            // sets directory and hidden.
            sector[found.entry.at.offset + 11] = (u8)attr;
            ASSERT_EQ(disk_write(sector, found.entry.at.sector, 0, 1), FS_OK);
        }
        // Detaching here and mounting at 216 makes both setup paths start from what is on disk.
        fatvol::detach();
    } else {
        std::string src = fatvol::host_file("keep", 5);
        ASSERT_TRUE(mt(img.path, "mcopy -i IMG " + fixture::sh(src) + " ::/keep.txt"));
        ASSERT_TRUE(mt(img.path, "mmd -i IMG ::/hid"));
        ASSERT_TRUE(mt(img.path, "mattrib -i IMG +r +h +s ::/keep.txt"));
        ASSERT_TRUE(mt(img.path, "mattrib -i IMG +h ::/hid"));
    }
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
    set_fixed_clock(978307200);  // 2001-01-01: a rename that stamped would show it
    // Each case's new name is the next case's path, so the order of the cases matters.
    struct Case {
        const char* what;
        bool folder;
        const char* path;
        const char* new_name;
    } cases[] = {
        {"file: 8.3 to long name", false, "C:\\keep.txt", "a kept long name.txt"},
        {"file: long name to long name", false, "C:\\a kept long name.txt", "another long name.txt"},
        {"file: long name to 8.3", false, "C:\\another long name.txt", "KEPT.TXT"},
        {"folder: 8.3 to long name", true, "C:\\hid", "a hidden folder"},
        {"folder: long name to 8.3", true, "C:\\a hidden folder", "HID2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Want kind = c.folder ? Want::folder : Want::file;
        Resolved old_entry{}, new_entry{};
        ASSERT_EQ(lookup(c.path, kind, old_entry), FS_OK);
        std::string before = kept_fields(old_entry.entry.raw);
        u32 cluster = old_entry.entry.first_cluster;
        // The same call2 helper picks the file or folder rename by the case's flag.
        ASSERT_EQ(call2(c.folder ? fs_rename_folder : fs_rename_file, c.path, c.new_name), 0);
        ASSERT_EQ(lookup(std::string("C:\\") + c.new_name, kind, new_entry), FS_OK);
        EXPECT_EQ(kept_fields(new_entry.entry.raw), before);
        EXPECT_EQ(new_entry.entry.first_cluster, cluster);
        // What the lookup copied is what the folder holds.
        u8 sector[512];
        ASSERT_EQ(disk_read(sector, new_entry.entry.at.sector, 0, 1), FS_OK);
        EXPECT_EQ(kept_fields(sector + new_entry.entry.at.offset), before);
    }
    fatvol::detach();
    std::string report;
    EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
    // mtools sees the kept bits under the new names (mdir passes hidden
    // entries over).
    EXPECT_EQ(mattrib(img.path, "/KEPT.TXT"), "  A  SHR     ");
    EXPECT_EQ(mattrib(img.path, "/HID2"), "      H      ");
}

INSTANTIATE_TEST_SUITE_P(Fat, FatRenameKeeps, ::testing::ValuesIn(fatvol::all_makers()),
                         [](const auto& info) { return fatvol::maker_name(info.param); });

// With the third argument at 64, the 64 short names fill the root, as the refused create at 268
// shows.
TEST(FatDeleteRenameRoot, FullFat16Root) {
    fixture::Image img("fullroot2");
    ASSERT_TRUE(fatvol::make_volume(img.path, true, 64));
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
    for (int k = 0; k < 64; k++) ASSERT_EQ(call(fs_create_file, "C:\\F" + std::to_string(k) + ".TXT"), 0);
    // The long name needs more slots than the one it frees, so the rename fails and the old entry
    // is left in place.
    EXPECT_EQ(call2(fs_rename_file, "C:\\F5.TXT", "a name needing long entries"), FS_FOLDER_FULL);
    EXPECT_EQ(lookup("C:\\F5.TXT", Want::file), FS_OK);
    // A new entry that fits in the old one's slots takes them in the same
    // write: a full root renames in place.
    EXPECT_EQ(call2(fs_rename_file, "C:\\F6.TXT", "G6.TXT"), 0);
    EXPECT_EQ(call(fs_create_file, "C:\\NEW.TXT"), FS_FOLDER_FULL);
    // Deleting one entry frees one slot. NEW.TXT takes it, so the listing holds 64 names, with
    // NEW.TXT last and G6.TXT still sixth.
    EXPECT_EQ(call(fs_delete_file, "C:\\F63.TXT"), 0);
    EXPECT_EQ(call(fs_create_file, "C:\\NEW.TXT"), 0);
    fatvol::detach();
    std::string report;
    EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
    std::vector<std::string> names = fatvol::mdir_names(img.path, "/");
    EXPECT_EQ(names.size(), 64u);
    EXPECT_NE(std::find(names.begin(), names.end(), "G6.TXT"), names.end());
    EXPECT_EQ(names[6], "G6.TXT");
    EXPECT_EQ(names.back(), "NEW.TXT");
}

// With a single FAT, freeing does not compare against a second copy.
TEST(FatDeleteRenameOneFat, FreesWholeChain) {
    fixture::Image img("onefat");
    fixture::make_sparse(img.path, fatvol::FAT32_SECTORS * 512);
    // With one FAT and one sector per cluster, the 300000-byte file spans 586 clusters. fsck.fat
    // then shows that deleting it freed every one.
    ASSERT_EQ(fixture::run("mkfs.fat -F 32 -s 1 -f 1 " + fixture::sh(img.path)), 0);
    std::string data = fatvol::host_file("data1", 300000);
    ASSERT_TRUE(mt(img.path, "mcopy -i IMG " + fixture::sh(data) + " ::/big.bin"));
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
    EXPECT_EQ(call(fs_delete_file, "C:\\big.bin"), 0);
    fatvol::detach();
    std::string report;
    EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
}

}  // namespace
