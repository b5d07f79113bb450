// The exFAT engine: what the kind-neutral layers ask of it (EXFAT_ENGINE,
// disk/engine.h) and the parts it is built from. Every function takes the
// volume it works on.
#pragma once

#include "disk/core.h"
#include "disk/engine.h"
#include "disk/folder_index.h"
#include "exfat/dir_entry.h"

struct OpenFile;

// The only end-of-chain value the engine writes.
constexpr u32 END_OF_CHAIN = 0xFFFFFFFF;
// DataLength is 64-bit; files stay below 2^63 bytes so that every position
// is a signed 64-bit offset too. The cluster heap is the tighter bound.
constexpr u64 EXFAT_MAX_FILE_BYTES = (1ull << 63) - 1;
// Any FAT value at or above this ends a chain that is being followed.
constexpr u32 CHAIN_END_MIN = 0x0FFFFFFF;

constexpr u8 EXFAT_ATTR_VOLUME_ID = 0x08;
constexpr u8 EXFAT_ATTR_DIRECTORY = 0x10;
constexpr u8 EXFAT_ATTR_ARCHIVE = 0x20;

// ---------------------------------------------------------------------------
// Allocation bitmap (exfat/bitmap.cpp)
//
// A set bit means the cluster is in use; the bitmap alone says whether a
// cluster is free (FAT entries of free clusters are never cleared). Searches
// start at the volume's free hint and pass over clusters that an open handle
// has reserved for its growth but not yet marked.

// The bitmap cluster holding the bit of a cluster, through the cached walk
// along the bitmap's own chain; 0 when the cluster lies outside the heap or
// the bitmap's chain breaks off before reaching it.
u32 exfat_bitmap_cluster_for(Volume& v, u32 cluster);
// True when the cluster's bit is set; false when it is clear, the cluster
// lies outside the heap, or its bitmap sector cannot be read.
bool exfat_cluster_in_use(Volume& v, u32 cluster);
// Takes the first free cluster from the hint on (then below the hint before
// the heap counts as full), marks it and optionally fills it with zeros.
// FS_OK with the cluster; FS_FAILED when none is free; FS_IO_ERROR.
Result exfat_alloc_cluster(Volume& v, u32& cluster, u8 zero_fill);
// Finds up to count free clusters in a row, starting at the first free one
// from the hint on, without marking them: the hint moves past them. work is
// a 512-byte buffer of the caller. FS_OK with first, last and count;
// FS_FAILED with all three 0 when no cluster is free.
Result exfat_reserve_run(Volume& v, u32& first, u32& last, u8* work, u32& count);
// As exfat_reserve_run, and the run is marked in the bitmap.
Result exfat_alloc_run(Volume& v, u32& first, u32& last, u8* work, u32& count);
// Sets the bit of link_from, then those of first..last. FS_FAILED (nothing
// written) when a cluster lies outside the heap or first > last.
Result exfat_mark_clusters(Volume& v, u32 link_from, u32 first, u32 last);
// Clears the bits of first..last. FS_FAILED (nothing written) when the range
// is not one of the heap.
Result exfat_free_clusters(Volume& v, u32 first, u32 last);
// Counts the clear bits of the heap's clusters; FS_IO_ERROR or FS_DAMAGED
// when the bitmap cannot be read to its end.
Result exfat_count_free_clusters(Volume& v, u32& free_clusters);

// ---------------------------------------------------------------------------
// FAT entries and cluster chains (exfat/table.cpp)
//
// Only the first FAT is read or written. A chain is followed at most
// cluster_count steps, and a value outside the heap ends it: such a value is
// never turned into a sector address.

