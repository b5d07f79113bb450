/* The File API: the public operations of the library, usable from C and C++.
 *
 * Paths are UTF-16LE texts ended by a 0x0000 unit: "C:\" and a path below it,
 * a rooted path ("\DIR\FILE") or a path relative to the current folder.
 * Volume letters start at C (disk 0). Operations run one after another; the
 * library keeps one current folder and one lookup state for all volumes. */
#ifndef TRIFAT_API_FS_H
#define TRIFAT_API_FS_H

#include <stdint.h>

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

/* Dates, times, attribute byte and size of one folder entry. */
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

/* Result codes (one byte; 0 is success everywhere). */
enum {
    FS_OK = 0,
    FS_FILE_EXISTS = 1,          /* create file: a file of that name exists */
    FS_NO_PARENT = 3,            /* create, make folder: the parent folder does not exist */
    FS_FOLDER_EXISTS = 4,        /* make folder: a folder of that name exists */
    FS_NOT_OPEN = 6,             /* close, release: the handle was not open */
    FS_RENAME_NO_FILE = 7,       /* rename file: no such file */
    FS_RENAME_FILE_OPEN = 8,     /* rename file: the file is open */
    FS_RENAME_FILE_EXISTS = 9,   /* rename file: a file with the new name exists */
    FS_DELETE_NO_FILE = 10,      /* delete file: no such file */
    FS_DELETE_FILE_OPEN = 11,    /* delete file: the file is open */
    FS_DELETE_NO_FOLDER = 12,    /* delete folder: no such folder */
    FS_FOLDER_NOT_EMPTY = 13,    /* delete folder: the folder is not empty */
    FS_NO_FOLDER = 14,           /* change folder: no such folder (or the path would grow too long) */
    FS_NOT_FOUND = 15,           /* find: not found */
    FS_NO_ENTRY = 16,            /* file info: no entry of the requested kind */
    FS_OUTSIDE_FILE = 17,        /* seek: the target lies outside the file */
    FS_RENAME_NO_FOLDER = 17,    /* rename folder: no such folder */
    FS_RENAME_FOLDER_EXISTS = 18,/* rename folder: a folder with the new name exists */
    FS_BAD_NAME = 19,            /* a new name holds characters no implementation accepts, or is empty */
    FS_NO_VOLUME = 20,           /* the drive letter names no mounted volume */
    FS_PATH_TOO_LONG = 21,       /* the path (or the rename target) is too long */
    FS_BAD_CAPACITY = 22,        /* format: the capacity cannot hold a volume of that kind */
    FS_IO_ERROR = 23,            /* the medium failed a transfer: the operation may be incomplete */
    FS_READ_ONLY = 24,           /* the medium is attached read-only: nothing was written */
    FS_FOLDER_FULL = 25,         /* create, make folder, rename: the folder holds as many entries as
                                    it may (65,536 slots; the FAT16 root: its fixed entry count) */
    FS_MEDIUM_TOO_SMALL = 26,    /* volume layout: the volume claims more sectors than its medium holds */
    FS_DAMAGED = 27,             /* close: the file's exFAT entry set fails its checksum or no longer
                                    names the file; it is left as it is */
    FS_TOO_LARGE = 28,           /* open: the file is 4 GiB or larger, beyond the library's 32-bit
                                    sizes (listings show such a file's size clamped to 4 GiB - 1) */
    FS_FILE_SHARED = 29,         /* truncate: the file is open on another handle too */
    FS_VOLUME_FULL = 30,         /* truncate: no room for the longer file (nothing changed) */
    FS_BAD_OPTION = 31,          /* format: an option is out of its range, or unknown to this library
                                    (nothing written) */
    FS_AT_ROOT = 85,             /* change folder up: already at the root */
    FS_LOOKUP_TOO_LONG = 250,    /* path lookup: the path, joined with the current folder where it is
                                    relative, does not fit the lookup's text of 259 units; the
                                    operations report it with their own codes */
    FS_NO_HANDLE = 254,          /* open: all four handles are in use */
    FS_FAILED = 255              /* general failure, nothing found, or the end of an iteration */
};

/* Codes of the 32-bit byte-count results of fs_read and fs_write. */
enum {
    FS_SHARED_OR_EMPTY = 65533,  /* write: the file is open on another handle too, or a length of 0 */
    FS_NO_ROOM = 65534,          /* write: no room, the file would pass 4 GiB - 1, the medium
                                    failed a transfer or is read-only, or the file's chain or exFAT
                                    entry set is damaged (nothing is written then) */
    FS_READ_FAILED = 65534,      /* read: the medium failed a transfer, or (exFAT) the file's
                                    clusters end before its size */
    FS_HANDLE_NOT_OPEN = 65535   /* read, write: the handle is not open */
};

/* Media. Disk 0 is drive C, the disk fs_mount_all serves; disk 1 is an image
 * file reached through a buffered stream. A path names a block device or an
 * existing image file. */
enum { FS_ATTACH_READ_ONLY = 1 /* open for reading only: every change returns FS_READ_ONLY */ };
/* Attaches a medium to a disk (replacing what it had); FS_OK, or FS_FAILED
 * when it cannot be opened. Mount afterwards with fs_mount_all. */
