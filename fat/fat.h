// The FAT16/FAT32 engine. Every operation works on the volume current_disk.
#pragma once

#include "disk/core.h"
#include "disk/folder_index.h"
#include "fat/dir_entry.h"

// What the last path component must be.
constexpr u8 SEARCH_FILE = 3;
constexpr u8 SEARCH_FOLDER = 16;

// Working text sizes: 259 units and a terminator.
constexpr u32 PATH_UNITS = 260;

// ---------------------------------------------------------------------------
// FAT table and cluster chains (fat/table.cpp): the only code that knows the
// width of an entry and the values that end a chain.

// What the value of a FAT entry says about the cluster that owns the entry.
enum FatEntryKind : u8 {
    FAT_ENTRY_FREE,     // the cluster is free
    FAT_ENTRY_DATA,     // the chain goes on at this data cluster
    FAT_ENTRY_BAD,      // the cluster is marked bad
    FAT_ENTRY_END,      // the chain ends here (every end value of the format)
    FAT_ENTRY_INVALID,  // 1, a reserved value, or a cluster past the volume
};
// Decodes an entry value (a FAT32 value's reserved top four bits are ignored).
FatEntryKind fat_entry_kind(u32 value);
// True for a value that names a data cluster (2 .. cluster_count + 1).
bool fat_is_data_cluster(u32 value);
// True for any end-of-chain value.
bool fat_is_end_of_chain(u32 value);

// The entry of cluster (its value; a FAT32 entry's reserved bits masked); 0
// when its sector cannot be read.
u32 fat_next_cluster(u32 cluster);
// LBA of the first sector of a data cluster.
u32 fat_cluster_sector(u32 cluster);
// Follows up to steps links from cluster, stopping at a value that is no
// data cluster; before receives the cluster the last link was taken from.
u32 fat_chain_step(u32 cluster, u32 steps, u32& before);
// The results of the ways of taking clusters below: FS_OK; FS_FAILED when no
// free cluster is left (nothing taken); FS_IO_ERROR when a FAT sector cannot
// be read (nothing written).
// Takes one free cluster as a new chain, optionally filled with zeros.
u8 fat_alloc_chain(u32& cluster, u8 zero_fill);
// Takes one free cluster and links it in right after anchor; scratch is a
// 512-byte buffer.
u8 fat_add_cluster(u32 anchor, u32& cluster, u8* scratch, u8 zero_fill);
// Takes up to count consecutive free clusters, linked in after anchor.
u8 fat_alloc_run(u32 anchor, u32& first, u32& last, u32& count);
// Finds up to count consecutive free clusters after `after` without taking
// them: only the free-cluster hint moves past them.
u8 fat_reserve_run(u32 after, u32& first, u32& last, u32& count);
// Writes the links of a reserved run: anchor -> first -> ... -> last -> end.
u8 fat_link_run(u32 anchor, u32 first, u32 last);
// fat_link_run holding `group` FAT sectors at a time (1 for the write path,
// 8 when a handle is closed).
u8 fat_link_run_grouped(u32 anchor, u32 first, u32 last, u32 group);
// Sets one FAT entry in every copy of the table (a FAT32 entry keeps its
// reserved bits).
u8 fat_set_entry(u32 cluster, u32 value);
// Sets the entries of the chain starting at cluster to free: FS_OK (also when
// the two FATs disagree, which stops the freeing), or FS_IO_ERROR.
u8 fat_free_chain(u32 cluster);
// Ends the chain at last and frees the clusters that followed it.
u8 fat_end_chain_at(u32 last);
// The cluster whose entry holds cluster, or 0 when there is none.
u32 fat_prev_cluster(u32 cluster);
// Free entries of the first FAT (clusters 2 .. cluster_count + 1);
// FREE_COUNT_UNKNOWN on a read error.
u32 fat_count_free_clusters();

// ---------------------------------------------------------------------------
// FSInfo (fat/fsinfo.cpp): FAT32 keeps its free-cluster count and next-free
// hint true on disk.

