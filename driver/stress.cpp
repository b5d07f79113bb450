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
#include "names/names.h"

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
};

void usage() {
    fputs("usage: trifat-stress [--device PATH] [--capacity SECTORS] [--cycles N]\n"
          "                     [--source FILE] [--kind fat32|fat16|exfat]\n",
          stderr);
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
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--device") {
            o.device = value();
        } else if (a == "--capacity") {
            if (!parse_number(value(), o.capacity) || o.capacity > 0xFFFFFFFFll) usage();
        } else if (a == "--cycles") {
            if (!parse_number(value(), o.cycles)) usage();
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
            else
                usage();
        } else {
            usage();
        }
    }
    return o;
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
    FILE* copy = fopen("usb_dest_file.rar", "rb");
    FILE* src = fopen(source, "rb");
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
    Options opt = parse_options(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    console_print("\n\n");
    if (opt.device) {
        if (disk_attach(0, opt.device) != 0) {
            console_print("打开磁盘失败");
            fputs("\n", stdout);
            return 1;
        }
    } else {
        disk_open();
    }
    long capacity;
    if (opt.capacity >= 0) {
        capacity = (long)opt.capacity;
    } else if (opt.device) {
        u64 sectors = disk_sector_count(0);
        capacity = (long)(sectors > 0xFFFFFFFFull ? 0xFFFFFFFFull : sectors);
    } else {
        console_print("请输入磁盘的容量:");
        fflush(stdout);
        if (scanf("%ld", &capacity) != 1) return 1;
    }

    u32 run_count = 0;
    for (;;) {
        console_print("\n开始格式化");
        if (fs_format('C', opt.kind, (u32)capacity) != FS_OK) {
            console_print("\n格式化失败,停止\n");
            return 1;
        }
        fs_mount_all();

        path_to_unicode("usb_dest_file.rar", dest_path);
        fs_create_file(dest_path);
        u8 h = fs_open(dest_path);

        u32 mb_count = 0;
        FILE* src = fopen(opt.source, "rb");
        if (!src) return 1;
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
        while (fs_read_dir(0, entry_name, first, &attr) == FS_OK) {
            char shown[FOLDER_TEXT_UNITS * 8];
            console_printf("\nreaded entry=%s Attr = %x", unicode_for_console(entry_name, shown, sizeof shown), attr);
            first = 1;
            if (attr & 0x10)
                plat_make_folder(host_name(entry_name).c_str());
            else
                copy_out(entry_name, mb_count);
        }

        if (!compare(opt.source)) {
            console_print("数据检测试错误,停止");
            fflush(stdout);
            char c;
            for (int i = 0; i < 4; i++)
                if (scanf("%c", &c) != 1) break;
            return 1;
        }
        console_print("数据对比成功");
        run_count++;
        console_printf("\n运行计数=%u", run_count);
        if (opt.cycles >= 0 && run_count >= (u64)opt.cycles) {
            console_print("\n");
            return 0;
        }
    }
}