// The raw FAT entry of a cluster; END_OF_CHAIN for a cluster whose entry lies
// outside the FAT.
u32 exfat_fat_entry(Volume& v, u32 cluster);
// The FAT entry of a cluster marked in use; END_OF_CHAIN for one that is not.
u32 exfat_next_cluster(Volume& v, u32 cluster);
// Writes link_from -> first, first -> first + 1 ... last -> END_OF_CHAIN.
// FS_FAILED (nothing written) when a cluster lies outside the heap or
// first > last.
Result exfat_link_run(Volume& v, u32 link_from, u32 first, u32 last);
// Follows n FAT links from start; previous receives the cluster the last link
// was taken from. The walk stops early at a value outside the heap (returned
// for the caller to judge), and a chain that loops returns END_OF_CHAIN.
u32 exfat_chain_step(Volume& v, u32 start, u32 n, u32& previous);
// Measures the run of consecutive clusters the chain takes from start, at
// most n long: returns its last cluster, n its length (0 when start lies
// outside the heap) and next the chain's value after the run.
u32 exfat_chain_run(Volume& v, u32 start, u32& n, u32& next);

// A walk over the clusters of a file or folder in runs of consecutive
// clusters, the same whether they are contiguous (NoFatChain) or chained in
// the FAT.
struct ExfatClusterWalk {
    Volume* volume;
    u32 next;        // first cluster of the next run; END_OF_CHAIN once over
    u32 left;        // clusters still to visit; WALK_TO_CHAIN_END for all
    u32 visited;     // clusters visited so far
    u8 contiguous;
    u8 damaged;      // met a value outside the heap, or more clusters than it holds
};
constexpr u32 WALK_TO_CHAIN_END = 0xFFFFFFFF;
// Starts a walk at first (0: a file without clusters) over `clusters`
// clusters; a chained walk may take WALK_TO_CHAIN_END.
void exfat_walk_begin(Volume& v, ExfatClusterWalk& w, u32 first, u32 clusters, u8 contiguous);
// The next run, at most max clusters long: true with first and count, false
// when the walk is over.
bool exfat_walk_run(ExfatClusterWalk& w, u32 max, u32& first, u32& count);
// Returns the clusters of a file of `size` bytes to the bitmap (FAT entries
// are left as they are) and lowers the hint to the lowest one freed. A
// chained file of size 0 (a folder) is freed to the end of its chain.
// FS_OK, or FS_DAMAGED when its clusters ran out of the heap (those before
// are freed), or the failure of a bitmap write.
Result exfat_free_file_clusters(Volume& v, u32 first, u64 size, u8 contiguous);
// One FAT entry, written as it stands. FS_FAILED for a cluster outside the
// heap.
Result exfat_set_fat_entry(Volume& v, u32 cluster, u32 value);
// The engine's each_cluster and each_system_cluster (disk/engine.h).
Result exfat_each_cluster(Volume& v, u32 first, u64 size, u8 contiguous, bool folder, bool (*take)(u32, void*),
                          void* context);
Result exfat_each_system_cluster(Volume& v, bool (*take)(u32, void*), void* context);
// Clusters a chain holds from first before it comes back to a cluster it
// has passed, looking no further than `clusters` links; 0 when it does not
// loop within them.
u32 exfat_chain_loop_free_length(Volume& v, u32 first, u32 clusters);

// ---------------------------------------------------------------------------
// The volume's up-case table (exfat/upcase.cpp)

// Reads the up-case table of a volume being mounted. A volume whose table is
// the recommended one, or whose table cannot be read or fails its checksum,
// is served with the recommended table.
void exfat_read_upcase(Volume& v);
// The upper-case form of a unit under the volume's table.
u16 exfat_upcase(const Volume& v, u16 unit);
// True when the volume's table is its own rather than the recommended one.
bool exfat_has_own_upcase(const Volume& v);

// ---------------------------------------------------------------------------
// Directory entries and entry sets (exfat/entry_set.cpp)
//
// A set is a File entry, its Stream Extension and its File Name entries
// (and any other secondary entries its SecondaryCount covers).

// A set read for a change: the sectors it spans, as they stand on disk.
struct ExfatSet {
    EntryPlace place;
    u8 sector[ENTRY_SECTORS_MAX][SECTOR_BYTES];
    u8* entry(u32 i) {
        u32 byte = place.offset + i * EXFAT_ENTRY_BYTES;
        return sector[byte / SECTOR_BYTES] + byte % SECTOR_BYTES;
    }
};

