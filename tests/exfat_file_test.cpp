// The exFAT data path: open, read, seek, write and close through the File
// API against a model kept in memory, on volumes made by the library and by
// mkfs.exfat, checked with fsck.exfat, sleuthkit's icat and exfat-fuse; the
// contiguous and chained modes, the clusters close commits, files other
// implementations wrote, a volume filling up, and the 4 GiB limit.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/exfat_volume.h"

using namespace fixture;

namespace {

constexpr u32 MIB = 1u << 20;

using Model = std::map<std::string, std::vector<uint8_t>>;

struct Kind {
    const char* name;
    bool library;       // fs_format (its clusters are 32 KiB) or mkfs.exfat
    u32 cluster_bytes;
};

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) { return info.param.name; }

// A volume of `mib` MiB made by the library or by mkfs.exfat.
struct ExVolume : Image {
    bool ok = false;
    u32 cb;
    ExVolume(const std::string& tag, const Kind& k, u32 mib) : Image(tag, (uint64_t)mib << 20), cb(k.cluster_bytes) {
        if (k.library)
            ok = exvol::library_format(path, mib * 2048) == FS_OK;
        else
            ok = exvol::mkfs(path, (uint64_t)mib << 20, "-c " + std::to_string(k.cluster_bytes / 1024) + "K");
    }
    bool mount() { return attach_and_mount(path); }
};

std::u16string at_root(const std::string& name) { return wide("C:\\" + name); }
u8 open_file(const std::string& name) { return fs_open(p(at_root(name))); }

// Writes data in pieces; false at the first write that does not take its piece.
bool write_pieces(u8 h, const uint8_t* data, size_t bytes, size_t piece) {
    for (size_t off = 0; off < bytes; off += piece) {
        u32 n = (u32)(bytes - off < piece ? bytes - off : piece);
        u32 r = fs_write(h, data + off, n);
        if (r != n) {
            ADD_FAILURE() << "write of " << n << " at " << off << " returned " << r;
            return false;
        }
    }
    return true;
}

// Makes a file and writes data into it in pieces.
bool put(const std::string& name, const std::vector<uint8_t>& data, size_t piece) {
    if (exvol::make_file("C:\\", name) != 0) return false;
    u8 h = open_file(name);
    if (h >= HANDLE_COUNT) return false;
    bool ok = write_pieces(h, data.data(), data.size(), piece);
    return fs_close(h) == FS_OK && ok;
}

// Reads a whole file through the library in pieces, up to the first read
// that does not return its piece. Pieces never ask for 65,533 to 65,535
// bytes, so a code is never taken for a count.
std::vector<uint8_t> get(const std::string& name, size_t piece = MIB + 3) {
    std::vector<uint8_t> out;
    u8 h = open_file(name);
    if (h >= HANDLE_COUNT) return out;
    u32 size = (u32)open_files[h].size;
    std::vector<uint8_t> buf(piece);
    while (out.size() < size) {
        u32 want = (u32)std::min<size_t>(piece, size - out.size());
        if (want >= FS_SHARED_OR_EMPTY && want <= FS_HANDLE_NOT_OPEN) want = FS_SHARED_OR_EMPTY - 1;
        if (fs_read(h, buf.data(), want) != want) break;
        out.insert(out.end(), buf.begin(), buf.begin() + want);
    }
    (void)fs_release(h);
    return out;
}

// fsck.exfat, sleuthkit and exfat-fuse against the model. The volume must
// not be attached.
void check_peers(const std::string& img, const Model& model) {
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(img, &report)) << report;
    std::map<std::string, std::string> inodes = exvol::sleuthkit_files(img);
    for (const auto& [name, data] : model) {
        auto it = inodes.find(name);
        if (it == inodes.end()) {
            ADD_FAILURE() << "sleuthkit does not list " << name;
            continue;
        }
        std::vector<uint8_t> got = exvol::icat(img, it->second);
        EXPECT_TRUE(got == data) << "icat " << name << ": " << got.size() << " bytes, " << data.size() << " written";
    }
    if (!exvol::have_fuse_and_loop()) GTEST_SKIP() << "exfat-fuse part needs root, loop devices and /dev/fuse";
    exvol::FuseMount m(img);
    ASSERT_TRUE(m.ok) << m.error;
    for (const auto& [name, data] : model) {
        std::vector<uint8_t> got = m.read(name);
        EXPECT_TRUE(got == data) << "exfat-fuse " << name << ": " << got.size() << " bytes, " << data.size()
                                 << " written";
    }
}

// The bitmap bit of a cluster, read straight from the attached medium.
[[maybe_unused]] bool bit(u32 cluster) {
    u8 s[512];
    u32 index = cluster - 2;
    u32 lba = cluster_to_sector(vol(), vol().layout.bitmap_cluster) + index / 4096;
    EXPECT_EQ(disk_read(s, lba, 0, 1), FS_OK);
    return (s[index / 8 % 512] >> (index % 8)) & 1;
}

