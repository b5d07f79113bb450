// Fixtures for the FAT folder tests: volumes made by mkfs.fat and filled by
// mtools, calls into the FAT engine with host text, and mtools' view back.
#pragma once

#include <string>
#include <vector>

#include "fat/fat.h"
#include "names/names.h"
#include "tests/support.h"

namespace fatvol {

// Sizes giving FAT16 (4 sectors a cluster) and FAT32 (1 sector a cluster)
// cluster counts.
constexpr uint64_t FAT16_SECTORS = 40000;
constexpr uint64_t FAT32_SECTORS = 140000;

// Brings FSInfo up to date (as the File API does after each operation) and
// detaches the image.
inline void detach() {
    if (volume_of(0).mounted) fat_sync_fsinfo(volume_of(0));
    fixture::detach();
}

// Runs an mtools command line (the image is passed as IMG); true on success.
inline bool mt(const std::string& img, const std::string& command) {
    std::string line = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 ";
    for (size_t i = 0; i < command.size(); i++) {
        if (command.compare(i, 3, "IMG") == 0) {
            line += fixture::sh(img);
            i += 2;
        } else {
            line += command[i];
        }
    }
    return fixture::run(line) == 0;
}

// Formats an image with mkfs.fat (fat16: -F 16 -s 4, else -F 32 -s 1).
// root_entries 0 keeps mkfs.fat's default.
inline bool make_volume(const std::string& path, bool fat16, unsigned root_entries = 0) {
    uint64_t sectors = fat16 ? FAT16_SECTORS : FAT32_SECTORS;
    fixture::make_sparse(path, sectors * 512);
    std::string cmd = std::string("mkfs.fat ") + (fat16 ? "-F 16 -s 4" : "-F 32 -s 1") + " -S 512";
    if (root_entries) cmd += " -r " + std::to_string(root_entries);
    return fixture::run(cmd + " " + fixture::sh(path)) == 0;
}

// Who made a test volume, and which FAT width it has.
struct Maker {
    bool fat16;
    bool by_trifat;  // formatted by the library, else by mkfs.fat (make_volume)
};
// The four makers, and their names for parameterised tests.
inline std::vector<Maker> all_makers() { return {{true, true}, {false, true}, {true, false}, {false, false}}; }
inline std::string maker_name(const Maker& m) {
    return std::string(m.fat16 ? "Fat16" : "Fat32") + (m.by_trifat ? "Trifat" : "Mkfs");
}

// Formats an image as the maker would: the library's own format (FAT16
// needs 128 MiB for its 32 KiB clusters), or mkfs.fat.
inline bool make_volume_by(const std::string& path, const Maker& m) {
    if (!m.by_trifat) return make_volume(path, m.fat16);
    uint32_t sectors = m.fat16 ? 262200u : 133200u;
    fixture::make_sparse(path, (uint64_t)sectors * 512);
    if (!disk_attach(0, path.c_str()).ok()) return false;
    Result r = fat_format(sectors, 0, m.fat16 ? FS_KIND_FAT16 : FS_KIND_FAT32);
    (void)disk_detach(0);
    return r.ok();
}

// Reads 8.3 names through an OEM code page for the life of the guard.
struct CodePage {
    explicit CodePage(u16 page) { oem_set_codepage(page); }
    ~CodePage() { oem_set_codepage(OEM_DEFAULT_CODEPAGE); }
};

// An mtools configuration file whose code page for 8.3 names is `page`;
// mt_cp runs mtools with it (page 0: with mtools' default).
inline std::string mtools_rc(u16 page) {
    std::string path = fixture::temp_path("mtoolsrc" + std::to_string(page));
    std::string text = "default_codepage=" + std::to_string(page) + "\n";
    fixture::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    return path;
}
inline bool mt_cp(u16 page, const std::string& img, const std::string& command) {
    if (page == 0) return mt(img, command);
    return mt(img, "MTOOLSRC=" + fixture::sh(mtools_rc(page)) + " " + command);
}

// A host file of the given size in the temporary folder.
inline std::string host_file(const std::string& tag, size_t bytes) {
    std::string path = fixture::temp_path(tag);
    fixture::write_file(path, fixture::pattern(bytes, 7));
    return path;
}

// The end mark the engine writes on the mounted volume.
inline u32 end_mark() {
    u8 kind = volume_of(0).layout.kind;
    return kind == FS_FAT12 ? 0xFFF : kind == FS_FAT16 ? 0xFFFF : 0x0FFFFFFF;
}

// The run of consecutive clusters a chain takes from start, at most max
// long: its length, with its last cluster in last and the chain's value
// after it in next.
inline u32 consecutive_run(u32 start, u32 max, u32& last, u32& next) {
    u32 count = 1;
    last = start;
    next = fat_next_cluster(volume_of(0), start);
    while (count < max && next == last + 1) {
        last = next;
        next = fat_next_cluster(volume_of(0), last);
        count++;
    }
    return count;
}

// The lookup of a UTF-8 path whose last component is of the kind wanted:
// FS_OK with the entry in found.
inline Result lookup(const std::string& path, Want want, Resolved& found) { return fixture::resolve(path, want, found); }
inline Result lookup(const std::string& path, Want want) {
    Resolved found;
    return fixture::resolve(path, want, found);
}

// mdir -/ -b of the whole volume: one path a line ("::/dir/" for folders).
// page: the code page mtools reads 8.3 names with (0: its default).
inline std::vector<std::string> mdir_paths(const std::string& img, u16 page = 0) {
    std::string out;
    std::string rc = page ? "MTOOLSRC=" + fixture::sh(mtools_rc(page)) + " " : "";
    fixture::run("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 " + rc + "mdir -/ -b -i " + fixture::sh(img) + " ::", &out);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Names mtools lists in one folder (long name where there is one), without
// "." and "..".
inline std::vector<std::string> mdir_names(const std::string& img, const std::string& folder, u16 page = 0) {
    std::vector<std::string> names;
    std::string prefix = folder == "/" ? "::/" : "::" + folder + "/";
    for (const std::string& line : mdir_paths(img, page)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = line.substr(prefix.size());
        if (!rest.empty() && rest.back() == '/') rest.pop_back();
        if (rest.empty() || rest.find('/') != std::string::npos) continue;
        names.push_back(rest);
    }
    return names;
}

}  // namespace fatvol