// The standard EntrySetChecksum step over one entry; first marks the File
// entry, whose bytes 2 and 3 (the checksum itself) are left out.
u16 exfat_set_checksum(const u8* entry, u16 checksum, bool first);
// The checksum of `entries` entries held one after another.
u16 exfat_entries_checksum(const u8* entries, u32 count);
// NameHash of a name of `length` units, taken over its up-cased form under
// the volume's up-case table, as other implementations look names up.
u16 exfat_name_hash(const Volume& v, const u16* name, u32 length);
// True when two names are one name under the volume's up-case table.
bool exfat_names_equal(const Volume& v, const u16* a, const u16* b);
// The three time stamps of a File entry.
enum class ExfatStampField : u8 { create, modify, access };
// Writes a stamp into one field of a File entry: its timestamp, its 10 ms
// increment (creation and modification only) and its UTC offset.
void exfat_put_stamp(u8* file_entry, ExfatStampField field, const ExfatStamp& stamp);
// Writes the clock's moment into the three time stamps of a File entry.
void exfat_stamp_times(u8* file_entry);
// Reads the set at a place for a change. FS_OK when it is sound: a File entry
// whose SecondaryCount matches the place, a Stream Extension after it, and a
// SetChecksum that verifies; FS_DAMAGED otherwise (nothing may be changed);
// FS_IO_ERROR when a sector cannot be read.
Result exfat_load_set(Volume& v, ExfatSet& set, const EntryPlace& place);
// Recomputes the checksum of a loaded set and writes its sectors back, the
// File entry's sector last.
Result exfat_store_set(Volume& v, ExfatSet& set);
// Looks for n free slots in a row in the folder, growing it by a cleared
// cluster when it has no such room (the folder's set then records all its
// clusters, and the folder record follows). FS_OK with the cursor on the
// first slot; FS_FOLDER_FULL when the folder may grow no further;
// FS_DAMAGED when its set no longer verifies; FS_FAILED when no cluster was
// free (the folder is unchanged).
Result exfat_find_free_slots(Volume& v, FolderRef& folder, u32 n, u8* buffer, FolderCursor& at);
// Entries of the set of a name: 0 for a name of no unit or of more than a
// set holds.
inline u32 exfat_set_entries(u32 name_units) {
    if (name_units == 0 || name_units > EXFAT_NAME_MAX_UNITS) return 0;
    return 2 + (name_units + NAME_UNITS_PER_ENTRY - 1) / NAME_UNITS_PER_ENTRY;
}
// What a new set says besides its name.
struct ExfatNewSet {
    u8 attributes;
    u32 first_cluster;
    u32 size;
    u8 contiguous;
    // The File and Stream Extension entries of an existing set (a rename),
    // whose attributes, time stamps, flags, lengths and first cluster the
    // new set takes over instead; null for a new entry.
    const u8* kept;
};
// Writes a new set named name (1 to 255 units) at the cursor (from
// exfat_find_free_slots). The File entry, which makes the set visible,
// reaches the disk last.
Result exfat_write_set(Volume& v, const FolderRef& folder, FolderCursor at, const u16* name, const ExfatNewSet& what,
                       u8* buffer);

// ---------------------------------------------------------------------------
// Folders (exfat/folder.cpp)

// The first entry of a folder starting at a heap cluster; a contiguous
// folder is bounded by its DataLength, a chained one by where its chain ends
// or loops back. False for a first cluster outside the heap.
bool exfat_folder_start(Volume& v, u32 cluster, u8 contiguous, u64 size, FolderCursor& out);
// Moves the cursor one entry on, reading the next sector into buffer when it
// leaves the current one. FS_OK; FS_FAILED when the folder has no further
// entry: the cursor then stays on its last sector with the offset past its
// end.
Result exfat_step(Volume& v, FolderCursor& p, u8* buffer);
// As exfat_step, and FS_FAILED on an end-of-folder entry too.
Result exfat_next_slot(Volume& v, FolderCursor& p, u8* buffer);
// Reads the next set from the cursor on (a damaged set is passed over):
// FS_OK with the entry and its name (up to 255 units and a terminator) and
// the cursor on the entry after the set; FS_FAILED at the end of the folder.
Result exfat_read_set(Volume& v, const FolderRef& folder, FolderCursor& p, EntryRef& out, u16* name);

