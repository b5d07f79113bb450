// What the kind-neutral layers (the handle layer, the path resolver, the
// listing and walk, the File API's verbs) ask of the engine of a volume's
// kind, and the records they pass it: where a folder begins, a place in a
// folder, an entry a scan found. Every record is passed and returned by
// value; no engine keeps the result of one call for the next.
#pragma once

#include "disk/volume.h"

struct FsEntryDetails;
struct OpenFile;

// A place in a folder: the slot at `offset` of `sector`.
struct FolderCursor {
    u32 cluster;      // the folder cluster holding `sector`; 0 in FAT16's fixed root region
    u32 sector;       // absolute LBA of the sector
    u32 offset;       // byte offset of the slot; SECTOR_BYTES once past the folder's last slot
    u32 steps;        // clusters stepped since the folder's first one: bounds a looped chain
    u8 in_subfolder;  // 0 in a root folder
    u8 contiguous;    // exFAT: the folder's clusters follow each other (NoFatChain)
    u32 clusters;     // the clusters the scan may visit (FAT: when `loops`)
    u32 expected;     // exFAT: the clusters its DataLength gives (0: not known, the root)
    u8 loops;         // the chain comes back to a cluster it passed after `clusters`
    u8 damaged;       // the scan stopped at damage: a cut or looping chain
};

// The sectors an entry's slots span, in folder order. A set of 19 exFAT
// entries (608 bytes), or 20 long-name slots and a short entry (672 bytes),
// span at most three sectors.
constexpr u32 ENTRY_SECTORS_MAX = 3;
struct EntryPlace {
    u32 lba[ENTRY_SECTORS_MAX];
    u32 sectors;
    u32 offset;   // byte offset of the first slot in lba[0]
    u32 entries;  // slots
};

// A folder: its first slot; a root or not; and on exFAT where its own entry
// set lies, which records the folder's length as it grows.
struct FolderRef {
    FolderCursor start;
    u8 is_root;
    u8 has_set;
    EntryPlace set;
};

// The first bytes of an entry as it stands: FAT's short entry, exFAT's File
// and Stream Extension entries.
constexpr u32 ENTRY_RAW_BYTES = 64;

// One entry of a folder, as a scan found it.
struct EntryRef {
    FolderRef folder;   // the folder that holds it
    FolderCursor start; // its first slot (FAT: its first long-name slot)
    FolderCursor at;    // FAT: its short entry; exFAT: its File entry
    EntryPlace place;   // exFAT: the set's sectors; FAT: the short entry's sector
    u8 attr;
    u8 long_named;      // FAT: named by its long name
    u8 contiguous;      // exFAT: NoFatChain
    u32 first_cluster;
    u64 size;           // FAT: the size field; exFAT: DataLength
    u64 valid_size;     // exFAT: ValidDataLength; FAT: the size
    u8 raw[ENTRY_RAW_BYTES];
};

// What the last component of a path, or an entry sought in a folder, must be.
enum class Want : u8 { file, folder };

// Whether an entry is a folder (as the engines tell folders from files).
inline bool entry_is_folder(const EntryRef& e) { return (e.attr & 0x10) != 0; }

// How entry_info reports an entry's size.
enum class InfoFor : u8 { listing, file, folder };

struct Engine {
    // ---- Folders
    // The volume's root folder.
    FolderRef (*root_folder)(Volume& v);
    // The folder an entry names: FS_OK, or FS_FAILED when it has no clusters
    // of its own in the heap (FAT: or its first slot is not its "." entry);
    // FS_IO_ERROR.
    Result (*open_folder)(Volume& v, const EntryRef& entry, FolderRef& out);
    // The next file or folder from the cursor on (volume labels and other
    // special entries are passed over), with its name (NAME_TEXT_UNITS units
    // room). FS_OK with the cursor after it; FS_FAILED at the folder's end.
    Result (*next_entry)(Volume& v, const FolderRef& folder, FolderCursor& cursor, EntryRef& out, u16* name);
    // The entry of a name and kind in a folder: FS_OK, FS_FAILED when there
    // is none.
    Result (*find)(Volume& v, const FolderRef& folder, const u16* name, Want want, EntryRef& out);
    // True when an entry's decoded name and a wanted name are one name.
    bool (*same_name)(Volume& v, const EntryRef& entry, const u16* entry_name, const u16* wanted);
    // FS_OK when the folder an entry names holds no entry in use;
    // FS_FOLDER_NOT_EMPTY; FS_IO_ERROR when it cannot be read to its end.
    Result (*folder_is_empty)(Volume& v, const EntryRef& folder);
    // Attribute byte, size and time stamps of an entry (every field of the
    // record; struct_size is the caller's business).
    void (*entry_info)(Volume& v, const EntryRef& entry, InfoFor what, FsEntryDetails* out);

