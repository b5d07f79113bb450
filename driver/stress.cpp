// trifat-stress: formats a drive, copies a host file in, walks the volume,
// copies everything back out and compares, cycle after cycle.
//
// Without options it asks for the drive letter and the capacity on the
// console and runs until the comparison fails or the source is missing.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/fs.h"
#include "disk/core.h"
#include "disk/platform.h"
#include "driver/drive_dialogue.h"
#include "tools/host.h"
#include "names/names.h"
#include "tools/serial.h"

namespace {

constexpr u32 PIECE = 1u << 20;

// Large buffers live outside the stack.
u8 piece_buffer[PIECE];
u8 copy_buffer[PIECE];
u8 compare_a[PIECE];
u8 compare_b[PIECE];
u16 dest_path[1001];
u16 entry_name[FOLDER_TEXT_UNITS * 2];

struct Options {
    const char* device = nullptr;
    long long capacity = -1;
    long long cycles = -1;  // endless
    const char* source = "readed.rar";
    u8 kind = FS_KIND_FAT32;
    bool any = false;       // some option was given: nobody is asked anything
};

const char USAGE[] =
    "usage: trifat-stress [--device PATH] [--capacity SECTORS] [--cycles N]\n"
    "                     [--source FILE] [--kind fat32|fat16|exfat|fat12]\n";

const char HELP[] =
    "\n"
    "Formats the drive, copies FILE in, walks the volume, copies every file back\n"
    "out into the current folder and compares, cycle after cycle, until the\n"
    "comparison fails, the source is missing, or N cycles are done.\n"
    "\n"
    "  --device PATH       the block device or image file to format (without it,\n"
    "                      the drive letter is asked for)\n"
    "  --capacity SECTORS  volume size in 512-byte sectors (default: the whole\n"
    "                      device; asked for without --device)\n"
    "  --cycles N          stop after N cycles, N at least 1 (default: endless)\n"
    "  --source FILE       the file copied in (default: readed.rar)\n"
    "  --kind KIND         fat32 (the default), fat16, exfat or fat12\n"
    "  --help              this text\n"
    "  --version           the version of the program\n";

[[noreturn]] void usage_error(const std::string& message) {
    fprintf(stderr, "trifat-stress: %s\n%s", message.c_str(), USAGE);
    exit(2);
}

bool parse_number(const char* text, long long& out) {
    char* end;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno || end == text || *end || v < 0) return false;
    out = v;
    return true;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--version") {
            printf("trifat-stress %s\n", fs_version());
            exit(0);
        }
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            fputs(HELP, stdout);
            exit(0);
        }
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        o.any = true;
        if (a == "--device") {
            o.device = value();
        } else if (a == "--capacity") {
            const char* v = value();
            if (!parse_number(v, o.capacity) || o.capacity == 0 || o.capacity > 0xFFFFFFFFll)
                usage_error(std::string("--capacity takes a number of sectors, 1 to 4294967295 (not '") + v + "')");
        } else if (a == "--cycles") {
            const char* v = value();
            if (!parse_number(v, o.cycles) || o.cycles == 0)
                usage_error(std::string("--cycles takes a number of cycles, 1 or more (not '") + v + "')");
        } else if (a == "--source") {
            o.source = value();
        } else if (a == "--kind") {
            std::string k = value();
            if (k == "fat32")
                o.kind = FS_KIND_FAT32;
            else if (k == "fat16")
                o.kind = FS_KIND_FAT16;
            else if (k == "exfat")
                o.kind = FS_KIND_EXFAT;
            else if (k == "fat12")
                o.kind = FS_KIND_FAT12;
            else
                usage_error("--kind takes fat32, fat16, exfat or fat12 (not '" + k + "')");
        } else {
            usage_error("unknown option '" + a + "'");
        }
    }
    return o;
}

// Opens the source for the copy-in; when it cannot be read, says why and
// returns null.
FILE* open_source(const char* source) {
    switch (plat_path_kind(source)) {
        case PLAT_PATH_MISSING:
            console_printf("\n找不到源文件 %s,停止\n", source);
            return nullptr;
        case PLAT_PATH_FOLDER:
            console_printf("\n源文件 %s 是一个文件夹,不是文件,停止\n", source);
            return nullptr;
        case PLAT_PATH_OTHER:
            console_printf("\n源文件 %s 不是普通文件,停止\n", source);
            return nullptr;
        case PLAT_PATH_FILE:
            break;
    }
    FILE* f = plat_fopen(source, "rb");
    if (f == nullptr) console_printf("\n无法读取源文件 %s (%s),停止\n", source, strerror(errno));
    return f;
}

