// libFuzzer target: a volume of one kind, built from the input, mounted and
// worked on by a short script that is part of the input.
//
// Input layout (all numbers little-endian):
//   u16 L, then L bytes of script;
//   then chunks of the image: u32 sector, u16 byte count, the bytes.
// Sectors no chunk names read as zero, so an image made by a formatter is a
// handful of chunks (fuzz/make_seeds writes them). The medium is a sparse
// file in memory (/dev/shm) attached as disk 0, as the tests attach images.
//
// The kind (FUZZ_KIND, an FS_KIND_* value) only chooses the seeds and the
// names of the build; every target mounts whatever the image holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/fs.h"
#include "disk/core.h"

namespace {

// The medium: large enough for every seed (a FAT16 volume of the library's
// own format takes 128 MiB), sparse, so unused sectors cost nothing.
constexpr uint64_t MEDIUM_BYTES = 192ull << 20;
constexpr uint32_t MEDIUM_SECTORS = (uint32_t)(MEDIUM_BYTES / 512);

// Bounds that keep one run short whatever the volume holds.
constexpr int WALK_STEPS = 2000;
constexpr int LIST_STEPS = 1000;
constexpr uint32_t READ_BYTES = 1u << 20;
constexpr int SCRIPT_OPS = 48;
constexpr int KNOWN_PATHS = 24;

std::string medium_path;

uint16_t name_buf[300];
std::vector<std::u16string> known;  // paths the walk and the listing reported

std::u16string from_ascii(const char* s) {
    std::u16string out;
    while (*s) out += (char16_t)(unsigned char)*s++;
    return out;
}

const uint16_t* p(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

// New names the script may create: short, long, with a folder, and odd ones.
const char* const NEW_NAMES[] = {
    "C:\\NEW.TXT", "C:\\a longer new name.bin", "C:\\DIR", "C:\\DIR\\inner file.txt", "C:\\DIR\\SUB",
    "C:\\DIR\\SUB\\X", "NEWREL.TXT", "..\\up.txt", "C:\\Mixed Case Folder", "C:\\..", "C:\\.", "C:\\A\\B\\C\\D",
    "C:\\name with trailing dot.", "C:\\  spaces  ", "C:\\x.y.z", "C:\\KÄSE.TXT",
};
constexpr int NEW_NAME_COUNT = sizeof NEW_NAMES / sizeof NEW_NAMES[0];

// A path the script names by one byte: a known one or a new one.
std::u16string pick_path(uint8_t b) {
    if ((b & 1) && !known.empty()) return known[(b >> 1) % known.size()];
    return from_ascii(NEW_NAMES[(b >> 1) % NEW_NAME_COUNT]);
}

// The last name of a path, for renames.
std::u16string pick_name(uint8_t b) {
    std::u16string full = pick_path(b);
    size_t cut = full.find_last_of(u'\\');
    return cut == std::u16string::npos ? full : full.substr(cut + 1);
}

void remember(const uint16_t* text) {
    if ((int)known.size() >= KNOWN_PATHS) return;
    std::u16string s;
    for (int i = 0; i < 299 && text[i]; i++) s += (char16_t)text[i];
    known.push_back(s);
}

// A failed transfer must never come back as success.
void check_result(uint32_t result) {
    if (disk_io_error_seen() && result == FS_OK) {
        fprintf(stderr, "an operation reported success after a failed transfer\n");
        abort();
    }
}

void walk() {
    uint8_t attr = 0;
    for (int i = 0; i < WALK_STEPS; i++) {
        uint8_t r = fs_read_dir(0, name_buf, i == 0 ? 0 : 1, &attr);
        if (r == FS_OK) remember(name_buf);
        if (r != FS_OK && r != FS_PATH_TOO_LONG) return;
    }
}

void list_current() {
    EntryInfo info;
    for (int i = 0; i < LIST_STEPS; i++) {
        uint8_t r = fs_list_current(name_buf, i == 0 ? 0 : 1, &info);
        if (r == FS_OK) remember(name_buf);
        if (r != FS_OK && r != FS_PATH_TOO_LONG) return;
    }
}

void read_whole(const std::u16string& path, uint8_t seek_byte) {
    uint8_t h = fs_open(p(path));
    if (h >= 4) return;
    static uint8_t buffer[64 * 1024];
    if (seek_byte & 1) check_result(fs_seek(h, (int32_t)seek_byte * 1000, seek_byte % 3));
    uint32_t total = 0;
    while (total < READ_BYTES) {
        uint32_t n = fs_read(h, buffer, sizeof buffer);
        if (n == 0 || n > sizeof buffer) break;
        total += n;
    }
    fs_release(h);
}

void write_some(const std::u16string& path, uint8_t size_byte, uint8_t where) {
    uint8_t h = fs_open(p(path));
    if (h >= 4) return;
    static uint8_t data[256 * 1024];
    uint32_t bytes = (uint32_t)size_byte * 1031;
    memset(data, size_byte ^ 0x5A, bytes);
    if (where & 1) check_result(fs_seek(h, 0, 2));
    uint32_t w = fs_write(h, data, bytes);
    if (bytes != 0 && w == bytes && disk_io_error_seen()) abort();
    check_result(fs_close(h));
}

// Runs the script on the mounted volume.
void run_script(const uint8_t* s, size_t n) {
    EntryInfo info;
    uint16_t found[300];
    uint32_t a, b;
    for (int op = 0; op < SCRIPT_OPS && n >= 3; op++, s += 3, n -= 3) {
        uint8_t arg1 = s[1], arg2 = s[2];
        switch (s[0] % 18) {
        case 0: walk(); break;
        case 1: list_current(); break;
        case 2: check_result(fs_change_folder(p(pick_path(arg1)), 0)); break;
        case 3: check_result(fs_change_folder(nullptr, 1)); break;
        case 4: check_result(fs_file_info(p(pick_path(arg1)), arg2 & 1, &info)); break;
        case 5: read_whole(pick_path(arg1), arg2); break;
        case 6: write_some(pick_path(arg1), arg2, arg1 >> 4); break;
        case 7: check_result(fs_create_file(p(pick_path(arg1)))); break;
        case 8: check_result(fs_make_folder(p(pick_path(arg1)))); break;
        case 9: check_result(fs_delete_file(p(pick_path(arg1)))); break;
        case 10: check_result(fs_delete_folder(p(pick_path(arg1)))); break;
        case 11: check_result(fs_rename_file(p(pick_path(arg1)), p(pick_name(arg2)))); break;
        case 12: check_result(fs_rename_folder(p(pick_path(arg1)), p(pick_name(arg2)))); break;
        case 13: check_result(fs_find(p(pick_name(arg1)), arg2 & 1, found)); break;
        case 14:
            check_result(fs_volume_info('C', &a, &b));
            fs_volume_label('C', found, &a);
            break;
        // Faults of the medium from here on: reads or writes stop after a
        // few more; 17 restores both.
        case 15: disk_fail_reads_after(arg1 % 64); break;
        case 16: disk_cut_power_after(arg1 % 64); break;
        case 17:
            disk_fail_reads_after(UINT64_MAX);
            disk_cut_power_after(UINT64_MAX);
            break;
        }
    }
}

// Lays the image out on the medium: zeros, then every chunk.
bool build_medium(const uint8_t* data, size_t size) {
    int fd = open(medium_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, (off_t)MEDIUM_BYTES) == 0;
    while (ok && size >= 6) {
        uint32_t sector;
        uint16_t bytes;
        memcpy(&sector, data, 4);
        memcpy(&bytes, data + 4, 2);
        data += 6;
        size -= 6;
        if (bytes > size) bytes = (uint16_t)size;
        if (sector < MEDIUM_SECTORS) {
            uint64_t room = MEDIUM_BYTES - (uint64_t)sector * 512;
            size_t put = bytes < room ? bytes : (size_t)room;
            ok = pwrite(fd, data, put, (off_t)sector * 512) == (ssize_t)put;
        }
        data += bytes;
        size -= bytes;
    }
    close(fd);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    medium_path = std::string(dir) + "/trifat-fuzz-" + std::to_string(FUZZ_KIND) + "-" + std::to_string(getpid()) + ".img";
    fs_set_message_output([](const char*) {});
    fs_set_clock(1700000000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint16_t script_bytes;
    memcpy(&script_bytes, data, 2);
    if (script_bytes > size - 2) script_bytes = (uint16_t)(size - 2);
    const uint8_t* script = data + 2;
    if (!build_medium(script + script_bytes, size - 2 - script_bytes)) return 0;
    bool attached = fs_attach(0, medium_path.c_str(), 0) == FS_OK;
    // The open medium outlives its name: nothing is left behind in memory
    // when a run ends by a crash.
    unlink(medium_path.c_str());
    if (!attached) return 0;
    known.clear();
    fs_mount_all();
    run_script(script, script_bytes);
    disk_fail_reads_after(UINT64_MAX);
    disk_cut_power_after(UINT64_MAX);
    // Whatever the script left, a fresh mount walks the volume again.
    fs_mount_all();
    walk();
    fs_detach(0);
    return 0;
}
