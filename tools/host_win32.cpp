// The image tool's host side on Windows: the wide-character functions, with
// paths converted from UTF-8, so that names in any script work.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "tools/host.h"

namespace tool {

namespace {

// Sizes the result with a first call that passes no buffer, then converts into a string of that
// size. The length is passed explicitly, so the result holds no terminator. Empty input returns at
// once because a zero length would make the sizing call fail.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), nullptr, 0);
    std::wstring out((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), out.data(), n);
    return out;
}

// With a length of -1 the count includes the terminator, so n of 0 (failure) and n of 1 (empty
// text) both give an empty string. For "ab", n is 3 and the resize trims to 2.
std::string narrow(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize((size_t)n - 1);
    return out;
}

// The reason for a failed system call, in the words the POSIX side uses.
std::string reason_of(DWORD error) {
    // Each code not listed is shown by its number, so an unexpected failure still names its code.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return "Permission denied";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return "it is in use by another program";
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return "File exists";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "No space left on device";
        case ERROR_NOT_READY:
            return "the drive is not ready";
        default:
            return "Windows error " + std::to_string(error);
    }
}

// The same four codes reason_of words as missing; host_stat uses this to tell a missing file from
// one that cannot be examined.
bool is_missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
           error == ERROR_BAD_NETPATH;
}

// "\\.\Z:", "\\.\PhysicalDrive1": a device, not a file of a folder.
bool is_device_path(const std::string& path) {
    // Both separator spellings are accepted. The path must be longer than the four-character
    // prefix, so "\\.\" alone is not a device.
    return path.size() > 4 && (path.compare(0, 4, "\\\\.\\") == 0 || path.compare(0, 4, "//./") == 0);
}

// 100-nanosecond steps from 1601 to 1970.
constexpr int64_t FILETIME_1970 = 116444736000000000ll;

int64_t seconds_of(const FILETIME& t) {
    int64_t ticks = (int64_t)(((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime);
    int64_t since = ticks - FILETIME_1970;
    // Rounds toward earlier times so that nanoseconds_of always gets a remainder in 0..9999999.
    // For example, 5 ticks before 1970 give -1 second here.
    return since >= 0 ? since / 10000000 : -((-since + 9999999) / 10000000);
}

// The part of a second after seconds_of, in nanoseconds (100 ns steps).
uint32_t nanoseconds_of(const FILETIME& t) {
    int64_t ticks = (int64_t)(((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime);
    int64_t since = ticks - FILETIME_1970;
    // C++ % keeps the sign of since, so a negative remainder is lifted by a whole second. For 5
    // ticks before 1970, -5 becomes 9999995 ticks, or 999999500 ns, matching the -1 second above.
    int64_t within = since % 10000000;
    if (within < 0) within += 10000000;
    return (uint32_t)within * 100u;
}

HostStat stat_handle(HANDLE h) {
    HostStat s;
    // Pipes and consoles are not disk handles; they come back as other, with no size, times or id.
    DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        s.kind = HostKind::other;
        return s;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) == 0) {
        s.kind = HostKind::unknown;
        s.reason = reason_of(GetLastError());
        return s;
    }
    // Every disk handle without the folder attribute counts as a file; devices are recognised only
    // by their path, in host_stat.
    s.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? HostKind::folder : HostKind::file;
    if (s.kind == HostKind::file) s.size = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    s.modified = seconds_of(info.ftLastWriteTime);
    s.modified_ns = nanoseconds_of(info.ftLastWriteTime);
    // Volume serial and file index together play the part of device and inode, so two paths to one
    // file give equal ids.
    s.id = HostId{info.dwVolumeSerialNumber, ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow, false};
    return s;
}

}  // namespace

HostStat host_stat(const std::string& path) {
    HostStat s;
    // Device paths are never opened here, so a device in use or without access still gets a kind
    // and an id.
    if (is_device_path(path)) {
        // A device is named by its path alone; letters fold.
        s.kind = HostKind::device;
        uint64_t hash = 14695981039346656037ull;
        // Lower-case ASCII letters are raised and '/' becomes '\', so "//./z:" and "\\.\Z:" hash
        // the same bytes and get one id.
        for (char c : path) hash = (hash ^ (uint8_t)(c >= 'a' && c <= 'z' ? c - 32 : c == '/' ? '\\' : c)) * 1099511628211ull;
        s.id = HostId{0, hash, true};
        return s;
    }
    // No access asked: only what the file is, which sharing never refuses.
    HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        s.kind = is_missing(e) ? HostKind::missing : HostKind::unknown;
        s.reason = reason_of(e);
        return s;
    }
    // The handle is closed only after stat_handle has read everything it needs.
    s = stat_handle(h);
    CloseHandle(h);
    return s;
}