[[maybe_unused]] u32 fat_entry(u32 cluster) {
    u8 s[512];
    EXPECT_EQ(disk_read(s, vol().layout.fat_start + cluster / 128, 0, 1), FS_OK);
    return get_u32(s + cluster % 128 * 4);
}

[[maybe_unused]] std::vector<uint8_t> image_bytes(const std::string& img) {
    fixture::detach();
    std::vector<uint8_t> bytes = read_file(img);
    EXPECT_TRUE(attach_and_mount(img));
    return bytes;
}

}  // namespace

// Files of every size the boundaries matter for, written in pieces of one
// byte up to 3 MiB, overwritten in place after seeks, extended after their
// neighbours took the clusters behind them, and a large file written into
// the holes that deleting every other file left: each volume passes
// fsck.exfat, and sleuthkit, exfat-fuse and the library itself read back
// exactly the bytes written.
class ExfatData : public ::testing::TestWithParam<Kind> {};

TEST_P(ExfatData, EverySizeAndPieceReadsBackThroughThePeers) {
    const Kind& kind = GetParam();
    ExVolume v("data", kind, 320);
    ASSERT_TRUE(v.ok);
    ASSERT_TRUE(v.mount());
    const u32 cb = v.cb;
    Model model;

    // One-byte pieces only up to one cluster and a byte, 4 KiB pieces up to
    // 3 MiB: beyond, they add time and no boundary.
    const u32 sizes[] = {0, 1, 511, 512, 513, cb - 1, cb, cb + 1, MIB - 1, MIB + 1, 3 * MIB, 100 * MIB};
    const u32 pieces[] = {1, 4096, MIB, 3 * MIB};
    u32 seed = 1;
    for (u32 size : sizes) {
        for (u32 piece : pieces) {
            if ((piece == 1 && size > cb + 1) || (piece == 4096 && size > 3 * MIB)) continue;
            std::string name = "s" + std::to_string(size) + "_p" + std::to_string(piece) + ".bin";
            SCOPED_TRACE(name);
            std::vector<uint8_t> data = pattern(size, seed++);
            ASSERT_TRUE(put(name, data, piece));
            model[name] = std::move(data);
        }
    }

    // In-place overwrites after seeks: at the start, across a cluster
    // boundary and on the last byte.
    for (const std::string& name : std::vector<std::string>{"s513_p1.bin", "s" + std::to_string(cb + 1) + "_p4096.bin", "s3145728_p1048576.bin",
                                   "s104857600_p3145728.bin"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t>& data = model[name];
        u8 h = open_file(name);
        ASSERT_LT(h, HANDLE_COUNT);
        struct Patch {
            i32 offset;
            u8 whence;
            u32 bytes;
        };
        u32 size = (u32)data.size();
        u32 straddle = size > cb + 8 ? cb - 8 : size / 2;
        for (const Patch& patch : {Patch{0, 0, 3}, Patch{(i32)straddle, 0, 16}, Patch{-1, 2, 1}}) {
            ASSERT_EQ(fs_seek(h, patch.offset, patch.whence), FS_OK);
            u32 at = patch.whence == 2 ? size + patch.offset : (u32)patch.offset;
            std::vector<uint8_t> bytes = pattern(patch.bytes, seed++);
            ASSERT_EQ(fs_write(h, bytes.data(), patch.bytes), patch.bytes);
            std::copy(bytes.begin(), bytes.end(), data.begin() + at);
        }
        // The handle reads its own writes back.
        ASSERT_EQ(fs_seek(h, 0, 0), FS_OK);
        std::vector<uint8_t> back(size);
        ASSERT_EQ(fs_read(h, back.data(), size), size);
        EXPECT_TRUE(back == data);
        ASSERT_EQ(fs_close(h), FS_OK);
    }

    // Extending files whose next clusters another file holds.
    for (const std::string& name : std::vector<std::string>{"s1_p1.bin", "s" + std::to_string(cb + 1) + "_p1048576.bin", "s3145728_p3145728.bin"}) {
        SCOPED_TRACE(name);
        u8 h = open_file(name);
        ASSERT_LT(h, HANDLE_COUNT);
        ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
        std::vector<uint8_t> more = pattern(2 * cb + 5, seed++);
        ASSERT_TRUE(write_pieces(h, more.data(), more.size(), 4096));
        ASSERT_EQ(fs_close(h), FS_OK);
        model[name].insert(model[name].end(), more.begin(), more.end());
    }

    // Several files, every other one deleted, then a large one that fills
    // the holes.
    for (int i = 0; i < 8; i++) {
        std::string name = "frag" + std::to_string(i) + ".bin";
        std::vector<uint8_t> data = pattern(2 * cb + 100, seed++);
        ASSERT_TRUE(put(name, data, MIB));
        model[name] = std::move(data);
    }
    u32 hole = exvol::stream_of("C:\\frag0.bin").first;
    for (int i = 0; i < 8; i += 2) {
        std::string name = "frag" + std::to_string(i) + ".bin";
        ASSERT_TRUE(exvol::remove_file("C:\\" + name));
        model.erase(name);
    }
    std::vector<uint8_t> large = pattern(10 * cb + 17, seed++);
    ASSERT_TRUE(put("large.bin", large, MIB));
    model["large.bin"] = large;
    exvol::StreamInfo info = exvol::stream_of("C:\\large.bin");
    EXPECT_EQ(info.first, hole) << "the large file starts in the first hole";
    EXPECT_FALSE(info.contiguous) << "the large file spans the holes in a chain";

    // The library reads everything back after a fresh mount.
    fixture::detach();
    ASSERT_TRUE(v.mount());
    for (const auto& [name, data] : model) EXPECT_TRUE(get(name) == data) << name;
    fixture::detach();
    check_peers(v.path, model);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExfatData,
                         ::testing::Values(Kind{"library_32k", true, 32768}, Kind{"mkfs_4k", false, 4096},
                                           Kind{"mkfs_32k", false, 32768}, Kind{"mkfs_128k", false, 131072}),
                         kind_name);

namespace {

// A library-formatted volume (32 KiB clusters) with the image attached.
struct Small : ExVolume {
    explicit Small(const std::string& tag, u32 mib = 64) : ExVolume(tag, {"library", true, 32768}, mib) {
        ok = ok && mount();
    }
};

constexpr u32 CB = 32768;

}  // namespace

// A file copied in 1 MiB writes grows by reservation: no bitmap or FAT
// sector changes before close, and close marks exactly the clusters of the
// data, leaving the file contiguous (NoFatChain) and the hint after it.
TEST(ExfatWrite, SequentialCopyReservesThenCommitsExactlyItsClusters) {
    Small v("copy");
    ASSERT_TRUE(v.ok);
    ASSERT_EQ(exvol::make_file("C:\\", "copy.bin"), FS_OK);
    u8 h = open_file("copy.bin");
    ASSERT_LT(h, HANDLE_COUNT);
    std::vector<uint8_t> data = pattern(3 * MIB, 3);
    for (u32 k = 0; k < 3; k++) ASSERT_EQ(fs_write(h, data.data() + k * MIB, MIB), MIB);
    u32 first = open_files[h].chain.first_cluster;
    u32 clusters = 3 * MIB / CB;
    EXPECT_TRUE(bit(first));
    for (u32 c = first + 1; c < first + clusters; c++) {
        ASSERT_FALSE(bit(c)) << "reserved cluster " << c << " marked before close";
        ASSERT_EQ(fat_entry(c), 0u) << c;
    }
    ASSERT_EQ(fs_close(h), FS_OK);
    for (u32 c = first; c < first + clusters; c++) ASSERT_TRUE(bit(c)) << c;
    EXPECT_FALSE(bit(first + clusters));
    EXPECT_EQ(vol().alloc.free_hint, first + clusters);
    exvol::StreamInfo info = exvol::stream_of("C:\\copy.bin");
    EXPECT_TRUE(info.contiguous);
    EXPECT_EQ(info.first, first);
    EXPECT_EQ(info.size, 3u * MIB);
    EXPECT_EQ(info.valid, 3u * MIB);
    fixture::detach();
    check_peers(v.path, {{"copy.bin", data}});
}

// Whatever the pieces, close leaves the chain and the bitmap holding exactly
// the clusters the size needs.
TEST(ExfatWrite, CloseCommitsOnlyTheClustersTheSizeNeeds) {
    Small v("exact");
    ASSERT_TRUE(v.ok);
    struct Case {
        const char* name;
        u32 size, piece;
    } cases[] = {
        {"hundred.bin", 100, 100},         // one cluster, nothing after it
        {"one.bin", CB, 4096},             // exactly one cluster
        {"just_over.bin", CB + 1, CB + 1}, // two
        {"bytes.bin", 2 * CB + 3, 1000},   // three, in pieces that cross clusters
    };
    Model model;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = pattern(c.size, c.size);
        ASSERT_TRUE(put(c.name, data, c.piece));
        model[c.name] = data;
        exvol::StreamInfo info = exvol::stream_of(std::string("C:\\") + c.name);
        u32 clusters = (c.size + CB - 1) / CB;
        EXPECT_TRUE(info.contiguous);
        for (u32 k = 0; k < clusters; k++) EXPECT_TRUE(bit(info.first + k)) << k;
        EXPECT_FALSE(bit(info.first + clusters)) << "a cluster past the data stays taken";
    }
    fixture::detach();
    check_peers(v.path, model);
}

