// trifat: the image tool. Command dispatch, option parsing and help texts.
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "tools/host.h"
#include "tools/serial.h"
#include "tools/tool.h"

namespace tool {

namespace {

// Where the tool's data goes: help texts, the version line and every command's output are written
// through this stream (data_out returns it), while messages and usage errors go to stderr, so
// piping the data never picks up a diagnostic.
FILE* data_stream = stdout;

// Options a command accepts.
enum : unsigned {
    // One bit per group of options. main ORs the bit of each option it meets into `seen` and
    // refuses the command when any bit lies outside the command's own mask. --partition,
    // --codepage, --wait, --read-only, --sync and --help have no bit, so every command takes them.
    OPT_R = 1,        // -r / -R
    OPT_L = 2,        // -l
    OPT_JSON = 4,     // --json
    OPT_FORMAT = 8,   // --type --size --cluster-size --label --from --serial
    OPT_MOUNT = 16,   // -o, -f
    OPT_P = 32,       // -p
    OPT_CLASH = 64,   // --clash
};

// One row of the command table: main finds the row by its first argument, checks the parsed
// options and operand count against it, then calls run with the filled Args; the three texts feed
// the help output.
struct Command {
    const char* name;
    // Returns the exit status; main passes it through finish_output before returning it.
    int (*run)(const Args&);
    // Bounds on a.operands, checked only after every argument is parsed; for example put's 3 and 0
    // mean IMAGE, at least one HOSTPATH and DEST, with no upper limit.
    size_t min_operands, max_operands;  // IMAGE included; 0 = no limit
    // Mask of OPT_* bits this command accepts; 0 (label, cat, mkdir, rmdir, mv) leaves only the
    // options that carry no bit.
    unsigned options;
    const char* synopsis;
    const char* summary;
    // Body of the DESCRIPTION section, each line indented and ending in a newline; an empty string
    // drops the whole section.
    const char* details;
};

// The order of this table is the order of the SYNOPSIS and COMMANDS sections of the main help and
// of the usage list printed for an unknown command.
const Command COMMANDS[] = {
    {"format", cmd_format, 1, 1, OPT_FORMAT | OPT_CLASH,
     "trifat format IMAGE --type fat12|fat16|fat32|exfat [--size SIZE] [--cluster-size SIZE] [--label TEXT] "
     "[--from DIR [--clash skip|rename|replace]] [--serial HEX]",
     "make a new, empty volume (optionally filled from a host folder)",
     "    Writes a new volume over IMAGE. A missing IMAGE is created at SIZE as a\n"
     "    sparse file; an existing one keeps its size unless SIZE is larger, and\n"
     "    a device is formatted over its whole capacity (or SIZE). On a\n"
     "    partitioned IMAGE the partition is formatted (see PATHS), its boot\n"
     "    sector records where the partition starts, and the partition table is\n"
     "    kept; SIZE may not pass the partition.\n"
     "\n"
     "    --type fat12|fat16|fat32|exfat\n"
     "                               kind of volume (required)\n"
     "    --size SIZE                bytes with an optional K, M, G or T suffix\n"
     "                               (powers of 1024), or sectors with s (4096s)\n"
     "    --cluster-size SIZE        bytes per cluster, a power of two: FAT 512 to\n"
     "                               64K (32K and less are the safe choice; some\n"
     "                               systems refuse 64K), exFAT 512 to 32M;\n"
     "                               picked from the size when not given\n"
     "    --label TEXT               volume label: FAT at most 11 characters of\n"
     "                               printable ASCII, stored upper-cased, none of\n"
     "                               * ? . , ; : / \\ | + = < > [ ] \" and no\n"
     "                               leading space; exFAT at most 11 UTF-16 units\n"
     "    --from DIR                 copy DIR's contents in, recursively, adding\n"
     "                               the entries of each folder in sorted order;\n"
     "                               IMAGE itself is left out when it lies in DIR;\n"
     "                               files and folders keep their modification\n"
     "                               times (unless SOURCE_DATE_EPOCH is set)\n"
     "    --clash skip|rename|replace  names in DIR that differ only in case,\n"
     "                               as put --clash\n"
     "    --serial HEX               volume serial (1 to 8 hex digits, or\n"
     "                               XXXX-XXXX; not 0)\n"
     "\n"
     "    Sizes each type holds, with the cluster size picked for them:\n"
     "      fat12   5.5 KiB to about 255 MiB: 512 bytes to 2 MiB, doubling with\n"
     "              the size to 64 KiB above 128 MiB; the floppy sizes 360K,\n"
     "              720K, 1200K, 1440K and 2880K get their floppy layouts\n"
     "      fat16   about 2 MiB to 4 GiB: 512 bytes below 4 MiB, 1 KiB below\n"
     "              8 MiB, 2 KiB below 128 MiB, 32 KiB to 2 GiB, 64 KiB above\n"
     "      fat32   about 32.5 MiB to 2 TiB: 512 bytes below 130 MiB, doubling\n"
     "              with the size to 8 KiB below 13 GiB, 32 KiB from 13 GiB\n"
     "      exfat   192 KiB to 2 TiB: 32 KiB\n"
     "    A size a type cannot hold is refused with the sizes it can, for the\n"
     "    cluster size given or picked. Each new volume gets a serial of its\n"
     "    own, taken from the clock. With SOURCE_DATE_EPOCH set, every time\n"
     "    stamp is that moment and the serial follows from it (unless --serial\n"
     "    is given): two runs over the same folder give byte-identical images.\n"
     "    DIR is checked whole (names, path lengths, file sizes) before IMAGE is\n"
     "    touched.\n"},
    {"info", cmd_info, 1, 1, OPT_JSON, "trifat info IMAGE [--json]",
     "show the volume's type, size, free space, label and serial",
     "    Prints type, sectors, cluster_bytes, clusters, free_bytes, label and\n"
     "    serial (XXXX-XXXX).\n"
     "\n"
     "    --json   one JSON object: {\"type\": \"fat12\"|\"fat16\"|\"fat32\"|\"exfat\",\n"
     "             \"sectors\": N, \"cluster_bytes\": N, \"clusters\": N, \"free_bytes\": N,\n"
     "             \"label\": \"...\", \"serial\": \"XXXX-XXXX\"}\n"},
    {"label", cmd_label, 1, 2, 0, "trifat label IMAGE [NEWLABEL]", "show or set the volume's label",
     "    Without NEWLABEL prints the label (an empty line when there is none).\n"
     "    With it, sets the label; an empty NEWLABEL ('') removes it. FAT keeps\n"
     "    the label in the boot sector and in an entry of the root folder, exFAT\n"
     "    in an entry of the root folder: a root with no free entry left is\n"
     "    refused, not grown. The rules are those of format --label: FAT at most\n"
     "    11 characters of printable ASCII (fsck.fat takes other bytes for\n"
     "    damage), stored upper-cased, none of * ? . , ; : / \\ | + = < > [ ] \"\n"
     "    and no leading space; exFAT at most 11 UTF-16 units, no control\n"
     "    characters.\n"},
    {"ls", cmd_ls, 1, 2, OPT_R | OPT_L | OPT_JSON, "trifat ls IMAGE [PATH] [-l] [-R] [--json]",
     "list a folder (the root by default)",
     "    -l       attribute, size, modification time and name\n"
     "             (attribute letters: d folder, a archive, r read-only,\n"
     "             h hidden, s system)\n"
     "    -R       list every folder below too, folders before their contents\n"
     "    --json   one JSON array of {\"path\": \"/dir/name\", \"type\": \"file\"|\"dir\",\n"
     "             \"size\": N, \"attr\": N, \"mtime\": \"YYYY-MM-DDTHH:MM:SS\",\n"
     "             \"mtime_epoch\": S.CC} (mtime in local time, mtime_epoch in\n"
     "             seconds since 1970 to the hundredth)\n"
     "\n"
     "    An entry whose path passes the path limit (255 UTF-16 units after the\n"
     "    leading /, whatever the script) cannot be reached: each is named on\n"
     "    stderr, the rest is listed, and the exit status is 1.\n"},
    {"stat", cmd_stat, 2, 2, OPT_JSON, "trifat stat IMAGE PATH [--json]", "show one entry",
     "    Times are local time. exFAT keeps modification and creation times to\n"
     "    10 ms and each stamp's zone (\"written at UTC+09:00\"), its access time\n"
     "    to 2 seconds; FAT keeps local times to 2 seconds, its access time as\n"
     "    a day.\n"
     "\n"
     "    --json   one object, as in ls --json\n"},
    {"put", cmd_put, 3, 0, OPT_R | OPT_P | OPT_CLASH,
     "trifat put IMAGE [-r] [-p] [--clash skip|rename|replace] HOSTPATH... DEST", "copy host files into the volume",
     "    When DEST is a folder the copies go into it under their own names;\n"
     "    otherwise DEST is the name of the one copy. A DEST ending in / must\n"
     "    be a folder. A file already there is replaced (the space it frees\n"
     "    counts). The whole request is checked before anything is written:\n"
     "    names (valid UTF-8, characters the volume accepts, names that differ\n"
     "    only in case), path lengths, files of 4 GiB or more (more than FAT\n"
     "    holds; exFAT takes them) and the free space. Host permissions are not\n"
     "    kept.\n"
     "\n"
     "    -r   copy folders with everything in them\n"
     "    -p   keep each file's and folder's modification time (FAT keeps it\n"
     "         to 2 seconds, exFAT to what its time stamps hold), as cp -p and\n"
     "         mcopy -m do; without it the copies take the time of the copy\n"
     "    --clash skip|rename|replace\n"
     "         what to do with a name that clashes: one that differs from a\n"
     "         name beside it only in case (the volume holds them as one\n"
     "         entry; of the two, the first in sorted byte order is the\n"
     "         earlier), or a file where the volume holds a folder of that\n"
     "         name or the other way round. Without it the whole copy is\n"
     "         refused before anything is written. skip leaves the later\n"
     "         entry out (a folder with all it holds); rename copies it as\n"
     "         NAME~N.EXT with the smallest N the folder does not hold; replace\n"
     "         copies it in place of the earlier one (a file in the volume is\n"
     "         replaced by a folder; a folder is never replaced by a file).\n"
     "         Each clash met is named on stderr with what became of it; the\n"
     "         exit status stays 0.\n"},
    {"get", cmd_get, 3, 0, OPT_R | OPT_P, "trifat get IMAGE [-r] [-p] PATH... HOSTDEST", "copy files out of the volume",
     "    When HOSTDEST is a folder the copies go into it under their own\n"
     "    names (UTF-8); otherwise HOSTDEST is the name of the one copy; - is\n"
     "    standard output (files only). Each copy is written beside its\n"
     "    destination and takes its name only when complete: a failed get\n"
     "    leaves an existing host file as it was. A destination that is IMAGE\n"
     "    itself is refused. Entries whose path passes the path limit are named\n"
     "    on stderr and left out (exit status 1).\n"
     "\n"
     "    -r   copy folders with everything in them\n"
     "    -p   give each copy, folders too, the entry's modification time\n"
     "         (read in local time, or in UTC with SOURCE_DATE_EPOCH set)\n"},
    {"cat", cmd_cat, 2, 2, 0, "trifat cat IMAGE PATH", "write a file to standard output", ""},
    {"mkdir", cmd_mkdir, 2, 2, 0, "trifat mkdir IMAGE PATH", "make a folder (its parent must exist)", ""},
    {"rm", cmd_rm, 2, 2, OPT_R, "trifat rm IMAGE [-r] PATH", "remove a file",
     "    -r   remove a folder and everything in it; entries whose path passes\n"
     "         the path limit are named on stderr and left with the folders\n"
     "         that hold them (exit status 1)\n"},
    {"rmdir", cmd_rmdir, 2, 2, 0, "trifat rmdir IMAGE PATH", "remove an empty folder", ""},
    {"mv", cmd_mv, 3, 3, 0, "trifat mv IMAGE PATH NEWPATH",
     "move or rename a file or folder",
     "    As mv does: when NEWPATH is an existing folder the entry goes into\n"
     "    it under its own name; otherwise NEWPATH is the entry's new path, in\n"
     "    a folder that exists (a NEWPATH ending in / must be a folder). A\n"
     "    NEWPATH without a slash is a name in PATH's own folder: the entry is\n"
     "    renamed in place. An entry already at the new path is not replaced.\n"
     "    A folder moves with everything in it, and cannot move into itself.\n"
     "    The entry keeps its data, attribute bits and time stamps; its new\n"
     "    entry is written before the old one goes, so an interrupted move\n"
     "    leaves the entry at its old path, its new one, or both (trifat\n"
     "    check reports that), never at neither.\n"},
    {"attrib", cmd_attrib, 2, 0, OPT_R, "trifat attrib IMAGE [+r|-r|+h|-h|+s|-s|+a|-a]... [-R] PATH...",
     "show or change attribute bits (read-only, hidden, system, archive)",
     "    Without changes, prints each PATH's bits in mattrib's columns, A (archive),\n"
     "    S (system), H (hidden) and R (read-only), then its path. Each +x sets\n"
     "    a bit and each -x clears it, in the order given (+rh and -as combine\n"
     "    letters); the changes apply to every PATH, files and folders alike.\n"
     "    The folder bit and the others stay as they are. On exFAT, as on FAT,\n"
     "    a file without the archive bit keeps its size. The root folder has no\n"
     "    bits of its own (it shows none and changes are passed over).\n"
     "\n"
     "    -R, -/   every entry below each folder PATH too (the folder first); -r\n"
     "             is the read-only bit here, as in mattrib\n"
     "    --       what follows is a PATH, even when it starts with + or -\n"},
    {"check", cmd_check, 1, 1, OPT_JSON, "trifat check IMAGE [--json]",
     "look for damage in the whole volume, changing nothing",
     "    Reads the whole volume (FAT12, FAT16, FAT32 or exFAT) and prints one\n"
     "    line for each inconsistency found, \"PATH: what is wrong\"\n"
     "    (\"volume: ...\" for the volume as a whole): the boot sector and the\n"
     "    layout it gives, FAT copies that differ, chains against the sizes that\n"
     "    name them, chains that run into a free cluster, leave the volume or\n"
     "    loop, clusters two files or folders share, clusters allocated that\n"
     "    nothing owns, a wrong free count (FAT32 FSInfo, the exFAT allocation\n"
     "    bitmap), folders that hold a folder above them, misplaced '.' and '..'\n"
     "    entries, empty or impossible names, two entries of one name in a\n"
     "    folder, long-name pieces that belong to no entry, exFAT entry sets\n"
     "    that fail their checksum or name hash, a bad up-case table, and a\n"
     "    volume that was not cleanly detached. Nothing is written. The exit\n"
     "    status is 0 only when nothing was found, 1 when anything was.\n"
     "\n"
     "    --json   one JSON array of {\"path\": \"/dir/name\" (null for the volume),\n"
     "             \"problem\": \"...\", \"kind\": \"layout\"|\"dirty\"|\"fat_copies\"|\n"
     "             \"size\"|\"chain\"|\"cross_link\"|\"lost\"|\"free_count\"|\n"
     "             \"folder_loop\"|\"name\"|\"duplicate\"|\"long_name\"|\"entry_set\"|\n"
     "             \"upcase\"|\"entry\"|\"unreadable\"}\n"},
    {"mount", cmd_mount, 2, 2, OPT_MOUNT, "trifat mount IMAGE DIR [-o OPTIONS] [-f]",
     "show the volume as the folder DIR (FUSE; Linux)",
     "    Serves the volume at DIR through FUSE until it is unmounted with\n"
     "    'fusermount3 -u DIR' (or 'umount DIR' as root), or with Ctrl-C when\n"
     "    it runs in the foreground. Every file is written back and the image\n"
     "    or device synced when it is unmounted. Needs /dev/fuse and fuse3's\n"
     "    fusermount3; a build without FUSE says so and does nothing. The\n"
     "    mount holds IMAGE's lock until it is unmounted (see LOCKING).\n"
     "\n"
     "    -o OPTIONS   a comma list, as often as wanted; those of the kernel's\n"
     "                 FAT and exFAT drivers:\n"
     "        ro, rw               read only (as --read-only), or read-write\n"
     "        uid=N, gid=N         owner and group of every entry (default: the\n"
     "                             mounting user's)\n"
     "        umask=OOO            octal permission bits that files and folders\n"
     "                             leave out (default: the mounting process's umask)\n"
     "        fmask=OOO, dmask=OOO the same for files or folders alone\n"
     "        allow_other          let every user use the mount (a user other\n"
     "                             than root needs user_allow_other in\n"
     "                             /etc/fuse.conf)\n"
     "        default_permissions  accepted: the kernel always checks the modes\n"
     "    -f           stay in the foreground instead of returning once mounted\n"
     "\n"
     "    Files show 0777 less fmask, execute bits included, so that programs\n"
     "    can run from the volume; folders 0777 less dmask. A file's read-only\n"
     "    attribute takes its write bits away (a folder's is not shown), and a\n"
     "    read-only mount takes them from everything. The kernel checks every\n"
     "    access against these modes and the owner shown.\n"
     "\n"
     "    A rename moves the entry into another folder as well, in one step.\n"
     "    What FAT and exFAT cannot hold is refused: symbolic and hard links\n"
     "    (EPERM), a file of 4 GiB or more on FAT (EFBIG). Owners\n"
     "    are not stored (chown succeeds and changes nothing). Of the\n"
     "    permissions only a file's owner write bit is stored, as the read-only\n"
     "    attribute; chmod of the other bits succeeds and changes nothing, so\n"
     "    that rsync -a and cp -p go through. exFAT keeps modification times to\n"
     "    10 ms with their zone, FAT to 2 seconds (rsync: --modify-window=1).\n"
     "    The read-only, hidden, system and archive bits show as the extended\n"
     "    attribute user.fat.attributes, the letters A, S, H and R of those\n"
     "    set (getfattr -n user.fat.attributes FILE); setting it (setfattr -v\n"
     "    AR) sets exactly those bits, as trifat attrib does.\n"},
};

// Appended to the main help and to every command's help, so the options every command shares are
// described once.
const char COMMON_TEXT[] =
    "PATHS\n"
    "    IMAGE is an image file or a block device. On a partitioned one (MBR or\n"
    "    GPT) a command works on the partition --partition names, or else on\n"
    "    the first partition that holds a FAT or exFAT volume (failing that,\n"
    "    the first of a FAT or exFAT type). Paths inside the volume are\n"
    "    absolute with / (\\ and a C:\\ prefix are accepted too); names are UTF-8.\n"
    "\n"
    "OPTIONS OF EVERY COMMAND\n"
    "    --partition N   work on partition N of IMAGE (1-based, as sfdisk numbers\n"
    "                    them)\n"
    "    --read-only     open IMAGE for reading only: a change fails and nothing\n"
    "                    is written (info, ls, stat, cat and get always do)\n"
    "    --codepage CP   how bytes of 0x80 and above in 8.3 names read: 936\n"
    "                    (GBK, the default), 437 or 850\n"
    "    --sync          write an image file through to its disk before the\n"
    "                    command ends (a block device always is; without it an\n"
    "                    image is left to the host's cache, as cp leaves files)\n"
    "    --wait SECONDS  how long to wait for another program's lock on IMAGE\n"
    "                    (0 to 65535; default 2)\n"
    "\n"
    "LOCKING\n"
    "    Every command locks IMAGE while it runs: info, ls, stat, cat and get\n"
    "    (and every command given --read-only, and mount -o ro) take a shared\n"
    "    lock, so that readers run together; the others take an exclusive lock.\n"
    "    A command whose lock another program holds waits --wait seconds, then\n"
    "    fails with one line that says whether that program reads or writes\n"
    "    IMAGE. The locks are flock(2) locks (LockFileEx on Windows), which\n"
    "    programs that lock the same way respect.\n"
    "\n"
    "    A block device, or an image file behind a loop device, that the system\n"
    "    serves (a mount of the kernel or of a FUSE driver) is not written: the\n"
    "    line names where it is mounted. A device is opened for writing\n"
    "    exclusively, which fails while the kernel has it mounted.\n"
    "\n"
    "EXIT STATUS\n"
    "    0   success\n"
    "    1   the operation failed; one line on stderr names the path and why\n"
    "    2   usage error; nothing was written\n";

// Exact, case-sensitive match on the name; nullptr for anything not in the table, which callers
// turn into a usage error or the main help.
const Command* find_command(const std::string& name) {
    for (const Command& c : COMMANDS)
        if (name == c.name) return &c;
    return nullptr;
}

// Writes only to the data stream, so `trifat --help | less` works; the caller checks the write
// through finish_output.
void print_main_help() {
    fprintf(data_stream, "NAME\n    trifat - read and write FAT12, FAT16, FAT32 and exFAT images and devices\n\n");
    fprintf(data_stream, "SYNOPSIS\n");
    // One synopsis per table row, in table order, then the fixed line for help and version.
    for (const Command& c : COMMANDS) fprintf(data_stream, "    %s\n", c.synopsis);
    fprintf(data_stream, "    trifat --help | trifat COMMAND --help | trifat --version\n\n");
    fprintf(data_stream, "DESCRIPTION\n"
           "    trifat works on a volume without mounting it and without root;\n"
           "    'trifat mount' serves it as a folder of the host through FUSE.\n\n");
    fprintf(data_stream, "COMMANDS\n");
    // %-8s pads each name to eight columns; the longest names in the table ("format", "attrib")
    // take six, so every summary starts in the same column.
    for (const Command& c : COMMANDS) fprintf(data_stream, "    %-8s%s\n", c.name, c.summary);
    fprintf(data_stream, "\n%s\n", COMMON_TEXT);
    fprintf(data_stream, "ENVIRONMENT\n"
           "    SOURCE_DATE_EPOCH   seconds since 1970 (UTC): every time stamp written\n"
           "                        is that moment; format also derives the serial\n\n");
    fprintf(data_stream, "COMING FROM MTOOLS AND MKFS\n"
           "    mkfs.fat -F 32 -C disk.img 262144     trifat format disk.img --type fat32 --size 256M\n"
           "    mkfs.exfat disk.img                   trifat format disk.img --type exfat\n"
           "    minfo -i disk.img                     trifat info disk.img\n"
           "    mdir -i disk.img ::/dir (-/)          trifat ls disk.img /dir -l (-R)\n"
           "    mcopy -s -m -i disk.img tree ::/      trifat put disk.img -r -p tree /\n"
           "    mcopy -D s|r|o                        trifat put --clash skip|rename|replace\n"
           "    mcopy -m -i disk.img ::/f .           trifat get disk.img -p /f .\n"
           "    mtype -i disk.img ::/f                trifat cat disk.img /f\n"
           "    mmd, mrd, mdel, mdeltree              trifat mkdir, rmdir, rm, rm -r\n"
           "    mren ::/a b, mmove ::/a ::/dir/       trifat mv disk.img /a b, trifat mv disk.img /a /dir/\n"
           "    mattrib -i disk.img +r -/ ::/dir      trifat attrib disk.img +r -R /dir\n"
           "    mlabel -i disk.img ::NAME             trifat label disk.img NAME\n"
           "    fsck.fat -n, fsck.exfat -n            trifat check disk.img\n\n");
    fprintf(data_stream, "EXAMPLES\n"
           "    trifat format disk.img --type fat32 --size 256M\n"
           "    trifat format boot.img --type fat16 --size 32M --cluster-size 2K --label BOOT\n"
           "    trifat format floppy.img --type fat12 --size 1440K --label DOS\n"
           "    trifat label disk.img PHOTOS\n"
           "    trifat put disk.img -r photos /\n"
           "    trifat ls disk.img /photos -l\n"
           "    trifat get disk.img -r -p /photos ./back\n"
           "    trifat mv disk.img /photos/a.jpg /album/\n"
           "    trifat attrib disk.img +r +h -R /system\n"
           "    trifat put disk.img -r --clash rename linux /\n"
           "    trifat check card.img\n"
           "    trifat mount disk.img /mnt/disk        (and fusermount3 -u /mnt/disk)\n"
           "    SOURCE_DATE_EPOCH=0 trifat format boot.img --type fat16 --size 64M --from rootfs\n");
}

// Help for one command: name and summary, synopsis, the details when there are any (cat, mkdir and
// rmdir have none), then the shared text.
void print_command_help(const Command& c) {
    fprintf(data_stream, "NAME\n    trifat %s - %s\n\n", c.name, c.summary);
    fprintf(data_stream, "SYNOPSIS\n    %s\n\n", c.synopsis);
    // details already ends in a newline, so the extra "\n" leaves a blank line before COMMON_TEXT.
    if (c.details[0]) fprintf(data_stream, "DESCRIPTION\n%s\n", c.details);
    fprintf(data_stream, "%s", COMMON_TEXT);
}

// Reads the value of --name VALUE or --name=VALUE; false when missing.
bool option_value(int argc, char** argv, int& i, const char* name, std::string& value, bool& matched) {
    // n is used for the --name=VALUE form, where the character right after the name must be '='.
    size_t n = strlen(name);
    const char* arg = argv[i];
    // Reset on every call so that a match left from an earlier table row cannot leak into this
    // one.
    matched = false;
    // Separate form: the value is the next argument, and i moves past it so the main loop does not
    // read it as an operand or option; "--size 64M" gives "64M" and skips two arguments.
    if (strcmp(arg, name) == 0) {
        matched = true;
        // The only false result: the option is the last argument and has no value after it.
        if (i + 1 >= argc) return false;
        value = argv[++i];
        return true;
    }
    // Joined form: "--size=64M" gives "64M", "--size=" gives an empty value, and "--sizes" does
    // not match because its next character is not '='.
    if (strncmp(arg, name, n) == 0 && arg[n] == '=') {
        matched = true;
        value = arg + n + 1;
        return true;
    }
    // Not this option: true with matched left false, so the caller goes on to the next name of its
    // table.
    return true;
}

// The library's own console lines (a diagnostic of folder listings) would
// mix with the tool's data on standard output: they are dropped.
void drop_library_line(const char*) {}

// A partition number: 1 to 255.
bool parse_partition(const std::string& text, unsigned& out) {
    // At most three digits keeps v at 999 or less, so the sum below cannot overflow before the
    // range check; a sign or space is refused by the digit test.
    if (text.empty() || text.size() > 3) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (unsigned)(c - '0');
    }
    // "0" and "256" are refused; "007" is read as 7.
    if (v == 0 || v > 255) return false;
    out = v;
    return true;
}

// Seconds to wait for another program's lock: 0 to 65535.
bool parse_wait(const std::string& text, unsigned& out) {
    // Five digits keep v at 99999 or less, well inside unsigned; "65536" is refused by the check
    // below, and "0" is accepted.
    if (text.empty() || text.size() > 5) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (unsigned)(c - '0');
    }
    if (v > 65535) return false;
    out = v;
    return true;
}