HostStat host_stat_stream(FILE* stream) {
    // The handle belongs to the stream, so it is not closed here.
    HANDLE h = (HANDLE)_get_osfhandle(_fileno(stream));
    if (h == INVALID_HANDLE_VALUE) {
        HostStat s;
        s.kind = HostKind::unknown;
        s.reason = "not an open file";
        return s;
    }
    return stat_handle(h);
}

bool host_may_access(const std::string& path, bool folder, bool write, std::string& reason) {
    // Tests by opening for real rather than by reading permission bits. A folder can only be
    // opened with backup semantics.
    DWORD access = GENERIC_READ | (write ? GENERIC_WRITE : 0);
    HANDLE h = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = reason_of(GetLastError());
        return false;
    }
    CloseHandle(h);
    return true;
}

std::vector<std::string> host_list_folder(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    // A missing or unreadable folder yields an empty list rather than an error.
    HANDLE h = FindFirstFileW(wide(folder + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::string n = narrow(found.cFileName);
        if (n != "." && n != "..") names.push_back(n);
    } while (FindNextFileW(h, &found) != 0);
    FindClose(h);
    return names;
}

bool host_make_folder(const std::string& path, std::string& reason) {
    if (CreateDirectoryW(wide(path).c_str(), nullptr) != 0) return true;
    reason = reason_of(GetLastError());
    return false;
}

namespace {

// The file is cut or extended at the new end; the file pointer is left there.
bool set_size(HANDLE h, uint64_t bytes, std::string& reason) {
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)bytes;
    if (SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(h) != 0) return true;
    reason = reason_of(GetLastError());
    return false;
}

}  // namespace

bool host_create_sized(const std::string& path, uint64_t bytes, std::string& reason) {
    std::wstring name = wide(path);
    // CREATE_NEW fails when the file already exists, so an existing image is never overwritten.
    // Share mode 0 keeps other programs out while it is sized.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = reason_of(GetLastError());
        return false;
    }
    // Sparse where the file system can: an image takes room only where
    // something is written. Where it cannot, the file is simply full size.
    DWORD got = 0;
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);
    bool ok = set_size(h, bytes, reason);
    CloseHandle(h);
    // A file that could not be sized is deleted, so a failure leaves nothing behind.
    if (!ok) DeleteFileW(name.c_str());
    return ok;
}

bool host_resize(const std::string& path, uint64_t bytes, std::string& reason) {
    // Share mode 0 makes this fail with a sharing violation while any other handle has the file
    // open; that is reported as being in use.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = reason_of(GetLastError());
        return false;
    }
    bool ok = set_size(h, bytes, reason);
    CloseHandle(h);
    return ok;
}

// A 64-bit seek, so offsets beyond the range of long work.
bool host_seek(FILE* stream, uint64_t offset) { return _fseeki64(stream, (__int64)offset, SEEK_SET) == 0; }

// Holes are not asked for here: the copy reads them.
uint64_t host_next_data(FILE*, uint64_t offset, uint64_t) { return offset; }

void host_remove(const std::string& path) { DeleteFileW(wide(path).c_str()); }

