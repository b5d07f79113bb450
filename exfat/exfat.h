// The exFAT engine. Every operation names its volume: by a disk argument, or
// by a drive letter.
#pragma once

#include "disk/core.h"
#include "disk/folder_index.h"
#include "exfat/dir_entry.h"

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

// One FAT entry, written as it stands. 0, or 255 for a cluster outside the
// heap.
u8 exfat_set_fat_entry(u32 cluster, u32 value, u8 disk);
// Clusters a chain holds from first before it comes back to a cluster it
// has passed, looking no further than `clusters` links; 0 when it does not
// loop within them.
u32 exfat_chain_loop_free_length(u32 first, u32 clusters, u8 disk);
// Bytes of one cluster of the volume.
inline u32 exfat_cluster_bytes(u8 disk) { return geometry[disk].sectors_per_cluster * SECTOR_BYTES; }
// Clusters needed to hold `bytes` bytes (rounded up).
inline u32 exfat_bytes_to_clusters(u64 bytes, u8 disk) {
    u32 cb = exfat_cluster_bytes(disk);
    return (u32)((bytes + cb - 1) / cb);
}

// ---------------------------------------------------------------------------
// The volume's up-case table (exfat/upcase.cpp)

// Reads the up-case table of a volume being mounted. A volume whose table is
// the recommended one, or whose table cannot be read or fails its checksum,
// is served with the recommended table.
void exfat_read_upcase(u8 disk);
// The upper-case form of a unit under the volume's table.
u16 exfat_upcase(u16 unit, u8 disk);
// True when the volume's table is its own rather than the recommended one.
bool exfat_has_own_upcase(u8 disk);

// ---------------------------------------------------------------------------
// Directory entries and entry sets (exfat/entry_set.cpp)
//
// A set is a File entry, its Stream Extension and its File Name entries
// (and any other secondary entries its SecondaryCount covers).

// The entry layouts are in exfat/dir_entry.h.

// Where a set lies: the sectors it spans in folder order and the offset of
// its File entry in the first.
struct ExfatSetPlace {
    u32 lba[EXFAT_SET_MAX_SECTORS];
    u32 sectors;
    u32 offset;
    u32 entries;  // SecondaryCount + 1
};

