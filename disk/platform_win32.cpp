// Windows backend of the operating-system layer.
//
// Names arrive as UTF-8 and reach the system as UTF-16 through the wide
// functions; a device path such as "\\.\Z:" (all ASCII) goes through
// CreateFileA as it stands.
#include "disk/platform.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>

namespace {

// The longest path the wide functions take, terminator included.
constexpr int WIDE_PATH_UNITS = 32768;
// One ReadFile or WriteFile moves at most this much (its count is 32-bit).
constexpr size_t TRANSFER_PIECE = 1u << 30;

// Calls run one after another (one thread), so one conversion buffer serves.
wchar_t wide_path[WIDE_PATH_UNITS];

// UTF-8 to UTF-16 in wide_path; false when the text is not valid UTF-8 or
// too long.
bool widen(const char* utf8) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide_path, WIDE_PATH_UNITS);
    return n > 0;
}

bool is_ascii(const char* text) {
    for (; *text; text++)
        if ((unsigned char)*text >= 0x80) return false;
    return true;
}

HANDLE as_handle(intptr_t h) { return (HANDLE)h; }

// CreateFileA for ASCII names (device paths among them); the UTF-16 form for
// the rest, which the ANSI code page would misread.
HANDLE open_named(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    if (is_ascii(path)) return CreateFileA(path, access, share, nullptr, disposition, flags, nullptr);
    if (!widen(path)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(wide_path, access, share, nullptr, disposition, flags, nullptr);
}

// "\\.\Z:", "\\.\PhysicalDrive1": the system's name of a device.
bool is_device_path(const char* path) { return strncmp(path, "\\\\.\\", 4) == 0; }

bool seek(HANDLE h, uint64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

bool plat_device_open(const char* path, bool read_only, PlatformDevice* dev) {
    dev->handle = -1;
    // A device opened for writing is held alone; an image file is shared as
    // files are on other systems, and reading shares everything.
    DWORD access = read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    DWORD share = !read_only && is_device_path(path) ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE h = open_named(path, access, share, OPEN_EXISTING, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return false;
    }
    uint64_t size = 0;
    GET_LENGTH_INFORMATION length;
    DWORD got = 0;
    bool device = DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got, nullptr) != 0;
    if (device) {
        size = (uint64_t)length.Length.QuadPart;
        // Windows refuses writes to the sectors of a mounted file system
        // unless the volume is locked. A lock is taken only when nothing else
        // has files open there; the volume is then dismounted so that the
        // system holds nothing of it in its caches. Closing the handle
        // releases both.
        if (!read_only &&
            DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr) != 0)
            DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
    } else {
        BY_HANDLE_FILE_INFORMATION info;
        LARGE_INTEGER file_size;
        if (GetFileInformationByHandle(h, &info) == 0 || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            GetFileSizeEx(h, &file_size) == 0) {
            CloseHandle(h);
            return false;
        }
        size = (uint64_t)file_size.QuadPart;
    }
    dev->handle = (intptr_t)h;
    dev->is_block_device = device;
    dev->size_bytes = size;
    return true;
}

size_t plat_device_read(PlatformDevice* dev, void* buffer, size_t bytes, uint64_t offset) {
    HANDLE h = as_handle(dev->handle);
    if (!seek(h, offset)) return 0;
    size_t done = 0;
    while (done < bytes) {
        size_t piece = bytes - done < TRANSFER_PIECE ? bytes - done : TRANSFER_PIECE;
        DWORD n = 0;
        if (ReadFile(h, (char*)buffer + done, (DWORD)piece, &n, nullptr) == 0 || n == 0) break;
        done += n;
    }
    return done;
}

size_t plat_device_write(PlatformDevice* dev, const void* buffer, size_t bytes, uint64_t offset) {
    HANDLE h = as_handle(dev->handle);
    if (!seek(h, offset)) return 0;
    size_t done = 0;
    while (done < bytes) {
        size_t piece = bytes - done < TRANSFER_PIECE ? bytes - done : TRANSFER_PIECE;
        DWORD n = 0;
        if (WriteFile(h, (const char*)buffer + done, (DWORD)piece, &n, nullptr) == 0 || n == 0) break;
        done += n;
    }
    return done;
}

// Windows writes back in its own time; the sync at the end does the rest.
void plat_device_start_writeback(PlatformDevice*, uint64_t, size_t) {}

