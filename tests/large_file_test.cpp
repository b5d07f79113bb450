// exFAT files of 4 GiB and more through the File API: written by the
// library on sparse images of 8 and 16 GiB and read back by fsck.exfat,
// exfat-fuse and sleuthkit; written by exfat-fuse and read back by the
// library; the 32-bit calls' codes for them; FAT's limit. The files are
// mostly zeros past their valid length (and holes in the images), with data
// around each 4 GiB boundary, so that little is written. Reading such files
// whole through the peers takes a while: that is left to
// LargeFilesSoak (scripts/soak --large).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/exfat_volume.h"
#include "tests/large_files.h"
#include "tests/support.h"

using namespace fixture;
using large::Content;
using large::FileShape;
using large::FOUR_GIB;
using large::GIB;
using large::content_of;
using large::library_reader;

namespace {

// Makes the file through the File API, front to back: each run is written at
// the file's end, the file lengthened (sparse) up to it first; the file is
// then given its length. A file that only grows at its end keeps its
// clusters in one run.
void write_with_library(const std::string& name, const Content& c, bool chained) {
    std::u16string path = wide("C:\\" + name), spacer = wide("C:\\" + name + ".spacer");
    ASSERT_EQ(fs_create_file(p(path)), FS_OK);
    u8 h = fs_open(p(path));
    ASSERT_LT(h, HANDLE_COUNT);
    const auto& runs = c.runs();
    auto head = runs.begin();
    ASSERT_EQ(head->first, 0u);
    ASSERT_EQ(fs_write(h, head->second.data(), (u32)head->second.size()), head->second.size());
    if (chained) {
        // A cluster of another file right after the head's.
        ASSERT_EQ(fs_close(h), FS_OK);
        ASSERT_EQ(fs_create_file(p(spacer)), FS_OK);
        u8 s = fs_open(p(spacer));
        ASSERT_EQ(fs_write(s, "x", 1), 1u);
        ASSERT_EQ(fs_close(s), FS_OK);
        h = fs_open(p(path));
        ASSERT_LT(h, HANDLE_COUNT);
    }
    for (auto it = std::next(head); it != runs.end(); ++it) {
        uint64_t size = 0;
        ASSERT_EQ(fs_size64(h, &size), FS_OK);
        ASSERT_LE(size, it->first);
        if (size < it->first) {
            ASSERT_EQ(fs_truncate64(h, it->first), FS_OK);
        }
        ASSERT_EQ(fs_seek64(h, 0, 2), FS_OK);
        ASSERT_EQ(fs_write(h, it->second.data(), (u32)it->second.size()), it->second.size());
        uint64_t at = 0;
        ASSERT_EQ(fs_tell64(h, &at), FS_OK);
        EXPECT_EQ(at, it->first + it->second.size());
    }
    ASSERT_EQ(fs_truncate64(h, c.size()), FS_OK);
    uint64_t size = 0;
    ASSERT_EQ(fs_size64(h, &size), FS_OK);
    EXPECT_EQ(size, c.size());
    ASSERT_EQ(fs_close(h), FS_OK);
}

// Sectors a host file holds on its disk (a sparse file: far fewer than its
// length).
uint64_t allocated_bytes(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_blocks * 512 : UINT64_MAX;
}

// The files of the root folder and their sizes as sleuthkit lists them (fls
// -l: "type inode:\tname\tfour times\tsize\tuid\tgid").
std::map<std::string, uint64_t> sleuthkit_root_sizes(const std::string& img) {
    std::string out;
    run("fls -l -f exfat " + sh(img), &out);
    std::map<std::string, uint64_t> sizes;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::vector<std::string> fields;
        std::string line = out.substr(start, end - start);
        for (size_t a = 0, b; a <= line.size(); a = b + 1) {
            b = line.find('\t', a);
            if (b == std::string::npos) b = line.size();
            fields.push_back(line.substr(a, b - a));
        }
        if (fields.size() == 9 && fields[0].rfind("r/r ", 0) == 0) sizes[fields[1]] = std::stoull(fields[6]);
        start = end + 1;
    }
    return sizes;
}

// Formats a sparse image of `bytes` as exFAT: with the library, or with
// mkfs.exfat.
void make_exfat(const std::string& img, uint64_t bytes, bool by_mkfs) {
    make_sparse(img, bytes);
    if (by_mkfs) {
        std::string out;
        ASSERT_EQ(run("mkfs.exfat " + sh(img), &out), 0) << out;
        return;
    }
    ASSERT_EQ(disk_attach(0, img.c_str()), FS_OK);
    FsFormatOptions o = FS_FORMAT_OPTIONS_INIT;
    o.kind = FS_KIND_EXFAT;
    o.capacity = (u32)(bytes / 512);
    ASSERT_EQ(fs_format_with('C', &o), FS_OK);
    detach();
}