// A file that cannot grow in place (another file holds the next cluster)
// becomes a chain: the FAT links its old clusters and the new ones, and only
// then is NoFatChain cleared.
TEST(ExfatWrite, GrowthBlockedByAnotherFileTurnsTheFileIntoAChain) {
    Small v("blocked");
    ASSERT_TRUE(v.ok);
    std::vector<uint8_t> a = pattern(2 * CB, 1), b = pattern(CB, 2);
    ASSERT_TRUE(put("a.bin", a, MIB));
    ASSERT_TRUE(put("b.bin", b, MIB));
    u32 first = exvol::stream_of("C:\\a.bin").first;
    ASSERT_EQ(exvol::stream_of("C:\\b.bin").first, first + 2);

    u8 h = open_file("a.bin");
    ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
    std::vector<uint8_t> more = pattern(CB + 10, 3);
    ASSERT_EQ(fs_write(h, more.data(), (u32)more.size()), more.size());
    ASSERT_EQ(fs_close(h), FS_OK);
    a.insert(a.end(), more.begin(), more.end());

    exvol::StreamInfo info = exvol::stream_of("C:\\a.bin");
    EXPECT_FALSE(info.contiguous);
    EXPECT_EQ(info.size, a.size());
    EXPECT_EQ(fat_entry(first), first + 1);
    u32 third = fat_entry(first + 1);
    EXPECT_EQ(third, first + 3) << "the new clusters come from the hint, after b.bin";
    EXPECT_EQ(fat_entry(third), third + 1);
    EXPECT_EQ(fat_entry(third + 1), END_OF_CHAIN);
    EXPECT_TRUE(bit(third) && bit(third + 1));
    EXPECT_FALSE(bit(third + 2));
    fixture::detach();
    check_peers(v.path, {{"a.bin", a}, {"b.bin", b}});
}

