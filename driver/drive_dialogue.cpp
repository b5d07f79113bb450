// The drive-letter dialogue of the stress driver: asks which drive to
// format and attaches its device (or image) to disk 0.
#include "driver/drive_dialogue.h"

#include <cstdio>
#include <cstdlib>

#include "api/fs.h"
#include "disk/core.h"
#include "disk/platform.h"
#include "names/names.h"

void open_drive_dialogue() {
    char device[260];
    char letter = 'Z';
    console_print("请确认正确输入盘符,因为要做格式化,\n目标盘数据将丢失!!!\n");
    console_print("请输入磁盘号,默认为 Z:");
    fflush(stdout);
    int c = getchar();
    if (c != EOF && c != '\n') {
        // "z" names drive Z as "Z" does; the rest of the line ("Z:" as the
        // prompt shows it) is not part of the letter.
        letter = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : (char)c;
        while (c != EOF && c != '\n') c = getchar();
    }

    // TRIFAT_DRIVE_<letter> names the letter's device or image; without it
    // the letter names the drive itself (an image file where drives have no
    // letters).
    char var[] = "TRIFAT_DRIVE_?";
    var[sizeof var - 2] = letter;
    const char* named = getenv(var);
    if (named && *named)
        snprintf(device, sizeof device, "%s", named);
    else
        plat_drive_path(letter, device, sizeof device);

    // The lock keeps other programs that lock the medium (the image tool,
    // its mount) off it while it is formatted again and again.
    if (u8 r = fs_attach(0, device, FS_ATTACH_LOCK_EXCLUSIVE | FS_ATTACH_LOCK_WAIT(2)); r != FS_OK) {
        char line[512];
        disk_open_failure_text(device, r, line, sizeof line);
        console_print(line);
        console_print("\n");
        // The pause lets someone at the console read the message; with input
        // from a pipe or a file there is nobody to press a key.
        if (plat_input_is_terminal()) {
            char a, b;
            if (scanf("%c", &a) == 1) (void)!scanf("%c", &b);
        }
    }
}
