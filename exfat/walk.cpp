// The depth-first walk over a whole exFAT volume (a folder before its
// contents), and finding a file by name.
//
// The walk keeps its own place (walk_folder and its scan): relative paths
// keep resolving from the current folder while a walk is under way.
#include "exfat/exfat.h"
#include "names/names.h"

namespace {

constexpr u32 ROOT_TEXT_UNITS = 3;

// The walk's place between calls, per volume.
ExfatScan walk_place[MAX_DISKS];
bool walk_started[MAX_DISKS];

void keep_place(u8 disk) { walk_place[disk] = exfat_scan[disk]; }
void resume_place(u8 disk) { exfat_scan[disk] = walk_place[disk]; }

u16 child_name[FOLDER_TEXT_UNITS];
u16 find_name[FOLDER_TEXT_UNITS];

// First clusters of the folders the walk is inside, outermost first. A path
// text holds at most one folder per two units.
constexpr u32 WALK_DEPTH_MAX = FOLDER_TEXT_UNITS / 2;
u32 walk_clusters[WALK_DEPTH_MAX];
u32 walk_depth;

// True when a folder of this first cluster is the root or already on the
// walk's path: entering it again would walk a cycle of a damaged volume.
bool walk_revisits(u32 cluster, u8 disk) {
    if (cluster == CORE[disk].root_cluster) return true;
    for (u32 i = 0; i < walk_depth; i++)
        if (walk_clusters[i] == cluster) return true;
    return false;
}

bool walk_at_root() { return utf16_length(CORE[0].walk_folder) <= ROOT_TEXT_UNITS; }

// Puts the scan at the start of the folder named by walk_folder.
u8 walk_enter(u8 disk) {
    CORE[0].search_attr = EXFAT_SEARCH_FOLDER;
    if (exfat_lookup(CORE[0].walk_folder) != 0 || current_disk != disk) return FS_FAILED;
    exfat_take_resolved_folder(disk);
    if (!exfat_is_heap_cluster(exfat_scan[disk].cluster, disk)) return FS_FAILED;
    return FS_OK;
}

// Leaves the folder walk_folder names and puts the scan after its set in
// the parent. FS_AT_ROOT when the root is exhausted, 255 when the place
// cannot be found again.
u8 walk_up(u8 disk) {
    if (walk_at_root()) return FS_AT_ROOT;
    if (walk_depth > 0) walk_depth--;
    path_drop_last(CORE[0].walk_folder, child_name);
    if (walk_enter(disk) != FS_OK) return FS_FAILED;
    u16 name[FOLDER_TEXT_UNITS];
    for (;;) {
        if (exfat_read_set(name, 1, disk) != 0) return FS_FAILED;
        if ((CORE[disk].entry_attr & EXFAT_ATTR_DIRECTORY) && exfat_names_equal(name, child_name, disk)) return FS_OK;
    }
}

void walk_from_root(u8 volume) {
    u16* w = CORE[0].walk_folder;
    w[0] = (u16)('c' + volume);
    w[1] = ':';
    w[2] = '\\';
    w[3] = 0;
}

}  // namespace

u8 exfat_read_dir(u8 volume, u16* path_out, u8 next, u8* attr_out) {
    if (volume >= MAX_DISKS || !volume_is_mounted(volume)) return FS_FAILED;
    current_disk = volume;
    CoreVolume& r0 = CORE[0];
    if (next == 0) {
        walk_started[volume] = false;
        walk_from_root(volume);
        walk_depth = 0;
        if (walk_enter(volume) != FS_OK) return FS_FAILED;
        keep_place(volume);
        walk_started[volume] = true;
    }
    if (!walk_started[volume]) return FS_FAILED;
    current_disk = volume;
    resume_place(volume);
    u16 name[FOLDER_TEXT_UNITS];
    for (;;) {
        if (exfat_read_set(name, 1, volume) != 0) {
            if (walk_up(volume) != FS_OK) {
                // Stay finished: the next call ends at once.
                walk_from_root(volume);
                current_disk = volume;
                exfat_scan[volume].offset = SECTOR_BYTES;
                keep_place(volume);
                return FS_FAILED;
            }
            continue;
        }
        u8 attr = CORE[volume].entry_attr;
        bool folder = (attr & EXFAT_ATTR_DIRECTORY) != 0;
        if (folder && is_dot_name(name)) continue;
        // An entry whose path would not fit a path text is reported by its
        // own name; a folder so reported is not entered.
        *attr_out = attr;
        if (!path_join(r0.walk_folder, name, path_out, FOLDER_TEXT_UNITS)) {
            utf16_copy(name, path_out);
            keep_place(volume);
            return FS_PATH_TOO_LONG;
        }
        if (folder) {
            const ExfatSetPlace listed = exfat_found_set[volume];
            keep_place(volume);
            utf16_copy(path_out, r0.walk_folder);
            // Passed over: a folder without clusters of its own, one that an
            // earlier set of the same name hides from its path (the walk
            // would enter that one again and again), and one leading back to
            // a folder the walk is in.
            bool enter = walk_enter(volume) == FS_OK;
            if (enter) {
                const ExfatSetPlace& found = exfat_found_set[volume];
                u32 first = exfat_scan[volume].cluster;
                enter = found.lba[0] == listed.lba[0] && found.offset == listed.offset && !walk_revisits(first, volume) &&
                        walk_depth < WALK_DEPTH_MAX;
                if (enter) walk_clusters[walk_depth++] = first;
            }
            if (!enter) {
                path_drop_last(r0.walk_folder, nullptr);
                current_disk = volume;
                resume_place(volume);
                continue;
            }
        }
        keep_place(volume);
        return FS_OK;
    }
}

u8 exfat_find(const u16* name, u8 mode, u16* path_out) {
    CoreVolume& r0 = CORE[0];
    if (mode == 0) {
        if (!path_join(r0.current_folder, name, path_out, FOLDER_TEXT_UNITS)) return FS_NOT_FOUND;
        r0.search_attr = EXFAT_SEARCH_FILE;
        return exfat_lookup(path_out) == 0 ? (u8)FS_OK : (u8)FS_NOT_FOUND;
    }
    if (!utf16_copy_bounded(name, find_name, FOLDER_TEXT_UNITS)) return FS_NOT_FOUND;
    u8 attr;
    for (u8 next = 0;; next = 1) {
        u8 r = exfat_read_dir(0, path_out, next, &attr);
        // An entry beyond the path limit has no path to give back.
        if (r == FS_PATH_TOO_LONG) continue;
        if (r != FS_OK) return FS_NOT_FOUND;
        if (attr & EXFAT_ATTR_DIRECTORY) continue;
        if (exfat_names_equal(path_out + path_last_component(path_out), find_name, 0)) return FS_OK;
    }
}
