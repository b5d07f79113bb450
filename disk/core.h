// The disk layer: the sector layer, partition tables, the sector windows,
// loop search over cluster chains, mounting and time stamps.
//
// There is one thread; operations run strictly one after another. Each
// operation names the volume it works on.
#pragma once

#include "disk/types.h"
#include "disk/volume.h"

struct FsTime;

// current_folder and walk_folder, terminator included.
constexpr u32 FOLDER_TEXT_UNITS = 260;
// A folder window holds one cluster, at most this many sectors; a larger
// cluster is held as far as the window goes.
constexpr u32 FOLDER_WINDOW_SECTORS = 512;

// ---------------------------------------------------------------------------
// Sector layer (disk/sector.cpp)

// Reads count sectors at an absolute LBA. FS_OK; FS_IO_ERROR for an unknown
// disk, a disk with no medium, a failed transfer or one past the end of the
// medium. On failure the buffer is zero-filled where no data arrived.
Result disk_read(void* buffer, u32 lba, u8 disk_id, u32 count);
// Writes count sectors at an absolute LBA: FS_OK; FS_READ_ONLY when the
// medium is attached read-only; FS_IO_ERROR as disk_read.
Result disk_write(const void* buffer, u32 lba, u8 disk_id, u32 count);
// Flags of disk_attach, the same bits as the File API's FS_ATTACH_*; the
// upper 16 bits are the seconds to wait for a lock.
constexpr u32 DISK_READ_ONLY = 1;       // every write is refused
constexpr u32 DISK_LOCK_SHARED = 2;     // readers' lock on the medium
constexpr u32 DISK_LOCK_EXCLUSIVE = 4;  // a writer's lock
// Attaches a block device or an existing image file to disk 0 (raw device,
// positioned transfers) or disk 1 (image file through a stream). FS_OK,
// FS_FAILED, or FS_LOCKED_BY_WRITER / FS_LOCKED_BY_READERS when the lock
// asked for is held by other programs beyond the wait the flags give.
Result disk_attach(u8 disk_id, const char* path, u32 flags = 0);
// Attaches a run of the medium's sectors (a partition): sector 0 of the disk
// is first_sector of the medium, and the disk ends sector_count sectors
// later (0: at the end of the medium). FS_FAILED when the run passes the
// medium.
Result disk_attach_range(u8 disk_id, const char* path, u32 flags, u64 first_sector, u64 sector_count);
// Narrows an attached disk to a run of its medium's sectors, as
// disk_attach_range would, keeping the medium open with its lock. FS_FAILED
// when the run passes the medium (the disk is left as it was).
Result disk_narrow(u8 disk_id, u64 first_sector, u64 sector_count);
// "打开磁盘失败: PATH: reason" for a failed attach (its result), in UTF-8.
void disk_open_failure_text(const char* path, u8 result, char* out, size_t out_bytes);
// True when the disk's medium is attached read-only.
bool disk_is_read_only(u8 disk_id);
// A write was refused since the last clear because its medium is read-only.
bool disk_read_only_refused();
// Detaches the medium of a disk, syncing it (see disk_set_flushing); FS_OK,
// or FS_FAILED when none was attached.
Result disk_detach(u8 disk_id);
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
// What has been written reaches the medium, where the medium is synced at
// all (see disk_set_flushing).
void disk_sync(u8 disk_id);
// True when the medium tells that the sectors hold nothing (a hole of a
// sparse image file): they read as zeros without being read. False when it
// cannot tell, and while reads or writes are being failed on purpose.
bool disk_sectors_unwritten(u32 lba, u8 disk_id, u32 count);

// ---------------------------------------------------------------------------
// Partition tables (disk/partition.cpp)

