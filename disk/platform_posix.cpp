// POSIX backend of the operating-system layer.
#include "disk/platform.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// errno of the last open that failed; NOT_A_MEDIUM for a path that is
// neither a regular file nor a block device.
constexpr int NOT_A_MEDIUM = -1;
// Read by plat_open_failure_text. Lock conflicts do not set it, so the text keeps naming the last
// open that really failed.
int open_error = 0;

PlatformOpenResult open_failed(int error) {
    open_error = error;
    return PLAT_OPEN_FAILED;
}

// One flock(2) attempt after another until the lock is taken or wait_ms has
// passed; then who holds it.
PlatformOpenResult lock_descriptor(int fd, bool exclusive, uint32_t wait_ms) {
    // Twenty milliseconds between attempts.
    const long STEP_NS = 20 * 1000 * 1000;
    struct timespec start;
    // The monotonic clock keeps the wait from stretching or shrinking when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // LOCK_NB returns at once; the loop itself does the waiting. With wait_ms 0 there is
        // exactly one attempt before the holder is worked out.
        if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return PLAT_OPENED;
        if (errno == EINTR) continue;
        // A file system without locks (some network ones) lets the program
        // work as it would without them.
        if (errno != EWOULDBLOCK) return PLAT_OPENED;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // For example, a start at 5.900 s and now at 6.100 s gives 1 × 1000 + (100000000 −
        // 900000000) / 1000000 = 1000 − 800 = 200 ms.
        int64_t waited_ms = (int64_t)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited_ms >= (int64_t)wait_ms) break;
        struct timespec step = {0, STEP_NS};
        nanosleep(&step, nullptr);
    }
    // A shared lock is granted unless a writer holds the medium.
    if (exclusive && flock(fd, LOCK_SH | LOCK_NB) == 0) {
        // The probe lock is dropped straight away, since the descriptor is closed by the caller
        // anyway.
        flock(fd, LOCK_UN);
        return PLAT_HELD_BY_READERS;
    }
    // A shared request that failed, or an exclusive one whose shared probe failed, can only be
    // blocked by a writer.
    return PLAT_HELD_BY_WRITER;
}

}  // namespace

bool plat_device_open(const char* path, bool read_only, PlatformDevice* dev) {
    // Any result other than PLAT_OPENED, including a lock conflict, reads as failure.
    return plat_device_open_locked(path, read_only, PLAT_LOCK_NONE, 0, dev) == PLAT_OPENED;
}

PlatformOpenResult plat_device_open_locked(const char* path, bool read_only, PlatformLock lock, uint32_t wait_ms,
                                           PlatformDevice* dev) {
    // Cleared first so a failed open leaves dev closed and plat_device_close does nothing on it.
    dev->handle = -1;
    dev->lock_handle = -1;
    int fd = open(path, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) return open_failed(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return open_failed(error);
    }
    bool block = S_ISBLK(st.st_mode);
    // Folders, pipes, sockets and character devices are refused with NOT_A_MEDIUM.
    if (!block && !S_ISREG(st.st_mode)) {
        close(fd);
        return open_failed(NOT_A_MEDIUM);
    }
    if (lock != PLAT_LOCK_NONE) {
        // The lock is taken on the first descriptor before the O_EXCL open below.
        PlatformOpenResult held = lock_descriptor(fd, lock == PLAT_LOCK_EXCLUSIVE, wait_ms);
        if (held != PLAT_OPENED) {
            close(fd);
            return held;
        }
    }
    if (block && !read_only) {
        // Opened again, held alone: O_EXCL on a block device fails while the
        // kernel has it mounted. The first open keeps the lock.
        int alone = open(path, O_RDWR | O_EXCL | O_CLOEXEC);
        if (alone < 0) {
            int error = errno;
            close(fd);
            return open_failed(error);
        }
        // flock belongs to the open file description, so closing fd would release the lock. It is
        // kept open as lock_handle until close.
        if (lock != PLAT_LOCK_NONE)
            dev->lock_handle = fd;
        else
            close(fd);
        fd = alone;
    }
    uint64_t size = 0;
    if (block) {
        // A size the kernel will not report is left at 0.
        if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
    } else {
        size = (uint64_t)st.st_size;
    }
    dev->handle = fd;
    dev->is_block_device = block;
    dev->size_bytes = size;
    return PLAT_OPENED;
}

