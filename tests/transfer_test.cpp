// Reads and writes of every size on FAT16, FAT32 and exFAT volumes made by
// the peers: small pieces go through the handle's buffer, large runs of
// whole sectors straight between the caller's memory and the medium. Mixed
// in any order, at any alignment, on contiguous and fragmented files, they
// must agree with a model of the file and with the peers.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/kind_volume.h"

using namespace fixture;

namespace {

constexpr u32 MIB = 1u << 20;
constexpr int64_t HERE = -1;  // at the handle's position
constexpr int64_t END = -2;   // at the end of the file

struct Step {
    const char* what;
    bool write;
    int64_t at;
    u32 bytes;
};

using Transfers = KindVolume;

// An open handle and the model of its file and position.
struct Tracked {
    u8 h;
    std::vector<uint8_t> model;
    u32 position = 0;
};

// Runs the steps on the handle and on the model; every read must return the
// model's bytes.
void run_steps(Tracked& t, const std::vector<Step>& steps, u32& seed) {
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.at == END) {
            ASSERT_EQ(fs_seek(t.h, 0, 2), FS_OK);
            t.position = (u32)t.model.size();
        } else if (s.at != HERE) {
            ASSERT_EQ(fs_seek(t.h, (i32)s.at, 0), FS_OK);
            t.position = (u32)s.at;
        }
        if (s.write) {
            std::vector<uint8_t> bytes = pattern(s.bytes, seed++);
            ASSERT_EQ(fs_write(t.h, bytes.data(), s.bytes), s.bytes);
            if (t.model.size() < t.position + s.bytes) t.model.resize(t.position + s.bytes);
            memcpy(t.model.data() + t.position, bytes.data(), s.bytes);
            t.position += s.bytes;
        } else {
            u32 want = std::min<u32>(s.bytes, (u32)t.model.size() - t.position);
            std::vector<uint8_t> got(s.bytes + 1, 0xEE);
            ASSERT_EQ(fs_read(t.h, got.data(), s.bytes), want);
            EXPECT_EQ(memcmp(got.data(), t.model.data() + t.position, want), 0);
            EXPECT_EQ(got[want], 0xEE) << "a read wrote past what it returned";
            t.position += want;
        }
    }
}

// The whole file read back through a fresh handle in pieces of `piece`.
std::vector<uint8_t> read_in_pieces(const std::string& name, u32 piece) {
    u8 h = fs_open(p(at_root(name)));
    if (h >= HANDLE_COUNT) return {};
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(piece);
    for (;;) {
        u32 n = fs_read(h, buf.data(), piece);
        if (n == 0 || n > piece) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    fs_close(h);
    return out;
}

}  // namespace

// One file, written and read in large and small pieces at sector-aligned and
// unaligned places, inside the buffer's span and beyond it, growing it at
// its end.
TEST_P(Transfers, LargeAndSmallPiecesAtAnyAlignmentAgree) {
    ASSERT_EQ(fs_create_file(p(at_root("MIXED.BIN"))), FS_OK);
    Tracked t{fs_open(p(at_root("MIXED.BIN"))), {}};
    ASSERT_LT(t.h, HANDLE_COUNT);
    u32 seed = 1;
    const std::vector<Step> steps = {
        {"a large write into the empty file", true, HERE, MIB},
        {"a write of whole sectors and a part", true, HERE, 70000},
        {"an unaligned large write", true, HERE, 3 * MIB + 17},
        {"a small write at the end", true, END, 300},
        {"a small read loads the buffer", false, 0, 4096},
        {"a large aligned write inside the buffer's span", true, 7 * 512, 128 * 1024},
        {"a small read of what it wrote", false, 7 * 512 - 100, 4096},
        {"a large read from an unaligned place", false, 1000, 3 * MIB},
        {"a large read from inside the buffer on past it", false, 2 * MIB - 512, 2 * MIB},
        {"an unaligned overwrite", true, 12345, 200000},
        {"a large aligned write across the end", true, 4 * MIB - 512 * 3, MIB},
        {"a large aligned read to the end", false, 512, 8 * MIB},
        {"a large read at the end", false, END, MIB},
        {"a large aligned write after a seek back", true, 64 * 512, 65536},
        {"a small read inside it", false, 64 * 512 + 10, 20},
        {"a large read of the whole file", false, 0, 6 * MIB},
    };
    run_steps(t, steps, seed);
    ASSERT_EQ(fs_close(t.h), FS_OK);
    for (u32 piece : {4096u, MIB + 13, 16 * MIB}) EXPECT_TRUE(read_in_pieces("MIXED.BIN", piece) == t.model) << piece;
    check_with_peers("MIXED.BIN", t.model);
}

// Two files written by turns lie in pieces across the volume; large reads
// and writes cross from one piece to the next.
TEST_P(Transfers, FragmentedFilesTakeLargePiecesAcrossTheirGaps) {
    const char* names[] = {"ONE.BIN", "TWO.BIN"};
    Tracked t[2];
    u32 seed = 100;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(fs_create_file(p(at_root(names[i]))), FS_OK);
        t[i].h = fs_open(p(at_root(names[i])));
        ASSERT_LT(t[i].h, HANDLE_COUNT);
    }
    for (int round = 0; round < 24; round++) {
        for (int i = 0; i < 2; i++) run_steps(t[i], {{"a turn", true, END, 70000 + 512 * (u32)i}}, seed);
    }
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(names[i]);
        run_steps(t[i],
                  {
                      {"a large aligned overwrite over many pieces", true, 512, 600000},
                      {"a large read over many pieces", false, 0, 2 * MIB},
                      {"a large unaligned read", false, 333, 1500000},
                      {"a large aligned read to the end", false, 1024, 4 * MIB},
                  },
                  seed);
        ASSERT_EQ(fs_close(t[i].h), FS_OK);
    }
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(read_in_pieces(names[i], MIB) == t[i].model) << names[i];
        check_with_peers(names[i], t[i].model);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Transfers, ::testing::ValuesIn(KINDS), kind_name);