// A write inside a contiguous file makes it a chain: all its clusters are
// linked before the flag is cleared, and its size and times stay.
TEST(ExfatWrite, WriteInsideAContiguousFileLinksAllItsClusters) {
    Small v("inside");
    ASSERT_TRUE(v.ok);
    std::vector<uint8_t> data = pattern(3 * CB + 1, 4);
    ASSERT_TRUE(put("f.bin", data, MIB));
    ExfatSet before;
    ASSERT_TRUE(exvol::load_file_set("C:\\f.bin", before));
    u32 first = exvol::stream_of("C:\\f.bin").first;

    u8 h = open_file("f.bin");
    ASSERT_EQ(fs_seek(h, 10, 0), FS_OK);
    ASSERT_EQ(fs_write(h, "XYZAB", 5), 5u);
    ASSERT_EQ(fs_close(h), FS_OK);
    memcpy(data.data() + 10, "XYZAB", 5);

    exvol::StreamInfo info = exvol::stream_of("C:\\f.bin");
    EXPECT_FALSE(info.contiguous);
    EXPECT_EQ(info.size, data.size());
    for (u32 k = 0; k < 3; k++) EXPECT_EQ(fat_entry(first + k), first + k + 1) << k;
    EXPECT_EQ(fat_entry(first + 3), END_OF_CHAIN);
    ExfatSet after;
    ASSERT_TRUE(exvol::load_file_set("C:\\f.bin", after));
    EXPECT_EQ(memcmp(before.entry(0) + FILE_CREATE_TIME, after.entry(0) + FILE_CREATE_TIME, 12), 0)
        << "times change only with the size";
    fixture::detach();
    check_peers(v.path, {{"f.bin", data}});
}