struct DiskPartition {
    u8 index;           // 1-based entry number in its table
    u64 first_sector;
    u64 sector_count;
    u8 mbr_type;        // MBR partition type; 0 for a GPT entry
    bool gpt;
    u8 type_guid[16];   // GPT partition type as stored; zeros for MBR
    bool holds_volume;  // its first sector is a FAT or exFAT boot sector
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
// FS_OK, or FS_IO_ERROR when the sector could not be read (the buffer is
// then zeroed).
Result read_folder_sector(u32 lba, void* buffer, u8 disk_id);
// Table sectors may be read count at a time (at most the window's 16): an
// entry of FAT12 may straddle two sectors.
Result read_table_alloc_sector(u32 lba, void* buffer, u8 disk_id, u32 count = 1);
// exFAT allocation-bitmap sectors. A failed read must never pass for clear
// bits, so callers test the result.
Result read_bitmap_sector(u32 lba, void* buffer, u8 disk_id);
// Address of sector lba inside the table chain window, with the count
// sectors from lba on held after it, valid until the next call; null when
// they could not be read.
const u8* table_chain_sector(u32 lba, u8 disk_id, u32 count = 1);
// Copies count sectors from lba into buffer when one window holds them all
// (disk_read then needs no transfer); false otherwise.
bool windows_copy(void* buffer, u32 lba, u8 disk_id, u32 count);
// Empties every window.
void reset_windows();
// Brings the windows up to date with a write (called by disk_write).
void windows_note_write(const void* buffer, u32 lba, u8 disk_id, u32 count);

// ---------------------------------------------------------------------------
// Cluster chains (disk/chain.cpp), whichever table links them.

// Next cluster of a chain on a volume, and whether a value names a cluster
// of its heap.
typedef u32 (*ChainNext)(Volume& v, u32 cluster);
// Clusters of the chain at first before it comes back to a cluster it has
// already passed, when that happens within its first `clusters` links; 0
// when it does not. A looped chain on a damaged volume would otherwise hand
// out earlier clusters' data as if it were the file's.
u32 chain_loop_free_length(Volume& v, u32 first, u32 clusters, ChainNext next);

// ---------------------------------------------------------------------------
// Mounting (disk/mount.cpp): reads the boot sector and hands it to the engine
// of its kind, which decodes it (fat/boot_sector.cpp, exfat/boot_sector.cpp).

// Mounts disks 0 .. DISK_COUNT-1 and resets the library state: the current
// folder, the handles, the windows and the folder indexes.
void mount_all_volumes();
// Reads the volume's boot sector (following a partition table in sector 0)
// and sets part_start. FS_OK, or FS_IO_ERROR when sector 0 could not be read.
Result read_boot_sector(Volume& v, u8* buffer);
// Decode and check a volume's boot sector into its record; the volume is
// mounted (`mounted` 1) only when every field is sound.
void fat_mount(Volume& v, const u8* boot);
void exfat_mount(Volume& v, const u8* boot);

// ---------------------------------------------------------------------------
// The clean-shutdown mark (disk/mount.cpp). A volume is marked not cleanly
// detached before the first change after it is mounted, and clean again
// when it is detached, mounted again or synced with nothing left half-done:
// no open handle holds a change not yet closed, and no transfer failed. A
// volume found marked keeps its mark: only a check of the whole volume can
// say that what an interrupted system left is sound.

// A change of the volume is about to be made: its first write marks the
// volume first (an operation refused before it writes leaves no mark).
void volume_begin_change(Volume& v);
// Called by disk_write before each write: makes the mark a change wants.
// FS_OK, or the failure of the mark's write.
Result volume_mark_before_write(u8 disk);
// Brings the volume's summaries up to date and, when nothing is left
// half-done, clears the mark this mount set.
void volume_settle(u8 disk);
// A volume formatted over the mounted one: the mount marked nothing of it.
void volume_forget_mark(u8 disk);

// ---------------------------------------------------------------------------
// Time stamps (disk/timestamp.cpp)

// Local clock as FAT date and time words: out[0] = date, out[1] = time.
void fat_timestamp(u32* out);
// A moment (seconds since 1970) as FAT date and time words, placed on the
// calendar as the clock is: in UTC while it is fixed, else in local time.
// Moments outside 1980 to 2107 are held at the nearest end.
void fat_time_words(int64_t seconds, u32* out);
// Fixes the clock used for time stamps at a calendar time (UTC seconds);
// clear_fixed_clock returns to the host clock.
void set_fixed_clock(int64_t epoch_seconds);
void clear_fixed_clock();
// The calendar fields of a FAT date word and a FAT time word (exFAT
// timestamps hold the same two words).
void fat_date_decode(u16 d, u32& year, u8& month, u8& day);
void fat_time_decode(u16 t, u8& hour, u8& minute, u8& second);

// A moment: seconds since 1970 and the nanoseconds after them.
struct Moment {
    i64 seconds;
    u32 nanoseconds;
};
// The clock: the fixed moment while set_fixed_clock holds it, else the host's.
Moment clock_now();
// An exFAT time stamp: the timestamp (date word above time word), its 10 ms
// increment (0 to 199, for the stamps that have one) and its UTC-offset
// byte (bit 7: the offset is valid; bits 0-6: signed 15-minute steps).
struct ExfatStamp {
    u32 timestamp;
    u8 increment;
    u8 utc_offset;
};
// A moment as an exFAT stamp: on the calendar the clock uses (UTC while it
// is fixed, else local time) with that calendar's offset, marked valid.
// Moments outside 1980 to 2107 are held at the nearest end.
ExfatStamp exfat_stamp_of(Moment m);
// An exFAT stamp read: a valid offset names the moment; without one it is
// local time (UTC while the clock is fixed). increment is ignored when
// has_increment is false (the access time has none).
void exfat_stamp_read(u32 timestamp, u8 increment, u8 utc_offset, bool has_increment, FsTime* out);
// A FAT date and time word read as local time (UTC while the clock is fixed).
void fat_stamp_read(u16 date, u16 time, FsTime* out);