// Notes clusters taken (delta < 0) or freed (delta > 0) in the FAT.
void fat_note_clusters(int32_t delta);
// Writes the FSInfo sector when it lags behind the FAT (one sector write).
void fat_sync_fsinfo();

// ---------------------------------------------------------------------------
// Folder scans (fat/scan.cpp): where a folder begins and how a scan position
// steps through it. The only code that knows FAT16's fixed root region.

// The first slot of a folder: the root folder for cluster 0, else the folder
// whose chain starts at cluster (in_subfolder 1).
ScanPosition fat_folder_start(u32 cluster);
// Puts the volume's scan at the first slot of the root folder, or of the
// folder starting at a data cluster.
void fat_scan_root();
void fat_scan_cluster(u32 cluster);
// Moves p to the first slot of cluster, the next cluster of its folder.
void fat_step_into(ScanPosition& p, u32 cluster);
// How a step between the sectors of a folder ended.
enum FolderStep : u8 {
    FOLDER_STEPPED,     // p is on the next (or previous) sector
    FOLDER_ROOT_ENDS,   // FAT16's fixed root region has no sector further that way
    FOLDER_CHAIN_ENDS,  // the folder's chain has no cluster further that way
};
// Moves p to the first slot of the next sector of its folder, or with back to
// the last slot of the sector before. At the folder's end p is left as it
// was; going forward, *chain_end (when given) receives the value that ended
// the chain. A chain is followed no further than the volume has clusters.
FolderStep fat_step_sector(ScanPosition& p, bool back, u32* chain_end);
// Moves the scan one slot on, reading the next sector into sector_buffer when
// it leaves its sector: FS_OK; FS_FAILED at an end-of-folder slot or at the
// folder's end (the scan then stands past its last slot); FS_IO_ERROR when
// the next sector cannot be read.
u8 fat_advance_slot(u8* sector_buffer);

// ---------------------------------------------------------------------------
// Folders, long names and lookup (fat/lookup.cpp)

// Resolves a path (search_attr tells the kind of its last component): FS_OK
// with the result fields set (a bare root resolves without them);
// FS_LOOKUP_TOO_LONG; FS_FAILED when a component is missing.
u8 fat_lookup(const u16* path);
// The entry named name from the scan position on, of the kind
// component_kind: FS_OK, or FS_FAILED.
u8 fat_find_in_folder(u16* name);
// The next entry from the scan position on (of any kind when any is set):
// FS_OK with its name in name_out (PATH_UNITS units) and the result fields
// set, or FS_FAILED at the end of the folder.
u8 fat_next_entry(u16* name_out, u8 any);
// Decodes the 8.3 name of a short entry through the OEM code page (13 units
// with the terminator).
void fat_decode_short_name(const u8* slot, u16* name_out);
// True when the entry fat_next_entry returned last was named by its long name.
bool fat_entry_long_named();
// True when an entry's decoded name and a wanted name are one name: long
// names compare through the up-case table, 8.3 names fold ASCII letters only.
bool fat_names_equal(const u16* entry_name, const u16* wanted, bool long_named);
// Where the entry fat_next_entry returned last begins: its first long-name
// slot, or its short entry.
ScanPosition fat_entry_start();
void fat_set_entry_long_named(bool long_named);

// ---------------------------------------------------------------------------
// Folder indexes (fat/folder_index.cpp)

// The key an index knows a folder by, from the folder's first slot: 0 for
// FAT16's root region, else the first cluster.
u32 fat_folder_key(const ScanPosition& start);
// Alias key of a short entry's 11 name bytes (ASCII case ignored).
u32 fat_short_key(const u8* name11);
// Slot number of a scan position in its folder.
u32 fat_slot_number(const ScanPosition& p);
// Scan position of a slot of an indexed folder whose first slot is start.
ScanPosition fat_slot_position(const FolderIndex* index, const ScanPosition& start, u32 slot);
// The index of the folder whose first slot is start, built on first use;
// null when the folder cannot be indexed (too large, unreadable, indexes off).
FolderIndex* fat_folder_index(const ScanPosition& start);
// Keep an index true: a cluster added to the folder; an entry of count slots
// written from slot first (name as lookups compare it, and its short entry);
// count slots from first marked deleted.
void fat_index_grown(const ScanPosition& start, u32 cluster);
void fat_index_entry_written(const ScanPosition& start, u32 first, u32 count, const u16* name, const u8* short_entry);
void fat_index_entry_deleted(u32 folder_key, u32 first, u32 count);

