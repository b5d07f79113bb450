// Shared records of the library: the volume table, the boot geometry, the
// open-file table, the sector layer and the sector windows.
//
// All state is static and process-wide. There is one thread; operations run
// strictly one after another and address their volume through `current_disk`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/fs.h"

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int32_t i32;
typedef uint64_t u64;

// ---------------------------------------------------------------------------
// Limits

constexpr u32 SECTOR_BYTES = 512;
// Disk 0 is the raw device, disk 1 the image-file disk.
constexpr u8 MAX_DISKS = 2;
// Mounting serves disk 0 only (drive C).
constexpr u8 DISK_COUNT = 1;
constexpr u8 HANDLE_COUNT = 4;
constexpr u8 NO_HANDLE = 255;
constexpr u32 HANDLE_BUFFER_BYTES = 1u << 20;
// Reads and writes of at least this many whole sectors move between the
// caller's memory and the medium directly, not through the handle's buffer.
constexpr u32 DIRECT_TRANSFER_BYTES = 64u * 1024;
// current_folder and walk_folder, terminator included.
constexpr u32 FOLDER_TEXT_UNITS = 260;
// The folder window holds one cluster; this bounds the cluster size served.
constexpr u32 FOLDER_WINDOW_SECTORS = 512;

// fs_type values.
constexpr u8 FS_FAT32 = 0;
constexpr u8 FS_FAT16 = 1;
constexpr u8 FS_EXFAT = 2;

// ---------------------------------------------------------------------------
// Volume record, one per disk.

// A place in a folder scan: the slot at `offset` of `sector`.
struct ScanPosition {
    u32 cluster;      // the folder cluster holding `sector`; 0 in FAT16's fixed root region
    u32 sector;       // absolute LBA of the sector being scanned
    u32 offset;       // byte offset of the slot; SECTOR_BYTES once past the folder's last slot
    u32 steps;        // clusters stepped since the scan entered the folder: bounds a looped chain
    u8 in_subfolder;  // 0 while the scan is in the root folder, 1 in any other
};

struct CoreVolume {
    // Record 0 only: process-wide current folder and walk state.
    u16 current_folder[FOLDER_TEXT_UNITS];
    u16 walk_folder[FOLDER_TEXT_UNITS];
    u32 folder_cluster;
    u8 in_subfolder;
    // exFAT: how the current folder's clusters lie (NoFatChain) and the
    // bytes its DataLength gives, for a current folder that is contiguous.
    u8 folder_no_fat_chain;
    u32 folder_bytes;

    // 1 once mounting decoded a sound boot sector; every operation on a volume
    // that is not mounted fails before it reads any other field.
    u8 mounted;
    // Why a volume is not mounted: FS_NO_VOLUME (no sound boot sector), or
    // FS_MEDIUM_TOO_SMALL (the volume is larger than its medium).
    u8 mount_problem;

    // Layout, filled by mounting.
    u32 part_start;
    u32 total_sectors;
    u32 data_start;
    u32 fat_start;
    u32 root_start;     // FAT16 fixed root region
    u32 root_sectors;   // FAT16
    u32 cluster_count;  // clusters 2 .. cluster_count + 1 exist
    u32 root_cluster;   // 0 on FAT16
    u8 fs_type;

    // The folder scan, and the places the listing (0) and the walk (1) keep
    // between their calls.
    ScanPosition scan;
    ScanPosition saved_scan[2];

    // Lookup results.
    u32 entry_cluster;
    u32 entry_size;
    u8 search_attr;     // record 0: 3 = file, 16 = folder
    u8 component_kind;
    u32 parent_cluster;
    u32 entry_sector;
    u32 entry_offset;
    u8 entry_attr;      // record 0
    u8 entry_copy[64];  // the entry found (FAT: its short entry; exFAT: File and Stream Extension)
    // exFAT lookup results: where the entry set found lies, and its stream.
    u32 set_sector;
    u32 set_offset;
    u32 set_cluster;
    u32 secondary_count;
    u32 stream_sector;
    u32 stream_offset;
    u32 stream_cluster;
    u8 no_fat_chain;

