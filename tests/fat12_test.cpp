// FAT12 volumes of mkfs.fat (1.44 MB floppies, 2 to 16 MiB with 1 to 64
// sectors a cluster) and of the library: what mtools wrote is read, every
// operation of the File API writes what fsck.fat finds clean and mtools
// reads back, the free count is fsck's, and files that mtools fragments
// around the library's are read and grown whole.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "api/fs.h"
#include "disk/core.h"
#include "tests/fat_volume.h"
#include "tests/support.h"

using namespace fixture;

namespace {

const std::string MT = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 ";

struct Case {
    const char* name;
    const char* mkfs;  // on the image; empty: the library formats it
    uint64_t bytes;
    u32 cluster_bytes;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Fat12Volumes : public ::testing::TestWithParam<Case> {};

std::vector<uint8_t> mtype(const std::string& img, const std::string& path) {
    std::string out;
    EXPECT_EQ(run(MT + "mtype -i " + sh(img) + " " + sh("::" + path), &out), 0) << path;
    return std::vector<uint8_t>(out.begin(), out.end());
}

// Writes data to a new or existing file through the File API, in pieces.
void write_whole(const std::u16string& path, const std::vector<uint8_t>& data) {
    u8 h = fs_open(p(path));
    ASSERT_LT(h, 4) << utf8(p(path));
    for (size_t at = 0; at < data.size();) {
        u32 n = (u32)std::min<size_t>(data.size() - at, 7001);
        ASSERT_EQ(fs_write(h, data.data() + at, n), n);
        at += n;
    }
    ASSERT_EQ(fs_close(h), FS_OK);
}

std::vector<uint8_t> read_whole(const std::u16string& path) {
    u8 h = fs_open(p(path));
    EXPECT_LT(h, 4) << utf8(p(path));
    std::vector<uint8_t> data;
    if (h >= 4) return data;
    u8 buffer[6000];
    for (u32 n; (n = fs_read(h, buffer, sizeof buffer)) > 0 && n < 65533;) data.insert(data.end(), buffer, buffer + n);
    fs_release(h);
    return data;
}

// fsck.fat's free clusters ("N files, used/total clusters").
long fsck_free_clusters(const std::string& report) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("(\\d+) files, (\\d+)/(\\d+) clusters"))) return -1;
    return std::stol(m[3]) - std::stol(m[2]);
}

}  // namespace