uint8_t fs_attach(uint8_t disk_id, const char* path, uint32_t flags);
/* Attaches a run of the medium's sectors (a partition): the disk's sector 0 is
 * first_sector of the medium, and it holds sector_count sectors (0: to the end
 * of the medium). FS_FAILED when the run passes the medium. */
uint8_t fs_attach_range(uint8_t disk_id, const char* path, uint32_t flags, uint64_t first_sector,
                        uint64_t sector_count);
/* Detaches a disk's medium after syncing it; FS_FAILED when none is attached. */
uint8_t fs_detach(uint8_t disk_id);

/* Volume kinds for fs_format. */
enum { FS_KIND_FAT32 = 0, FS_KIND_FAT16 = 1, FS_KIND_EXFAT = 2 };

/* Formats the disk of a drive letter; 0, or FS_BAD_CAPACITY (nothing written).
 * The long-standing layouts only: FAT32 with at least 133,050 sectors, FAT16
 * with 32 KiB clusters (262,017 to 4,194,176 sectors), exFAT with 32 KiB
 * clusters. fs_format_with serves every size and the other choices. */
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
    uint16_t root_entries;    /* FAT16: entries of the fixed root folder, a multiple of 16
                                 (0: 512, or 1,024 in the long-standing layout); else 0 */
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
 * exFAT 32 KiB. Those other layouts put their first cluster on a multiple of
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
/* Bytes read (0 at the end of the file), or FS_HANDLE_NOT_OPEN. */
uint32_t fs_read(FileHandle handle, void* destination, uint32_t length);
/* Bytes written, or FS_SHARED_OR_EMPTY, FS_NO_ROOM, FS_HANDLE_NOT_OPEN.
   A count of 65533 to 65535 reads as one of these codes: transfer other
   lengths (65532 bytes, then the rest). */
uint32_t fs_write(FileHandle handle, const void* source, uint32_t length);
/* whence: 0 from the start, 1 from the current position, 2 from the end. */
uint8_t fs_seek(FileHandle handle, int32_t offset, uint8_t whence);
/* Writes pending data and the entry back, then frees the handle. */
uint8_t fs_close(FileHandle handle);
/* Frees the handle without writing anything. */
uint8_t fs_release(FileHandle handle);
/* Sets the length of an open file and stores it at once: a shorter file gives
 * back the clusters past its new end, a longer one reads as zeros past its old
 * end. A position past the new end moves back to it. FS_OK, FS_NOT_OPEN,
 * FS_READ_ONLY, FS_FILE_SHARED, FS_VOLUME_FULL, FS_DAMAGED, FS_IO_ERROR. */
uint8_t fs_truncate(FileHandle handle, uint32_t length);
/* Sets the modification time of a file (file_flag 1) or folder (0) to a
 * moment in seconds since 1970, placed on the calendar as the clock is (see
 * fs_set_clock): FAT keeps it to 2 seconds, 1980 to 2107. The creation time
 * stays. FS_OK, FS_NO_ENTRY (no such entry, or a root), FS_READ_ONLY,
 * FS_PATH_TOO_LONG, FS_DAMAGED, FS_IO_ERROR. A handle that changed a file's
 * size stamps the file again when it is closed. */
uint8_t fs_set_times(const uint16_t* path, uint8_t file_flag, int64_t modified);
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
/* up non-zero: move to the parent of the current folder (path ignored). */
uint8_t fs_change_folder(const uint16_t* path, uint8_t up);
/* Lists the current folder: first 0 starts over, 1 continues. name receives
 * the entry's full path (260 units with the terminator). An entry whose full
 * path would pass that limit gives FS_PATH_TOO_LONG with name holding its own
 * name only (at most 255 units; 259 on a damaged volume) and info filled; the
 * listing continues after it. */
uint8_t fs_list_current(uint16_t* name, uint8_t first, EntryInfo* info);
/* Walks a whole volume, folders before their contents: first 0 starts over.
 * Entries beyond the path limit give FS_PATH_TOO_LONG as in fs_list_current,
 * with attr set (a folder so reported is not entered); the walk continues
 * after them. */
uint8_t fs_read_dir(uint8_t disk_id, uint16_t* name, uint8_t first, uint8_t* attr);
/* mode 0: a file of that name in the current folder; else anywhere on disk 0. */
uint8_t fs_find(const uint16_t* name, uint8_t mode, uint16_t* path);
/* file_flag 1: a file, 0: a folder. */
uint8_t fs_file_info(const uint16_t* path, uint8_t file_flag, EntryInfo* info);
/* Capacity and free space of a volume, both in sectors. */
uint8_t fs_volume_info(uint8_t letter, uint32_t* capacity, uint32_t* free_sectors);
/* Kind (FS_KIND_*), cluster size in sectors and cluster count of a mounted
 * volume; FS_NO_VOLUME when the letter names no mounted volume, or
 * FS_MEDIUM_TOO_SMALL when its volume claims more sectors than the medium has. */
uint8_t fs_volume_layout(uint8_t letter, uint8_t* kind, uint32_t* cluster_sectors, uint32_t* clusters);

/* The library's own console lines (the drive-letter dialogue of disk_open and
 * a diagnostic line of folder listings) go to one output function as UTF-8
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

#ifdef __cplusplus
}
#endif

#endif
