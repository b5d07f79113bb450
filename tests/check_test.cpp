// The volume check: sound volumes of every kind, made by the peers and by the
// library, give no finding, and the tool prints what it finds. The damaged
// volumes, each found where it lies, are the table of tests/damage_test.cpp.
#include <gtest/gtest.h>

#include "tests/raw_volume.h"

using namespace fixture;
using namespace rawvol;

namespace {

// ---------------------------------------------------------------------------
// Sound volumes give no finding.

TEST(CheckSound, PeerAndLibraryVolumesOfEveryKindGiveNoFinding) {
    SKIP_WITHOUT_PEERS();
    struct Sound {
        // A shell command on $IMG (which may copy in the host tree $TREE, or
        // run $TOOL, the image tool), or "" for the tree of make_sound.
        std::string what, make;
        uint64_t bytes;
        Kind kind;
        bool peer_check = true;  // fsck.fat reads a 2 TiB FAT for many seconds
    };
    // MTOOLS_SKIP_CHECK relaxes mtools' checks on the image, and LC_ALL=C.UTF-8 lets the Chinese
    // names through.
    const std::string mcopy = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -s -i $IMG $TREE/* ::/";
    // Entries with an empty command use make_sound, and their byte count of 0 goes unused.
    const Sound sounds[] = {
        {"fat12 with the tree", "", 0, Kind::fat12},
        {"fat12 floppy", "mkfs.fat $IMG", 1474560, Kind::fat12},
        {"fat12, one FAT, 32 KiB clusters", "mkfs.fat -F 12 -f 1 -s 64 $IMG", 16u << 20, Kind::fat12},
        {"fat16, 4 KiB clusters, filled by mtools", "mkfs.fat -F 16 -s 8 $IMG && " + mcopy, 200u << 20, Kind::fat16},
        {"fat32, 4 KiB clusters, filled by mtools", "mkfs.fat -F 32 -s 8 $IMG && " + mcopy, 300u << 20, Kind::fat32},
        {"exfat, 128 KiB clusters, filled by the tool", "mkfs.exfat -c 128K $IMG && $TOOL put $IMG -r $TREE /",
         256u << 20, Kind::exfat},
        {"exfat, 4 KiB clusters, filled by the tool", "mkfs.exfat -c 4K $IMG && $TOOL put $IMG -r $TREE /", 64u << 20,
         Kind::exfat},
        {"fat16 with the tree", "", 0, Kind::fat16},
        {"fat32 with the tree", "", 0, Kind::fat32},
        {"exfat with the tree", "", 0, Kind::exfat},
        {"fat16, one FAT, 32 KiB clusters", "mkfs.fat -F 16 -f 1 -s 64 $IMG", 300u << 20, Kind::fat16},
        {"fat32, one FAT, 64 KiB clusters", "mkfs.fat -F 32 -f 1 -s 128 $IMG", 9ull << 30, Kind::fat32},
        {"exfat, 32 MiB clusters", "mkfs.exfat -c 32M $IMG", 1ull << 30, Kind::exfat},
        {"exfat, 1 MiB clusters", "mkfs.exfat -c 1M $IMG", 256u << 20, Kind::exfat},
        {"fat32 of 2 TiB", "mkfs.fat -F 32 $IMG", 2ull << 40, Kind::fat32, false},
        {"exfat of 2 TiB", "mkfs.exfat $IMG", 2ull << 40, Kind::exfat},
    };
    // A host tree: nested folders, long and Chinese names, files of many
    // clusters, an empty file.
    std::string tree_dir = temp_path("check-sound-tree");
    std::filesystem::remove_all(tree_dir);
    uint32_t seed = 1;
    for (const char* f : {"a.bin", "empty.txt", "长名字的文件.txt", "deep/er/long folder name/x.dat", "deep/y.bin"}) {
        std::string path = tree_dir + "/" + f;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // seed grows per file, so the sizes are 30000, 0, 90000, 120000 and 150000 bytes.
        write_file(path, pattern(std::string(f) == "empty.txt" ? 0 : 30000 * seed, seed));
        seed++;
    }
    const std::string tool = std::string(TRIFAT_BINARY_DIR) + "/trifat";
    for (const Sound& s : sounds) {
        SCOPED_TRACE(s.what);
        std::string img;
        if (s.make.empty()) {
            img = make_sound(s.kind, "check-sound");
        } else {
            img = temp_path("check-sound.img");
            make_sparse(img, s.bytes);
            std::string cmd = s.make;
            // Each placeholder is replaced by its shell-quoted path; the inner loop replaces every
            // occurrence.
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"$IMG", sh(img)},
                                             {"$TREE", sh(tree_dir)}, {"$TOOL", sh(tool)}})
                for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), value);
            // A failed command clears img, so the assertion below reports the case.
            if (run(cmd + " >/dev/null 2>&1") != 0) img.clear();
        }
        ASSERT_FALSE(img.empty()) << "could not make the volume";
        uint8_t r;
        // r receives the check's result code alongside the findings.
        std::vector<Finding> f = check_image(img, &r);
        EXPECT_EQ(r, FS_OK);
        EXPECT_TRUE(f.empty()) << listing(f);
        std::string report;
        // peer_check is false only for the 2 TiB FAT32 volume.
        if (s.peer_check) {
            EXPECT_FALSE(fsck_sees_damage(img, s.kind == Kind::exfat, &report)) << report;
        }
        // Removed before the next case, because every made volume reuses the name check-sound.img.
        std::remove(img.c_str());
    }
    std::filesystem::remove_all(tree_dir);
}

TEST(CheckSound, LibraryFormattedVolumesGiveNoFinding) {
    for (uint8_t kind : {FS_KIND_FAT12, FS_KIND_FAT16, FS_KIND_FAT32, FS_KIND_EXFAT}) {
        // FAT12 on a 1.44 MB floppy.
        uint32_t bytes = kind == FS_KIND_FAT12 ? 1474560 : 300u << 20;
        Image img("check-lib", bytes);
        ASSERT_EQ(disk_attach(0, img.path.c_str()), 0);
        ASSERT_EQ(fs_format('C', kind, bytes / 512), FS_OK);
        fs_mount_all();
        fs_make_folder(p(u"C:\\F"));
        fs_create_file(p(u"C:\\F\\a long name.txt"));
        uint8_t h = fs_open(p(u"C:\\F\\a long name.txt"));
        ASSERT_LT(h, 4);
        std::vector<uint8_t> data = pattern(100000, 3);
        fs_write(h, data.data(), (uint32_t)data.size());
        fs_close(h);
        detach();
        std::vector<Finding> f = check_image(img.path);
        EXPECT_TRUE(f.empty()) << "kind " << (int)kind << "\n" << listing(f);
    }
}

TEST(CheckRun, NoMediumIsNoVolumeAndAnEmptyImageIsAFinding) {
    uint32_t n = 7;
    (void)disk_detach(0);
    EXPECT_EQ(fs_check('C', nullptr, nullptr, &n), FS_NO_VOLUME);
    // n, set to 7 beforehand, must be reset to 0 on FS_NO_VOLUME.
    EXPECT_EQ(n, 0u);
    Image img("check-zero", 1u << 20);
    // An all-zero 1 MiB image yields a layout finding placed on "volume".
    std::vector<Finding> f = check_image(img.path);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[0].kind, FS_CHECK_LAYOUT);
    EXPECT_EQ(f[0].path, "volume");
}

// The tool: one line per finding, JSON with --json, exit 1 on damage and 0
// on a sound volume.
TEST(CheckTool, PrintsFindingsAndExitsByThem) {
    SKIP_WITHOUT_PEERS();
    std::string img = make_sound(Kind::fat32, "check-tool");
    ASSERT_FALSE(img.empty());
    std::string tool = std::string(TRIFAT_BINARY_DIR) + "/trifat";
    std::string out;
    // A sound volume gives exit code 0 and no output.
    EXPECT_EQ(run(sh(tool) + " check " + sh(img), &out), 0) << out;
    EXPECT_EQ(out, "");
    VolumeMap v = read_volume(img);
    {
        // The block ends r's life before the tool reads the image.
        Raw r(img);
        // Byte 28 of a directory entry holds the file size. 100000 is more than A.BIN's chain
        // holds.
        r.put32(v.places.at("/A.BIN").entry + 28, 100000);
        // Byte 65 of the boot sector is the flag the tool reports as not cleanly detached.
        r.put8(65, 1);
    }
    EXPECT_EQ(run(sh(tool) + " check " + sh(img) + " 2>/dev/null", &out), 1);
    EXPECT_NE(out.find("volume: the volume was not cleanly detached"), std::string::npos) << out;
    EXPECT_NE(out.find("/A.BIN: its chain holds"), std::string::npos) << out;
    EXPECT_EQ(run(sh(tool) + " check " + sh(img) + " --json 2>/dev/null", &out), 1);
    EXPECT_NE(out.find("{\"path\": null, \"problem\": \"the volume was not cleanly detached (boot sector flag)\", "
                       "\"kind\": \"dirty\"}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"path\": \"/A.BIN\", \"problem\": \"its chain holds"), std::string::npos) << out;
    EXPECT_EQ(out.front(), '[');
    // With no image given, the tool exits with 2.
    EXPECT_EQ(run(sh(tool) + " check 2>/dev/null", &out), 2);
    std::remove(img.c_str());
}

}  // namespace