    // ---- Changes to folders
    // Adds a new empty file or a new folder (attr's folder bit) named name.
    // FS_OK; FS_FILE_EXISTS or FS_FOLDER_EXISTS when the name clashes with a
    // short name there; FS_FOLDER_FULL; FS_BAD_NAME; FS_FAILED when no room
    // or cluster was had (nothing is left taken); FS_IO_ERROR; FS_DAMAGED.
    Result (*add_entry)(Volume& v, FolderRef& folder, const u16* name, u8 attr);
    // Removes an entry and gives its clusters back (they go only once no
    // entry names them).
    Result (*delete_entry)(Volume& v, const EntryRef& entry);
    // Writes the entry anew under name in folder (its own folder, or
    // another one for a move), keeping everything else, then removes the old
    // one; a moved FAT folder's ".." names its new parent in between. A cut
    // leaves at most both entries, never neither.
    Result (*rename_entry)(Volume& v, FolderRef& folder, const EntryRef& entry, const u16* name);
    // Gives a file's entry (target) everything of another file's entry
    // (source) but its name, removes source's entry, and gives target's old
    // clusters back: in one write where the two share a sector, else with
    // source's entry removed first. Both are files no handle has open.
    Result (*replace_entry)(Volume& v, const EntryRef& source, const EntryRef& target);
    // Sets the modification time (seconds since 1970 and nanoseconds, kept
    // as far as the kind keeps them).
    Result (*set_times)(Volume& v, const EntryRef& entry, i64 modified, u32 nanoseconds);
    // Sets the bits of FS_ATTRIBUTES_SETTABLE; the others stay.
    Result (*set_attributes)(Volume& v, const EntryRef& entry, u8 attributes);

    // ---- Files (the handle layer's side; see disk/file.h)
    // Completes the chain state of a handle just opened (its first cluster
    // and cursors set), holding the file's clusters against its size when
    // `check`: FS_OK, or FS_DAMAGED when they are fewer or more than the
    // size needs, run into free clusters or out of the heap, or loop.
    Result (*open_file)(Volume& v, OpenFile& f, bool check);
    // The run of consecutive clusters holding the file's cluster `index`: its
    // first cluster and length (1 to max). The handle's cursor moves to the
    // run's last cluster. FS_DAMAGED when the file's clusters end, loop or
    // leave the heap before index.
    Result (*map)(Volume& v, OpenFile& f, u32 index, u32 max, u32& first, u32& count);
    // Verifies, before the first change through a handle, that the entry is
    // still the file's: FS_OK, FS_DAMAGED or FS_IO_ERROR.
    Result (*check_entry)(Volume& v, OpenFile& f);
    // Makes sure the file has clusters for its bytes up to `end`. FS_OK, or
    // a failure with whatever the call took given back.
    Result (*reserve)(Volume& v, OpenFile& f, u64 end);
    // After a truncate changed the size: clusters past it go back, the
    // growth is committed, and the entry is stored.
    Result (*truncated)(Volume& v, OpenFile& f, bool shorter);
    // Closing (or releasing) a handle: commits the clusters the size needs,
    // gives back the rest and stores size, first cluster and times.
    Result (*close_file)(Volume& v, OpenFile& f);
    // Files are at most this many bytes.
    u64 max_file_bytes;
    // 1 when the entry keeps a valid length below the size (bytes past it
    // read as zeros): a file grown by a truncate keeps it where its data
    // ends. 0: the size is the valid length.
    u8 keeps_valid_length;

    // Calls take(cluster) for every cluster a file or folder owns: a
    // folder's whole chain (first 0 with folder: the root), a file's
    // clusters for `size` bytes. FS_OK; FS_DAMAGED when they run out of the
    // heap, into clusters the allocation record says are free, or back on
    // themselves, or when take refuses one.
    Result (*each_cluster)(Volume& v, u32 first, u64 size, u8 contiguous, bool folder,
                           bool (*take)(u32 cluster, void* context), void* context);
    // The same for the volume's own structures besides the root folder.
    Result (*each_system_cluster)(Volume& v, bool (*take)(u32 cluster, void* context), void* context);

    // ---- The volume
    // Counts the free clusters: FS_OK, or the failure to read the allocation
    // table or bitmap to its end.
    Result (*count_free)(Volume& v, u32& free_clusters);
    Result (*volume_label)(Volume& v, u16* label, u32* serial);
    // Ends an operation that may have changed the volume: brings its on-disk
    // summaries up to date (FAT32's FSInfo).
    void (*finish)(Volume& v);
    // Sets or clears the volume's mark that it is not cleanly detached.
    Result (*mark_dirty)(Volume& v, bool dirty);
};

extern const Engine FAT_ENGINE;
extern const Engine EXFAT_ENGINE;

// Units of a name text: the longest name (255 units) of a sound entry, or
// 259 of a damaged FAT one, and the terminator.
constexpr u32 NAME_TEXT_UNITS = 260;
