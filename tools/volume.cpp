// The volume of IMAGE: attaching, mounting, paths, lookups and listings.
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>
#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "tools/host.h"
#include "tools/tool.h"

namespace tool {

namespace {

const char16_t ROOT_TEXT[] = u"C:\\";

// A damaged folder can chain back into itself; no sound FAT or exFAT folder
// holds more entries than this.
constexpr uint32_t FOLDER_ENTRIES_MAX = 2u * 1024 * 1024 / 32;

}  // namespace

namespace {

// Converts a C text of `bytes` bytes onto the end of out; false when it does
// not convert.
bool append_library(const char* utf8, size_t bytes, std::u16string& out) {
    size_t keep = out.size();
    // A UTF-8 text never needs more UTF-16 units than it has bytes.
    out.resize(keep + bytes + 1);
    int32_t units = fs_utf8_to_utf16(utf8, reinterpret_cast<uint16_t*>(&out[keep]), (uint32_t)(bytes + 1));
    if (units < 0) return false;
    out.resize(keep + (size_t)units);
    return true;
}

}  // namespace

bool to_library(const std::string& utf8, std::u16string& out) {
    out.clear();
    return append_library(utf8.c_str(), utf8.size(), out);
}

std::string from_library(const uint16_t* text) {
    size_t units = 0;
    while (text[units]) units++;
    std::vector<char> buf(units * 3 + 1);
    if (fs_utf16_to_utf8(text, buf.data(), (uint32_t)buf.size()) < 0) return std::string();
    return std::string(buf.data());
}

std::string VolumePath::display() const {
    if (is_root()) return "/";
    std::string r = joined;
    std::replace(r.begin(), r.end(), '\0', '/');
    return r;
}

std::u16string VolumePath::library() const {
    // One conversion of the whole path: the components' NULs become the
    // separators, which no name holds.
    std::string text = joined.empty() ? joined : joined.substr(1);
    std::replace(text.begin(), text.end(), '\0', '\\');
    std::u16string r = ROOT_TEXT;
    if (!append_library(text.c_str(), text.size(), r)) return std::u16string();
    return r;
}

VolumePath VolumePath::child(const std::string& name) const {
    VolumePath r = *this;
    r.push(name);
    return r;
}

VolumePath VolumePath::parent() const {
    VolumePath r = *this;
    r.pop();
    return r;
}

bool parse_volume_path(const std::string& text, VolumePath& out, std::string& reason) {
    out.joined.clear();
    std::string rest = text;
    if (rest.size() >= 2 && rest[1] == ':') {
        if (rest[0] != 'C' && rest[0] != 'c') {
            reason = "the image holds one volume, C:";
            return false;
        }
        rest = rest.substr(2);
    }
    std::string part;
    auto flush = [&]() -> bool {
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            out.pop();
        } else {
            std::u16string probe;
            if (!to_library(part, probe)) {
                reason = "the name is not valid UTF-8";
                return false;
            }
            out.push(part);
        }
        part.clear();
        return true;
    };
    for (char c : rest) {
        if (c == '/' || c == '\\') {
            if (!flush()) return false;
        } else {
            part += c;
        }
    }
    return flush();
}

bool check_entry_name(const std::string& name, std::string& reason) {
    std::u16string u;
    if (!to_library(name, u)) {
        reason = "the name is not valid UTF-8";
        return false;
    }
    if (u.empty()) {
        reason = "the name is empty";
        return false;
    }
    if (u.size() > NAME_UNITS_MAX) {
        reason = "the name is too long (" + std::to_string(u.size()) + " characters; at most " +
                 std::to_string(NAME_UNITS_MAX) + ")";
        return false;
    }
    if (name == "." || name == "..") {
        reason = "the name is reserved";
        return false;
    }
    // The library's own rule for names it stores (both engines refuse the
    // same characters).
    if (!fs_name_is_valid(lib(u))) {
        reason = result_text(FS_BAD_NAME);
        return false;
    }
    return true;
}