// The handle operations' codes.
TEST(ExfatHandles, CodesOfOpenSeekReadWriteAndClose) {
    Small v("codes");
    ASSERT_TRUE(v.ok);
    const u32 size = 5000;
    ASSERT_TRUE(put("data.bin", pattern(size, 5), 4096));
    ASSERT_EQ(exvol::make_file("C:\\", "empty.bin"), FS_OK);

    u8 h = open_file("data.bin");
    ASSERT_LT(h, HANDLE_COUNT);
    struct Seek {
        i32 offset;
        u8 whence;
        u8 result;
        u32 position;  // after a successful seek
    } seeks[] = {
        {0, 2, FS_OK, size},               // the end itself, only from the end
        {0, 1, FS_OUTSIDE_FILE, 0},        // ... after which nothing is inside
        {(i32)size, 0, FS_OUTSIDE_FILE, 0},
        {-1, 0, FS_OUTSIDE_FILE, 0},
        {0, 0, FS_OK, 0},
        {-1, 1, FS_OUTSIDE_FILE, 0},
        {-(i32)size - 1, 2, FS_OUTSIDE_FILE, 0},
        {-(i32)size, 2, FS_OK, 0},
        {1, 2, FS_OUTSIDE_FILE, 0},
        {(i32)size - 1, 1, FS_OK, size - 1},
        {0, 3, FS_FAILED, 0},
    };
    for (const Seek& s : seeks) {
        SCOPED_TRACE(std::to_string(s.offset) + " from " + std::to_string(s.whence));
        ASSERT_EQ(fs_seek(h, s.offset, s.whence), s.result);
        if (s.result == FS_OK) {
            EXPECT_EQ(open_files[h].position, s.position);
        }
    }
    u8 buf[16];
    EXPECT_EQ(fs_read(h, buf, 16), 1u);  // the last byte
    EXPECT_EQ(fs_read(h, buf, 16), 0u);  // the end
    EXPECT_EQ(fs_write(h, buf, 0), (u32)FS_SHARED_OR_EMPTY);

    // The same file open twice: the second handle reads but does not write;
    // so does a second handle on the same empty file.
    u8 h2 = open_file("data.bin");
    EXPECT_EQ(fs_write(h2, buf, 1), (u32)FS_SHARED_OR_EMPTY);
    u8 e1 = open_file("empty.bin"), e2 = open_file("empty.bin");
    EXPECT_EQ(fs_read(e1, buf, 1), 0u);
    EXPECT_EQ(fs_write(e2, buf, 1), (u32)FS_SHARED_OR_EMPTY);
    EXPECT_EQ(open_file("data.bin"), FS_NO_HANDLE);
    EXPECT_EQ(open_file("missing.bin"), FS_FAILED);
    EXPECT_EQ(fs_open(p(wide("C:\\"))), FS_FAILED);

    EXPECT_EQ(fs_close(h), FS_OK);
    EXPECT_EQ(fs_close(h), FS_NOT_OPEN);
    EXPECT_EQ(fs_release(h), FS_NOT_OPEN);
    EXPECT_EQ(fs_read(h, buf, 1), (u32)FS_HANDLE_NOT_OPEN);
    EXPECT_EQ(fs_write(h, buf, 1), (u32)FS_HANDLE_NOT_OPEN);
    EXPECT_EQ(fs_seek(h, 0, 0), FS_FAILED);
    // The freed slot goes to the next open.
    EXPECT_EQ(open_file("data.bin"), h);
    for (u8 k = 0; k < HANDLE_COUNT; k++) fs_release(k);
    fixture::detach();
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(v.path, &report)) << report;
}

// Opening and reading change nothing on the volume.
TEST(ExfatHandles, ClosingAfterOnlyReadingWritesNothing) {
    Small v("readonly", 16);
    ASSERT_TRUE(v.ok);
    ASSERT_TRUE(put("f.bin", pattern(3 * CB + 7, 6), MIB));
    std::vector<uint8_t> before = image_bytes(v.path);
    u8 h = open_file("f.bin");
    std::vector<uint8_t> buf(CB);
    ASSERT_EQ(fs_seek(h, CB, 0), FS_OK);
    ASSERT_EQ(fs_read(h, buf.data(), CB), CB);
    ASSERT_EQ(fs_close(h), FS_OK);
    EXPECT_TRUE(image_bytes(v.path) == before);
}

// A file another implementation preallocated (ValidDataLength below
// DataLength) reads as zeros past ValidDataLength, whatever its clusters
// held; a write past it clears the bytes in between first.
TEST(ExfatRead, BytesPastValidDataLengthReadAsZeros) {
    Small v("valid");
    ASSERT_TRUE(v.ok);
    std::vector<uint8_t> old = pattern(3 * CB, 7);
    ASSERT_TRUE(put("pre.bin", old, MIB));
    ExfatSet set;
    ASSERT_TRUE(exvol::load_file_set("C:\\pre.bin", set));
    put_u32(set.entry(1) + STREAM_VALID_LENGTH, CB + 100);
    ASSERT_EQ(exfat_store_set(vol(), set), FS_OK);
    std::vector<uint8_t> expected = old;
    std::fill(expected.begin() + CB + 100, expected.end(), 0);
    EXPECT_TRUE(get("pre.bin") == expected);

    // Inside the file past ValidDataLength, then at its end.
    u8 h = open_file("pre.bin");
    ASSERT_EQ(fs_seek(h, 2 * CB, 0), FS_OK);
    ASSERT_EQ(fs_write(h, "inside", 6), 6u);
    memcpy(expected.data() + 2 * CB, "inside", 6);
    ASSERT_EQ(fs_seek(h, 0, 0), FS_OK);
    std::vector<uint8_t> back(expected.size());
    ASSERT_EQ(fs_read(h, back.data(), (u32)back.size()), back.size());
    EXPECT_TRUE(back == expected);
    ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
    ASSERT_EQ(fs_write(h, "end", 3), 3u);
    expected.insert(expected.end(), {'e', 'n', 'd'});
    ASSERT_EQ(fs_close(h), FS_OK);
    exvol::StreamInfo info = exvol::stream_of("C:\\pre.bin");
    EXPECT_EQ(info.valid, expected.size());
    EXPECT_EQ(info.size, expected.size());
    EXPECT_TRUE(get("pre.bin") == expected);

    // A file larger than the handle's buffer, ValidDataLength past the
    // buffer's first fill: one large read takes the rest from the clusters
    // directly, and must stop taking them at ValidDataLength all the same.
    std::vector<uint8_t> large = pattern(3 * MIB, 8);
    ASSERT_TRUE(put("large.bin", large, MIB));
    ASSERT_TRUE(exvol::load_file_set("C:\\large.bin", set));
    const u32 valid = 3 * MIB / 2 + 100;
    put_u32(set.entry(1) + STREAM_VALID_LENGTH, valid);
    ASSERT_EQ(exfat_store_set(vol(), set), FS_OK);
    std::fill(large.begin() + valid, large.end(), 0);
    h = open_file("large.bin");
    back.assign(large.size() + 1, 0xEE);
    ASSERT_EQ(fs_read(h, back.data(), (u32)large.size()), large.size());
    back.pop_back();
    EXPECT_TRUE(back == large);
    ASSERT_EQ(fs_release(h), FS_OK);
    fixture::detach();
    // The peers read the clusters: the old bytes must be gone from them.
    // (large.bin's clusters still hold them, as a peer may leave them.)
    check_peers(v.path, {{"pre.bin", expected}});
}

