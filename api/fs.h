/* The File API: the public operations of the library, usable from C and C++.
 *
 * Paths are UTF-16LE texts ended by a 0x0000 unit: "C:\" and a path below it,
 * a rooted path ("\DIR\FILE") or a path relative to the current folder.
 * Volume letters start at C (disk 0). Operations run one after another; the
 * library keeps one current folder for all volumes. */
#ifndef TRIFAT_API_FS_H
#define TRIFAT_API_FS_H

#include <stdint.h>
#include <stddef.h>

#include "fs_codes.h"

/* The library's version. */
#define TRIFAT_VERSION_MAJOR 0
#define TRIFAT_VERSION_MINOR 9
#define TRIFAT_VERSION_PATCH 0
#define TRIFAT_VERSION "0.9.0"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library linked in, "MAJOR.MINOR.PATCH". */
const char* fs_version(void);

/* A file handle: 0 to 3. */
typedef uint8_t FileHandle;

/* Dates, times, attribute byte and size of one folder entry, on the
 * calendar the clock uses (see FsTime). A file of 4 GiB or more has no
 * 32-bit size: the calls that fill this record give FS_TOO_LARGE for it
 * (fs_file_details and fs_list_current_details give every size). */
typedef struct EntryInfo {
    uint32_t access_year;
    uint8_t access_month;
    uint8_t access_day;
    uint32_t create_year;
    uint8_t create_month, create_day;
    uint8_t create_hour, create_minute, create_second;
    uint32_t modify_year;
    uint8_t modify_month, modify_day;
    uint8_t modify_hour, modify_minute, modify_second;
    uint8_t attr;  /* 0x10 folder, 0x20 archive, 0x08 volume label, ... */
    uint32_t size;
} EntryInfo;

/* One time stamp of an entry. exFAT keeps its creation and modification
 * times to 10 ms and its access time to 2 seconds, each with the zone it
 * was written in (the library writes the host's, marked valid); FAT keeps
 * local times, to 2 seconds (its access time: the day). */
typedef struct FsTime {
    int64_t seconds;       /* the moment, in seconds since 1970-01-01 00:00 UTC */
    uint32_t nanoseconds;  /* and the part of a second after it */
    int16_t utc_offset;    /* minutes east of UTC of the zone the stamp was written in
                              (zone_known); 0 otherwise */
    uint8_t zone_known;    /* 1: the stamp names its zone; 0: it holds local time, read in
                              the host's zone (in UTC while fs_set_clock holds the clock) */
    /* The moment on the calendar the clock uses: local time, or UTC while
     * fs_set_clock holds it. A stamp without a zone gives its fields as it
     * holds them. */
    uint16_t year;
    uint8_t month, day, hour, minute, second;
} FsTime;

/* Attribute byte, size and time stamps of one folder entry. Fields are only
 * ever added at the end: struct_size tells the library how many bytes of
 * the record the caller knows, and only those are filled. */
typedef struct FsEntryDetails {
    uint32_t struct_size;  /* sizeof(FsEntryDetails) as the caller was built */
    uint8_t attr;          /* as EntryInfo's */
    uint64_t size;         /* a file's length in bytes; 0 for a folder */
    FsTime created, modified, accessed;
} FsEntryDetails;
/* Initialisers: an empty stamp, and a record of this header's size. */
#define FS_TIME_INIT {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}
#define FS_ENTRY_DETAILS_INIT {sizeof(FsEntryDetails), 0, 0, FS_TIME_INIT, FS_TIME_INIT, FS_TIME_INIT}

/* Media. Disk 0 is drive C, the disk fs_mount_all serves; disk 1 is an image
 * file reached through a buffered stream. A path names a block device or an
 * existing image file. A block device attached for writing is held alone: on
 * Linux it cannot be attached (FS_FAILED) while the kernel has it mounted.
 *
 * Locks between programs, taken only when asked for (a caller that locks the
 * medium itself leaves them out): readers take a shared lock, so that
 * several read at once, and a writer an exclusive one. They are the
 * system's advisory locks (flock on POSIX, LockFileEx on Windows) and last
 * while the medium is attached. */
