// The FAT data path: open, read, seek, write and close against a model kept
// in memory, checked with mtools and fsck.fat on volumes made by mkfs.fat.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "fat/fat.h"
#include "tests/fat_volume.h"
#include "tests/support.h"

using namespace fixture;

namespace {

struct Vol {
    int bits;
    int spc;
    u32 megabytes;
};

std::string vol_name(const Vol& v) { return "fat" + std::to_string(v.bits) + "_spc" + std::to_string(v.spc); }

// A volume made by mkfs.fat with empty files made by mtools.
struct FatImage : Image {
    FatImage(const std::string& tag, const Vol& v) : Image(tag, (uint64_t)v.megabytes << 20) {
        std::string out;
        if (run("mkfs.fat -F " + std::to_string(v.bits) + " -S 512 -s " + std::to_string(v.spc) + " -i 1234abcd " +
                    sh(path),
                &out) != 0)
            ADD_FAILURE() << out;
    }
    void add_empty(const std::string& name) { put(name, {}); }
    void put(const std::string& name, const std::vector<uint8_t>& data) {
        std::string host = temp_path("host-" + name);
        write_file(host, data);
        std::string out;
        if (run("mcopy -o -i " + sh(path) + " " + sh(host) + " ::/" + name, &out) != 0) ADD_FAILURE() << out;
        unlink(host.c_str());
    }
    std::vector<uint8_t> get(const std::string& name) {
        std::string host = temp_path("out-" + name);
        std::string out;
        if (run("mcopy -o -n -i " + sh(path) + " ::/" + name + " " + sh(host), &out) != 0) ADD_FAILURE() << out;
        auto data = read_file(host);
        unlink(host.c_str());
        return data;
    }
    bool mount() { return attach_and_mount(path); }
    void unmount() { fatvol::detach(); }
    bool clean() {
        std::string report;
        bool ok = fsck_fat_clean(path, &report);
        if (!ok) ADD_FAILURE() << report;
        return ok;
    }
};

u8 open_file(const std::string& name) { return fs_open(p(wide("C:\\" + name))); }

// Writes data into an open handle in pieces; false when a write failed.
bool write_pieces(u8 h, const std::vector<uint8_t>& data, size_t piece) {
    for (size_t at = 0; at < data.size(); at += piece) {
        u32 n = (u32)std::min(piece, data.size() - at);
        if (fs_write(h, data.data() + at, n) != n) return false;
    }
    return true;
}

// Reads a handle to its end in pieces; ended receives what the last read
// returned (0 at the end of the file, or a code).
std::vector<uint8_t> read_all(u8 h, u32 size, u32 piece = 1u << 20, u32* ended = nullptr) {
    std::vector<uint8_t> out(size + piece);
    u32 got = 0, n;
    for (;;) {
        n = fs_read(h, out.data() + got, piece);
        // Past 64 KiB a piece can hold a code's value: no read here returns
        // 65534 or 65535 bytes.
        if (n == 0 || n > piece || n == FS_READ_FAILED || n == FS_HANDLE_NOT_OPEN) break;
        got += n;
        if (got > size) break;
    }
    if (ended) *ended = n;
    out.resize(got);
    return out;
}

struct DataCase {
    Vol vol;
    u32 piece;
};

class FatData : public ::testing::TestWithParam<DataCase> {};

}  // namespace

