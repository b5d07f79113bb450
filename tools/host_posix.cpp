// The image tool's host side on POSIX systems.
#include <dirent.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
    s.modified = (int64_t)st.st_mtim.tv_sec;
    s.modified_ns = (uint32_t)st.st_mtim.tv_nsec;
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

// The first line of a small system file, without its line end; empty when
// it cannot be read.
std::string first_line(const std::string& path) {
    std::string line;
    if (FILE* f = fopen(path.c_str(), "re")) {
        char buf[PATH_MAX + 64];
        if (fgets(buf, sizeof buf, f)) line = buf;
        fclose(f);
    }
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// The sysfs folder of a block device ("/sys/devices/virtual/block/loop0");
// a partition's folder lies inside its disk's. Empty when unknown.
std::string block_folder(dev_t device) {
    std::string link = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    char* real = realpath(link.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string folder = real;
    free(real);
    return folder;
}

// A block device the medium lives on: its node as shown, and its sysfs folder.
struct HeldDevice {
    std::string shown;
    std::string folder;
};

// True when a block device is the held one or one of its partitions.
bool on_device(dev_t device, const HeldDevice& held) {
    std::string f = block_folder(device);
    return !f.empty() && !held.folder.empty() && (f == held.folder || f.rfind(held.folder + "/", 0) == 0);
}

// The loop devices whose backing file is the file of st.
std::vector<HeldDevice> loops_over(const struct stat& st) {
    std::vector<HeldDevice> loops;
    for (const std::string& name : host_list_folder("/sys/block")) {
        if (name.rfind("loop", 0) != 0) continue;
        std::string backing = first_line("/sys/block/" + name + "/loop/backing_file");
        struct stat b;
        if (backing.empty() || stat(backing.c_str(), &b) != 0 || b.st_dev != st.st_dev || b.st_ino != st.st_ino)
            continue;
        unsigned maj = 0, min = 0;
        if (sscanf(first_line("/sys/block/" + name + "/dev").c_str(), "%u:%u", &maj, &min) != 2) continue;
        loops.push_back({"/dev/" + name, block_folder(makedev(maj, min))});
    }
    return loops;
}

// A field of /proc/self/mounts, whose spaces and the like are written as
// octal escapes (\040).
std::string mount_field(const char* text) {
    std::string out;
    for (const char* c = text; *c; c++) {
        if (c[0] == '\\' && c[1] >= '0' && c[1] <= '7' && c[2] >= '0' && c[2] <= '7' && c[3] >= '0' && c[3] <= '7') {
            out += (char)((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
            c += 3;
        } else {
            out += *c;
        }
    }
    return out;
}

// Where the mount table names a held device (or a partition of it) as a
// mount's source; false when it does not.
bool mounted(const std::vector<HeldDevice>& held, std::string& source, std::string& point) {
    FILE* table = fopen("/proc/self/mounts", "re");
    if (table == nullptr) return false;
    char* line = nullptr;
    size_t size = 0;
    bool found = false;
    while (!found && getline(&line, &size, table) > 0) {
        char src[PATH_MAX + 1], at[PATH_MAX + 1];
        if (sscanf(line, "%4096s %4096s", src, at) != 2 || src[0] != '/') continue;
        source = mount_field(src);
        struct stat s;
        if (stat(source.c_str(), &s) != 0 || !S_ISBLK(s.st_mode)) continue;
        for (const HeldDevice& h : held)
            if (on_device(s.st_rdev, h)) {
                point = mount_field(at);
                found = true;
                break;
            }
    }
    free(line);
    fclose(table);
    return found;
}

// A program other than this one that holds a held device (or a partition
// of it) open for writing: its name, its process number and the device.
struct Writer {
    std::string program, process, device;
};

// Every such program. Processes of other users are seen only by root.
std::vector<Writer> writers_of(const std::vector<HeldDevice>& held) {
    std::vector<Writer> writers;
    std::string self = std::to_string(getpid());
    for (const std::string& pid : host_list_folder("/proc")) {
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        std::string fds = "/proc/" + pid + "/fd";
        for (const std::string& fd : host_list_folder(fds)) {
            struct stat s;
            if (stat((fds + "/" + fd).c_str(), &s) != 0 || !S_ISBLK(s.st_mode)) continue;
            const HeldDevice* ours = nullptr;
            for (const HeldDevice& h : held)
                if (on_device(s.st_rdev, h)) ours = &h;
            if (ours == nullptr) continue;
            // fdinfo's "flags:" holds the open flags in octal.
            unsigned flags = 0;
            if (FILE* info = fopen(("/proc/" + pid + "/fdinfo/" + fd).c_str(), "re")) {
                char text[128];
                while (fgets(text, sizeof text, info))
                    if (sscanf(text, "flags: %o", &flags) == 1) break;
                fclose(info);
            }
            if ((flags & O_ACCMODE) == O_RDONLY) continue;
            writers.push_back({first_line("/proc/" + pid + "/comm"), pid, ours->shown});
            break;
        }
    }
    return writers;
}

// The folder a FUSE driver serves: an argument of its command line that is
// the mount point of a FUSE mount (the mount table names such a mount's
// source as the driver pleases). Empty when none is.
std::string fuse_folder_of(const std::string& process) {
    std::vector<uint8_t> bytes;
    if (FILE* f = fopen(("/proc/" + process + "/cmdline").c_str(), "re")) {
        int c;
        while ((c = fgetc(f)) != EOF) bytes.push_back((uint8_t)c);
        fclose(f);
    }
    std::vector<std::string> points;
    if (FILE* table = fopen("/proc/self/mounts", "re")) {
        char* line = nullptr;
        size_t size = 0;
        while (getline(&line, &size, table) > 0) {
            char src[PATH_MAX + 1], at[PATH_MAX + 1], type[256];
            if (sscanf(line, "%4096s %4096s %255s", src, at, type) == 3 && strncmp(type, "fuse", 4) == 0)
                points.push_back(mount_field(at));
        }
        free(line);
        fclose(table);
    }
    for (size_t start = 0; start < bytes.size();) {
        std::string arg((const char*)bytes.data() + start);
        start += arg.size() + 1;
        if (arg.empty() || arg[0] == '-') continue;
        std::string real = host_final_path(arg[0] == '/' ? arg : "/proc/" + process + "/cwd/" + arg);
        for (const std::string& p : points)
            if (p == real) return p;
    }
    return std::string();
}

}  // namespace

bool host_medium_in_use(const std::string& path, std::string& reason) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    std::vector<HeldDevice> held;
    if (S_ISBLK(st.st_mode))
        held.push_back({path, block_folder(st.st_rdev)});
    else if (S_ISREG(st.st_mode))
        held = loops_over(st);
    if (held.empty()) return false;
    std::string source, point;
    if (mounted(held, source, point)) {
        struct stat s;
        bool itself = S_ISBLK(st.st_mode) && stat(source.c_str(), &s) == 0 && s.st_rdev == st.st_rdev;
        if (itself)
            reason = "is mounted at " + point;
        else if (S_ISBLK(st.st_mode))
            reason = "its partition " + source + " is mounted at " + point;
        else
            reason = "is mounted at " + point + " through the loop device " + source;
        reason += "; unmount it first";
        return true;
    }
    // A program that opens the device for a moment is not serving it: only
    // one still holding it a second later counts. (losetup, finding that the
    // free device it opened was taken meanwhile, keeps it open through a
    // pause of a fifth of a second before it tries the next.)
    std::vector<Writer> first = writers_of(held), later;
    const Writer* holder = nullptr;
    if (!first.empty()) {
        struct timespec pause = {1, 0};
        nanosleep(&pause, nullptr);
        later = writers_of(held);
        for (const Writer& w : later)
            for (const Writer& f : first)
                if (holder == nullptr && w.process == f.process) holder = &w;
    }
    if (holder != nullptr) {
        std::string by = holder->program + " (process " + holder->process + ")";
        std::string folder = fuse_folder_of(holder->process);
        if (!folder.empty())
            reason = (S_ISBLK(st.st_mode) ? "is mounted at " : "is mounted through the loop device " + holder->device + " at ") +
                     folder + " by " + by + "; unmount it first";
        else
            reason = (S_ISBLK(st.st_mode) ? "is open for writing by " : "is attached to " + holder->device + ", which is open for writing by ") +
                     by + "; end that program first";
        return true;
    }
    return false;
}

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

bool host_seek(FILE* stream, uint64_t offset) { return fseeko(stream, (off_t)offset, SEEK_SET) == 0; }

uint64_t host_next_data(FILE* stream, uint64_t offset, uint64_t size) {
#ifdef SEEK_DATA
    off_t next = lseek(fileno(stream), (off_t)offset, SEEK_DATA);
    if (next < 0) return errno == ENXIO ? size : offset;
    return (uint64_t)next < size ? (uint64_t)next : size;
#else
    (void)stream, (void)size;
    return offset;
#endif
}

void host_remove(const std::string& path) { unlink(path.c_str()); }

bool host_set_modified(const std::string& path, int64_t seconds, uint32_t nanoseconds, std::string& reason) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = (time_t)seconds;
    times[1].tv_nsec = (long)nanoseconds;
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) == 0) return true;
    reason = strerror(errno);
    return false;
}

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