enum {
    FS_ATTACH_READ_ONLY = 1,      /* open for reading only: every change returns FS_READ_ONLY */
    FS_ATTACH_LOCK_SHARED = 2,    /* hold a shared lock: other programs may read, none may hold an
                                     exclusive lock */
    FS_ATTACH_LOCK_EXCLUSIVE = 4  /* hold an exclusive lock: no other program may hold any lock */
};
/* How long an attach with a lock waits for programs whose locks conflict:
 * seconds (0 to 65535) in the flags' upper half. Without it the attach does
 * not wait. */
#define FS_ATTACH_LOCK_WAIT(seconds) ((uint32_t)((seconds) & 0xFFFFu) << 16)
/* Attaches a medium to a disk (replacing what it had); FS_OK, FS_FAILED when
 * it cannot be opened, or FS_LOCKED_BY_WRITER / FS_LOCKED_BY_READERS when
 * other programs hold a lock that conflicts with the one asked for. Mount
 * afterwards with fs_mount_all. */
uint8_t fs_attach(uint8_t disk_id, const char* path, uint32_t flags);
/* Attaches a run of the medium's sectors (a partition): the disk's sector 0 is
 * first_sector of the medium, and it holds sector_count sectors (0: to the end
 * of the medium). FS_FAILED when the run passes the medium. */
uint8_t fs_attach_range(uint8_t disk_id, const char* path, uint32_t flags, uint64_t first_sector,
                        uint64_t sector_count);
/* Why the last fs_attach or fs_attach_range that failed with FS_FAILED could
 * not open its medium, as the system tells it ("Device or resource busy"),
 * in UTF-8; always terminated. */
void fs_attach_failure_text(char* out, size_t out_bytes);
/* Narrows an attached disk to a run of its medium's sectors (a partition
 * found by fs_read_partitions), as fs_attach_range would, keeping the medium
 * open and its lock held. FS_FAILED when nothing is attached or the run
 * passes the medium (the disk is then left as it was). */
uint8_t fs_narrow(uint8_t disk_id, uint64_t first_sector, uint64_t sector_count);
/* Detaches a disk's medium after syncing it; FS_FAILED when none is attached. */
uint8_t fs_detach(uint8_t disk_id);
/* Sectors of 512 bytes a disk holds: its medium, or the run fs_attach_range
 * chose; 0 when nothing is attached. */
uint64_t fs_medium_sectors(uint8_t disk_id);
/* Reads count sectors of a disk from sector first on, below any volume
 * (partition tables, boot sectors). FS_OK, or FS_IO_ERROR (the buffer is
 * then zero-filled where no data arrived). */
uint8_t fs_read_sectors(uint8_t disk_id, uint64_t first, uint32_t count, void* buffer);
/* A partition of a disk's medium. */
typedef struct FsPartition {
    uint8_t index;            /* 1-based entry number in its table */
    uint64_t first_sector;
    uint64_t sector_count;
    uint8_t mbr_type;         /* MBR partition type; 0 for a GPT entry */
    uint8_t gpt;              /* 1 for an entry of a GPT */
    uint8_t type_guid[16];    /* GPT partition type as stored; zeros for MBR */
    uint8_t holds_volume;     /* 1 when its first sector is a FAT or exFAT boot sector */
} FsPartition;
/* The partitions of a disk's medium: the primary entries of an MBR, or the
 * entries of a GPT behind a protective MBR, in table order. Returns how many
 * were stored (at most max); 0 when sector 0 holds no partition table (it is
 * a volume boot record, or nothing); -1 when the table cannot be read. */
int32_t fs_read_partitions(uint8_t disk_id, FsPartition* out, int32_t max);
/* How writes reach the medium. each_transfer non-zero: a block device is
 * flushed around every transfer (the default), else only when it is
 * detached, which always syncs it. sync_image_files non-zero: an image file
 * is synced when it is detached (the default), else left to the host's page
 * cache. */
void fs_set_flushing(uint8_t each_transfer, uint8_t sync_image_files);

/* Volume kinds for fs_format. */
enum { FS_KIND_FAT32 = 0, FS_KIND_FAT16 = 1, FS_KIND_EXFAT = 2, FS_KIND_FAT12 = 3 };