// Sizes are 64-bit: a file grows across 4 GiB in place and reads back
// there; a DataLength past 32 bits without the clusters for it is damage.
TEST(ExfatWrite, SizesCrossFourGib) {
    ExVolume v("huge", {"library", true, 32768}, 4400);
    ASSERT_TRUE(v.ok);
    ASSERT_TRUE(v.mount());
    // A contiguous file 4 KiB short of 4 GiB, its clusters marked.
    const u32 size = 0xFFFFF000u;
    u8 work[512];
    u32 first = 0, last = 0, count = (u32)(((u64)size + CB - 1) / CB);
    ASSERT_EQ(exfat_alloc_run(vol(), first, last, work, count), FS_OK);
    ASSERT_EQ(count, (u32)(((u64)size + CB - 1) / CB));
    ASSERT_EQ(exvol::make_file("C:\\", "big.bin", 0x20, first, size), 0);
    ExfatSet set;
    ASSERT_TRUE(exvol::load_file_set("C:\\big.bin", set));
    set.entry(1)[STREAM_FLAGS] |= STREAM_NO_FAT_CHAIN;
    ASSERT_EQ(exfat_store_set(vol(), set), FS_OK);

    u8 h = open_file("big.bin");
    ASSERT_LT(h, HANDLE_COUNT);
    ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
    // 4 KiB short of 4 GiB, then 4 GiB - 1, then across: each write takes
    // the clusters after the file's.
    std::vector<uint8_t> tail = pattern(0x2001, 8);
    EXPECT_EQ(fs_write(h, tail.data(), 0xFFF), 0xFFFu);
    EXPECT_EQ(fs_write(h, tail.data() + 0xFFF, 0x1002), 0x1002u);
    EXPECT_EQ(open_files[h].size, 0x100001001ull);
    EXPECT_EQ(open_files[h].chain.contiguous, 1) << "the file grew in place";
    ASSERT_EQ(fs_close(h), FS_OK);
    exvol::StreamInfo st = exvol::stream_of("C:\\big.bin");
    EXPECT_EQ(st.size, 0x100001001ull);
    EXPECT_EQ(st.valid, 0x100001001ull);
    h = open_file("big.bin");
    ASSERT_LT(h, HANDLE_COUNT);
    ASSERT_EQ(fs_seek64(h, -0x2001, 2), FS_OK);
    std::vector<uint8_t> back(0x2001);
    EXPECT_EQ(fs_read(h, back.data(), 0x2001), 0x2001u);
    EXPECT_TRUE(back == tail);
    fs_release(h);

    // A DataLength past 32 bits with one cluster, as a damaged entry holds.
    ASSERT_EQ(exvol::make_file("C:\\", "over.bin"), 0);
    ASSERT_TRUE(exvol::load_file_set("C:\\over.bin", set));
    put_u32(set.entry(1) + STREAM_DATA_LENGTH + 4, 1);
    ASSERT_EQ(exfat_store_set(vol(), set), FS_OK);
    EXPECT_EQ(open_file("over.bin"), FS_DAMAGED);
    EXPECT_EQ(open_files[0].in_use, 0) << "no handle is taken";
    ASSERT_TRUE(exvol::remove_file("C:\\over.bin"));
    fixture::detach();
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(v.path, &report)) << report;
}

