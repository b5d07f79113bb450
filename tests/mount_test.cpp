// Mounting volumes made by the peer tools, behind a partition table or not,
// and refusing boot sectors no sound volume has.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "disk/core.h"
#include "tests/support.h"

using namespace fixture;

namespace {

// The layout a peer tool reports for an image, in absolute sectors.
struct Layout {
    u8 fs_type;
    u32 cluster_count, data_start, fat_start, root_cluster, bitmap_cluster;
};

// Returns the first capture group of the first match, read as a decimal number; for example the
// text "12345 data clusters" with the pattern "(\d+) data clusters" gives 12345. When nothing
// matches it records a non-fatal failure that shows the whole text and returns 0, so the caller
// carries on and its later comparisons fail as well.
u32 grab(const std::string& text, const char* pattern) {
    std::smatch m;
    std::regex re(pattern);
    if (!std::regex_search(text, m, re)) {
        ADD_FAILURE() << "no match for " << pattern << " in:\n" << text;
        return 0;
    }
    // Every pattern passed in must put its number in group 1; the escaped parentheses in the
    // callers' patterns match literal parentheses in the tool's report and do not form groups.
    return (u32)std::stoul(m[1].str());
}

// Runs fsck.fat in its no-write verbose mode on the bare volume image and reads the layout out of
// its report. Each sector number in the report is relative to the volume, so the caller's
// partition offset is added to it.
Layout fsck_fat_layout(const std::string& img, u32 offset) {
    std::string out;
    // The tool's exit status is not checked here; a report without the expected lines shows up
    // through grab's failures.
    run("fsck.fat -n -v " + sh(img), &out);
    Layout l{};
    // FAT32 is chosen only when the report mentions 32-bit entries, and any other report is taken
    // as FAT16.
    bool fat32 = out.find("32 bit entries") != std::string::npos;
    l.fs_type = fat32 ? FS_FAT32 : FS_FAT16;
    l.cluster_count = grab(out, R"((\d+) data clusters)");
    l.data_start = offset + grab(out, R"(Data area starts at byte \d+ \(sector (\d+)\))");
    l.fat_start = offset + grab(out, R"(First FAT starts at byte \d+ \(sector (\d+)\))");
    // A FAT16 root is not a cluster chain, so it is expected as 0, matching what the mounted
    // layout must read.
    l.root_cluster = fat32 ? grab(out, R"(Root directory start at cluster (\d+))") : 0;
    return l;
}

// Does the same as fsck_fat_layout, but from dump.exfat's report. For exFAT the report also gives
// the root cluster and the allocation bitmap's first cluster.
Layout dump_exfat_layout(const std::string& img, u32 offset) {
    std::string out;
    run("dump.exfat " + sh(img), &out);
    Layout l{};
    l.fs_type = FS_EXFAT;
    l.cluster_count = grab(out, R"(Cluster Count:\s+(\d+))");
    l.data_start = offset + grab(out, R"(Cluster Heap Offset \(sector offset\):\s+(\d+))");
    l.fat_start = offset + grab(out, R"(FAT Offset\(sector offset\):\s+(\d+))");
    l.root_cluster = grab(out, R"(Root Cluster \(cluster offset\):\s+(\d+))");
    l.bitmap_cluster = grab(out, R"(Bitmap start cluster:\s+(\d+))");
    return l;
}

// Compares the mounted drive 0 with a peer's report. The ASSERT on mounted returns early, so the
// field checks are skipped for a volume that did not mount.
void expect_mounted_as(const Layout& want) {
    const Volume& v = vol();
    ASSERT_EQ(v.mounted, 1);
    EXPECT_EQ(v.layout.kind, want.fs_type);
    EXPECT_EQ(v.layout.cluster_count, want.cluster_count);
    EXPECT_EQ(v.layout.data_start, want.data_start);
    EXPECT_EQ(v.layout.fat_start, want.fat_start);
    EXPECT_EQ(v.layout.root_cluster, want.root_cluster);
    // bitmap_cluster is compared only for exFAT because the FAT parser leaves it at the zero of
    // Layout{}.
    if (want.fs_type == FS_EXFAT) {
        EXPECT_EQ(v.layout.bitmap_cluster, want.bitmap_cluster);
    }
}

struct PeerVolume {
    const char* name;
    uint64_t bytes;
    const char* mkfs;  // command, the image path follows
    bool exfat;
};

// Sizes are shifts of bytes: 200ull << 20 is 200 MiB and 1ull << 30 is 1 GiB. With 512-byte
// sectors, "-s 8" gives 8 × 512 = 4K clusters. The partition test runs only the five entries of
// 256 MiB or less.
const PeerVolume peer_volumes[] = {
    {"fat16 4K clusters", 200ull << 20, "mkfs.fat -F 16 -s 8", false},
    {"fat16 32K clusters", 1ull << 30, "mkfs.fat -F 16 -s 64", false},
    {"fat16 one FAT", 64ull << 20, "mkfs.fat -F 16 -s 4 -f 1", false},
    {"fat32 512-byte clusters", 100ull << 20, "mkfs.fat -F 32 -s 1", false},
    {"fat32 4K clusters", 600ull << 20, "mkfs.fat -F 32 -s 8", false},
    {"fat32 32K clusters", 4ull << 30, "mkfs.fat -F 32 -s 64", false},
    {"fat32 64K clusters", 8ull << 30, "mkfs.fat -F 32 -s 128", false},
    {"exfat default", 64ull << 20, "mkfs.exfat", true},
    {"exfat 128K clusters", 1ull << 30, "mkfs.exfat -c 128K", true},
    {"exfat 512-byte clusters", 32ull << 20, "mkfs.exfat -c 512", true},
};

}  // namespace