/* Formats the disk of a drive letter; 0, or FS_BAD_CAPACITY (nothing written).
 * The long-standing layouts only: FAT32 with at least 133,050 sectors, FAT16
 * with 32 KiB clusters (262,017 to 4,194,176 sectors), exFAT with 32 KiB
 * clusters; and FAT12 (11 to 523,007 sectors) as fs_format_with lays it out
 * without options. fs_format_with serves every size and the other choices. */
uint8_t fs_format(uint8_t letter, uint8_t kind, uint32_t capacity);

/* What fs_format_with makes. A zero field asks for the default, so start from
 * FS_FORMAT_OPTIONS_INIT and set what you need. Fields are only ever added at
 * the end: struct_size tells the library which ones the caller knows (those
 * past it read as zero), and a record from a newer header is refused with
 * FS_BAD_OPTION when a field this library does not know is not zero. */
typedef struct FsFormatOptions {
    uint32_t struct_size;     /* sizeof(FsFormatOptions) as the caller was built */
    uint8_t kind;             /* FS_KIND_* */
    uint8_t fat_count;        /* FAT: 1 or 2 (0: 2); exFAT: 1 (0: 1) */
    uint16_t root_entries;    /* FAT12, FAT16: entries of the fixed root folder, a multiple of
                                 16 (0: 512; 1,024 in FAT16's long-standing layout; FAT12
                                 up to 2.88 MB: a floppy's own, 112 to 240); else 0 */
    uint32_t capacity;        /* size of the volume in sectors */
    uint32_t cluster_bytes;   /* a power of two, FAT 512 to 65,536, exFAT 512 to 32 MiB;
                                 0: picked from the capacity (see below) */
    uint32_t align_sectors;   /* the first cluster (FAT) or the cluster heap (exFAT) starts on a
                                 multiple of this many sectors from the volume's start, at most
                                 65,536; 0: the layout's own (see below) */
    uint32_t hidden_sectors;  /* sectors before the volume on its medium (a partition's first
                                 sector), recorded in the boot sector */
    uint32_t serial;          /* volume serial; 0: as fs_set_format_serial */
    uint16_t label[12];       /* volume label, terminated; empty: none (see fs_set_volume_label) */
} FsFormatOptions;
#define FS_FORMAT_OPTIONS_INIT {sizeof(FsFormatOptions), 0, 0, 0, 0, 0, 0, 0, 0, {0}}

/* Formats the disk of a drive letter as the options ask. Without a cluster
 * size the layout fs_format writes is kept wherever it fits the capacity and
 * the other options leave it possible; elsewhere the cluster size follows
 * the capacity: FAT16 2 KiB below 128 MiB (smaller where a volume would
 * have too few clusters), 64 KiB above 2 GiB; FAT32 512 bytes below 65 MiB;
 * exFAT 32 KiB; FAT12 the smallest that keeps the count of clusters below
 * 4,085 (512 bytes up to 2 MiB, doubling above), and at the floppy sizes (360 KiB, 720 KiB, 1.2 MB,
 * 1.44 MB, 2.88 MB) the floppy's own layout, media byte and geometry. Those
 * other layouts put their first cluster on a multiple of
 * the cluster size (exFAT: of at least 32 KiB). FS_OK; FS_BAD_OPTION,
 * FS_BAD_NAME (a label the kind cannot hold) or FS_BAD_CAPACITY (see
 * fs_format_limits), with nothing written; FS_NO_VOLUME, FS_READ_ONLY,
 * FS_IO_ERROR. */
uint8_t fs_format_with(uint8_t letter, const FsFormatOptions* options);
/* The smallest and largest capacities in sectors that fs_format_with takes
 * with these options (their capacity is not read): FS_OK, FS_BAD_OPTION,
 * FS_BAD_NAME, or FS_BAD_CAPACITY when no capacity can hold them. */