TEST_P(Fat12Volumes, EveryOperationAgreesWithThePeers) {
    SKIP_WITHOUT_PEERS();
    const Case c = GetParam();
    Image img("fat12", c.mkfs[0] ? 0 : c.bytes);
    std::string out;
    if (c.mkfs[0]) {
        make_sparse(img.path, c.bytes);
        ASSERT_EQ(run(std::string(c.mkfs) + " " + sh(img.path), &out), 0) << out;
    } else {
        ASSERT_EQ(disk_attach(0, img.path.c_str()), FS_OK);
        ASSERT_EQ(fs_format('C', FS_KIND_FAT12, (u32)(c.bytes / 512)), FS_OK);
        detach();
    }
    // Sizes follow the volume: every file together takes about half of it,
    // so that chains cross the FAT entries that straddle two sectors.
    const size_t unit = (size_t)(c.bytes / 40);

    // mtools writes first.
    std::vector<uint8_t> theirs = pattern(unit, 1), theirs_long = pattern(unit / 3, 2);
    write_file(img.path + ".a", theirs);
    write_file(img.path + ".b", theirs_long);
    ASSERT_EQ(run(MT + "mmd -i " + sh(img.path) + " ::/MTOOLS", &out), 0) << out;
    ASSERT_EQ(run(MT + "mcopy -i " + sh(img.path) + " " + sh(img.path + ".a") + " ::/MTOOLS/THEIRS.BIN", &out), 0) << out;
    ASSERT_EQ(run(MT + "mcopy -i " + sh(img.path) + " " + sh(img.path + ".b") + " " + sh("::/MTOOLS/a long name of theirs.dat"), &out), 0)
        << out;
    unlink((img.path + ".a").c_str());
    unlink((img.path + ".b").c_str());

    ASSERT_TRUE(attach_and_mount(img.path));
    u8 kind;
    u32 spc, clusters;
    ASSERT_EQ(fs_volume_layout('C', &kind, &spc, &clusters), FS_OK);
    EXPECT_EQ(kind, FS_KIND_FAT12);
    EXPECT_EQ(spc * 512, c.cluster_bytes);
    EXPECT_LT(clusters, 4085u);
    EXPECT_TRUE(read_whole(u"C:\\MTOOLS\\THEIRS.BIN") == theirs);
    EXPECT_TRUE(read_whole(u"C:\\mtools\\A LONG NAME OF THEIRS.DAT") == theirs_long);

    // The library writes: folders, files of several sizes written in
    // pieces, a seek and overwrite, truncation both ways, renames, deletes,
    // attributes, times and the label.
    std::map<std::string, std::vector<uint8_t>> files;  // mtools path -> contents
    files["/MTOOLS/THEIRS.BIN"] = theirs;
    files["/MTOOLS/a long name of theirs.dat"] = theirs_long;
    ASSERT_EQ(fs_make_folder(p(u"C:\\ours")), FS_OK);
    ASSERT_EQ(fs_make_folder(p(u"C:\\ours\\a folder with a long name")), FS_OK);
    for (int i = 0; i < 12; i++) {
        std::string name = "/ours/" + std::string(i % 2 ? "a folder with a long name/" : "") + "file number " +
                           std::to_string(i) + ".bin";
        std::u16string path = u"C:" + wide(name);
        for (char16_t& u : path)
            if (u == '/') u = '\\';
        ASSERT_EQ(fs_create_file(p(path)), FS_OK) << name;
        std::vector<uint8_t> data = pattern(unit * (i % 4) / 2 + (size_t)i * 37, 10 + i);
        write_whole(path, data);
        files[name] = data;
    }
    {
        u8 h = fs_open(p(u"C:\\ours\\file number 2.bin"));
        ASSERT_LT(h, 4);
        std::vector<uint8_t>& data = files["/ours/file number 2.bin"];
        ASSERT_EQ(fs_seek(h, (int32_t)(data.size() / 2), 0), FS_OK);
        std::vector<uint8_t> middle = pattern(600, 99);
        ASSERT_EQ(fs_write(h, middle.data(), (u32)middle.size()), middle.size());
        std::copy(middle.begin(), middle.end(), data.begin() + data.size() / 2);
        ASSERT_EQ(fs_truncate(h, (u32)(data.size() / 3)), FS_OK);
        data.resize(data.size() / 3);
        ASSERT_EQ(fs_close(h), FS_OK);
        h = fs_open(p(u"C:\\ours\\file number 4.bin"));
        ASSERT_LT(h, 4);
        ASSERT_EQ(fs_truncate(h, (u32)(files["/ours/file number 4.bin"].size() + unit)), FS_OK);
        files["/ours/file number 4.bin"].resize(files["/ours/file number 4.bin"].size() + unit, 0);
        ASSERT_EQ(fs_close(h), FS_OK);
    }
    ASSERT_EQ(fs_rename_file(p(u"C:\\ours\\file number 6.bin"), p(u"renamed with a longer name.bin")), FS_OK);
    files["/ours/renamed with a longer name.bin"] = files["/ours/file number 6.bin"];
    files.erase("/ours/file number 6.bin");
    ASSERT_EQ(fs_delete_file(p(u"C:\\ours\\file number 8.bin")), FS_OK);
    files.erase("/ours/file number 8.bin");
    ASSERT_EQ(fs_make_folder(p(u"C:\\gone")), FS_OK);
    ASSERT_EQ(fs_delete_folder(p(u"C:\\gone")), FS_OK);
    ASSERT_EQ(fs_rename_folder(p(u"C:\\ours\\a folder with a long name"), p(u"SUB")), FS_OK);
    for (auto it = files.begin(); it != files.end();) {
        const std::string old_prefix = "/ours/a folder with a long name/";
        if (it->first.rfind(old_prefix, 0) == 0) {
            files["/ours/SUB/" + it->first.substr(old_prefix.size())] = it->second;
            it = files.erase(it);
        } else {
            ++it;
        }
    }
    ASSERT_EQ(fs_set_attributes(p(u"C:\\ours\\file number 0.bin"), 1, 0x21), FS_OK);
    ASSERT_EQ(fs_set_times(p(u"C:\\ours\\SUB"), 0, 1500000000), FS_OK);
    ASSERT_EQ(fs_set_volume_label('C', p(u"fat12 disk")), FS_OK);
    // The listing of a folder, after changing into it.
    ASSERT_EQ(fs_change_folder(p(u"C:\\ours\\SUB"), 0), FS_OK);
    u16 name[260];
    EntryInfo info{};
    int listed = 0;
    for (u8 first = 0; fs_list_current(name, first, &info) == FS_OK; first = 1) listed++;
    EXPECT_EQ(listed, 6);  // its six files
    u32 capacity = 0, free_sectors = 0;
    ASSERT_EQ(fs_volume_info('C', &capacity, &free_sectors), FS_OK);
    detach();

    std::string report;
    ASSERT_TRUE(fsck_fat_clean(img.path, &report)) << report;
    EXPECT_EQ(fsck_free_clusters(report) * (long)spc, (long)free_sectors) << report;
    // Entry 0 holds the media byte and entry 1 an end mark in every copy:
    // FAT12 has no clean-shutdown bits to set there.
    {
        std::vector<uint8_t> image = read_file(img.path);
        u32 fat = get_u16(&image[14]) * 512u, fat_bytes = get_u16(&image[22]) * 512u;
        for (u32 k = 0; k < image[16]; k++) {
            const uint8_t* e = &image[fat + k * fat_bytes];
            EXPECT_EQ(e[0], image[21]) << "copy " << k;
            EXPECT_EQ(e[1], 0xFF) << "copy " << k;
            EXPECT_EQ(e[2], 0xFF) << "copy " << k;
        }
    }
    for (const auto& [path, data] : files) EXPECT_TRUE(mtype(img.path, path) == data) << path;
    std::set<std::string> listed_by_mtools;
    for (const std::string& line : fatvol::mdir_paths(img.path))
        if (line.back() != '/') listed_by_mtools.insert(line.substr(2));
    std::set<std::string> want;
    for (const auto& [path, data] : files) want.insert(path);
    EXPECT_TRUE(listed_by_mtools == want);
    run(MT + "mlabel -i " + sh(img.path) + " -s ::", &out);
    EXPECT_NE(out.find("FAT12 DISK"), std::string::npos) << out;
    run(MT + "mattrib -i " + sh(img.path) + " " + sh("::/ours/file number 0.bin"), &out);
    EXPECT_TRUE(std::regex_search(out, std::regex("^ *A +R +::"))) << out;

    // mtools frees a file in the middle and writes one of its own; the
    // library's next file takes the gaps, a chain of pieces, and grows.
    ASSERT_EQ(run(MT + "mdel -i " + sh(img.path) + " " + sh("::/ours/SUB/file number 3.bin"), &out), 0) << out;
    files.erase("/ours/SUB/file number 3.bin");
    write_file(img.path + ".c", pattern(unit / 2, 3));
    ASSERT_EQ(run(MT + "mcopy -i " + sh(img.path) + " " + sh(img.path + ".c") + " ::/MIDDLE.BIN", &out), 0) << out;
    files["/MIDDLE.BIN"] = pattern(unit / 2, 3);
    unlink((img.path + ".c").c_str());
    ASSERT_TRUE(attach_and_mount(img.path));
    EXPECT_TRUE(read_whole(u"C:\\MIDDLE.BIN") == files["/MIDDLE.BIN"]);
    ASSERT_EQ(fs_create_file(p(u"C:\\pieces.bin")), FS_OK);
    std::vector<uint8_t> pieces = pattern(unit * 2, 4);
    write_whole(u"C:\\pieces.bin", pieces);
    files["/pieces.bin"] = pieces;
    detach();
    ASSERT_TRUE(fsck_fat_clean(img.path, &report)) << report;
    for (const auto& [path, data] : files) EXPECT_TRUE(mtype(img.path, path) == data) << path;

    // The library's check agrees with fsck.fat.
    ASSERT_EQ(disk_attach(0, img.path.c_str(), DISK_READ_ONLY), FS_OK);
    u32 findings = 99;
    EXPECT_EQ(fs_check('C', nullptr, nullptr, &findings), FS_OK);
    EXPECT_EQ(findings, 0u);
    (void)disk_detach(0);
}

