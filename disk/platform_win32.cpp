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

#include <cerrno>
#include <cstdio>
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

// GetLastError of the last open that failed; NOT_A_MEDIUM for a path that
// is neither a regular file nor a disk.
constexpr DWORD NOT_A_MEDIUM = 0xFFFFFFFF;
DWORD open_error = 0;

PlatformOpenResult open_failed(DWORD error) {
    open_error = error;
    return PLAT_OPEN_FAILED;
}

// The byte locked between programs: far past the end of any medium, so that
// the lock (which Windows enforces on the bytes it covers) keeps no program
// from reading or writing the medium itself; it only meets other locks.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFF;
constexpr DWORD LOCK_OFFSET_LOW = 0xFFFFFFF0;

// One LockFileEx attempt after another until the lock is taken or wait_ms
// has passed; then who holds it.
PlatformOpenResult lock_handle(HANDLE h, bool exclusive, uint32_t wait_ms) {
    auto attempt = [h](bool exclusive_lock) {
        OVERLAPPED at = {};
        at.Offset = LOCK_OFFSET_LOW;
        at.OffsetHigh = LOCK_OFFSET_HIGH;
        DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive_lock ? LOCKFILE_EXCLUSIVE_LOCK : 0);
        return LockFileEx(h, flags, 0, 1, 0, &at) != 0;
    };
    ULONGLONG start = GetTickCount64();
    for (;;) {
        if (attempt(exclusive)) return PLAT_OPENED;
        // Volume devices and some network shares keep no locks: the program
        // works as it would without them (a device opened for writing is
        // held alone anyway).
        DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return PLAT_OPENED;
        if (GetTickCount64() - start >= wait_ms) break;
        Sleep(20);
    }
    if (exclusive && attempt(false)) {
        OVERLAPPED at = {};
        at.Offset = LOCK_OFFSET_LOW;
        at.OffsetHigh = LOCK_OFFSET_HIGH;
        UnlockFileEx(h, 0, 1, 0, &at);
        return PLAT_HELD_BY_READERS;
    }
    return PLAT_HELD_BY_WRITER;
}

bool seek(HANDLE h, uint64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

bool plat_device_open(const char* path, bool read_only, PlatformDevice* dev) {
    return plat_device_open_locked(path, read_only, PLAT_LOCK_NONE, 0, dev) == PLAT_OPENED;
}

PlatformOpenResult plat_device_open_locked(const char* path, bool read_only, PlatformLock lock, uint32_t wait_ms,
                                           PlatformDevice* dev) {
    dev->handle = -1;
    dev->lock_handle = -1;
    // A device opened for writing is held alone; an image file is shared as
    // files are on other systems, and reading shares everything.
    DWORD access = read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    DWORD share = !read_only && is_device_path(path) ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE h = open_named(path, access, share, OPEN_EXISTING, 0);
    if (h == INVALID_HANDLE_VALUE) return open_failed(GetLastError());
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return open_failed(NOT_A_MEDIUM);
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
        DWORD error = 0;
        if (GetFileInformationByHandle(h, &info) == 0)
            error = GetLastError();
        else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            error = NOT_A_MEDIUM;
        else if (GetFileSizeEx(h, &file_size) == 0)
            error = GetLastError();
        if (error != 0) {
            CloseHandle(h);
            return open_failed(error);
        }
        size = (uint64_t)file_size.QuadPart;
    }
    if (lock != PLAT_LOCK_NONE) {
        PlatformOpenResult held = lock_handle(h, lock == PLAT_LOCK_EXCLUSIVE, wait_ms);
        if (held != PLAT_OPENED) {
            CloseHandle(h);
            return held;
        }
    }
    dev->handle = (intptr_t)h;
    dev->is_block_device = device;
    dev->size_bytes = size;
    return PLAT_OPENED;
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

// Sparse ranges are not asked for here: clearing reads them.
bool plat_device_range_is_hole(PlatformDevice*, uint64_t, uint64_t) { return false; }

void plat_device_flush(PlatformDevice* dev) {
    if (dev->handle != -1) FlushFileBuffers(as_handle(dev->handle));
}

void plat_device_close(PlatformDevice* dev, bool sync) {
    if (dev->handle == -1) return;
    if (sync) FlushFileBuffers(as_handle(dev->handle));
    CloseHandle(as_handle(dev->handle));
    dev->handle = -1;
}

void plat_open_failure_text(bool chinese, char* out, size_t out_bytes) {
    static const struct {
        DWORD error;
        const char* chinese;
        const char* english;
    } TEXTS[] = {
        {ERROR_FILE_NOT_FOUND, "系统找不到指定的文件", "No such file or directory"},
        {ERROR_PATH_NOT_FOUND, "系统找不到指定的路径", "No such file or directory"},
        {ERROR_ACCESS_DENIED, "拒绝访问 (需要以管理员身份运行)", "Access is denied (run as Administrator)"},
        {ERROR_SHARING_VIOLATION, "另一个程序正在使用此文件", "Another program is using it"},
        {ERROR_LOCK_VIOLATION, "另一个程序已锁定了它", "Another program has locked it"},
        {ERROR_WRITE_PROTECT, "介质受写入保护", "The medium is write-protected"},
        {ERROR_NOT_READY, "设备未就绪", "The device is not ready"},
        {ERROR_INVALID_NAME, "文件名、目录名或卷标语法不正确", "The name is not valid"},
        {NOT_A_MEDIUM, "既不是普通文件也不是磁盘", "it is neither a regular file nor a disk"},
    };
    if (out_bytes == 0) return;
    for (const auto& t : TEXTS)
        if (t.error == open_error) {
            snprintf(out, out_bytes, "%s", chinese ? t.chinese : t.english);
            return;
        }
    snprintf(out, out_bytes, chinese ? "系统错误 %lu" : "system error %lu", (unsigned long)open_error);
}

bool plat_stream_open(const char* path, bool read_only, PlatformStream* s) {
    return plat_stream_open_locked(path, read_only, PLAT_LOCK_NONE, 0, s) == PLAT_OPENED;
}

PlatformOpenResult plat_stream_open_locked(const char* path, bool read_only, PlatformLock lock, uint32_t wait_ms,
                                           PlatformStream* s) {
    s->file = nullptr;
    FILE* f = plat_fopen(path, read_only ? "rb" : "r+b");
    if (!f) return open_failed(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    struct _stati64 st;
    if (_fstati64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        fclose(f);
        return open_failed(NOT_A_MEDIUM);
    }
    if (lock != PLAT_LOCK_NONE) {
        PlatformOpenResult held = lock_handle((HANDLE)_get_osfhandle(_fileno(f)), lock == PLAT_LOCK_EXCLUSIVE, wait_ms);
        if (held != PLAT_OPENED) {
            fclose(f);
            return held;
        }
    }
    s->file = f;
    s->size_bytes = (uint64_t)st.st_size;
    return PLAT_OPENED;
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

bool plat_local_seconds(const struct tm* fields, int64_t* seconds) {
    struct tm t = *fields;
    __time64_t r = _mktime64(&t);
    if (r == (__time64_t)-1) return false;
    *seconds = (int64_t)r;
    return true;
}

void plat_clock(int64_t* seconds, uint32_t* nanoseconds) {
    // A FILETIME counts 100 ns steps since 1601.
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t ticks = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    const uint64_t ticks_1601_to_1970 = 116444736000000000ull;
    uint64_t since = ticks >= ticks_1601_to_1970 ? ticks - ticks_1601_to_1970 : 0;
    *seconds = (int64_t)(since / 10000000u);
    *nanoseconds = (uint32_t)(since % 10000000u) * 100u;
}