// Every size around sector, cluster and buffer edges, written in pieces,
// then overwritten in place after seeks; read back by the library and mtools.
TEST_P(FatData, SizesPiecesSeeksAndOverwrites) {
    const DataCase c = GetParam();
    FatImage vol("data", c.vol);
    u32 cb = (u32)c.vol.spc * 512;
    std::vector<u32> sizes = {0, 1, 511, 512, 513, cb - 1, cb, cb + 1};
    if (c.piece > 1) {
        for (u32 s : {(1u << 20) - 1, (1u << 20) + 1, 3u << 20}) sizes.push_back(s);
    }
    std::vector<std::string> names;
    for (size_t i = 0; i < sizes.size(); i++) {
        names.push_back("F" + std::to_string(i) + ".BIN");
        vol.add_empty(names.back());
    }
    std::vector<std::vector<uint8_t>> model(sizes.size());
    ASSERT_TRUE(vol.mount());
    for (size_t i = 0; i < sizes.size(); i++) {
        model[i] = pattern(sizes[i], (u32)i + 1);
        u8 h = open_file(names[i]);
        ASSERT_LT(h, 4) << names[i];
        ASSERT_TRUE(write_pieces(h, model[i], c.piece)) << names[i];
        EXPECT_EQ(open_files[h].size, sizes[i]);
        if (sizes[i] > 0) {
            // Overwrite a few places in place, across sector and cluster edges.
            for (u32 at : {0u, sizes[i] / 2, sizes[i] - 1, cb - 1}) {
                if (at >= sizes[i]) continue;
                u32 n = std::min<u32>(700, sizes[i] - at);
                std::vector<uint8_t> patch = pattern(n, at + 99);
                ASSERT_EQ(fs_seek(h, (i32)at, 0), FS_OK);
                ASSERT_EQ(fs_write(h, patch.data(), n), n);
                memcpy(model[i].data() + at, patch.data(), n);
            }
            ASSERT_EQ(fs_seek(h, 0, 0), FS_OK);
            EXPECT_TRUE(read_all(h, sizes[i]) == model[i]) << names[i];
            // Append after a seek to the end.
            ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
            std::vector<uint8_t> tail = pattern(3, 5);
            ASSERT_EQ(fs_write(h, tail.data(), 3), 3u);
            model[i].insert(model[i].end(), tail.begin(), tail.end());
        }
        ASSERT_EQ(fs_close(h), FS_OK);
        fat_sync_fsinfo(fixture::vol());
    }
    // Reopened, every file reads back in odd pieces.
    for (size_t i = 0; i < sizes.size(); i++) {
        u8 h = open_file(names[i]);
        ASSERT_LT(h, 4);
        EXPECT_EQ(open_files[h].size, model[i].size());
        EXPECT_TRUE(read_all(h, (u32)model[i].size(), 4097) == model[i]) << names[i];
        EXPECT_EQ(fs_release(h), FS_OK);
    }
    vol.unmount();
    EXPECT_TRUE(vol.clean());
    for (size_t i = 0; i < sizes.size(); i++) EXPECT_TRUE(vol.get(names[i]) == model[i]) << names[i];
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, FatData,
    ::testing::Values(DataCase{{16, 4, 64}, 1}, DataCase{{16, 4, 64}, 4096}, DataCase{{16, 4, 64}, 1u << 20},
                      DataCase{{16, 1, 30}, 3u << 20}, DataCase{{32, 1, 80}, 1}, DataCase{{32, 1, 80}, 4096},
                      DataCase{{32, 1, 80}, 1u << 20}, DataCase{{32, 8, 300}, 4096}, DataCase{{32, 8, 300}, 3u << 20}),
    [](const ::testing::TestParamInfo<DataCase>& i) {
        return vol_name(i.param.vol) + "_piece" + std::to_string(i.param.piece);
    });

class FatVolumes : public ::testing::TestWithParam<Vol> {};

// Files written by mtools into holes left by deleted files read back exactly.
TEST_P(FatVolumes, FragmentedFilesFromMtoolsReadBack) {
    FatImage vol("frag", GetParam());
    u32 cb = (u32)GetParam().spc * 512;
    std::vector<std::vector<uint8_t>> data;
    for (int i = 0; i < 8; i++) {
        data.push_back(pattern(cb * (i + 2) + 100 * i, 40 + i));
        vol.put("S" + std::to_string(i) + ".DAT", data.back());
    }
    for (int i = 0; i < 8; i += 2) run("mdel -i " + sh(vol.path) + " ::/S" + std::to_string(i) + ".DAT");
    std::vector<uint8_t> big = pattern(3 * (1u << 20) + 12345, 77);
    vol.put("BIG.DAT", big);
    ASSERT_TRUE(vol.mount());
    u8 h = open_file("BIG.DAT");
    ASSERT_LT(h, 4);
    EXPECT_TRUE(read_all(h, (u32)big.size()) == big);
    // Backward seek walks the fragmented chain again from its start.
    ASSERT_EQ(fs_seek(h, 5, 0), FS_OK);
    u8 b[10];
    ASSERT_EQ(fs_read(h, b, 10), 10u);
    EXPECT_EQ(memcmp(b, big.data() + 5, 10), 0);
    ASSERT_EQ(fs_seek(h, -7, 2), FS_OK);
    ASSERT_EQ(fs_read(h, b, 10), 7u);
    EXPECT_EQ(memcmp(b, big.data() + big.size() - 7, 7), 0);
    EXPECT_EQ(fs_read(h, b, 10), 0u);
    EXPECT_EQ(fs_close(h), FS_OK);
    for (int i = 1; i < 8; i += 2) {
        h = open_file("S" + std::to_string(i) + ".DAT");
        ASSERT_LT(h, 4);
        EXPECT_TRUE(read_all(h, (u32)data[i].size(), 1000) == data[i]) << i;
        EXPECT_EQ(fs_close(h), FS_OK);
    }
    // Appending to a fragmented file extends it after its real last cluster.
    h = open_file("BIG.DAT");
    ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
    std::vector<uint8_t> more = pattern(5 * cb + 17, 78);
    ASSERT_EQ(fs_write(h, more.data(), (u32)more.size()), more.size());
    big.insert(big.end(), more.begin(), more.end());
    EXPECT_EQ(fs_close(h), FS_OK);
    vol.unmount();
    EXPECT_TRUE(vol.clean());
    EXPECT_TRUE(vol.get("BIG.DAT") == big);
}