bool host_set_modified(const std::string& path, int64_t seconds, uint32_t nanoseconds, std::string& reason) {
    // Backup semantics lets folders have their time set as well as files.
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = reason_of(GetLastError());
        return false;
    }
    // Sub-100 ns parts are dropped: 0 seconds and 250 ns give the 1970 tick count plus 2.
    uint64_t ticks = (uint64_t)(seconds * 10000000 + FILETIME_1970) + nanoseconds / 100u;
    FILETIME t;
    t.dwLowDateTime = (DWORD)ticks;
    t.dwHighDateTime = (DWORD)(ticks >> 32);
    // Only the last-write time is set; the creation and access times are passed as null and stay
    // as they were.
    bool ok = SetFileTime(h, nullptr, nullptr, &t) != 0;
    if (!ok) reason = reason_of(GetLastError());
    CloseHandle(h);
    return ok;
}

bool host_rename(const std::string& from, const std::string& to, std::string& reason) {
    // Replaces an existing target, as rename does on POSIX.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
    reason = reason_of(GetLastError());
    return false;
}

FILE* host_open(const std::string& path, const char* mode, std::string& reason) {
    // A failed C library open sets errno, so the reason comes from strerror rather than reason_of.
    FILE* f = _wfopen(wide(path).c_str(), wide(mode).c_str());
    if (f == nullptr) reason = strerror(errno);
    return f;
}

FILE* host_create_beside(const std::string& folder, const std::string&, std::string& temp, std::string& reason) {
    // A new file takes the folder's permissions; there are no mode bits to
    // carry over from the file it replaces.
    for (unsigned n = 0; n < 1000; n++) {
        // Names are tried in order, .trifat-<process>-0 up to -999. A taken name moves on to the
        // next; any other error ends the search at once.
        temp = folder + "\\.trifat-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n);
        std::wstring name = wide(temp);
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
            reason = reason_of(e);
            return nullptr;
        }
        CloseHandle(h);
        // CREATE_NEW claims the name atomically; the empty file is then reopened as a stream,
        // which "wb" truncates again to nothing.
        FILE* out = _wfopen(name.c_str(), L"wb");
        if (out == nullptr) {
            reason = strerror(errno);
            DeleteFileW(name.c_str());
        }
        return out;
    }
    reason = "no free name for a temporary file";
    return nullptr;
}

bool host_finish_beside(FILE* out, const std::string& temp, const std::string& target, bool keep, uint64_t size,
                        std::string& reason) {
    bool ok = keep;
    // The stream is closed before resizing because host_resize opens with no sharing, which fails
    // while another handle holds the file.
    if (fclose(out) != 0 && ok) {
        reason = strerror(errno);
        ok = false;
    }
    if (ok && size != UINT64_MAX && !host_resize(temp, size, reason)) ok = false;
    if (ok && !host_rename(temp, target, reason)) ok = false;
    // Any failure, including keep being false, deletes the temporary file and leaves the target as
    // it was.
    if (!ok) host_remove(temp);
    return ok;
}

std::string host_final_path(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return path;
    wchar_t buffer[32768];
    DWORD n = GetFinalPathNameByHandleW(h, buffer, 32768, FILE_NAME_NORMALIZED);
    CloseHandle(h);
    // A result of 32768 or more means the buffer was too small. On this or any other failure the
    // path comes back unchanged, as on POSIX.
    if (n == 0 || n >= 32768) return path;
    std::string out = narrow(buffer);
    // "\\?\C:\..." names what "C:\..." does.
    if (out.compare(0, 4, "\\\\?\\") == 0) out = out.substr(4);
    return out;
}

