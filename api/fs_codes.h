/* Result codes of the File API: one byte, 0 for success everywhere. The
 * library's own layers use the same codes, so this header stands alone and
 * is included by every layer that reports a result. */
#ifndef TRIFAT_API_FS_CODES_H
#define TRIFAT_API_FS_CODES_H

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
    FS_DAMAGED = 27,             /* the volume contradicts itself where the operation needs it (a
                                    folder chain that is cut or loops, a folder leading back to one
                                    on its path, a cluster chain running into free clusters or out
                                    of the volume, an exFAT entry set failing its checksum or no
                                    longer naming the file, the volume's own structures not where
                                    they should be); nothing that could harm another file was
                                    written */
    FS_TOO_LARGE = 28,           /* file info, listing: the file is 4 GiB or larger, beyond what a
                                    32-bit size holds; truncate: the length passes the largest file
                                    the volume's kind holds (FAT: 4 GiB - 1 bytes) */
    FS_FILE_SHARED = 29,         /* truncate: the file is open on another handle too (either
                                    handle, whichever was opened first) */
    FS_VOLUME_FULL = 30,         /* truncate: no room for the longer file (nothing changed) */
    FS_LOCKED_BY_WRITER = 31,    /* attach with a lock: another program holds an exclusive lock on
                                    the medium (it writes it); nothing is attached */
    FS_LOCKED_BY_READERS = 32,   /* attach with an exclusive lock: other programs hold shared locks
                                    on the medium (they read it); nothing is attached */
    FS_BAD_OPTION = 33,          /* format: an option is out of its range, or unknown to this library
                                    (nothing written) */
    FS_INTO_ITSELF = 34,         /* move: a folder cannot go into itself or a folder below it */
    FS_OTHER_VOLUME = 35,        /* move: the new path lies on another volume */
    FS_AT_ROOT = 85,             /* change folder up: already at the root */
    FS_LOOKUP_TOO_LONG = 250,    /* path lookup: the path, joined with the current folder where it is
                                    relative, does not fit the lookup's text of 259 units; the
                                    operations report it with their own codes */
    FS_NO_HANDLE = 254,          /* open: all four handles are in use */
    FS_FAILED = 255              /* general failure, nothing found, or the end of an iteration */
};

/* Codes of the 32-bit byte-count results of fs_read and fs_write. */
enum {
    FS_SHARED_OR_EMPTY = 65533,  /* write: the file is open on another handle too (either handle),
                                    or a length of 0 */
    FS_NO_ROOM = 65534,          /* write: no room, the file would pass the largest file the
                                    volume's kind holds (FAT: 4 GiB - 1 bytes), the medium
                                    failed a transfer or is read-only, or the file's chain or exFAT
                                    entry set is damaged (nothing is written then) */
    FS_READ_FAILED = 65534,      /* read: the medium failed a transfer, or the file's clusters end
                                    before its size (what they hold was returned by the reads
                                    before) */
    FS_HANDLE_NOT_OPEN = 65535   /* read, write: the handle is not open */
};

#endif