// Exit status once the data written to standard output has reached it: an
// output that could not be written is a failure.
int finish_output(int status) {
    // Flushes the data stream and checks its error flag, so a write that failed earlier (a full
    // disk, a closed pipe) is caught even though each fprintf went unchecked.
    if ((fflush(data_out()) != 0 || ferror(data_out())) && status == EXIT_OK)
        status = fail("standard output", strerror(errno ? errno : EIO));
    return status;
}

}  // namespace

// Every part of the tool writes its data through this rather than stdout directly.
FILE* data_out() { return data_stream; }

// Prints the message, then the synopsis of the named command, or, for "" and names not in the
// table, every synopsis; always returns EXIT_USAGE (2), and is only called before a command runs.
int usage_error(const std::string& command, const std::string& message) {
    fprintf(stderr, "trifat: %s\n", message.c_str());
    const Command* c = find_command(command);
    if (c) {
        fprintf(stderr, "usage: %s\nTry 'trifat %s --help'.\n", c->synopsis, c->name);
    } else {
        fprintf(stderr, "usage:\n");
        for (const Command& k : COMMANDS) fprintf(stderr, "  %s\n", k.synopsis);
        fprintf(stderr, "Try 'trifat --help'.\n");
    }
    return EXIT_USAGE;
}

}  // namespace tool