// Two files growing in turn take each other's next clusters: the writers
// leave in-place growth and link runs as they go.
TEST_P(FatVolumes, InterleavedWritersStayConsistent) {
    FatImage vol("interleave", GetParam());
    vol.add_empty("A.BIN");
    vol.add_empty("B.BIN");
    ASSERT_TRUE(vol.mount());
    u8 a = open_file("A.BIN"), b = open_file("B.BIN");
    ASSERT_LT(a, 4);
    ASSERT_LT(b, 4);
    // Two empty files are not the same file: neither counts as open elsewhere.
    EXPECT_FALSE(entry_open_elsewhere(0, open_files[a].entry, a));
    EXPECT_FALSE(entry_open_elsewhere(0, open_files[b].entry, b));
    std::vector<uint8_t> ma, mb;
    for (int i = 0; i < 12; i++) {
        auto pa = pattern(3000 + i * 777, i), pb = pattern(5000 + i * 311, 100 + i);
        ASSERT_EQ(fs_write(a, pa.data(), (u32)pa.size()), pa.size());
        ASSERT_EQ(fs_write(b, pb.data(), (u32)pb.size()), pb.size());
        ma.insert(ma.end(), pa.begin(), pa.end());
        mb.insert(mb.end(), pb.begin(), pb.end());
    }
    ASSERT_EQ(fs_seek(a, 0, 0), FS_OK);
    EXPECT_TRUE(read_all(a, (u32)ma.size()) == ma);
    EXPECT_EQ(fs_close(a), FS_OK);
    EXPECT_EQ(fs_close(b), FS_OK);
    vol.unmount();
    EXPECT_TRUE(vol.clean());
    EXPECT_TRUE(vol.get("A.BIN") == ma);
    EXPECT_TRUE(vol.get("B.BIN") == mb);
}

