/* A C caller whose own globals carry the names of the library's records and
 * tables, with types of its own. It formats the image given as its argument
 * as exFAT, writes a file, scribbles over its globals while the file is open,
 * reads the file back and prints "own names ok": the library's records are
 * its own, and so are the caller's. */
#include <stdio.h>
#include <string.h>
#include <trifat/fs.h>

int geometry = 7;
double CORE[3] = {1.5, 2.5, 3.5};
char open_files[64] = "the caller's own open files";
long current_disk = -5;
int FAT_ENGINE = 11;
int EXFAT_ENGINE = 12;
short gbk_table[4] = {1, 2, 3, 4};
int gbk_unicode_index = 13;
int oem_cp437_high = 14;
int oem_cp850_high = 15;
int upcase_table_compressed = 16;

static int initial_values(void) {
    return geometry == 7 && CORE[2] == 3.5 && strcmp(open_files, "the caller's own open files") == 0 &&
           current_disk == -5 && FAT_ENGINE == 11 && EXFAT_ENGINE == 12 && gbk_table[3] == 4 &&
           gbk_unicode_index == 13 && oem_cp437_high == 14 && oem_cp850_high == 15 && upcase_table_compressed == 16;
}

static void scribble(void) {
    memset(CORE, 0x5A, sizeof CORE);
    memset(open_files, 0x5A, sizeof open_files);
    memset(gbk_table, 0x5A, sizeof gbk_table);
    geometry = FAT_ENGINE = EXFAT_ENGINE = gbk_unicode_index = -1;
    oem_cp437_high = oem_cp850_high = upcase_table_compressed = -1;
    current_disk = -1;
}

static int scribbled(void) {
    const unsigned char* bytes[] = {(const unsigned char*)CORE, (const unsigned char*)open_files,
                                    (const unsigned char*)gbk_table};
    const size_t sizes[] = {sizeof CORE, sizeof open_files, sizeof gbk_table};
    size_t a, i;
    for (a = 0; a < 3; a++)
        for (i = 0; i < sizes[a]; i++)
            if (bytes[a][i] != 0x5A) return 0;
    return geometry == -1 && FAT_ENGINE == -1 && EXFAT_ENGINE == -1 && gbk_unicode_index == -1 &&
           oem_cp437_high == -1 && oem_cp850_high == -1 && upcase_table_compressed == -1 && current_disk == -1;
}

static const uint16_t path[] = {'C', ':', '\\', 'O', 'W', 'N', '.', 'T', 'X', 'T', 0};

int main(int argc, char** argv) {
    static char text[5000], back[5000];
    FileHandle h;
    size_t i;
    for (i = 0; i < sizeof text; i++) text[i] = (char)('a' + i % 23);
    if (argc != 2) return 2;
    if (fs_attach(0, argv[1], 0) != FS_OK) return 3;
    if (fs_format('C', FS_KIND_EXFAT, 140000) != FS_OK) return 4;
    fs_mount_all();
    if (fs_create_file(path) != FS_OK) return 5;
    h = fs_open(path);
    if (h > 3) return 6;
    if (fs_write(h, text, 1000) != 1000) return 7;
    if (!initial_values()) return 8;
    /* Every byte of the caller's globals changes while the library holds an
     * open file and its buffer. */
    scribble();
    if (fs_write(h, text + 1000, sizeof text - 1000) != sizeof text - 1000 || fs_close(h) != FS_OK) return 9;
    fs_mount_all();
    h = fs_open(path);
    if (h > 3) return 10;
    if (fs_read(h, back, sizeof back) != sizeof back || memcmp(back, text, sizeof text) != 0) return 11;
    fs_release(h);
    if (fs_detach(0) != FS_OK) return 12;
    if (!scribbled()) return 13;
    printf("own names ok\n");
    return 0;
}
