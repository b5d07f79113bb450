// Path lookup over the engines' "find this name in this folder", and the
// process-wide current folder that relative paths start from.
#include <cstring>

#include "disk/folder_index.h"
#include "names/names.h"

namespace {

struct CurrentFolder {
    u16 text[FOLDER_TEXT_UNITS];
    u8 disk;
    FolderRef folder;
};

CurrentFolder current = {{'C', ':', '\\', 0}, 0, {}};

bool is_ascii_upper(u16 u) { return u >= 'A' && u <= 'Z'; }

// The root of a mounted volume.
FolderRef root_of(Volume& v) { return v.engine->root_folder(v); }

// Folders that paths led to lately, each by the text of its path below the
// root: a lookup of a path that begins with one starts there instead of at
// the root. A copy of a tree names every file by its full path, and would
// otherwise find each folder above it again for every file. What is held
// was true when the folder indexes last were: anything that drops them
// (a mount, a format, a write the engines did not make) forgets these too,
// and so does every deletion or rename of a folder.
constexpr u32 HELD_FOLDERS = 16;
struct HeldFolder {
    u64 generation;  // of the folder indexes when it was found; 0: empty
    u64 last_use;
    u8 disk;
    u32 units;       // of text, without a terminator
    u16 text[FOLDER_TEXT_UNITS];
    FolderRef folder;
    u32 passed_count;
    u32 passed[RESOLVED_PATH_FOLDERS];
};
HeldFolder held[HELD_FOLDERS];
u64 held_clock = 0;

bool held_valid(const HeldFolder& h) { return h.generation != 0 && h.generation == folder_index_generation(); }

// The held folder whose text is the longest that rest (units long) begins
// with, as a whole component: followed by a backslash, or, when exact, by
// the end of rest. Null when none.
HeldFolder* held_prefix(u8 disk, const u16* rest, u32 units, bool exact) {
    if (!folder_index_enabled()) return nullptr;
    HeldFolder* best = nullptr;
    for (HeldFolder& h : held) {
        if (!held_valid(h) || h.disk != disk) continue;
        if (exact ? h.units != units : (h.units >= units || rest[h.units] != '\\')) continue;
        if (best && best->units >= h.units) continue;
        if (memcmp(h.text, rest, h.units * sizeof(u16)) == 0) best = &h;
    }
    if (best) best->last_use = ++held_clock;
    return best;
}

void hold(u8 disk, const u16* text, u32 units, const FolderRef& folder, const u32* passed, u32 passed_count) {
    if (!folder_index_enabled() || units == 0 || units >= FOLDER_TEXT_UNITS) return;
    HeldFolder* slot = &held[0];
    for (HeldFolder& h : held) {
        if (!held_valid(h)) {
            slot = &h;
            break;
        }
        if (h.disk == disk && h.units == units && memcmp(h.text, text, units * sizeof(u16)) == 0) {
            slot = &h;
            break;
        }
        if (h.last_use < slot->last_use) slot = &h;
    }
    slot->generation = folder_index_generation();
    slot->last_use = ++held_clock;
    slot->disk = disk;
    slot->units = units;
    memcpy(slot->text, text, units * sizeof(u16));
    slot->folder = folder;
    slot->passed_count = passed_count;
    memcpy(slot->passed, passed, passed_count * sizeof(u32));
}

// The folder a folder entry found on a path names. An entry that says it is
// a folder but has no clusters of its own is damage, not a missing folder.
Result open_found_folder(Volume& v, const EntryRef& entry, FolderRef& folder) {
    Result r = v.engine->open_folder(v, entry, folder);
    return r == FS_FAILED ? Result(FS_DAMAGED) : r;
}

}  // namespace

const u16* current_folder_text() { return current.text; }

void current_folder_upper_ascii() { utf16_upper_ascii(current.text); }

u8 current_folder_disk() { return current.disk; }

const FolderRef& current_folder_ref() { return current.folder; }

void current_folder_set(const u16* text, u8 disk, const FolderRef& folder) {
    utf16_copy_bounded(text, current.text, FOLDER_TEXT_UNITS);
    current.disk = disk;
    current.folder = folder;
    // The folder's own set may move (a rename writes it anew); growth of the
    // current folder is recorded through a lookup of its path instead.
    current.folder.has_set = 0;
}