    // FAT allocation.
    u32 fat_free_hint;

    // exFAT allocation.
    u32 bitmap_free_hint;
    u32 bitmap_cursor_index;  // wide enough for any bitmap chain
    u32 bitmap_cursor_cluster;
    u32 bitmap_cluster;
    // exFAT: the NoFatChain flag of the entry set being written.
    u8 new_no_fat_chain;

    // FAT32 FSInfo bookkeeping: sector of the FSInfo record (0 = none), the
    // free-cluster count as the FAT holds it (FREE_COUNT_UNKNOWN until counted)
    // and whether FSInfo on disk lags behind.
    u32 fsinfo_sector;
    u32 free_count;
    u8 fsinfo_dirty;
};

constexpr u32 FREE_COUNT_UNKNOWN = 0xFFFFFFFFu;

// Decoded boot-sector parameters, one per disk.
struct BootGeometry {
    u32 sectors_per_cluster;
    u8 fat_count;
    u32 fat_size;
    u32 root_entry_count;  // FAT16: entries of the fixed root region
};

// One open file.
struct OpenFile {
    u8 in_use;
    u32 buffer_sector;          // file-relative sector at buffer[0]; 0xFFFF = nothing loaded
    u32 buffer_cluster;
    u32 buffer_cluster_index;
    u8 buffer[HANDLE_BUFFER_BYTES];
    u32 file_size;
    u32 position;
    u32 first_cluster;
    u8 disk_id;
    u8 shared;
    u8 dirty;
    u32 entry_sector, entry_offset;
    // exFAT: where the file's entry set and its Stream Extension lie.
    u32 stream_sector, stream_offset;
    u8 no_fat_chain;
    u32 set_sector, set_offset, set_cluster;
    u32 secondary_count;
    u32 run_anchor;
    u32 run_first;
    u32 run_last;
    u8 follow_chain;
};

// FileHandle and EntryInfo are declared with the public operations.

extern CoreVolume CORE[MAX_DISKS];
extern BootGeometry geometry[MAX_DISKS];
extern OpenFile open_files[HANDLE_COUNT];
extern u8 current_disk;
extern u32 folder_window_sectors[MAX_DISKS];

// ---------------------------------------------------------------------------
// Handles (disk/tables.cpp)

// Lowest free handle, marked in use on current_disk; 255 when all are taken.
u8 alloc_handle();
// 254 when the handle is not open, else frees it and returns 0.
u8 free_handle(u8 handle);
// True for a handle number that names an open record.
bool handle_is_open(u8 handle);
// The byte a seek lands on: from the start (origin 0), the position (1) or
// the end (2) of the file. FS_OK, FS_OUTSIDE_FILE for a target outside the
// file, FS_FAILED for an unknown origin.
u8 handle_seek_target(const OpenFile& f, i32 offset, u8 origin, u32& target);
// Frees every handle without writing anything back.
void free_all_handles();

// True when disk_id names a disk that mounting filled with a sound volume.
bool volume_is_mounted(u8 disk_id);

// ---------------------------------------------------------------------------
// Sector layer (disk/sector.cpp)

