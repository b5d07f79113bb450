// Deleting exFAT files and folders: marking an entry set not in use, and
// giving its clusters back to the allocation bitmap.
#include "exfat/data_path.h"
#include "names/names.h"

bool exfat_entry_is_open(u8 disk) {
    const CoreVolume& v = CORE[disk];
    const ExfatSetPlace& place = exfat_found_set[disk];
    for (u8 h = 0; h < HANDLE_COUNT; h++) {
        const OpenFile& f = open_files[h];
        if (f.in_use != 1 || f.disk_id != disk) continue;
        const ExfatSetPlace& other = exfat_handle_state[h].set;
        if (other.lba[0] == place.lba[0] && other.offset == place.offset) return true;
        if (v.stream_cluster != 0 && f.first_cluster == v.stream_cluster) return true;
    }
    return false;
}

u8 exfat_mark_set_deleted(const ExfatSetPlace& place, u32 folder, u8 disk) {
    static ExfatSet set;
    set.place = place;
    if (place.sectors == 0 || place.sectors > EXFAT_SET_MAX_SECTORS) return FS_DAMAGED;
    // A sector is changed only when it was read: written back from a failed
    // read, it would wipe every other entry in it.
    for (u32 k = 0; k < place.sectors; k++)
        if (disk_read(set.sector[k], place.lba[k], disk, 1) != 0) return FS_IO_ERROR;
    u32 marked = 0;
    for (; marked < place.entries; marked++) {
        u8* e = set.entry(marked);
        if (e[0] != EXFAT_TYPE_FILE && e[0] != EXFAT_TYPE_STREAM && e[0] != EXFAT_TYPE_NAME) break;
        e[0] = EXFAT_TYPE_DELETED;
    }
    // The File entry's sector first: once it is written the set is gone for
    // every reader.
    for (u32 k = 0; k < place.sectors; k++)
        if (disk_write(set.sector[k], place.lba[k], disk, 1) != 0) return FS_IO_ERROR;
    exfat_index_set_deleted(folder, place, marked, disk);
    return FS_OK;
}

namespace {

u64 found_length(u8 disk) {
    const u8* stream = CORE[disk].entry_copy + EXFAT_ENTRY_BYTES;
    return (u64)get_u32(stream + STREAM_DATA_LENGTH) | ((u64)get_u32(stream + STREAM_DATA_LENGTH + 4) << 32);
}

// True when the folder the lookup found holds no entry in use; false too
// when it cannot be read to its end.
bool folder_is_empty(u8 disk) {
    u8 buffer[SECTOR_BYTES];
    const CoreVolume& v = CORE[disk];
    if (!exfat_scan_folder(v.stream_cluster, v.no_fat_chain, found_length(disk), disk)) return true;
    ExfatScan& s = exfat_scan[disk];
    if (read_folder_sector(s.sector, buffer, disk) != 0) return false;
    if (buffer[s.offset] == EXFAT_TYPE_END) return true;
    for (;;) {
        if (!exfat_slot_is_free(buffer[s.offset])) return false;
        if (exfat_next_entry(buffer, disk) != 0) return !disk_io_error_seen();
    }
}

}  // namespace

u8 exfat_delete_file(const u16* path) {
    CORE[0].search_attr = EXFAT_SEARCH_FILE;
    if (path_is_root(path) || exfat_lookup(path) != 0) return FS_DELETE_NO_FILE;
    u8 disk = current_disk;
    if (exfat_entry_is_open(disk)) return FS_DELETE_FILE_OPEN;
    const CoreVolume& v = CORE[disk];
    u32 first = v.stream_cluster;
    u64 size = found_length(disk);
    u8 contiguous = v.no_fat_chain;
    // Clusters are given back only once no set names them.
    u8 r = exfat_mark_set_deleted(exfat_found_set[disk], v.parent_cluster, disk);
    if (r != FS_OK) return r;
    if (first == 0) return FS_OK;
    // A chained file's size bounds the clusters freed; a contiguous one of
    // 4 GiB or more is beyond the library's sizes and keeps its clusters.
    if (size > 0xFFFFFFFFu) return FS_OK;
    exfat_free_file_clusters(first, disk, (u32)size, contiguous);
    return FS_OK;
}

u8 exfat_delete_folder(const u16* path) {
    CORE[0].search_attr = EXFAT_SEARCH_FOLDER;
    if (path_is_root(path) || exfat_lookup(path) != 0) return FS_DELETE_NO_FOLDER;
    u8 disk = current_disk;
    const CoreVolume& v = CORE[disk];
    u32 first = v.stream_cluster;
    u64 size = found_length(disk);
    u8 contiguous = v.no_fat_chain;
    const ExfatSetPlace place = exfat_found_set[disk];
    if (!folder_is_empty(disk)) return disk_io_error_seen() ? (u8)FS_IO_ERROR : (u8)FS_FOLDER_NOT_EMPTY;
    u8 r = exfat_mark_set_deleted(place, v.parent_cluster, disk);
    if (r != FS_OK) return r;
    // Its clusters may come back as another folder's.
    folder_index_drop(disk, first);
    if (exfat_is_heap_cluster(first, disk)) {
        // A chained folder is freed to the end of its chain, whatever its
        // DataLength says; a contiguous one as far as its DataLength.
        u32 bytes = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)size;
        exfat_free_file_clusters(first, disk, contiguous ? bytes : 0, contiguous);
    }
    // The current folder never names a freed folder: it moves to the root.
    CoreVolume& r0 = CORE[0];
    if (r0.in_subfolder && r0.folder_cluster == first && letter_disk_id(r0.current_folder[0]) == disk)
        current_folder_to_root();
    return FS_OK;
}
