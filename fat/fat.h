// The FAT engine (FAT12, FAT16 and FAT32): what the kind-neutral layers ask of it
// (FAT_ENGINE, disk/engine.h) and the parts it is built from. Every function
// takes the volume it works on.
#pragma once

#include "disk/core.h"
#include "disk/engine.h"
#include "disk/folder_index.h"
#include "fat/dir_entry.h"

struct OpenFile;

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
FatEntryKind fat_entry_kind(const Volume& v, u32 value);
// True for a value that names a data cluster (2 .. cluster_count + 1).
inline bool fat_is_data_cluster(const Volume& v, u32 value) { return is_heap_cluster(v, value); }
// True for any end-of-chain value.
bool fat_is_end_of_chain(const Volume& v, u32 value);

// The entry of cluster (its value; a FAT32 entry's reserved bits masked); 0
// when its sector cannot be read.
u32 fat_next_cluster(Volume& v, u32 cluster);
// Follows up to steps links from cluster, stopping at a value that is no
// data cluster; before receives the cluster the last link was taken from.
u32 fat_chain_step(Volume& v, u32 cluster, u32 steps, u32& before);
// The results of the ways of taking clusters below: FS_OK; FS_FAILED when no
// free cluster is left (nothing taken); FS_IO_ERROR when a FAT sector cannot
// be read or written.
// Takes one free cluster as a new chain, optionally filled with zeros.
Result fat_alloc_chain(Volume& v, u32& cluster, u8 zero_fill);
// Takes one free cluster and links it in right after anchor; scratch is a
// 512-byte buffer.
Result fat_add_cluster(Volume& v, u32 anchor, u32& cluster, u8* scratch, u8 zero_fill);
// Takes up to count consecutive free clusters, linked in after anchor.
Result fat_alloc_run(Volume& v, u32 anchor, u32& first, u32& last, u32& count);
// Finds up to count consecutive free clusters after `after` without taking
// them: only the free-cluster hint moves past them.
Result fat_reserve_run(Volume& v, u32 after, u32& first, u32& last, u32& count);
// Writes the links of a reserved run: anchor -> first -> ... -> last -> end,
// holding `group` FAT sectors at a time (1 for the write path, 8 when a
// handle is closed).
Result fat_link_run(Volume& v, u32 anchor, u32 first, u32 last, u32 group = 1);
// Sets one FAT entry in every copy of the table (a FAT32 entry keeps its
// reserved bits).
Result fat_set_entry(Volume& v, u32 cluster, u32 value);
// Walks the chain from cluster without changing it: FS_OK when every link
// leads to a data cluster or ends the chain, the FAT copies agree over it,
// and it comes back to no cluster it passed; FS_DAMAGED when it runs into a
// free cluster, a bad mark or a value outside the volume, loops, or the
// copies differ; FS_IO_ERROR.
Result fat_check_chain(Volume& v, u32 cluster);
// Sets the entries of the chain starting at cluster to free: FS_OK;
// FS_DAMAGED (nothing more freed) where the FAT copies disagree;
// FS_IO_ERROR.
Result fat_free_chain(Volume& v, u32 cluster);
// Ends the chain at last and frees the clusters that followed it.
Result fat_end_chain_at(Volume& v, u32 last);
// The engine's each_cluster and each_system_cluster (disk/engine.h).
Result fat_each_cluster(Volume& v, u32 first, u64 size, u8 contiguous, bool folder, bool (*take)(u32, void*),
                        void* context);
Result fat_each_system_cluster(Volume& v, bool (*take)(u32, void*), void* context);
// The cluster whose entry holds cluster, or 0 when there is none.
u32 fat_prev_cluster(Volume& v, u32 cluster);
// Free entries of the first FAT (clusters 2 .. cluster_count + 1);
// FREE_COUNT_UNKNOWN on a read error.
u32 fat_count_free_clusters(Volume& v);
// The clean-shutdown bit of FAT entry 1, which systems clear while they
// have the volume in use: true when it is clear in a FAT sector image (the
// first sector of a FAT).
bool fat_dirty_in(const Volume& v, const u8* first_fat_sector);
// Clears (dirty) or sets the bit in every copy of the FAT.
Result fat_mark_dirty(Volume& v, bool dirty);

// ---------------------------------------------------------------------------
// FSInfo (fat/fsinfo.cpp): FAT32 keeps its free-cluster count and next-free
// hint true on disk.

// Notes clusters taken (delta < 0) or freed (delta > 0) in the FAT.
void fat_note_clusters(Volume& v, int32_t delta);
// Writes the FSInfo sector when it lags behind the FAT (one sector write).
void fat_sync_fsinfo(Volume& v);

// ---------------------------------------------------------------------------
// Folder scans (fat/scan.cpp): where a folder begins and how a cursor steps
// through it. The only code that knows the fixed root region of FAT12 and
// FAT16.