bool path_reachable(const VolumePath& path) {
    std::u16string lp = path.library();
    return !lp.empty() && fs_path_fits(lib(lp));
}

const char* kind_name(uint8_t kind) {
    switch (kind) {
        case FS_KIND_FAT12: return "fat12";
        case FS_KIND_FAT16: return "fat16";
        case FS_KIND_FAT32: return "fat32";
        case FS_KIND_EXFAT: return "exfat";
        default: return "unknown";
    }
}

bool open_volume(const Args& a, bool read_only) {
    const std::string& image = a.operands[0];
    MediumRange range;
    Access access{!(read_only || a.read_only), a.wait_seconds};
    if (!choose_range(image, a.partition, access, range)) return false;
    fs_mount_all();
    VolumeLayout layout;
    if (!volume_layout(layout, image)) {
        close_volume();
        return false;
    }
    return true;
}

void close_volume() { release_medium(); }

bool volume_layout(VolumeLayout& out, const std::string& what) {
    uint8_t kind;
    uint32_t cluster_sectors, clusters;
    uint8_t r = fs_volume_layout('C', &kind, &cluster_sectors, &clusters);
    if (r == FS_MEDIUM_TOO_SMALL) {
        FsVolumeGeometry g;
        (void)fs_volume_geometry('C', &g);
        fail(what, "the volume claims " + std::to_string(g.volume_sectors) + " sectors but the " + medium_noun() +
                       " holds only " + std::to_string(fs_medium_sectors(0)) + ": it is cut short");
        return false;
    }
    if (r != FS_OK) {
        fail(what, "holds no FAT12, FAT16, FAT32 or exFAT volume, or its boot sector is damaged");
        return false;
    }
    uint32_t capacity = 0, free_sectors = 0;
    r = fs_volume_info('C', &capacity, &free_sectors);
    if (r != FS_OK) {
        fail(what, kind == FS_KIND_EXFAT ? "the volume is damaged: its allocation bitmap cannot be read"
                                         : "the volume is damaged: its allocation table cannot be read");
        return false;
    }
    out.kind = kind;
    out.sectors = capacity;
    out.cluster_bytes = cluster_sectors * SECTOR_BYTES;
    out.clusters = clusters;
    out.free_bytes = (uint64_t)free_sectors * SECTOR_BYTES;
    return true;
}

uint8_t kind_of_volume() {
    uint8_t kind;
    uint32_t cluster_sectors, clusters;
    return fs_volume_layout('C', &kind, &cluster_sectors, &clusters) == FS_OK ? kind : (uint8_t)FS_KIND_FAT32;
}

bool clock_in_utc() {
    const char* epoch = getenv("SOURCE_DATE_EPOCH");
    return epoch && *epoch;
}

bool volume_label(std::string& label, uint32_t& serial) {
    uint16_t text[12] = {};
    if (fs_volume_label('C', text, &serial) != FS_OK) return false;
    label = from_library(text);
    return true;
}

uint32_t fixed_root_entries() {
    FsVolumeGeometry g;
    return fs_volume_geometry('C', &g) == FS_OK ? g.root_entries : 0;
}

Kind look_up(const VolumePath& path, Entry* entry, uint8_t* code) {
    Entry e{};
    e.path = path;
    e.name = path.name();
    if (path.is_root()) {
        // The root has no entry, and no times: it shows the first moment the
        // stamps of either kind hold.
        e.folder = true;
        e.attr = 0x10;
        e.info.struct_size = sizeof e.info;
        FsTime first{};
        first.year = 1980;
        first.month = 1;
        first.day = 1;
        first.seconds = host_calendar_seconds(1980, 1, 1, 0, 0, 0, clock_in_utc());
        e.info.created = e.info.modified = e.info.accessed = first;
        if (entry) *entry = e;
        return Kind::folder;
    }
    std::u16string lp = path.library();
    if (lp.empty()) {
        if (code) *code = FS_BAD_NAME;
        return Kind::missing;
    }
    e.info.struct_size = sizeof e.info;
    uint8_t r = fs_file_details(lib(lp), 1, &e.info);
    if (r == FS_OK) {
        e.folder = false;
    } else {
        uint8_t r2 = fs_file_details(lib(lp), 0, &e.info);
        if (r2 != FS_OK) {
            if (code) *code = r == FS_PATH_TOO_LONG ? r : r2;
            return Kind::missing;
        }
        e.folder = true;
    }
    e.attr = e.info.attr;
    e.size = e.folder ? 0 : e.info.size;
    if (entry) *entry = e;
    return e.folder ? Kind::folder : Kind::file;
}