void current_folder_reset() {
    const u16 root[] = {'C', ':', '\\', 0};
    utf16_copy(root, current.text);
    current.disk = 0;
    current.folder = FolderRef{};
    current.folder.is_root = 1;
    Volume& v = volume_of(0);
    if (v.mounted) current.folder = root_of(v);
}

void current_folder_to_root() {
    u16* cf = current.text;
    cf[1] = ':';
    cf[2] = '\\';
    cf[3] = 0;
    u8 disk = letter_disk_id(cf[0]);
    current.disk = disk < MAX_DISKS ? disk : 0;
    current.folder = FolderRef{};
    current.folder.is_root = 1;
    Volume& v = volume_of(current.disk);
    if (v.mounted) current.folder = root_of(v);
}

namespace {

// The current folder's text after the folder old_full (a full path) took
// the full path new_full (null: a text that does not fit): unchanged when it
// lies elsewhere.
void follow_to(const u16* old_full, const u16* new_full) {
    u32 old_len = utf16_length(old_full);
    u16* cf = current.text;
    for (u32 i = 0; i < old_len; i++)
        if (cf[i] == 0 || upcase_unit(cf[i]) != upcase_unit(old_full[i])) return;
    if (cf[old_len] != 0 && cf[old_len] != '\\') return;

    u16 moved[FOLDER_TEXT_UNITS];
    if (new_full && utf16_copy_bounded(new_full, moved, FOLDER_TEXT_UNITS) &&
        utf16_append_bounded(moved, cf + old_len, FOLDER_TEXT_UNITS) && utf16_length(moved) < FOLDER_TEXT_UNITS) {
        utf16_copy(moved, cf);
        return;
    }
    current_folder_to_root();
}

}  // namespace

void current_folder_follow_rename(const u16* path, const u16* new_name) {
    u16 old_full[FOLDER_TEXT_UNITS];
    if (!path_full(path, old_full, FOLDER_TEXT_UNITS)) return;
    u16 renamed[FOLDER_TEXT_UNITS];
    u32 parent_end = path_last_component(old_full);
    for (u32 i = 0; i < parent_end; i++) renamed[i] = old_full[i];
    renamed[parent_end] = 0;
    bool fits = utf16_append_bounded(renamed, new_name, FOLDER_TEXT_UNITS);
    follow_to(old_full, fits ? renamed : nullptr);
}

void current_folder_follow_move(const u16* old_path, const u16* new_path) {
    u16 old_full[FOLDER_TEXT_UNITS], new_full[FOLDER_TEXT_UNITS];
    if (!path_full(old_path, old_full, FOLDER_TEXT_UNITS)) return;
    bool fits = path_full(new_path, new_full, FOLDER_TEXT_UNITS);
    follow_to(old_full, fits ? new_full : nullptr);
}

void held_folders_forget() {
    for (HeldFolder& h : held) h.generation = 0;
}

namespace {

void note_growth(FolderRef& f, u8 disk, u8 grown_disk, u32 first_cluster, u32 clusters, bool contiguous) {
    FolderCursor& s = f.start;
    if (disk != grown_disk || f.is_root || s.cluster != first_cluster || s.steps != 0) return;
    s.contiguous = contiguous ? 1 : 0;
    s.clusters = clusters;
    if (s.expected != 0) s.expected = clusters;
}

}  // namespace

void folder_note_growth(const Volume& v, u32 first_cluster, u32 clusters, bool contiguous) {
    note_growth(current.folder, current.disk, v.disk, first_cluster, clusters, contiguous);
    for (HeldFolder& h : held)
        if (held_valid(h)) note_growth(h.folder, h.disk, v.disk, first_cluster, clusters, contiguous);
}

