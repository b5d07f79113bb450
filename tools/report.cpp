// Failure lines: one line on stderr naming what failed and why.
#include <cstdio>

#include "tools/tool.h"

namespace tool {

// Maps a library result code to a short reason for fail() to print after the name. Several codes
// share one text: FS_RENAME_NO_FILE and FS_DELETE_NO_FILE both give "no such file", and
// FS_FILE_SHARED and FS_SHARED_OR_EMPTY give the same sentence. Each text is a string literal, so
// the pointer stays valid for the whole run, and callers never free it.
const char* result_text(uint32_t code) {
    switch (code) {
        case FS_OK: return "success";
        case FS_FILE_EXISTS: return "a file of that name already exists";
        case FS_NO_PARENT: return "the folder that should hold it does not exist";
        case FS_FOLDER_EXISTS: return "a folder of that name already exists";
        case FS_NOT_OPEN: return "the file is not open";
        case FS_RENAME_NO_FILE: return "no such file";
        case FS_RENAME_FILE_OPEN: return "the file is open";
        case FS_RENAME_FILE_EXISTS: return "a file with the new name already exists";
        case FS_DELETE_NO_FILE: return "no such file";
        case FS_DELETE_FILE_OPEN: return "the file is open";
        case FS_DELETE_NO_FOLDER: return "no such folder";
        case FS_FOLDER_NOT_EMPTY: return "the folder is not empty";
        case FS_NO_FOLDER: return "no such folder";
        case FS_NOT_FOUND: return "not found";
        case FS_NO_ENTRY: return "no such file or folder";
        case FS_RENAME_NO_FOLDER: return "no such folder";
        case FS_RENAME_FOLDER_EXISTS: return "a folder with the new name already exists";
        case FS_BAD_NAME: return "the name is empty or holds characters FAT and exFAT do not allow";
        case FS_NO_VOLUME: return "the image holds no FAT12, FAT16, FAT32 or exFAT volume that can be read";
        case FS_PATH_TOO_LONG: return "the path or name is too long";
        case FS_BAD_CAPACITY: return "the size cannot hold a volume of that type";
        case FS_IO_ERROR: return "the image or device failed a read or write: the operation may be incomplete";
        case FS_READ_ONLY: return "the image or device is open read-only: nothing was written";
        case FS_FOLDER_FULL: return "the folder is full";
        case FS_MEDIUM_TOO_SMALL: return "the volume claims more sectors than the image or device holds";
        case FS_TOO_LARGE: return "the file is 4 GiB or larger";
        case FS_FILE_SHARED: return "the file is open more than once";
        case FS_VOLUME_FULL: return "no room left on the volume";
        case FS_AT_ROOT: return "already at the root folder";
        case FS_INTO_ITSELF: return "a folder cannot move into itself or a folder below it";
        case FS_OTHER_VOLUME: return "the new path lies on another volume";
        case FS_NO_HANDLE: return "too many files are open";
        case FS_FAILED: return "the operation failed: the volume is full or damaged, or an entry could not be written";
        case FS_SHARED_OR_EMPTY: return "the file is open more than once";
        case FS_NO_ROOM: return "no room left on the volume, or the image or device failed a write";
        case FS_HANDLE_NOT_OPEN: return "the file is not open";
        case FS_DAMAGED: return "the volume is damaged here (trifat check names what is wrong)";
        // Any code not listed above lands here, so an unexpected code still produces a readable
        // line rather than an empty reason.
        default: return "the operation failed with an unknown result";
    }
}

// Prints "trifat: what: reason", or only "trifat: reason" when what is empty. It passes both parts
// through printable first. It always returns EXIT_FAILED, so a command can end with return
// fail(...).
int fail(const std::string& what, const std::string& reason) {
    // Names from a volume may hold anything; the terminal gets them escaped.
    if (what.empty())
        fprintf(stderr, "trifat: %s\n", printable(reason).c_str());
    else
        fprintf(stderr, "trifat: %s: %s\n", printable(what).c_str(), printable(reason).c_str());
    return EXIT_FAILED;
}

// Spells the code out through result_text and then goes through fail, so the same prefix and
// escaping apply.
int fail_code(const std::string& what, uint32_t code) { return fail(what, result_text(code)); }

// Names the path in its display form. The root case below applies only when the entry sits
// directly in the root and fixed_root_entries() is nonzero. If it returns 512, the line ends "the
// root folder holds 512 entries; it is full".
int fail_at(const VolumePath& path, uint32_t code) {
    // The root of FAT12 and FAT16 is a fixed region: it cannot grow like
    // other folders.
    if (code == FS_FOLDER_FULL && path.parent().is_root() && fixed_root_entries() != 0)
        return fail(path.display(),
                    "the root folder holds " + std::to_string(fixed_root_entries()) + " entries; it is full");
    // Every other code takes the general text here. So does a full folder below the root, or a
    // full root when fixed_root_entries() is 0.
    return fail_code(path.display(), code);
}

}  // namespace tool
