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

// A chained folder owns its chain to its end; anything else what its
// DataLength needs.
Result exfat_check_clusters(Volume& v, const EntryRef& entry, bool folder) {
    u32 first = entry.first_cluster;
    if (first == 0) return FS_OK;
    if (!is_heap_cluster(v, first)) return FS_DAMAGED;
    u64 needed = (entry.size + v.layout.cluster_bytes - 1) / v.layout.cluster_bytes;
    if (entry.contiguous) {
        if (needed == 0) needed = 1;
        if (needed > (u64)v.layout.cluster_count + 2 - first) return FS_DAMAGED;
        for (u32 x = first; x < first + needed; x++)
            if (!exfat_cluster_in_use(v, x)) return FS_DAMAGED;
        return FS_OK;
    }
    u32 walk = folder || needed == 0 ? v.layout.cluster_count : (u32)(needed < v.layout.cluster_count ? needed : v.layout.cluster_count);
    if (exfat_chain_loop_free_length(v, first, walk) != 0) return FS_DAMAGED;
    u32 x = first;
    for (u32 k = 0; k < walk; k++) {
        if (!is_heap_cluster(v, x) || !exfat_cluster_in_use(v, x)) return FS_DAMAGED;
        u32 next = exfat_fat_entry(v, x);
        if (next >= CHAIN_END_MIN) return FS_OK;
        x = next;
    }
    return FS_OK;
}

Result exfat_delete_entry(Volume& v, const EntryRef& entry) {
    bool folder = (entry.attr & EXFAT_ATTR_DIRECTORY) != 0;
    // Clusters that run out of the heap, into free clusters or back on
    // themselves may be another file's: nothing is freed, and the entry
    // stays, so that no sound file loses a cluster.
    TRY(exfat_check_clusters(v, entry, folder));
    // Clusters are given back only once no set names them.
    TRY(exfat_mark_set_deleted(v, entry.place, entry.folder.start.cluster));
    u32 first = entry.first_cluster;
    if (first == 0) return FS_OK;
    // Its clusters may come back as another folder's.
    if (folder) folder_index_drop(v.disk, first);
    // A chained folder is freed to the end of its chain, whatever its
    // DataLength says; anything else as far as its DataLength.
    return exfat_free_file_clusters(v, first, folder && !entry.contiguous ? 0 : entry.size, entry.contiguous);
}
