// The operating-system layer: every call into the host OS goes through here.
// The POSIX backend is platform_posix.cpp; a Windows backend sits beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// An open raw device or image file reached with positioned transfers.
struct PlatformDevice {
    intptr_t handle;        // -1 when closed
    bool is_block_device;   // a real device: flush around every transfer
    uint64_t size_bytes;    // size of the medium
    intptr_t lock_handle = -1;  // where the lock is held, when not on handle
};

// Opens a block device (a volume device on Windows) or an existing regular
// file for reading and writing, or for reading only. A block device opened
// for writing is held alone: on Linux the open fails (EBUSY) while the kernel
// has it mounted or another program holds it so.
bool plat_device_open(const char* path, bool read_only, PlatformDevice* dev);
// Reads or writes bytes at a 64-bit offset; returns the bytes moved (short on
// error or at the end of the medium).
size_t plat_device_read(PlatformDevice* dev, void* buffer, size_t bytes, uint64_t offset);
size_t plat_device_write(PlatformDevice* dev, const void* buffer, size_t bytes, uint64_t offset);
// Flushes what the device holds to the medium.
void plat_device_flush(PlatformDevice* dev);
// True when the system tells that a range of an image file holds no data
// (a hole of a sparse file, which reads as zeros); false when it holds some
// or the system cannot tell (block devices, systems without the query).
bool plat_device_range_is_hole(PlatformDevice* dev, uint64_t offset, uint64_t bytes);
// Starts writing a range just written out to the medium without waiting for
// it, so that a sync that follows has less left to do; a hint only.
void plat_device_start_writeback(PlatformDevice* dev, uint64_t offset, size_t bytes);
// Closes the device; with sync, what it holds reaches the medium first.
void plat_device_close(PlatformDevice* dev, bool sync = true);

// Locks of a medium between programs: readers share one, a writer holds it
// alone. They are advisory (flock on POSIX, LockFileEx on Windows): programs
// that take them wait for each other. A lock lasts until its medium is closed.
enum PlatformLock { PLAT_LOCK_NONE, PLAT_LOCK_SHARED, PLAT_LOCK_EXCLUSIVE };
enum PlatformOpenResult {
    PLAT_OPENED,
    PLAT_OPEN_FAILED,      // the reason: plat_open_failure_text
    PLAT_HELD_BY_READERS,  // other programs hold shared locks (they read it)
    PLAT_HELD_BY_WRITER    // another program holds an exclusive lock (it writes it)
};
// plat_device_open that also takes a lock, waiting up to wait_ms for
// programs whose locks conflict. The lock is taken before a block device is
// held alone, so that a second writer waits for the first rather than
// failing at once. A medium whose file system keeps no locks opens as if it
// did not take any.
PlatformOpenResult plat_device_open_locked(const char* path, bool read_only, PlatformLock lock, uint32_t wait_ms,
                                           PlatformDevice* dev);

// Why the last plat_device_open or plat_stream_open failed, as a short UTF-8
// text: the system's reason in Chinese (the stress driver's language) or in
// English (the tool's).
void plat_open_failure_text(bool chinese, char* out, size_t out_bytes);

// An image file reached through a buffered stream (disk 1).
struct PlatformStream {
    void* file;             // FILE*, null when closed
    uint64_t size_bytes;
};

bool plat_stream_open(const char* path, bool read_only, PlatformStream* s);
// plat_device_open_locked for an image reached through a stream.
PlatformOpenResult plat_stream_open_locked(const char* path, bool read_only, PlatformLock lock, uint32_t wait_ms,
                                           PlatformStream* s);
size_t plat_stream_read(PlatformStream* s, void* buffer, size_t bytes, uint64_t offset);
size_t plat_stream_write(PlatformStream* s, const void* buffer, size_t bytes, uint64_t offset);
void plat_stream_flush(PlatformStream* s);
void plat_stream_close(PlatformStream* s, bool sync = true);

// Host files of the console programs. Names are UTF-8 on every platform; the
// Windows backend hands them to the system as UTF-16.
intptr_t plat_file_create(const char* path);    // create or truncate; -1 on failure
bool plat_file_write(intptr_t file, const void* data, size_t bytes);
void plat_file_close(intptr_t file);
bool plat_make_folder(const char* path);         // true when it exists afterwards
// What a host path names (links followed).
enum PlatformPathKind { PLAT_PATH_MISSING, PLAT_PATH_FILE, PLAT_PATH_FOLDER, PLAT_PATH_OTHER };
PlatformPathKind plat_path_kind(const char* path);
// True when standard input is an interactive terminal (someone can press a key).
bool plat_input_is_terminal();
// True when the console speaks GBK rather than UTF-8: from the locale, or on
// Windows from the console's output code page (UTF-8 only when it is 65001).
bool plat_console_is_gbk();
// Opens a host file as a stream with fopen's modes; null on failure.
FILE* plat_fopen(const char* path, const char* mode);

// The medium a drive letter of the console dialogue names when nothing else
// is said: the drive's own volume device on Windows ("\\.\Z:"), the image
// file "Z.img" in the current folder elsewhere.
void plat_drive_path(char letter, char* out, size_t out_bytes);

// Calendar fields of a moment in UTC or in local time; false when the
// system cannot tell them.
bool plat_calendar(int64_t seconds, bool utc, struct tm* out);
// The moment (seconds since 1970) that calendar fields of local time name;
// false when the system cannot tell. tm_isdst is taken as given (-1: the
// system decides).
bool plat_local_seconds(const struct tm* fields, int64_t* seconds);
// The system clock: seconds since 1970 and the nanoseconds past them.
void plat_clock(int64_t* seconds, uint32_t* nanoseconds);
