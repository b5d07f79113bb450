// Folder scans: where a folder begins and how a scan position steps from
// slot to slot and from sector to sector. Only this code knows that FAT16's
// root folder is a fixed run of sectors rather than a cluster chain.
//
// A damaged volume never hangs a scan or sends it outside the volume: folder
// chains end at any value that is not a data cluster, and after as many
// cluster steps as the volume has clusters.
#include "fat/fat.h"

namespace {

CoreVolume& vol() { return CORE[current_disk]; }

bool in_root_region(const ScanPosition& p) { return p.in_subfolder == 0 && vol().fs_type == FS_FAT16; }

bool slot_ends_folder(const u8* buffer, u32 offset) { return buffer[offset] == 0 && buffer[offset + 1] == 0; }

}  // namespace

ScanPosition fat_folder_start(u32 cluster) {
    const CoreVolume& v = vol();
    if (cluster != 0) return {cluster, fat_cluster_sector(cluster), 0, 0, 1};
    if (v.fs_type == FS_FAT16) return {0, v.root_start, 0, 0, 0};
    return {v.root_cluster, fat_cluster_sector(v.root_cluster), 0, 0, 0};
}

void fat_scan_root() { vol().scan = fat_folder_start(0); }

void fat_scan_cluster(u32 cluster) { vol().scan = fat_folder_start(cluster); }

void fat_step_into(ScanPosition& p, u32 cluster) {
    p.steps += 1;
    p.cluster = cluster;
    p.sector = fat_cluster_sector(cluster);
    p.offset = 0;
}

FolderStep fat_step_sector(ScanPosition& p, bool back, u32* chain_end) {
    const u32 spc = geometry[current_disk].sectors_per_cluster;
    if (in_root_region(p)) {
        const CoreVolume& v = vol();
        if (back ? p.sector == v.root_start : p.sector + 1 >= v.root_start + v.root_sectors) return FOLDER_ROOT_ENDS;
        p.sector = back ? p.sector - 1 : p.sector + 1;
    } else if (back) {
        if (p.sector == fat_cluster_sector(p.cluster)) {
            u32 prev = fat_prev_cluster(p.cluster);
            if (!fat_is_data_cluster(prev)) return FOLDER_CHAIN_ENDS;
            p.cluster = prev;
            p.sector = fat_cluster_sector(prev) + spc - 1;
        } else {
            p.sector -= 1;
        }
    } else if (p.sector + 1 - fat_cluster_sector(p.cluster) < spc) {
        p.sector += 1;
    } else {
        u32 next = fat_next_cluster(p.cluster);
        if (!fat_is_data_cluster(next) || p.steps >= vol().cluster_count) {
            if (chain_end) *chain_end = next;
            return FOLDER_CHAIN_ENDS;
        }
        fat_step_into(p, next);
    }
    p.offset = back ? SECTOR_BYTES - ENTRY_BYTES : 0;
    return FOLDER_STEPPED;
}

u8 fat_advance_slot(u8* sector_buffer) {
    ScanPosition& p = vol().scan;
    p.offset += ENTRY_BYTES;
    if (p.offset < SECTOR_BYTES) return slot_ends_folder(sector_buffer, p.offset) ? (u8)FS_FAILED : (u8)FS_OK;
    // At the folder's end the scan stays on its last sector, past its last slot.
    if (fat_step_sector(p, false, nullptr) != FOLDER_STEPPED) return FS_FAILED;
    if (read_folder_sector(p.sector, sector_buffer, current_disk) != 0) return FS_IO_ERROR;
    return slot_ends_folder(sector_buffer, 0) ? (u8)FS_FAILED : (u8)FS_OK;
}