// Why a format failed, for the stop message.
void report_format_failure(u8 result, long long capacity, u8 kind) {
    u64 held = fs_medium_sectors(0);
    if (held == 0)
        console_print("\n格式化失败: 磁盘没有打开,停止\n");
    else if (result == FS_BAD_CAPACITY && (u64)capacity > held)
        console_printf("\n格式化失败: 容量 %lld 个扇区大于磁盘的 %llu 个扇区,停止\n", capacity, (unsigned long long)held);
    else if (result == FS_BAD_CAPACITY && kind == FS_KIND_FAT16)
        console_printf("\n格式化失败: %lld 个扇区放不下 FAT16 卷 (FAT16 需要 128 MiB 到 2 GiB),停止\n", capacity);
    else if (result == FS_BAD_CAPACITY && kind == FS_KIND_FAT12)
        console_printf("\n格式化失败: %lld 个扇区放不下 FAT12 卷 (FAT12 需要 11 到 523007 个扇区),停止\n", capacity);
    else if (result == FS_BAD_CAPACITY && kind == FS_KIND_EXFAT)
        console_printf("\n格式化失败: %lld 个扇区放不下 exFAT 卷,停止\n", capacity);
    else if (result == FS_BAD_CAPACITY)
        console_printf("\n格式化失败: %lld 个扇区放不下 FAT32 卷 (FAT32 至少需要 65 MiB),停止\n", capacity);
    else if (result == FS_READ_ONLY)
        console_print("\n格式化失败: 磁盘是只读的,停止\n");
    else
        console_printf("\n格式化失败: 结果代码 %u,停止\n", (unsigned)result);
}

// The host name of a walked path: the text after "c:\", with the volume's
// backslashes as the host's separators. A name can hold nothing that leads
// outside the current folder: '/' inside a name and "." / ".." components
// are replaced.
std::string host_name(const u16* path) {
    char text[FOLDER_TEXT_UNITS * 4 * 2];
    if (utf16_to_utf8(path + 3, text, sizeof text) < 0) return "";
    std::string out, part;
    auto flush = [&]() {
        if (part == "." || part == "..") part = "_";
        out += part;
        part.clear();
    };
    for (const char* c = text; *c; c++) {
        if (*c == '\\') {
            flush();
            out += '/';
        } else {
            part += *c == '/' ? '_' : *c;
        }
    }
    flush();
    return out;
}

// Copies one walked file back out to the host.
void copy_out(const u16* path, u32& mb_count) {
    std::string name = host_name(path);
    intptr_t host = plat_file_create(name.c_str());
    u8 r = fs_open(path);
    if (r < 4) {
        u32 n;
        do {
            n = fs_read(r, copy_buffer, PIECE);
            if (n > PIECE) n = 0;  // a code, not a count
            mb_count++;
            console_printf("\nread complete %uMB", mb_count);
            if (host >= 0 && n) plat_file_write(host, copy_buffer, n);
        } while (n == PIECE);
        fs_release(r);
    } else {
        console_print("Openfile failed!");
    }
    plat_file_close(host);
}

// Compares the copy with the source; true when they are equal, byte for byte
// and in length.
bool compare(const char* source) {
    FILE* copy = plat_fopen("usb_dest_file.rar", "rb");
    FILE* src = plat_fopen(source, "rb");
    if (!copy || !src) {
        console_printf("\n无法打开比较文件 %s,停止\n", !copy ? "usb_dest_file.rar" : source);
        exit(1);
    }
    bool equal = true;
    for (;;) {
        size_t n = fread(compare_a, 1, PIECE, copy);
        size_t m = fread(compare_b, 1, PIECE, src);
        if (n != m || memcmp(compare_a, compare_b, n) != 0) {
            equal = false;
            break;
        }
        if (n != PIECE) break;
    }
    fclose(copy);
    fclose(src);
    return equal;
}

}  // namespace