bool host_is_link(const std::string& path) {
    // Any reparse point counts, not only symbolic links.
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::string host_name_key(const std::string& name) {
    std::wstring w = wide(name);
    // Upper-casing makes "readme.txt" and "README.TXT" the same key, so names can be compared the
    // way this file system treats them.
    CharUpperBuffW(w.data(), (DWORD)w.size());
    return narrow(w.c_str());
}

bool host_is_separator(char c) { return c == '/' || c == '\\'; }

std::string host_current_folder() {
    // The first call returns the size needed, terminator included; the second call fills the
    // buffer.
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return std::string();
    std::wstring buffer(n, L'\0');
    if (GetCurrentDirectoryW(n, buffer.data()) == 0) return std::string();
    return narrow(buffer.c_str());
}

std::string host_temp_folder() {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    // A result above MAX_PATH means the buffer was too small, and "." is used instead. A good
    // result keeps its trailing backslash.
    if (n == 0 || n > MAX_PATH) return ".";
    return narrow(buffer);
}

unsigned host_process_number() { return (unsigned)GetCurrentProcessId(); }

namespace {

volatile LONG caught_signal = 0;

// Runs on a thread of its own while the command goes on.
BOOL WINAPI note_console_event(DWORD event) {
    // Ctrl+C and Ctrl+Break are recorded as 2 and every other event as 1. The exchange stores only
    // over 0, so the first event is the one kept.
    LONG number = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 2 : 1;
    InterlockedCompareExchange(&caught_signal, number, 0);
    // The system ends the program when the handler of a close, log-off or
    // shut-down event returns: the command gets a few seconds to stop at its
    // next safe point first.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(4000);
    // TRUE marks the event as handled, so the default handler that would end the program does not
    // run for Ctrl+C and Ctrl+Break.
    return TRUE;
}

}  // namespace

void host_catch_interrupts() { SetConsoleCtrlHandler(note_console_event, TRUE); }

// Exchanging 0 for 0 is an atomic read that never changes the value.
int host_interrupt() { return (int)InterlockedCompareExchange(&caught_signal, 0, 0); }

bool host_stderr_is_terminal() {
    DWORD mode;
    // GetConsoleMode succeeds only for a console handle, so output redirected to a file or pipe
    // gives false.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void host_binary_stdout() {
    // Text buffered before the switch is flushed first. Afterwards "\n" is no longer written as
    // "\r\n".
    fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

int64_t host_calendar_seconds(int year, int month, int day, int hour, int minute, int second, bool utc) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    // tm_isdst of -1 lets mktime decide whether daylight saving applies; _mkgmtime reads the
    // fields as UTC.
    return (int64_t)(utc ? _mkgmtime(&t) : mktime(&t));
}

// There are no numeric user or group ids here, so both are 0.
uint32_t host_user_id() { return 0; }
uint32_t host_group_id() { return 0; }

// A command line holds at most 32,767 UTF-16 units.
constexpr int COMMAND_LINE_UNITS = 32768;

char** host_utf8_arguments(int argc, char** argv, int* out_argc) {
    // A command line holds at most 32,767 UTF-16 units; each becomes at most
    // three UTF-8 bytes, and each argument takes at least one unit besides
    // its terminator.
    static char text[COMMAND_LINE_UNITS * 3 + COMMAND_LINE_UNITS];
    // The static buffers keep the returned pointers valid for the life of the program; a second
    // call overwrites them. The table has room for 16384 arguments plus a null end.
    static char* pointers[COMMAND_LINE_UNITS / 2 + 1];
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // A failed parse, or more arguments than the table holds, falls back to argv as the C runtime
    // gave it.
    if (wide == nullptr || count < 0 || count > COMMAND_LINE_UNITS / 2) {
        if (wide) LocalFree(wide);
        *out_argc = argc;
        return argv;
    }
    size_t used = 0;
    for (int i = 0; i < count; i++) {
        // Each conversion writes its terminator straight into text, and n counts it, so used moves
        // past it to the next argument's start.
        int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text + used, (int)(sizeof text - used), nullptr, nullptr);
        // A single failed conversion drops every argument already converted and returns the
        // original argv.
        if (n <= 0) {
            LocalFree(wide);
            *out_argc = argc;
            return argv;
        }
        pointers[i] = text + used;
        used += (size_t)n;
    }
    pointers[count] = nullptr;
    LocalFree(wide);
    *out_argc = count;
    return pointers;
}

// There is no creation mask here, so none is taken from new files' permissions.
uint32_t host_creation_mask() { return 0; }

// A volume device opened for writing is locked and dismounted by the system
// layer, which fails while files are open on it.
bool host_medium_in_use(const std::string&, std::string&) { return false; }

}  // namespace tool