// Reads count sectors at an absolute LBA. 0 on success; 255 for an unknown
// disk, a disk with no medium, a failed transfer or one past the end of the
// medium. On failure the buffer is zero-filled where no data arrived.
u8 disk_read(void* buffer, u32 lba, u8 disk_id, u32 count);
// Writes count sectors at an absolute LBA; 0 or 255 as disk_read.
u8 disk_write(const void* buffer, u32 lba, u8 disk_id, u32 count);
// Flags of disk_attach: the File API's FS_ATTACH_* bits.
constexpr u32 DISK_READ_ONLY = FS_ATTACH_READ_ONLY;          // every write is refused
constexpr u32 DISK_LOCK_SHARED = FS_ATTACH_LOCK_SHARED;      // readers' lock on the medium
constexpr u32 DISK_LOCK_EXCLUSIVE = FS_ATTACH_LOCK_EXCLUSIVE;  // a writer's lock
// Attaches a block device or an existing image file to disk 0 (raw device,
// positioned transfers) or disk 1 (image file through a stream). 0, 255, or
// FS_LOCKED_BY_WRITER / FS_LOCKED_BY_READERS when the lock asked for is held
// by other programs beyond the wait the flags give.
u8 disk_attach(u8 disk_id, const char* path, u32 flags = 0);
// Attaches a run of the medium's sectors (a partition): sector 0 of the disk
// is first_sector of the medium, and the disk ends sector_count sectors
// later (0: at the end of the medium). 255 when the run passes the medium.
u8 disk_attach_range(u8 disk_id, const char* path, u32 flags, u64 first_sector, u64 sector_count);
// Narrows an attached disk to a run of its medium's sectors, as
// disk_attach_range would, keeping the medium open with its lock. 255 when
// the run passes the medium (the disk is left as it was).
u8 disk_narrow(u8 disk_id, u64 first_sector, u64 sector_count);
// "打开磁盘失败: PATH: reason" for a failed attach (its result), in UTF-8.
void disk_open_failure_text(const char* path, u8 result, char* out, size_t out_bytes);
// True when the disk's medium is attached read-only.
bool disk_is_read_only(u8 disk_id);
// A write was refused since the last clear because its medium is read-only.
bool disk_read_only_refused();
// Detaches the medium of a disk, syncing it (see disk_set_flushing); 0, or
// 255 when none was attached.
u8 disk_detach(u8 disk_id);
// How writes reach the medium. each_transfer: a block device is flushed
// around every transfer (the default), else only when it is detached, which
// always syncs it. sync_image_files: an image file is synced when detached
// (the default), else left to the host's page cache.
void disk_set_flushing(bool each_transfer, bool sync_image_files);
// A failed transfer since the last clear: operations that carry on past a
// failed sector still end with a failure code.
void disk_clear_io_error();
bool disk_io_error_seen();
// Lets the next `writes` calls of disk_write through and fails every later
// one, as a medium that loses power would; UINT64_MAX restores normal service.
void disk_cut_power_after(u64 writes);
// Lets the next `reads` calls of disk_read through and fails every later one,
// as a medium that can no longer be read; UINT64_MAX restores normal service.
void disk_fail_reads_after(u64 reads);
// Sectors on the attached medium (0 when none).
u64 disk_sector_count(u8 disk_id);
// The drive-letter dialogue: attaches the chosen device to disk 0. Always 0.
u8 disk_open();

// ---------------------------------------------------------------------------
// Partition tables (disk/partition.cpp)

struct DiskPartition {
    u8 index;           // 1-based entry number in its table
    u64 first_sector;
    u64 sector_count;
    u8 mbr_type;        // MBR partition type; 0 for a GPT entry
    bool gpt;
    u8 type_guid[16];   // GPT partition type as stored; zeros for MBR
};
// The partitions of the disk's medium: the primary entries of an MBR, or the
// entries of a GPT behind a protective MBR, in table order. Returns how many
// were stored (at most max); 0 when sector 0 holds no partition table (it is
// a volume boot record, or nothing); -1 when the table cannot be read.
int disk_read_partitions(u8 disk_id, DiskPartition* out, int max);
// True for a sector that is a volume boot record (a jump, then exFAT's name
// or a BPB with 512-byte sectors) rather than a partition table.
bool disk_is_volume_boot(const u8* sector);

// ---------------------------------------------------------------------------
// Sector windows (disk/window.cpp)

// Windows are named for what they hold: folder sectors (two of one cluster),
// sectors of a volume's allocation table (its FAT) for two uses, and exFAT
// allocation-bitmap sectors. Both engines read through them.