// SCOPED_TRACE tags every failure with the recipe's name. Because an ASSERT inside the loop ends
// the whole test, the recipes after a failing one do not run.
TEST(Mount, PeerVolumesMatchThePeerReport) {
    for (const PeerVolume& pv : peer_volumes) {
        SCOPED_TRACE(pv.name);
        Image img("peer", pv.bytes);
        ASSERT_EQ(run(std::string(pv.mkfs) + " " + sh(img.path)), 0);
        Layout want = pv.exfat ? dump_exfat_layout(img.path, 0) : fsck_fat_layout(img.path, 0);
        ASSERT_TRUE(attach_and_mount(img.path));
        expect_mounted_as(want);
        // A bare volume has no partition table, so it must be found at sector 0.
        EXPECT_EQ(vol().layout.part_start, 0u);
        // Detaching before the next recipe lets each attach start with no mounted volume.
        detach();
    }
}

TEST(Mount, VolumeBehindAPartitionTable) {
    // 2048 sectors of 512 bytes is 1 MiB, the same place dd's "bs=1M seek=1" writes to.
    const u32 offset = 2048;
    for (const PeerVolume& pv : peer_volumes) {
        if (pv.bytes > (256ull << 20)) continue;
        SCOPED_TRACE(pv.name);
        Image vol("part-vol", pv.bytes);
        ASSERT_EQ(run(std::string(pv.mkfs) + " " + sh(vol.path)), 0);
        // The peers read the bare volume image, so the offset is added to their sector numbers to
        // give the absolute sectors the mount must report for the partitioned disk.
        Layout want = pv.exfat ? dump_exfat_layout(vol.path, offset) : fsck_fat_layout(vol.path, offset);
        // Each volume is tried once with a plain partition entry and once with one marked
        // bootable; both must mount the same way.
        for (const char* status : {"", ", bootable"}) {
            // The disk is the volume plus the 1 MiB in front of the partition.
            Image disk("part-disk", pv.bytes + offset * 512ull);
            // Every FAT recipe, FAT16 included, gets type "c". The expected kind therefore comes
            // from the peer's report of the volume and not from the partition type.
            ASSERT_EQ(run("echo 'start=2048, type=" + std::string(pv.exfat ? "7" : "c") + status + "' | sfdisk -q " +
                          sh(disk.path)),
                      0);
            // notrunc keeps the disk image at its full size. sparse leaves zero blocks unwritten,
            // so the large image stays sparse.
            ASSERT_EQ(run("dd if=" + sh(vol.path) + " of=" + sh(disk.path) +
                          " bs=1M seek=1 conv=notrunc,sparse status=none"),
                      0);
            ASSERT_TRUE(attach_and_mount(disk.path));
            // The qualified name is needed because the local Image named vol hides fixture::vol
            // inside this loop.
            EXPECT_EQ(fixture::vol().layout.part_start, offset);
            expect_mounted_as(want);
            detach();
        }
    }
}

