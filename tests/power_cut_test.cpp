// Interrupted operations: the medium stops taking writes after N of them, for
// every N, and the volume is read again as a later mount would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "api/fs.h"
#include "disk/core.h"
#include "tests/support.h"

using namespace fixture;

namespace {

const std::string content = "the file that must survive";

bool reads_back(const std::u16string& path) {
    u8 h = fs_open(p(path));
    if (h >= 4) return false;
    char buf[64] = {};
    u32 n = fs_read(h, buf, sizeof buf);
    fs_release(h);
    return n == content.size() && content == std::string(buf, n);
}

// Formats a FAT32 image, fills the root with `fillers` files and creates the
// file to be renamed.
void make_base(const std::string& path, int fillers) {
    make_sparse(path, 80ull << 20);
    ASSERT_EQ(disk_attach(0, path.c_str()), 0);
    ASSERT_EQ(fs_format('C', FS_KIND_FAT32, (u32)(80ull << 20) / 512), FS_OK);
    fs_mount_all();
    for (int i = 0; i < fillers; i++) ASSERT_EQ(fs_create_file(p(wide("C:\\filler number " + std::to_string(i)))), FS_OK);
    ASSERT_EQ(fs_create_file(p(wide("C:\\old name.txt"))), FS_OK);
    u8 h = fs_open(p(wide("C:\\old name.txt")));
    ASSERT_LT(h, 4);
    ASSERT_EQ(fs_write(h, content.data(), (u32)content.size()), content.size());
    ASSERT_EQ(fs_close(h), FS_OK);
    detach();
}

}  // namespace

// A rename cut short at any write keeps the file under its old or its new
// name: there is never a moment without a live entry.
TEST(PowerCut, RenameNeverLosesTheFile) {
    struct Case {
        const char* name;
        int fillers;  // root entries before the file: decides where the new entry lands
    };
    // 8 two-slot entries fill the first 512-byte cluster of the root, so the
    // second case's new entry needs a new folder cluster.
    const Case cases[] = {{"room in the same sector", 0}, {"the folder grows", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = temp_path("power-base.img");
        make_base(base, c.fillers);
        Image img("power");
        for (u64 n = 0;; n++) {
            SCOPED_TRACE("writes allowed: " + std::to_string(n));
            ASSERT_EQ(run("cp --sparse=always " + sh(base) + " " + sh(img.path)), 0);
            ASSERT_TRUE(attach_and_mount(img.path));
            disk_cut_power_after(n);
            u8 r = fs_rename_file(p(wide("C:\\old name.txt")), p(wide("a much longer new name.txt")));
            disk_cut_power_after(UINT64_MAX);
            fs_mount_all();
            bool old_there = reads_back(wide("C:\\old name.txt"));
            bool new_there = reads_back(wide("C:\\a much longer new name.txt"));
            EXPECT_TRUE(old_there || new_there);
            detach();
            if (r == FS_OK) {
                // The rename ran to completion with n writes: the new name
                // alone remains and the volume is clean.
                EXPECT_TRUE(new_there);
                EXPECT_FALSE(old_there);
                std::string report;
                EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
                break;
            }
            ASSERT_LT(n, 200u) << "the rename never completed";
        }
        unlink(base.c_str());
    }
}

namespace {

// The findings of the library's check, with the kinds a cut move may leave:
// one entry in each of two folders naming the same file or folder.
std::string unexpected_findings() {
    std::string text;
    auto add = [](void* context, const char* path, const char* problem, uint8_t kind) {
        if (kind == FS_CHECK_CROSS_LINK || kind == FS_CHECK_ENTRY) return;
        *static_cast<std::string*>(context) += std::string(path ? path : "volume") + ": " + problem + "\n";
    };
    EXPECT_EQ(fs_check('C', add, &text, nullptr), FS_OK);
    return text;
}

}  // namespace

// A move into another folder cut short at any write keeps the file or the
// folder (with what it holds) at its old or its new path: at worst both
// entries remain, which the check reports as two entries sharing clusters;
// done, only the new one remains and the peers find the volume clean.
TEST(PowerCut, MoveNeverLosesTheEntry) {
    SKIP_WITHOUT_PEERS();
    struct Kind {
        const char* name;
        const char* mkfs;
        u64 bytes;
        bool exfat;
    } kinds[] = {
        {"FAT16", "mkfs.fat -F 16 -s 4 -S 512", 40000ull * 512, false},
        {"FAT32", "mkfs.fat -F 32 -s 1 -S 512", 140000ull * 512, false},
        {"exFAT", "mkfs.exfat -c 4K", 32ull << 20, true},
    };
    for (const Kind& k : kinds) {
        for (bool folder : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (folder ? " folder" : " file"));
            const std::string base = temp_path("power-move-base.img");
            make_sparse(base, k.bytes);
            ASSERT_EQ(run(std::string(k.mkfs) + " " + sh(base) + " >/dev/null"), 0);
            ASSERT_TRUE(attach_and_mount(base));
            ASSERT_EQ(fs_make_folder(p(wide("C:\\from"))), FS_OK);
            ASSERT_EQ(fs_make_folder(p(wide("C:\\into"))), FS_OK);
            ASSERT_EQ(fs_make_folder(p(wide("C:\\from\\folder"))), FS_OK);
            for (const char* f : {"C:\\from\\old name.txt", "C:\\from\\folder\\old name.txt"}) {
                ASSERT_EQ(fs_create_file(p(wide(f))), FS_OK);
                u8 h = fs_open(p(wide(f)));
                ASSERT_LT(h, 4);
                ASSERT_EQ(fs_write(h, content.data(), (u32)content.size()), content.size());
                ASSERT_EQ(fs_close(h), FS_OK);
            }
            detach();
            const std::string old_path = folder ? "C:\\from\\folder" : "C:\\from\\old name.txt";
            const std::string new_path = folder ? "C:\\into\\a moved folder with a long name" : "C:\\into\\a moved file.txt";
            const std::string inside = folder ? "\\old name.txt" : "";
            Image img("power-move");
            for (u64 n = 0;; n++) {
                SCOPED_TRACE("writes allowed: " + std::to_string(n));
                ASSERT_EQ(run("cp --sparse=always " + sh(base) + " " + sh(img.path)), 0);
                ASSERT_TRUE(attach_and_mount(img.path));
                disk_cut_power_after(n);
                u8 r = fs_move(p(wide(old_path)), folder ? 0 : 1, p(wide(new_path)));
                disk_cut_power_after(UINT64_MAX);
                fs_mount_all();
                bool old_there = reads_back(wide(old_path + inside));
                bool new_there = reads_back(wide(new_path + inside));
                EXPECT_TRUE(old_there || new_there);
                EXPECT_EQ(unexpected_findings(), "");
                detach();
                if (r == FS_OK) {
                    EXPECT_TRUE(new_there);
                    EXPECT_FALSE(old_there);
                    std::string report;
                    EXPECT_TRUE(k.exfat ? fsck_exfat_clean(img.path, &report) : fsck_fat_clean(img.path, &report))
                        << report;
                    break;
                }
                ASSERT_LT(n, 200u) << "the move never completed";
            }
            unlink(base.c_str());
        }
    }
}