// ---------------------------------------------------------------------------
// Names and writers of new entries (fat/short_name.cpp, fat/entry_writer.cpp)

// The folder receiving a new entry: its volume and first slot.
struct FolderStart {
    u8 volume;
    ScanPosition start;
};
extern FolderStart target_folder;

u32 fat_slots_for_name(const u16* name);
void fat_build_short_entry(u8* entry, const u16* name, u32 cluster, u32 size, u8 attribute);
void fat_make_short_name(const u16* name, u8* out);
void fat_count_slots(u32& count_out, u8* buffer);
u8 fat_lfn_checksum(const u8* short_name);
void fat_build_lfn_entry(u8* entry, const u16* piece, u8 ordinal, u8 checksum);
u8 fat_write_lfn_entries(const u16* name, u8 attribute, u32 cluster, u32 size, u8* buffer,
                         const u8* kept = nullptr);
// Carries the attribute byte and the time stamps of an existing short entry
// over into a new one.
void fat_keep_entry_fields(u8* entry, const u8* kept);
// Stamps the short entry at offset of sector with one clock reading:
// creation, modification and last-access. FS_OK, or FS_IO_ERROR (nothing
// written) when the sector cannot be read.
u8 fat_stamp_times(u32 sector, u32 offset);
// Sets the modification time of the file (file_flag 1) or folder (0) at a
// path to a moment in seconds since 1970 (fat/entry_fields.cpp). FS_OK,
// FS_NO_ENTRY, FS_IO_ERROR.
u8 fat_set_times(const u16* path, u8 file_flag, int64_t modified);
// Sets the settable attribute bits (FS_ATTRIBUTES_SETTABLE) of the file or
// folder at a path; the others stay (fat/entry_fields.cpp). FS_OK,
// FS_NO_ENTRY, FS_IO_ERROR.
u8 fat_set_attributes(const u16* path, u8 file_flag, u8 attributes);
// The same stamps, from one clock reading, on a short entry in memory.
void fat_stamp_entry(u8* entry);
// True when a live short entry of target_folder has these 11 name bytes
// (ASCII case ignored); buffer is a 512-byte sector buffer. The scan
// position is kept.
bool fat_short_name_taken(const u8* name11, u8* buffer);

// ---------------------------------------------------------------------------
// Create file and make folder (fat/create.cpp)

u8 fat_create_file(const u16* path);
u8 fat_make_folder(const u16* path);
// Adds a new empty file (ATTR_ARCHIVE) or a new folder (ATTR_DIRECTORY, with
// a cluster of its own) named name to the folder the last parent lookup
// resolved. FS_OK; FS_FILE_EXISTS or FS_FOLDER_EXISTS when a plain 8.3 name
// is already another entry's short name there; or the failure of the room
// search or of a write.
u8 fat_add_entry(u16* name, u8 attribute);
// True when an entry of either kind has this path.
bool fat_name_exists(const u16* path);
// Looks up a parent folder for a new entry: FS_OK, or FS_FAILED when it does
// not resolve to a usable folder.
u8 fat_resolve_parent(const u16* parent);
// Records target_folder from the scan state of a parent lookup.
void fat_set_target_folder();
// Writes an entry of `slots` slots at the scan position (plain 8.3 when 1).
// kept: an existing short entry whose attribute byte and time stamps the new
// entry takes over (a rename), instead of the attribute given and the clock.
u8 fat_write_entry(u16* name, u32 slots, u8 attribute, u32 cluster, u32 size, u8* buffer,
                   const u8* kept = nullptr);
// True when the 8.3 form of a plain name is taken in target_folder.
bool fat_plain_name_taken(const u16* name, u8* buffer);
// Puts the scan on the first of count free slots of target_folder, growing
// the folder as needed: FS_OK; FS_FOLDER_FULL when the folder may not hold
// them (65,536 slots; the FAT16 root's fixed count); FS_FAILED for a damaged
// chain or no free cluster; FS_IO_ERROR. A failed search leaves the folder as
// it was.
u8 fat_find_room(u32 count, u8* buffer);

