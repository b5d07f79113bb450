// Folder indexes: what a few large folders hold, kept in memory so that a
// lookup, a room search or a short-name check costs a hash probe instead of
// a scan of the whole folder.
//
// An index knows a folder by its disk and first cluster and counts its slots
// (32-byte entries) from 0 in chain order. It holds, per slot, whether the
// slot is free for a new entry and whether it ends the folder for readers;
// the name key (a hash of the up-cased name) at the first slot of each entry;
// an alias key (FAT: the entry's 8.3 name) at a second slot; and the
// clusters of the folder's chain. The engines decide what a key is and verify
// every hit against the slots themselves, so a hash collision costs a read,
// never a wrong answer.
//
// The indexes are built on first use by the engine, kept coherent by every
// engine write that changes a folder, and dropped whenever that cannot be
// promised: mounting, formatting, attaching and detaching a medium, a failed
// write, an operation that stops half-way. Memory is fixed: a folder larger
// than INDEX_SLOTS_MAX slots is not indexed and is scanned as before.
#pragma once

#include "disk/core.h"

// Slots one index covers: a FAT folder's 65,536 and exFAT folders twice that
// (20,000 entries of four slots).
constexpr u32 INDEX_SLOTS_MAX = 1u << 17;
// Folders indexed at once: a folder, its parent and the parent's parent,
// which a walk of a tree comes back to from the folders below (with two,
// a copy of a source tree built each index again some seven times). Each
// touches only the pages its folder's size reaches.
constexpr u32 INDEX_FOLDERS = 3;
// The cluster map: one cluster per 16 slots at the least (512-byte clusters).
constexpr u32 INDEX_CLUSTERS_MAX = INDEX_SLOTS_MAX / 16;

struct FolderIndex;

// What the engine says of a slot.
enum IndexSlotState : u8 {
    SLOT_USED,     // a live entry, or anything the room search may not take
    SLOT_DELETED,  // free for a new entry; readers step over it
    SLOT_END,      // free, and its first byte ends the folder for readers
    SLOT_ZERO,     // SLOT_END whose first two bytes are both zero
};

// Whether the writes now being made come from an engine operation that keeps
// the indexes true (the File API's operations); any other write to a medium,
// such as a test patching sectors, drops them all.
void folder_index_trust_writes(bool trusted);
// Called by disk_write for every write.
void folder_index_note_write();

// Turns indexes on or off (on by default); off drops them all. Tests compare
// what the engines write either way.
void folder_index_enable(bool on);
// Drops every index.
void folder_index_reset();
// Counts the resets: what was learnt of the folders under an earlier count
// (where a path leads, say) can no longer be trusted.
u64 folder_index_generation();
// Whether indexes are on.
bool folder_index_enabled();
// Drops the index of one folder, if there is one.
void folder_index_drop(u8 disk, u32 folder);
// The index of a folder; null when none is built.
FolderIndex* folder_index_get(u8 disk, u32 folder);
// An empty index for a folder whose clusters hold slots_per_cluster slots
// (0: a fixed region without clusters), taking the place of the least
// recently used one; null when indexes are off.
FolderIndex* folder_index_begin(u8 disk, u32 folder, u32 slots_per_cluster);
// Drops an index (a build that failed, or one that can no longer be trusted).
void folder_index_discard(FolderIndex* index);
// The index of a folder, built on first use by build(index), which reads
// the folder and returns false when it cannot; null when the folder cannot
// be indexed.
template <typename Build>
FolderIndex* folder_index_for(u8 disk, u32 folder, u32 slots_per_cluster, Build build) {
    if (FolderIndex* index = folder_index_get(disk, folder)) return index;
    // Read failures are told apart only from a clear start.
    if (disk_io_error_seen()) return nullptr;
    FolderIndex* index = folder_index_begin(disk, folder, slots_per_cluster);
    if (index == nullptr) return nullptr;
    bool ok = build(index);
    // A failed read of the build is the scan's to meet and report, if it
    // meets it at all.
    disk_clear_io_error();
    if (!ok) {
        folder_index_discard(index);
        return nullptr;
    }
    return index;
}

// Building and keeping up to date. Appends a cluster to the chain (its slots
// start as SLOT_ZERO); false when the folder outgrows the index, which is
// then dropped.
bool folder_index_add_cluster(FolderIndex* index, u32 cluster);
// Appends `count` slots of a fixed region (SLOT_ZERO); false as above.
bool folder_index_add_slots(FolderIndex* index, u32 count);
void folder_index_set_slot(FolderIndex* index, u32 slot, IndexSlotState state);
// Records the name key of the entry whose first slot is `slot` (replacing
// one there), or forgets it.
void folder_index_set_name(FolderIndex* index, u32 slot, u32 key);
void folder_index_clear_name(FolderIndex* index, u32 slot);
// The same for alias keys.
void folder_index_set_alias(FolderIndex* index, u32 slot, u32 key);
void folder_index_clear_alias(FolderIndex* index, u32 slot);

// Queries.
u32 folder_index_slots(const FolderIndex* index);
u32 folder_index_slots_per_cluster(const FolderIndex* index);
// The cluster that holds the n-th cluster's worth of slots.
u32 folder_index_cluster(const FolderIndex* index, u32 n);
// The clusters of the folder's chain the index holds (0 for a fixed region).
u32 folder_index_clusters(const FolderIndex* index);
IndexSlotState folder_index_slot(const FolderIndex* index, u32 slot);
// The first slot at or after `from` in the state SLOT_END or SLOT_ZERO (with
// zero_only: SLOT_ZERO); folder_index_slots() when there is none.
u32 folder_index_next_end(const FolderIndex* index, u32 from, bool zero_only);
// The first slot of the first run of `count` free slots, where a run may
// reach past the last slot (the folder grows into it);
// folder_index_slots() when the run would start past the last slot.
u32 folder_index_free_run(const FolderIndex* index, u32 count);
// The first slots holding a name (or alias) key equal to key, in slot order;
// writes at most max of them and returns how many there are in all.
u32 folder_index_names(const FolderIndex* index, u32 key, u32* slots, u32 max);
u32 folder_index_aliases(const FolderIndex* index, u32 key, u32* slots, u32 max);
// True when a name key is recorded at this slot.
bool folder_index_has_name(const FolderIndex* index, u32 slot);

// Marks the slots of an entry written from slot first as used. True when
// readers see the entry, so its keys may be recorded; false when they do not
// (it lies past the end marker) or when slots it uncovered were not free
// ones (the index is then dropped).
bool folder_index_entry_placed(FolderIndex* index, u32 first, u32 count);
