// The commands of the image tool.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tools/host.h"
#include "tools/serial.h"
#include "tools/tool.h"

namespace tool {

namespace {

// Closes the image however a command ends.
struct OpenVolume {
    bool ok;
    OpenVolume(const Args& a, bool read_only) : ok(open_volume(a, read_only)) {}
    ~OpenVolume() {
        if (ok) close_volume();
    }
};

// The last name of a host path ("dir/" and "dir/." name "dir").
std::string host_base_name(const std::string& host) {
    // Where the last component of a path starts.
    auto last_start = [](const std::string& path) {
        size_t k = path.size();
        while (k > 0 && !host_is_separator(path[k - 1])) k--;
        return k;
    };
    std::string p = host;
    while (true) {
        while (p.size() > 1 && host_is_separator(p.back())) p.pop_back();
        if (p.size() >= 2 && p.back() == '.' && host_is_separator(p[p.size() - 2])) {
            p.resize(p.size() - 2);
            continue;
        }
        break;
    }
    if (p == "." || p == "..") {
        std::string c = host_current_folder();
        if (c.empty()) return std::string();
        if (p == "..") {
            size_t k = last_start(c);
            if (k > 0) c = c.substr(0, k - 1);
        }
        p = c;
    }
    std::string base = p.substr(last_start(p));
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

// Depth-first: a folder's contents, then the folder. Entries beyond the path
// limit or damaged are named and left, and so are the folders that hold
// them; the rest is removed.
bool remove_tree(const VolumePath& folder, bool& left_some, bool top = true) {
    std::vector<Entry> entries;
    std::vector<Skipped> skipped;
    uint8_t code;
    if (!list_folder(folder, entries, skipped, code)) {
        // A damaged folder further down is named and left as it is.
        if (code != FS_DAMAGED || top) return fail_code(folder.display(), code), false;
        fail(folder.display(), std::string(result_text(code)) + "; not removed");
        left_some = true;
        return true;
    }
    for (const Skipped& s : skipped) report_skipped(s, "not removed");
    bool left_here = !skipped.empty();
    for (const Entry& e : entries) {
        if (e.folder) {
            bool left_below = false;
            if (!remove_tree(e.path, left_below, false)) return false;
            left_here |= left_below;
        } else if (uint8_t r = fs_delete_file(lib(e.path.library())); r != FS_OK) {
            // A file whose clusters are damaged keeps them, and its entry:
            // the rest goes on.
            if (r != FS_DAMAGED) return fail_at(e.path, r), false;
            fail(e.path.display(), std::string(result_text(r)) + "; not removed");
            left_here = true;
        }
    }
    left_some |= left_here;
    if (left_here) return true;
    leave_folders();
    if (uint8_t r = fs_delete_folder(lib(folder.library())); r != FS_OK) return fail_at(folder, r), false;
    return true;
}

bool collect(const VolumePath& folder, bool recursive, std::deque<Entry>& out, bool& skipped_some, bool top = true) {
    std::vector<Entry> entries;
    std::vector<Skipped> skipped;
    uint8_t code;
    if (!list_folder(folder, entries, skipped, code)) {
        // A damaged folder further down is named, and the listing goes on.
        if (code != FS_DAMAGED || top) return fail_code(folder.display(), code), false;
        fail(folder.display(), std::string(result_text(code)) + "; not listed");
        skipped_some = true;
        return true;
    }
    for (const Skipped& s : skipped) report_skipped(s, "not listed");
    if (!skipped.empty()) skipped_some = true;
    for (Entry& e : entries) {
        bool descend = recursive && e.folder;
        VolumePath below = descend ? e.path : VolumePath();
        out.push_back(std::move(e));
        if (descend && !collect(below, true, out, skipped_some, false)) return false;
    }
    return true;
}

std::string long_line(const Entry& e, const std::string& name) {
    char buf[96];
    const FsTime& i = e.info.modified;
    snprintf(buf, sizeof buf, "%s %10llu %04u-%02u-%02u %02u:%02u:%02u ", attr_text(e.attr).c_str(),
             (unsigned long long)e.size, (unsigned)i.year % 10000, (unsigned)i.month, (unsigned)i.day,
             (unsigned)i.hour, (unsigned)i.minute, (unsigned)i.second);
    return buf + name;
}

std::string date_text(uint32_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    char buf[40];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", (unsigned)y % 10000, mo, d, h, mi, s);
    return buf;
}

bool parse_kind(const std::string& type, uint8_t& kind) {
    if (type == "fat12") kind = FS_KIND_FAT12;
    else if (type == "fat16") kind = FS_KIND_FAT16;
    else if (type == "fat32") kind = FS_KIND_FAT32;
    else if (type == "exfat") kind = FS_KIND_EXFAT;
    else return false;
    return true;
}

// The kind's name as it is written in prose.
const char* kind_title(uint8_t kind) {
    return kind == FS_KIND_FAT12 ? "FAT12" : kind == FS_KIND_FAT16 ? "FAT16" : kind == FS_KIND_FAT32 ? "FAT32" : "exFAT";
}

// What a label may hold on a volume of a kind.
std::string label_rules(uint8_t kind) {
    if (kind == FS_KIND_EXFAT) return "an exFAT label holds at most 11 UTF-16 units and no control characters";
    return "a FAT label holds at most 11 characters of printable ASCII, none of "
           "* ? . , ; : / \\ | + = < > [ ] \", and does not start with a space";
}

// "512-byte", "2 KiB": a cluster size before "clusters".
std::string cluster_text(uint64_t bytes) {
    return bytes < 1024 ? std::to_string(bytes) + "-byte" : size_text(bytes);
}

// Why a capacity cannot hold a volume with these options: the capacities
// that can.
std::string capacity_reason(const FsFormatOptions& o, uint64_t sectors) {
    std::string r = std::to_string(sectors) + " sectors (" + size_text(sectors * SECTOR_BYTES) + ") cannot hold " +
                    (o.kind == FS_KIND_EXFAT ? "an " : "a ") + kind_name(o.kind) + " volume";
    std::string clusters = o.cluster_bytes ? " with " + cluster_text(o.cluster_bytes) + " clusters" : "";
    uint32_t smallest, largest;
    if (fs_format_limits(&o, &smallest, &largest) != FS_OK) return r + clusters;
    return r + ": " + kind_title(o.kind) + clusters + " takes " + std::to_string(smallest) + " to " +
           std::to_string(largest) + " sectors (about " + size_text((uint64_t)smallest * SECTOR_BYTES) + " to " +
           size_text((uint64_t)largest * SECTOR_BYTES) + ")";
}

// The layout a new volume takes, learnt by formatting a sparse scratch image
// of its size (attached in place of the medium, which must be detached).
// False when no scratch image can be made: the copy is then measured after
// the format, as on a new image.
bool trial_layout(const FsFormatOptions& options, VolumeLayout& out) {
    std::string scratch = host_temp_folder() + "/trifat-trial-" + std::to_string(host_process_number()) + ".img";
    std::string reason;
    if (!host_create_sized(scratch, (uint64_t)options.capacity * SECTOR_BYTES, reason)) return false;
    bool ok = false;
    if (fs_attach(0, scratch.c_str(), 0) == FS_OK) {
        fs_set_format_serial(1);
        ok = fs_format_with('C', &options) == FS_OK;
        fs_mount_all();
        ok = ok && volume_layout(out, scratch);
        close_volume();
    }
    host_remove(scratch);
    return ok;
}

// The --clash choice; false for a word it does not know.
bool parse_clash(const std::string& text, Clash& out) {
    if (text.empty() || text == "refuse") out = Clash::refuse;
    else if (text == "skip") out = Clash::skip;
    else if (text == "rename") out = Clash::rename;
    else if (text == "replace") out = Clash::replace;
    else return false;
    return true;
}

}  // namespace

int cmd_format(const Args& a) {
    const std::string& image = a.operands[0];
    uint8_t kind;
    if (a.type.empty()) return usage_error("format", "--type is required");
    if (!parse_kind(a.type, kind)) return usage_error("format", "unknown type '" + a.type + "' (fat12, fat16, fat32 or exfat)");
    uint64_t size = 0;
    if (!a.size.empty() && (!parse_size(a.size, size) || size == 0))
        return usage_error("format", "cannot read the size '" + a.size + "'");
    uint32_t serial = 0;
    std::string reason;
    if (!a.serial.empty() && !parse_serial(a.serial, serial, reason))
        return usage_error("format", "the serial '" + a.serial + "' " + reason);
    FsFormatOptions options = FS_FORMAT_OPTIONS_INIT;
    options.kind = kind;
    uint64_t cluster_bytes = 0;
    const std::string cluster_range = kind == FS_KIND_EXFAT ? "512 to 32M" : "512 to 64K";
    if (!a.cluster_size.empty() && (!parse_size(a.cluster_size, cluster_bytes) || cluster_bytes == 0 ||
                                    cluster_bytes > UINT32_MAX))
        return usage_error("format", "cannot read the cluster size '" + a.cluster_size + "'");
    options.cluster_bytes = (uint32_t)cluster_bytes;
    std::u16string label;
    if (!to_library(a.label, label)) return usage_error("format", "the label is not valid UTF-8");
    if (label.size() >= sizeof options.label / sizeof options.label[0])
        return usage_error("format", "the label '" + a.label + "' is refused: " + label_rules(kind));
    for (size_t i = 0; i < label.size(); i++) options.label[i] = label[i];
    // The options are checked, and the size against the sizes they can
    // hold, before anything is made or written.
    uint32_t smallest, largest;
    uint8_t limits = fs_format_limits(&options, &smallest, &largest);
    if (limits == FS_BAD_OPTION)
        return usage_error("format", "the cluster size '" + a.cluster_size + "' is refused: " + kind_title(kind) +
                                         " takes a power of two from " + cluster_range);
    if (limits == FS_BAD_NAME) return usage_error("format", "the label '" + a.label + "' is refused: " + label_rules(kind));
    if (limits != FS_OK)
        return fail(image, std::string("no size can hold a ") + kind_title(kind) + " volume with " +
                               cluster_text(cluster_bytes) + " clusters");
    if (a.read_only) return fail(image, result_text(FS_READ_ONLY));
    if (!a.from.empty()) {
        HostStat from = host_stat(a.from);
        if (from.kind == HostKind::missing || from.kind == HostKind::unknown) return fail(a.from, from.reason);
        if (from.kind != HostKind::folder) return fail(a.from, "is not a folder");
    }
    uint64_t sectors = size / SECTOR_BYTES;
    if (size != 0 && sectors == 0) return fail(image, "the size is smaller than one sector");
    if (sectors > 0xFFFFFFFFull) return fail(image, "the size is too large: a volume holds at most 2^32 - 1 sectors");
    if (sectors != 0 && (sectors < smallest || sectors > largest)) return fail(image, capacity_reason(options, sectors));

    HostStat st = host_stat(image);
    if (st.kind == HostKind::unknown) return fail(image, st.reason);
    bool exists = st.kind != HostKind::missing;
    if (exists && st.kind == HostKind::folder) return fail(image, "is a folder, not an image or a device");
    if (!exists && a.partition != 0)
        return fail(image, "does not exist, so it has no partition " + std::to_string(a.partition));
    if (!exists && size == 0) return fail(image, "does not exist; give --size to create it");
    // IMAGE is held, under its lock, from here to the end; the scratch
    // volume of a trial and a grown image's new size take it back for a
    // moment.
    struct Held {
        ~Held() { close_volume(); }
    } held;
    Access access{true, a.wait_seconds};
    MediumRange range;
    if (exists && !choose_range(image, a.partition, access, range)) return EXIT_FAILED;

    // Everything the copy needs is checked before the image is touched.
    PutPlan steps;
    bool skipped_some = false;
    if (!a.from.empty()) {
        Clash clash;
        if (!parse_clash(a.clash, clash))
            return usage_error("format", "--clash takes skip, rename or replace (not '" + a.clash + "')");
        if (!plan_put(a.from, VolumePath{}, PutCheck{kind, false, true, clash}, steps, skipped_some)) return EXIT_FAILED;
        uint64_t file_bytes = 0;
        for (const PutStep& s : steps)
            if (!s.folder) file_bytes += s.bytes;
        // The exact free space is known once the volume exists; files larger
        // than the whole volume are refused before it is made. (A device's
        // size is learnt when it is attached.)
        uint64_t volume_sectors = sectors                   ? sectors
                                  : range.partitioned       ? range.sectors
                                  : st.kind == HostKind::file ? st.size / SECTOR_BYTES
                                                            : UINT64_MAX / SECTOR_BYTES;
        uint64_t room = volume_sectors * SECTOR_BYTES;
        if (file_bytes > room)
            return fail(a.from, "not enough room: its files take " + std::to_string(file_bytes) + " bytes, the volume " +
                                    std::to_string(room) + " at most");
    }

    // Create or grow an image file; a partition or a device keeps its size.
    // A format that fails leaves the file at the size it had.
    bool created = false, grown = false;
    std::string reason_made;
    if (!exists) {
        if (!host_create_sized(image, sectors * SECTOR_BYTES, reason_made)) return fail(image, reason_made);
        created = true;
        if (!choose_range(image, 0, access, range)) {
            host_remove(image);
            return EXIT_FAILED;
        }
    } else if (st.kind == HostKind::file && !range.partitioned && st.size < sectors * SECTOR_BYTES) {
        if (!host_resize(image, sectors * SECTOR_BYTES, reason_made)) return fail(image, reason_made);
        grown = true;
        // Attached again below, to learn the new size.
        close_volume();
    }
    auto undo_file = [&]() {
        std::string why;
        if (created) host_remove(image);
        if (grown && !host_resize(image, st.size, why)) fail(image, why);
    };
    auto give_up = [&](const std::string& why) {
        close_volume();
        undo_file();
        return fail(image, why);
    };


    if (!attach_range(image, range, access)) {
        undo_file();
        return EXIT_FAILED;
    }
    uint64_t held_sectors = fs_medium_sectors(0);
    if (sectors > held_sectors)
        return give_up("the " + medium_noun() + " holds only " + std::to_string(held_sectors) + " sectors");
    if (sectors == 0) sectors = held_sectors;
    if (sectors > 0xFFFFFFFFull) return give_up("is too large: a volume holds at most 2^32 - 1 sectors");
    options.capacity = (uint32_t)sectors;
    // A partition's boot sector records where the partition starts.
    if (range.partitioned) options.hidden_sectors = (uint32_t)std::min<uint64_t>(range.first_sector, UINT32_MAX);
    // Over a medium that holds something, the copy must be known to fit
    // before the format wipes it.
    if (exists && !a.from.empty()) {
        close_volume();
        VolumeLayout trial;
        if (trial_layout(options, trial) && !plan_fits(steps, trial, a.from)) {
            undo_file();
            return EXIT_FAILED;
        }
        if (!attach_range(image, range, access)) {
            undo_file();
            return EXIT_FAILED;
        }
    }
    fs_set_format_serial(serial ? serial : serial::for_new_volume());
    uint8_t r = fs_format_with('C', &options);
    if (r == FS_BAD_CAPACITY) return give_up(capacity_reason(options, sectors));
    if (r != FS_OK) return give_up(result_text(r));
    fs_mount_all();
    VolumeLayout layout;
    if (!volume_layout(layout, image)) {
        close_volume();
        undo_file();
        return EXIT_FAILED;
    }
    // The copy keeps the host's times, unless every stamp is to be one
    // moment (SOURCE_DATE_EPOCH) for a reproducible image.
    const char* epoch = getenv("SOURCE_DATE_EPOCH");
    bool ok = a.from.empty() || (plan_fits(steps, layout, a.from) && run_put(steps, !(epoch && *epoch)));
    close_volume();
    if (!ok && created) host_remove(image);
    return ok && !skipped_some ? EXIT_OK : EXIT_FAILED;
}

int cmd_info(const Args& a) {
    OpenVolume v(a, true);
    if (!v.ok) return EXIT_FAILED;
    VolumeLayout l;
    if (!volume_layout(l, a.operands[0])) return EXIT_FAILED;
    std::string label;
    uint32_t serial = 0;
    bool labelled = volume_label(label, serial);
    char serial_text[16];
    snprintf(serial_text, sizeof serial_text, "%04X-%04X", (unsigned)(serial >> 16), (unsigned)(serial & 0xFFFF));
    if (a.json) {
        std::string named = labelled ? ", \"label\": " + json_string(label) + ", \"serial\": \"" + serial_text + "\"" : "";
        fprintf(data_out(), "{\"type\": \"%s\", \"sectors\": %llu, \"cluster_bytes\": %u, \"clusters\": %u, \"free_bytes\": %llu%s}\n",
               kind_name(l.kind), (unsigned long long)l.sectors, l.cluster_bytes, l.clusters,
               (unsigned long long)l.free_bytes, named.c_str());
    } else {
        fprintf(data_out(), "type:          %s\n", kind_name(l.kind));
        fprintf(data_out(), "sectors:       %llu\n", (unsigned long long)l.sectors);
        fprintf(data_out(), "cluster_bytes: %u\n", l.cluster_bytes);
        fprintf(data_out(), "clusters:      %u\n", l.clusters);
        fprintf(data_out(), "free_bytes:    %llu\n", (unsigned long long)l.free_bytes);
        if (labelled) {
            fprintf(data_out(), "label:         %s\n", label.c_str());
            fprintf(data_out(), "serial:        %s\n", serial_text);
        }
    }
    return EXIT_OK;
}

int cmd_label(const Args& a) {
    bool setting = a.operands.size() > 1;
    std::u16string text;
    if (setting && !to_library(a.operands[1], text)) return usage_error("label", "the label is not valid UTF-8");
    OpenVolume v(a, !setting);
    if (!v.ok) return EXIT_FAILED;
    if (!setting) {
        std::string label;
        uint32_t serial = 0;
        if (!volume_label(label, serial)) return fail(a.operands[0], "its label cannot be read");
        fprintf(data_out(), "%s\n", label.c_str());
        return EXIT_OK;
    }
    uint8_t kind;
    uint32_t cluster_sectors, clusters;
    if (fs_volume_layout('C', &kind, &cluster_sectors, &clusters) != FS_OK) return fail_code(a.operands[0], FS_NO_VOLUME);
    uint8_t r = fs_set_volume_label('C', lib(text));
    if (r == FS_BAD_NAME) return fail("the label '" + a.operands[1] + "'", label_rules(kind));
    if (r == FS_FOLDER_FULL) return fail(a.operands[0], "the root folder has no free entry for the label");
    if (r == FS_DAMAGED) return fail(a.operands[0], "the root folder's cluster chain is damaged; nothing was changed");
    if (r != FS_OK) return fail_code(a.operands[0], r);
    return EXIT_OK;
}

int cmd_ls(const Args& a) {
    VolumePath path;
    if (a.operands.size() > 1 && !parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    OpenVolume v(a, true);
    if (!v.ok) return EXIT_FAILED;
    Entry top;
    uint8_t code = FS_NO_ENTRY;
    Kind k = look_up(path, &top, &code);
    if (k == Kind::missing) return fail_code(path.display(), code);
    std::deque<Entry> entries;
    bool listed_folder = k == Kind::folder;
    bool skipped_some = false;
    if (listed_folder) {
        if (!collect(path, a.recursive, entries, skipped_some)) return EXIT_FAILED;
    } else {
        entries.push_back(top);
    }
    int status = skipped_some ? EXIT_FAILED : EXIT_OK;
    if (a.json) {
        fputs("[", data_out());
        for (size_t i = 0; i < entries.size(); i++)
            fputs(((i ? ",\n  " : "\n  ") + json_entry(entries[i])).c_str(), data_out());
        fputs(entries.empty() ? "]\n" : "\n]\n", data_out());
        return status;
    }
    for (const Entry& e : entries) {
        // Recursive listings and a single file show paths; a folder's
        // listing shows names.
        std::string shown = (a.recursive || !listed_folder) ? e.path.display() : e.name;
        if (e.folder && !a.long_form) shown += "/";
        std::string line = a.long_form ? long_line(e, printable(shown)) : printable(shown);
        fprintf(data_out(), "%s\n", line.c_str());
    }
    return status;
}

int cmd_stat(const Args& a) {
    VolumePath path;
    if (!parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    OpenVolume v(a, true);
    if (!v.ok) return EXIT_FAILED;
    Entry e;
    uint8_t code = FS_NO_ENTRY;
    if (look_up(path, &e, &code) == Kind::missing) return fail_code(path.display(), code);
    if (a.json) {
        fprintf(data_out(), "%s\n", json_entry(e).c_str());
        return EXIT_OK;
    }
    const FsEntryDetails& i = e.info;
    fprintf(data_out(), "path:     %s\n", printable(e.path.display()).c_str());
    fprintf(data_out(), "type:     %s\n", e.folder ? "dir" : "file");
    fprintf(data_out(), "size:     %llu\n", (unsigned long long)e.size);
    fprintf(data_out(), "attr:     0x%02x %s\n", e.attr, attr_text(e.attr).c_str());
    if (path.is_root()) {
        const FsTime& m = i.modified;
        fprintf(data_out(), "modified: %s\n", date_text(m.year, m.month, m.day, m.hour, m.minute, m.second).c_str());
    } else {
        // exFAT keeps a zone and 10 ms; FAT 2 seconds, and its last access
        // as a day.
        fprintf(data_out(), "modified: %s\n", stamp_text(i.modified).c_str());
        fprintf(data_out(), "created:  %s\n", stamp_text(i.created).c_str());
        if (kind_of_volume() == FS_KIND_EXFAT)
            fprintf(data_out(), "accessed: %s\n", stamp_text(i.accessed).c_str());
        else
            fprintf(data_out(), "accessed: %04u-%02u-%02u\n", (unsigned)i.accessed.year % 10000, (unsigned)i.accessed.month,
                    (unsigned)i.accessed.day);
    }
    return EXIT_OK;
}

int cmd_put(const Args& a) {
    Clash clash;
    if (!parse_clash(a.clash, clash)) return usage_error("put", "--clash takes skip, rename or replace (not '" + a.clash + "')");
    std::vector<std::string> sources(a.operands.begin() + 1, a.operands.end() - 1);
    const std::string& dest_text = a.operands.back();
    VolumePath dest;
    if (!parse_path_or_fail(dest_text, dest)) return EXIT_FAILED;
    // "dir/" names a folder, never a file called dir.
    bool dest_is_folder = dest_text.back() == '/' || dest_text.back() == '\\';
    for (const std::string& s : sources) {
        HostStat st = host_stat(s);
        if (st.kind == HostKind::missing || st.kind == HostKind::unknown) return fail(s, st.reason);
        if (st.kind == HostKind::folder && !a.recursive) return fail(s, "is a folder (use put -r)");
        if (host_base_name(s).empty()) return fail(s, "has no name to give the copy");
    }
    OpenVolume v(a, false);
    if (!v.ok) return EXIT_FAILED;

    // Where each source goes, as cp does: into DEST when it is a folder,
    // else DEST is the copy's name.
    std::vector<VolumePath> targets;
    uint8_t code = FS_NO_ENTRY;
    Kind dk = look_up(dest, nullptr, &code);
    if (dk == Kind::missing && code == FS_PATH_TOO_LONG) return fail_code(dest.display(), code);
    if (dest_is_folder && dk != Kind::folder)
        return fail(dest_text, dk == Kind::file ? "is not a folder" : "no such folder");
    if (dk == Kind::folder) {
        for (const std::string& s : sources) targets.push_back(dest.child(host_base_name(s)));
    } else {
        if (sources.size() > 1) return fail(dest.display(), dk == Kind::file ? "is not a folder" : "no such folder");
        if (look_up(dest.parent()) != Kind::folder) return fail_code(dest.display(), FS_NO_PARENT);
        targets.push_back(dest);
    }
    // Two sources of one name would land on one entry.
    std::map<std::u16string, std::string> keys;
    for (size_t i = 0; i < targets.size(); i++) {
        auto [at_key, added] = keys.emplace(name_key(targets[i].name()), sources[i]);
        if (!added) return fail(sources[i], "would land on the same entry as " + at_key->second);
    }

    // Check the whole request, then refuse before writing anything what
    // cannot fit.
    VolumeLayout layout;
    if (!volume_layout(layout, a.operands[0])) return EXIT_FAILED;
    PutPlan steps;
    bool skipped_some = false;
    for (size_t i = 0; i < sources.size(); i++)
        if (!plan_put(sources[i], targets[i], PutCheck{layout.kind, true, false, clash}, steps, skipped_some))
            return EXIT_FAILED;
    if (!plan_fits(steps, layout, dest.display())) return EXIT_FAILED;
    return run_put(steps, a.keep_times) && !skipped_some ? EXIT_OK : EXIT_FAILED;
}

int cmd_get(const Args& a) {
    std::vector<VolumePath> paths;
    for (size_t i = 1; i + 1 < a.operands.size(); i++) {
        VolumePath p;
        if (!parse_path_or_fail(a.operands[i], p)) return EXIT_FAILED;
        paths.push_back(p);
    }
    std::string host = a.operands.back();
    OpenVolume v(a, true);
    if (!v.ok) return EXIT_FAILED;
    std::vector<Entry> entries;
    for (const VolumePath& p : paths) {
        Entry e;
        uint8_t code = FS_NO_ENTRY;
        Kind k = look_up(p, &e, &code);
        if (k == Kind::missing) return fail_code(p.display(), code);
        if (k == Kind::folder && !a.recursive) return fail(p.display(), "is a folder (use get -r)");
        if (k == Kind::folder && host == "-") return fail(p.display(), "is a folder; standard output takes files only");
        entries.push_back(e);
    }
    if (host == "-") {
        for (const Entry& e : entries)
            if (!cat_file(e)) return EXIT_FAILED;
        return EXIT_OK;
    }
    bool host_folder = host_stat(host).kind == HostKind::folder;
    if (!host_folder && entries.size() > 1) return fail(host, "is not a folder");
    std::vector<std::string> targets;
    for (const Entry& e : entries)
        targets.push_back(host_folder && !e.path.is_root() ? host + "/" + e.name : host);
    bool skipped_some = false;
    if (!get_entries(entries, targets, skipped_some, a.keep_times)) return EXIT_FAILED;
    return skipped_some ? EXIT_FAILED : EXIT_OK;
}

int cmd_cat(const Args& a) {
    VolumePath path;
    if (!parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    OpenVolume v(a, true);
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
    OpenVolume v(a, false);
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
    if (!path_reachable(path)) return fail_code(what, FS_PATH_TOO_LONG);
    if (uint8_t r = fs_make_folder(lib(path.library())); r != FS_OK) return fail_at(path, r);
    return EXIT_OK;
}

int cmd_rm(const Args& a) {
    VolumePath path;
    if (!parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    OpenVolume v(a, false);
    if (!v.ok) return EXIT_FAILED;
    std::string what = path.display();
    uint8_t code = FS_NO_ENTRY;
    switch (look_up(path, nullptr, &code)) {
        case Kind::missing: return fail_code(what, code);
        case Kind::file:
            if (uint8_t r = fs_delete_file(lib(path.library())); r != FS_OK) return fail_at(path, r);
            return EXIT_OK;
        case Kind::folder: {
            if (!a.recursive) return fail(what, "is a folder (use rm -r, or rmdir for an empty folder)");
            if (path.is_root()) return fail(what, "the root folder cannot be removed");
            bool left_some = false;
            if (!remove_tree(path, left_some)) return EXIT_FAILED;
            return left_some ? EXIT_FAILED : EXIT_OK;
        }
    }
    return EXIT_FAILED;
}

int cmd_rmdir(const Args& a) {
    VolumePath path;
    if (!parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    OpenVolume v(a, false);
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
    if (uint8_t r = fs_delete_folder(lib(path.library())); r != FS_OK) return fail_at(path, r);
    return EXIT_OK;
}

int cmd_mv(const Args& a) {
    VolumePath path;
    if (!parse_path_or_fail(a.operands[1], path)) return EXIT_FAILED;
    // NEWPATH as mv takes it: an existing folder receives the entry under
    // its own name; anything else is the entry's new path. A NEWPATH without
    // a slash lies in PATH's folder, so that a bare name renames in place.
    const std::string& dest_text = a.operands[2];
    bool has_slash = dest_text.find_first_of("/\\") != std::string::npos ||
                     (dest_text.size() >= 2 && dest_text[1] == ':');
    bool dest_is_folder = !dest_text.empty() && (dest_text.back() == '/' || dest_text.back() == '\\');
    VolumePath dest;
    if (!parse_path_or_fail(has_slash ? dest_text : path.parent().display() + "/" + dest_text, dest)) return EXIT_FAILED;
    if (!has_slash && dest_text != "." && dest_text != "..") {
        // A bad new name is the new name's fault, whatever PATH is.
        std::string reason;
        if (!check_entry_name(dest_text, reason)) return fail(dest_text, reason);
    }
    OpenVolume v(a, false);
    if (!v.ok) return EXIT_FAILED;
    std::string what = path.display();
    if (path.is_root()) return fail(what, "the root folder cannot be moved");
    uint8_t code = FS_NO_ENTRY;
    Kind k = look_up(path, nullptr, &code);
    if (k == Kind::missing) return fail_code(what, code);
    // The entry itself under another case is a rename, not a folder to go into.
    bool itself = name_key(dest.display()) == name_key(path.display());
    Kind dk = look_up(dest);
    VolumePath target = dest;
    if (dk == Kind::folder && (!itself || dest_is_folder)) {
        target = dest.child(path.name());
    } else if (dest_is_folder && !itself) {
        return fail(dest_text, dk == Kind::file ? "is not a folder" : "no such folder");
    } else if (dest.is_root() || look_up(dest.parent()) != Kind::folder) {
        return fail_code(dest.display(), FS_NO_PARENT);
    }
    std::string reason;
    if (!check_entry_name(target.name(), reason)) return fail(target.display(), reason);
    if (!path_reachable(target)) return fail_code(target.display(), FS_PATH_TOO_LONG);
    // A file and a folder must not share a name; a change of case only is
    // the same entry.
    bool case_only = name_key(target.display()) == name_key(path.display());
    if (!case_only && look_up(target) != Kind::missing) return fail(target.display(), "an entry of that name already exists");
    if (target.display() == path.display()) return EXIT_OK;
    leave_folders();
    uint8_t file_flag = k == Kind::folder ? 0 : 1;
    auto move = [&](const VolumePath& from, const VolumePath& to) {
        return fs_move(lib(from.library()), file_flag, lib(to.library()));
    };
    if (case_only) {
        // The library finds the entry itself under the new name; change the
        // case through a name nothing else has.
        VolumePath step = path.parent().child("~trifat-rename");
        if (look_up(step) != Kind::missing) return fail(step.display(), "is in the way of the rename");
        if (uint8_t r = move(path, step); r != FS_OK) return fail_at(path, r);
        if (uint8_t r = move(step, target); r != FS_OK) return fail_at(path, r);
        return EXIT_OK;
    }
    if (uint8_t r = move(path, target); r != FS_OK) return fail_at(path, r);
    return EXIT_OK;
}

namespace {

// One change of attrib: bits to set or to clear.
struct AttribChange {
    bool set;
    uint8_t bits;
};

// "+r", "-hs": a change of attribute bits; false for anything else.
bool parse_attrib_change(const std::string& arg, AttribChange& out) {
    if (arg.size() < 2 || (arg[0] != '+' && arg[0] != '-')) return false;
    // Letters in lower case, as mattrib takes them: -R is the tree.
    for (char c : arg.substr(1))
        if (c < 'a' || c > 'z') return false;
    out.set = arg[0] == '+';
    return parse_attrib_letters(arg.substr(1), out.bits);
}

void show_attrib(const Entry& e) {
    fprintf(data_out(), "%s  %s\n", attrib_columns(e.path.is_root() ? 0 : e.attr).c_str(), printable(e.path.display()).c_str());
}

// Applies the changes to one entry (the root has no attribute bits of its
// own and is passed over); false with the reason printed.
bool change_attrib(const Entry& e, const std::vector<AttribChange>& changes) {
    if (e.path.is_root()) return true;
    uint8_t attr = e.attr & FS_ATTRIBUTES_SETTABLE;
    for (const AttribChange& c : changes) attr = c.set ? (uint8_t)(attr | c.bits) : (uint8_t)(attr & ~c.bits);
    if (attr == (e.attr & FS_ATTRIBUTES_SETTABLE)) return true;
    if (uint8_t r = fs_set_attributes(lib(e.path.library()), e.folder ? 0 : 1, attr); r != FS_OK)
        return fail_at(e.path, r), false;
    return true;
}

}  // namespace

int cmd_attrib(const Args& a) {
    std::vector<AttribChange> changes;
    std::vector<VolumePath> paths;
    for (size_t i = 1; i < a.operands.size(); i++) {
        AttribChange c;
        if (i < a.literal_from && parse_attrib_change(a.operands[i], c)) {
            changes.push_back(c);
            continue;
        }
        if (a.operands[i].size() >= 2 && (a.operands[i][0] == '+' || a.operands[i][0] == '-') && i < a.literal_from)
            return usage_error("attrib", "unknown attribute change '" + a.operands[i] + "' (+r -r +h -h +s -s +a -a)");
        VolumePath p;
        if (!parse_path_or_fail(a.operands[i], p)) return EXIT_FAILED;
        paths.push_back(p);
    }
    if (paths.empty()) return usage_error("attrib", "no PATH given");
    OpenVolume v(a, changes.empty());
    if (!v.ok) return EXIT_FAILED;
    bool skipped_some = false;
    for (const VolumePath& path : paths) {
        Entry top;
        uint8_t code = FS_NO_ENTRY;
        Kind k = look_up(path, &top, &code);
        if (k == Kind::missing) return fail_code(path.display(), code);
        std::deque<Entry> entries{top};
        if (a.recursive && k == Kind::folder && !collect(path, true, entries, skipped_some)) return EXIT_FAILED;
        for (const Entry& e : entries) {
            if (changes.empty())
                show_attrib(e);
            else if (!change_attrib(e, changes))
                return EXIT_FAILED;
        }
    }
    return skipped_some ? EXIT_FAILED : EXIT_OK;
}

namespace {

// Where the findings of a check go: one line each, or one JSON array.
struct CheckOutput {
    bool json;
    size_t shown = 0;
};

void print_finding(void* context, const char* path, const char* problem, uint8_t kind) {
    CheckOutput& out = *static_cast<CheckOutput*>(context);
    if (out.json) {
        fprintf(data_out(), "%s{\"path\": %s, \"problem\": %s, \"kind\": \"%s\"}", out.shown ? ",\n  " : "\n  ",
                path ? json_string(path).c_str() : "null", json_string(problem).c_str(), fs_check_kind_name(kind));
    } else {
        fprintf(data_out(), "%s: %s\n", path ? path : "volume", problem);
    }
    out.shown++;
}

}  // namespace

int cmd_check(const Args& a) {
    const std::string& image = a.operands[0];
    MediumRange range;
    Access access{false, a.wait_seconds};
    if (!choose_range(image, a.partition, access, range)) return EXIT_FAILED;
    if (!attach_range(image, range, access)) return EXIT_FAILED;
    CheckOutput out{a.json};
    if (a.json) fputs("[", data_out());
    uint32_t findings = 0;
    uint8_t r = fs_check('C', print_finding, &out, &findings);
    close_volume();
    if (a.json) fputs(out.shown ? "\n]\n" : "]\n", data_out());
    if (r != FS_OK) return fail_code(image, r);
    if (findings == 0) return EXIT_OK;
    fflush(data_out());
    return fail(image, std::to_string(findings) + (findings == 1 ? " problem found" : " problems found"));
}

}  // namespace tool
