// The depth-first walk over a whole FAT volume (a folder before its
// contents), and finding a file by name.
//
// The walk keeps its own place (walk_folder and scan slot 1): relative paths
// keep resolving from the current folder while a walk is under way.
#include "fat/fat.h"
#include "names/names.h"

namespace {

constexpr u32 ROOT_TEXT_UNITS = 3;
// The walk's place between calls: its slot of saved_scan.
constexpr u8 WALK_SLOT = 1;

void keep_place() { CORE[current_disk].saved_scan[WALK_SLOT] = CORE[current_disk].scan; }
void resume_place() { CORE[current_disk].scan = CORE[current_disk].saved_scan[WALK_SLOT]; }

u16 child_name[PATH_UNITS];
u16 find_name[PATH_UNITS];

// First clusters of the folders the walk is inside, outermost first. A path
// text of PATH_UNITS units holds at most one folder per two units.
constexpr u32 WALK_DEPTH_MAX = PATH_UNITS / 2;
u32 walk_clusters[WALK_DEPTH_MAX];
u32 walk_depth;

// True when a folder of this first cluster is the root or already on the
// walk's path: entering it again would walk a cycle of a damaged volume.
bool walk_revisits(u32 cluster) {
    if (cluster == CORE[current_disk].root_cluster) return true;
    for (u32 i = 0; i < walk_depth; i++)
        if (walk_clusters[i] == cluster) return true;
    return false;
}

bool walk_at_root() { return utf16_length(CORE[0].walk_folder) <= ROOT_TEXT_UNITS; }

// Puts the scan at the start of the folder named by walk_folder.
u8 walk_enter() {
    CORE[0].search_attr = SEARCH_FOLDER;
    if (fat_lookup(CORE[0].walk_folder) != FS_OK) return FS_FAILED;
    CoreVolume& v = CORE[current_disk];
    if (!walk_at_root()) {
        if (!fat_is_data_cluster(v.entry_cluster)) return FS_FAILED;
        fat_scan_cluster(v.entry_cluster);
    } else {
        fat_scan_root();
    }
    return FS_OK;
}

// Leaves the folder walk_folder names and puts the scan after its entry in
// the parent. FS_AT_ROOT when the root is exhausted, 255 when the place
// cannot be found again.
u8 walk_up() {
    if (walk_at_root()) return FS_AT_ROOT;
    if (walk_depth > 0) walk_depth--;
    path_drop_last(CORE[0].walk_folder, child_name);
    if (walk_enter() != FS_OK) return FS_FAILED;
    u16 name[PATH_UNITS];
    for (;;) {
        if (fat_next_entry(name, 1) != FS_OK) return FS_FAILED;
        if ((CORE[0].entry_attr & ATTR_DIRECTORY) && !(CORE[0].entry_attr & ATTR_VOLUME_ID) &&
            fat_names_equal(name, child_name, fat_entry_long_named()))
            return FS_OK;
    }
}

}  // namespace

u8 fat_read_dir(u8 volume, u16* path_out, u8 next, u8* attr_out) {
    if (volume >= MAX_DISKS || !volume_is_mounted(volume)) return FS_FAILED;
    current_disk = volume;
    CoreVolume& r0 = CORE[0];
    if (next == 0) {
        r0.walk_folder[0] = (u16)('c' + volume);
        r0.walk_folder[1] = ':';
        r0.walk_folder[2] = '\\';
        r0.walk_folder[3] = 0;
        walk_depth = 0;
        if (walk_enter() != FS_OK) return FS_FAILED;
        keep_place();
    }
    current_disk = volume;
    resume_place();
    u16 name[PATH_UNITS];
    for (;;) {
        if (fat_next_listed(name) != FS_OK) {
            if (walk_up() != FS_OK) {
                // Stay finished: the next call ends at once.
                r0.walk_folder[0] = (u16)('c' + volume);
                r0.walk_folder[3] = 0;
                CORE[current_disk].scan.offset = SECTOR_BYTES;
                keep_place();
                return FS_FAILED;
            }
            continue;
        }
        u8 attr = r0.entry_attr;
        bool folder = (attr & ATTR_DIRECTORY) != 0;
        if (folder && is_dot_name(name)) continue;
        // An entry whose path would not fit a path text is reported by its
        // own name; a folder so reported is not entered.
        if (!path_join(r0.walk_folder, name, path_out, PATH_UNITS)) {
            utf16_copy(name, path_out);
            *attr_out = attr;
            keep_place();
            return FS_PATH_TOO_LONG;
        }
        *attr_out = attr;
        if (folder) {
            const CoreVolume& v = CORE[current_disk];
            u32 listed_sector = v.entry_sector, listed_offset = v.entry_offset;
            keep_place();
            utf16_copy(path_out, r0.walk_folder);
            // Passed over: a folder entry without a chain of its own, one
            // that an earlier entry of the same name hides from its path (the
            // walk would enter that one again and again), and one leading
            // back to a folder the walk is in.
            bool enter = walk_enter() == FS_OK && v.entry_sector == listed_sector && v.entry_offset == listed_offset &&
                         !walk_revisits(v.entry_cluster) && walk_depth < WALK_DEPTH_MAX;
            if (enter) walk_clusters[walk_depth++] = v.entry_cluster;
            if (!enter) {
                path_drop_last(r0.walk_folder, nullptr);
                current_disk = volume;
                resume_place();
                continue;
            }
        }
        keep_place();
        return FS_OK;
    }
}

u8 fat_find(const u16* name, u8 mode, u16* path_out) {
    CoreVolume& r0 = CORE[0];
    if (mode == 0) {
        if (!path_join(r0.current_folder, name, path_out, PATH_UNITS)) return FS_NOT_FOUND;
        r0.search_attr = SEARCH_FILE;
        return fat_lookup(path_out) == FS_OK ? (u8)FS_OK : (u8)FS_NOT_FOUND;
    }
    if (!utf16_copy_bounded(name, find_name, PATH_UNITS)) return FS_NOT_FOUND;
    u8 attr;
    for (u8 next = 0;; next = 1) {
        u8 r = fat_read_dir(0, path_out, next, &attr);
        // An entry beyond the path limit has no path to give back.
        if (r == FS_PATH_TOO_LONG) continue;
        if (r != FS_OK) return FS_NOT_FOUND;
        if (attr & ATTR_DIRECTORY) continue;
        if (fat_names_equal(path_out + path_last_component(path_out), find_name, fat_entry_long_named())) return FS_OK;
    }
}
