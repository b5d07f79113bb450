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
//
// Findings: a crash or sanitizer report; an operation that reports success
// after a failed transfer; and a sound file changed by a script that did not
// write it. Before the script every file the walk finds that opens and reads
// to its size cleanly is read and its bytes hashed; the script's changes
// mark the paths they name (files written, created, deleted or renamed, and
// everything below a renamed folder); after it, with faults of the medium
// lifted and the volume mounted afresh, every file not so marked must open
// and read back the same bytes.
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
constexpr int SOUND_FILES = 64;

std::string medium_path;

uint16_t name_buf[300];
std::vector<std::u16string> known;  // paths the walk and the listing reported

// A file that read cleanly before the script: its path and what it held.
struct SoundFile {
    std::u16string path;
    uint32_t size;
    uint64_t hash;
};
std::vector<SoundFile> sound;
// What the script's changes named: whole paths (up-cased as the volumes
// compare names; a folder's stands for everything below it too), and the
// last names of relative paths, which resolve from a current folder the
// harness does not follow.
struct Touched {
    std::u16string key;
    bool below;  // a folder: the paths below it are touched too
    bool name_only;
};
std::vector<Touched> touched;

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

std::string shown(const std::u16string& path);
// FUZZ_TRACE set: each operation of the script and its result on stderr, for
// replaying a finding by hand.
bool tracing = false;

std::u16string upper(const std::u16string& s) {
    std::u16string out = s;
    for (char16_t& c : out) c = (char16_t)fs_upcase((uint16_t)c);
    return out;
}