// Filling the volume: the write that does not fit returns 65534, the data
// before it stays readable and the volume stays consistent.
TEST_P(FatVolumes, FillingUpReturnsNoRoom) {
    Vol small = GetParam();
    // The smallest volumes of each kind fill quickly; FAT32 with large
    // clusters is filled at 1 KiB clusters instead.
    if (small.bits == 32 && small.spc > 2) small.spc = 2;
    small.megabytes = small.bits == 16 ? (small.spc == 1 ? 4 : 16) : (small.spc == 1 ? 34 : 68);
    FatImage vol("fill", small);
    vol.add_empty("FILL.BIN");
    vol.add_empty("MORE.BIN");
    ASSERT_TRUE(vol.mount());
    u8 h = open_file("FILL.BIN");
    ASSERT_LT(h, 4);
    std::vector<uint8_t> model;
    std::vector<uint8_t> piece = pattern(1u << 20, 9);
    u32 r = 0;
    for (int i = 0; i < 400; i++) {
        r = fs_write(h, piece.data(), (u32)piece.size());
        if (r != piece.size()) break;
        model.insert(model.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(r, (u32)FS_NO_ROOM);
    // Smaller pieces still fill what is left.
    for (int i = 0; i < 100000; i++) {
        r = fs_write(h, piece.data(), 4096);
        if (r != 4096) break;
        model.insert(model.end(), piece.begin(), piece.begin() + 4096);
    }
    EXPECT_EQ(r, (u32)FS_NO_ROOM);
    EXPECT_EQ(open_files[h].size, model.size());
    EXPECT_EQ(fs_close(h), FS_OK);
    // Another file finds no room either.
    u8 m = open_file("MORE.BIN");
    EXPECT_EQ(fs_write(m, piece.data(), (u32)piece.size()), (u32)FS_NO_ROOM);
    EXPECT_EQ(fs_close(m), FS_OK);
    vol.unmount();
    EXPECT_TRUE(vol.clean());
    EXPECT_TRUE(vol.get("FILL.BIN") == model);
}

// Chains cut short, looped or pointing outside the volume are damage, near
// the file's start or far into it: nothing of them is served and nothing is
// written.
TEST_P(FatVolumes, DamagedChainsAreRefused) {
    u32 cb = (u32)GetParam().spc * 512;
    for (u32 skip : {0u, (1u << 20) / cb + 2}) {
        SCOPED_TRACE("damage after " + std::to_string(skip) + " clusters");
        FatImage vol("damaged", GetParam());
        std::vector<uint8_t> data = pattern((skip + 6) * cb, 3);
        for (const char* n : {"SHORT.BIN", "LOOP.BIN", "OUT.BIN"}) vol.put(n, data);
        ASSERT_TRUE(vol.mount());
        u32 first[3];
        const char* names[] = {"SHORT.BIN", "LOOP.BIN", "OUT.BIN"};
        for (int i = 0; i < 3; i++) {
            u8 h = open_file(names[i]);
            ASSERT_LT(h, 4);
            first[i] = open_files[h].chain.first_cluster;
            EXPECT_EQ(fs_release(h), FS_OK);
        }
        Volume& v = fixture::vol();
        u32 before = 0;
        u32 end_mark = v.layout.kind == FS_FAT16 ? 0xFFFF : 0x0FFFFFFF;
        ASSERT_EQ(fat_set_entry(v, fat_chain_step(v, first[0], skip + 2, before), end_mark), FS_OK);  // skip + 3 clusters
        u32 last = fat_chain_step(v, first[1], skip + 5, before);
        ASSERT_EQ(fat_set_entry(v, last, first[1]), FS_OK);  // loops back to the start
        ASSERT_EQ(fat_set_entry(v, fat_chain_step(v, first[2], skip + 1, before), v.layout.cluster_count + 40), FS_OK);
        vol.unmount();
        const std::vector<uint8_t> image_before = read_file(vol.path);
        ASSERT_TRUE(vol.mount());
        // Short, looping or leaving the volume, each chain is damage: the
        // file is refused when opened and when deleted, and nothing changes.
        for (const char* n : names) {
            SCOPED_TRACE(n);
            EXPECT_EQ(open_file(n), FS_DAMAGED);
            EXPECT_EQ(fs_delete_file(p(wide(std::string("C:\\") + n))), FS_DAMAGED);
        }
        vol.unmount();
        EXPECT_TRUE(read_file(vol.path) == image_before);
    }
}

TEST_P(FatVolumes, HandleRulesAndLimits) {
    FatImage vol("rules", GetParam());
    std::vector<uint8_t> data = pattern(3000, 1);
    vol.put("ONE.BIN", data);
    vol.add_empty("EMPTY.BIN");
    ASSERT_TRUE(vol.mount());
    u8 h[5];
    for (int i = 0; i < 4; i++) h[i] = open_file("ONE.BIN");
    EXPECT_EQ(open_file("ONE.BIN"), (u8)FS_NO_HANDLE);
    // Sharing is decided at each call: while the file is open on other
    // handles, a write through any of them is refused, the first one's too.
    for (int i = 0; i < 4; i++) EXPECT_TRUE(entry_open_elsewhere(0, open_files[h[i]].entry, h[i])) << i;
    EXPECT_EQ(fs_write(h[0], data.data(), 1), (u32)FS_SHARED_OR_EMPTY);
    EXPECT_EQ(fs_write(h[1], data.data(), 1), (u32)FS_SHARED_OR_EMPTY);
    for (int i = 1; i < 4; i++) EXPECT_EQ(fs_release(h[i]), FS_OK);
    EXPECT_FALSE(entry_open_elsewhere(0, open_files[h[0]].entry, h[0]));
    // Alone again, the first handle writes.
    EXPECT_EQ(fs_write(h[0], data.data(), 1), 1u);
    ASSERT_EQ(fs_seek(h[0], 0, 0), FS_OK);
    EXPECT_EQ(fs_release(h[1]), FS_NOT_OPEN);
    EXPECT_EQ(fs_close(h[1]), FS_NOT_OPEN);
    EXPECT_EQ(fs_read(h[1], data.data(), 1), (u32)FS_HANDLE_NOT_OPEN);
    EXPECT_EQ(fs_write(h[1], data.data(), 1), (u32)FS_HANDLE_NOT_OPEN);
    EXPECT_EQ(fs_open(p(wide("C:\\"))), FS_FAILED);
    EXPECT_EQ(open_file("NOPE.BIN"), FS_FAILED);

    u8 f = h[0];
    EXPECT_EQ(fs_seek(f, 3000, 0), FS_OUTSIDE_FILE);
    EXPECT_EQ(fs_seek(f, -1, 1), FS_OUTSIDE_FILE);
    EXPECT_EQ(fs_seek(f, 1, 2), FS_OUTSIDE_FILE);
    EXPECT_EQ(fs_seek(f, -3001, 2), FS_OUTSIDE_FILE);
    EXPECT_EQ(fs_seek(f, 0, 7), FS_FAILED);
    EXPECT_EQ(fs_seek(f, 2999, 0), FS_OK);
    EXPECT_EQ(fs_seek(f, 1, 1), FS_OUTSIDE_FILE);
    EXPECT_EQ(fs_write(f, data.data(), 0), (u32)FS_SHARED_OR_EMPTY);
    EXPECT_EQ(fs_seek(f, 0, 2), FS_OK);
    EXPECT_EQ(fs_seek(f, 0, 1), FS_OUTSIDE_FILE);
    // A write of nothing is refused wherever the position stands.
    EXPECT_EQ(fs_write(f, data.data(), 0), (u32)FS_SHARED_OR_EMPTY);
    // A file may not pass 4 GiB - 1.
    u64 real = open_files[f].size;
    open_files[f].size = 0xFFFFFF00u;
    open_files[f].position = 0xFFFFFF00u;
    EXPECT_EQ(fs_write(f, data.data(), 0x100), (u32)FS_NO_ROOM);
    EXPECT_EQ(fs_write(f, data.data(), 0x101), (u32)FS_NO_ROOM);
    open_files[f].size = real;
    EXPECT_EQ(fs_release(f), FS_OK);

    // An empty file: reads give 0, closing writes nothing.
    u8 e = open_file("EMPTY.BIN");
    EXPECT_EQ(open_files[e].chain.first_cluster, 0u);
    EXPECT_EQ(fs_read(e, data.data(), 10), 0u);
    EXPECT_EQ(fs_close(e), FS_OK);
    vol.unmount();
    EXPECT_TRUE(vol.clean());
}

// A file written from empty in 1 MiB pieces grows in place: no link is
// written before close, and the committed chain covers exactly its size.
TEST_P(FatVolumes, ContiguousGrowthCommitsExactChainAtClose) {
    FatImage vol("contig", GetParam());
    vol.add_empty("COPY.RAR");
    ASSERT_TRUE(vol.mount());
    u32 cb = (u32)GetParam().spc * 512;
    u8 h = open_file("COPY.RAR");
    std::vector<uint8_t> piece = pattern(1u << 20, 2);
    for (int i = 0; i < 3; i++) ASSERT_EQ(fs_write(h, piece.data(), (u32)piece.size()), piece.size());
    Volume& v = fixture::vol();
    u32 first = open_files[h].chain.first_cluster;
    u32 clusters = (3u << 20) / cb;
    // The growth is a run reserved after the first cluster, not yet linked.
    const FileChain& chain = open_files[h].chain;
    EXPECT_EQ(chain.run_anchor, first);
    EXPECT_EQ(chain.run_first, first);
    EXPECT_EQ(chain.run_last, first + clusters - 1);
    EXPECT_TRUE(fat_is_end_of_chain(v, fat_next_cluster(v, first)));
    EXPECT_EQ(fat_next_cluster(v, first + 1), 0u);
    u32 hint = v.alloc.free_hint;
    EXPECT_EQ(fs_close(h), FS_OK);
    u32 l = 0, nx = 0;
    EXPECT_EQ(fatvol::consecutive_run(first, clusters, l, nx), clusters);
    EXPECT_TRUE(fat_is_end_of_chain(v, fat_next_cluster(v, first + clusters - 1)));
    EXPECT_EQ(v.alloc.free_hint, hint);
    // Release after growing commits as close does: the growth is linked and
    // the size stored.
    h = open_file("COPY.RAR");
    ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
    ASSERT_EQ(fs_write(h, piece.data(), 1000), 1000u);
    EXPECT_EQ(fs_read(h, piece.data(), 1), 0u);
    EXPECT_EQ(fs_release(h), FS_OK);
    u32 grown = ((3u << 20) + 1000 + cb - 1) / cb;
    EXPECT_EQ(fatvol::consecutive_run(first, grown + 1, l, nx), grown);
    EXPECT_TRUE(fat_is_end_of_chain(v, nx));
    EntryInfo info{};
    ASSERT_EQ(fs_file_info(p(wide("C:\\COPY.RAR")), 1, &info), FS_OK);
    EXPECT_EQ(info.size, (3u << 20) + 1000);
    vol.unmount();
    EXPECT_TRUE(vol.clean());
    std::vector<uint8_t> model;
    for (int i = 0; i < 3; i++) model.insert(model.end(), piece.begin(), piece.end());
    model.insert(model.end(), piece.begin(), piece.begin() + 1000);
    EXPECT_TRUE(vol.get("COPY.RAR") == model);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatVolumes,
                         ::testing::Values(Vol{16, 1, 30}, Vol{16, 4, 64}, Vol{32, 1, 80}, Vol{32, 8, 300}),
                         [](const ::testing::TestParamInfo<Vol>& i) { return vol_name(i.param); });

// Files whose chains end in any end value another implementation may write
// (mkfs.fat itself ends the FAT32 root with 0x0FFFFFF8) can be appended to:
// the end is found, the new clusters are linked after it, and a FAT32 entry
// keeps its reserved top four bits.
TEST(FatEndMarks, FilesEndingInEveryEndValueTakeAppends) {
    struct Case {
        int bits;
        u32 end_value;
    };
    std::vector<Case> cases;
    for (u32 v = 0xFFF8; v <= 0xFFFF; v++) cases.push_back({16, v});
    for (u32 v = 0x0FFFFFF8; v <= 0x0FFFFFFF; v++) cases.push_back({32, v});
    cases.push_back({32, 0xFFFFFFFF});  // what earlier builds of this library wrote
    for (const Case& c : cases) {
        SCOPED_TRACE("FAT" + std::to_string(c.bits) + " end value " + std::to_string(c.end_value));
        FatImage vol("endmark", Vol{c.bits, 1, c.bits == 16 ? 30u : 80u});
        std::vector<uint8_t> data = pattern(3 * 512 + 100, 21);
        vol.put("END.DAT", data);
        vol.put("NEXT.DAT", pattern(700, 22));  // takes the clusters right after it
        ASSERT_TRUE(vol.mount());
        Volume& v = fixture::vol();
        Resolved found{};
        ASSERT_EQ(fatvol::lookup("C:\\END.DAT", Want::file, found), FS_OK);
        u32 last = found.entry.first_cluster;
        for (int i = 0; i < 3; i++) last = fat_next_cluster(v, last);
        const u32 w = c.bits == 16 ? 2 : 4;
        for (u32 k = 0; k < v.layout.fat_count; k++) {
            u32 lba = v.layout.fat_start + k * v.layout.fat_size + last * w / 512;
            u8 s[512];
            ASSERT_EQ(disk_read(s, lba, 0, 1), FS_OK);
            if (w == 2)
                put_u16(s + last * w % 512, c.end_value);
            else
                put_u32(s + last * w % 512, c.end_value);
            ASSERT_EQ(disk_write(s, lba, 0, 1), FS_OK);
        }
        vol.unmount();
        ASSERT_TRUE(vol.clean());

        ASSERT_TRUE(vol.mount());
        u8 h = fs_open(p(wide("C:\\END.DAT")));
        ASSERT_LT(h, 4);
        ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
        std::vector<uint8_t> more = pattern(2 * 512 + 9, 23);
        EXPECT_EQ(fs_write(h, more.data(), (u32)more.size()), more.size());
        EXPECT_EQ(fs_close(h), FS_OK);
        u8 s[512];
        ASSERT_EQ(disk_read(s, fixture::vol().layout.fat_start + last * w / 512, 0, 1), FS_OK);
        if (w == 4) {
            EXPECT_EQ(get_u32(s + last * w % 512) & 0xF0000000, c.end_value & 0xF0000000);
        }
        vol.unmount();
        EXPECT_TRUE(vol.clean());
        data.insert(data.end(), more.begin(), more.end());
        EXPECT_TRUE(vol.get("END.DAT") == data);
    }
}

// A chain longer than its file's size is cut back when the file is written
// and closed; the freed clusters become the next ones taken.
TEST(FatSurplus, CloseGivesBackClustersTheSizeDoesNotNeed) {
    FatImage vol("surplus", Vol{32, 1, 80});
    std::vector<uint8_t> data = pattern(1500, 4);
    vol.put("LONG.BIN", data);
    ASSERT_TRUE(vol.mount());
    u8 h = open_file("LONG.BIN");
    ASSERT_LT(h, 4);
    u32 first = open_files[h].chain.first_cluster;
    ASSERT_EQ(fs_release(h), FS_OK);
    u32 before = 0;
    Volume& v = fixture::vol();
    u32 last = fat_chain_step(v, first, 2, before);
    u8 scratch[512];
    u32 extra1 = 0, extra2 = 0;
    ASSERT_EQ(fat_add_cluster(v, last, extra1, scratch, 0), FS_OK);
    ASSERT_EQ(fat_add_cluster(v, extra1, extra2, scratch, 0), FS_OK);
    u32 hint = v.alloc.free_hint;
    h = open_file("LONG.BIN");
    ASSERT_EQ(fs_seek(h, 10, 0), FS_OK);
    ASSERT_EQ(fs_write(h, "xyz", 3), 3u);
    memcpy(data.data() + 10, "xyz", 3);
    ASSERT_EQ(fs_close(h), FS_OK);
    EXPECT_TRUE(fat_is_end_of_chain(v, fat_next_cluster(v, last)));
    EXPECT_EQ(fat_next_cluster(v, extra1), 0u);
    EXPECT_EQ(fat_next_cluster(v, extra2), 0u);
    EXPECT_LT(v.alloc.free_hint, hint);
    EXPECT_EQ(v.alloc.free_hint, extra1);
    vol.unmount();
    EXPECT_TRUE(vol.clean());
    EXPECT_TRUE(vol.get("LONG.BIN") == data);
}

// An empty file whose write found no room keeps no cluster after close.
TEST(FatSurplus, EmptyFileLeftWithoutClusters) {
    FatImage vol("emptyfull", Vol{16, 1, 4});
    vol.add_empty("E.BIN");
    ASSERT_TRUE(vol.mount());
    u8 h = open_file("E.BIN");
    std::vector<uint8_t> big = pattern(8u << 20, 1);
    EXPECT_EQ(fs_write(h, big.data(), (u32)big.size()), (u32)FS_NO_ROOM);
    EXPECT_EQ(fs_close(h), FS_OK);
    h = open_file("E.BIN");
    EXPECT_EQ(open_files[h].chain.first_cluster, 0u);
    EXPECT_EQ(open_files[h].size, 0u);
    EXPECT_EQ(fs_release(h), FS_OK);
    vol.unmount();
    EXPECT_TRUE(vol.clean());
}

// Clusters reserved by a growing file are not handed to another file, even
// when freeing has moved the hint back below them.
TEST(FatReservation, PendingRunIsNotTakenByOtherFiles) {
    FatImage vol("pending", Vol{32, 1, 80});
    vol.add_empty("A.BIN");
    vol.add_empty("B.BIN");
    ASSERT_TRUE(vol.mount());
    u8 a = open_file("A.BIN"), b = open_file("B.BIN");
    std::vector<uint8_t> ma = pattern(20000, 1), mb = pattern(50000, 2);
    ASSERT_EQ(fs_write(a, ma.data(), (u32)ma.size()), ma.size());
    // A grows in place: the clusters past its first are reserved, not linked.
    const FileChain& ca = open_files[a].chain;
    ASSERT_NE(ca.run_first, ca.run_last);
    ASSERT_EQ(fat_next_cluster(fixture::vol(), ca.run_last), 0u);
    fixture::vol().alloc.free_hint = 2;
    ASSERT_EQ(fs_write(b, mb.data(), (u32)mb.size()), mb.size());
    u32 fb = open_files[b].chain.first_cluster;
    EXPECT_TRUE(fb < ca.run_first || fb > ca.run_last);
    for (u32 x = ca.run_first + 1; x <= ca.run_last; x++) EXPECT_TRUE(cluster_reserved_by_handle(0, x)) << x;
    EXPECT_EQ(fs_close(b), FS_OK);
    EXPECT_EQ(fs_close(a), FS_OK);
    vol.unmount();
    EXPECT_TRUE(vol.clean());
    EXPECT_TRUE(vol.get("A.BIN") == ma);
    EXPECT_TRUE(vol.get("B.BIN") == mb);
}

// The driver's cycle through the public operations: format, mount, create,
// copy in 1 MiB pieces, close, read back; then delete and copy again so the
// hint and FSInfo follow freed clusters. Checked by fsck.fat and mtools.
TEST(FatApiCycle, FormatCopyReadDeleteAndCopyAgain) {
    for (u8 kind : {(u8)FS_KIND_FAT32, (u8)FS_KIND_FAT16}) {
        u32 sectors = kind == FS_KIND_FAT32 ? 300000 : 400000;
        Image img("cycle", (uint64_t)sectors * 512);
        ASSERT_EQ(disk_attach(0, img.path.c_str()), FS_OK);
        ASSERT_EQ(fs_format('C', kind, sectors), FS_OK);
        fs_mount_all();
        ASSERT_TRUE(fixture::vol().mounted);
        std::vector<uint8_t> data = pattern((5u << 20) + 4321, kind + 1);
        for (int round = 0; round < 2; round++) {
            auto path = wide("C:\\usb_dest_file.rar");
            ASSERT_EQ(fs_create_file(p(path)), FS_OK);
            u8 h = fs_open(p(path));
            ASSERT_LT(h, 4);
            for (size_t at = 0; at < data.size(); at += 1u << 20) {
                u32 n = (u32)std::min<size_t>(1u << 20, data.size() - at);
                ASSERT_EQ(fs_write(h, data.data() + at, n), n);
            }
            ASSERT_EQ(fs_close(h), FS_OK);
            h = fs_open(p(path));
            ASSERT_LT(h, 4);
            std::vector<uint8_t> back(data.size() + 10);
            u32 got = 0, n;
            while ((n = fs_read(h, back.data() + got, 1u << 20)) != 0 && n <= (1u << 20)) got += n;
            back.resize(got);
            EXPECT_TRUE(back == data);
            ASSERT_EQ(fs_release(h), FS_OK);
            if (round == 0) {
                ASSERT_EQ(fs_delete_file(p(path)), FS_OK);
            }
        }
        detach();
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
        std::string host = temp_path("cycle-out");
        ASSERT_EQ(run("mcopy -o -n -i " + sh(img.path) + " ::/usb_dest_file.rar " + sh(host)), 0);
        EXPECT_TRUE(read_file(host) == data);
        unlink(host.c_str());
    }
}

// A chain that loops back on itself is damaged wherever the loop closes,
// near the start, just before the file's end or from its last cluster: the
// file is refused when opened and when deleted, and nothing is written.
TEST(FatDamage, LoopedChainIsRefused) {
    using namespace fixture;
    struct Loop {
        u32 from, to;  // the from-th cluster of the file leads back to the to-th
    };
    for (Loop loop : {Loop{2, 0}, Loop{3, 1}, Loop{6, 5}, Loop{7, 0}}) {
        SCOPED_TRACE(testing::Message() << "cluster " << loop.from << " -> " << loop.to);
        Image img("looped", 100ull << 20);
        ASSERT_EQ(run("mkfs.fat -F 32 -s 1 " + sh(img.path)), 0);
        const std::string host = temp_path("looped.src");
        const auto data = pattern(4096, 9);
        write_file(host, data);
        ASSERT_EQ(run("mcopy -i " + sh(img.path) + " " + sh(host) + " ::/LOOP.BIN"), 0);
        unlink(host.c_str());
        ASSERT_TRUE(attach_and_mount(img.path));
        u8 h = fs_open(p(wide("C:\\LOOP.BIN")));
        ASSERT_LT(h, 4);
        const u32 first = open_files[h].chain.first_cluster;
        EXPECT_EQ(fs_release(h), FS_OK);
        // The chain runs first .. first+7 in both FATs.
        const VolumeLayout& l = fixture::vol().layout;
        const u32 from = first + loop.from;
        for (u32 copy = 0; copy < l.fat_count; copy++) {
            u8 sector[512];
            u32 lba = l.fat_start + copy * l.fat_size + from * 4 / 512;
            ASSERT_EQ(disk_read(sector, lba, 0, 1), FS_OK);
            put_u32(sector + from * 4 % 512, first + loop.to);
            ASSERT_EQ(disk_write(sector, lba, 0, 1), FS_OK);
        }
        detach();
        const std::vector<u8> before = read_file(img.path);
        ASSERT_TRUE(attach_and_mount(img.path));
        EXPECT_EQ(fs_open(p(wide("C:\\LOOP.BIN"))), FS_DAMAGED);
        EXPECT_EQ(fs_delete_file(p(wide("C:\\LOOP.BIN"))), FS_DAMAGED);
        detach();
        EXPECT_TRUE(read_file(img.path) == before);
    }
}
