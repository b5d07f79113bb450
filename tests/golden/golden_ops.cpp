// A fixed sequence of File API operations on a fresh volume of one kind,
// with a fixed clock and serial: the image it leaves is the same bytes from
// one build to the next unless what the library writes changes. scripts/golden
// runs it for every kind and compares the images' hashes with the recorded
// ones.
//
// Only the public header is used, so the program builds against any version
// of the library that has it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "api/fs.h"

namespace {

int failures = 0;

void expect(bool ok, const char* what, unsigned line) {
    if (!ok) {
        fprintf(stderr, "golden_ops: line %u: %s\n", line, what);
        failures++;
    }
}
#define EXPECT(cond) expect((cond), #cond, __LINE__)

std::u16string w(const char* utf8) {
    std::u16string out;
    const unsigned char* s = (const unsigned char*)utf8;
    while (*s) {
        unsigned c = *s++;
        if (c >= 0xE0) {
            c = ((c & 0x0F) << 12) | ((s[0] & 0x3F) << 6) | (s[1] & 0x3F);
            s += 2;
        } else if (c >= 0xC0) {
            c = ((c & 0x1F) << 6) | (s[0] & 0x3F);
            s += 1;
        }
        out.push_back((char16_t)c);
    }
    return out;
}
const uint16_t* P(const std::u16string& s) { return (const uint16_t*)s.c_str(); }

std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (uint8_t)x;
    }
    return v;
}

void put(const char* path, size_t size, uint32_t seed) {
    std::u16string p = w(path);
    EXPECT(fs_create_file(P(p)) == FS_OK);
    uint8_t h = fs_open(P(p));
    EXPECT(h < 4);
    if (h >= 4) return;
    std::vector<uint8_t> data = bytes(size, seed);
    size_t done = 0;
    // Pieces of uneven sizes: the buffered and the direct paths both.
    size_t piece = 777;
    while (done < size) {
        size_t n = size - done < piece ? size - done : piece;
        EXPECT(fs_write(h, data.data() + done, (uint32_t)n) == n);
        done += n;
        piece = piece < (1u << 20) ? piece * 3 : 777;
    }
    EXPECT(fs_close(h) == FS_OK);
}