// ---------------------------------------------------------------------------
// Open, seek, read, close (fat/file.cpp) and write (fat/write.cpp)

u8 fat_open(const u16* path);
u32 fat_read(u8 handle, void* destination, u32 count);
u8 fat_seek(u8 handle, i32 offset, u8 origin);
u8 fat_close(u8 handle);
u8 fat_release(u8 handle);
u8 fat_load_buffer(u8 handle);
u32 fat_write(u8 handle, const void* source, u32 count);
// Sets the length of the handle's file and stores it in the entry: a shorter
// file gives back the clusters past its end, a longer one is zero-filled.
// FS_OK, FS_NOT_OPEN, FS_FILE_SHARED, FS_VOLUME_FULL (nothing changed),
// FS_IO_ERROR.
u8 fat_truncate(u8 handle, u32 length);
// Prepares the handle for writing count bytes at its position (on
// current_disk): FS_OK, or FS_FAILED when the clusters cannot be had.
u8 fat_reserve_clusters(u8 handle, u32 count);
// Gives the handle's empty file its first cluster: FS_OK, or FS_FAILED.
u8 fat_ensure_first_cluster(u8 handle);
u8 fat_flush_buffer(u8 handle);

// ---------------------------------------------------------------------------
// Delete and rename (fat/delete.cpp, fat/rename.cpp)

u8 fat_delete_file(const u16* path);
u8 fat_delete_folder(const u16* path);
u8 fat_rename_file(const u16* path, const u16* new_path);
u8 fat_rename_folder(const u16* path, const u16* new_path);
u8 fat_mark_deleted(u8* buffer);
// The rename core: writes the entry anew under name, with the attribute byte
// and time stamps of the old short entry `kept`, then deletes the old one.
// FS_RENAME_FILE_EXISTS or FS_RENAME_FOLDER_EXISTS when a plain 8.3 name is
// another entry's short name in the folder.
u8 fat_replace_entry(u16* name, const u16* old_path, const u8* kept, u32 cluster, u32 size);
// True when a handle has the entry of the last lookup open (same entry, or
// same first cluster for a file that has clusters).
bool fat_entry_is_open();

// ---------------------------------------------------------------------------
// Listing, walking, file info, current folder, volume info (fat/listing.cpp,
// fat/walk.cpp, fat/folder.cpp, fat/volume_info.cpp)

u8 fat_list_current(u16* path_out, u8 next, EntryInfo* info);
u8 fat_read_dir(u8 volume, u16* path_out, u8 next, u8* attr_out);
u8 fat_file_info(const u16* path, u8 file_flag, EntryInfo* info);
u8 fat_find(const u16* name, u8 mode, u16* path_out);
u8 fat_change_folder(const u16* path, u8 up);
u8 fat_volume_info(u8 letter, u32* total_out, u32* free_out);
// Label (the root folder's label entry, else the boot sector's label unless
// it is "NO NAME"; 12 units with the terminator) and serial of a volume.
// 0, or 255 when the boot sector cannot be read.
u8 fat_volume_label(u8 disk, u16* label, u32* serial);
// path_out of the listing, the walk and find holds PATH_UNITS units.
// Next entry for the listings: fat_next_entry with every kind, less volume
// labels.
u8 fat_next_listed(u16* name_out);
// Fills an EntryInfo from a 32-byte short entry (size left to the caller).
void fat_entry_info(const u8* entry, EntryInfo* info);

// ---------------------------------------------------------------------------
// Format (fat/format.cpp)

// kind 0 FAT32, 1 FAT16: FS_OK, or FS_BAD_CAPACITY (nothing written) when
// the capacity cannot hold a volume of that kind that every implementation
// reads as such.
u8 fat_format(u32 capacity, u8 disk_id, u8 kind);
// Volume serial written by the next formats (0 = the built-in values).
void fat_set_format_serial(u32 serial);