uint8_t fs_format_limits(const FsFormatOptions* options, uint32_t* smallest, uint32_t* largest);
/* Sets the label of a mounted volume (label terminated; empty removes it).
 * FAT: the boot sector's label field (its backup too) and the root folder's
 * label entry; at most 11 characters of printable ASCII (fsck.fat takes any
 * other byte for damage), stored upper-cased, none of
 * * ? . , ; : / \ | + = < > [ ] ", not starting with a space. exFAT: the
 * root folder's Volume Label entry; at most 11 UTF-16 units, no control
 * characters. FS_OK; FS_BAD_NAME;
 * FS_FOLDER_FULL when the root has no free slot for a new label entry (it
 * is not grown); FS_NO_VOLUME, FS_READ_ONLY, FS_DAMAGED (the root's chain
 * is broken), FS_IO_ERROR. */
uint8_t fs_set_volume_label(uint8_t letter, const uint16_t* label);
/* Mounts every disk and resets the library: current folder C:\, no open files. */
uint8_t fs_mount_all(void);
uint8_t fs_create_file(const uint16_t* path);
uint8_t fs_make_folder(const uint16_t* path);
/* A handle 0-3, or FS_FAILED (no such file) or FS_NO_HANDLE. */
uint8_t fs_open(const uint16_t* path);
/* Bytes read (0 at the end of the file), or FS_HANDLE_NOT_OPEN. Files of
 * every size are read and written through 32-bit counts; the 64-bit calls
 * below place the handle and tell its position and length. */
uint32_t fs_read(FileHandle handle, void* destination, uint32_t length);
/* Bytes written, or FS_SHARED_OR_EMPTY, FS_NO_ROOM, FS_HANDLE_NOT_OPEN.
   A count of 65533 to 65535 reads as one of these codes: transfer other
   lengths (65532 bytes, then the rest). */
uint32_t fs_write(FileHandle handle, const void* source, uint32_t length);
/* whence: 0 from the start, 1 from the current position, 2 from the end.
 * FS_OK; FS_OUTSIDE_FILE when the target lies outside the file (only the
 * end itself is reached from the end, with offset 0); FS_FAILED for a
 * handle that is not open or another whence. */
uint8_t fs_seek(FileHandle handle, int32_t offset, uint8_t whence);
/* fs_seek with a 64-bit offset: any place of a file, whatever its size. */
uint8_t fs_seek64(FileHandle handle, int64_t offset, uint8_t whence);
/* The handle's position: FS_OK, or FS_NOT_OPEN. */
uint8_t fs_tell64(FileHandle handle, uint64_t* position);
/* The length of the handle's file as the handle knows it (writes through it
 * included): FS_OK, or FS_NOT_OPEN. */
uint8_t fs_size64(FileHandle handle, uint64_t* size);
/* Writes pending data and the entry back, then frees the handle. */
uint8_t fs_close(FileHandle handle);
/* Gives the handle up. A handle that changed its file commits as fs_close
 * does (its data is on the volume already, and the size and clusters that
 * name it must be too); any other is freed without writing anything. */
uint8_t fs_release(FileHandle handle);
/* Sets the length of an open file and stores it at once: a shorter file gives
 * back the clusters past its new end, a longer one reads as zeros past its old
 * end (on exFAT its valid length stays where the data ends, as a sparse
 * file's). A position past the new end moves back to it. FS_OK, FS_NOT_OPEN,
 * FS_READ_ONLY, FS_FILE_SHARED, FS_VOLUME_FULL, FS_DAMAGED, FS_IO_ERROR. */
uint8_t fs_truncate(FileHandle handle, uint32_t length);
/* fs_truncate with a 64-bit length; FS_TOO_LARGE past the largest file the
 * volume's kind holds (FAT12, FAT16 and FAT32: 4 GiB - 1 bytes), nothing
 * changed. */
uint8_t fs_truncate64(FileHandle handle, uint64_t length);
/* Sets the modification time of a file (file_flag 1) or folder (0) to a
 * moment in seconds since 1970, placed on the calendar as the clock is (see
 * fs_set_clock): FAT keeps it to 2 seconds, exFAT to the second with that
 * calendar's UTC offset; 1980 to 2107. The creation time
 * stays. FS_OK, FS_NO_ENTRY (no such entry, or a root), FS_READ_ONLY,
 * FS_PATH_TOO_LONG, FS_DAMAGED, FS_IO_ERROR. A handle that changed a file's
 * size stamps the file again when it is closed. */