// ---------------------------------------------------------------------------
// Folder indexes (exfat/folder_index.cpp)
//
// An index knows a folder by its first cluster; its slots are the folder's
// 32-byte entries in chain order.

// Slot number of a cursor in its folder.
u32 exfat_slot_number(const Volume& v, const FolderCursor& p);
// A cursor on a slot of an indexed folder whose start is `start`.
FolderCursor exfat_slot_position(const Volume& v, const FolderIndex* index, const FolderCursor& start, u32 slot);
// The index of the folder whose start is `start`, built on first use; null
// when the folder cannot be indexed (too large, unreadable, a volume with an
// up-case table of its own, indexes off).
FolderIndex* exfat_folder_index(Volume& v, const FolderCursor& start);
// Keep an index true: a cluster added to a folder; a set of count slots
// written from slot first under name; the first `marked` entries of the set
// at place marked not in use.
void exfat_index_grown(Volume& v, u32 folder, u32 cluster);
void exfat_index_set_written(Volume& v, u32 folder, u32 first, u32 count, const u16* name);
void exfat_index_set_deleted(Volume& v, u32 folder, const EntryPlace& place, u32 marked);

// ---------------------------------------------------------------------------
// The engine's verbs (disk/engine.h), by file.

// exfat/folder.cpp
FolderRef exfat_root_folder(Volume& v);
Result exfat_open_folder(Volume& v, const EntryRef& entry, FolderRef& out);
Result exfat_next_entry(Volume& v, const FolderRef& folder, FolderCursor& cursor, EntryRef& out, u16* name);
Result exfat_find(Volume& v, const FolderRef& folder, const u16* name, Want want, EntryRef& out);
bool exfat_same_name(Volume& v, const EntryRef& entry, const u16* entry_name, const u16* wanted);
Result exfat_folder_is_empty(Volume& v, const EntryRef& folder);
void exfat_entry_info(Volume& v, const EntryRef& entry, InfoFor what, FsEntryDetails* out);
// exfat/create.cpp
Result exfat_add_entry(Volume& v, FolderRef& folder, const u16* name, u8 attributes);
// exfat/delete.cpp
Result exfat_delete_entry(Volume& v, const EntryRef& entry);
// Marks every entry of the set at a place not in use, its File entry's
// sector first; folder is the first cluster of the folder holding it.
// FS_DAMAGED for an impossible place; FS_IO_ERROR (nothing written) when a
// sector cannot be read.
Result exfat_mark_set_deleted(Volume& v, const EntryPlace& place, u32 folder);
// exfat/rename.cpp
Result exfat_rename_entry(Volume& v, FolderRef& folder, const EntryRef& entry, const u16* name);
// exfat/entry_fields.cpp
Result exfat_set_times(Volume& v, const EntryRef& entry, i64 modified, u32 nanoseconds);
Result exfat_set_attributes(Volume& v, const EntryRef& entry, u8 attributes);
// exfat/file.cpp
Result exfat_open_file(Volume& v, OpenFile& f, bool check);
Result exfat_map(Volume& v, OpenFile& f, u32 index, u32 max, u32& first, u32& count);
Result exfat_check_entry(Volume& v, OpenFile& f);
Result exfat_reserve(Volume& v, OpenFile& f, u64 end);
Result exfat_truncated(Volume& v, OpenFile& f, bool shorter);
Result exfat_close_file(Volume& v, OpenFile& f);
// exfat/volume_info.cpp: the label (free clusters are counted in
// exfat/bitmap.cpp).
// Label (the root folder's Volume Label entry, at most 11 units and a
// terminator) and serial (the boot sector's) of a volume.
Result exfat_volume_label(Volume& v, u16* label, u32* serial);

// ---------------------------------------------------------------------------
// Format (exfat/format.cpp)

// Writes an empty exFAT volume of `capacity` sectors over the disk from
// sector 0. FS_OK, or FS_BAD_CAPACITY (nothing written) when the capacity
// cannot hold the system clusters.
Result exfat_format(u32 capacity, u8 disk_id);
// Volume serial written by the next formats (0 = the built-in value).
void exfat_set_format_serial(u32 serial);