std::u16string last_name(const std::u16string& path) {
    size_t cut = path.find_last_of(u'\\');
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// Marks what a change of a path may alter.
void touch(const std::u16string& path, bool folder) {
    std::u16string key = upper(path);
    if (key.size() >= 3 && key[1] == u':' && key[2] == u'\\') {
        touched.push_back({key, folder, false});
    } else if (!key.empty() && key[0] == u'\\') {
        touched.push_back({u"C:" + key, folder, false});
    } else {
        touched.push_back({last_name(key), folder, true});
    }
}

bool is_touched(const std::u16string& path) {
    std::u16string key = upper(path);
    for (const Touched& t : touched) {
        if (t.name_only) {
            // Any component of that name, for a folder; the last, for a file.
            if (last_name(key) == t.key) return true;
            if (t.below && key.find(u"\\" + t.key + u"\\") != std::u16string::npos) return true;
            continue;
        }
        if (key == t.key) return true;
        if (t.below && key.size() > t.key.size() && key.compare(0, t.key.size(), t.key) == 0 &&
            key[t.key.size()] == u'\\')
            return true;
    }
    return false;
}

// Reads a whole file: true with its hash when it opens and reads to its size
// without a failure.
bool read_hash(const std::u16string& path, uint32_t& size, uint64_t& hash) {
    EntryInfo info;
    if (fs_file_info(p(path), 1, &info) != FS_OK || info.size > READ_BYTES) return false;
    uint8_t h = fs_open(p(path));
    if (h >= 4) return false;
    static uint8_t buffer[64 * 1024];
    uint64_t x = 14695981039346656037ull;
    uint32_t total = 0;
    bool ok = true;
    for (;;) {
        uint32_t n = fs_read(h, buffer, sizeof buffer);
        if (n == 0) break;
        if (n > sizeof buffer) {
            ok = false;
            break;
        }
        for (uint32_t i = 0; i < n; i++) x = (x ^ buffer[i]) * 1099511628211ull;
        total += n;
        if (total > info.size) break;
    }
    fs_release(h);
    size = total;
    hash = x;
    return ok && total == info.size && !disk_io_error_seen();
}

// Every file the walk finds that reads cleanly.
void collect_sound() {
    sound.clear();
    std::vector<std::u16string> files;
    uint8_t attr = 0;
    for (int i = 0; i < WALK_STEPS && (int)files.size() < SOUND_FILES; i++) {
        uint8_t r = fs_read_dir(0, name_buf, i == 0 ? 0 : 1, &attr);
        if (r == FS_OK && !(attr & 0x10)) files.push_back(std::u16string(reinterpret_cast<const char16_t*>(name_buf)));
        if (r != FS_OK && r != FS_PATH_TOO_LONG && r != FS_DAMAGED) break;
    }
    for (const std::u16string& f : files) {
        SoundFile s{f, 0, 0};
        if (read_hash(f, s.size, s.hash)) sound.push_back(s);
    }
}

// After the script: every sound file it did not name holds what it held.
void verify_sound() {
    for (const SoundFile& s : sound) {
        if (is_touched(s.path)) continue;
        uint32_t size = 0;
        uint64_t hash = 0;
        bool ok = read_hash(s.path, size, hash);
        if (!ok || size != s.size || hash != s.hash) {
            fprintf(stderr, "a sound file the script did not write %s: %s (%u bytes before, %u now)\n",
                    ok ? "changed" : "can no longer be read", shown(s.path).c_str(), (unsigned)s.size, (unsigned)size);
            abort();
        }
    }
}

// A failed transfer must never come back as success.
void check_result(uint32_t result) {
    if (tracing) fprintf(stderr, "    -> %u\n", (unsigned)result);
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
    static uint8_t data[255 * 1031];
    uint32_t bytes = (uint32_t)size_byte * 1031;
    memset(data, size_byte ^ 0x5A, bytes);
    if (where & 1) check_result(fs_seek(h, 0, 2));
    uint32_t w = fs_write(h, data, bytes);
    if (bytes != 0 && w == bytes && disk_io_error_seen()) abort();
    check_result(fs_close(h));
}

std::string shown(const std::u16string& path) {
    std::string out;
    for (char16_t c : path) {
        if (c >= 0x20 && c < 0x7F) {
            out += (char)c;
        } else {
            char hex[12];
            snprintf(hex, sizeof hex, "\\u%04X", (unsigned)c);
            out += hex;
        }
    }
    return out;
}

// Runs the script on the mounted volume.
void run_script(const uint8_t* s, size_t n) {
    EntryInfo info;
    uint16_t found[300];
    uint32_t a, b;
    for (int op = 0; op < SCRIPT_OPS && n >= 3; op++, s += 3, n -= 3) {
        uint8_t arg1 = s[1], arg2 = s[2];
        if (tracing)
            fprintf(stderr, "op %d: %d %s %s\n", op, s[0] % 18, shown(pick_path(arg1)).c_str(),
                    shown(pick_name(arg2)).c_str());
        switch (s[0] % 18) {
        case 0: walk(); break;
        case 1: list_current(); break;
        case 2: check_result(fs_change_folder(p(pick_path(arg1)), 0)); break;
        case 3: check_result(fs_change_folder(nullptr, 1)); break;
        case 4: check_result(fs_file_info(p(pick_path(arg1)), arg2 & 1, &info)); break;
        case 5: read_whole(pick_path(arg1), arg2); break;
        case 6:
            touch(pick_path(arg1), false);
            write_some(pick_path(arg1), arg2, arg1 >> 4);
            break;
        case 7:
            touch(pick_path(arg1), false);
            check_result(fs_create_file(p(pick_path(arg1))));
            break;
        case 8:
            touch(pick_path(arg1), false);
            check_result(fs_make_folder(p(pick_path(arg1))));
            break;
        case 9:
            touch(pick_path(arg1), false);
            check_result(fs_delete_file(p(pick_path(arg1))));
            break;
        // Only an empty folder goes: what lies below it is not the script's.
        case 10: check_result(fs_delete_folder(p(pick_path(arg1)))); break;
        case 11:
            touch(pick_path(arg1), false);
            check_result(fs_rename_file(p(pick_path(arg1)), p(pick_name(arg2))));
            break;
        case 12:
            touch(pick_path(arg1), true);
            check_result(fs_rename_folder(p(pick_path(arg1)), p(pick_name(arg2))));
            break;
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
    tracing = getenv("FUZZ_TRACE") != nullptr;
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
    touched.clear();
    fs_mount_all();
    collect_sound();
    // The script starts from a volume as mounted, not from one the reads
    // above looked at.
    fs_mount_all();
    run_script(script, script_bytes);
    disk_fail_reads_after(UINT64_MAX);
    disk_cut_power_after(UINT64_MAX);
    // Whatever the script left, a fresh mount walks the volume again, and
    // finds every sound file it did not touch as it was.
    fs_mount_all();
    walk();
    fs_mount_all();
    verify_sound();
    fs_detach(0);
    return 0;
}
