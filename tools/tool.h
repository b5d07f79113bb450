// The image tool: shared declarations of its parts.
//
// The tool reaches volumes only through the public File API, the disk layer's
// attach and partition-table calls, and the name conversions and checks; the
// volume of IMAGE (or of its chosen partition) is always disk 0, drive C.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "api/fs.h"

namespace tool {

// Sectors are 512 bytes everywhere.
constexpr uint32_t SECTOR_BYTES = 512;

// Exit statuses.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Files of 4 GiB or more do not fit in a FAT entry's 32-bit size; exFAT
// holds any file its volume has room for.
constexpr uint64_t FAT_FILE_LIMIT = 4ull << 30;
// Copies larger than this show a progress bar on a terminal.
constexpr uint64_t PROGRESS_THRESHOLD = 4ull << 20;
// One transfer: the size of a handle's buffer.
constexpr uint32_t CHUNK_BYTES = 1u << 20;
// Longest name a folder entry holds, in UTF-16 units.
constexpr size_t NAME_UNITS_MAX = 255;
// Why the library cannot reach a path: the part after the root holds at
// most 255 UTF-16 units, whatever the script.
constexpr const char* PATH_LIMIT_REASON = "the path passes the path limit of 255 UTF-16 units";
// Library path texts, terminator included; longer paths are refused by the
// library's own length check long before this.
constexpr size_t PATH_UNITS_MAX = 1024;

// ---------------------------------------------------------------------------
// Command line (trifat.cpp)

// The -o options of mount.
struct MountOptions {
    bool read_only = false;             // ro
    bool allow_other = false;           // allow_other: every user may use the mount
    int64_t uid = -1, gid = -1;         // owner shown for every entry; -1: the mounting user
    int32_t fmask = -1, dmask = -1;     // permission bits files and folders leave out; -1: umask
    int32_t umask = -1;                 // both masks; -1: the mounting process's umask
};

struct Args {
    std::string command;
    std::vector<std::string> operands;  // IMAGE first
    bool recursive = false;             // -r / -R (attrib: -R, -/)
    bool keep_times = false;            // put, get: -p
    std::string clash;                  // put, format: --clash
    size_t literal_from = SIZE_MAX;     // operands from this one on came after "--"
    bool long_form = false;             // -l
    bool json = false;                  // --json
    std::string type;                   // --type
    std::string size;                   // --size
    std::string from;                   // --from
    std::string serial;                 // --serial
    std::string label;                  // --label
    std::string cluster_size;           // --cluster-size
    unsigned partition = 0;             // --partition N (1-based); 0 = the first FAT or exFAT one
    bool read_only = false;             // --read-only
    bool sync = false;                  // --sync: an image file reaches its disk before the command ends
    unsigned wait_seconds = 2;          // --wait: how long to wait for another program's lock
    bool foreground = false;            // mount: -f
    MountOptions mount;                 // mount: -o
};

// The tool's standard output, where its data goes (listings, JSON, file
// contents). The library's own console lines are kept out of it.
FILE* data_out();

// Prints "trifat: message" and the command's usage on stderr; returns EXIT_USAGE.
int usage_error(const std::string& command, const std::string& message);

// ---------------------------------------------------------------------------
// Reporting (report.cpp)

// The sentence for a result code of the File API.
const char* result_text(uint32_t code);
// "trifat: what: reason" on stderr; returns EXIT_FAILED.
int fail(const std::string& what, const std::string& reason);
int fail_code(const std::string& what, uint32_t code);

// ---------------------------------------------------------------------------
// The volume (volume.cpp)

// A path inside the volume: its components, UTF-8.
struct VolumePath {
    // Each component preceded by a NUL, which no name can hold: one string
    // per path keeps listings of many thousands of entries small.
    std::string joined;
    bool is_root() const { return joined.empty(); }
    // "/a/b", "/" for the root.
    std::string display() const;
    // "C:\a\b" as library text, terminator included; empty when a name does
    // not convert.
    std::u16string library() const;
    VolumePath child(const std::string& name) const;
    VolumePath parent() const;
    std::string name() const { return joined.substr(joined.rfind('\0') + 1); }
    void push(const std::string& name) { (joined += '\0') += name; }
    void pop() { joined.erase(is_root() ? 0 : joined.rfind('\0')); }
};

// Splits a command-line path ("/a/b", "\a\b", "C:\a\b", "a/b"); false with a
// reason when it cannot name an entry of volume C.
bool parse_volume_path(const std::string& text, VolumePath& out, std::string& reason);
// A name that can be stored: converts to UTF-16 and has 1 to 255 units; false
// with a reason otherwise.
bool check_entry_name(const std::string& name, std::string& reason);

// Library text from UTF-8, and back.
bool to_library(const std::string& utf8, std::u16string& out);
std::string from_library(const uint16_t* text);
inline const uint16_t* lib(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

struct VolumeLayout {
    uint8_t kind;                // FS_KIND_*
    uint64_t sectors;            // capacity of the volume
    uint32_t cluster_bytes;
    uint32_t clusters;
    uint64_t free_bytes;
};

const char* kind_name(uint8_t kind);

// ---------------------------------------------------------------------------
// The medium and its partitions (medium.cpp)

// The run of the medium a command works on: the whole medium, or one
// partition of its table.
struct MediumRange {
    bool partitioned = false;
    unsigned index = 0;         // partition number, 1-based
    uint64_t first_sector = 0;
    uint64_t sectors = 0;       // 0: to the end of the medium
};

// How a command holds IMAGE for its whole run: for reading, under a shared
// lock that other readers share, or for writing, under an exclusive lock and
// only while no volume the system serves lives on it; another program's
// lock is waited for wait_seconds.
struct Access {
    bool write;
    unsigned wait_seconds;
};

// Attaches IMAGE at disk 0 as access says and chooses the run to work on:
// with --partition N that partition, else on a partitioned medium the first
// partition that holds a FAT or exFAT volume (or, failing that, the first of
// a FAT or exFAT type), else the whole medium. Disk 0 is left narrowed to
// that run; false with the reason printed and nothing attached.
bool choose_range(const std::string& image, unsigned partition, const Access& access, MediumRange& out);
// Attaches the chosen run at disk 0 unless choose_range left it there; false
// with the reason printed.
bool attach_range(const std::string& image, const MediumRange& range, const Access& access);
// Detaches disk 0 (syncing it) and with it the lock.
void release_medium();
// "image", "device" or "partition": what holds the volume, for messages.
std::string medium_noun();
// True when a host file is the medium itself (the same file or device).
bool is_the_image(const std::string& host);

// Attaches IMAGE (or the partition a.partition chooses) at disk 0, read-only
// when asked or when a.read_only, and mounts it. On failure prints the
// reason and returns false.
bool open_volume(const Args& a, bool read_only);
// Syncs and detaches the image.
void close_volume();
// Layout and free space of the mounted volume; false (with the reason printed
// for `what`) when the volume cannot be served.
bool volume_layout(VolumeLayout& out, const std::string& what);
// The kind (FS_KIND_*) of the mounted volume; FS_KIND_FAT32 when it cannot
// be told.
uint8_t kind_of_volume();
// Label (UTF-8) and serial of the mounted volume; false when unknown.
bool volume_label(std::string& label, uint32_t& serial);
// Entries the root folder holds at most when it is a fixed region (FAT12 and
// FAT16); 0 otherwise.
uint32_t fixed_root_entries();

// True when the library can reach path: its text fits the path limit.
bool path_reachable(const VolumePath& path);
// fail_code for an operation on path; a full fixed root is named as such
// (report.cpp).
int fail_at(const VolumePath& path, uint32_t code);

// One entry of a folder.
struct Entry {
    std::string name;   // last name, UTF-8
    VolumePath path;
    bool folder;
    uint8_t attr;
    uint64_t size;
    FsEntryDetails info;
};

// True when the library's clock is fixed (SOURCE_DATE_EPOCH): times are then
// placed on the calendar in UTC.
bool clock_in_utc();

enum class Kind { missing, file, folder };
// What path names; fills entry when it exists. The root is a folder. code
// receives the library's result when the path could not be resolved.
Kind look_up(const VolumePath& path, Entry* entry = nullptr, uint8_t* code = nullptr);
// An entry of a folder that no operation may take: its path passes the path
// limit, or the volume is damaged there (the folder's chain is cut, a set
// fails its checksum, two entries have one name, a name no entry may have).
struct Skipped {
    VolumePath path;
    std::string why;
};
// The entries of a folder in the library's order ("." and "..", and volume
// labels, left out). Entries that cannot be reached go to skipped instead.
// false when the folder cannot be listed at all; code then holds the result.
bool list_folder(const VolumePath& folder, std::vector<Entry>& out, std::vector<Skipped>& skipped, uint8_t& code);
// Names a skipped entry on stderr: "PATH: why; " + outcome.
void report_skipped(const Skipped& s, const char* outcome);
// A name as it can be shown on a terminal: control characters as \xNN.
std::string printable(const std::string& name);

// ---------------------------------------------------------------------------
// JSON and text forms of entries (json.cpp)

std::string json_string(const std::string& text);
std::string json_entry(const Entry& e);
std::string mtime_text(const FsTime& t);         // "YYYY-MM-DDTHH:MM:SS"
// "YYYY-MM-DD HH:MM:SS.cc", and the zone the stamp was written in when it
// names one ("YYYY-MM-DD HH:MM:SS.cc, written at UTC+09:00").
std::string stamp_text(const FsTime& t);
std::string attr_text(uint8_t attr);            // "da-hs" style
// The attribute bits an owner sets, as the attrib command shows them: A, S,
// H and R in their columns ("  A  SHR").
std::string attrib_columns(uint8_t attr);
// Reads attribute letters (A, S, H, R in any order and case) into their
// bits; false for any other character.
bool parse_attrib_letters(const std::string& letters, uint8_t& bits);

// ---------------------------------------------------------------------------
// Sizes (size.cpp)

// "64M", "1G", "4096s", "1048576": bytes. false when malformed or too large.
bool parse_size(const std::string& text, uint64_t& bytes);
// A volume serial: 1 to 8 hex digits or XXXX-XXXX. false with the reason.
bool parse_serial(const std::string& text, uint32_t& serial, std::string& reason);
// "64 MiB", "2.1 MiB": a size for messages, to the nearest tenth of its unit.
std::string size_text(uint64_t bytes);

// ---------------------------------------------------------------------------
// Progress bar on stderr (progress.cpp)

struct Progress {
    bool active = false;
    uint64_t total = 0;
    uint64_t done = 0;
    int last_shown = -1;
    std::string label;
};
void progress_start(Progress& p, const std::string& label, uint64_t total);
void progress_add(Progress& p, uint64_t bytes);
void progress_end(Progress& p);

// ---------------------------------------------------------------------------
// Copies between host and volume (copy.cpp)

// One step of a copy into the volume, planned before anything is written.
struct PutStep {
    std::string host;
    VolumePath target;
    bool folder;            // make the folder (unless it exists), else copy the file
    bool exists;            // the target is there already: a folder to fill, a file to replace
    uint64_t bytes;         // the file's size, or a new folder's entry bytes
    uint64_t replaced;      // size of the file the copy replaces
    int64_t modified;       // the host entry's modification time (seconds since 1970)
    uint32_t modified_ns;   // and the nanoseconds after them
    bool clears_file = false;  // a folder that takes the place of a file (--clash replace)
};
// A deque, so that a plan of many thousands of steps grows without the copy
// (and the doubled peak) a vector's growth makes.
using PutPlan = std::deque<PutStep>;

// What a copy into the volume does with a name that clashes: a host name
// that differs from a sibling's only in case (the volume holds them as one
// entry), or a file where the volume holds a folder of that name (or the
// other way round).
enum class Clash {
    refuse,   // the whole copy is refused before anything is written
    skip,     // the later entry is left out
    rename,   // the later entry takes NAME~N.EXT, a name the folder does not hold
    replace,  // the later entry takes the place of the earlier one (a file
              // in the volume included; a folder in the volume is not replaced)
};

// How a copy into the volume is checked.
struct PutCheck {
    uint8_t kind;           // FS_KIND_* of the volume
    bool look_up;           // compare with what the volume holds (false: it is empty)
    bool skip_image;        // leave out the image itself (else it is refused)
    Clash clash = Clash::refuse;
};

// Plans the copy of a host file or folder (with everything below it) to
// target, checking every name and path, the file sizes, and what the volume
// already holds there; false (reason printed) at the first problem, with
// nothing written. Symbolic links below host are followed when they lead
// into the tree being copied; others are named on stderr and left out
// (skipped_some set).
bool plan_put(const std::string& host, const VolumePath& target, const PutCheck& check, PutPlan& steps,
              bool& skipped_some);
// Refuses (reason printed) a plan that would not fit in the free space, the
// files it replaces counted as freed.
bool plan_fits(const PutPlan& steps, const VolumeLayout& layout, const std::string& what);
// Carries a plan out; false (reason printed) at the first failure. With
// keep_times every entry takes its host entry's modification time (folders
// once everything in them is written); else the clock's.
bool run_put(const PutPlan& steps, bool keep_times = false);

// Copies out of the volume: a file to a host path, or a folder (made when
// missing) with everything below it. Entries that cannot be reached or are
// damaged (and their copies, when one would take a host name another has
// taken) are named on stderr and left out (skipped_some set); the rest is
// copied. false (reason printed) when a check fails, before anything is
// written, or when a copy fails.
// With keep_times every copy (folders too) takes its entry's modification
// time.
bool get_entries(const std::vector<Entry>& entries, const std::vector<std::string>& hosts, bool& skipped_some,
                 bool keep_times = false);
// The modification time of an entry, as the moment the library reads it: a
// stamp without a zone read in UTC while the clock is fixed
// (SOURCE_DATE_EPOCH), else in local time, as the library places the times
// it writes.
const FsTime& entry_modified(const FsEntryDetails& info);
// Writes a volume file to stdout.
bool cat_file(const Entry& entry);
// A name as the volume compares names: two names with one key are one entry.
std::u16string name_key(const std::string& name);
// Host folder entries in sorted byte order of their names.
std::vector<std::string> sorted_names(const std::string& folder);

// ---------------------------------------------------------------------------
// Commands (commands.cpp); each returns the exit status.

int cmd_format(const Args& a);
int cmd_info(const Args& a);
int cmd_label(const Args& a);
int cmd_ls(const Args& a);
int cmd_stat(const Args& a);
int cmd_put(const Args& a);
int cmd_get(const Args& a);
int cmd_cat(const Args& a);
int cmd_mkdir(const Args& a);
int cmd_rm(const Args& a);
int cmd_rmdir(const Args& a);
int cmd_mv(const Args& a);
int cmd_attrib(const Args& a);
int cmd_mount(const Args& a);
int cmd_check(const Args& a);
// Reads one -o value of mount, a comma list, into out; false with the
// reason for an option it does not know or a bad value (mount.cpp).
bool parse_mount_options(const std::string& text, MountOptions& out, std::string& reason);

}  // namespace tool
