// Deleting and renaming FAT entries, checked with fsck.fat and mtools.
#include <gtest/gtest.h>

#include <cstring>

#include "names/names.h"
#include "tests/fat_volume.h"

using fatvol::lookup;
using fatvol::mt;

namespace {

template <typename F>
u8 call(F f, const std::string& path) {
    std::u16string t = fixture::wide(path);
    return f(fixture::p(t));
}
template <typename F>
u8 call2(F f, const std::string& a, const std::string& b) {
    std::u16string ta = fixture::wide(a), tb = fixture::wide(b);
    return f(fixture::p(ta), fixture::p(tb));
}

// Marks a handle open on the entry the path names, as opening it would.
void hold_open(u8 handle, const std::string& path) {
    ASSERT_EQ(lookup(path, SEARCH_FILE), 0);
    OpenFile& f = open_files[handle];
    f.in_use = 1;
    f.disk_id = 0;
    f.first_cluster = CORE[0].entry_cluster;
    f.entry_sector = CORE[0].entry_sector;
    f.entry_offset = CORE[0].entry_offset;
}

class FatDeleteRename : public ::testing::TestWithParam<bool> {
protected:
    fixture::Image img{"delren"};
    std::string data = fatvol::host_file("data", 70000);
    std::string empty = fatvol::host_file("empty", 0);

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
        for (OpenFile& f : open_files) f.in_use = 0;
    }
    void expect_clean() {
        fatvol::detach();
        std::string report;
        EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
        ASSERT_TRUE(fixture::attach_and_mount(img.path));
    }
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
    u32 hint_before = CORE[0].fat_free_hint = CORE[0].cluster_count;
    EXPECT_EQ(call(fat_delete_file, "C:\\dir\\a data file with a long name.bin"), 0);
    EXPECT_LT(CORE[0].fat_free_hint, hint_before);
    EXPECT_EQ(call(fat_delete_file, "C:\\dir\\a data file with a long name.bin"), 10);
    EXPECT_EQ(call(fat_delete_file, "C:\\dir\\sub"), 10);
    EXPECT_EQ(call(fat_delete_file, "C:\\"), 10);
    EXPECT_EQ(call(fat_delete_file, "C:\\root.bin"), 0);
    // An empty file open on a handle blocks only itself.
    hold_open(0, "C:\\dir\\empty1.txt");
    EXPECT_EQ(call(fat_delete_file, "C:\\dir\\empty1.txt"), 11);
    EXPECT_EQ(call(fat_delete_file, "C:\\dir\\empty2.txt"), 0);
    expect_clean();
    EXPECT_EQ(fatvol::mdir_names(img.path, "/dir"), (std::vector<std::string>{"sub", "empty1.txt"}));
    EXPECT_EQ(fatvol::mdir_names(img.path, "/"), (std::vector<std::string>{"dir", "emptydir", "gonedir"}));
}

TEST_P(FatDeleteRename, DeleteFolders) {
    EXPECT_EQ(call(fat_delete_folder, "C:\\dir"), 13);
    EXPECT_EQ(call(fat_delete_folder, "C:\\nothing"), 12);
    EXPECT_EQ(call(fat_delete_folder, "C:\\root.bin"), 12);
    EXPECT_EQ(call(fat_delete_folder, "C:\\"), 12);
    EXPECT_EQ(call(fat_delete_folder, "C:\\gonedir"), 0);
    EXPECT_EQ(call(fat_delete_folder, "C:\\dir\\sub"), 0);
    // The current folder, once deleted, gives way to the root.
    ASSERT_EQ(call([](const u16* p) { return fat_change_folder(p, 0); }, "C:\\emptydir"), 0);
    EXPECT_EQ(call(fat_delete_folder, "C:\\emptydir"), 0);
    EXPECT_EQ(fixture::utf8(CORE[0].current_folder), "C:\\");
    EXPECT_EQ(CORE[0].in_subfolder, 0);
    EXPECT_EQ(call(fat_create_file, "after.txt"), 0);
    expect_clean();
    EXPECT_EQ(fatvol::mdir_names(img.path, "/"), (std::vector<std::string>{"dir", "after.txt", "root.bin"}));
}

