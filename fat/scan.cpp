// Folder scans: where a folder begins and how a cursor steps from slot to
// slot and from sector to sector. Only this code knows that the root folder
// of FAT12 and FAT16 is a fixed run of sectors rather than a cluster chain.
//
// A damaged volume never hangs a scan or sends it outside the volume: folder
// chains end at any value that is not a data cluster, and where they would
// come back to a cluster they passed.
#include "disk/claims.h"
#include "disk/folder_index.h"
#include "fat/fat.h"

namespace {

bool slot_ends_folder(const u8* buffer, u32 offset) { return buffer[offset] == 0 && buffer[offset + 1] == 0; }

}  // namespace

bool fat_in_root_region(const Volume& v, const FolderCursor& p) {
    return p.in_subfolder == 0 && root_in_region(v.layout);
}

FolderCursor fat_folder_start(Volume& v, u32 cluster) {
    const VolumeLayout& l = v.layout;
    FolderCursor p{};
    if (cluster != 0) {
        p.cluster = cluster;
        p.sector = cluster_to_sector(v, cluster);
        p.in_subfolder = 1;
    } else if (root_in_region(l)) {
        p.sector = l.root_start;
        return p;
    } else {
        p.cluster = l.root_cluster;
        p.sector = cluster_to_sector(v, l.root_cluster);
    }
    (void)claims_take(v.disk, p.cluster);
    // A chain that comes back to a cluster it passed would list that
    // cluster's entries again, round and round. An indexed folder's chain
    // was followed to its end when the index was built (a looping one
    // builds none), and the index follows the folder's growth.
    if (const FolderIndex* index = folder_index_get(v.disk, fat_folder_key(v, p)))
        if (folder_index_clusters(index) != 0) return p;
    u32 loop_free = chain_loop_free_length(v, p.cluster, l.cluster_count, fat_next_cluster);
    p.loops = loop_free != 0;
    p.clusters = loop_free;
    return p;
}

void fat_step_into(const Volume& v, FolderCursor& p, u32 cluster) {
    // A folder's clusters are no file's (disk/claims.h): a file whose chain
    // runs into one a scan has passed is damaged.
    (void)claims_take(v.disk, cluster);
    p.steps += 1;
    p.cluster = cluster;
    p.sector = cluster_to_sector(v, cluster);
    p.offset = 0;
}

namespace {

// The cluster before `cluster` along the chain from first: 0 when the chain
// does not reach it within the volume's cluster count.
u32 prev_along_chain(Volume& v, u32 first, u32 cluster) {
    u32 x = first;
    for (u32 steps = 0; steps < v.layout.cluster_count && fat_is_data_cluster(v, x); steps++) {
        u32 y = fat_next_cluster(v, x);
        if (y == cluster) return x;
        x = y;
    }
    return 0;
}

}  // namespace

FolderStep fat_step_sector(Volume& v, FolderCursor& p, bool back, u32* chain_end, u32 folder_first) {
    const VolumeLayout& l = v.layout;
    const u32 spc = l.sectors_per_cluster;
    if (fat_in_root_region(v, p)) {
        if (back ? p.sector == l.root_start : p.sector + 1 >= l.root_start + l.root_sectors) return FOLDER_ROOT_ENDS;
        p.sector = back ? p.sector - 1 : p.sector + 1;
    } else if (back) {
        if (p.sector == cluster_to_sector(v, p.cluster)) {
            // The folder's first cluster has none before it.
            u32 prev = !fat_is_data_cluster(v, folder_first) ? fat_prev_cluster(v, p.cluster)
                       : folder_first == p.cluster          ? 0
                                                            : prev_along_chain(v, folder_first, p.cluster);
            if (!fat_is_data_cluster(v, prev)) return FOLDER_CHAIN_ENDS;
            p.cluster = prev;
            p.sector = cluster_to_sector(v, prev) + spc - 1;
        } else {
            p.sector -= 1;
        }
    } else if (p.sector + 1 - cluster_to_sector(v, p.cluster) < spc) {
        p.sector += 1;
    } else {
        u32 next = fat_next_cluster(v, p.cluster);
        if (chain_end) *chain_end = next;
        if (!fat_is_data_cluster(v, next))
            return fat_is_end_of_chain(v, next) ? FOLDER_CHAIN_ENDS : FOLDER_CHAIN_DAMAGED;
        // The next cluster is one the chain passed; and a chain longer than
        // any folder may be is damaged too.
        if (p.loops && p.steps + 1 >= p.clusters) return FOLDER_CHAIN_DAMAGED;
        if ((u64)(p.steps + 1) * spc * (SECTOR_BYTES / ENTRY_BYTES) >= FOLDER_SLOTS_MAX || p.steps >= l.cluster_count)
            return FOLDER_CHAIN_DAMAGED;
        fat_step_into(v, p, next);
    }
    p.offset = back ? SECTOR_BYTES - ENTRY_BYTES : 0;
    return FOLDER_STEPPED;
}

Result fat_advance_slot(Volume& v, FolderCursor& p, u8* sector_buffer) {
    p.offset += ENTRY_BYTES;
    if (p.offset < SECTOR_BYTES) return slot_ends_folder(sector_buffer, p.offset) ? FS_FAILED : FS_OK;
    // At the folder's end the cursor stays on its last sector, past its last slot.
    FolderStep step = fat_step_sector(v, p, false, nullptr);
    if (step == FOLDER_CHAIN_DAMAGED) {
        p.damaged = 1;
        return FS_DAMAGED;
    }
    if (step != FOLDER_STEPPED) return FS_FAILED;
    TRY(read_folder_sector(p.sector, sector_buffer, v.disk));
    return slot_ends_folder(sector_buffer, 0) ? FS_FAILED : FS_OK;
}
