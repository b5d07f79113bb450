// The image tool's host side: files, folders and streams of the machine it
// runs on. Every system call of the tool is behind these functions, in
// host_posix.cpp or host_win32.cpp. Host paths are UTF-8 on every platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#ifndef _WIN32
#include <functional>
#include <thread>
#endif

namespace tool {

enum class HostKind {
    missing,  // nothing of that name
    unknown,  // it could not be looked at (reason says why)
    file,     // a regular file
    folder,
    device,   // a block device, or a volume or disk device on Windows
    other,    // a pipe, a character device, a socket
};

// What makes a host file itself, whatever path reaches it.
struct HostId {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool device = false;  // a device: index names the device itself
    bool operator==(const HostId& o) const { return volume == o.volume && index == o.index && device == o.device; }
};

struct HostStat {
    HostKind kind = HostKind::missing;
    uint64_t size = 0;   // bytes of a regular file
    int64_t modified = 0;  // modification time, whole seconds since 1970
    uint32_t modified_ns = 0;  // and the nanoseconds after them
    HostId id;
    std::string reason;  // why it is missing or unknown
};

// What a path names, links followed.
HostStat host_stat(const std::string& path);
// What an open stream is.
HostStat host_stat_stream(FILE* stream);
// True when the program may read the path (a folder: read and enter it),
// and also write it when write is set; otherwise false with the reason.
bool host_may_access(const std::string& path, bool folder, bool write, std::string& reason);

// The names in a folder, "." and ".." left out, in the system's order.
std::vector<std::string> host_list_folder(const std::string& folder);
// Makes a folder; false with the reason.
bool host_make_folder(const std::string& path, std::string& reason);
// Creates a new file of `bytes` zero bytes (sparse where the system can);
// fails when something of that name exists.
bool host_create_sized(const std::string& path, uint64_t bytes, std::string& reason);
// Sets the size of an existing file.
bool host_resize(const std::string& path, uint64_t bytes, std::string& reason);
// Moves a stream to a 64-bit offset (past the end too: what is skipped reads
// as zeros, a hole where the system keeps sparse files); false on failure.
bool host_seek(FILE* stream, uint64_t offset);
// Where the next data of a file opened for reading lies at or after offset:
// the bytes between are a hole of a sparse file, zeros. offset itself when
// the system cannot tell; the file's size when only a hole follows. The
// stream must be moved (host_seek) before it is read again.
uint64_t host_next_data(FILE* stream, uint64_t offset, uint64_t size);
// Removes a file; quiet when it is gone already.
void host_remove(const std::string& path);
// Sets the modification time of a file or folder (seconds since 1970 and
// the nanoseconds after them, as far as the system keeps them), leaving its
// access time; false with the reason.
bool host_set_modified(const std::string& path, int64_t seconds, uint32_t nanoseconds, std::string& reason);
// Gives a file a new name, replacing a file of that name.
bool host_rename(const std::string& from, const std::string& to, std::string& reason);

// Opens a file as a binary stream with fopen's modes; null with the reason.
FILE* host_open(const std::string& path, const char* mode, std::string& reason);
// Creates a new, unique file in folder for a copy that is to replace the
// file `like` (empty: a new file); the copy takes like's permissions where
// the system keeps them. The stream is open for writing; temp receives its
// path.
// temp may also be left empty: the file then has no name until
// host_finish_beside gives it one.
FILE* host_create_beside(const std::string& folder, const std::string& like, std::string& temp, std::string& reason);
// Ends a copy made by host_create_beside: with keep, gives the file size
// bytes (unless size is UINT64_MAX) and the name target, replacing a file of
// that name; without keep, or when that fails, the copy goes. The stream is
// closed either way. False with the reason when a kept copy could not be
// completed.
bool host_finish_beside(FILE* out, const std::string& temp, const std::string& target, bool keep, uint64_t size,
                        std::string& reason);
// Where a link leads; the path itself when it is no link or cannot be told.
std::string host_final_path(const std::string& path);
// True when the path itself is a symbolic link (or a Windows reparse point).
bool host_is_link(const std::string& path);
// A host file name as the host compares names: two names with one key name
// one file (letters fold on Windows).
std::string host_name_key(const std::string& name);

// True for a character that ends a component of a host path ('/', and '\'
// on Windows).
bool host_is_separator(char c);
// The current folder; empty when it cannot be told.
std::string host_current_folder();
// A folder for scratch files (TMPDIR, or the system's own).
std::string host_temp_folder();
// A number that tells this process from others running at the same time.
unsigned host_process_number();
// From here on Ctrl-C, SIGTERM and SIGHUP (on Windows the console's Ctrl-C,
// Ctrl-Break and close events) no longer end the program: they are noted,
// and the command stops at its next safe point.
void host_catch_interrupts();
// 0, or the number of the first signal caught (SIGINT 2, SIGTERM 15, SIGHUP
// 1; a console's close event counts as SIGHUP, Ctrl-Break as SIGINT).
int host_interrupt();
#ifndef _WIN32
// The mount's, on POSIX systems only: a thread running body that takes
// none of the process's signals (they reach the threads that were there
// before it), and a wait of up to milliseconds for a descriptor to have
// something to read (true when it has, or is at its end).
std::thread host_start_thread(std::function<void()> body);
bool host_wait_readable(int descriptor, int milliseconds);
// Hands the pages of freed memory back to the system.
void host_return_free_memory();
#endif
// True when standard error goes to a terminal.
bool host_stderr_is_terminal();
// Seconds since 1970 of a calendar moment, read in UTC or in local time.
int64_t host_calendar_seconds(int year, int month, int day, int hour, int minute, int second, bool utc);
// The user and group the program runs as (0 where the system has none).
uint32_t host_user_id();
uint32_t host_group_id();
// The permission bits new files leave out (the umask); 0 where the system
// has none.
uint32_t host_creation_mask();
// Why writing a medium now would harm a volume the system serves from it: a
// block device, or one of its partitions, in the mount table; an image file
// behind a loop device that is; a block device another program holds open
// for writing (a FUSE driver, whatever its mount table entry says). False
// when none of these is seen or the system cannot tell.
bool host_medium_in_use(const std::string& path, std::string& reason);
// Makes standard output carry bytes as they are (Windows would turn each
// "\n" into "\r\n").
void host_binary_stdout();

// The program's arguments in UTF-8. On Windows they are taken from the UTF-16
// command line (argv holds them in the ANSI code page there); elsewhere argv
// is returned as it is. The texts live as long as the program.
char** host_utf8_arguments(int argc, char** argv, int* out_argc);

}  // namespace tool