struct ImageCase {
    const char* label;
    uint64_t bytes;
    bool by_mkfs;
    std::vector<FileShape> files;
};

const FileShape SHAPE_4G_LESS_1{"four-gib-less-one.bin", FOUR_GIB - 1, false, false};
const FileShape SHAPE_4G{"four-gib.bin", FOUR_GIB, false, false};
const FileShape SHAPE_4G_PLUS_1{"four-gib-and-one.bin", FOUR_GIB + 1, false, true};
const FileShape SHAPE_6G{"six-gib.bin", 6 * GIB, true, false};

const ImageCase IMAGES[] = {
    {"16 GiB formatted by the library", 16 * GIB, false, {SHAPE_4G_LESS_1, SHAPE_4G, SHAPE_4G_PLUS_1}},
    {"8 GiB made by mkfs.exfat", 8 * GIB, true, {SHAPE_6G}},
};

// The files of an image as the library reads them: sizes by every call that
// gives one, the 32-bit calls' codes, and the bytes of every window.
void check_through_api(const ImageCase& ic, const std::vector<Content>& contents) {
    for (size_t i = 0; i < ic.files.size(); i++) {
        const FileShape& s = ic.files[i];
        SCOPED_TRACE(s.name);
        std::u16string path = wide(std::string("C:\\") + s.name);
        FsEntryDetails d = FS_ENTRY_DETAILS_INIT;
        ASSERT_EQ(fs_file_details(p(path), 1, &d), FS_OK);
        EXPECT_EQ(d.size, s.size);
        EntryInfo info{};
        EXPECT_EQ(fs_file_info(p(path), 1, &info), s.size > 0xFFFFFFFFu ? FS_TOO_LARGE : FS_OK);
        EXPECT_EQ(info.size, s.size > 0xFFFFFFFFu ? 0u : (u32)s.size);
        EXPECT_EQ(info.attr, 0x20);
        exvol::StreamInfo st = exvol::stream_of(std::string("C:\\") + s.name);
        EXPECT_EQ(st.size, s.size);
        EXPECT_EQ(st.valid, s.sparse_tail ? FOUR_GIB + 3000 : s.size) << "the valid length ends with the data";
        EXPECT_EQ(st.contiguous, !s.chained);
        u8 h = fs_open(p(path));
        ASSERT_LT(h, HANDLE_COUNT);
        EXPECT_EQ(large::compare_ranges(contents[i], contents[i].windows(), library_reader(h)), "");
        // One read across the boundary, and the 32-bit seek from the end.
        if (s.size > FOUR_GIB) {
            ASSERT_EQ(fs_seek64(h, (int64_t)(FOUR_GIB - (512 << 10)), 0), FS_OK);
            std::vector<uint8_t> across(1 << 20);
            u32 want = (u32)std::min<uint64_t>(across.size(), s.size - (FOUR_GIB - (512 << 10)));
            EXPECT_EQ(fs_read(h, across.data(), (u32)across.size()), want);
            across.resize(want);
            EXPECT_TRUE(across == contents[i].read(FOUR_GIB - (512 << 10), want));
        }
        ASSERT_EQ(fs_seek(h, -700, 2), FS_OK);
        uint64_t at = 0;
        ASSERT_EQ(fs_tell64(h, &at), FS_OK);
        EXPECT_EQ(at, s.size - 700);
        EXPECT_EQ(fs_release(h), FS_OK);
    }
    // The 32-bit listing names every entry, the large ones with their code,
    // and goes on after them; the other listing gives every size.
    std::map<std::string, uint64_t> listed, listed_32;
    ASSERT_EQ(fs_change_folder(p(wide("C:\\")), 0), FS_OK);
    u16 name[600];
    for (u8 first = 0;; first = 1) {
        FsEntryDetails d = FS_ENTRY_DETAILS_INIT;
        if (fs_list_current_details(name, first, &d) != FS_OK) break;
        listed[utf8(name)] = d.size;
    }
    for (u8 first = 0;; first = 1) {
        EntryInfo info{};
        u8 r = fs_list_current(name, first, &info);
        if (r != FS_OK && r != FS_TOO_LARGE) break;
        listed_32[utf8(name)] = r == FS_TOO_LARGE ? UINT64_MAX : info.size;
    }
    for (const FileShape& s : ic.files) {
        std::string key = std::string("C:\\") + s.name;
        EXPECT_EQ(listed[key], s.size) << key;
        EXPECT_EQ(listed_32[key], s.size > 0xFFFFFFFFu ? UINT64_MAX : s.size) << key;
    }
}

}  // namespace