namespace {

// The mask is read once: a copy of a tree makes thousands of files.
mode_t creation_mask() {
    static const mode_t mask = [] {
        mode_t m = umask(0);
        umask(m);
        return m;
    }();
    return mask;
}

// An unnamed file in folder, named later through /proc/self/fd: a new file
// then costs one entry in its folder where a temporary name and a rename
// cost two and a removal. -1 where the system or its file system has none.
int unnamed_file(const std::string& folder) {
#ifdef O_TMPFILE
    static const bool usable = access("/proc/self/fd", X_OK) == 0;
    if (usable) return open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
    (void)folder;
#endif
    return -1;
}

// A file of the name came meanwhile: the copy is named beside it and then
// replaces it, as a rename does.
bool replace_by_link(const std::string& self, const std::string& target) {
    size_t cut = target.rfind('/');
    std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : target.substr(0, cut);
    for (unsigned n = 0; n < 100; n++) {
        std::string temp = folder + "/.trifat-" + std::to_string(getpid()) + "-" + std::to_string(n);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (rename(temp.c_str(), target.c_str()) == 0) return true;
        int e = errno;
        unlink(temp.c_str());
        errno = e;
        return false;
    }
    errno = EEXIST;
    return false;
}

}  // namespace

FILE* host_create_beside(const std::string& folder, const std::string& like, std::string& temp, std::string& reason) {
    if (like.empty()) {
        // Created with the mode a new file gets.
        int fd = unnamed_file(folder);
        if (fd >= 0) {
            FILE* out = fdopen(fd, "wb");
            if (out != nullptr) {
                temp.clear();
                return out;
            }
            close(fd);
        }
    }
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
        fchmod(fd, 0666 & ~creation_mask());
    }
    FILE* out = fdopen(fd, "wb");
    if (out == nullptr) {
        reason = strerror(errno);
        close(fd);
        unlink(temp.c_str());
    }
    return out;
}