int main(int argc, char** argv) {
    argv = tool::host_utf8_arguments(argc, argv, &argc);
    Options opt = parse_options(argc, argv);

    console_print("\n\n");
    if (opt.device) {
        // The lock keeps other programs that lock the medium (the image
        // tool, its mount) off it while it is formatted again and again.
        if (u8 r = fs_attach(0, opt.device, FS_ATTACH_LOCK_EXCLUSIVE | FS_ATTACH_LOCK_WAIT(2)); r != FS_OK) {
            char line[512];
            disk_open_failure_text(opt.device, r, line, sizeof line);
            console_print(line);
            fputs("\n", stdout);
            return 1;
        }
    } else {
        open_drive_dialogue();
    }
    // A capacity runs to 2^32 - 1 sectors, more than a long holds on Windows.
    long long capacity;
    if (opt.capacity >= 0) {
        capacity = opt.capacity;
    } else if (opt.device) {
        u64 sectors = fs_medium_sectors(0);
        capacity = (long long)(sectors > 0xFFFFFFFFull ? 0xFFFFFFFFull : sectors);
    } else {
        console_print("请输入磁盘的容量:");
        fflush(stdout);
        if (scanf("%lld", &capacity) != 1 || capacity <= 0 || (unsigned long long)capacity > 0xFFFFFFFFull) {
            console_print("\n容量应是一个扇区数 (1 到 4294967295),停止\n");
            return 1;
        }
    }

    u32 run_count = 0;
    for (;;) {
        // The source is looked at before the drive is formatted: a run that
        // cannot copy anything erases nothing.
        FILE* src = open_source(opt.source);
        if (!src) return 1;

        console_print("\n开始格式化");
        fs_set_format_serial(serial::for_new_volume());
        if (u8 r = fs_format('C', opt.kind, (u32)capacity); r != FS_OK) {
            fclose(src);
            report_format_failure(r, capacity, opt.kind);
            return 1;
        }
        fs_mount_all();

        path_to_unicode("usb_dest_file.rar", dest_path);
        fs_create_file(dest_path);
        u8 h = fs_open(dest_path);

        u32 mb_count = 0;
        if (h < 4) {
            console_printf("\nOpen File %s successfully", "usb_dest_file.rar");
            for (;;) {
                mb_count++;
                console_printf("\nwrite complete %uMB", mb_count);
                size_t n = fread(piece_buffer, 1, PIECE, src);
                u32 w = fs_write(h, piece_buffer, (u32)n);
                if (w == FS_NO_ROOM || n < PIECE) break;
            }
            fs_close(h);
        }
        fclose(src);

        console_print("\n读取文件:usb_dest_file.rar\n");
        mb_count = 0;
        u8 first = 0, attr = 0;
        for (;;) {
            u8 r = fs_read_dir(0, entry_name, first, &attr);
            first = 1;
            char shown[FOLDER_TEXT_UNITS * 8];
            // An entry whose path passes the limit cannot be opened: it is
            // named, and the walk goes on after it.
            if (r == FS_PATH_TOO_LONG) {
                console_printf("\n路径过长,跳过: %s", unicode_for_console(entry_name, shown, sizeof shown));
                continue;
            }
            // A damaged entry (a folder whose chain is cut or loops) is named
            // and passed over.
            if (r == FS_DAMAGED) {
                console_printf("\n卷已损坏,跳过: %s", unicode_for_console(entry_name, shown, sizeof shown));
                continue;
            }
            if (r != FS_OK) break;
            // A GBK console keeps its own limits: a path it cannot show is
            // said to be so, and copied all the same.
            if (console_can_show_path(entry_name))
                console_printf("\nreaded entry=%s Attr = %x", unicode_for_console(entry_name, shown, sizeof shown), attr);
            else
                console_printf("\nreaded entry=(路径无法在 GBK 控制台显示: 含 GBK 没有的字符或超过 %u 字节) Attr = %x",
                               (unsigned)CONSOLE_GBK_PATH_BYTES, attr);
            if (attr & 0x10)
                plat_make_folder(host_name(entry_name).c_str());
            else
                copy_out(entry_name, mb_count);
        }

        if (!compare(opt.source)) {
            console_print("数据检测试错误,停止");
            fflush(stdout);
            // Someone at the console presses keys to end the run; a run with
            // options, or with input that is no terminal, ends at once.
            if (!opt.any && plat_input_is_terminal()) {
                char c;
                for (int i = 0; i < 4; i++)
                    if (scanf("%c", &c) != 1) break;
            }
            return 1;
        }
        console_print("数据对比成功");
        run_count++;
        console_printf("\n运行计数=%u", run_count);
        if (opt.cycles >= 0 && run_count >= (u64)opt.cycles) {
            console_print("\n");
            // Synced, and marked cleanly detached.
            fs_detach(0);
            return 0;
        }
    }
}