TEST(LargeFiles, WrittenByTheLibraryReadExactlyByThePeers) {
    SKIP_WITHOUT_PEERS();
    for (const ImageCase& ic : IMAGES) {
        SCOPED_TRACE(ic.label);
        Image img("large-lib");
        make_exfat(img.path, ic.bytes, ic.by_mkfs);
        ASSERT_TRUE(attach_and_mount(img.path));
        std::vector<Content> contents;
        for (size_t i = 0; i < ic.files.size(); i++) {
            contents.push_back(content_of(ic.files[i], 10 + (uint32_t)i * 3));
            write_with_library(ic.files[i].name, contents.back(), ic.files[i].chained);
            if (::testing::Test::HasFatalFailure()) return;
        }
        check_through_api(ic, contents);
        detach();

        std::string report;
        EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
        // The zeros are holes of the image: what was written is the data,
        // the tables and the folders.
        EXPECT_LT(allocated_bytes(img.path), 64ull << 20);
        std::map<std::string, uint64_t> sizes = sleuthkit_root_sizes(img.path);
        for (const FileShape& s : ic.files) {
            ASSERT_EQ(sizes.count(s.name), 1u) << s.name;
            EXPECT_EQ(sizes[s.name], s.size) << s.name;
        }
        if (exvol::have_fuse_and_loop()) {
            exvol::FuseMount m(img.path, true);
            ASSERT_TRUE(m.ok) << m.error;
            for (size_t i = 0; i < ic.files.size(); i++) {
                SCOPED_TRACE(ic.files[i].name);
                struct stat st;
                ASSERT_EQ(stat(m.at(ic.files[i].name).c_str(), &st), 0);
                EXPECT_EQ((uint64_t)st.st_size, ic.files[i].size);
                large::HostReader r(m.at(ic.files[i].name));
                EXPECT_EQ(large::compare_ranges(contents[i], contents[i].windows(), r.reader()), "");
                EXPECT_TRUE(large::ends_there(contents[i], r.reader()));
            }
        } else {
            printf("no loop device or FUSE here: exfat-fuse does not read the files\n");
        }
        // What the peers read is what the library reads after them.
        ASSERT_TRUE(attach_and_mount(img.path));
        check_through_api(ic, contents);
        detach();
    }
}

// What the 32-bit calls and FAT give for lengths past what they hold.
TEST(LargeFiles, LimitsOfTheKindsAndOfThe32BitCalls) {
    struct Case {
        const char* label;
        u8 kind;
        u32 sectors;
    } cases[] = {
        {"FAT16", FS_KIND_FAT16, 262200},
        {"FAT32", FS_KIND_FAT32, 133200},
        {"exFAT", FS_KIND_EXFAT, 133200},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Image img("large-limits", (u64)k.sectors * 512);
        ASSERT_EQ(disk_attach(0, img.path.c_str()), FS_OK);
        ASSERT_EQ(fs_format('C', k.kind, k.sectors), FS_OK);
        fs_mount_all();
        ASSERT_EQ(fs_create_file(p(wide("C:\\F.BIN"))), FS_OK);
        u8 h = fs_open(p(wide("C:\\F.BIN")));
        ASSERT_LT(h, HANDLE_COUNT);
        ASSERT_EQ(fs_write(h, "abcdef", 6), 6u);
        bool fat = k.kind != FS_KIND_EXFAT;
        // Past FAT's 4 GiB - 1 the length is refused as too large; within
        // it, or on exFAT, the volume is too small.
        EXPECT_EQ(fs_truncate64(h, FOUR_GIB), fat ? FS_TOO_LARGE : FS_VOLUME_FULL);
        EXPECT_EQ(fs_truncate64(h, FOUR_GIB - 1), FS_VOLUME_FULL);
        EXPECT_EQ(fs_truncate64(h, 1ull << 62), fat ? FS_TOO_LARGE : FS_VOLUME_FULL);
        uint64_t size = 0;
        ASSERT_EQ(fs_size64(h, &size), FS_OK);
        EXPECT_EQ(size, 6u) << "nothing changed";
        // Seeks of every width stay inside the file.
        EXPECT_EQ(fs_seek64(h, 6, 0), FS_OUTSIDE_FILE);
        EXPECT_EQ(fs_seek64(h, INT64_MIN, 2), FS_OUTSIDE_FILE);
        EXPECT_EQ(fs_seek64(h, INT64_MAX, 1), FS_OUTSIDE_FILE);
        EXPECT_EQ(fs_seek64(h, -7, 2), FS_OUTSIDE_FILE);
        EXPECT_EQ(fs_seek64(h, -6, 2), FS_OK);
        EXPECT_EQ(fs_seek64(h, 5, 1), FS_OK);
        uint64_t at = 9;
        ASSERT_EQ(fs_tell64(h, &at), FS_OK);
        EXPECT_EQ(at, 5u);
        EXPECT_EQ(fs_seek64(h, 0, 3), FS_FAILED);
        EXPECT_EQ(fs_close(h), FS_OK);
        // A handle that is not open.
        EXPECT_EQ(fs_tell64(h, &at), FS_NOT_OPEN);
        EXPECT_EQ(fs_size64(h, &size), FS_NOT_OPEN);
        EXPECT_EQ(fs_seek64(h, 0, 0), FS_FAILED);
        EXPECT_EQ(fs_truncate64(h, 0), FS_NOT_OPEN);
        EXPECT_EQ(fs_tell64(7, &at), FS_NOT_OPEN);
        // A record of an older, shorter layout gets only what it knows.
        FsEntryDetails d;
        memset(&d, 0xEE, sizeof d);
        d.struct_size = offsetof(FsEntryDetails, created);
        ASSERT_EQ(fs_file_details(p(wide("C:\\F.BIN")), 1, &d), FS_OK);
        EXPECT_EQ(d.struct_size, offsetof(FsEntryDetails, created));
        EXPECT_EQ(d.size, 6u);
        EXPECT_EQ(d.created.year, 0xEEEE) << "past what the caller knows nothing is written";
        detach();
        std::string report;
        if (peers_here()) {
            EXPECT_TRUE(fat ? fsck_fat_clean(img.path, &report) : fsck_exfat_clean(img.path, &report)) << report;
        }
    }
}