// Order of work: arguments are converted and the library's messages silenced, then --version and
// help are answered, then every argument is parsed and checked against the command's row, and only
// then is library state (clock, code page, flushing) set and the command run.
int main(int argc, char** argv) {
    using namespace tool;
    // Both argv and argc are replaced by what host_utf8_arguments returns; everything below reads
    // the converted arguments.
    argv = host_utf8_arguments(argc, argv, &argc);
    // Done before anything is written to standard output, since cat and get - send a file's bytes
    // there.
    host_binary_stdout();
    // Set before any other library call, so no library line can reach standard output.
    fs_set_message_output(drop_library_line);
    // No command at all: usage lists every synopsis, exit status 2.
    if (argc < 2) return usage_error("", "no command given");
    std::string name = argv[1];
    // Taken only as the first argument; a failed flush of the version line gives exit status 1.
    if (name == "--version") {
        fprintf(data_out(), "trifat %s\n", fs_version());
        return fflush(data_out()) == 0 ? EXIT_OK : EXIT_FAILED;
    }
    // "trifat help ls" and "trifat --help ls" show the command's page; a missing or unknown second
    // word falls back to the main help rather than an error.
    if (name == "--help" || name == "-h" || name == "help") {
        if (argc > 2 && find_command(argv[2])) {
            print_command_help(*find_command(argv[2]));
        } else {
            print_main_help();
        }
        return finish_output(EXIT_OK);
    }
    const Command* c = find_command(name);
    // The unknown name is quoted in the message, which is followed by every synopsis.
    if (c == nullptr) return usage_error("", "unknown command '" + name + "'");

    Args a;
    a.command = name;
    // OPT_* bits of every option met; checked against the command's mask only after the loop, so
    // an option the command does not take is refused wherever it appears.
    unsigned seen = 0;
    // The code page is only recorded while parsing and applied after all checks pass, so a usage
    // error leaves the library as it was.
    std::string codepage_set;
    // Set by "--"; from then on every argument is an operand, even one starting with '-'.
    bool options_done = false;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        // An operand is anything after "--", anything not starting with '-', or a lone "-"
        // (shorter than two characters), which get takes as standard output.
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            a.operands.push_back(arg);
            continue;
        }
        // literal_from records how many operands came before "--"; for "attrib img +r -- -x" the
        // operands are img, +r and -x and literal_from is 2, marking -x as a path.
        if (arg == "--") {
            options_done = true;
            a.literal_from = a.operands.size();
            continue;
        }
        // attrib takes mattrib's letters: -r -h -s -a (and combined, -rh)
        // clear bits, -/ walks the tree.
        if (name == "attrib" && arg.find_first_not_of("rhsa", 1) == std::string::npos) {
            a.operands.push_back(arg);
            continue;
        }
        // mattrib's recursion flag; it sets the same bit as -R so the mask check treats both
        // alike.
        if (name == "attrib" && arg == "-/") {
            a.recursive = true;
            seen |= OPT_R;
            continue;
        }
        // Help here stops parsing at once: arguments after it are not checked and nothing runs.
        if (arg == "--help" || arg == "-h") {
            print_command_help(*c);
            return finish_output(EXIT_OK);
        }
        if (arg == "--json") {
            a.json = true;
            seen |= OPT_JSON;
            continue;
        }
        // --read-only and --sync carry no OPT_ bit, so every command accepts them.
        if (arg == "--read-only") {
            a.read_only = true;
            continue;
        }
        if (arg == "--sync") {
            a.sync = true;
            continue;
        }
        // A long option other than those above: it must be one of the valued options in the table,
        // or it is unknown.
        if (arg[1] == '-') {
            bool matched = false;
            // Declared inside the loop, so each starts empty and only the option just matched is
            // checked below; a later --wait replaces an earlier one.
            std::string partition, codepage, wait;
            // Each row names an option, where its value goes and the OPT_ bit it sets; 0 means
            // every command accepts it.
            struct {
                const char* name;
                std::string* value;
                unsigned option;
            } valued[] = {{"--type", &a.type, OPT_FORMAT},     {"--size", &a.size, OPT_FORMAT},
                          {"--from", &a.from, OPT_FORMAT},     {"--serial", &a.serial, OPT_FORMAT},
                          {"--label", &a.label, OPT_FORMAT},   {"--cluster-size", &a.cluster_size, OPT_FORMAT},
                          {"--partition", &partition, 0},      {"--codepage", &codepage, 0},
                          {"--wait", &wait, 0},                {"--clash", &a.clash, OPT_CLASH}};
            // Tries the names in turn until one matches; since a match needs the exact name or the
            // name followed by '=', no name can be taken for a longer one.
            for (auto& v : valued) {
                // The only failure: the option ended the command line with no value after it.
                if (!option_value(argc, argv, i, v.name, *v.value, matched))
                    return usage_error(name, std::string(v.name) + " needs a value");
                if (matched) {
                    seen |= v.option;
                    break;
                }
            }
            // No row matched, for example "--colour": refused with the argument quoted as given.
            if (!matched) return usage_error(name, "unknown option '" + arg + "'");
            // A non-empty value must pass parse_partition; on failure the message quotes the
            // value.
            if (!partition.empty() && !parse_partition(partition, a.partition))
                return usage_error(name, "--partition takes a partition number, 1 or more (not '" + partition + "')");
            if (!wait.empty() && !parse_wait(wait, a.wait_seconds))
                return usage_error(name, "--wait takes a number of seconds, 0 to 65535 (not '" + wait + "')");
            // Only 936, 437 and 850 are accepted; whether the build serves the chosen one is found
            // out after parsing, when it is applied.
            if (!codepage.empty()) {
                if (codepage != "936" && codepage != "437" && codepage != "850")
                    return usage_error(name, "--codepage takes 936, 437 or 850 (not '" + codepage + "')");
                codepage_set = codepage;
            }
            continue;
        }
        // Short flags, which may be combined (-lR).
        for (size_t k = 1; k < arg.size(); k++) {
            char f = arg[k];
            if (f == 'r' || f == 'R') {
                a.recursive = true;
                seen |= OPT_R;
            } else if (f == 'l') {
                a.long_form = true;
                seen |= OPT_L;
            } else if (f == 'p') {
                a.keep_times = true;
                seen |= OPT_P;
            } else if (f == 'f') {
                a.foreground = true;
                seen |= OPT_MOUNT;
            } else if (f == 'o') {
                // -o LIST or -oLIST, as often as wanted.
                std::string value = arg.substr(k + 1);
                if (value.empty()) {
                    if (i + 1 >= argc) return usage_error(name, "-o needs a value");
                    value = argv[++i];
                }
                std::string why;
                // Each -o adds its list into a.mount, so several -o options combine; a bad value
                // is a usage error carrying parse_mount_options' reason.
                if (!parse_mount_options(value, a.mount, why)) return usage_error(name, why);
                seen |= OPT_MOUNT;
                // The characters after 'o' were its value, not more flags, so this argument is
                // finished.
                break;
            } else {
                // Only the offending letter is quoted: "-lz" is refused as "-z".
                return usage_error(name, "unknown option '-" + std::string(1, f) + "'");
            }
        }
    }
    // Any bit met that the command's mask lacks: "ls -p" sets OPT_P (32), which ls's OPT_R | OPT_L
    // | OPT_JSON does not hold, so it is refused with status 2.
    if (seen & ~c->options) return usage_error(name, "an option that '" + name + "' does not take");
    // The counts include IMAGE: put with only IMAGE and one path has 2 operands, below its 3.
    if (a.operands.size() < c->min_operands) return usage_error(name, "missing operands");
    // max_operands 0 means no upper limit (put, get, attrib).
    if (c->max_operands && a.operands.size() > c->max_operands) return usage_error(name, "too many operands");

    int64_t epoch;
    // A set but empty SOURCE_DATE_EPOCH is treated as unset; this check comes after the usage
    // checks, so a bad value gives status 1, not 2.
    if (getenv("SOURCE_DATE_EPOCH") && *getenv("SOURCE_DATE_EPOCH")) {
        if (!serial::source_date_epoch(epoch)) return fail("SOURCE_DATE_EPOCH", "is not a whole number of seconds");
        // From here the library stamps every time it writes with this moment.
        fs_set_clock(epoch);
    }
    // stoi cannot fail here: codepage_set is one of the three digit strings accepted above. A code
    // page the library refuses is a failure, status 1, before the command touches IMAGE.
    if (!codepage_set.empty() && fs_set_oem_codepage((uint16_t)std::stoi(codepage_set)) != FS_OK)
        return fail("--codepage " + codepage_set, "this build of trifat does not serve that code page");
    // A block device is flushed once, when the command ends (a stick may be
    // pulled right after); an image file is left to the host's cache, as cp
    // leaves a file, unless --sync asks for it to reach the disk.
    fs_set_flushing(0, a.sync ? 1 : 0);
    // The command's status passes through finish_output, so output that never reached standard
    // output turns a success into status 1.
    return finish_output(c->run(a));
}
