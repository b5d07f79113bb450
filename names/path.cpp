// Path resolution: the volume of a path, its length check, joining with the
// current folder, splitting and joining path texts, and the names that no
// entry may take. Shared by both engines.
#include "names/names.h"

namespace {

// The measured part of a path (after its root) must stay below this many
// UTF-16 units: with "X:\" and the terminator it fills a path text of 260
// units, whatever script its names are written in.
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

// Every unit counts one, a unit of a surrogate pair too.
u32 unit_weight(u16) { return 1; }

u32 folder_length() {
    const u16* folder = current_folder_text();
    u32 n = 0;
    while (n < FOLDER_TEXT_UNITS && folder[n] != 0) n++;
    return n;
}

// Calls visit(unit) for each unit of current_folder + separator + path after
// its first three units (the drive letter, colon and backslash), without
// building the joined text; stops early when visit returns false.
template <typename Visit>
void visit_joined_part(const u16* path, Visit visit) {
    const u16* folder = current_folder_text();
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

u8 letter_disk_id(u16 unit) {
    if (unit >= 'C' && unit <= 'Z') return (u8)(unit - 'C');
    if (unit >= 'c' && unit <= 'z') return (u8)(unit - 'c');
    return 255;
}

void path_disk_id(const u16* path, u8* out) {
    if (path[0] != 0 && path[1] == ':')
        *out = letter_disk_id(path[0]);
    else
        *out = letter_disk_id(current_folder_text()[0]);
}

u8 check_path(const u16* path) {
    u32 weight = 0;
    switch (path_kind(path)) {
        case PathKind::drive_rooted: {
            u8 disk = letter_disk_id(path[0]);
            if (disk >= DISK_COUNT) return 255;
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
            current_folder_upper_ascii();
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
    for (u32 i = 0; i < folder_len; i++) out[i] = current_folder_text()[i];
    out[folder_len] = 0;
    static const u16 separator[2] = {'\\', 0};
    if ((folder_len > 3 && !utf16_append_bounded(out, separator, out_units)) ||
        !utf16_append_bounded(out, path, out_units)) {
        out[0] = 0;
        return false;
    }
    return true;
}

bool path_full(const u16* path, u16* out, u32 out_units) {
    switch (path_kind(path)) {
        case PathKind::drive_rooted:
        case PathKind::drive_bare:
            return utf16_copy_bounded(path, out, out_units);
        case PathKind::rooted: {
            if (out_units < 3) return false;
            const u16 drive[] = {current_folder_text()[0], ':', 0};
            utf16_copy(drive, out);
            if (utf16_append_bounded(out, path, out_units)) return true;
            out[0] = 0;
            return false;
        }
        case PathKind::relative:
            break;
    }
    return join_current_folder(path, out, out_units);
}

bool path_in_subfolder(const u16* path) {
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
    bool found = false;
    visit_joined_part(path, [&](u16 unit) {
        if (unit == '\\') found = true;
        return !found;
    });
    return found;
}

bool rename_target(u16* out, const u16* path, const u16* new_path, u32 out_units) {
    u32 folder_end = path_last_component(path);  // units of path kept: up to and including its last backslash
    const u16* name = new_path + path_last_component(new_path);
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

bool path_is_root(const u16* path) {
    const u16* p = path;
    if (p[0] != 0 && p[1] == ':') p += 2;
    while (*p == '\\') p++;
    return *p == 0;
}

u32 path_last_component(const u16* path) {
    u32 start = 0;
    for (u32 i = 0; path[i] != 0; i++)
        if (path[i] == '\\') start = i + 1;
    return start;
}

void path_drop_last(u16* text, u16* child) {
    u32 slash = path_last_component(text);
    if (slash == 0) {
        if (child) child[0] = 0;
        return;
    }
    if (child) utf16_copy_bounded(text + slash, child, FOLDER_TEXT_UNITS);
    // Keep the backslash of a root ('c:\dir' becomes 'c:\', '\dir' '\').
    if (slash == 1 || (slash >= 2 && text[slash - 2] == ':'))
        text[slash] = 0;
    else
        text[slash - 1] = 0;
}

bool path_join(const u16* folder, const u16* name, u16* out, u32 out_units) {
    u32 len = utf16_length(folder);
    bool slash = len > 0 && folder[len - 1] == '\\';
    if (len + (slash ? 0 : 1) + utf16_length(name) >= out_units) return false;
    utf16_copy(folder, out);
    if (!slash) out[len] = '\\', out[len + 1] = 0;
    utf16_append(out, name);
    return true;
}

bool path_split(const u16* path, u16*& name, const u16*& parent) {
    // The path split in place, and its parent when that is a root prefix.
    static u16 work[FOLDER_TEXT_UNITS];
    static u16 root_prefix[4];
    if (!utf16_copy_bounded(path, work, FOLDER_TEXT_UNITS)) return false;
    u32 k = path_last_component(work);
    name = work + k;
    if (k == 0) {
        parent = current_folder_text();
        return true;
    }
    u32 slash = k - 1;
    if (slash == 0 || (slash == 2 && work[1] == ':')) {
        for (u32 i = 0; i <= slash; i++) root_prefix[i] = work[i];
        root_prefix[slash + 1] = 0;
        parent = root_prefix;
    } else {
        work[slash] = 0;
        parent = work;
    }
    return true;
}

bool is_dot_name(const u16* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

bool name_is_valid(const u16* name) {
    u32 units = 0;
    for (; name[units] != 0; units++) {
        u16 u = name[units];
        if (u < 0x20 || u == 0x7F || units >= NAME_UNITS_MAX) return false;
        switch (u) {
            case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '|': case '\\':
                return false;
            default:
                break;
        }
    }
    return units > 0 && name[units - 1] != '.' && name[units - 1] != ' ';
}

u8 rename_texts(const u16* path, const u16* new_path, u16* folder_text, u16* target_text, u16* new_name) {
    const u32 units = FOLDER_TEXT_UNITS;
    u32 name_start = path_last_component(new_path);
    if (!utf16_copy_bounded(new_path + name_start, new_name, units)) return FS_BAD_NAME;
    if (!name_is_valid(new_name)) return FS_BAD_NAME;

    u32 folder_end = path_last_component(path);
    if (folder_end == 0) {
        const u16* cf = current_folder_text();
        if (!utf16_copy_bounded(cf, folder_text, units)) return FS_PATH_TOO_LONG;
        u32 len = utf16_length(folder_text);
        if (len > 3) {
            const u16 slash[] = {'\\', 0};
            if (!utf16_append_bounded(folder_text, slash, units)) return FS_PATH_TOO_LONG;
        }
    } else {
        if (folder_end >= units) return FS_PATH_TOO_LONG;
        for (u32 i = 0; i < folder_end; i++) folder_text[i] = path[i];
        folder_text[folder_end] = 0;
    }
    utf16_copy(folder_text, target_text);
    if (!utf16_append_bounded(target_text, new_name, units)) return FS_PATH_TOO_LONG;
    // The folder itself: without its final backslash unless that belongs to
    // a root ('X:\' or '\').
    u32 len = utf16_length(folder_text);
    bool root = len == 1 || (len == 3 && folder_text[1] == ':');
    if (!root) folder_text[len - 1] = 0;
    return FS_OK;
}
