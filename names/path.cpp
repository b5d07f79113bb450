// Path resolution: the volume of a path, its length check, joining with the
// current folder and the small path tests of delete and rename.
#include "names/names.h"

namespace {

// Longest measured part (after the root) that check_path lets through.
constexpr u32 PATH_WEIGHT_LIMIT = 256;

enum class PathKind {
    drive_rooted,  // "C:\..."
    drive_bare,    // "C:..." without the backslash
    rooted,        // "\..." on the current folder's volume
    relative,      // below the current folder
};

bool is_ascii_letter(u16 unit) { return (unit >= 'A' && unit <= 'Z') || (unit >= 'a' && unit <= 'z'); }

// Every path that is neither drive-qualified nor rooted names something below
// the current folder, whatever its first character.
PathKind path_kind(const u16* path) {
    if (path[0] != 0 && is_ascii_letter(path[0]) && path[1] == ':')
        return path[2] == '\\' ? PathKind::drive_rooted : PathKind::drive_bare;
    if (path[0] == '\\') return PathKind::rooted;
    return PathKind::relative;
}

// disk_id of a drive letter; 255 for anything that is not C..Z or c..z.
u8 letter_disk_id(u16 unit) {
    if (unit >= 'C' && unit <= 'Z') return (u8)(unit - 'C');
    if (unit >= 'c' && unit <= 'z') return (u8)(unit - 'c');
    return 255;
}

u32 unit_weight(u16 unit) { return (unit >> 8) == 0 ? 1 : 2; }

u32 folder_length() {
    const u16* folder = CORE[0].current_folder;
    u32 n = 0;
    while (n < FOLDER_TEXT_UNITS && folder[n] != 0) n++;
    return n;
}

// Calls visit(unit) for each unit of current_folder + separator + path after
// its first three units (the drive letter, colon and backslash), without
// building the joined text; stops early when visit returns false.
template <typename Visit>
void visit_joined_part(const u16* path, Visit visit) {
    const u16* folder = CORE[0].current_folder;
    u32 folder_len = folder_length();
    u32 skip = 3;
    for (u32 i = 0; i < folder_len; i++) {
        if (skip > 0) {
            skip--;
            continue;
        }
        if (!visit(folder[i])) return;
    }
    if (folder_len > 3) {
        if (skip > 0)
            skip--;
        else if (!visit((u16)'\\'))
            return;
    }
    for (u32 i = 0; path[i] != 0; i++) {
        if (skip > 0) {
            skip--;
            continue;
        }
        if (!visit(path[i])) return;
    }
}

// Weight of a text, counted only as far as the limit.
u32 capped_weight(const u16* text) {
    u32 weight = 0;
    for (u32 i = 0; text[i] != 0 && weight < PATH_WEIGHT_LIMIT; i++) weight += unit_weight(text[i]);
    return weight;
}

}  // namespace

void path_disk_id(const u16* path, u8* out) {
    if (path[0] != 0 && path[1] == ':')
        *out = letter_disk_id(path[0]);
    else
        *out = letter_disk_id(CORE[0].current_folder[0]);
}

u8 check_path(const u16* path) {
    u32 weight = 0;
    switch (path_kind(path)) {
        case PathKind::drive_rooted: {
            u8 disk = letter_disk_id(path[0]);
            if (disk >= DISK_COUNT) return 255;  // never let current_disk leave the tables
            current_disk = disk;
            weight = capped_weight(path + 3);
            break;
        }
        case PathKind::drive_bare:
            weight = capped_weight(path);
            break;
        case PathKind::rooted:
            weight = capped_weight(path + 1);
            break;
        case PathKind::relative: {
            u16* folder = CORE[0].current_folder;
            for (u32 i = 0; i < FOLDER_TEXT_UNITS && folder[i] != 0; i++)
                if (folder[i] >= 'a' && folder[i] <= 'z') folder[i] = (u16)(folder[i] - ('a' - 'A'));
            visit_joined_part(path, [&](u16 unit) {
                weight += unit_weight(unit);
                return weight < PATH_WEIGHT_LIMIT;
            });
            break;
        }
    }
    return weight < PATH_WEIGHT_LIMIT ? 0 : 255;
}

u32 path_weight(const u16* text) {
    u32 weight = 0;
    for (u32 i = 0; text[i] != 0; i++) weight += unit_weight(text[i]);
    return weight;
}

bool join_current_folder(const u16* path, u16* out, u32 out_units) {
    u32 folder_len = folder_length();
    if (out_units == 0) return false;
    if (folder_len == FOLDER_TEXT_UNITS || folder_len + 1 > out_units) {
        out[0] = 0;
        return false;
    }
    for (u32 i = 0; i < folder_len; i++) out[i] = CORE[0].current_folder[i];
    out[folder_len] = 0;
    static const u16 separator[2] = {'\\', 0};
    if ((folder_len > 3 && !utf16_append_bounded(out, separator, out_units)) ||
        !utf16_append_bounded(out, path, out_units)) {
        out[0] = 0;
        return false;
    }
    return true;
}

u8 path_in_subfolder(const u16* path) {
    switch (path_kind(path)) {
        case PathKind::drive_rooted:
            return has_backslash(path + 3);
        case PathKind::drive_bare:
            return has_backslash(path);
        case PathKind::rooted:
            return has_backslash(path + 1);
        case PathKind::relative:
            break;
    }
    u8 found = 0;
    visit_joined_part(path, [&](u16 unit) {
        if (unit == '\\') found = 255;
        return found == 0;
    });
    return found;
}

bool rename_target(u16* out, const u16* path, const u16* new_path, u32 out_units) {
    u32 folder_end = 0;  // units of path kept: up to and including its last backslash
    for (u32 i = 0; path[i] != 0; i++)
        if (path[i] == '\\') folder_end = i + 1;
    const u16* name = new_path;
    for (u32 i = 0; new_path[i] != 0; i++)
        if (new_path[i] == '\\') name = new_path + i + 1;
    u32 name_len = utf16_length(name);
    if (out_units == 0) return false;
    if (folder_end + name_len + 1 > out_units) {
        out[0] = 0;
        return false;
    }
    for (u32 i = 0; i < folder_end; i++) out[i] = path[i];
    for (u32 i = 0; i <= name_len; i++) out[folder_end + i] = name[i];
    return true;
}
