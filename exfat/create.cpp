// Creating files and folders on exFAT: resolving the parent, finding room for
// the new entry set (growing the folder when needed) and writing it.
#include "exfat/exfat.h"
#include "names/names.h"

bool exfat_name_exists(const u16* path) {
    CORE[0].search_attr = EXFAT_SEARCH_FILE;
    if (exfat_lookup(path) == 0) return true;
    CORE[0].search_attr = EXFAT_SEARCH_FOLDER;
    return exfat_lookup(path) == 0;
}

u8 exfat_resolve_parent(const u16* parent) {
    CORE[0].search_attr = EXFAT_SEARCH_FOLDER;
    if (exfat_lookup(parent) != 0) return FS_FAILED;
    // A folder whose clusters lie outside the heap offers no room.
    if (!exfat_is_heap_cluster(exfat_resolved_folder(current_disk).cluster, current_disk)) return FS_FAILED;
    return FS_OK;
}

u8 exfat_create_entry(const u16* name, u8 attributes, u8 disk) {
    u8 buffer[SECTOR_BYTES];
    u32 length = utf16_length(name);
    if (length == 0 || length > EXFAT_NAME_MAX_UNITS) return FS_BAD_NAME;
    u32 slots = 2 + (length + NAME_UNITS_PER_ENTRY - 1) / NAME_UNITS_PER_ENTRY;
    // Room first: a folder that finds none has taken no cluster.
    u8 r = exfat_find_free_slots(slots, buffer, disk);
    if (r != 0) return r;
    u32 first = 0, size = 0;
    if (attributes & EXFAT_ATTR_DIRECTORY) {
        // A new folder owns one cleared cluster, chained in the FAT, and its
        // DataLength covers it: other implementations read a folder only as
        // far as its DataLength.
        if (exfat_alloc_cluster(first, 1, disk) != 0) return FS_FAILED;
        if (exfat_set_fat_entry(first, END_OF_CHAIN, disk) != 0) {
            exfat_free_clusters(first, first, disk);
            return FS_FAILED;
        }
        size = exfat_cluster_bytes(disk);
    }
    CORE[disk].new_no_fat_chain = 0;
    r = exfat_write_set(name, attributes, first, size, buffer, disk);
    // A folder that got no entry gives its cluster back.
    if (r != 0 && first != 0) exfat_free_clusters(first, first, disk);
    return r == 0 ? (u8)FS_OK : (u8)FS_FAILED;
}

namespace {

u8 create(const u16* path, u8 attributes) {
    // An existing entry of either kind blocks the name: two entries of one
    // name are damage to every other implementation.
    bool folder = (attributes & EXFAT_ATTR_DIRECTORY) != 0;
    if (exfat_name_exists(path)) return folder ? FS_FOLDER_EXISTS : FS_FILE_EXISTS;
    u16* name;
    const u16* parent;
    if (!path_split(path, name, parent) || name[0] == 0) return FS_NO_PARENT;
    if (!name_is_valid(name)) return FS_BAD_NAME;
    if (exfat_resolve_parent(parent) != FS_OK) return FS_NO_PARENT;
    return exfat_create_entry(name, attributes, current_disk);
}

}  // namespace

u8 exfat_create_file(const u16* path) { return create(path, EXFAT_ATTR_ARCHIVE); }

u8 exfat_make_folder(const u16* path) { return create(path, EXFAT_ATTR_DIRECTORY); }
