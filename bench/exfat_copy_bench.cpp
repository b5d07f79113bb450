// Copies a large file into an exFAT image and back out with trifat, and the
// same bytes with dd (raw speed of the medium) and with exfat-fuse (cp onto
// and off its mount point, on a loop device), in one run.
//
//   exfat_copy_bench [--mib N] [--dir DIR]
//
// Targets: within 1.3x of dd both ways, faster than exfat-fuse, and a peak
// resident size under 16 MiB whatever the file size.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/fs.h"
#include "disk/types.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Writes back what earlier phases left dirty, so that no phase pays for
// another's writeback.
void settle() { sync(); }

double shell_seconds(const std::string& cmd) {
    settle();
    auto t = Clock::now();
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", cmd.c_str());
        exit(1);
    }
    return seconds_since(t);
}

int shell(const std::string& cmd) { return system(cmd.c_str()); }

long peak_rss_kib() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Makes an empty file in the root.
bool make_file(const char16_t* name) {
    std::u16string path = u"C:\\" + std::u16string(name);
    return fs_create_file((const uint16_t*)path.c_str()) == FS_OK;
}

u8 piece[1u << 20];

}  // namespace

int main(int argc, char** argv) {
    unsigned mib = 256;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--mib")) mib = (unsigned)atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    const std::string img = dir + "/trifat-exbench.img", src = dir + "/trifat-exbench.src",
                      out = dir + "/trifat-exbench.out", mnt = dir + "/trifat-exbench.mnt";
    const unsigned image_mib = mib * 2 + 64;
    const u32 sectors = image_mib * 2048u;
    const std::string fresh_image = "rm -f " + img + " && truncate -s " + std::to_string(image_mib) + "M " + img;

    shell_seconds("head -c " + std::to_string(mib) + "M /dev/urandom > " + src);
    shell_seconds(fresh_image);

    // trifat: copy in.
    if (fs_attach(0, img.c_str(), 0) != FS_OK || fs_format('C', FS_KIND_EXFAT, sectors) != FS_OK) return 1;
    fs_mount_all();
    const char16_t* name = u"BENCH.BIN";
    settle();
    auto t = Clock::now();
    if (!make_file(name)) return 1;
    u8 h = fs_open((const uint16_t*)u"C:\\BENCH.BIN");
    FILE* in = fopen(src.c_str(), "rb");
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, in)) > 0)
        if (fs_write(h, piece, (u32)n) != n) return 1;
    fclose(in);
    if (fs_close(h) != FS_OK) return 1;
    double trifat_in = seconds_since(t);

    // trifat: copy out.
    settle();
    t = Clock::now();
    h = fs_open((const uint16_t*)u"C:\\BENCH.BIN");
    FILE* o = fopen(out.c_str(), "wb");
    u32 got;
    while ((got = fs_read(h, piece, sizeof piece)) > 0 && got <= sizeof piece) fwrite(piece, 1, got, o);
    fclose(o);
    fs_release(h);
    double trifat_out = seconds_since(t);
    fs_detach(0);
    if (shell("cmp -s " + src + " " + out) != 0) {
        fprintf(stderr, "trifat copy differs from the source\n");
        return 1;
    }
    long rss = peak_rss_kib();
    bool clean = shell("PATH=$PATH:/usr/sbin:/sbin fsck.exfat -n " + img + " >/dev/null 2>&1") == 0;

    // dd: the same bytes into and out of a fresh image, at the heap. Every
    // contender starts from a new sparse image, so each pays the same for
    // the host's block allocation.
    std::string m = std::to_string(mib);
    shell_seconds(fresh_image);
    double dd_in = shell_seconds("dd if=" + src + " of=" + img + " bs=1M seek=32 conv=notrunc status=none");
    double dd_out = shell_seconds("dd if=" + img + " of=" + out + " bs=1M skip=32 count=" + m + " status=none");

    // exfat-fuse on a fresh volume of the same size, made by mkfs.exfat with
    // the same cluster size.
    double fuse_in = -1, fuse_out = -1;
    bool fuse = geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 &&
                shell("PATH=$PATH:/usr/sbin:/sbin command -v mount.exfat-fuse >/dev/null") == 0;
    if (fuse) {
        shell_seconds(fresh_image);
        shell_seconds("PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -c 32K " + img + " >/dev/null");
        std::string dev_file = dir + "/trifat-exbench.dev";
        shell_seconds("mkdir -p " + mnt + " && losetup -f --show " + img + " > " + dev_file);
        std::string dev = "$(cat " + dev_file + ")";
        shell_seconds("PATH=$PATH:/usr/sbin:/sbin mount.exfat-fuse " + dev + " " + mnt);
        fuse_in = shell_seconds("cp " + src + " " + mnt + "/BENCH.BIN && sync");
        // Cold cache for the copy out: remount.
        shell_seconds("umount " + mnt + " && PATH=$PATH:/usr/sbin:/sbin mount.exfat-fuse " + dev + " " + mnt);
        fuse_out = shell_seconds("cp " + mnt + "/BENCH.BIN " + out);
        shell("umount " + mnt + "; losetup -d " + dev + "; rmdir " + mnt + "; rm -f " + dev_file);
    }

    printf("exFAT copy of %u MiB   in (s)   out (s)\n", mib);
    printf("trifat            %8.3f  %8.3f\n", trifat_in, trifat_out);
    printf("dd                %8.3f  %8.3f\n", dd_in, dd_out);
    if (fuse) {
        printf("exfat-fuse        %8.3f  %8.3f\n", fuse_in, fuse_out);
    } else {
        printf("exfat-fuse        skipped (needs root, /dev/fuse and exfat-fuse)\n");
    }
    printf("trifat / dd       %8.2f  %8.2f   (target <= 1.30)\n", trifat_in / dd_in, trifat_out / dd_out);
    if (fuse)
        printf("trifat / fuse     %8.2f  %8.2f   (target < 1.00)\n", trifat_in / fuse_in, trifat_out / fuse_out);
    printf("peak resident size: %.1f MiB (target < 16 MiB)\n", rss / 1024.0);
    printf("fsck.exfat after the trifat copy: %s\n", clean ? "clean" : "NOT CLEAN");
    unlink(img.c_str());
    unlink(src.c_str());
    unlink(out.c_str());
    return clean ? 0 : 1;
}