void plat_device_flush(PlatformDevice* dev) {
    if (dev->handle != -1) FlushFileBuffers(as_handle(dev->handle));
}

void plat_device_close(PlatformDevice* dev, bool sync) {
    if (dev->handle == -1) return;
    if (sync) FlushFileBuffers(as_handle(dev->handle));
    CloseHandle(as_handle(dev->handle));
    dev->handle = -1;
}

bool plat_stream_open(const char* path, bool read_only, PlatformStream* s) {
    s->file = nullptr;
    FILE* f = plat_fopen(path, read_only ? "rb" : "r+b");
    if (!f) return false;
    struct _stati64 st;
    if (_fstati64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        fclose(f);
        return false;
    }
    s->file = f;
    s->size_bytes = (uint64_t)st.st_size;
    return true;
}

size_t plat_stream_read(PlatformStream* s, void* buffer, size_t bytes, uint64_t offset) {
    FILE* f = (FILE*)s->file;
    if (_fseeki64(f, (__int64)offset, SEEK_SET) != 0) return 0;
    size_t n = fread(buffer, 1, bytes, f);
    fflush(f);
    return n;
}

size_t plat_stream_write(PlatformStream* s, const void* buffer, size_t bytes, uint64_t offset) {
    FILE* f = (FILE*)s->file;
    if (_fseeki64(f, (__int64)offset, SEEK_SET) != 0) return 0;
    size_t n = fwrite(buffer, 1, bytes, f);
    if (fflush(f) != 0) return 0;
    return n;
}

void plat_stream_flush(PlatformStream* s) {
    if (s->file) fflush((FILE*)s->file);
}

void plat_stream_close(PlatformStream* s, bool sync) {
    if (!s->file) return;
    FILE* f = (FILE*)s->file;
    fflush(f);
    if (sync) _commit(_fileno(f));
    fclose(f);
    s->file = nullptr;
}

intptr_t plat_file_create(const char* path) {
    if (!widen(path)) return -1;
    HANDLE h = CreateFileW(wide_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : (intptr_t)h;
}

bool plat_file_write(intptr_t file, const void* data, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        size_t piece = bytes - done < TRANSFER_PIECE ? bytes - done : TRANSFER_PIECE;
        DWORD n = 0;
        if (WriteFile(as_handle(file), (const char*)data + done, (DWORD)piece, &n, nullptr) == 0 || n == 0) return false;
        done += n;
    }
    return true;
}

void plat_file_close(intptr_t file) {
    if (file != -1) CloseHandle(as_handle(file));
}

bool plat_make_folder(const char* path) {
    if (!widen(path)) return false;
    if (CreateDirectoryW(wide_path, nullptr) != 0) return true;
    DWORD attributes = GetFileAttributesW(wide_path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

PlatformPathKind plat_path_kind(const char* path) {
    if (!widen(path)) return PLAT_PATH_MISSING;
    DWORD attributes = GetFileAttributesW(wide_path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return PLAT_PATH_MISSING;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PLAT_PATH_FOLDER;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return PLAT_PATH_OTHER;
    return PLAT_PATH_FILE;
}

bool plat_input_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool plat_console_is_gbk() {
    // The console speaks code page 936 unless it has been switched to UTF-8
    // (chcp 65001).
    return GetConsoleOutputCP() != CP_UTF8;
}

FILE* plat_fopen(const char* path, const char* mode) {
    wchar_t wide_mode[8];
    size_t n = strlen(mode);
    if (n >= sizeof wide_mode / sizeof wide_mode[0]) return nullptr;
    for (size_t i = 0; i <= n; i++) wide_mode[i] = (wchar_t)(unsigned char)mode[i];
    if (!widen(path)) return nullptr;
    return _wfopen(wide_path, wide_mode);
}

void plat_drive_path(char letter, char* out, size_t out_bytes) {
    if (out_bytes < 7) {
        if (out_bytes) out[0] = 0;
        return;
    }
    const char device[] = {'\\', '\\', '.', '\\', letter, ':', 0};
    memcpy(out, device, sizeof device);
}

bool plat_calendar(int64_t seconds, bool utc, struct tm* out) {
    __time64_t t = (__time64_t)seconds;
    return (utc ? _gmtime64_s(out, &t) : _localtime64_s(out, &t)) == 0;
}