// The first slot of a folder: the root folder for cluster 0, else the folder
// whose chain starts at cluster.
FolderCursor fat_folder_start(Volume& v, u32 cluster);
// Moves p to the first slot of cluster, the next cluster of its folder.
void fat_step_into(const Volume& v, FolderCursor& p, u32 cluster);
// How a step between the sectors of a folder ended.
enum FolderStep : u8 {
    FOLDER_STEPPED,        // p is on the next (or previous) sector
    FOLDER_ROOT_ENDS,      // FAT16's fixed root region has no sector further that way
    FOLDER_CHAIN_ENDS,     // the folder's chain has no cluster further that way
    FOLDER_CHAIN_DAMAGED,  // going forward, the chain ends in a value that is no end mark,
                           // or runs longer than a folder may
};
// The slots a folder holds at most (2 MiB of entries): Linux refuses to grow
// a folder past them, and other systems do not reach entries beyond them. A
// chain that goes on further is damaged.
constexpr u32 FOLDER_SLOTS_MAX = 65536;
// Moves p to the first slot of the next sector of its folder, or with back to
// the last slot of the sector before. At the folder's end p is left as it
// was; going forward, *chain_end (when given) receives the value that ended
// the chain. A chain is followed no further than a folder may reach. Going
// back into the cluster before, folder_first (the folder's first cluster,
// when known) lets the cluster be found along the folder's chain rather than
// by a search of the whole table.
FolderStep fat_step_sector(Volume& v, FolderCursor& p, bool back, u32* chain_end, u32 folder_first = 0);
// Moves p one slot on, reading the next sector into sector_buffer when it
// leaves its sector: FS_OK; FS_FAILED at an end-of-folder slot or at the
// folder's end (p then stands past its last slot); FS_DAMAGED when the
// folder's chain is cut by a value that is no end mark, or loops;
// FS_IO_ERROR when the next sector cannot be read.
Result fat_advance_slot(Volume& v, FolderCursor& p, u8* sector_buffer);
// True for a cursor in FAT16's fixed root region.
bool fat_in_root_region(const Volume& v, const FolderCursor& p);

// ---------------------------------------------------------------------------
// Folders, long names and lookup (fat/folder.cpp)

// The next entry from the cursor on, labels included: FS_OK with its name
// (NAME_TEXT_UNITS units) and the cursor on the slot after it, or FS_FAILED
// at the end of the folder.
Result fat_next_slot_entry(Volume& v, const FolderRef& folder, FolderCursor& cursor, EntryRef& out, u16* name);
// Decodes the 8.3 name of a short entry through the OEM code page (13 units
// with the terminator).
void fat_decode_short_name(const u8* slot, u16* name_out);
// True when an entry's decoded name and a wanted name are one name: long
// names compare through the up-case table, 8.3 names fold ASCII letters only.
bool fat_names_equal(const u16* entry_name, const u16* wanted, bool long_named);
// True for a live short entry that names no volume label.
bool fat_live_short(const u8* slot);

// ---------------------------------------------------------------------------
// Folder indexes (fat/folder_index.cpp)

// The key an index knows a folder by, from its first slot: 0 for FAT16's
// root region, else the first cluster.
u32 fat_folder_key(const Volume& v, const FolderCursor& start);
// Alias key of a short entry's 11 name bytes (ASCII case ignored).
u32 fat_short_key(const u8* name11);
// Slot number of a cursor in its folder.
u32 fat_slot_number(const Volume& v, const FolderCursor& p);
// Cursor on a slot of an indexed folder whose first slot is start.
FolderCursor fat_slot_position(const Volume& v, const FolderIndex* index, const FolderCursor& start, u32 slot);
// The index of the folder whose first slot is start, built on first use;
// null when the folder cannot be indexed (too large, unreadable, indexes off).
FolderIndex* fat_folder_index(Volume& v, const FolderCursor& start);
// Keep an index true: a cluster added to the folder; an entry of count slots
// written from slot first (name as lookups compare it, and its short entry);
// count slots from first marked deleted.
void fat_index_grown(Volume& v, const FolderCursor& start, u32 cluster);
void fat_index_entry_written(Volume& v, const FolderCursor& start, u32 first, u32 count, const u16* name,
                             const u8* short_entry);
void fat_index_entry_deleted(Volume& v, u32 folder_key, u32 first, u32 count);

// ---------------------------------------------------------------------------
// Names and writers of new entries (fat/short_name.cpp, fat/entry_writer.cpp)

// Slots an entry of this name takes: 1 for a plain 8.3 name, else its long
// name's pieces and the short entry.
u32 fat_slots_for_name(const u16* name);
void fat_build_short_entry(u8* entry, const u16* name, u32 cluster, u32 size, u8 attribute);
// The short name generated for a long name, unique in the folder (12 bytes:
// the 11 name bytes and a NUL).
Result fat_make_short_name(Volume& v, const FolderRef& folder, const u16* name, u8* out);
u8 fat_lfn_checksum(const u8* short_name);
void fat_build_lfn_entry(u8* entry, const u16* piece, u8 ordinal, u8 checksum);
// Writes an entry of `slots` slots from the cursor on (plain 8.3 when 1).
// kept: an existing short entry whose attribute byte and time stamps the new
// entry takes over (a rename), instead of the attribute given and the clock.
// replacing: an entry lying wholly in the sector the new one is written to
// (fat_room_beside), marked deleted by the same write. The cursor ends on
// the short entry.
Result fat_write_entry(Volume& v, const FolderRef& folder, FolderCursor& at, const u16* name, u32 slots, u8 attribute,
                       u32 cluster, u32 size, u8* buffer, const u8* kept = nullptr,
                       const EntryRef* replacing = nullptr);
