// The handle layer: four open files, each with a 1 MiB buffer, a 64-bit
// position and size, and the state of its cluster chain that the engine of
// its kind keeps. Reading, writing, seeking, truncating, closing and sharing
// between handles are written once here; the engines supply the few verbs
// that differ (disk/engine.h).
#pragma once

#include "disk/engine.h"

constexpr u8 HANDLE_COUNT = 4;
constexpr u8 NO_HANDLE = 255;
constexpr u32 HANDLE_BUFFER_BYTES = 1u << 20;
// Reads and writes of at least this many whole sectors move between the
// caller's memory and the medium directly, not through the handle's buffer.
constexpr u32 DIRECT_TRANSFER_BYTES = 64u * 1024;

// Where a handle stands in its file's clusters. The engines give the fields
// their meaning: a FAT file's growth in place is only reserved (run_first ..
// run_last follow its last linked cluster, linked at close); an exFAT
// contiguous file's reserved clusters are marked in the bitmap at close.
struct FileChain {
    u32 first_cluster;
    u8 contiguous;        // exFAT: NoFatChain
    u32 cursor_cluster;   // the cluster at chain index cursor_index, last mapped
    u32 cursor_index;
    u32 run_anchor;       // growth not yet committed: anchor -> run_first .. run_last
    u32 run_first;
    u32 run_last;
    u8 tail_known;        // run_last is the file's last cluster, at chain index tail_index
    u32 tail_index;
    u32 loop_limit;       // 0, or the clusters before the chain loops back on itself
    u32 stored_first;     // exFAT: the first cluster the entry set holds
    u8 entry_checked;     // exFAT: the entry set verified sound before the first change
};

struct OpenFile {
    u8 in_use;
    u8 disk;
    EntryRef entry;       // the file's entry as it was found when opened
    u64 size;
    u64 position;
    u64 valid_size;       // bytes from here to the size read as zeros (exFAT ValidDataLength)
    u64 cleared_to;       // the clusters read as zeros from valid_size to here (a truncate
                          // of this handle cleared them)
    u64 opened_size;
    u8 modified;          // the handle changed the file's data or clusters
    FileChain chain;
    // The buffer: file bytes from buffer_sector on.
    u64 buffer_sector;
    u8 loaded;
    u32 valid;            // bytes of the buffer that hold file data
    u8 dirty;             // sectors [dirty_lo, dirty_hi) await write-back
    u32 dirty_lo;
    u32 dirty_hi;
    u8 buffer[HANDLE_BUFFER_BYTES];
};

extern OpenFile open_files[HANDLE_COUNT];

// Where a walk along a chain to index target starts: the cursor when it lies
// at or before target, else the first cluster. False when that is no
// cluster of the heap.
inline bool chain_walk_start(const Volume& v, const FileChain& c, u32 target, u32& cluster, u32& index) {
    if (is_heap_cluster(v, c.cursor_cluster) && c.cursor_index <= target) {
        cluster = c.cursor_cluster;
        index = c.cursor_index;
    } else {
        cluster = c.first_cluster;
        index = 0;
    }
    return is_heap_cluster(v, cluster);
}

// Puts a chain's cursors and tail on cluster x, the first and only cluster
// of a file just given one.
inline void chain_begin_at(FileChain& c, u32 x) {
    c.first_cluster = x;
    c.run_anchor = c.run_first = c.run_last = x;
    c.cursor_cluster = x;
    c.cursor_index = 0;
    c.tail_known = 1;
    c.tail_index = 0;
}

// True for a handle number that names an open record.
bool handle_is_open(u8 handle);
// Frees every handle without writing anything back.
void free_all_handles();
// True when another open handle than `self` (NO_HANDLE: any) has the entry at
// this place or this first cluster.
bool entry_open_elsewhere(u8 disk, const EntryRef& entry, u8 self);
// True when a handle has reserved this free cluster for its file's growth.
bool cluster_reserved_by_handle(u8 disk, u32 cluster);

// The handle layer's verbs, as the File API offers them.
u8 file_open(Volume& v, const EntryRef& entry);
u32 file_read(u8 handle, void* destination, u32 count);
u32 file_write(u8 handle, const void* source, u32 count);
Result file_seek(u8 handle, i64 offset, u8 origin);
Result file_truncate(u8 handle, u64 length);
Result file_close(u8 handle);
Result file_release(u8 handle);

// Engines' helpers for the handle layer: writes the handle's dirty sectors.
Result file_flush(OpenFile& f);
// How a file's clusters follow each other on an engine's volume, for the
// check of a file's clusters when it is first opened.
struct ClusterSteps {
    // The chain's value after cluster x (a contiguous file's clusters simply
    // follow each other, and its walk ends at its size).
    u32 (*next)(Volume& v, u32 x);
    // True for a chain value that ends a chain.
    bool (*is_end)(Volume& v, u32 value);
    // True for a cluster a file may own: in the heap and not free.
    bool (*owned)(Volume& v, u32 x);
};
// Holds the clusters of a file just opened (`needed` for its size, at least
// its first one) against the volume and claims them for it: FS_OK, or
// FS_DAMAGED when one is not owned, another file claimed it, or another entry
// names the same first cluster. A chain longer than the size is the file's
// too (what a cut leaves while a file grows), so it is held to its end.
// Nothing stays claimed for a damaged file.
Result file_claim_clusters(Volume& v, const OpenFile& f, u32 needed, const ClusterSteps& steps);

// The target of a seek from the start (origin 0), the position (1) or the
// end (2): FS_OK, FS_OUTSIDE_FILE, FS_FAILED for an unknown origin.
Result seek_target(const OpenFile& f, i64 offset, u8 origin, u64& target);
