// Formatting with options and volume labels: kinds, sizes from the smallest
// each kind holds to 2 TiB, cluster sizes and labels, each volume checked by
// fsck, blkid, mtools or dump.exfat, sleuthkit and the library; the range of
// sizes a set of options holds; refusals that write nothing; the options
// record's size; labels set, changed and removed on the library's and the
// peers' volumes; and mkfs.fat's small-cluster volumes served.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>

#include "exfat/format.h"
#include "fat/format.h"
#include "tests/exfat_volume.h"
#include "tests/support.h"

using namespace fixture;

namespace {

const std::string MT = "LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1 ";

FsFormatOptions options(u8 kind, uint64_t sectors, u32 cluster_bytes = 0, const std::string& label = "") {
    FsFormatOptions o = FS_FORMAT_OPTIONS_INIT;
    o.kind = kind;
    o.capacity = (u32)sectors;
    o.cluster_bytes = cluster_bytes;
    std::u16string text = wide(label);
    for (size_t i = 0; i < text.size() && i < 11; i++) o.label[i] = text[i];
    return o;
}

// Formats the image on disk 0 (attached for the call only).
u8 format(const std::string& img, const FsFormatOptions& o) {
    if (disk_attach(0, img.c_str()) != 0) return FS_FAILED;
    u8 r = fs_format_with('C', &o);
    (void)disk_detach(0);
    return r;
}

// Whether the options' capacity holds a volume, without writing anything.
u8 plan(const FsFormatOptions& o) {
    return o.kind == FS_KIND_EXFAT ? exfat_format_with(o, 0, false) : fat_format_with(o, 0, false);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The label as blkid reads it ("" for none).
std::string blkid_label(const std::string& img) {
    std::string out;
    run("blkid -p -s LABEL -o value " + sh(img), &out);
    return trimmed(out);
}

// The label as mtools reads it ("" for none).
std::string mtools_label(const std::string& img) {
    std::string out;
    run(MT + "mlabel -i " + sh(img) + " -s ::", &out);
    const std::string is = "Volume label is ";
    size_t at = out.find(is);
    return at == std::string::npos ? "" : trimmed(out.substr(at + is.size()));
}

// A "Name: value" line of sleuthkit's fsstat.
std::string fsstat_field(const std::string& img, const std::string& name) {
    std::string out;
    run("fsstat " + sh(img), &out);
    size_t at = out.find("\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    return out.substr(at, out.find('\n', at) - at);
}

std::string library_label() {
    uint16_t label[12];
    uint32_t serial;
    if (fs_volume_label('C', label, &serial) != FS_OK) return "?";
    return utf8(label);
}

struct Case {
    const char* name;
    u8 kind;
    uint64_t sectors;
    u32 cluster_bytes;   // asked for; 0 lets the size pick
    const char* label;   // asked for
    u32 want_cluster;    // bytes per cluster the volume gets
    const char* stored;  // the label as the peers read it back
    bool long_standing;  // the layout fs_format writes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FormatCases : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(FormatCases, PeersReadTheLayoutAndLabelAndTheLibraryServesIt) {
    SKIP_WITHOUT_PEERS();
    const Case c = GetParam();
    std::unique_ptr<Image> img;
    try {
        img = std::make_unique<Image>(c.name, c.sectors * 512);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no room for a sparse image of " << c.sectors << " sectors: " << e.what();
    }
    FsFormatOptions o = options(c.kind, c.sectors, c.cluster_bytes, c.label);
    ASSERT_EQ(format(img->path, o), FS_OK);
    bool exfat = c.kind == FS_KIND_EXFAT;
    std::string report;
    if (exfat) {
        EXPECT_TRUE(fsck_exfat_clean(img->path, &report)) << report;
        exvol::Dump d = exvol::dump(img->path);
        EXPECT_EQ(512ull << d.num("Sector per Cluster bits"), c.want_cluster) << d.text;
        EXPECT_EQ(d.num("Volume Length(sectors)"), c.sectors);
        EXPECT_EQ(d.has("Volume label") ? d.fields["Volume label"] : "", c.stored) << d.text;
        // The heap starts on a boundary of the cluster size, and of 32 KiB.
        u64 boundary = std::max<u64>(c.want_cluster / 512, 64);
        EXPECT_EQ(d.num("Cluster Heap Offset (sector offset)") % boundary, 0u);
    } else {
        EXPECT_TRUE(fsck_fat_clean(img->path, &report)) << report;
        EXPECT_EQ(fsstat_field(img->path, "File System Type"),
                  c.kind == FS_KIND_FAT12 ? "FAT12" : c.kind == FS_KIND_FAT16 ? "FAT16" : "FAT32");
        EXPECT_EQ(fsstat_field(img->path, "Cluster Size"), std::to_string(c.want_cluster));
        EXPECT_EQ(mtools_label(img->path), c.stored);
    }
    EXPECT_EQ(blkid_label(img->path), c.stored);
    if (c.long_standing) {
        // The layout fs_format writes: the same boot sector, but for the
        // label.
        Image plain("plain", c.sectors * 512);
        ASSERT_EQ(disk_attach(0, plain.path.c_str()), 0);
        ASSERT_EQ(fs_format('C', c.kind, (u32)c.sectors), FS_OK);
        (void)disk_detach(0);
        std::vector<uint8_t> a = exvol::read_bytes(img->path, 0, 512), b = exvol::read_bytes(plain.path, 0, 512);
        u32 label_at = c.kind == FS_KIND_FAT32 ? 71 : 43;
        if (!exfat) memcpy(&a[label_at], &b[label_at], 11);
        EXPECT_TRUE(a == b);
    }

    ASSERT_TRUE(attach_and_mount(img->path));
    u8 kind;
    u32 spc, clusters;
    ASSERT_EQ(fs_volume_layout('C', &kind, &spc, &clusters), FS_OK);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(spc * 512, c.want_cluster);
    EXPECT_EQ(library_label(), c.stored);
    // Other layouts put the first cluster on a cluster boundary.
    if (!exfat && !c.long_standing) {
        EXPECT_EQ(vol().layout.data_start % spc, 0u);
    }

    // A file and a folder written by the library read back by the peers.
    std::vector<uint8_t> data = pattern(3 * c.want_cluster + 100, (u32)c.sectors);
    ASSERT_EQ(fs_make_folder(p(u"C:\\DIR")), FS_OK);
    ASSERT_EQ(fs_create_file(p(u"C:\\DIR\\DATA.BIN")), FS_OK);
    u8 h = fs_open(p(u"C:\\DIR\\DATA.BIN"));
    ASSERT_LT(h, 4);
    EXPECT_EQ(fs_write(h, data.data(), (u32)data.size()), data.size());
    EXPECT_EQ(fs_close(h), FS_OK);
    detach();
    if (exfat) {
        EXPECT_TRUE(fsck_exfat_clean(img->path, &report)) << report;
    } else {
        EXPECT_TRUE(fsck_fat_clean(img->path, &report)) << report;
        std::string out;
        EXPECT_EQ(run(MT + "mtype -i " + sh(img->path) + " ::/DIR/DATA.BIN", &out), 0);
        EXPECT_TRUE(std::vector<uint8_t>(out.begin(), out.end()) == data);
    }
    // sleuthkit is left out on 512-byte exFAT clusters, where it misreads,
    // and on the largest volumes, whose whole tables it reads.
    if ((!exfat || c.want_cluster > 512) && c.sectors < (64ull << 21)) {
        auto tree = sleuthkit_tree(img->path, exfat ? "exfat" : "fat");
        ASSERT_EQ(tree.count("DIR/DATA.BIN"), 1u);
        std::string out;
        run("icat -f " + std::string(exfat ? "exfat " : "fat ") + sh(img->path) + " " + tree["DIR/DATA.BIN"].inode, &out);
        EXPECT_TRUE(std::vector<uint8_t>(out.begin(), out.end()) == data);
    }
}

// FAT12 from 32 KiB (and the floppies) to the largest size it holds, FAT16
// from the smallest size it holds to the largest, FAT32 from its smallest to
// 2 TiB, exFAT from 1 MiB to 2 TiB; cluster sizes picked and asked for, 512
// bytes to 32 MiB; labels upper-cased on FAT, kept on exFAT.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FormatCases,
    ::testing::Values(
        Case{"fat12_32K", FS_KIND_FAT12, 64, 0, "", 512, "", false},
        Case{"fat12_360K", FS_KIND_FAT12, 720, 0, "dos", 1024, "DOS", false},
        Case{"fat12_720K", FS_KIND_FAT12, 1440, 0, "", 1024, "", false},
        Case{"fat12_1440K", FS_KIND_FAT12, 2880, 0, "Floppy", 512, "FLOPPY", false},
        Case{"fat12_1440K_4K", FS_KIND_FAT12, 2880, 4096, "", 4096, "", false},
        Case{"fat12_2880K", FS_KIND_FAT12, 5760, 0, "", 1024, "", false},
        Case{"fat12_4M", FS_KIND_FAT12, 8192, 0, "MCU FLASH", 1024, "MCU FLASH", false},
        Case{"fat12_4M_64K", FS_KIND_FAT12, 8192, 65536, "", 65536, "", false},
        Case{"fat12_16M", FS_KIND_FAT12, 32768, 0, "firmware", 8192, "FIRMWARE", false},
        Case{"fat12_16M_32K", FS_KIND_FAT12, 32768, 32768, "", 32768, "", false},
        Case{"fat12_largest", FS_KIND_FAT12, 523007, 0, "BIG12", 65536, "BIG12", false},
        Case{"fat16_smallest", FS_KIND_FAT16, 4152, 0, "", 512, "", false},
        Case{"fat16_3M", FS_KIND_FAT16, 6144, 0, "boot", 512, "BOOT", false},
        Case{"fat16_6M", FS_KIND_FAT16, 12288, 0, "Firmware 1", 1024, "FIRMWARE 1", false},
        Case{"fat16_16M_4K", FS_KIND_FAT16, 32768, 4096, "", 4096, "", false},
        Case{"fat16_32M_512", FS_KIND_FAT16, 65536, 512, "P1", 512, "P1", false},
        Case{"fat16_64M", FS_KIND_FAT16, 131072, 0, "RPI-BOOT", 2048, "RPI-BOOT", false},
        Case{"fat16_200M", FS_KIND_FAT16, 409600, 0, "legacy", 32768, "LEGACY", true},
        Case{"fat16_1G_16K", FS_KIND_FAT16, 2097152, 16384, "", 16384, "", false},
        Case{"fat16_3G", FS_KIND_FAT16, 6291456, 0, "BIG16", 65536, "BIG16", false},
        Case{"fat16_largest", FS_KIND_FAT16, 8387839, 0, "", 65536, "", false},
        Case{"fat32_smallest", FS_KIND_FAT32, 66599, 0, "small", 512, "SMALL", false},
        Case{"fat32_48M", FS_KIND_FAT32, 98304, 0, "", 512, "", false},
        Case{"fat32_100M", FS_KIND_FAT32, 204800, 0, "data", 512, "DATA", true},
        Case{"fat32_1G_4K", FS_KIND_FAT32, 2097152, 4096, "Photos 2024", 4096, "PHOTOS 2024", false},
        Case{"fat32_8G_64K", FS_KIND_FAT32, 16777216, 65536, "", 65536, "", false},
        Case{"fat32_2T", FS_KIND_FAT32, 0xFFFFFFFFu, 0, "ARCHIVE", 32768, "ARCHIVE", true},
        Case{"exfat_1M", FS_KIND_EXFAT, 2048, 0, "tiny", 32768, "tiny", true},
        Case{"exfat_1M_512", FS_KIND_EXFAT, 2048, 512, "", 512, "", false},
        Case{"exfat_64M_4K", FS_KIND_EXFAT, 131072, 4096, "照片 café", 4096, "照片 café", false},
        Case{"exfat_256M_128K", FS_KIND_EXFAT, 524288, 131072, "", 131072, "", false},
        Case{"exfat_1G_1M", FS_KIND_EXFAT, 2097152, 1u << 20, "big cluster", 1u << 20, "big cluster", false},
        Case{"exfat_2G_32M", FS_KIND_EXFAT, 4194304, 32u << 20, "", 32u << 20, "", false},
        Case{"exfat_2T", FS_KIND_EXFAT, 0xFFFFFFFFu, 0, "everything1", 32768, "everything1", true},
        Case{"exfat_2T_128K", FS_KIND_EXFAT, 0xFFFFFFFFu, 131072, "", 131072, "", false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The standard floppy sizes get the floppy's layout, as mkfs.fat writes it
// for them: cluster size, root entries, sector count, media byte (in FAT
// entry 0 too), FAT size and the drive geometry. At 2.88 MB the root holds
// the 240 entries the format was defined with (mkfs.fat gives 224, which
// leaves the first cluster off its boundary).
TEST(FormatFloppies, TheFloppysOwnLayout) {
    SKIP_WITHOUT_PEERS();
    for (u32 kib : {360u, 720u, 1200u, 1440u, 2880u}) {
        SCOPED_TRACE(kib);
        Image ours("floppy-ours", (uint64_t)kib << 10), theirs("floppy-theirs", 0);
        std::string out;
        ASSERT_EQ(run("mkfs.fat -C " + sh(theirs.path) + " " + std::to_string(kib), &out), 0) << out;
        ASSERT_EQ(format(ours.path, options(FS_KIND_FAT12, kib * 2)), FS_OK);
        std::vector<uint8_t> a = exvol::read_bytes(ours.path, 0, 1024), b = exvol::read_bytes(theirs.path, 0, 1024);
        if (kib == 2880) {
            EXPECT_EQ(get_u16(&a[17]), 240u);
            memcpy(&a[17], &b[17], 2);
        }
        // Bytes per sector to heads.
        EXPECT_TRUE(std::equal(a.begin() + 11, a.begin() + 28, b.begin() + 11));
        EXPECT_EQ(a[512], a[21]) << "FAT entry 0 repeats the media byte";
        EXPECT_EQ(std::string(a.begin() + 54, a.begin() + 62), "FAT12   ");
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(ours.path, &report)) << report;
    }
}

// fs_format_limits names the smallest and largest capacity the options hold:
// both hold, one sector beyond either does not, and sizes spread over the
// range between all hold (the cluster sizes picked leave no gap).
TEST(FormatLimits, TheRangeIsExactAndWhole) {
    struct Limits {
        const char* name;
        FsFormatOptions o;
        u32 smallest, largest;
    };
    FsFormatOptions odd = options(FS_KIND_FAT16, 0);
    odd.root_entries = 4096;
    odd.fat_count = 1;
    odd.align_sectors = 2048;
    FsFormatOptions narrow = options(FS_KIND_FAT16, 0, 512);
    narrow.align_sectors = 65536;
    FsFormatOptions narrow12 = options(FS_KIND_FAT12, 0, 512);
    narrow12.align_sectors = 65536;
    narrow12.root_entries = 65520;
    const Limits cases[] = {
        {"fat12", options(FS_KIND_FAT12, 0), 11, 523007},
        {"fat12 512", options(FS_KIND_FAT12, 0, 512), 11, 4126},
        {"fat12 64K", options(FS_KIND_FAT12, 0, 65536), 256, 523007},
        {"fat12 512, the largest root, aligned at 32 MiB", narrow12, 0, 0},
        {"fat16", options(FS_KIND_FAT16, 0), 4152, 8387839},
        {"fat32", options(FS_KIND_FAT32, 0), 66599, 0xFFFFFFFF},
        {"exfat", options(FS_KIND_EXFAT, 0), 384, 0xFFFFFFFF},
        {"fat16 512", options(FS_KIND_FAT16, 0, 512), 4152, 66073},
        {"fat16 64K", options(FS_KIND_FAT16, 0, 65536), 523008, 8387839},
        {"fat32 512", options(FS_KIND_FAT32, 0, 512), 66599, 272696359},
        {"exfat 512", options(FS_KIND_EXFAT, 0, 512), 206, 0xFFFFFFFF},
        {"exfat 32M", options(FS_KIND_EXFAT, 0, 32u << 20), 262144, 0xFFFFFFFF},
        {"fat16 root 4096, one FAT, 1 MiB aligned", odd, 0, 0},
        {"fat16 512, aligned at 32 MiB", narrow, 0, 0},
    };
    for (const Limits& c : cases) {
        SCOPED_TRACE(c.name);
        u32 lo = 0, hi = 0;
        ASSERT_EQ(fs_format_limits(&c.o, &lo, &hi), FS_OK);
        if (c.smallest) {
            EXPECT_EQ(lo, c.smallest);
            EXPECT_EQ(hi, c.largest);
        }
        FsFormatOptions o = c.o;
        auto holds = [&](u32 n) {
            o.capacity = n;
            return plan(o) == FS_OK;
        };
        EXPECT_TRUE(holds(lo));
        EXPECT_FALSE(holds(lo - 1));
        EXPECT_TRUE(holds(hi));
        if (hi != 0xFFFFFFFF) {
            EXPECT_FALSE(holds(hi + 1));
        }
        // Every sector near both ends, and sizes spread evenly on a log scale.
        for (u32 n = lo; n < lo + 3000 && n <= hi; n++) ASSERT_TRUE(holds(n)) << n;
        for (u32 n = hi; n > hi - 3000 && n >= lo; n--) ASSERT_TRUE(holds(n)) << n;
        double step = std::pow((double)hi / lo, 1.0 / 20000);
        for (double n = lo; n <= hi; n *= step) ASSERT_TRUE(holds((u32)n)) << (u32)n;
    }
}

// Sizes a kind cannot hold, options out of range and labels a kind cannot
// hold are refused with nothing written.
TEST(FormatRefuse, NothingIsWritten) {
    // A record from a newer header, with a field this library does not
    // know set; and one too short to hold the capacity.
    alignas(8) unsigned char newer[sizeof(FsFormatOptions) + 8] = {};
    FsFormatOptions base = options(FS_KIND_FAT16, 200000);
    base.struct_size = sizeof newer;
    memcpy(newer, &base, sizeof base);
    newer[sizeof base + 3] = 1;
    FsFormatOptions small = options(FS_KIND_FAT16, 200000);
    small.struct_size = 8;
    FsFormatOptions fat32_root = options(FS_KIND_FAT32, 200000);
    fat32_root.root_entries = 512;
    FsFormatOptions odd_root = options(FS_KIND_FAT16, 200000);
    odd_root.root_entries = 100;
    FsFormatOptions three_fats = options(FS_KIND_FAT16, 200000);
    three_fats.fat_count = 3;
    FsFormatOptions aligned_far = options(FS_KIND_EXFAT, 200000);
    aligned_far.align_sectors = 65537;
    FsFormatOptions two_exfat_fats = options(FS_KIND_EXFAT, 200000);
    two_exfat_fats.fat_count = 2;
    FsFormatOptions unterminated = options(FS_KIND_EXFAT, 200000);
    for (u16& unit : unterminated.label) unit = 'A';
    FsFormatOptions control = options(FS_KIND_EXFAT, 200000, 0, "a");
    control.label[1] = 0x1F;
    struct Refused {
        const char* why;
        FsFormatOptions o;
        u8 result;
    } cases[] = {
        {"fat12 below its smallest", options(FS_KIND_FAT12, 10), FS_BAD_CAPACITY},
        {"fat12 above its largest", options(FS_KIND_FAT12, 523008), FS_BAD_CAPACITY},
        {"fat12 4 KiB clusters on 16 MiB", options(FS_KIND_FAT12, 32768, 4096), FS_BAD_CAPACITY},
        {"fat12 label with a dot", options(FS_KIND_FAT12, 2880, 0, "A.B"), FS_BAD_NAME},
        {"fat16 below its smallest", options(FS_KIND_FAT16, 4151), FS_BAD_CAPACITY},
        {"fat16 above its largest", options(FS_KIND_FAT16, 8387840), FS_BAD_CAPACITY},
        {"fat32 below its smallest", options(FS_KIND_FAT32, 66598), FS_BAD_CAPACITY},
        {"exfat below its smallest", options(FS_KIND_EXFAT, 383), FS_BAD_CAPACITY},
        {"fat16 512-byte clusters on 64 MiB", options(FS_KIND_FAT16, 131072, 512), FS_BAD_CAPACITY},
        {"fat32 64 KiB clusters on 2 GiB", options(FS_KIND_FAT32, 4194304, 65536), FS_BAD_CAPACITY},
        {"exfat 32 MiB clusters on 64 MiB", options(FS_KIND_EXFAT, 131072, 32u << 20), FS_BAD_CAPACITY},
        {"larger than the medium", options(FS_KIND_FAT32, 300000), FS_BAD_CAPACITY},
        {"fat 128 KiB clusters", options(FS_KIND_FAT32, 200000, 131072), FS_BAD_OPTION},
        {"exfat 64 MiB clusters", options(FS_KIND_EXFAT, 200000, 64u << 20), FS_BAD_OPTION},
        {"clusters not a power of two", options(FS_KIND_FAT16, 200000, 3072), FS_BAD_OPTION},
        {"clusters below a sector", options(FS_KIND_EXFAT, 200000, 256), FS_BAD_OPTION},
        {"kind 4", options(4, 200000), FS_BAD_OPTION},
        {"root entries on fat32", fat32_root, FS_BAD_OPTION},
        {"root entries not filling sectors", odd_root, FS_BAD_OPTION},
        {"three FATs", three_fats, FS_BAD_OPTION},
        {"an alignment past 32 MiB", aligned_far, FS_BAD_OPTION},
        {"two exFAT FATs", two_exfat_fats, FS_BAD_OPTION},
        {"a newer record asking for more", base, FS_BAD_OPTION},
        {"a record without the capacity", small, FS_BAD_OPTION},
        {"fat label with *", options(FS_KIND_FAT32, 200000, 0, "A*B"), FS_BAD_NAME},
        {"fat label with a dot", options(FS_KIND_FAT16, 200000, 0, "A.B"), FS_BAD_NAME},
        {"fat label with a leading space", options(FS_KIND_FAT16, 200000, 0, " AB"), FS_BAD_NAME},
        {"fat label beyond ASCII", options(FS_KIND_FAT16, 200000, 0, "ÉTÉ"), FS_BAD_NAME},
        {"fat label with a control character", options(FS_KIND_FAT32, 200000, 0, "A\tB"), FS_BAD_NAME},
        {"exfat label without a terminator", unterminated, FS_BAD_NAME},
        {"exfat label with a control character", control, FS_BAD_NAME},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.why);
        // Bytes over the boot sectors and the tables, and a medium of
        // 200,000 sectors.
        Image img("refuse", 0);
        std::vector<uint8_t> garbage = pattern(4u << 20, 9);
        write_file(img.path, garbage);
        run("truncate -s " + std::to_string(200000 * 512) + " " + sh(img.path));
        const FsFormatOptions* o = &c.o;
        if (o->struct_size == sizeof newer) o = reinterpret_cast<const FsFormatOptions*>(newer);
        EXPECT_EQ(format(img.path, *o), c.result);
        EXPECT_TRUE(exvol::read_bytes(img.path, 0, garbage.size()) == garbage);
    }
    // A record of an older, shorter size: the fields it lacks read as zero;
    // a newer one's unknown fields left zero ask for nothing.
    FsFormatOptions older = options(FS_KIND_FAT16, 200000, 0, "IGNORED");
    older.struct_size = offsetof(FsFormatOptions, label);
    newer[sizeof base + 3] = 0;
    Image img("older", 200000ull * 512);
    for (const FsFormatOptions* o : {(const FsFormatOptions*)&older, reinterpret_cast<const FsFormatOptions*>(newer)}) {
        ASSERT_EQ(format(img.path, *o), FS_OK);
        EXPECT_EQ(blkid_label(img.path), "");
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
    }
}

// Without options past the kind and the size, fs_format_with writes what
// fs_format writes, byte for byte, over whatever the disk held.
TEST(FormatLongStanding, SameBytesAsFormat) {
    const struct {
        u8 kind;
        u32 sectors;
    } cases[] = {{FS_KIND_FAT16, 409600}, {FS_KIND_FAT32, 204800}, {FS_KIND_EXFAT, 131072},
                 {FS_KIND_FAT32, 8515204}, {FS_KIND_FAT12, 2880},   {FS_KIND_FAT12, 32768}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectors);
        Image a("same-a", 0), b("same-b", 0);
        for (const Image* i : {&a, &b}) {
            write_file(i->path, pattern(12u << 20, c.sectors));
            run("truncate -s " + std::to_string((uint64_t)c.sectors * 512) + " " + sh(i->path));
        }
        fs_set_format_serial(0x1234ABCD);
        ASSERT_EQ(disk_attach(0, a.path.c_str()), 0);
        ASSERT_EQ(fs_format('C', c.kind, c.sectors), FS_OK);
        (void)disk_detach(0);
        ASSERT_EQ(format(b.path, options(c.kind, c.sectors)), FS_OK);
        fs_set_format_serial(0);
        // Everything either writes lies in the first 24 MiB.
        EXPECT_TRUE(exvol::read_bytes(a.path, 0, 24u << 20) == exvol::read_bytes(b.path, 0, 24u << 20));
    }
}

namespace {

// The 32-byte root slots of a FAT volume's first root sectors.
std::vector<uint8_t> root_bytes(const std::string& img, size_t bytes) {
    EXPECT_TRUE(attach_and_mount(img));
    u32 lba = root_in_region(vol().layout) ? vol().layout.root_start : vol().layout.data_start;
    detach();
    return exvol::read_bytes(img, (uint64_t)lba * 512, bytes);
}

u8 set_label(const std::string& img, const std::string& label) {
    if (!attach_and_mount(img)) return FS_NO_VOLUME;
    std::u16string text = wide(label);
    u8 r = fs_set_volume_label('C', p(text));
    detach();
    return r;
}

}  // namespace

// Labels set, changed and removed on volumes of mkfs.fat and of the
// library: blkid, mtools and fsck.fat agree, the boot sector and the root
// entry (one, changed in place) hold it, FAT32's backup boot sector follows.
TEST(FatLabel, SetChangeRemove) {
    SKIP_WITHOUT_PEERS();
    struct Maker {
        const char* name;
        std::string mkfs;  // empty: the library formats
        u8 kind;
        uint64_t sectors;
    } makers[] = {
        {"mkfs fat12 floppy labelled", "mkfs.fat -n OLDNAME", FS_KIND_FAT12, 2880},
        {"trifat fat12", "", FS_KIND_FAT12, 8192},
        {"mkfs fat16 labelled", "mkfs.fat -F 16 -n OLDNAME", FS_KIND_FAT16, 65536},
        {"mkfs fat16 bare", "mkfs.fat -F 16", FS_KIND_FAT16, 65536},
        {"mkfs fat32 labelled", "mkfs.fat -F 32 -s 1 -n OLDNAME", FS_KIND_FAT32, 140000},
        {"trifat fat16", "", FS_KIND_FAT16, 65536},
        {"trifat fat32", "", FS_KIND_FAT32, 140000},
    };
    for (const Maker& m : makers) {
        SCOPED_TRACE(m.name);
        Image img("fatlabel", m.sectors * 512);
        std::string out;
        if (m.mkfs.empty())
            ASSERT_EQ(format(img.path, options(m.kind, m.sectors)), FS_OK);
        else
            ASSERT_EQ(run(m.mkfs + " " + sh(img.path), &out), 0) << out;
        ASSERT_EQ(run(MT + "mcopy -i " + sh(img.path) + " " + sh(TRIFAT_SOURCE_DIR "/README.md") + " ::/README.MD", &out), 0)
            << out;
        u32 boot_label = m.kind == FS_KIND_FAT32 ? 71 : 43;
        for (const char* label : {"Photos 2024", "X", "", "again", ""}) {
            SCOPED_TRACE(label);
            u8 r = set_label(img.path, label);
            ASSERT_EQ(r, FS_OK);
            std::string want = label;
            for (char& ch : want) ch = (char)toupper((unsigned char)ch);
            std::string report;
            EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
            EXPECT_EQ(blkid_label(img.path), want);
            EXPECT_EQ(mtools_label(img.path), want);
            std::vector<uint8_t> boot = exvol::read_bytes(img.path, 0, 4096);
            std::string field(boot.begin() + boot_label, boot.begin() + boot_label + 11);
            EXPECT_EQ(trimmed(field), want.empty() ? "NO NAME" : want);
            if (m.kind == FS_KIND_FAT32) {
                EXPECT_EQ(memcmp(&boot[0], &boot[6 * 512], 512), 0) << "the backup boot sector differs";
            }
            // One label entry in the root, and the file still there.
            std::vector<uint8_t> root = root_bytes(img.path, 16 * 32);
            int labels = 0;
            for (size_t k = 0; k < root.size(); k += 32)
                labels += root[k] != 0 && root[k] != 0xE5 && (root[k + 11] & 0x3F) == 0x08;
            EXPECT_EQ(labels, want.empty() ? 0 : 1);
            ASSERT_EQ(run(MT + "mtype -i " + sh(img.path) + " ::/README.MD", &out), 0);
            EXPECT_EQ(out.size(), read_file(TRIFAT_SOURCE_DIR "/README.md").size());
            ASSERT_TRUE(attach_and_mount(img.path));
            EXPECT_EQ(library_label(), want);
            detach();
        }
        // Labels FAT cannot hold change nothing.
        std::vector<uint8_t> before = read_file(img.path);
        for (const char* bad : {"été", "A*B", " AB", "ABCDEFGHIJKL", "A.B", "A\x7F"}) {
            SCOPED_TRACE(bad);
            EXPECT_EQ(set_label(img.path, bad), FS_BAD_NAME);
        }
        EXPECT_TRUE(read_file(img.path) == before);
    }
}

// A label entry goes into the first free slot of the root; one taken from
// its end marker leaves the slot after it as the new end, whatever it held.
// A full root is refused, not grown.
TEST(FatLabel, RootSlots) {
    SKIP_WITHOUT_PEERS();
    for (u8 kind : {FS_KIND_FAT12, FS_KIND_FAT16, FS_KIND_FAT32}) {
        SCOPED_TRACE(kind == FS_KIND_FAT12 ? "fat12" : kind == FS_KIND_FAT16 ? "fat16" : "fat32");
        uint64_t sectors = kind == FS_KIND_FAT12 ? 2880 : kind == FS_KIND_FAT16 ? 65536 : 70000;
        Image img("slots", sectors * 512);
        FsFormatOptions o = options(kind, sectors, 512);
        if (kind != FS_KIND_FAT32) o.root_entries = 16;
        ASSERT_EQ(format(img.path, o), FS_OK);
        // Leftovers past the end marker: an entry readers do not see.
        ASSERT_TRUE(attach_and_mount(img.path));
        u32 root = kind == FS_KIND_FAT32 ? vol().layout.data_start : vol().layout.root_start;
        detach();
        std::vector<uint8_t> stale(32, 0);
        memcpy(stale.data(), "STALE   TXT", 11);
        stale[11] = 0x20;
        {
            std::vector<uint8_t> all = read_file(img.path);
            memcpy(&all[root * 512 + 32], stale.data(), 32);
            write_file(img.path, all);
        }
        ASSERT_EQ(set_label(img.path, "FIRST"), FS_OK);
        std::vector<uint8_t> r = root_bytes(img.path, 64);
        EXPECT_EQ(std::string(r.begin(), r.begin() + 11), "FIRST      ");
        EXPECT_EQ(r[32], 0) << "the stale entry after the old end marker became visible";
        std::string out, report;
        run(MT + "mdir -i " + sh(img.path) + " ::", &out);
        EXPECT_EQ(out.find("STALE"), std::string::npos) << out;
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;

        // Fill the root's 16 slots: the label and 15 files.
        ASSERT_TRUE(attach_and_mount(img.path));
        for (int i = 0; i < 15; i++) {
            std::u16string name = u"C:\\F" + wide(std::to_string(i)) + u".TXT";
            ASSERT_EQ(fs_create_file(p(name)), FS_OK) << i;
        }
        detach();
        // Removing the label frees its slot; a new one takes it back.
        EXPECT_EQ(set_label(img.path, ""), FS_OK);
        ASSERT_TRUE(attach_and_mount(img.path));
        ASSERT_EQ(fs_create_file(p(u"C:\\F15.TXT")), FS_OK);
        detach();
        std::vector<uint8_t> before = read_file(img.path);
        EXPECT_EQ(set_label(img.path, "SECOND"), FS_FOLDER_FULL);
        EXPECT_TRUE(read_file(img.path) == before) << "a refused label changed the volume";
        ASSERT_TRUE(attach_and_mount(img.path));
        ASSERT_EQ(fs_delete_file(p(u"C:\\F7.TXT")), FS_OK);
        detach();
        EXPECT_EQ(set_label(img.path, "SECOND"), FS_OK);
        EXPECT_EQ(mtools_label(img.path), "SECOND");
        EXPECT_EQ(blkid_label(img.path), "SECOND");
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
        run(MT + "mdir -i " + sh(img.path) + " ::", &out);
        EXPECT_NE(out.find("F15"), std::string::npos) << out;
    }
}

// exFAT labels: set, changed in place, removed, on volumes of mkfs.exfat and
// of the library; the entry sets beside it keep their bytes (a label entry
// has no set checksum of its own to keep), and fsck.exfat finds the volume
// clean. A full root is refused, not grown.
TEST(ExfatLabel, SetChangeRemoveAndFullRoot) {
    SKIP_WITHOUT_PEERS();
    for (bool by_mkfs : {true, false}) {
        SCOPED_TRACE(by_mkfs ? "mkfs.exfat" : "trifat");
        Image img("exlabel", 64ull << 20);
        if (by_mkfs)
            ASSERT_TRUE(exvol::mkfs(img.path, 64ull << 20, "-L OLD"));
        else
            ASSERT_EQ(format(img.path, options(FS_KIND_EXFAT, 131072)), FS_OK);
        ASSERT_TRUE(attach_and_mount(img.path));
        ASSERT_EQ(fs_create_file(p(u"C:\\a file with a long name.txt")), FS_OK);
        ASSERT_EQ(fs_make_folder(p(u"C:\\folder")), FS_OK);
        u32 root = vol().layout.data_start + (vol().layout.root_cluster - 2) * vol().layout.sectors_per_cluster;
        detach();
        std::vector<uint8_t> sets = exvol::read_bytes(img.path, (uint64_t)root * 512 + 96, 512 - 96);
        for (const char* label : {"Ünïcode 照片", "x", "", "12345678901"}) {
            SCOPED_TRACE(label);
            ASSERT_EQ(set_label(img.path, label), FS_OK);
            std::string report, out;
            EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
            exvol::Dump d = exvol::dump(img.path);
            EXPECT_EQ(d.has("Volume label") ? d.fields["Volume label"] : "", label) << d.text;
            run("exfatlabel " + sh(img.path), &out);
            if (*label) {
                EXPECT_NE(out.find(std::string("label: ") + label + "\n"), std::string::npos) << out;
            } else {
                EXPECT_EQ(out.find("label:"), std::string::npos) << out;
            }
            EXPECT_EQ(blkid_label(img.path), label);
            ASSERT_TRUE(attach_and_mount(img.path));
            EXPECT_EQ(library_label(), label);
            detach();
            // Which slot the label takes depends on the maker; the sets
            // after the first three slots never move.
            EXPECT_TRUE(exvol::read_bytes(img.path, (uint64_t)root * 512 + 96, 512 - 96) == sets);
        }
        EXPECT_EQ(set_label(img.path, "123456789012"), FS_BAD_NAME);
    }

    // 512-byte clusters: a root of 16 slots, here without a label entry
    // (the bitmap and up-case entries moved to its first two). Ten
    // three-slot files fill it to two clusters; the label has no room.
    Image img("exfull", 4096ull * 512);
    ASSERT_EQ(format(img.path, options(FS_KIND_EXFAT, 4096, 512)), FS_OK);
    exvol::Dump d = exvol::dump(img.path);
    uint64_t root = (d.num("Cluster Heap Offset (sector offset)") + d.num("Root Cluster (cluster offset)") - 2) * 512;
    {
        std::vector<uint8_t> all = read_file(img.path);
        memmove(&all[root], &all[root + 32], 64);
        memset(&all[root + 64], 0, 32);
        write_file(img.path, all);
    }
    std::string report;
    ASSERT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
    ASSERT_TRUE(attach_and_mount(img.path));
    for (int i = 0; i < 10; i++) ASSERT_EQ(fs_create_file(p(u"C:\\F" + wide(std::to_string(i)))), FS_OK) << i;
    detach();
    std::vector<uint8_t> before = read_file(img.path);
    EXPECT_EQ(set_label(img.path, "FULL"), FS_FOLDER_FULL) << exvol::dump(img.path).text;
    EXPECT_TRUE(read_file(img.path) == before);
    ASSERT_TRUE(attach_and_mount(img.path));
    ASSERT_EQ(fs_delete_file(p(u"C:\\F3")), FS_OK);
    detach();
    EXPECT_EQ(set_label(img.path, "FULL"), FS_OK);
    EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
    std::string out;
    run("exfatlabel " + sh(img.path), &out);
    EXPECT_NE(out.find("label: FULL\n"), std::string::npos) << out;
    EXPECT_EQ(blkid_label(img.path), "FULL");
    ASSERT_TRUE(attach_and_mount(img.path));
    EXPECT_EQ(library_label(), "FULL");
    EXPECT_EQ(fs_open(p(u"C:\\F9")), 0);
    detach();
}

// Volumes mkfs.fat makes at 32 to 100 MiB with small clusters: the library
// reads what mtools put there and writes files and folders mtools reads back,
// and fsck.fat finds them clean.
TEST(PeerVolumes, MkfsSmallClusters) {
    SKIP_WITHOUT_PEERS();
    const struct {
        const char* mkfs;
        uint64_t mib;
        u8 kind;
        u32 cluster;
    } cases[] = {
        {"mkfs.fat -F 16 -s 1", 32, FS_KIND_FAT16, 512},   {"mkfs.fat -F 16 -s 2", 48, FS_KIND_FAT16, 1024},
        {"mkfs.fat -F 16", 100, FS_KIND_FAT16, 2048},      {"mkfs.fat -F 32 -s 1", 33, FS_KIND_FAT32, 512},
        {"mkfs.fat -F 32 -s 1 -n SMALL", 64, FS_KIND_FAT32, 512}, {"mkfs.fat -F 32 -s 2", 100, FS_KIND_FAT32, 1024},
    };
    for (const auto& c : cases) {
        std::string what = std::string(c.mkfs) + " " + std::to_string(c.mib) + " MiB";
        SCOPED_TRACE(what);
        Image img("peer", c.mib << 20);
        std::string out;
        ASSERT_EQ(run(c.mkfs + std::string(" ") + sh(img.path), &out), 0) << out;
        std::vector<uint8_t> theirs = pattern(5 * c.cluster + 7, 5);
        write_file(img.path + ".in", theirs);
        ASSERT_EQ(run(MT + "mmd -i " + sh(img.path) + " ::/from-mtools", &out), 0) << out;
        ASSERT_EQ(run(MT + "mcopy -i " + sh(img.path) + " " + sh(img.path + ".in") + " " + sh("::/from-mtools/their file.bin"), &out), 0)
            << out;
        unlink((img.path + ".in").c_str());

        ASSERT_TRUE(attach_and_mount(img.path));
        u8 kind;
        u32 spc, clusters;
        ASSERT_EQ(fs_volume_layout('C', &kind, &spc, &clusters), FS_OK);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(spc * 512, c.cluster);
        u8 h = fs_open(p(u"C:\\from-mtools\\their file.bin"));
        ASSERT_LT(h, 4);
        std::vector<uint8_t> read(theirs.size() + 10);
        EXPECT_EQ(fs_read(h, read.data(), (u32)read.size()), theirs.size());
        read.resize(theirs.size());
        EXPECT_TRUE(read == theirs);
        fs_close(h);
        std::vector<uint8_t> ours = pattern(300000, 6);
        ASSERT_EQ(fs_make_folder(p(u"C:\\from-trifat")), FS_OK);
        for (int i = 0; i < 40; i++) {
            std::u16string name = u"C:\\from-trifat\\file number " + wide(std::to_string(i)) + u".dat";
            ASSERT_EQ(fs_create_file(p(name)), FS_OK);
            h = fs_open(p(name));
            ASSERT_LT(h, 4);
            u32 n = (u32)(i * 7001 % ours.size());
            EXPECT_EQ(fs_write(h, ours.data(), n ? n : 1), n ? n : 1);
            fs_close(h);
        }
        EXPECT_EQ(fs_set_volume_label('C', p(u"ours")), FS_OK);
        detach();
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
        EXPECT_EQ(mtools_label(img.path), "OURS");
        for (int i : {0, 1, 17, 39}) {
            ASSERT_EQ(run(MT + "mtype -i " + sh(img.path) + " '::/from-trifat/file number " + std::to_string(i) + ".dat'",
                          &out),
                      0);
            u32 n = (u32)(i * 7001 % ours.size());
            EXPECT_TRUE(std::vector<uint8_t>(out.begin(), out.end()) ==
                        std::vector<uint8_t>(ours.begin(), ours.begin() + (n ? n : 1)))
                << i;
        }
        ASSERT_EQ(run(MT + "mtype -i " + sh(img.path) + " '::/from-mtools/their file.bin'", &out), 0);
        EXPECT_TRUE(std::vector<uint8_t>(out.begin(), out.end()) == theirs);
    }
}
