// State of the exFAT data path shared by open/read/seek/close and write; kept
// beside the handle records, one per handle.
//
// A handle addresses its file's clusters one of two ways. A contiguous file
// (NoFatChain) has the clusters first_cluster .. run_last, the last ones
// possibly only reserved while it grows: run_first is the last cluster
// marked in the bitmap, run_first + 1 .. run_last are reserved (the free
// searches pass over them) and are marked at close. A chained file has its
// clusters in the FAT, each marked and linked as it is taken.
#pragma once

#include "exfat/exfat.h"

struct ExfatHandleState {
    u8 loaded;            // buffer holds file bytes from buffer_sector on
    u32 valid;            // bytes of the buffer that hold file data
    u32 dirty_lo;         // sectors of the buffer awaiting write-back: [dirty_lo, dirty_hi)
    u32 dirty_hi;
    u8 tail_known;        // run_last is the file's last cluster, at chain index tail_index
    u32 tail_index;
    u8 modified;          // the handle changed the file's data or clusters
    u32 chain_limit;      // 0, or the clusters before the file's chain loops back on itself
    u32 valid_size;       // ValidDataLength: bytes from here to the size read as zeros
    u32 opened_size;      // the size when the handle was opened
    u8 set_checked;       // the entry set verified sound before the first change
    u32 stored_first;     // the first cluster the entry set holds
    ExfatSetPlace set;    // where the file's entry set lies
};

extern ExfatHandleState exfat_handle_state[HANDLE_COUNT];

// The cluster at chain index target of the handle's file: 0, or 255 when the
// file's clusters end or are damaged before it. Moves the handle's cursor.
u8 exfat_handle_walk(u8 handle, u32 target, u32& cluster);
// Reads the handle's entry set for a change: 0 when it verifies and still
// names the file, else FS_DAMAGED or FS_IO_ERROR.
u8 exfat_load_handle_set(u8 handle, ExfatSet& set);
// Stores first cluster, NoFatChain, ValidDataLength and DataLength into the
// handle's entry set (and the modification and access times when stamp is
// set) when they differ from what it holds. 0, or the code of a set that
// does not verify (nothing written), or 255 when a write failed.
u8 exfat_store_handle_set(u8 handle, bool stamp);