// Carries the attribute byte and the time stamps of an existing short entry
// over into a new one.
void fat_keep_entry_fields(u8* entry, const u8* kept);
// Stamps creation, modification and last access from one clock reading.
void fat_stamp_entry(u8* entry);
// True when a live short entry of the folder has these 11 name bytes (ASCII
// case ignored); buffer is a 512-byte sector buffer.
bool fat_short_name_taken(Volume& v, const FolderRef& folder, const u8* name11, u8* buffer);
// True when the 8.3 form of a plain name is taken in the folder.
bool fat_plain_name_taken(Volume& v, const FolderRef& folder, const u16* name, u8* buffer);
// Puts the cursor on the first of count free slots of the folder, growing it
// as needed; slots that fit one sector are found within one, and
// end-of-folder slots passed over on the way are marked deleted. FS_OK;
// FS_FOLDER_FULL when the folder may not hold them (65,536 slots; the FAT16
// root's fixed count); FS_FAILED for a damaged chain or no free cluster;
// FS_IO_ERROR. A failed search leaves the folder as it was.
Result fat_find_room(Volume& v, const FolderRef& folder, u32 count, u8* buffer, FolderCursor& at);
// Puts the cursor on the first run of count slots of the sector that holds
// the whole of an entry, slots that are free or the entry's own: true when
// there is one (a new entry written there takes the old one's place in one
// write).
bool fat_room_beside(Volume& v, const EntryRef& entry, u32 count, u8* buffer, FolderCursor& at);

// ---------------------------------------------------------------------------
// The engine's verbs (disk/engine.h), by file.

// fat/folder.cpp
FolderRef fat_root_folder(Volume& v);
Result fat_open_folder(Volume& v, const EntryRef& entry, FolderRef& out);
Result fat_next_entry(Volume& v, const FolderRef& folder, FolderCursor& cursor, EntryRef& out, u16* name);
Result fat_find(Volume& v, const FolderRef& folder, const u16* name, Want want, EntryRef& out);
bool fat_same_name(Volume& v, const EntryRef& entry, const u16* entry_name, const u16* wanted);
Result fat_folder_is_empty(Volume& v, const EntryRef& folder);
void fat_entry_info(Volume& v, const EntryRef& entry, InfoFor what, FsEntryDetails* out);
// fat/create.cpp
Result fat_add_entry(Volume& v, FolderRef& folder, const u16* name, u8 attribute);
// fat/delete.cpp
Result fat_delete_entry(Volume& v, const EntryRef& entry);
// Marks an entry and its long-name run deleted.
Result fat_mark_deleted(Volume& v, const EntryRef& entry);
// fat/rename.cpp
Result fat_rename_entry(Volume& v, FolderRef& folder, const EntryRef& entry, const u16* name);
Result fat_replace_entry(Volume& v, const EntryRef& source, const EntryRef& target);
// fat/entry_fields.cpp
Result fat_set_times(Volume& v, const EntryRef& entry, i64 modified, u32 nanoseconds);
Result fat_set_attributes(Volume& v, const EntryRef& entry, u8 attributes);
// fat/file.cpp
Result fat_open_file(Volume& v, OpenFile& f, bool check);
Result fat_map(Volume& v, OpenFile& f, u32 index, u32 max, u32& first, u32& count);
Result fat_check_entry(Volume& v, OpenFile& f);
Result fat_reserve(Volume& v, OpenFile& f, u64 end);
Result fat_truncated(Volume& v, OpenFile& f, bool shorter);
Result fat_close_file(Volume& v, OpenFile& f);
// fat/volume_info.cpp
Result fat_count_free(Volume& v, u32& free_clusters);
// Label (the root folder's label entry, else the boot sector's label unless
// it is "NO NAME"; 12 units with the terminator) and serial of a volume.
Result fat_volume_label(Volume& v, u16* label, u32* serial);

// ---------------------------------------------------------------------------
// Format (fat/format.cpp)

// kind FS_KIND_FAT32 or FS_KIND_FAT16 (their long-standing layouts), or
// FS_KIND_FAT12 (the layout planned for the capacity): FS_OK, or
// FS_BAD_CAPACITY (nothing written) when the capacity cannot hold a volume
// of that kind that every implementation reads as such.
Result fat_format(u32 capacity, u8 disk_id, u8 kind);
// Volume serial written by the next formats (0 = the built-in values).
void fat_set_format_serial(u32 serial);