// The same files read whole: by exfat-fuse, by sleuthkit's icat and by the
// library, every byte of every file. Minutes of reading: run by
// scripts/soak --large (TRIFAT_SOAK_LARGE=1).
TEST(LargeFilesSoak, WrittenByTheLibraryReadWholeByThePeers) {
    if (!getenv("TRIFAT_SOAK_LARGE")) GTEST_SKIP() << "reads many GiB: scripts/soak --large runs it";
    SKIP_WITHOUT_PEERS();
    for (const ImageCase& ic : IMAGES) {
        SCOPED_TRACE(ic.label);
        Image img("large-lib-whole");
        make_exfat(img.path, ic.bytes, ic.by_mkfs);
        ASSERT_TRUE(attach_and_mount(img.path));
        std::vector<Content> contents;
        for (size_t i = 0; i < ic.files.size(); i++) {
            contents.push_back(content_of(ic.files[i], 70 + (uint32_t)i * 3));
            write_with_library(ic.files[i].name, contents.back(), ic.files[i].chained);
            if (::testing::Test::HasFatalFailure()) return;
        }
        for (size_t i = 0; i < ic.files.size(); i++) {
            u8 h = fs_open(p(wide(std::string("C:\\") + ic.files[i].name)));
            ASSERT_LT(h, HANDLE_COUNT);
            EXPECT_EQ(large::compare_whole(contents[i], library_reader(h)), "") << ic.files[i].name;
            fs_release(h);
        }
        detach();
        std::string report;
        EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
        std::map<std::string, std::string> inodes = exvol::sleuthkit_files(img.path);
        for (size_t i = 0; i < ic.files.size(); i++) {
            SCOPED_TRACE(ic.files[i].name);
            ASSERT_EQ(inodes.count(ic.files[i].name), 1u);
            large::PipeReader icat("icat -f exfat " + sh(img.path) + " " + inodes[ic.files[i].name]);
            EXPECT_EQ(large::compare_whole(contents[i], icat.reader()), "");
            EXPECT_TRUE(large::ends_there(contents[i], icat.reader()));
            EXPECT_EQ(icat.close(), 0);
        }
        if (!exvol::have_fuse_and_loop()) continue;
        exvol::FuseMount m(img.path, true);
        ASSERT_TRUE(m.ok) << m.error;
        for (size_t i = 0; i < ic.files.size(); i++) {
            large::HostReader r(m.at(ic.files[i].name));
            EXPECT_EQ(large::compare_whole(contents[i], r.reader()), "") << ic.files[i].name;
            EXPECT_TRUE(large::ends_there(contents[i], r.reader()));
        }
    }
}