// The 1.44 MB floppy as mkfs.fat makes it by default (and with 64-sector
// clusters), mkfs.fat's FAT12 from 2 to 16 MiB with 1 to 64 sectors a
// cluster (as many as FAT12 can count at each size), and the library's own.
INSTANTIATE_TEST_SUITE_P(
    Makers, Fat12Volumes,
    ::testing::Values(Case{"floppy", "mkfs.fat", 1474560, 512}, Case{"floppy_64", "mkfs.fat -s 64", 1474560, 32768},
                      Case{"mib2_s1", "mkfs.fat -F 12 -s 1", 2u << 20, 512},
                      Case{"mib4_s2", "mkfs.fat -F 12 -s 2", 4u << 20, 1024},
                      Case{"mib4_s4_one_fat", "mkfs.fat -F 12 -s 4 -f 1", 4u << 20, 2048},
                      Case{"mib4_s8", "mkfs.fat -F 12 -s 8", 4u << 20, 4096},
                      Case{"mib4_s16", "mkfs.fat -F 12 -s 16", 4u << 20, 8192},
                      Case{"mib4_s32", "mkfs.fat -F 12 -s 32", 4u << 20, 16384},
                      Case{"mib4_s64", "mkfs.fat -F 12 -s 64", 4u << 20, 32768},
                      Case{"mib16_s16", "mkfs.fat -F 12 -s 16", 16u << 20, 8192},
                      Case{"mib16_s32", "mkfs.fat -F 12 -s 32", 16u << 20, 16384},
                      Case{"mib16_s64", "mkfs.fat -F 12 -s 64", 16u << 20, 32768},
                      Case{"trifat_floppy", "", 1474560, 512}, Case{"trifat_mib16", "", 16u << 20, 8192}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