// A volume filling up: the write that does not fit takes nothing and says
// so; what was written before stays readable and the volume stays sound.
TEST(ExfatWrite, FillingTheVolume) {
    Small v("full", 8);
    ASSERT_TRUE(v.ok);
    ASSERT_EQ(exvol::make_file("C:\\", "fill.bin"), 0);
    ASSERT_EQ(exvol::make_file("C:\\", "late.bin"), 0);
    u8 h = open_file("fill.bin");
    std::vector<uint8_t> written;
    u32 seed = 1;
    for (u32 piece : {MIB, 4096u}) {
        for (;;) {
            std::vector<uint8_t> data = pattern(piece, seed++);
            u32 r = fs_write(h, data.data(), piece);
            if (r == (u32)FS_NO_ROOM) break;
            ASSERT_EQ(r, piece);
            written.insert(written.end(), data.begin(), data.end());
        }
    }
    EXPECT_EQ(open_files[h].size, written.size());
    ASSERT_EQ(fs_close(h), FS_OK);
    u32 free_clusters = 1;
    ASSERT_EQ(exfat_count_free_clusters(vol(), free_clusters), FS_OK);
    EXPECT_EQ(free_clusters, 0u);

    // An empty file gets no cluster and keeps naming none.
    h = open_file("late.bin");
    EXPECT_EQ(fs_write(h, "x", 1), (u32)FS_NO_ROOM);
    ASSERT_EQ(fs_close(h), FS_OK);
    exvol::StreamInfo info = exvol::stream_of("C:\\late.bin");
    EXPECT_EQ(info.first, 0u);
    EXPECT_EQ(info.size, 0u);
    EXPECT_TRUE(get("fill.bin") == written);
    fixture::detach();
    check_peers(v.path, {{"fill.bin", written}, {"late.bin", {}}});
}

// A file whose chain leaves the heap, ends before its size or loops is
// refused when it is opened and when it is deleted, with FS_DAMAGED: nothing
// is read past the damage and nothing is written to the volume.
TEST(ExfatDamaged, ChainsOutOfRangeShortOrLoopedAreRefused) {
    struct Case {
        const char* name;
        // Damages the 5 clusters of the chained file from cluster `at` on.
        void (*damage)(u32 at);
    } cases[] = {
        {"first_out_of_range",
         [](u32) {
             ExfatSet set;
             ASSERT_TRUE(exvol::load_file_set("C:\\f.bin", set));
             put_u32(set.entry(1) + STREAM_FIRST_CLUSTER, vol().layout.cluster_count + 10);
             ASSERT_EQ(exfat_store_set(vol(), set), FS_OK);
         }},
        {"chain_ends_early", [](u32 at) { ASSERT_EQ(exfat_set_fat_entry(vol(), at + 2, END_OF_CHAIN), FS_OK); }},
        {"chain_leaves_heap", [](u32 at) { ASSERT_EQ(exfat_set_fat_entry(vol(), at + 1, vol().layout.cluster_count + 2), FS_OK); }},
        {"chain_loops", [](u32 at) { ASSERT_EQ(exfat_set_fat_entry(vol(), at + 3, at + 1), FS_OK); }},
    };
    // Damage near the file's start, and far into it.
    for (u32 skip : {0u, MIB / CB + 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(skip) + " clusters");
            Small v(c.name, 16);
            ASSERT_TRUE(v.ok);
            std::vector<uint8_t> data = pattern((skip + 5) * CB, 9);
            ASSERT_TRUE(put("f.bin", data, MIB));
            // Written inside once, the file is chained.
            u8 h = open_file("f.bin");
            ASSERT_EQ(fs_write(h, data.data(), 1), 1u);
            ASSERT_EQ(fs_close(h), FS_OK);
            ASSERT_FALSE(exvol::stream_of("C:\\f.bin").contiguous);
            c.damage(exvol::stream_of("C:\\f.bin").first + skip);
            std::vector<uint8_t> before = image_bytes(v.path);

            EXPECT_EQ(open_file("f.bin"), FS_DAMAGED);
            EXPECT_EQ(fs_delete_file(p(at_root("f.bin"))), FS_DAMAGED);
            EXPECT_TRUE(image_bytes(v.path) == before) << "a damaged file was written to";
        }
    }
}