// fs_mount_all must close every open-file slot and set the current folder back to the root of
// drive C on disk 0, whatever they held before.
TEST(Mount, ResetsTheLibraryState) {
    Image img("reset", 100ull << 20);
    ASSERT_EQ(run("mkfs.fat -F 32 " + sh(img.path)), 0);
    ASSERT_TRUE(attach_and_mount(img.path));
    // Slot 2 is marked in use and dirty by hand, as a file left open with unwritten changes would
    // be.
    open_files[2].in_use = 1;
    open_files[2].dirty = 1;
    // A current folder below a root of the other disk.
    FolderRef elsewhere{};
    // The sector is derived from cluster 5 with this volume's layout, so the reference is
    // consistent in itself and only its drive is foreign.
    elsewhere.start.cluster = 5;
    elsewhere.start.sector = cluster_to_sector(vol(), 5);
    elsewhere.start.in_subfolder = 1;
    const u16 other[] = {'D', ':', '\\', 'S', 0};
    // The text is a NUL-terminated UTF-16 "D:\S"; current_folder_disk is expected to read 0 after
    // the remount, not the 1 passed here.
    current_folder_set(other, 1, elsewhere);
    fs_mount_all();
    EXPECT_EQ(open_files[2].in_use, 0);
    EXPECT_EQ(open_files[2].dirty, 0);
    const u16 root[] = {'C', ':', '\\', 0};
    // sizeof root covers all four units, the terminator included, so a longer text that begins
    // with "C:\" still fails.
    EXPECT_EQ(memcmp(current_folder_text(), root, sizeof root), 0);
    EXPECT_EQ(current_folder_disk(), 0);
    const FolderRef& now = current_folder_ref();
    EXPECT_EQ(now.is_root, 1);
    EXPECT_EQ(now.start.in_subfolder, 0);
    // On this FAT32 volume the root is a real cluster, so the reset reference must carry the
    // mounted layout's root cluster.
    EXPECT_EQ(now.start.cluster, vol().layout.root_cluster);
    detach();
}

// Boot sectors a sound volume never has leave the disk not mounted.
TEST(Mount, RefusesImpossibleBootSectors) {
    struct Patch {
        const char* name;
        const char* mkfs;
        uint64_t bytes;
        u32 offset;
        std::vector<u8> bytes_at;
    };
    // Multi-byte values are little-endian: {0x00, 0x04} at offset 11 is 0x0400, the 1024 of its
    // name. For "exfat 1 MiB clusters", 512 × 2^11 = 1,048,576. Every patch ends at or before byte
    // 512, the last one being offset 510 plus 2 bytes.
    const Patch patches[] = {
        {"no signature", "mkfs.fat -F 32", 100ull << 20, 510, {0, 0}},
        {"zero sectors per cluster", "mkfs.fat -F 32", 100ull << 20, 13, {0}},
        {"three sectors per cluster", "mkfs.fat -F 32", 100ull << 20, 13, {3}},
        {"1024-byte sectors", "mkfs.fat -F 32", 100ull << 20, 11, {0x00, 0x04}},
        {"no FATs", "mkfs.fat -F 16 -s 4", 64ull << 20, 16, {0}},
        {"FAT past the volume", "mkfs.fat -F 32", 100ull << 20, 36, {0xFF, 0xFF, 0xFF, 0x00}},
        {"FAT too small for the clusters", "mkfs.fat -F 32", 100ull << 20, 36, {0x10, 0, 0, 0}},
        {"root cluster out of range", "mkfs.fat -F 32", 100ull << 20, 44, {0xFF, 0xFF, 0xFF, 0x0F}},
        {"exfat without signature", "mkfs.exfat", 64ull << 20, 510, {0, 0}},
        {"exfat 4K sectors", "mkfs.exfat", 64ull << 20, 108, {12}},
        {"exfat heap past the volume", "mkfs.exfat", 64ull << 20, 92, {0xFF, 0xFF, 0xFF, 0x00}},
        {"exfat 1 MiB clusters", "mkfs.exfat", 64ull << 20, 109, {11}},
    };
    for (const Patch& pt : patches) {
        SCOPED_TRACE(pt.name);
        Image img("patched", pt.bytes);
        ASSERT_EQ(run(std::string(pt.mkfs) + " " + sh(img.path)), 0);
        ASSERT_TRUE(attach_and_mount(img.path));  // sound before the patch
        u8 boot[512];
        // The patch goes through the attached disk into the image file, so the next attach reads
        // the changed boot sector.
        ASSERT_EQ(disk_read(boot, 0, 0, 1), 0);
        memcpy(boot + pt.offset, pt.bytes_at.data(), pt.bytes_at.size());
        ASSERT_EQ(disk_write(boot, 0, 0, 1), 0);
        EXPECT_FALSE(attach_and_mount(img.path));
        // The failed attach must also leave drive 0 unmounted, not still mounted from the sound
        // attach before it.
        EXPECT_FALSE(volume_is_mounted(0));
        detach();
    }
}

