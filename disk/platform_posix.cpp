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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

bool plat_device_open(const char* path, bool read_only, PlatformDevice* dev) {
    dev->handle = -1;
    int fd = open(path, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    uint64_t size = 0;
    bool block = S_ISBLK(st.st_mode);
    if (block) {
        if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
    } else if (S_ISREG(st.st_mode)) {
        size = (uint64_t)st.st_size;
    } else {
        close(fd);
        return false;
    }
    dev->handle = fd;
    dev->is_block_device = block;
    dev->size_bytes = size;
    return true;
}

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
    return transfer((int)dev->handle, const_cast<void*>(buffer), bytes, offset, true);
}

void plat_device_flush(PlatformDevice* dev) {
    if (dev->handle >= 0) fdatasync((int)dev->handle);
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
    if (sync) fsync((int)dev->handle);
    close((int)dev->handle);
    dev->handle = -1;
}

bool plat_stream_open(const char* path, bool read_only, PlatformStream* s) {
    s->file = nullptr;
    FILE* f = fopen(path, read_only ? "rb" : "r+b");
    if (!f) return false;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);
        return false;
    }
    s->file = f;
    s->size_bytes = (uint64_t)st.st_size;
    return true;
}

size_t plat_stream_read(PlatformStream* s, void* buffer, size_t bytes, uint64_t offset) {
    FILE* f = (FILE*)s->file;
    if (fseeko(f, (off_t)offset, SEEK_SET) != 0) return 0;
    size_t n = fread(buffer, 1, bytes, f);
    fflush(f);
    return n;
}

size_t plat_stream_write(PlatformStream* s, const void* buffer, size_t bytes, uint64_t offset) {
    FILE* f = (FILE*)s->file;
    if (fseeko(f, (off_t)offset, SEEK_SET) != 0) return 0;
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
    return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

PlatformPathKind plat_path_kind(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return PLAT_PATH_MISSING;
    if (S_ISREG(st.st_mode)) return PLAT_PATH_FILE;
    if (S_ISDIR(st.st_mode)) return PLAT_PATH_FOLDER;
    return PLAT_PATH_OTHER;
}

bool plat_input_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool plat_console_is_gbk() {
    setlocale(LC_CTYPE, "");
    const char* cs = nl_langinfo(CODESET);
    return cs && (strcasecmp(cs, "GBK") == 0 || strcasecmp(cs, "GB2312") == 0 ||
                  strcasecmp(cs, "GB18030") == 0 || strcasecmp(cs, "CP936") == 0);
}

FILE* plat_fopen(const char* path, const char* mode) { return fopen(path, mode); }

void plat_drive_path(char letter, char* out, size_t out_bytes) { snprintf(out, out_bytes, "%c.img", letter); }

bool plat_calendar(int64_t seconds, bool utc, struct tm* out) {
    time_t t = (time_t)seconds;
    return (utc ? gmtime_r(&t, out) : localtime_r(&t, out)) != nullptr;
}