bool host_finish_beside(FILE* out, const std::string& temp, const std::string& target, bool keep, uint64_t size,
                        std::string& reason) {
    bool ok = keep;
    int fd = fileno(out);
    if (ok && fflush(out) != 0) {
        reason = strerror(errno);
        ok = false;
    }
    if (ok && size != UINT64_MAX && ftruncate(fd, (off_t)size) != 0) {
        reason = strerror(errno);
        ok = false;
    }
    if (temp.empty()) {
        // Named only once complete: an unnamed file that is not kept, or
        // whose process ends first, leaves nothing behind.
        if (ok) {
            std::string self = "/proc/self/fd/" + std::to_string(fd);
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
                !(errno == EEXIST && replace_by_link(self, target))) {
                reason = strerror(errno);
                ok = false;
            }
        }
        if (fclose(out) != 0 && ok) {
            reason = strerror(errno);
            ok = false;
        }
        return ok;
    }
    if (fclose(out) != 0 && ok) {
        reason = strerror(errno);
        ok = false;
    }
    if (ok && rename(temp.c_str(), target.c_str()) != 0) {
        reason = strerror(errno);
        ok = false;
    }
    if (!ok) unlink(temp.c_str());
    return ok;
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

namespace {

volatile sig_atomic_t caught_signal = 0;

void note_signal(int number) {
    if (caught_signal == 0) caught_signal = number;
}

}  // namespace

void host_catch_interrupts() {
    struct sigaction sa {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    // Reads and writes of host files go on where the signal met them.
    sa.sa_flags = SA_RESTART;
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &sa, nullptr);
}

int host_interrupt() { return caught_signal; }

std::thread host_start_thread(std::function<void()> body) {
    // A new thread takes the mask of the one that starts it.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread t(std::move(body));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return t;
}

void host_return_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

bool host_wait_readable(int descriptor, int milliseconds) {
    struct pollfd p {};
    p.fd = descriptor;
    p.events = POLLIN;
    return poll(&p, 1, milliseconds) > 0;
}

bool host_stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void host_binary_stdout() {}

int64_t host_calendar_seconds(int year, int month, int day, int hour, int minute, int second, bool utc) {
    // Without TZ the C library looks at /etc/localtime again at every
    // conversion; naming it once keeps the zone and saves a stat of it for
    // every time shown (a listing of a mounted tree shows two an entry).
    static const bool zone_named = [] {
        if (getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
        tzset();
        return true;
    }();
    (void)zone_named;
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

uint32_t host_creation_mask() {
    mode_t mask = umask(0);
    umask(mask);
    return (uint32_t)mask;
}

}  // namespace tool
