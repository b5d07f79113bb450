// The exFAT engine. Every operation names its volume: by a disk argument, or
// by a drive letter.
#pragma once

#include "disk/core.h"

// The only end-of-chain value the engine writes.
constexpr u32 END_OF_CHAIN = 0xFFFFFFFF;
// Any FAT value at or above this ends a chain that is being followed.
constexpr u32 CHAIN_END_MIN = 0x0FFFFFFF;

// ---------------------------------------------------------------------------
// Allocation bitmap (exfat/bitmap.cpp)
//
// A set bit means the cluster is in use; the bitmap alone says whether a
// cluster is free (FAT entries of free clusters are never cleared). Searches
// start at bitmap_free_hint and pass over clusters that an open handle has
// reserved for its growth but not yet marked.

// True for a cluster number of the heap: 2 .. cluster_count + 1.
bool exfat_is_heap_cluster(u32 cluster, u8 disk);
// The bitmap cluster holding the bit of a cluster, through the cached walk
// along the bitmap's own chain; 0 when the cluster lies outside the heap or
// the bitmap's chain breaks off before reaching it.
u32 exfat_bitmap_cluster_for(u32 cluster, u8 disk);
// 0 when the cluster's bit is set; 255 when it is clear, the cluster lies
// outside the heap, or its bitmap sector cannot be read.
u8 exfat_cluster_in_use(u32 cluster, u8 disk);
// Takes the first free cluster from the hint on (then below the hint before
// the heap counts as full), marks it and optionally fills it with zeros.
// 0 with the cluster, or 255 with nothing taken.
u8 exfat_alloc_cluster(u32& cluster, u8 zero_fill, u8 disk);
// Finds up to count free clusters in a row, starting at the first free one
// from the hint on, without marking them: the hint moves past them. work is
// a 512-byte buffer of the caller. 0 with first, last and count; 255 with
// all three 0 when no cluster is free.
u8 exfat_reserve_run(u32& first, u32& last, u8* work, u32& count, u8 disk);
// As exfat_reserve_run, and the run is marked in the bitmap.
u8 exfat_alloc_run(u32& first, u32& last, u8* work, u32& count, u8 disk);
// Sets the bit of link_from, then those of first..last. 0, or 255 (nothing
// written) when a cluster lies outside the heap or first > last.
u8 exfat_mark_clusters(u32 link_from, u32 first, u32 last, u8 disk);
// Clears the bits of first..last. 0, or 255 (nothing written) when the range
// is not one of the heap.
u8 exfat_free_clusters(u32 first, u32 last, u8 disk);
// Counts the clear bits of the heap's clusters. 0, or 255 when the bitmap
// cannot be read to its end.
u8 exfat_count_free_clusters(u8 disk, u32& free_clusters);

// ---------------------------------------------------------------------------
// FAT entries and cluster chains (exfat/table.cpp)
//
// Only the first FAT is read or written. A chain is followed at most
// cluster_count steps, and a value outside the heap ends it: such a value is
// never turned into a sector address.

// LBA of a cluster's first sector; no range check.
u32 exfat_cluster_sector(u32 cluster, u8 disk);
// The raw FAT entry of a cluster; END_OF_CHAIN for a cluster whose entry lies
// outside the FAT.
u32 exfat_fat_entry(u32 cluster, u8 disk);
// The FAT entry of a cluster marked in use; END_OF_CHAIN for one that is not.
u32 exfat_next_cluster(u32 cluster, u8 disk);
// Writes link_from -> first, first -> first + 1 ... last -> END_OF_CHAIN.
// 0, or 255 (nothing written) when a cluster lies outside the heap or
// first > last.
u8 exfat_link_run(u32 link_from, u32 first, u32 last, u8 disk);
// Follows n FAT links from start; previous receives the cluster the last link
// was taken from. The walk stops early at a value outside the heap (returned
// for the caller to judge), and a chain that loops returns END_OF_CHAIN.
u32 exfat_chain_step(u32 start, u32 n, u32& previous, u8 disk);
// Measures the run of consecutive clusters the chain takes from start, at
// most n long: returns its last cluster, n its length (0 when start lies
// outside the heap) and next the chain's value after the run.
u32 exfat_chain_run(u32 start, u32& n, u32& next, u8 disk);

// A walk over the clusters of a file or folder in runs of consecutive
// clusters, the same whether they are contiguous (NoFatChain) or chained in
// the FAT.
struct ExfatClusterWalk {
    u32 next;        // first cluster of the next run; END_OF_CHAIN once over
    u32 left;        // clusters still to visit; WALK_TO_CHAIN_END for all
    u32 visited;     // clusters visited so far
    u8 contiguous;
    u8 damaged;      // met a value outside the heap, or more clusters than it holds
    u8 disk;
};
constexpr u32 WALK_TO_CHAIN_END = 0xFFFFFFFF;
// Starts a walk at first (0: a file without clusters) over `clusters`
// clusters; a chained walk may take WALK_TO_CHAIN_END.
void exfat_walk_begin(ExfatClusterWalk& w, u32 first, u32 clusters, u8 contiguous, u8 disk);
// The next run, at most max clusters long: true with first and count, false
// when the walk is over.
bool exfat_walk_run(ExfatClusterWalk& w, u32 max, u32& first, u32& count);
// Returns the clusters of a file of `size` bytes to the bitmap (FAT entries
// are left as they are) and lowers the hint to the lowest one freed. A
// chained file of size 0 (a folder) is freed to the end of its chain. 0, or
// 255 when its clusters ran out of the heap (those before are freed).
u8 exfat_free_file_clusters(u32 first, u8 disk, u32 size, u8 contiguous);

// ---------------------------------------------------------------------------
// Volume information (exfat/volume_info.cpp)

// Capacity and free space of the volume of letter C to F, in sectors; free
// space counted in the allocation bitmap. 255 for another letter, and 255
// with both outputs 0 when the bitmap cannot be read.
u8 exfat_volume_info(u8 letter, u32* total_out, u32* free_out);

// ---------------------------------------------------------------------------
// Format (exfat/format.cpp)

// Writes an empty exFAT volume of `capacity` sectors over the disk from
// sector 0. 0, or FS_BAD_CAPACITY (nothing written) when the capacity cannot
// hold the system clusters.
u8 exfat_format(u32 capacity, u8 disk_id);
// Volume serial written by the next formats (0 = the built-in value).
void exfat_set_format_serial(u32 serial);