// Copy one sector into the caller's 512-byte buffer through a window.
// 0, or 255 when the sector could not be read (the buffer is then zeroed).
u8 read_folder_sector(u32 lba, void* buffer, u8 disk_id);
u8 read_table_alloc_sector(u32 lba, void* buffer, u8 disk_id);
// exFAT allocation-bitmap sectors. A failed read must never pass for clear
// bits, so callers test the result.
u8 read_bitmap_sector(u32 lba, void* buffer, u8 disk_id);
// Address of sector lba inside the table chain window, valid until the next
// call; null when the sector could not be read.
const u8* table_chain_sector(u32 lba, u8 disk_id);
// Empties every window.
void reset_windows();
// Brings the windows up to date with a write (called by disk_write).
void windows_note_write(const void* buffer, u32 lba, u8 disk_id, u32 count);

// ---------------------------------------------------------------------------
// Cluster chains (disk/chain.cpp), whichever table links them.

// Next cluster of a chain on a disk, and whether a value names a cluster of
// that disk's heap.
typedef u32 (*ChainNext)(u32 cluster, u8 disk_id);
typedef bool (*ChainInHeap)(u32 cluster, u8 disk_id);
// Clusters of the chain at first before it comes back to a cluster it has
// already passed, when that happens within its first `clusters` links; 0
// when it does not. A looped chain on a damaged volume would otherwise hand
// out earlier clusters' data as if it were the file's.
u32 chain_loop_free_length(u32 first, u32 clusters, ChainNext next, ChainInHeap in_heap, u8 disk_id);

// ---------------------------------------------------------------------------
// Mounting (disk/mount.cpp): reads the boot sector and hands it to the engine
// of its kind, which decodes it (fat/boot_sector.cpp, exfat/boot_sector.cpp).

// Mounts disks 0 .. DISK_COUNT-1 and resets the library state. Always 0.
u8 fs_mount_all();
// Reads the volume's boot sector (following a partition table in sector 0)
// and sets part_start. 0, or 255 when sector 0 could not be read.
u8 read_boot_sector(u8 disk_id, u8* buffer);
// Decode and check a volume's boot sector into its CORE record and geometry;
// the volume is mounted (`mounted` 1) only when every field is sound.
void fat_mount(u8 disk_id, const u8* boot);
void exfat_mount(u8 disk_id, const u8* boot);

// ---------------------------------------------------------------------------
// Time stamps (disk/timestamp.cpp)

// Local clock as FAT date and time words: out[0] = date, out[1] = time. 0.
u8 fat_timestamp(u32* out);
// A moment (seconds since 1970) as FAT date and time words, placed on the
// calendar as the clock is: in UTC while it is fixed, else in local time.
// Moments outside 1980 to 2107 are held at the nearest end. 0.
u8 fat_time_words(int64_t seconds, u32* out);
// Fixes the clock used for time stamps at a calendar time (UTC seconds);
// clear_fixed_clock returns to the host clock.
void set_fixed_clock(int64_t epoch_seconds);
void clear_fixed_clock();
// The calendar fields of a FAT date word and a FAT time word (exFAT
// timestamps hold the same two words).
void fat_date_decode(u16 d, u32& year, u8& month, u8& day);
void fat_time_decode(u16 t, u8& hour, u8& minute, u8& second);

// ---------------------------------------------------------------------------
// Little-endian field access for on-disk records.

// Every boot sector and partition table ends with 0x55 0xAA at offset 510.
constexpr u32 BOOT_SIGNATURE_OFFSET = 510;
inline bool has_boot_signature(const u8* s) { return s[510] == 0x55 && s[511] == 0xAA; }
inline void put_boot_signature(u8* s) {
    s[510] = 0x55;
    s[511] = 0xAA;
}

inline u16 get_u16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }
inline u32 get_u32(const u8* p) {
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}
inline void put_u16(u8* p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
inline void put_u32(u8* p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}
