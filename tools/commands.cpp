// The commands of the image tool.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/core.h"
#include "tools/tool.h"

namespace tool {

namespace {

// Closes the image however a command ends.
struct OpenVolume {
    bool ok;
    explicit OpenVolume(const std::string& image, bool layout_only = false) : ok(open_volume(image, layout_only)) {}
    ~OpenVolume() {
        if (ok) close_volume();
    }
};

bool ascii_equal_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = (char)(x - 32);
        if (y >= 'a' && y <= 'z') y = (char)(y - 32);
        if (x != y) return false;
    }
    return true;
}

// The last name of a host path ("dir/" and "dir/." name "dir").
std::string host_base_name(const std::string& host) {
    std::string p = host;
    while (true) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) {
            p.resize(p.size() - 2);
            continue;
        }
        break;
    }
    if (p == "." || p == "..") {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
        std::string c = cwd;
        if (p == "..") c = c.substr(0, c.rfind('/'));
        p = c;
    }
    size_t cut = p.rfind('/');
    std::string base = cut == std::string::npos ? p : p.substr(cut + 1);
    return base == ".." ? std::string() : base;
}

bool parse_path_or_fail(const std::string& text, VolumePath& out) {
    std::string reason;
    if (parse_volume_path(text, out, reason)) return true;
    fail(text, reason);
    return false;
}

// Moves the current folder to the root, so that no folder about to be removed
// or renamed is the current one.
void leave_folders() { fs_change_folder(lib(std::u16string(u"C:\\")), 0); }

// Depth-first: a folder's contents, then the folder.
bool remove_tree(const VolumePath& folder) {
    std::vector<Entry> entries;
    uint8_t code;
    if (!list_folder(folder, entries, code)) return fail_code(folder.display(), code), false;
    for (const Entry& e : entries) {
        if (e.folder) {
            if (!remove_tree(e.path)) return false;
        } else if (uint8_t r = fs_delete_file(lib(e.path.library())); r != FS_OK) {
            return fail_code(e.path.display(), r), false;
        }
    }
    leave_folders();
    if (uint8_t r = fs_delete_folder(lib(folder.library())); r != FS_OK) return fail_code(folder.display(), r), false;
    return true;
}

bool collect(const VolumePath& folder, bool recursive, std::vector<Entry>& out) {
    std::vector<Entry> entries;
    uint8_t code;
    if (!list_folder(folder, entries, code)) return fail_code(folder.display(), code), false;
    for (const Entry& e : entries) {
        out.push_back(e);
        if (recursive && e.folder && !collect(e.path, true, out)) return false;
    }
    return true;
}

std::string long_line(const Entry& e, const std::string& name) {
    char buf[96];
    const EntryInfo& i = e.info;
    snprintf(buf, sizeof buf, "%s %10u %04u-%02u-%02u %02u:%02u:%02u ", attr_text(e.attr).c_str(), (unsigned)e.size,
             (unsigned)i.modify_year % 10000, (unsigned)i.modify_month, (unsigned)i.modify_day,
             (unsigned)i.modify_hour, (unsigned)i.modify_minute, (unsigned)i.modify_second);
    return buf + name;
}

std::string date_text(uint32_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    char buf[40];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", (unsigned)y % 10000, mo, d, h, mi, s);
    return buf;
}

bool parse_kind(const std::string& type, uint8_t& kind) {
    if (type == "fat16") kind = FS_KIND_FAT16;
    else if (type == "fat32") kind = FS_KIND_FAT32;
    else if (type == "exfat") kind = FS_KIND_EXFAT;
    else return false;
    return true;
}

// A serial that follows from the time stamp alone, never 0.
uint32_t serial_from_epoch(int64_t seconds) {
    uint64_t x = (uint64_t)seconds * 0x9E3779B97F4A7C15ull;
    uint32_t s = (uint32_t)(x >> 32) ^ (uint32_t)x;
    return s ? s : 1;
}

}  // namespace