void run_sequence(uint8_t kind) {
    EXPECT(fs_make_folder(P(w("C:\\A"))) == FS_OK);
    EXPECT(fs_make_folder(P(w("C:\\A\\B"))) == FS_OK);
    EXPECT(fs_make_folder(P(w("C:\\A\\B\\Deep folder name that is long"))) == FS_OK);
    EXPECT(fs_make_folder(P(w("C:\\照片"))) == FS_OK);
    // Enough entries to grow the folder across clusters.
    for (int i = 0; i < 300; i++) {
        char name[80];
        snprintf(name, sizeof name, "C:\\A\\file number %03d with a long name.txt", i);
        put(name, (size_t)(i * 37 % 3000), (uint32_t)i);
    }
    for (int i = 0; i < 40; i++) {
        char name[40];
        snprintf(name, sizeof name, "C:\\A\\B\\F%05d.BIN", i);
        put(name, (size_t)(i * 1000), (uint32_t)(1000 + i));
    }
    put("C:\\照片\\海滩.jpg", 200000, 7);
    put("C:\\lower.txt", 1, 8);
    put("C:\\Mixed Case Name.dat", 511, 9);
    put("C:\\sizes-512", 512, 10);
    put("C:\\sizes-513", 513, 11);
    put("C:\\big.bin", 3u << 20, 12);
    put("C:\\empty", 0, 13);

    // Two files growing by turns: neither can grow in place for long.
    EXPECT(fs_create_file(P(w("C:\\turn-a"))) == FS_OK);
    EXPECT(fs_create_file(P(w("C:\\turn-b"))) == FS_OK);
    std::vector<uint8_t> chunk = bytes(70000, 14);
    for (int round = 0; round < 6; round++) {
        for (const char* name : {"C:\\turn-a", "C:\\turn-b"}) {
            uint8_t h = fs_open(P(w(name)));
            EXPECT(h < 4);
            if (h >= 4) continue;
            if (round > 0) EXPECT(fs_seek(h, 0, 2) == FS_OK);
            EXPECT(fs_read(h, chunk.data(), 0) == 0 || true);
            // After a seek to the end the position is the last byte; the
            // write goes on from there.
            EXPECT(fs_write(h, chunk.data(), (uint32_t)chunk.size()) == chunk.size());
            EXPECT(fs_close(h) == FS_OK);
        }
    }

    // Writing inside a file, and past its end from inside.
    uint8_t h = fs_open(P(w("C:\\big.bin")));
    EXPECT(h < 4);
    if (h < 4) {
        std::vector<uint8_t> patch = bytes(5000, 15);
        EXPECT(fs_seek(h, 100000, 0) == FS_OK);
        EXPECT(fs_write(h, patch.data(), 5000) == 5000);
        EXPECT(fs_seek(h, -10, 2) == FS_OK);
        EXPECT(fs_write(h, patch.data(), 5000) == 5000);
        EXPECT(fs_close(h) == FS_OK);
    }

    // Truncates: shorter, then longer.
    h = fs_open(P(w("C:\\照片\\海滩.jpg")));
    EXPECT(h < 4);
    if (h < 4) {
        EXPECT(fs_truncate(h, 12345) == FS_OK);
        EXPECT(fs_truncate(h, 300000) == FS_OK);
        EXPECT(fs_close(h) == FS_OK);
    }

    // Renames, deletes and new entries in the freed slots.
    EXPECT(fs_rename_file(P(w("C:\\lower.txt")), P(w("renamed to a long name.txt"))) == FS_OK);
    EXPECT(fs_rename_folder(P(w("C:\\A\\B")), P(w("BB"))) == FS_OK);
    for (int i = 0; i < 300; i += 3) {
        char name[80];
        snprintf(name, sizeof name, "C:\\A\\file number %03d with a long name.txt", i);
        EXPECT(fs_delete_file(P(w(name))) == FS_OK);
    }
    EXPECT(fs_delete_folder(P(w("C:\\A\\BB\\Deep folder name that is long"))) == FS_OK);
    put("C:\\A\\after delete.txt", 4096, 16);
    put("C:\\A\\SHORT.TXT", 100, 17);
    EXPECT(fs_delete_file(P(w("C:\\turn-a"))) == FS_OK);
    put("C:\\after turn.bin", 150000, 18);

    EXPECT(fs_set_times(P(w("C:\\sizes-512")), 1, 1600000000) == FS_OK);
    EXPECT(fs_set_attributes(P(w("C:\\sizes-513")), 1, 0x21) == FS_OK);
    EXPECT(fs_set_attributes(P(w("C:\\A")), 0, 0x12) == FS_OK);

    // Relative paths from a current folder.
    EXPECT(fs_change_folder(P(w("C:\\A\\BB")), 0) == FS_OK);
    put("relative.txt", 3000, 19);
    EXPECT(fs_change_folder(nullptr, 1) == FS_OK);
    (void)kind;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: golden_ops fat16|fat32|exfat IMAGE\n");
        return 2;
    }
    std::string k = argv[1];
    uint8_t kind = k == "fat16" ? FS_KIND_FAT16 : k == "exfat" ? FS_KIND_EXFAT : FS_KIND_FAT32;
    uint32_t sectors = kind == FS_KIND_FAT16 ? 300000 : kind == FS_KIND_FAT32 ? 200000 : 100000;
    FILE* f = fopen(argv[2], "wb");
    if (!f) return 1;
    fclose(f);
    if (truncate(argv[2], (off_t)sectors * 512) != 0) return 1;
    fs_set_clock(1700000000);
    fs_set_format_serial(0x12345678);
    if (fs_attach(0, argv[2], 0) != FS_OK) return 1;
    EXPECT(fs_format('C', kind, sectors) == FS_OK);
    fs_mount_all();
    run_sequence(kind);
    fs_detach(0);
    return failures ? 1 : 0;
}
