/* A C caller of the library: formats an image given as its argument, writes
 * a file, reads it back, lengthens it and reads its details through the
 * 64-bit calls, and prints "VERSION ok". */
#include <stdio.h>
#include <string.h>
#include <trifat/fs.h>

static const uint16_t path[] = {'C', ':', '\\', 'H', 'E', 'L', 'L', 'O', '.', 'T', 'X', 'T', 0};

int main(int argc, char** argv) {
    static const char text[] = "hello from C";
    char back[sizeof text];
    uint32_t sectors = 140000;
    FileHandle h;
    if (argc != 2) return 2;
    if (strcmp(fs_version(), TRIFAT_VERSION) != 0) return 3;
    if (fs_attach(0, argv[1], 0) != FS_OK) return 4;
    if (fs_format('C', FS_KIND_FAT32, sectors) != FS_OK) return 5;
    fs_mount_all();
    if (fs_create_file(path) != FS_OK) return 6;
    h = fs_open(path);
    if (h > 3) return 7;
    if (fs_write(h, text, sizeof text) != sizeof text || fs_close(h) != FS_OK) return 8;
    h = fs_open(path);
    if (h > 3) return 9;
    if (fs_read(h, back, sizeof back) != sizeof back || memcmp(back, text, sizeof text) != 0) return 10;
    fs_release(h);
    {
        uint64_t position = 0, size = 0;
        FsEntryDetails details = FS_ENTRY_DETAILS_INIT;
        h = fs_open(path);
        if (h > 3) return 12;
        if (fs_truncate64(h, 100000) != FS_OK || fs_seek64(h, -5, 2) != FS_OK) return 13;
        if (fs_tell64(h, &position) != FS_OK || position != 99995) return 14;
        if (fs_size64(h, &size) != FS_OK || size != 100000) return 15;
        if (fs_close(h) != FS_OK) return 16;
        if (fs_set_times_ns(path, 1, 1700000001, 250000000) != FS_OK) return 17;
        if (fs_file_details(path, 1, &details) != FS_OK || details.size != 100000) return 18;
        /* FAT keeps its times to 2 seconds, in local time. */
        if (details.modified.zone_known != 0 || details.modified.nanoseconds != 0) return 19;
    }
    if (fs_detach(0) != FS_OK) return 11;
    printf("%s ok\n", fs_version());
    return 0;
}
