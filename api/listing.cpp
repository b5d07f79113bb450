// Listing the current folder one entry at a time, the depth-first walk over
// a whole volume (a folder before its contents), and finding a file by name.
//
// Each keeps its place between calls: the listing a cursor in the current
// folder, the walk a cursor in every folder on its path from the root. A
// relative path keeps resolving from the current folder while they are
// under way.
#include "api/listing.h"

#include "names/names.h"

namespace {

// The listing's place between calls.
struct Listing {
    bool started = false;
    bool finished = false;
    u8 disk = 0;
    FolderRef folder;
    FolderCursor cursor;
};
Listing listing;

// A folder the walk is inside, and its place in it.
struct WalkLevel {
    FolderRef folder;
    FolderCursor cursor;
};
// A path text of FOLDER_TEXT_UNITS units holds at most one folder per two
// units: the walk goes no deeper.
constexpr u32 WALK_DEPTH_MAX = FOLDER_TEXT_UNITS / 2;

struct Walk {
    bool started = false;
    bool finished = false;
    u8 disk = 0;
    u16 folder_text[FOLDER_TEXT_UNITS];
    WalkLevel levels[WALK_DEPTH_MAX + 1];
    u32 depth = 0;
    // The entry the walk reported last, for the name comparison of find.
    EntryRef last;
};
Walk walk;

// True when a folder starting at this cluster is the root or already on
// the walk's path: entering it again would walk a cycle of a damaged volume.
bool walk_revisits(const Volume& v, u32 cluster) {
    if (cluster == v.layout.root_cluster) return true;
    for (u32 i = 1; i <= walk.depth; i++)
        if (walk.levels[i].folder.start.cluster == cluster) return true;
    return false;
}

// "." and ".." stand in a FAT subfolder's first two slots, naming it and its
// parent; an entry of either name anywhere else (exFAT has none) is damage.
bool dot_entry_in_place(const Volume& v, const FolderRef& folder, const EntryRef& e, const u16* name) {
    if (v.layout.kind == FS_EXFAT || folder.is_root || !entry_is_folder(e)) return false;
    u32 slot = name[1] == 0 ? 0 : 1;
    return e.at.steps == 0 && e.at.sector == folder.start.sector && e.at.offset == slot * 32;
}

bool same_place(const EntryRef& a, const EntryRef& b) {
    return a.place.lba[0] == b.place.lba[0] && a.place.offset == b.place.offset;
}

}  // namespace

Result list_current(u16* path_out, u8 next, FsEntryDetails* info) {
    current_folder_upper_ascii();
    u8 disk = letter_disk_id(current_folder_text()[0]);
    if (disk >= MAX_DISKS || !volume_is_mounted(disk)) return FS_FAILED;
    Volume& v = volume_of(disk);
    if (next == 0) {
        listing.started = false;
        // The listing starts from the folder its text names now.
        u16 text[FOLDER_TEXT_UNITS];
        utf16_copy(current_folder_text(), text);
        Resolved r;
        FolderRef folder;
        if (Result found = resolve_folder(text, r, folder); !found.ok())
            return found == FS_DAMAGED || found == FS_IO_ERROR ? found : Result(FS_FAILED);
        current_folder_set(text, disk, folder);
        if (v.layout.kind != FS_EXFAT) library_printf("CORE[disk_id].SectorNum=%u\n", (unsigned)folder.start.sector);
        listing.disk = disk;
        listing.folder = folder;
        listing.cursor = folder.start;
        listing.started = true;
        listing.finished = false;
    }
    if (!listing.started || listing.finished || listing.disk != disk) return FS_FAILED;
    u16 name[NAME_TEXT_UNITS];
    EntryRef e;
    for (;;) {
        Result r = v.engine->next_entry(v, listing.folder, listing.cursor, e, name);
        if (r == FS_DAMAGED) {
            u32 size = info->struct_size;
            *info = FsEntryDetails{};
            info->struct_size = size;
            // The folder's chain is cut or loops: the folder is named, once,
            // and the listing ends. A damaged entry is named (by its folder
            // when its name cannot be read), and the listing goes on.
            if (listing.cursor.damaged) listing.finished = true;
            if (listing.cursor.damaged || name[0] == 0 ||
                !path_join(current_folder_text(), name, path_out, FOLDER_TEXT_UNITS))
                utf16_copy(current_folder_text(), path_out);
            return r;
        }
        TRY(r);
        if (is_dot_name(name)) {
            if (dot_entry_in_place(v, listing.folder, e, name)) continue;
            u32 size = info->struct_size;
            *info = FsEntryDetails{};
            info->struct_size = size;
            if (!path_join(current_folder_text(), name, path_out, FOLDER_TEXT_UNITS))
                utf16_copy(current_folder_text(), path_out);
            return FS_DAMAGED;
        }
        v.engine->entry_info(v, e, InfoFor::listing, info);
        // An entry whose full path would not fit a path text is reported by
        // its own name, so that the caller knows it is there.
        if (!path_join(current_folder_text(), name, path_out, FOLDER_TEXT_UNITS)) {
            utf16_copy(name, path_out);
            return FS_PATH_TOO_LONG;
        }
        return FS_OK;
    }
}