// Files exfat-fuse wrote, contiguous and fragmented, with Chinese, accented
// and 255-unit names, are found by any case of their names, read back
// exactly and extended by trifat, after which fsck.exfat, sleuthkit and
// exfat-fuse read exactly the extended files.
TEST(ExfatPeers, FilesExfatFuseWroteAreFoundReadAndExtended) {
    if (!exvol::have_fuse_and_loop()) GTEST_SKIP() << "needs root, loop devices, /dev/fuse and exfat-fuse";
    Image img("peer", 64u << 20);
    ASSERT_TRUE(exvol::mkfs(img.path, 64u << 20, "-c 4K"));
    const std::string long_name = std::string(251, 'x') + ".bin";
    Model model = {
        {"solid.bin", pattern(200000, 1)},   {"中文名字.txt", pattern(5000, 2)}, {"Ärger.txt", pattern(7000, 3)},
        {"ωμέγα.txt", pattern(100, 4)},      {long_name, pattern(300000, 5)},   {"MixedCase.Txt", pattern(10, 6)},
        {"frag.bin", {}},                    {"other.bin", {}},
    };
    {
        exvol::FuseMount m(img.path);
        ASSERT_TRUE(m.ok) << m.error;
        for (const auto& [name, data] : model) {
            if (!data.empty()) {
                ASSERT_TRUE(m.write(name, data)) << name;
            }
        }
        // Appends in turn fragment both files.
        for (u32 k = 0; k < 4; k++) {
            for (const char* name : {"frag.bin", "other.bin"}) {
                std::vector<uint8_t> piece = pattern(20000, 10 + k);
                ASSERT_TRUE(m.write(name, piece, true));
                model[name].insert(model[name].end(), piece.begin(), piece.end());
            }
        }
    }
    ASSERT_TRUE(attach_and_mount(img.path));
    EXPECT_FALSE(exvol::stream_of("C:\\frag.bin").contiguous) << "exfat-fuse wrote no chain to follow";
    struct Name {
        std::string stored, asked;
    } names[] = {
        {"solid.bin", "SOLID.BIN"},          {"中文名字.txt", "中文名字.TXT"}, {"Ärger.txt", "ärger.txt"},
        {"Ärger.txt", "ÄRGER.TXT"},          {"ωμέγα.txt", "ΩΜΈΓΑ.TXT"},     {"MixedCase.Txt", "mixedcase.txt"},
        {"MixedCase.Txt", "MIXEDCASE.TXT"}, {long_name, std::string(251, 'X') + ".BIN"},
        {"frag.bin", "Frag.Bin"},            {"other.bin", "other.bin"},
    };
    for (const Name& n : names) EXPECT_TRUE(get(n.asked) == model[n.stored]) << n.asked;

    u32 seed = 20;
    for (auto& [name, data] : model) {
        SCOPED_TRACE(name);
        u8 h = open_file(name);
        ASSERT_LT(h, HANDLE_COUNT);
        ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
        std::vector<uint8_t> more = pattern(2 * 4096 + 5, seed++);
        ASSERT_TRUE(write_pieces(h, more.data(), more.size(), 3000));
        ASSERT_EQ(fs_close(h), FS_OK);
        data.insert(data.end(), more.begin(), more.end());
    }
    fixture::detach();
    check_peers(img.path, model);
}

// Leaving contiguous mode, the FAT links are on the medium before the entry
// set says the file is chained: wherever the medium stops, the file reads
// back at least as it was.
TEST(ExfatWrite, APowerCutWhileLeavingContiguousModeKeepsTheFileReadable) {
    Small v("cut", 16);
    ASSERT_TRUE(v.ok);
    std::vector<uint8_t> a = pattern(3 * CB + 5, 1), more = pattern(2 * CB, 2);
    ASSERT_TRUE(put("a.bin", a, MIB));
    ASSERT_TRUE(put("b.bin", pattern(CB, 3), MIB));
    fixture::detach();
    const std::vector<uint8_t> base = read_file(v.path);
    for (u64 writes = 0;; writes++) {
        SCOPED_TRACE("medium stops after " + std::to_string(writes) + " writes");
        write_file(v.path, base);
        ASSERT_TRUE(v.mount());
        disk_cut_power_after(writes);
        u8 h = open_file("a.bin");
        ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
        bool done = fs_write(h, more.data(), (u32)more.size()) == more.size();
        done = fs_close(h) == FS_OK && done;
        disk_cut_power_after(UINT64_MAX);
        fixture::detach();
        ASSERT_TRUE(v.mount());
        std::vector<uint8_t> back = get("a.bin");
        ASSERT_GE(back.size(), a.size());
        ASSERT_TRUE(std::equal(a.begin(), a.end(), back.begin()));
        fixture::detach();
        if (done) {
            std::vector<uint8_t> whole = a;
            whole.insert(whole.end(), more.begin(), more.end());
            EXPECT_TRUE(back == whole);
            std::string report;
            EXPECT_TRUE(fsck_exfat_clean(v.path, &report)) << report;
            EXPECT_GT(writes, 2u);
            break;
        }
        ASSERT_LT(writes, 100u);
    }
}

// Two files growing in turn: each one's reserved clusters stay out of the
// other's way, and where they meet the later one becomes a chain.
TEST(ExfatWrite, TwoFilesWrittenInTurnKeepApart) {
    Small v("turns", 32);
    ASSERT_TRUE(v.ok);
    ASSERT_EQ(exvol::make_file("C:\\", "a.bin"), 0);
    ASSERT_EQ(exvol::make_file("C:\\", "b.bin"), 0);
    u8 a = open_file("a.bin"), b = open_file("b.bin");
    Model model;
    u32 seed = 1;
    for (u32 k = 0; k < 6; k++) {
        for (auto [h, name] : {std::pair<u8, const char*>{a, "a.bin"}, {b, "b.bin"}}) {
            std::vector<uint8_t> piece = pattern(MIB / 2 + k * 1000, seed++);
            ASSERT_EQ(fs_write(h, piece.data(), (u32)piece.size()), piece.size());
            model[name].insert(model[name].end(), piece.begin(), piece.end());
        }
    }
    ASSERT_EQ(fs_close(a), FS_OK);
    ASSERT_EQ(fs_close(b), FS_OK);
    EXPECT_TRUE(get("a.bin") == model["a.bin"]);
    EXPECT_TRUE(get("b.bin") == model["b.bin"]);
    fixture::detach();
    check_peers(v.path, model);
}
