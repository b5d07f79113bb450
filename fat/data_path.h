// State of the FAT data path shared by open/read/seek/close and write; kept
// beside the handle records, one per handle.
#pragma once

#include "fat/fat.h"

struct FatHandleState {
    u8 loaded;        // buffer holds file bytes from buffer_sector on
    u32 valid;        // bytes of the buffer that hold file data
    u32 dirty_lo;     // sectors of the buffer awaiting write-back: [dirty_lo, dirty_hi)
    u32 dirty_hi;
    u8 tail_known;    // run_last is the file's last cluster, at chain index tail_index
    u32 tail_index;
    u8 modified;      // the handle changed the file's data or chain
    u32 chain_limit;  // 0, or the clusters before the file's chain loops back on itself
};

extern FatHandleState fat_handle_state[HANDLE_COUNT];

// Bytes of one cluster on current_disk.
inline u32 fat_cluster_bytes() { return geometry[current_disk].sectors_per_cluster * SECTOR_BYTES; }
// The cluster after x in the handle's chain, a pending run included.
u32 fat_handle_next(const OpenFile& f, u32 x);
// The cluster at chain index target of the handle's file: FS_OK, or
// FS_FAILED when the chain ends or is damaged before it. Moves the handle's
// chain cursor.
u8 fat_handle_walk(u8 handle, u32 target, u32& cluster);
// Gives back the clusters past those the handle's size needs (all of them,
// and the first cluster with them, for an empty file); links must be written.
void fat_trim_chain(OpenFile& f);
// Stores first cluster and size into the handle's directory entry when they differ.
void fat_store_entry(const OpenFile& f);