uint8_t fs_set_times(const uint16_t* path, uint8_t file_flag, int64_t modified);
/* fs_set_times to a part of a second: exFAT keeps it to 10 ms, with the
 * zone of the clock's calendar; FAT to 2 seconds. */
uint8_t fs_set_times_ns(const uint16_t* path, uint8_t file_flag, int64_t modified, uint32_t nanoseconds);
/* Attribute bits an entry's owner may set: read-only, hidden, system, archive. */
#define FS_ATTRIBUTES_SETTABLE 0x27
/* Sets the attribute bits of a file (file_flag 1) or folder (0) that
 * FS_ATTRIBUTES_SETTABLE names to those of attributes; the folder bit and the
 * rest stay. FS_OK, FS_NO_ENTRY (no such entry, or a root), FS_READ_ONLY,
 * FS_PATH_TOO_LONG, FS_DAMAGED, FS_IO_ERROR. */
uint8_t fs_set_attributes(const uint16_t* path, uint8_t file_flag, uint8_t attributes);
uint8_t fs_delete_file(const uint16_t* path);
uint8_t fs_delete_folder(const uint16_t* path);
/* Renames in place: the entry keeps its folder and takes the last name of new_path. */
uint8_t fs_rename_file(const uint16_t* path, const uint16_t* new_path);
uint8_t fs_rename_folder(const uint16_t* path, const uint16_t* new_path);
/* Moves a file (file_flag 1) or folder (0) to new_path: a path of any form
 * on the same volume whose folder exists and whose last name is the entry's
 * new name (the entry may stay in its folder: a rename). The entry keeps its
 * clusters, size, attribute bits and time stamps; a FAT folder's ".." entry
 * follows it (0 for a child of the root); a folder's contents stay where
 * they are, and the current folder follows when it lies in a moved folder.
 * The new entry is written before the old one is removed: a cut leaves both
 * (the check reports two entries of one file or folder), never neither.
 * FS_OK; FS_RENAME_NO_FILE or FS_RENAME_NO_FOLDER (no such entry, or a
 * root); FS_RENAME_FILE_OPEN (a file open on a handle: close it first);
 * FS_RENAME_FILE_EXISTS or FS_RENAME_FOLDER_EXISTS (an entry of either kind
 * holds the new path, the entry itself included: a change of case alone
 * goes by another name first); FS_NO_PARENT (no such folder for new_path);
 * FS_INTO_ITSELF; FS_OTHER_VOLUME; FS_BAD_NAME; FS_PATH_TOO_LONG;
 * FS_FOLDER_FULL; FS_FAILED (no room for the new entry); FS_READ_ONLY;
 * FS_DAMAGED; FS_IO_ERROR. */
uint8_t fs_move(const uint16_t* path, uint8_t file_flag, const uint16_t* new_path);
/* up non-zero: move to the parent of the current folder (path ignored). */
uint8_t fs_change_folder(const uint16_t* path, uint8_t up);
/* Lists the current folder: first 0 starts over, 1 continues. name receives
 * the entry's full path (260 units with the terminator). An entry whose full
 * path would pass that limit gives FS_PATH_TOO_LONG with name holding its own
 * name only (at most 255 units) and info filled; the listing continues after
 * it. FS_FAILED at the end; FS_DAMAGED when the folder's chain is cut or
 * loops there (the entries before it were listed). */
uint8_t fs_list_current(uint16_t* name, uint8_t first, EntryInfo* info);
/* fs_list_current with every size and the time stamps whole (fs_list_current
 * gives FS_TOO_LARGE for a file of 4 GiB or more, with name and info filled
 * but for the size, 0, and continues after it). */
uint8_t fs_list_current_details(uint16_t* name, uint8_t first, FsEntryDetails* details);
/* Walks a whole volume, folders before their contents: first 0 starts over.
 * Entries beyond the path limit give FS_PATH_TOO_LONG as in fs_list_current,
 * with attr set (a folder so reported is not entered); the walk continues
 * after them. FS_DAMAGED names a damaged folder (name its path, attr its
 * attribute byte): one whose chain is cut or loops (what it held before the
 * damage was walked), one without clusters of its own, one leading back to a
 * folder on its path, or one hidden by an earlier entry of the same name;
 * it is not entered, and the walk continues after it. */