TEST_P(FatDeleteRename, RenameKeepsData) {
    std::vector<uint8_t> original = fixture::read_file(data);
    EXPECT_EQ(call2(fat_rename_file, "C:\\dir\\A data file with a long name.bin", "X:\\other\\b.bin"), 0);
    EXPECT_EQ(call2(fat_rename_file, "C:\\root.bin", "C:\\ROOT.BIN"), 9);
    // A folder of the new name blocks a file rename too.
    EXPECT_EQ(call2(fat_rename_file, "C:\\root.bin", "C:\\dir"), 9);
    EXPECT_EQ(call2(fat_rename_file, "C:\\root.bin", "C:\\Root File.bin"), 0);
    EXPECT_EQ(call2(fat_rename_file, "C:\\", "C:\\x"), 7);
    EXPECT_EQ(call2(fat_rename_folder, "C:\\", "C:\\x"), 17);
    EXPECT_EQ(call2(fat_rename_file, "C:\\nothing", "C:\\x"), 7);
    EXPECT_EQ(call2(fat_rename_file, "C:\\dir\\b.bin", "C:\\sub"), 9);
    EXPECT_EQ(call2(fat_rename_file, "C:\\dir\\b.bin", "C:\\bad*name"), FAT_BAD_NAME);
    EXPECT_EQ(call2(fat_rename_folder, "C:\\dir", "C:\\EMPTYDIR"), 18);
    EXPECT_EQ(call2(fat_rename_folder, "C:\\emptydir", "C:\\gonedir"), 18);
    EXPECT_EQ(call2(fat_rename_folder, "C:\\nothing", "C:\\x"), 17);
    EXPECT_EQ(call2(fat_rename_folder, "C:\\dir", "C:\\新的文件夹"), 0);
    hold_open(1, "C:\\新的文件夹\\empty2.txt");
    EXPECT_EQ(call2(fat_rename_file, "C:\\新的文件夹\\empty2.txt", "e3.txt"), 8);
    EXPECT_EQ(call2(fat_rename_file, "C:\\新的文件夹\\empty1.txt", "e1 with a longer name.txt"), 0);
    expect_clean();
    // New entries take the first free run of slots, old ones leave theirs.
    EXPECT_EQ(fatvol::mdir_names(img.path, "/"), (std::vector<std::string>{"emptydir", "gonedir", "Root File.bin", "新的文件夹"}));
    EXPECT_EQ(fatvol::mdir_names(img.path, "/新的文件夹"),
              (std::vector<std::string>{"sub", "e1 with a longer name.txt", "empty2.txt", "b.bin"}));
    EXPECT_EQ(mtools_copy("/新的文件夹/b.bin"), original);
    EXPECT_EQ(mtools_copy("/Root File.bin"), original);
}

// Long-name runs across sector and cluster boundaries are deleted and
// renamed whole.
TEST_P(FatDeleteRename, RunsAcrossBoundaries) {
    std::vector<std::string> names;
    for (int k = 0; k < 60; k++) {
        names.push_back("a long file name " + std::to_string(k));
        ASSERT_EQ(call(fat_create_file, "C:\\dir\\sub\\" + names.back()), 0);
    }
    std::vector<std::string> expect;
    for (int k = 0; k < 60; k++) {
        std::string path = "C:\\dir\\sub\\" + names[k];
        if (k % 3 == 0) {
            ASSERT_EQ(call(fat_delete_file, path), 0) << names[k];
        } else if (k % 3 == 1) {
            std::string renamed = "renamed to a much longer name than before " + std::to_string(k);
            ASSERT_EQ(call2(fat_rename_file, path, renamed), 0) << names[k];
        } else {
            expect.push_back(names[k]);
        }
    }
    for (int k = 1; k < 60; k += 3) expect.push_back("renamed to a much longer name than before " + std::to_string(k));
    expect_clean();
    std::vector<std::string> listed = fatvol::mdir_names(img.path, "/dir/sub");
    std::sort(listed.begin(), listed.end());
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(listed, expect);
}

INSTANTIATE_TEST_SUITE_P(Fat, FatDeleteRename, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Fat16" : "Fat32"; });

TEST(FatDeleteRenameRoot, FullFat16Root) {
    fixture::Image img("fullroot2");
    ASSERT_TRUE(fatvol::make_volume(img.path, true, 64));
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
    for (int k = 0; k < 64; k++) ASSERT_EQ(call(fat_create_file, "C:\\F" + std::to_string(k) + ".TXT"), 0);
    EXPECT_EQ(call2(fat_rename_file, "C:\\F5.TXT", "a name needing long entries"), 255);
    EXPECT_EQ(lookup("C:\\F5.TXT", SEARCH_FILE), 0);
    // The new entry is written before the old one goes: a full root has no room.
    EXPECT_EQ(call2(fat_rename_file, "C:\\F6.TXT", "G6.TXT"), 255);
    EXPECT_EQ(call(fat_delete_file, "C:\\F63.TXT"), 0);
    EXPECT_EQ(call2(fat_rename_file, "C:\\F6.TXT", "G6.TXT"), 0);
    EXPECT_EQ(call(fat_create_file, "C:\\NEW.TXT"), 0);
    fatvol::detach();
    std::string report;
    EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
    std::vector<std::string> names = fatvol::mdir_names(img.path, "/");
    EXPECT_EQ(names.size(), 64u);
    EXPECT_NE(std::find(names.begin(), names.end(), "G6.TXT"), names.end());
    EXPECT_EQ(names[6], "NEW.TXT");
    EXPECT_EQ(names.back(), "G6.TXT");
}

// With a single FAT, freeing does not compare against a second copy.
TEST(FatDeleteRenameOneFat, FreesWholeChain) {
    fixture::Image img("onefat");
    fixture::make_sparse(img.path, fatvol::FAT32_SECTORS * 512);
    ASSERT_EQ(fixture::run("mkfs.fat -F 32 -s 1 -f 1 " + fixture::sh(img.path)), 0);
    std::string data = fatvol::host_file("data1", 300000);
    ASSERT_TRUE(mt(img.path, "mcopy -i IMG " + fixture::sh(data) + " ::/big.bin"));
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
    EXPECT_EQ(call(fat_delete_file, "C:\\big.bin"), 0);
    fatvol::detach();
    std::string report;
    EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;
}

}  // namespace