int cmd_format(const Args& a) {
    const std::string& image = a.operands[0];
    uint8_t kind;
    if (a.type.empty()) return usage_error("format", "--type is required");
    if (!parse_kind(a.type, kind)) return usage_error("format", "unknown type '" + a.type + "' (fat16, fat32 or exfat)");
    uint64_t size = 0;
    if (!a.size.empty() && (!parse_size(a.size, size) || size == 0))
        return usage_error("format", "cannot read the size '" + a.size + "'");
    uint32_t serial = 0;
    if (!a.serial.empty() && !parse_serial(a.serial, serial))
        return usage_error("format", "the serial '" + a.serial + "' is not 1 to 8 hexadecimal digits");
    if (!a.from.empty() && kind == FS_KIND_EXFAT)
        return fail(image, "filling exFAT volumes (--from) is not served by this build of trifat yet");
    if (!a.from.empty()) {
        struct stat st;
        if (stat(a.from.c_str(), &st) != 0) return fail(a.from, strerror(errno));
        if (!S_ISDIR(st.st_mode)) return fail(a.from, "is not a folder");
    }
    uint64_t sectors = size / SECTOR_BYTES;
    if (size != 0 && sectors == 0) return fail(image, "the size is smaller than one sector");
    if (sectors > 0xFFFFFFFFull) return fail(image, "the size is too large: a volume holds at most 2^32 - 1 sectors");

    // Create or grow the image first; the volume fills it.
    bool created = false;
    struct stat st;
    if (stat(image.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(image, strerror(errno));
        if (size == 0) return fail(image, "does not exist; give --size to create it");
        FILE* f = fopen(image.c_str(), "wbx");
        if (f == nullptr) return fail(image, strerror(errno));
        fclose(f);
        created = true;
        if (truncate(image.c_str(), (off_t)(sectors * SECTOR_BYTES)) != 0) {
            int e = errno;
            unlink(image.c_str());
            return fail(image, strerror(e));
        }
    } else if (S_ISDIR(st.st_mode)) {
        return fail(image, "is a folder, not an image or a device");
    } else if (S_ISREG(st.st_mode) && (uint64_t)st.st_size < sectors * SECTOR_BYTES) {
        if (truncate(image.c_str(), (off_t)(sectors * SECTOR_BYTES)) != 0) return fail(image, strerror(errno));
    }
    auto give_up = [&](const std::string& reason) {
        close_volume();
        if (created) unlink(image.c_str());
        return fail(image, reason);
    };

    if (disk_attach(0, image.c_str()) != 0) {
        if (created) unlink(image.c_str());
        return fail(image, "cannot be opened for reading and writing");
    }
    if (sectors == 0) sectors = disk_sector_count(0);
    if (sectors > 0xFFFFFFFFull) return give_up("is too large: a volume holds at most 2^32 - 1 sectors");
    int64_t epoch;
    if (serial == 0 && source_date_epoch(epoch)) serial = serial_from_epoch(epoch);
    fs_set_format_serial(serial);
    uint8_t r = fs_format('C', kind, (uint32_t)sectors);
    if (r == FS_BAD_CAPACITY)
        return give_up(std::to_string(sectors) + " sectors cannot hold a " + kind_name(kind) + " volume");
    if (r != FS_OK) return give_up(result_text(r));
    fs_mount_all();
    VolumeLayout layout;
    if (!volume_layout(layout, image)) {
        close_volume();
        return EXIT_FAILED;
    }
    bool ok = a.from.empty() || put_tree(a.from, VolumePath{});
    close_volume();
    return ok ? EXIT_OK : EXIT_FAILED;
}

int cmd_info(const Args& a) {
    OpenVolume v(a.operands[0], true);
    if (!v.ok) return EXIT_FAILED;
    VolumeLayout l;
    if (!volume_layout(l, a.operands[0])) return EXIT_FAILED;
    if (a.json) {
        fprintf(data_out(), "{\"type\": \"%s\", \"sectors\": %llu, \"cluster_bytes\": %u, \"clusters\": %u, \"free_bytes\": %llu}\n",
               kind_name(l.kind), (unsigned long long)l.sectors, l.cluster_bytes, l.clusters,
               (unsigned long long)l.free_bytes);
    } else {
        fprintf(data_out(), "type:          %s\n", kind_name(l.kind));
        fprintf(data_out(), "sectors:       %llu\n", (unsigned long long)l.sectors);
        fprintf(data_out(), "cluster_bytes: %u\n", l.cluster_bytes);
        fprintf(data_out(), "clusters:      %u\n", l.clusters);
        fprintf(data_out(), "free_bytes:    %llu\n", (unsigned long long)l.free_bytes);
    }
    return EXIT_OK;
}

int cmd_ls(const Args& a) {
    VolumePath path;
    if (a.operands.size() > 1 && !parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    OpenVolume v(a.operands[0]);
    if (!v.ok) return EXIT_FAILED;
    Entry top;
    uint8_t code = FS_NO_ENTRY;
    Kind k = look_up(path, &top, &code);
    if (k == Kind::missing) return fail_code(path.display(), code);
    std::vector<Entry> entries;
    bool listed_folder = k == Kind::folder;
    if (listed_folder) {
        if (!collect(path, a.recursive, entries)) return EXIT_FAILED;
    } else {
        entries.push_back(top);
    }
    if (a.json) {
        std::string out = "[";
        for (size_t i = 0; i < entries.size(); i++) out += (i ? ",\n  " : "\n  ") + json_entry(entries[i]);
        out += entries.empty() ? "]\n" : "\n]\n";
        fputs(out.c_str(), data_out());
        return EXIT_OK;
    }
    for (const Entry& e : entries) {
        // Recursive listings and a single file show paths; a folder's
        // listing shows names.
        std::string shown = (a.recursive || !listed_folder) ? e.path.display() : e.name;
        if (e.folder && !a.long_form) shown += "/";
        std::string line = a.long_form ? long_line(e, shown) : shown;
        fprintf(data_out(), "%s\n", line.c_str());
    }
    return EXIT_OK;
}

int cmd_stat(const Args& a) {
    VolumePath path;
    if (!parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    OpenVolume v(a.operands[0]);
    if (!v.ok) return EXIT_FAILED;
    Entry e;
    uint8_t code = FS_NO_ENTRY;
    if (look_up(path, &e, &code) == Kind::missing) return fail_code(path.display(), code);
    if (a.json) {
        fprintf(data_out(), "%s\n", json_entry(e).c_str());
        return EXIT_OK;
    }
    const EntryInfo& i = e.info;
    fprintf(data_out(), "path:     %s\n", e.path.display().c_str());
    fprintf(data_out(), "type:     %s\n", e.folder ? "dir" : "file");
    fprintf(data_out(), "size:     %u\n", (unsigned)e.size);
    fprintf(data_out(), "attr:     0x%02x %s\n", e.attr, attr_text(e.attr).c_str());
    fprintf(data_out(), "modified: %s\n", date_text(i.modify_year, i.modify_month, i.modify_day, i.modify_hour, i.modify_minute,
                                       i.modify_second).c_str());
    if (!path.is_root()) {
        fprintf(data_out(), "created:  %s\n", date_text(i.create_year, i.create_month, i.create_day, i.create_hour,
                                           i.create_minute, i.create_second).c_str());
        fprintf(data_out(), "accessed: %04u-%02u-%02u\n", (unsigned)i.access_year % 10000, (unsigned)i.access_month,
               (unsigned)i.access_day);
    }
    return EXIT_OK;
}

int cmd_put(const Args& a) {
    const std::string& image = a.operands[0];
    std::vector<std::string> sources(a.operands.begin() + 1, a.operands.end() - 1);
    VolumePath dest;
    if (!parse_path_or_fail(a.operands.back(), dest)) return EXIT_FAILED;
    for (const std::string& s : sources) {
        struct stat st;
        if (stat(s.c_str(), &st) != 0) return fail(s, strerror(errno));
        if (S_ISDIR(st.st_mode) && !a.recursive) return fail(s, "is a folder (use put -r)");
        if (host_base_name(s).empty()) return fail(s, "has no name to give the copy");
    }
    OpenVolume v(image);
    if (!v.ok) return EXIT_FAILED;

    // Where each source goes, as cp does: into DEST when it is a folder,
    // else DEST is the copy's name.
    std::vector<VolumePath> targets;
    uint8_t code = FS_NO_ENTRY;
    Kind dk = look_up(dest, nullptr, &code);
    if (dk == Kind::folder) {
        for (const std::string& s : sources) targets.push_back(dest.child(host_base_name(s)));
    } else {
        if (sources.size() > 1) return fail(dest.display(), dk == Kind::file ? "is not a folder" : "no such folder");
        if (dk == Kind::missing && code == FS_PATH_TOO_LONG) return fail_code(dest.display(), code);
        if (look_up(dest.parent()) != Kind::folder) return fail_code(dest.display(), FS_NO_PARENT);
        targets.push_back(dest);
    }
    for (const VolumePath& t : targets) {
        std::string reason;
        if (!check_entry_name(t.name(), reason)) return fail(t.display(), reason);
    }

    // Refuse before writing anything what cannot fit.
    VolumeLayout layout;
    if (!volume_layout(layout, image)) return EXIT_FAILED;
    uint64_t needed = 0;
    for (const std::string& s : sources)
        if (!host_needs(s, a.recursive, layout, needed)) return EXIT_FAILED;
    if (needed > layout.free_bytes)
        return fail(dest.display(), "not enough free space: the copy needs " + std::to_string(needed) + " bytes, " +
                                        std::to_string(layout.free_bytes) + " are free");

    for (size_t i = 0; i < sources.size(); i++) {
        struct stat st;
        stat(sources[i].c_str(), &st);
        bool ok = S_ISDIR(st.st_mode) ? put_tree(sources[i], targets[i]) : put_file(sources[i], targets[i]);
        if (!ok) return EXIT_FAILED;
    }
    return EXIT_OK;
}

int cmd_get(const Args& a) {
    std::vector<VolumePath> paths;
    for (size_t i = 1; i + 1 < a.operands.size(); i++) {
        VolumePath p;
        if (!parse_path_or_fail(a.operands[i], p)) return EXIT_FAILED;
        paths.push_back(p);
    }
    std::string host = a.operands.back();
    OpenVolume v(a.operands[0]);
    if (!v.ok) return EXIT_FAILED;
    std::vector<Entry> entries;
    for (const VolumePath& p : paths) {
        Entry e;
        uint8_t code = FS_NO_ENTRY;
        Kind k = look_up(p, &e, &code);
        if (k == Kind::missing) return fail_code(p.display(), code);
        if (k == Kind::folder && !a.recursive) return fail(p.display(), "is a folder (use get -r)");
        entries.push_back(e);
    }
    struct stat st;
    bool host_folder = stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!host_folder && entries.size() > 1) return fail(host, "is not a folder");
    for (const Entry& e : entries) {
        std::string target = host;
        if (host_folder && !e.path.is_root()) target = host + "/" + e.name;
        bool ok = e.folder ? get_tree(e.path, target) : get_file(e, target);
        if (!ok) return EXIT_FAILED;
    }
    return EXIT_OK;
}

int cmd_cat(const Args& a) {
    VolumePath path;
    if (!parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    OpenVolume v(a.operands[0]);
    if (!v.ok) return EXIT_FAILED;
    Entry e;
    uint8_t code = FS_NO_ENTRY;
    Kind k = look_up(path, &e, &code);
    if (k == Kind::missing) return fail_code(path.display(), code);
    if (k == Kind::folder) return fail(path.display(), "is a folder");
    return cat_file(e) ? EXIT_OK : EXIT_FAILED;
}

int cmd_mkdir(const Args& a) {
    VolumePath path;
    if (!parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    OpenVolume v(a.operands[0]);
    if (!v.ok) return EXIT_FAILED;
    std::string what = path.display();
    std::string reason;
    if (path.is_root()) return fail_code(what, FS_FOLDER_EXISTS);
    if (!check_entry_name(path.name(), reason)) return fail(what, reason);
    // The library lets a folder and a file share a name; the tool does not.
    switch (look_up(path)) {
        case Kind::file: return fail_code(what, FS_FILE_EXISTS);
        case Kind::folder: return fail_code(what, FS_FOLDER_EXISTS);
        case Kind::missing: break;
    }
    if (uint8_t r = fs_make_folder(lib(path.library())); r != FS_OK) return fail_code(what, r);
    return EXIT_OK;
}

int cmd_rm(const Args& a) {
    VolumePath path;
    if (!parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    OpenVolume v(a.operands[0]);
    if (!v.ok) return EXIT_FAILED;
    std::string what = path.display();
    uint8_t code = FS_NO_ENTRY;
    switch (look_up(path, nullptr, &code)) {
        case Kind::missing: return fail_code(what, code);
        case Kind::file:
            if (uint8_t r = fs_delete_file(lib(path.library())); r != FS_OK) return fail_code(what, r);
            return EXIT_OK;
        case Kind::folder:
            if (!a.recursive) return fail(what, "is a folder (use rm -r, or rmdir for an empty folder)");
            if (path.is_root()) return fail(what, "the root folder cannot be removed");
            return remove_tree(path) ? EXIT_OK : EXIT_FAILED;
    }
    return EXIT_FAILED;
}

int cmd_rmdir(const Args& a) {
    VolumePath path;
    if (!parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    OpenVolume v(a.operands[0]);
    if (!v.ok) return EXIT_FAILED;
    std::string what = path.display();
    uint8_t code = FS_NO_ENTRY;
    switch (look_up(path, nullptr, &code)) {
        case Kind::missing: return fail_code(what, code);
        case Kind::file: return fail(what, "is a file (use rm)");
        case Kind::folder: break;
    }
    if (path.is_root()) return fail(what, "the root folder cannot be removed");
    leave_folders();
    if (uint8_t r = fs_delete_folder(lib(path.library())); r != FS_OK) return fail_code(what, r);
    return EXIT_OK;
}

int cmd_mv(const Args& a) {
    const std::string& new_name = a.operands[2];
    if (new_name.find('/') != std::string::npos || new_name.find('\\') != std::string::npos)
        return usage_error("mv", "NEWNAME is a name, not a path: mv renames in place");
    VolumePath path;
    if (!parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    OpenVolume v(a.operands[0]);
    if (!v.ok) return EXIT_FAILED;
    std::string what = path.display();
    std::string reason;
    if (!check_entry_name(new_name, reason)) return fail(new_name, reason);
    uint8_t code = FS_NO_ENTRY;
    Kind k = look_up(path, nullptr, &code);
    if (k == Kind::missing) return fail_code(what, code);
    if (path.is_root()) return fail(what, "the root folder cannot be renamed");
    VolumePath target = path.parent().child(new_name);
    // A file and a folder must not share a name; a change of case only is
    // the same entry.
    if (look_up(target) != Kind::missing && !ascii_equal_nocase(path.name(), new_name))
        return fail(target.display(), "an entry of that name already exists");
    if (path.name() == new_name) return EXIT_OK;
    leave_folders();
    auto rename = [&](const VolumePath& from, const VolumePath& to) {
        std::u16string f = from.library(), t = to.library();
        return k == Kind::folder ? fs_rename_folder(lib(f), lib(t)) : fs_rename_file(lib(f), lib(t));
    };
    if (ascii_equal_nocase(path.name(), new_name)) {
        // The library finds the entry itself under the new name; change the
        // case through a name nothing else has.
        VolumePath step = path.parent().child("~trifat-rename");
        if (look_up(step) != Kind::missing) return fail(step.display(), "is in the way of the rename");
        if (uint8_t r = rename(path, step); r != FS_OK) return fail_code(what, r);
        if (uint8_t r = rename(step, target); r != FS_OK) return fail_code(what, r);
        return EXIT_OK;
    }
    if (uint8_t r = rename(path, target); r != FS_OK) return fail_code(what, r);
    return EXIT_OK;
}

}  // namespace tool
