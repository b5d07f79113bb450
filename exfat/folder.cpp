// The current folder of the exFAT engine: changing into a folder or up to
// the parent of the current one.
#include "exfat/exfat.h"
#include "names/names.h"

namespace {

// Root paths ('X:\') are the texts of at most three units.
constexpr u32 ROOT_TEXT_UNITS = 3;

u16 new_folder[FOLDER_TEXT_UNITS];

// Makes new_folder the current folder, the folder the last lookup resolved
// to. False when that folder cannot be one (no clusters of its own).
bool take_resolved(u8 disk) {
    CoreVolume& r0 = CORE[0];
    if (utf16_length(new_folder) <= ROOT_TEXT_UNITS) {
        utf16_copy(new_folder, r0.current_folder);
        r0.in_subfolder = 0;
        r0.folder_cluster = CORE[disk].root_cluster;
        r0.folder_no_fat_chain = 0;
        r0.folder_bytes = 0;
        exfat_scan_root(disk);
        return true;
    }
    const ExfatScan& start = exfat_resolved_folder(disk);
    if (!exfat_is_heap_cluster(start.cluster, disk)) return false;
    utf16_copy(new_folder, r0.current_folder);
    r0.in_subfolder = 1;
    r0.folder_cluster = start.cluster;
    // A contiguous folder is walked as far as its DataLength, so the record
    // keeps both.
    r0.folder_no_fat_chain = start.contiguous;
    r0.folder_bytes = start.contiguous ? start.clusters * exfat_cluster_bytes(disk) : 0;
    exfat_take_resolved_folder(disk);
    return true;
}

}  // namespace

u8 exfat_change_folder(const u16* path, u8 up) {
    CoreVolume& r0 = CORE[0];
    r0.search_attr = EXFAT_SEARCH_FOLDER;
    if (up) {
        if (r0.in_subfolder == 0) return FS_AT_ROOT;
        if (exfat_lookup(r0.current_folder) != 0) return FS_FAILED;
        utf16_copy(r0.current_folder, new_folder);
        path_drop_last(new_folder, nullptr);
        r0.search_attr = EXFAT_SEARCH_FOLDER;
        if (exfat_lookup(new_folder) != 0) return FS_FAILED;
        return take_resolved(current_disk) ? (u8)FS_OK : (u8)FS_FAILED;
    }
    if (exfat_lookup(path) != 0) return FS_NO_FOLDER;
    u8 disk = current_disk;
    // Paths are kept as the caller wrote them; later lookups upper-case them.
    if (!path_full(path, new_folder, FOLDER_TEXT_UNITS)) return FS_NO_FOLDER;
    return take_resolved(disk) ? (u8)FS_OK : (u8)FS_NO_FOLDER;
}