// A set read for a change: the sectors it spans, as they stand on disk.
struct ExfatSet {
    ExfatSetPlace place;
    u8 sector[EXFAT_SET_MAX_SECTORS][SECTOR_BYTES];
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
u16 exfat_name_hash(const u16* name, u32 length, u8 disk);
// True when two names are one name under the volume's up-case table.
bool exfat_names_equal(const u16* a, const u16* b, u8 disk);
// Writes the current local time into the three timestamps of a File entry
// (their 10 ms and UTC-offset fields cleared).
void exfat_stamp_times(u8* file_entry);
// Reads the set at a place for a change. 0 when it is sound: a File entry
// whose SecondaryCount matches the place, a Stream Extension after it, and a
// SetChecksum that verifies; FS_DAMAGED otherwise (nothing may be changed);
// FS_IO_ERROR when a sector cannot be read.
u8 exfat_load_set(ExfatSet& set, const ExfatSetPlace& place, u8 disk);
// Recomputes the checksum of a loaded set and writes its sectors back, the
// File entry's sector last. 0 or 255.
u8 exfat_store_set(ExfatSet& set, u8 disk);
// Looks for n free slots in a row in the folder of the last lookup (the
// folder it found, or the root when it named a volume's root), growing the
// folder by a cleared cluster when it has no such room (the folder's set
// then records all its clusters). 0 with the scan on the first slot;
// FS_FOLDER_FULL when the folder may grow no further; FS_DAMAGED when its
// set no longer verifies; 255 when no cluster was free (the folder is
// unchanged).
u8 exfat_find_free_slots(u32 n, u8* buffer, u8 disk);
// Writes a new set at the scan position (from exfat_find_free_slots): name
// of 1 to 255 units, attributes, first cluster and size (both lengths), and
// the volume's new_no_fat_chain flag. kept: the File and Stream Extension
// entries of an existing set (a rename), whose attributes, time stamps,
// flags, lengths and first cluster the new set takes over instead. The File
// entry, which makes the set visible, reaches the disk last. 0, or 255 (a
// name out of range, or a failed transfer).
u8 exfat_write_set(const u16* name, u8 attributes, u32 first_cluster, u32 size, u8* buffer, u8 disk,
                   const u8* kept = nullptr);

// ---------------------------------------------------------------------------
// Folders and path lookup (exfat/lookup.cpp)

// The folder-scan position of a volume.
struct ExfatScan {
    u32 cluster;      // cluster being scanned
    u32 sector;       // LBA of the sector being scanned
    u32 offset;       // byte offset of the current entry in that sector
    u32 steps;        // clusters stepped since the folder's first one
    u8 in_subfolder;  // 0 while the scan is in the root folder
    u8 contiguous;    // the folder's clusters follow each other (NoFatChain)
    u32 clusters;     // a contiguous folder: the clusters it holds
};
extern ExfatScan exfat_scan[MAX_DISKS];
// The place of the set the last lookup or set read found.
extern ExfatSetPlace exfat_found_set[MAX_DISKS];

// What the last path component must be.
constexpr u8 EXFAT_SEARCH_FILE = 3;
constexpr u8 EXFAT_SEARCH_FOLDER = 16;
constexpr u8 EXFAT_ATTR_VOLUME_ID = 0x08;
constexpr u8 EXFAT_ATTR_DIRECTORY = 0x10;
constexpr u8 EXFAT_ATTR_ARCHIVE = 0x20;
// exfat_lookup: the path is longer than a lookup takes.

// Puts the scan at the first entry of the root folder.
void exfat_scan_root(u8 disk);
// Puts the scan at the first entry of a folder starting at a heap cluster;
// a contiguous folder is bounded by its DataLength, a chained one by where
// its chain ends or loops back. False for a first cluster outside the heap.
bool exfat_scan_folder(u32 cluster, u8 contiguous, u64 size, u8 disk);
// Moves the scan one entry on, reading the next sector into buffer when it
// leaves the current one. 0; 255 at the end of the folder (an end-of-folder
// entry, or no further cluster).
u8 exfat_next_entry(u8* buffer, u8 disk);
// As exfat_next_entry, but an end-of-folder entry is a slot like any other:
// 255 only when the folder has no further cluster.
u8 exfat_step_slot(u8* buffer, u8 disk);
// Puts the scan at the start of the folder the last successful lookup
// resolved to (the folder it named, or its start folder).
void exfat_take_resolved_folder(u8 disk);
// The start of the folder the last successful lookup resolved to.
const ExfatScan& exfat_resolved_folder(u8 disk);
// Where the set of that folder lies: false for a root, or a folder the
// lookup started in (the current folder) rather than matched.
bool exfat_resolved_folder_set(u8 disk, ExfatSetPlace& place);
// Notes that folder grew to `clusters` clusters, chained in the FAT.
void exfat_note_folder_grown(u8 disk, u32 clusters);
// Reads the next set from the scan position (a damaged set is passed over).
// With accept_any 0 only sets of the kind component_kind asks for count.
// 0 with the name (up to 255 units and a terminator) and the lookup results
// filled and the scan on the entry after the set; 255 at the end of the
// folder.
u8 exfat_read_set(u16* name_out, u8 accept_any, u8 disk);
// Looks for a name in the folder from the scan position. 0 or 255.
u8 exfat_find_in_folder(const u16* name, u8 disk);
// Resolves a path (drive-rooted, rooted or relative). search_attr of volume
// 0 says whether the last component is a file or a folder. 0 found (or the
// path names a root), 255 not found, FS_LOOKUP_TOO_LONG. Sets current_disk.
u8 exfat_lookup(const u16* path);

// ---------------------------------------------------------------------------
// Folder indexes (exfat/folder_index.cpp)
//
// An index knows a folder by its first cluster; its slots are the folder's
// 32-byte entries in chain order.

// Slot number of a scan position in its folder.
u32 exfat_slot_number(const ExfatScan& s, u8 disk);
// Puts the scan on a slot of an indexed folder whose start is `start`.
void exfat_slot_position(const FolderIndex* index, const ExfatScan& start, u32 slot, u8 disk);
// The index of the folder whose start is `start`, built on first use; null
// when the folder cannot be indexed (too large, unreadable, a volume with an
// up-case table of its own, indexes off).
FolderIndex* exfat_folder_index(const ExfatScan& start, u8 disk);
// Keep an index true: a cluster added to a folder; a set of count slots
// written from slot first under name; the first `marked` entries of the set
// at place marked not in use.
void exfat_index_grown(u32 folder, u32 cluster, u8 disk);
void exfat_index_set_written(u32 folder, u32 first, u32 count, const u16* name, u8 disk);
void exfat_index_set_deleted(u32 folder, const ExfatSetPlace& place, u32 marked, u8 disk);

// ---------------------------------------------------------------------------
// Open, seek, read, close (exfat/file.cpp) and write (exfat/write.cpp)

// A handle 0-3; 255 when the path names no file; FS_NO_HANDLE; FS_TOO_LARGE
// for a file of 4 GiB or more.
u8 exfat_open(const u16* path);
// Bytes read; 0 at the end of the file; FS_HANDLE_NOT_OPEN; FS_READ_FAILED
// when the file's clusters end before its size.
u32 exfat_read(u8 handle, void* destination, u32 count);
// 0; FS_OUTSIDE_FILE; 255 for a handle not open or an unknown origin.
u8 exfat_seek(u8 handle, i32 offset, u8 origin);
// Frees the handle without writing anything. 0 or FS_NOT_OPEN.
u8 exfat_release(u8 handle);
// Positions the buffer at the handle's position and fills it. 0, or 255
// when writing back a dirty buffer failed.
u8 exfat_load_buffer(u8 handle, u8 disk);
// Bytes written; FS_HANDLE_NOT_OPEN; FS_SHARED_OR_EMPTY; FS_NO_ROOM (no
// room, a size past 4 GiB - 1, or a damaged entry set).
u32 exfat_write(u8 handle, const void* source, u32 count);
// Commits the clusters the size needs, gives back the rest and stores size,
// flags and times in the entry set; frees the handle. 0, FS_NOT_OPEN, or
// FS_DAMAGED when the set no longer verifies (it is left as it is).
u8 exfat_close(u8 handle);
// Sets the length of the handle's file and stores it in the entry set: a
// shorter file gives back the clusters past its end; a longer one is
// zero-filled up to its new length, and ValidDataLength with it.
// 0, FS_NOT_OPEN, FS_FILE_SHARED, FS_VOLUME_FULL (nothing changed),
// FS_DAMAGED, FS_IO_ERROR.
u8 exfat_truncate(u8 handle, u32 length);
// Makes sure the handle's file has the clusters for count bytes at its
// position. 0 or 255.
u8 exfat_reserve_clusters(u8 handle, u32 count, u8 disk);
// Gives an empty file its first cluster (NoFatChain). 0 or 255.
u8 exfat_ensure_first_cluster(u8 handle, u8 disk);
// Writes the handle's dirty sectors back. 0 or 255.
u8 exfat_flush_buffer(u8 handle, u8 disk);

// ---------------------------------------------------------------------------
// Create file and make folder (exfat/create.cpp)

u8 exfat_create_file(const u16* path);
u8 exfat_make_folder(const u16* path);
// True when an entry of either kind has this path.
bool exfat_name_exists(const u16* path);
// Looks up a parent folder for a new set: FS_OK, or FS_FAILED when it does
// not resolve to a usable folder.
u8 exfat_resolve_parent(const u16* parent);
// Adds a new empty file (EXFAT_ATTR_ARCHIVE) or a new folder
// (EXFAT_ATTR_DIRECTORY, with a cleared cluster of its own) named name to
// the folder the last parent lookup resolved. FS_OK; FS_BAD_NAME;
// FS_FOLDER_FULL; FS_DAMAGED; FS_FAILED when no room or cluster was had
// (nothing is left taken).
u8 exfat_create_entry(const u16* name, u8 attributes, u8 disk);

// ---------------------------------------------------------------------------
// Delete and rename (exfat/delete.cpp, exfat/rename.cpp)

u8 exfat_delete_file(const u16* path);
u8 exfat_delete_folder(const u16* path);
u8 exfat_rename_file(const u16* path, const u16* new_path);
u8 exfat_rename_folder(const u16* path, const u16* new_path);
// Marks every entry of the set at a place not in use, its File entry's
// sector first; folder is the first cluster of the folder holding it. FS_OK; FS_DAMAGED for an impossible place; FS_IO_ERROR
// (nothing written) when a sector cannot be read.
u8 exfat_mark_set_deleted(const ExfatSetPlace& place, u32 folder, u8 disk);
// The rename core: writes a set named name in the folder the last parent
// lookup resolved, taking over everything but the name from kept (the old
// File and Stream Extension entries), then deletes the old set.
u8 exfat_rewrite_entry(const u16* name, const ExfatSetPlace& old_place, const u8* kept, u8 disk);
// True when a handle has the set of the last lookup open (same set, or the
// same first cluster for a file that has clusters).
bool exfat_entry_is_open(u8 disk);

// ---------------------------------------------------------------------------
// Listing, walking, file info, current folder (exfat/listing.cpp,
// exfat/walk.cpp, exfat/folder.cpp)

u8 exfat_list_current(u16* path_out, u8 next, EntryInfo* info);
u8 exfat_read_dir(u8 volume, u16* path_out, u8 next, u8* attr_out);
u8 exfat_file_info(const u16* path, u8 file_flag, EntryInfo* info);
u8 exfat_find(const u16* name, u8 mode, u16* path_out);
u8 exfat_change_folder(const u16* path, u8 up);
// Fills an EntryInfo from the File and Stream Extension entries of a set.
void exfat_entry_info(const u8* entries, EntryInfo* info);
// Sets the modification time of the file (file_flag 1) or folder (0) at a
// path to a moment in seconds since 1970 (exfat/entry_fields.cpp). 0, FS_NO_ENTRY,
// FS_DAMAGED, FS_IO_ERROR.
u8 exfat_set_times(const u16* path, u8 file_flag, int64_t modified);
// Sets the settable attribute bits (FS_ATTRIBUTES_SETTABLE) of the file or
// folder at a path; the others stay (exfat/entry_fields.cpp). 0,
// FS_NO_ENTRY, FS_DAMAGED, FS_IO_ERROR.
u8 exfat_set_attributes(const u16* path, u8 file_flag, u8 attributes);

// ---------------------------------------------------------------------------
// Volume information (exfat/volume_info.cpp)

// Capacity and free space of the volume of letter C to F, in sectors; free
// space counted in the allocation bitmap. 255 for another letter, and 255
// with both outputs 0 when the bitmap cannot be read.
u8 exfat_volume_info(u8 letter, u32* total_out, u32* free_out);
// Label (the root folder's Volume Label entry, at most 11 units and a
// terminator) and serial (the boot sector's) of a volume. 0, or 255 when the
// boot sector cannot be read.
u8 exfat_volume_label(u8 disk, u16* label, u32* serial);

// ---------------------------------------------------------------------------
// Format (exfat/format.cpp)

// Writes an empty exFAT volume of `capacity` sectors over the disk from
// sector 0. 0, or FS_BAD_CAPACITY (nothing written) when the capacity cannot
// hold the system clusters.
u8 exfat_format(u32 capacity, u8 disk_id);
// Volume serial written by the next formats (0 = the built-in value).
void exfat_set_format_serial(u32 serial);
