// The check of who owns which cluster, over the whole folder tree.
#include "disk/ownership.h"

#include "disk/core.h"
#include "names/names.h"

namespace {

u64 owned[OWNERSHIP_CLUSTERS / 64];

// Marks a cluster owned; false when it was already.
bool take(u32 cluster, void*) {
    if (cluster >= OWNERSHIP_CLUSTERS) return false;
    u64 bit = 1ull << (cluster % 64);
    if (owned[cluster / 64] & bit) return false;
    owned[cluster / 64] |= bit;
    return true;
}

// A folder being walked, and the place in it.
struct Level {
    FolderRef folder;
    FolderCursor cursor;
};
// Folders deeper than this are not walked: the check then cannot promise
// the volume sound, and takes it as it is.
constexpr u32 DEPTH_MAX = 512;
Level levels[DEPTH_MAX];

Result walk(Volume& v) {
    const Engine& e = *v.engine;
    TRY(e.each_system_cluster(v, take, nullptr));
    levels[0].folder = e.root_folder(v);
    levels[0].cursor = levels[0].folder.start;
    TRY(e.each_cluster(v, 0, 0, 0, true, take, nullptr));
    u32 depth = 0;
    u16 name[NAME_TEXT_UNITS];
    EntryRef entry;
    for (;;) {
        Level& level = levels[depth];
        Result r = e.next_entry(v, level.folder, level.cursor, entry, name);
        // What a damaged folder or entry holds cannot be known; what is
        // known must agree.
        if (r == FS_FAILED || (r == FS_DAMAGED && level.cursor.damaged)) {
            if (depth == 0) return FS_OK;
            depth--;
            continue;
        }
        if (r == FS_DAMAGED) continue;
        TRY(r);
        bool folder = entry_is_folder(entry);
        // A folder's "." and ".." name it and its parent, not clusters of
        // their own.
        if (folder && is_dot_name(name)) continue;
        if (entry.first_cluster == 0) continue;
        TRY(e.each_cluster(v, entry.first_cluster, entry.size, entry.contiguous, folder, take, nullptr));
        if (!folder) continue;
        if (depth + 1 >= DEPTH_MAX) return FS_OK;
        // A folder entry whose clusters hold no folder: what they hold, and
        // where the rest of it lies, is not known.
        FolderRef sub;
        if (Result r = e.open_folder(v, entry, sub); !r.ok()) return r == FS_IO_ERROR ? r : Result(FS_DAMAGED);
        depth++;
        levels[depth] = Level{sub, sub.start};
    }
}

}  // namespace

Result ownership_check(Volume& v) {
    if (v.alloc.ownership == OWNERSHIP_SOUND) return FS_OK;
    if (v.alloc.ownership == OWNERSHIP_DAMAGED) return FS_DAMAGED;
    if (v.layout.cluster_count + 2 > OWNERSHIP_CLUSTERS) {
        v.alloc.ownership = OWNERSHIP_SOUND;
        return FS_OK;
    }
    for (u32 i = 0; i < (v.layout.cluster_count + 2 + 63) / 64; i++) owned[i] = 0;
    Result r = walk(v);
    if (r == FS_IO_ERROR) return r;
    v.alloc.ownership = r.ok() ? OWNERSHIP_SOUND : OWNERSHIP_DAMAGED;
    return r;
}
