// The current folder of the FAT engine: changing into a folder or up to the
// parent of the current one.
#include "fat/fat.h"
#include "names/names.h"

namespace {

// Root paths ('X:\') are the texts of at most three units.
constexpr u32 ROOT_TEXT_UNITS = 3;

u16 new_folder[FOLDER_TEXT_UNITS];

}  // namespace

u8 fat_change_folder(const u16* path, u8 up) {
    CoreVolume& r0 = CORE[0];
    if (up) {
        if (r0.in_subfolder == 0) return FS_AT_ROOT;
        r0.search_attr = SEARCH_FOLDER;
        if (fat_lookup(r0.current_folder) != FS_OK) return FS_FAILED;
        path_drop_last(r0.current_folder, nullptr);
        r0.in_subfolder = utf16_length(r0.current_folder) > ROOT_TEXT_UNITS ? 1 : 0;
        r0.folder_cluster = r0.in_subfolder ? CORE[current_disk].parent_cluster : CORE[current_disk].root_cluster;
        return FS_OK;
    }
    r0.search_attr = SEARCH_FOLDER;
    if (fat_lookup(path) != FS_OK) return FS_NO_FOLDER;
    // Paths are kept as the caller wrote them; later lookups upper-case them.
    if (!path_full(path, new_folder, FOLDER_TEXT_UNITS)) return FS_NO_FOLDER;
    CoreVolume& v = CORE[current_disk];
    if (utf16_length(new_folder) > ROOT_TEXT_UNITS) {
        // A folder entry without a chain of its own cannot be the current folder.
        if (!fat_is_data_cluster(v.entry_cluster)) return FS_NO_FOLDER;
        utf16_copy(new_folder, r0.current_folder);
        r0.in_subfolder = 1;
        r0.folder_cluster = v.entry_cluster;
        fat_scan_cluster(v.entry_cluster);
    } else {
        utf16_copy(new_folder, r0.current_folder);
        r0.in_subfolder = 0;
        r0.folder_cluster = v.root_cluster;
        fat_scan_root();
    }
    return FS_OK;
}
