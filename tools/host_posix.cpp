// The image tool's host side on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tools/host.h"

namespace tool {

namespace {

HostStat from_stat(const struct stat& st) {
    HostStat s;
    if (S_ISREG(st.st_mode))
        s.kind = HostKind::file;
    else if (S_ISDIR(st.st_mode))
        s.kind = HostKind::folder;
    else if (S_ISBLK(st.st_mode))
        s.kind = HostKind::device;
    else
        s.kind = HostKind::other;
    s.size = s.kind == HostKind::file ? (uint64_t)st.st_size : 0;
    // A block device is the same device through any of its nodes.
    if (s.kind == HostKind::device)
        s.id = HostId{0, (uint64_t)st.st_rdev, true};
    else
        s.id = HostId{(uint64_t)st.st_dev, (uint64_t)st.st_ino, false};
    return s;
}

HostStat failed_stat(int error) {
    HostStat s;
    s.kind = error == ENOENT || error == ENOTDIR ? HostKind::missing : HostKind::unknown;
    s.reason = strerror(error);
    return s;
}

}  // namespace

HostStat host_stat(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return failed_stat(errno);
    return from_stat(st);
}

HostStat host_stat_stream(FILE* stream) {
    struct stat st;
    if (fstat(fileno(stream), &st) != 0) return failed_stat(errno);
    return from_stat(st);
}

bool host_may_access(const std::string& path, bool folder, bool write, std::string& reason) {
    int mode = R_OK | (folder ? X_OK : 0) | (write ? W_OK : 0);
    if (access(path.c_str(), mode) == 0) return true;
    reason = strerror(errno);
    return false;
}

std::vector<std::string> host_list_folder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

bool host_make_folder(const std::string& path, std::string& reason) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    reason = strerror(errno);
    return false;
}

bool host_create_sized(const std::string& path, uint64_t bytes, std::string& reason) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        reason = strerror(errno);
        return false;
    }
    close(fd);
    if (truncate(path.c_str(), (off_t)bytes) != 0) {
        reason = strerror(errno);
        unlink(path.c_str());
        return false;
    }
    return true;
}

bool host_resize(const std::string& path, uint64_t bytes, std::string& reason) {
    if (truncate(path.c_str(), (off_t)bytes) == 0) return true;
    reason = strerror(errno);
    return false;
}

void host_remove(const std::string& path) { unlink(path.c_str()); }

bool host_rename(const std::string& from, const std::string& to, std::string& reason) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    reason = strerror(errno);
    return false;
}

FILE* host_open(const std::string& path, const char* mode, std::string& reason) {
    FILE* f = fopen(path.c_str(), mode);
    if (f == nullptr) reason = strerror(errno);
    return f;
}

FILE* host_create_beside(const std::string& folder, const std::string& like, std::string& temp, std::string& reason) {
    std::string pattern = folder + "/.trifat-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    int fd = mkstemp(name.data());
    if (fd < 0) {
        reason = strerror(errno);
        return nullptr;
    }
    temp = name.data();
    // The copy takes the mode (and owner) of the file it replaces, or the
    // mode a new file gets.
    struct stat st;
    if (!like.empty() && stat(like.c_str(), &st) == 0) {
        // Only the superuser may hand the copy to another owner; anyone else
        // keeps it as their own.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) errno = 0;
        fchmod(fd, st.st_mode & 07777);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    FILE* out = fdopen(fd, "wb");
    if (out == nullptr) {
        reason = strerror(errno);
        close(fd);
        unlink(temp.c_str());
    }
    return out;
}

std::string host_final_path(const std::string& path) {
    std::string out = path;
    if (char* real = realpath(path.c_str(), nullptr)) {
        out = real;
        free(real);
    }
    return out;
}

bool host_is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string host_name_key(const std::string& name) { return name; }

bool host_is_separator(char c) { return c == '/'; }

std::string host_current_folder() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
    return cwd;
}

std::string host_temp_folder() {
    const char* dir = getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

unsigned host_process_number() { return (unsigned)getpid(); }

bool host_stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void host_binary_stdout() {}

int64_t host_calendar_seconds(int year, int month, int day, int hour, int minute, int second, bool utc) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return (int64_t)(utc ? timegm(&t) : mktime(&t));
}

uint32_t host_user_id() { return (uint32_t)getuid(); }
uint32_t host_group_id() { return (uint32_t)getgid(); }

char** host_utf8_arguments(int argc, char** argv, int* out_argc) {
    *out_argc = argc;
    return argv;
}

}  // namespace tool