// The cluster count alone makes a volume FAT12 (below 4,085), FAT16 or
// FAT32, as every implementation reads it: the type text in the boot sector
// is not consulted, and fsck.fat reads the volume the same way.
TEST(Mount, TheClusterCountDecidesTheFatWidth) {
    // Each case formats an image, may overwrite the boot sector's type text, and then checks the
    // kind both the library and fsck.fat read.
    struct Case {
        const char* name;
        const char* mkfs;
        uint64_t bytes;
        const char* type_text;  // written over the boot sector's, or null
        u8 kind;
    } cases[] = {
        {"fat12", "mkfs.fat -F 12", 8ull << 20, nullptr, FS_KIND_FAT12},
        {"fat12 calling itself FAT16", "mkfs.fat -F 12", 8ull << 20, "FAT16   ", FS_KIND_FAT12},
        {"fat12 floppy", "mkfs.fat -F 12", 1474560, nullptr, FS_KIND_FAT12},
        {"fat16 calling itself FAT12", "mkfs.fat -F 16 -s 1", 8ull << 20, "FAT12   ", FS_KIND_FAT16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image img("width", c.bytes);
        ASSERT_EQ(run(std::string(c.mkfs) + " " + sh(img.path)), 0);
        // The image is not attached here, so the file is patched directly: its 8 bytes at offset
        // 54 are the FAT12/16 type text, space-padded like "FAT16   ".
        if (c.type_text) {
            std::vector<uint8_t> all = read_file(img.path);
            memcpy(&all[54], c.type_text, 8);
            write_file(img.path, all);
        }
        ASSERT_TRUE(attach_and_mount(img.path));
        u8 kind;
        u32 spc, clusters;
        // Asks for drive C's layout by letter; only the kind and the cluster count are checked.
        ASSERT_EQ(fs_volume_layout('C', &kind, &spc, &clusters), FS_OK);
        EXPECT_EQ(kind, c.kind);
        // Holds in both directions: the kind is FAT12 exactly when the count is below 4,085. The
        // count is printed on failure.
        EXPECT_EQ(clusters < 4085, c.kind == FS_KIND_FAT12) << clusters;
        detach();
        // fsck.fat runs on the file after the detach and must find the volume clean despite the
        // rewritten type text.
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
    }
}

// The root's chain is made to loop while its entries never end the folder, so the mount can only
// stop by refusing the volume.
TEST(Mount, ExfatRootChainThatLoopsEndsTheBitmapSearch) {
    Image img("exloop", 64ull << 20);
    ASSERT_EQ(run("mkfs.exfat " + sh(img.path)), 0);
    ASSERT_TRUE(attach_and_mount(img.path));
    const VolumeLayout v = vol().layout;
    // Wipe the root cluster's entries and point its FAT entry at itself.
    std::vector<u8> zero((size_t)v.sectors_per_cluster * 512, 0);
    // The root cluster's first sector comes from the mounted layout before the volume is damaged.
    u32 root_sector = cluster_to_sector(vol(), v.root_cluster);
    // A cluster of in-use but unknown entries never ends the folder.
    std::vector<u8> junk(zero.size(), 0);
    // The stride of 32 is the entry size. Each entry's first byte becomes 0x85 & 0x7F, which is
    // 0x05, and every other byte stays zero.
    for (size_t e = 0; e < junk.size(); e += 32) junk[e] = 0x85 & 0x7F;  // deleted file entries
    ASSERT_EQ(disk_write(junk.data(), root_sector, 0, v.sectors_per_cluster), FS_OK);
    u8 fat[512];
    // exFAT FAT entries are 4 bytes in 512-byte sectors. For root cluster 200, 800 / 512 is 1 and
    // 800 % 512 is 288, so the entry is at byte 288 of the second FAT sector.
    u32 fs = v.fat_start + v.root_cluster * 4 / 512;
    ASSERT_EQ(disk_read(fat, fs, 0, 1), FS_OK);
    // The root's FAT entry now names the root itself, so following the chain never reaches an end
    // mark.
    put_u32(fat + v.root_cluster * 4 % 512, v.root_cluster);
    ASSERT_EQ(disk_write(fat, fs, 0, 1), FS_OK);
    EXPECT_FALSE(attach_and_mount(img.path));
    detach();
}

TEST(Mount, MissingMediumIsNotMounted) {
    // Nothing is attached when fs_mount_all runs, so drive 0 must stay unmounted.
    detach();
    fs_mount_all();
    EXPECT_FALSE(volume_is_mounted(0));
}

// Each image is formatted at 80 MiB and then cut to 60 MiB, so its boot sector counts more sectors
// than the medium holds.
TEST(Mount, VolumeLargerThanItsMediumIsRefusedWithItsOwnCode) {
    for (const char* mkfs : {"mkfs.fat -F 32", "mkfs.fat -F 16", "mkfs.exfat"}) {
        SCOPED_TRACE(mkfs);
        Image img("truncated", 80ull << 20);
        // The tool's output is discarded.
        ASSERT_EQ(run(std::string(mkfs) + " " + sh(img.path) + " >/dev/null"), 0);
        // 60ll << 20 is 60 MiB; POSIX truncate shortens the file in place.
        ASSERT_EQ(truncate(img.path.c_str(), 60ll << 20), 0);
        ASSERT_EQ(disk_attach(0, img.path.c_str()), 0);
        fs_mount_all();
        // disk_attach and fs_mount_all are called directly here, so the refusal can be read back
        // from fs_volume_layout instead of as a failed attach_and_mount.
        EXPECT_EQ(vol().mounted, 0);
        u8 kind;
        u32 spc, clusters;
        EXPECT_EQ(fs_volume_layout('C', &kind, &spc, &clusters), FS_MEDIUM_TOO_SMALL);
        detach();
    }
}

// A read-only medium still mounts and serves reads, every kind of change returns FS_READ_ONLY, and
// the image stays byte for byte as it was.
TEST(Mount, ReadOnlyMediumMountsAndRefusesChanges) {
    Image img("readonly", 80ull << 20);
    ASSERT_EQ(run("mkfs.fat -F 32 " + sh(img.path) + " >/dev/null"), 0);
    // mmd makes the folder the refusals aim at; MTOOLS_SKIP_CHECK=1 makes mtools skip its geometry
    // checks.
    ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mmd -i " + sh(img.path) + " ::/DIR"), 0);
    auto before = read_file(img.path);
    ASSERT_EQ(disk_attach(0, img.path.c_str(), DISK_READ_ONLY), 0);
    fs_mount_all();
    ASSERT_EQ(vol().mounted, 1);
    EntryInfo info;
    // A read still succeeds on the read-only medium; here the folder's information is found.
    EXPECT_EQ(fs_file_info(p(u"C:\\DIR"), 0, &info), FS_OK);
    EXPECT_EQ(fs_create_file(p(u"C:\\NEW.TXT")), FS_READ_ONLY);
    EXPECT_EQ(fs_make_folder(p(u"C:\\NEWDIR")), FS_READ_ONLY);
    EXPECT_EQ(fs_delete_folder(p(u"C:\\DIR")), FS_READ_ONLY);
    EXPECT_EQ(fs_rename_folder(p(u"C:\\DIR"), p(u"C:\\OTHER")), FS_READ_ONLY);
    EXPECT_EQ(fs_format('C', FS_KIND_FAT32, 100000), FS_READ_ONLY);
    detach();
    // Compared after the detach, so nothing from the mount, the refusals or the detach reached the
    // file.
    EXPECT_TRUE(read_file(img.path) == before);
}
