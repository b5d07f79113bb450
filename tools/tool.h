// The image tool: shared declarations of its parts.
//
// The tool reaches volumes only through the public File API, disk_attach and
// the name conversions; the volume of IMAGE is always disk 0, drive C.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "api/fs.h"

namespace tool {

// Exit statuses.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Files of 4 GiB or more do not fit in a FAT entry's 32-bit size.
constexpr uint64_t FAT_FILE_LIMIT = 4ull << 30;
// Copies larger than this show a progress bar on a terminal.
constexpr uint64_t PROGRESS_THRESHOLD = 4ull << 20;
// One transfer: the size of a handle's buffer.
constexpr uint32_t CHUNK_BYTES = 1u << 20;
// Longest name a folder entry holds, in UTF-16 units.
constexpr size_t NAME_UNITS_MAX = 255;
// Library path texts, terminator included; longer paths are refused by the
// library's own length check long before this.
constexpr size_t PATH_UNITS_MAX = 1024;

// ---------------------------------------------------------------------------
// Command line (trifat.cpp)

struct Args {
    std::string command;
    std::vector<std::string> operands;  // IMAGE first
    bool recursive = false;             // -r / -R
    bool long_form = false;             // -l
    bool json = false;                  // --json
    std::string type;                   // --type
    std::string size;                   // --size
    std::string from;                   // --from
    std::string serial;                 // --serial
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
    std::vector<std::string> parts;
    bool is_root() const { return parts.empty(); }
    // "/a/b", "/" for the root.
    std::string display() const;
    // "C:\a\b" as library text, terminator included; empty when a name does
    // not convert.
    std::u16string library() const;
    VolumePath child(const std::string& name) const;
    VolumePath parent() const;
    std::string name() const { return parts.empty() ? std::string() : parts.back(); }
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

// Attaches IMAGE at disk 0 and mounts it. On failure prints the reason and
// returns false. Only a command that reads nothing but the layout may pass
// layout_only: exFAT volumes serve no more than that yet.
bool open_volume(const std::string& image, bool layout_only = false);
// Syncs and detaches the image.
void close_volume();
// Layout and free space of the mounted volume; false (with the reason printed
// for `what`) when the volume cannot be served.
bool volume_layout(VolumeLayout& out, const std::string& what);

// One entry of a folder.
struct Entry {
    std::string name;   // last name, UTF-8
    VolumePath path;
    bool folder;
    uint8_t attr;
    uint32_t size;
    EntryInfo info;
};

enum class Kind { missing, file, folder };
// What path names; fills entry when it exists. The root is a folder. code
// receives the library's result when the path could not be resolved.
Kind look_up(const VolumePath& path, Entry* entry = nullptr, uint8_t* code = nullptr);
// The entries of a folder in the library's order ("." and "..", and volume
// labels, left out). false when the folder cannot be listed; code then holds
// the result.
bool list_folder(const VolumePath& folder, std::vector<Entry>& out, uint8_t& code);

// ---------------------------------------------------------------------------
// JSON and text forms of entries (json.cpp)

std::string json_string(const std::string& text);
std::string json_entry(const Entry& e);
std::string mtime_text(const EntryInfo& info);  // "YYYY-MM-DDTHH:MM:SS"
std::string attr_text(uint8_t attr);            // "da-hs" style

// ---------------------------------------------------------------------------
// Sizes (size.cpp)

// "64M", "1G", "4096s", "1048576": bytes. false when malformed or too large.
bool parse_size(const std::string& text, uint64_t& bytes);
// "SOURCE_DATE_EPOCH" when set and valid.
bool source_date_epoch(int64_t& seconds);
bool parse_serial(const std::string& text, uint32_t& serial);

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

// Writes a host file into the volume at path (replacing a file there).
// Prints the reason and returns false on failure; the volume then holds no
// partial file.
bool put_file(const std::string& host, const VolumePath& path);
// Makes path (if missing) and copies the host folder's entries into it, in
// sorted name order.
bool put_tree(const std::string& host, const VolumePath& path);
// Copies a volume file to a host file; false (reason printed) on failure.
bool get_file(const Entry& entry, const std::string& host);
bool get_tree(const VolumePath& folder, const std::string& host);
// Writes a volume file to stdout.
bool cat_file(const Entry& entry);
// Space the copies of these host paths need, in bytes rounded to clusters;
// false (reason printed) when a path cannot be read.
// Refuses (reason printed) files too large for the volume's kind.
bool host_needs(const std::string& host, bool recursive, const VolumeLayout& layout, uint64_t& bytes);
// Host folder entries in sorted byte order of their names.
std::vector<std::string> sorted_names(const std::string& folder);

// ---------------------------------------------------------------------------
// Commands (commands.cpp); each returns the exit status.

int cmd_format(const Args& a);
int cmd_info(const Args& a);
int cmd_ls(const Args& a);
int cmd_stat(const Args& a);
int cmd_put(const Args& a);
int cmd_get(const Args& a);
int cmd_cat(const Args& a);
int cmd_mkdir(const Args& a);
int cmd_rm(const Args& a);
int cmd_rmdir(const Args& a);
int cmd_mv(const Args& a);

}  // namespace tool
