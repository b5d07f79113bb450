// A C++ caller with functions of the library's own names and signatures
// (its sector reader and its little-endian field reader, here reading big
// end first) and the standard containers the library uses too. It formats
// the image given as its argument as FAT32, writes a file through vectors and
// strings, reads it back and prints "own names ok": each side calls its own
// functions, and the containers' shared code serves both.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <trifat/fs.h>

uint8_t disk_read(void*, uint32_t, uint8_t, uint32_t) { return 99; }
uint32_t get_u32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::u16string name = u"C:\\OWN NAMES.TXT";
    std::vector<uint16_t> path(name.begin(), name.end());
    path.push_back(0);
    std::string text;
    for (int i = 0; i < 70000; i++) text.push_back((char)('A' + i % 26));
    std::unordered_set<uint64_t> seen;
    for (uint64_t i = 0; i < 1000; i++) seen.insert(i * 7919);

    if (fs_attach(0, argv[1], 0) != FS_OK || fs_format('C', FS_KIND_FAT32, 140000) != FS_OK) return 3;
    fs_mount_all();
    if (fs_create_file(path.data()) != FS_OK) return 4;
    FileHandle h = fs_open(path.data());
    if (h > 3 || fs_write(h, text.data(), (uint32_t)text.size()) != text.size() || fs_close(h) != FS_OK) return 5;
    std::vector<char> back(text.size());
    h = fs_open(path.data());
    if (h > 3 || fs_read(h, back.data(), (uint32_t)back.size()) != back.size()) return 6;
    fs_release(h);
    if (std::memcmp(back.data(), text.data(), text.size()) != 0) return 7;
    if (fs_detach(0) != FS_OK) return 8;

    const uint8_t four[4] = {1, 2, 3, 4};
    if (disk_read(nullptr, 0, 0, 1) != 99 || get_u32(four) != 0x01020304u || seen.size() != 1000) return 9;
    std::printf("own names ok\n");
    return 0;
}