Result walk_volume(u8 disk, u16* path_out, u8 next, u8* attr_out) {
    if (disk >= MAX_DISKS || !volume_is_mounted(disk)) return FS_FAILED;
    Volume& v = volume_of(disk);
    if (next == 0) {
        const u16 root[] = {(u16)('c' + disk), ':', '\\', 0};
        utf16_copy(root, walk.folder_text);
        walk.disk = disk;
        walk.depth = 0;
        walk.levels[0].folder = v.engine->root_folder(v);
        walk.levels[0].cursor = walk.levels[0].folder.start;
        walk.started = true;
        walk.finished = false;
    }
    if (!walk.started || walk.finished || walk.disk != disk) return FS_FAILED;
    u16 name[NAME_TEXT_UNITS];
    EntryRef e;
    for (;;) {
        WalkLevel& level = walk.levels[walk.depth];
        Result r = v.engine->next_entry(v, level.folder, level.cursor, e, name);
        if (r == FS_DAMAGED && !level.cursor.damaged) {
            // A damaged entry is named (by its folder when its name cannot
            // be read), and the walk goes on after it.
            *attr_out = e.attr;
            if (name[0] == 0 || !path_join(walk.folder_text, name, path_out, FOLDER_TEXT_UNITS))
                utf16_copy(walk.folder_text, path_out);
            return r;
        }
        if (!r.ok()) {
            // A folder whose chain is cut or loops is named as damaged, and
            // the walk goes on after it.
            Result damaged = FS_OK;
            if (r == FS_DAMAGED) {
                utf16_copy(walk.folder_text, path_out);
                *attr_out = 0x10;
                damaged = r;
            }
            if (walk.depth == 0) {
                // The root is done: the walk stays finished, the next call
                // ends at once.
                walk.finished = true;
                return damaged.ok() ? (r == FS_IO_ERROR ? r : Result(FS_FAILED)) : damaged;
            }
            walk.depth--;
            path_drop_last(walk.folder_text, nullptr);
            if (!damaged.ok()) return damaged;
            continue;
        }
        u8 attr = e.attr;
        bool folder = entry_is_folder(e);
        if (is_dot_name(name)) {
            if (dot_entry_in_place(v, level.folder, e, name)) continue;
            *attr_out = attr;
            if (!path_join(walk.folder_text, name, path_out, FOLDER_TEXT_UNITS)) utf16_copy(walk.folder_text, path_out);
            return FS_DAMAGED;
        }
        walk.last = e;
        *attr_out = attr;
        // An entry whose path would not fit a path text is reported by its
        // own name; a folder so reported is not entered.
        if (!path_join(walk.folder_text, name, path_out, FOLDER_TEXT_UNITS)) {
            utf16_copy(name, path_out);
            return FS_PATH_TOO_LONG;
        }
        if (folder) {
            // Named as damaged and not entered: a folder entry without
            // clusters of its own, one that an earlier entry of the same
            // name hides from its path (a client would reach that one
            // instead), and one leading back to a folder the walk is in.
            FolderRef sub;
            EntryRef found;
            if (walk.depth >= WALK_DEPTH_MAX) continue;
            bool sound = v.engine->open_folder(v, e, sub).ok() &&
                         v.engine->find(v, level.folder, name, Want::folder, found).ok() && same_place(found, e) &&
                         !walk_revisits(v, sub.start.cluster);
            if (!sound) return FS_DAMAGED;
            walk.depth++;
            walk.levels[walk.depth] = WalkLevel{sub, sub.start};
            utf16_copy(path_out, walk.folder_text);
        }
        return FS_OK;
    }
}

Result find_file(const u16* name, u8 mode, u16* path_out) {
    if (mode == 0) {
        if (!path_join(current_folder_text(), name, path_out, FOLDER_TEXT_UNITS)) return FS_NOT_FOUND;
        Resolved r;
        return resolve_path(path_out, Want::file, r).ok() && r.has_entry ? FS_OK : FS_NOT_FOUND;
    }
    u16 wanted[FOLDER_TEXT_UNITS];
    if (!utf16_copy_bounded(name, wanted, FOLDER_TEXT_UNITS)) return FS_NOT_FOUND;
    Volume& v = volume_of(0);
    u8 attr;
    for (u8 next = 0;; next = 1) {
        Result r = walk_volume(0, path_out, next, &attr);
        // An entry beyond the path limit has no path to give back; a damaged
        // one is passed over.
        if (r == FS_PATH_TOO_LONG || r == FS_DAMAGED) continue;
        if (!r.ok()) return FS_NOT_FOUND;
        if (attr & 0x10) continue;
        if (v.engine->same_name(v, walk.last, path_out + path_last_component(path_out), wanted)) return FS_OK;
    }
}