bool list_folder(const VolumePath& folder, std::vector<Entry>& out, std::vector<Skipped>& skipped, uint8_t& code) {
    out.clear();
    skipped.clear();
    std::u16string lp = folder.library();
    if (lp.empty()) {
        code = FS_BAD_NAME;
        return false;
    }
    uint8_t r = fs_change_folder(lib(lp), 0);
    if (r != FS_OK) {
        code = r;
        return false;
    }
    // Names met so far, up-cased as the volume compares them: a second entry
    // of one name is damage, and no path reaches it.
    std::unordered_set<std::u16string> keys;
    std::vector<uint16_t> name(PATH_UNITS_MAX * 2);
    for (uint32_t n = 0;; n++) {
        if (n > FOLDER_ENTRIES_MAX) {
            code = FS_FAILED;
            return false;
        }
        FsEntryDetails info{};
        info.struct_size = sizeof info;
        name[0] = 0;
        r = fs_list_current_details(name.data(), n == 0 ? 0 : 1, &info);
        if (r == FS_FAILED) break;
        if (r != FS_OK && r != FS_PATH_TOO_LONG && r != FS_DAMAGED) {
            // A listing cut short by a failed read is no listing.
            code = r;
            return false;
        }
        // A full path, or only the entry's own name when the full path would
        // pass the path limit.
        std::string full = from_library(name.data());
        size_t cut = full.rfind('\\');
        std::string last = cut == std::string::npos ? full : full.substr(cut + 1);
        if (r == FS_DAMAGED) {
            // The folder itself (its chain cut, or an entry whose name
            // cannot be read), an entry named "." or ".." out of its place,
            // or a damaged entry in it.
            size_t units = 0;
            while (name[units] != 0) units++;
            bool whole = fs_path_fits(name.data()) && units <= lp.size();
            if (!whole && (last == "." || last == ".."))
                skipped.push_back({folder, "the volume is damaged here: an entry named \"" + last + "\""});
            else
                skipped.push_back({whole ? folder : folder.child(last),
                                   whole ? "the volume is damaged here: not every entry of the folder can be read"
                                         : "the volume is damaged here: the entry fails its own checks"});
            continue;
        }
        if (r == FS_PATH_TOO_LONG) {
            skipped.push_back({folder.child(last), PATH_LIMIT_REASON});
            continue;
        }
        // The volume label lives in the root as an entry of its own.
        if ((info.attr & 0x08) && !(info.attr & 0x10)) continue;
        if (last.empty() || last == "." || last == "..") {
            skipped.push_back({folder, "the volume is damaged here: an entry named \"" + last + "\""});
            continue;
        }
        Entry e{};
        e.name = last;
        e.path = folder.child(last);
        e.folder = (info.attr & 0x10) != 0;
        e.attr = info.attr;
        e.info = info;
        e.size = e.folder ? 0 : info.size;
        if (!keys.insert(name_key(last)).second) {
            skipped.push_back({e.path, "the volume is damaged here: a second entry of this name"});
            continue;
        }
        // Listed, but no operation can name it by its path.
        if (!path_reachable(e.path)) {
            skipped.push_back({e.path, PATH_LIMIT_REASON});
            continue;
        }
        out.push_back(e);
    }
    code = FS_OK;
    return true;
}

void report_skipped(const Skipped& s, const char* outcome) { fail(s.path.display(), s.why + "; " + outcome); }

std::string printable(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

}  // namespace tool