// Repeats partial transfers until all bytes have moved, an error occurs, or 0 bytes come back at
// the end of the file. The count returned tells the caller how far it got.
static size_t transfer(int fd, void* buffer, size_t bytes, uint64_t offset, bool write) {
    size_t done = 0;
    while (done < bytes) {
        ssize_t n = write ? pwrite(fd, (const char*)buffer + done, bytes - done, (off_t)(offset + done))
                          : pread(fd, (char*)buffer + done, bytes - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    return done;
}

size_t plat_device_read(PlatformDevice* dev, void* buffer, size_t bytes, uint64_t offset) {
    return transfer((int)dev->handle, buffer, bytes, offset, false);
}

size_t plat_device_write(PlatformDevice* dev, const void* buffer, size_t bytes, uint64_t offset) {
    // The cast only lets writes share transfer's signature; on the write path the buffer is only
    // read.
    return transfer((int)dev->handle, const_cast<void*>(buffer), bytes, offset, true);
}

void plat_device_flush(PlatformDevice* dev) {
    if (dev->handle >= 0) fdatasync((int)dev->handle);
}

bool plat_device_range_is_hole(PlatformDevice* dev, uint64_t offset, uint64_t bytes) {
#ifdef SEEK_DATA
    if (dev->handle < 0 || dev->is_block_device || bytes == 0) return false;
    // Gives the first offset at or after offset that holds data.
    off_t next = lseek((int)dev->handle, (off_t)offset, SEEK_DATA);
    // No data at or after the offset: the rest of the file is a hole.
    if (next < 0) return errno == ENXIO && offset < dev->size_bytes;
    // For example, offset 4096 with 4096 bytes and the next data at 12288: since 12288 ≥ 8192, the
    // range is a hole.
    return (uint64_t)next >= offset + bytes;
#else
    (void)dev, (void)offset, (void)bytes;
    return false;
#endif
}

void plat_device_start_writeback(PlatformDevice* dev, uint64_t offset, size_t bytes) {
#ifdef SYNC_FILE_RANGE_WRITE
    if (dev->handle >= 0) sync_file_range((int)dev->handle, (off_t)offset, (off_t)bytes, SYNC_FILE_RANGE_WRITE);
#else
    (void)dev, (void)offset, (void)bytes;
#endif
}

void plat_device_close(PlatformDevice* dev, bool sync) {
    if (dev->handle < 0) return;
    // The data handle is synced and closed before lock_handle, so the lock lasts until the data is
    // on the medium.
    if (sync) fsync((int)dev->handle);
    close((int)dev->handle);
    dev->handle = -1;
    if (dev->lock_handle >= 0) close((int)dev->lock_handle);
    dev->lock_handle = -1;
}

void plat_open_failure_text(bool chinese, char* out, size_t out_bytes) {
    static const struct {
        int error;
        const char* text;
    } CHINESE[] = {
        {ENOENT, "没有那个文件或目录"},
        {EACCES, "权限不够"},
        {EPERM, "不允许的操作"},
        {EBUSY, "设备或资源忙"},
        {EROFS, "只读文件系统"},
        {EISDIR, "是一个目录"},
        {ENOTDIR, "路径中有一项不是目录"},
        {ENXIO, "没有那个设备或地址"},
        {ENODEV, "没有那个设备"},
        {ENAMETOOLONG, "文件名过长"},
        {ELOOP, "符号链接的层数过多"},
        {EMFILE, "打开的文件过多"},
        {EIO, "输入/输出错误"},
        {EINVAL, "无效的参数"},
        {NOT_A_MEDIUM, "既不是普通文件也不是块设备"},
    };
    // With no room at all, out is left untouched.
    if (out_bytes == 0) return;
    if (chinese) {
        for (const auto& c : CHINESE)
            if (c.error == open_error) {
                snprintf(out, out_bytes, "%s", c.text);
                return;
            }
        // Errors missing from the table still get their number and the system's own text.
        snprintf(out, out_bytes, "系统错误 %d (%s)", open_error, strerror(open_error));
        return;
    }
    snprintf(out, out_bytes, "%s",
             open_error == NOT_A_MEDIUM ? "it is neither a regular file nor a block device" : strerror(open_error));
}

bool plat_stream_open(const char* path, bool read_only, PlatformStream* s) {
    return plat_stream_open_locked(path, read_only, PLAT_LOCK_NONE, 0, s) == PLAT_OPENED;
}

PlatformOpenResult plat_stream_open_locked(const char* path, bool read_only, PlatformLock lock, uint32_t wait_ms,
                                           PlatformStream* s) {
    s->file = nullptr;
    // "r+b" opens only an existing file, so a missing image fails rather than being created.
    FILE* f = fopen(path, read_only ? "rb" : "r+b");
    if (!f) return open_failed(errno);
    struct stat st;
    // Streams take regular files only; a block device gets NOT_A_MEDIUM here.
    int error = fstat(fileno(f), &st) != 0 ? errno : !S_ISREG(st.st_mode) ? NOT_A_MEDIUM : 0;
    if (error != 0) {
        fclose(f);
        return open_failed(error);
    }
    if (lock != PLAT_LOCK_NONE) {
        PlatformOpenResult held = lock_descriptor(fileno(f), lock == PLAT_LOCK_EXCLUSIVE, wait_ms);
        if (held != PLAT_OPENED) {
            fclose(f);
            return held;
        }
    }
    s->file = f;
    // Taken once at open; later writes that extend the file do not update it.
    s->size_bytes = (uint64_t)st.st_size;
    return PLAT_OPENED;
}

size_t plat_stream_read(PlatformStream* s, void* buffer, size_t bytes, uint64_t offset) {
    FILE* f = (FILE*)s->file;
    // Every transfer seeks first, so none relies on where the previous one left the stream.
    if (fseeko(f, (off_t)offset, SEEK_SET) != 0) return 0;
    size_t n = fread(buffer, 1, bytes, f);
    fflush(f);
    return n;
}

size_t plat_stream_write(PlatformStream* s, const void* buffer, size_t bytes, uint64_t offset) {
    FILE* f = (FILE*)s->file;
    if (fseeko(f, (off_t)offset, SEEK_SET) != 0) return 0;
    size_t n = fwrite(buffer, 1, bytes, f);
    // A failed flush reports 0 bytes even though fwrite counted them, since they may not have
    // reached the file.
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
    // fflush first: fsync only sees what has left the stdio buffer.
    if (sync) fsync(fileno(f));
    fclose(f);
    s->file = nullptr;
}

intptr_t plat_file_create(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd < 0 ? -1 : fd;
}

bool plat_file_write(intptr_t file, const void* data, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        ssize_t n = write((int)file, (const char*)data + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that moves nothing counts as failure, which keeps the loop from spinning.
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

void plat_file_close(intptr_t file) {
    if (file >= 0) close((int)file);
}

bool plat_make_folder(const char* path) {
    if (mkdir(path, 0755) == 0) return true;
    struct stat st;
    // EEXIST also comes for a file of that name, so stat confirms it is a folder.
    return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

PlatformPathKind plat_path_kind(const char* path) {
    struct stat st;
    // stat follows links, so a link to nothing reads as missing.
    if (stat(path, &st) != 0) return PLAT_PATH_MISSING;
    if (S_ISREG(st.st_mode)) return PLAT_PATH_FILE;
    if (S_ISDIR(st.st_mode)) return PLAT_PATH_FOLDER;
    return PLAT_PATH_OTHER;
}

bool plat_input_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool plat_console_is_gbk() {
    // The empty name takes the locale from the environment, so CODESET is the user's. It also
    // leaves LC_CTYPE set that way for the rest of the program.
    setlocale(LC_CTYPE, "");
    const char* cs = nl_langinfo(CODESET);
    return cs && (strcasecmp(cs, "GBK") == 0 || strcasecmp(cs, "GB2312") == 0 ||
                  strcasecmp(cs, "GB18030") == 0 || strcasecmp(cs, "CP936") == 0);
}

FILE* plat_fopen(const char* path, const char* mode) { return fopen(path, mode); }

// For example, letter Z gives "Z.img".
void plat_drive_path(char letter, char* out, size_t out_bytes) { snprintf(out, out_bytes, "%c.img", letter); }

bool plat_calendar(int64_t seconds, bool utc, struct tm* out) {
    time_t t = (time_t)seconds;
    return (utc ? gmtime_r(&t, out) : localtime_r(&t, out)) != nullptr;
}

bool plat_local_seconds(const struct tm* fields, int64_t* seconds) {
    // The fields read as UTC, less the zone's offset there, and again less
    // the offset at the moment found (summer time may begin between). The
    // zone is read through localtime_r, which keeps what the last tzset
    // read; mktime would look at the zone's file again on every call.
    struct tm t = *fields;
    // timegm sets tm_wday on success. A −1 result with tm_wday changed is therefore the real
    // moment one second before 1970, not an error.
    t.tm_wday = -1;
    time_t guess = timegm(&t);
    if (guess == (time_t)-1 && t.tm_wday == -1) return false;
    // The same few times come back again and again (a tree unpacked at one
    // moment, the stamps of one copy): the answers for recent ones are
    // kept, with the names and offset of the zone they were worked out in
    // (a tzset that reads another zone changes those).
    struct Known {
        time_t guess;
        long zone;
        const char* names[2];
        int64_t seconds;
        bool set;
    };
    // thread_local gives each thread its own table, so no lock is needed.
    static thread_local Known known[64];
    // The top 6 bits of the product pick one of the 64 entries.
    Known& k = known[((uint64_t)guess * 0x9E3779B97F4A7C15ull) >> 58];
    if (k.set && k.guess == guess && k.zone == timezone && k.names[0] == tzname[0] && k.names[1] == tzname[1]) {
        *seconds = k.seconds;
        return true;
    }
    auto offset_at = [](time_t when, long& offset) {
        struct tm local;
        if (localtime_r(&when, &local) == nullptr) return false;
        // tm_gmtoff is seconds east of UTC.
        offset = local.tm_gmtoff;
        return true;
    };
    long first, second;
    // For example, in a zone at +7200 both lookups give 7200, so the result is guess − 7200. If
    // the offset at guess is 3600 but at guess − 3600 it is already 7200, the second offset wins.
    if (!offset_at(guess, first) || !offset_at(guess - first, second)) return false;
    *seconds = (int64_t)guess - second;
    k = Known{guess, timezone, {tzname[0], tzname[1]}, *seconds, true};
    return true;
}

void plat_clock(int64_t* seconds, uint32_t* nanoseconds) {
    struct timespec now;
    // Wall-clock time, unlike the monotonic clock used for lock waits.
    clock_gettime(CLOCK_REALTIME, &now);
    *seconds = (int64_t)now.tv_sec;
    *nanoseconds = (uint32_t)now.tv_nsec;
}