uint8_t fs_read_dir(uint8_t disk_id, uint16_t* name, uint8_t first, uint8_t* attr);
/* mode 0: a file of that name in the current folder; else anywhere on disk 0. */
uint8_t fs_find(const uint16_t* name, uint8_t mode, uint16_t* path);
/* file_flag 1: a file, 0: a folder. FS_OK; FS_NO_ENTRY; FS_TOO_LARGE for a
 * file of 4 GiB or more (info filled but for the size, 0). */
uint8_t fs_file_info(const uint16_t* path, uint8_t file_flag, EntryInfo* info);
/* fs_file_info with every size and the time stamps whole: FS_OK, FS_NO_ENTRY,
 * FS_PATH_TOO_LONG, FS_DAMAGED, FS_IO_ERROR. */
uint8_t fs_file_details(const uint16_t* path, uint8_t file_flag, FsEntryDetails* details);
/* Capacity and free space of a volume, both in sectors. */
uint8_t fs_volume_info(uint8_t letter, uint32_t* capacity, uint32_t* free_sectors);
/* The layout of a volume, as fs_volume_geometry reports it. */
typedef struct FsVolumeGeometry {
    uint8_t kind;              /* FS_KIND_* */
    uint32_t cluster_sectors;
    uint32_t clusters;
    uint32_t volume_sectors;   /* the sectors the volume's boot sector claims */
    uint32_t root_entries;     /* FAT12, FAT16: entries its fixed root folder holds; 0 otherwise */
} FsVolumeGeometry;
/* The layout of a mounted volume: FS_OK; FS_NO_VOLUME; FS_MEDIUM_TOO_SMALL
 * when it claims more sectors than its medium holds (volume_sectors tells how
 * many). */
uint8_t fs_volume_geometry(uint8_t letter, FsVolumeGeometry* out);
/* Kind (FS_KIND_*), cluster size in sectors and cluster count of a mounted
 * volume; FS_NO_VOLUME when the letter names no mounted volume, or
 * FS_MEDIUM_TOO_SMALL when its volume claims more sectors than the medium has. */
uint8_t fs_volume_layout(uint8_t letter, uint8_t* kind, uint32_t* cluster_sectors, uint32_t* clusters);

/* Volume check: a read-only pass over the whole volume of a drive letter
 * (FAT12, FAT16, FAT32 or exFAT; it need not be mounted, only attached) that
 * reports every inconsistency it finds, one finding at a time, through a
 * callback. Kinds of findings: */
enum {
    FS_CHECK_LAYOUT = 1,     /* the boot sector, or the layout it describes, is impossible */
    FS_CHECK_DIRTY = 2,      /* the volume was not cleanly detached */
    FS_CHECK_FAT_COPIES = 3, /* the copies of the FAT differ */
    FS_CHECK_SIZE = 4,       /* a size disagrees with the clusters that hold it */
    FS_CHECK_CHAIN = 5,      /* a chain runs into a free or bad cluster, leaves the volume or loops */
    FS_CHECK_CROSS_LINK = 6, /* two files or folders share a cluster */
    FS_CHECK_LOST = 7,       /* clusters allocated that nothing owns */
    FS_CHECK_FREE_COUNT = 8, /* FSInfo's free count, or the exFAT allocation bitmap, is not the truth */
    FS_CHECK_FOLDER_LOOP = 9,/* a folder holds one of the folders above it */
    FS_CHECK_NAME = 10,      /* a name is empty, ".", "..", or holds what no name may */
    FS_CHECK_DUPLICATE = 11, /* two entries of one folder have the same name */
    FS_CHECK_LONG_NAME = 12, /* FAT long-name pieces that belong to no entry */
    FS_CHECK_ENTRY_SET = 13, /* an exFAT entry set fails its checksum, its name hash or its shape */
    FS_CHECK_UPCASE = 14,    /* the exFAT up-case table fails its checksum or cannot be read */
    FS_CHECK_ENTRY = 15,     /* another field of an entry is impossible (a folder's size, "." and "..") */
    FS_CHECK_UNREADABLE = 16 /* a sector the check needed could not be read */
};
/* Receives one finding: path is the entry's path on the volume in UTF-8
 * ("/DIR/FILE", "/" for the root folder), or NULL for the volume as a whole;
 * problem is one sentence in UTF-8 without a final period. Both texts live
 * only for the call. */
