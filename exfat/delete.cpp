// Deleting exFAT entries: marking an entry set not in use, and giving its
// clusters back to the allocation bitmap.
#include "exfat/exfat.h"

Result exfat_mark_set_deleted(Volume& v, const EntryPlace& place, u32 folder) {
    static ExfatSet set;
    set.place = place;
    if (place.sectors == 0 || place.sectors > ENTRY_SECTORS_MAX) return FS_DAMAGED;
    // A sector is changed only when it was read: written back from a failed
    // read, it would wipe every other entry in it.
    for (u32 k = 0; k < place.sectors; k++) TRY(read_folder_sector(place.lba[k], set.sector[k], v.disk));
    u32 marked = 0;
    for (; marked < place.entries; marked++) {
        u8* e = set.entry(marked);
        if (e[0] != EXFAT_TYPE_FILE && e[0] != EXFAT_TYPE_STREAM && e[0] != EXFAT_TYPE_NAME) break;
        e[0] = EXFAT_TYPE_DELETED;
    }
    // The File entry's sector first: once it is written the set is gone for
    // every reader.
    for (u32 k = 0; k < place.sectors; k++) TRY(disk_write(set.sector[k], place.lba[k], v.disk, 1));
    exfat_index_set_deleted(v, folder, place, marked);
    return FS_OK;
}

Result exfat_delete_entry(Volume& v, const EntryRef& entry) {
    bool folder = (entry.attr & EXFAT_ATTR_DIRECTORY) != 0;
    // Clusters are given back only once no set names them.
    TRY(exfat_mark_set_deleted(v, entry.place, entry.folder.start.cluster));
    u32 first = entry.first_cluster;
    if (!folder) {
        if (first == 0) return FS_OK;
        // A file's size bounds the clusters freed; one of 4 GiB or more is
        // beyond the library's sizes and keeps its clusters.
        if (entry.size > 0xFFFFFFFFu) return FS_OK;
        (void)exfat_free_file_clusters(v, first, entry.size, entry.contiguous);
        return FS_OK;
    }
    // Its clusters may come back as another folder's.
    folder_index_drop(v.disk, first);
    if (!is_heap_cluster(v, first)) return FS_OK;
    // A chained folder is freed to the end of its chain, whatever its
    // DataLength says; a contiguous one as far as its DataLength.
    u64 bytes = entry.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : entry.size;
    (void)exfat_free_file_clusters(v, first, entry.contiguous ? bytes : 0, entry.contiguous);
    return FS_OK;
}