namespace {

// Resolves a path as resolve_path does; with folder_out, the path must name
// a folder, which is opened into it (a held one is taken as it is).
Result resolve(const u16* path, Want want, Resolved& out, FolderRef* folder_out) {
    out.volume = nullptr;
    out.has_entry = false;
    out.passed_count = 0;
    // Measure without trusting the text to fit a path text.
    u32 units = 0;
    while (path[units] != 0) {
        if (++units >= FOLDER_TEXT_UNITS) return FS_LOOKUP_TOO_LONG;
    }
    u16 u0 = path[0];
    u16 u1 = u0 ? path[1] : 0;
    if (u0 >= 'a' && u0 <= 'z') u0 = (u16)(u0 - 32);
    bool drive_form = (is_ascii_upper(u0) || (u0 & 0xFF) >= 0x80) && u1 == ':';
    u32 pos;
    u8 disk;
    // The lookup starts at a root, or at the current folder.
    bool from_current = false;
    if (drive_form) {
        // 'X:name' names no starting folder: refused.
        if (path[2] != '\\') return FS_FAILED;
        disk = letter_disk_id(u0);
        pos = 3;
    } else {
        current_folder_upper_ascii();
        disk = letter_disk_id(current.text[0]);
        if (u0 == '\\') {
            pos = 1;
        } else {
            if (units * 2 + utf16_byte_length(current.text) > FOLDER_TEXT_UNITS * 2) return FS_LOOKUP_TOO_LONG;
            pos = 0;
            from_current = true;
        }
    }
    if (disk >= MAX_DISKS || !volume_is_mounted(disk)) return FS_FAILED;
    Volume& v = volume_of(disk);
    out.volume = &v;
    FolderRef folder;
    // A path that starts at the root may start at a folder held for it.
    const bool rooted = !(from_current && !current.folder.is_root && current.disk == disk);
    if (!rooted)
        folder = current.folder;
    else
        folder = root_of(v);
    out.parent = folder;
    if (path[pos] == 0) {
        if (folder_out) *folder_out = folder;
        return FS_OK;
    }
    const u32 rest_start = pos;
    if (rooted) {
        if (folder_out) {
            if (const HeldFolder* h = held_prefix(disk, path + pos, units - pos, true)) {
                out.passed_count = h->passed_count;
                memcpy(out.passed, h->passed, h->passed_count * sizeof(u32));
                out.parent = h->folder;
                *folder_out = h->folder;
                return FS_OK;
            }
        }
    }

    // The first clusters of the folders the lookup passed through: a folder
    // entry of a damaged volume may lead back to one of them, and the path
    // would go round the loop.
    u32* passed = out.passed;
    u32& passed_count = out.passed_count;
    passed_count = 0;
    passed[passed_count++] = v.layout.root_cluster;
    if (!folder.is_root) passed[passed_count++] = folder.start.cluster;
    if (rooted) {
        if (const HeldFolder* h = held_prefix(disk, path + pos, units - pos, false)) {
            pos += h->units + 1;
            folder = h->folder;
            out.parent = folder;
            passed_count = h->passed_count;
            memcpy(passed, h->passed, passed_count * sizeof(u32));
        }
    }
    u16 component[FOLDER_TEXT_UNITS];
    for (;;) {
        u32 n = 0;
        while (path[pos] != 0 && path[pos] != '\\') component[n++] = path[pos++];
        component[n] = 0;
        bool last = path[pos] == 0;
        if (!last) pos += 1;
        // "." and ".." name no entry of their own (FAT keeps them in every
        // subfolder; exFAT has none): a path does not walk through them.
        if (is_dot_name(component)) return FS_FAILED;
        TRY(v.engine->find(v, folder, component, last ? want : Want::folder, out.entry));
        out.parent = folder;
        if (last && !folder_out) {
            out.has_entry = true;
            return FS_OK;
        }
        TRY(open_found_folder(v, out.entry, folder));
        // A folder whose entry leads back to a folder on its path is a loop
        // of a damaged volume.
        for (u32 i = 0; i < passed_count; i++)
            if (passed[i] == folder.start.cluster) return FS_DAMAGED;
        if (passed_count < RESOLVED_PATH_FOLDERS) passed[passed_count++] = folder.start.cluster;
        if (rooted) hold(disk, path + rest_start, (last ? pos : pos - 1) - rest_start, folder, passed, passed_count);
        if (last) {
            out.has_entry = true;
            *folder_out = folder;
            return FS_OK;
        }
    }
}

}  // namespace

Result resolve_path(const u16* path, Want want, Resolved& out) { return resolve(path, want, out, nullptr); }

Result resolve_folder(const u16* path, Resolved& out, FolderRef& folder) {
    return resolve(path, Want::folder, out, &folder);
}