typedef void (*FsCheckFinding)(void* context, const char* path, const char* problem, uint8_t kind);
/* Checks the volume of a drive letter without writing anything, calling
 * report (when not NULL) once per finding. findings (when not NULL) receives
 * how many there were. FS_OK when the check ran, whatever it found (no
 * volume at all is a finding too); FS_NO_VOLUME when the letter names no
 * disk with a medium attached; FS_FAILED when memory for the check's
 * cluster map (one bit per cluster) cannot be had. What open handles have
 * not yet written is not seen. */
uint8_t fs_check(uint8_t letter, FsCheckFinding report, void* context, uint32_t* findings);
/* A short lower-case name of a finding's kind ("cross_link", ...); "unknown"
 * for a code that is none. */
const char* fs_check_kind_name(uint8_t kind);

/* The library's own console lines (a diagnostic line of FAT folder
 * listings) go to one output function as UTF-8
 * texts. By default they are printed on standard output in the console's
 * encoding; a client may send them elsewhere or drop them. NULL restores the
 * default. */
typedef void (*FsMessageOutput)(const char* utf8_text);
void fs_set_message_output(FsMessageOutput output);

/* Reproducible volumes: fix the clock of every time stamp at a calendar time
 * (seconds since 1970, read as UTC), or return to the host clock. */
void fs_set_clock(int64_t epoch_seconds);
void fs_use_host_clock(void);
/* Volume serial of the next formats; 0 returns to the built-in values. */
void fs_set_format_serial(uint32_t serial);
/* Label (at most 11 characters of UTF-16, terminated; empty when the volume
 * has none) and serial of a mounted volume. label holds 12 units. The label
 * is the root folder's label entry, else the boot sector's label unless that
 * is "NO NAME", read through the OEM code page. FS_NO_VOLUME when the letter
 * names no mounted volume. */
uint8_t fs_volume_label(uint8_t letter, uint16_t* label, uint32_t* serial);
/* OEM code page of 8.3 names (how their bytes 0x80 and above read and are
 * written): 936 (GBK, the default), 437 or 850. FS_FAILED for any other. */
uint8_t fs_set_oem_codepage(uint16_t codepage);
/* The OEM code page in use. */
uint16_t fs_oem_codepage(void);

/* Names and texts as the library takes them. UTF-8 into UTF-16 (characters
 * beyond U+FFFF become surrogate pairs): out holds out_units units with the
 * terminator; returns the units written before it, or -1 when the input is
 * not valid UTF-8 or does not fit. */
int32_t fs_utf8_to_utf16(const char* utf8, uint16_t* out, uint32_t out_units);
/* UTF-16 into UTF-8 (an unpaired surrogate becomes U+FFFD): out holds
 * out_bytes bytes with the NUL; returns the bytes written before it, or -1
 * when it does not fit. */
int32_t fs_utf16_to_utf8(const uint16_t* text, char* out, uint32_t out_bytes);
/* 1 for a name an entry may take: 1 to 255 units, none of them a control
 * character, DEL or one of " * / : < > ? | \, and no trailing dot or space;
 * else 0. */
uint8_t fs_name_is_valid(const uint16_t* name);
/* 1 when a path is short enough for the library's operations (those
 * refuse a longer one with FS_PATH_TOO_LONG): the part after "X:\" (of a
 * relative path: joined with the current folder) holds at most 255 UTF-16
 * units, whatever the script; else 0. */
uint8_t fs_path_fits(const uint16_t* path);
/* A unit as the volumes compare names: two names whose units map alike are
 * one name. */
uint16_t fs_upcase(uint16_t unit);

#ifdef __cplusplus
}
#endif

#endif
