// Copies a large file into a FAT32 image and back out with trifat, and the
// same bytes with dd (raw speed of the medium) and with mcopy, in one run.
//
//   copy_bench [--mib N] [--dir DIR]
//
// Targets: within 1.3x of dd both ways, faster than mcopy, and a peak
// resident size under 16 MiB whatever the file size.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

long peak_rss_kib() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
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
    const std::string img = dir + "/trifat-bench.img", src = dir + "/trifat-bench.src",
                      out = dir + "/trifat-bench.out";
    const unsigned image_mib = mib * 2 + 64;
    const u32 sectors = image_mib * 2048u;

    shell_seconds("head -c " + std::to_string(mib) + "M /dev/urandom > " + src);
    shell_seconds("rm -f " + img + " && truncate -s " + std::to_string(image_mib) + "M " + img);

    // trifat: copy in.
    if (fs_attach(0, img.c_str(), 0) != FS_OK || fs_format('C', FS_KIND_FAT32, sectors) != FS_OK) return 1;
    fs_mount_all();
    const char16_t* name = u"C:\\BENCH.BIN";
    settle();
    auto t = Clock::now();
    fs_create_file((const uint16_t*)name);
    u8 h = fs_open((const uint16_t*)name);
    FILE* in = fopen(src.c_str(), "rb");
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, in)) > 0)
        if (fs_write(h, piece, (u32)n) != n) return 1;
    fclose(in);
    fs_close(h);
    double trifat_in = seconds_since(t);

    // trifat: copy out.
    settle();
    t = Clock::now();
    h = fs_open((const uint16_t*)name);
    FILE* o = fopen(out.c_str(), "wb");
    u32 got;
    while ((got = fs_read(h, piece, sizeof piece)) > 0 && got <= sizeof piece) fwrite(piece, 1, got, o);
    fclose(o);
    fs_release(h);
    double trifat_out = seconds_since(t);
    fs_detach(0);
    if (system(("cmp -s " + src + " " + out).c_str()) != 0) {
        fprintf(stderr, "trifat copy differs from the source\n");
        return 1;
    }
    long rss = peak_rss_kib();

    // dd: the same bytes into and out of a fresh image of the same kind, at
    // the data region. Every contender starts from a new sparse image, so
    // each pays the same for the host's block allocation.
    std::string m = std::to_string(mib);
    shell_seconds("rm -f " + img + " && truncate -s " + std::to_string(image_mib) + "M " + img);
    double dd_in = shell_seconds("dd if=" + src + " of=" + img + " bs=1M seek=32 conv=notrunc status=none");
    double dd_out = shell_seconds("dd if=" + img + " of=" + out + " bs=1M skip=32 count=" + m + " status=none");

    // mcopy on a fresh volume of the same size.
    shell_seconds("rm -f " + img + " && truncate -s " + std::to_string(image_mib) + "M " + img);
    shell_seconds("mkfs.fat -F 32 " + img + " >/dev/null");
    double mc_in = shell_seconds("mcopy -i " + img + " " + src + " ::/BENCH.BIN");
    double mc_out = shell_seconds("mcopy -n -i " + img + " ::/BENCH.BIN " + out);

    printf("copy of %u MiB        in (s)   out (s)\n", mib);
    printf("trifat            %8.3f  %8.3f\n", trifat_in, trifat_out);
    printf("dd                %8.3f  %8.3f\n", dd_in, dd_out);
    printf("mcopy             %8.3f  %8.3f\n", mc_in, mc_out);
    printf("trifat / dd       %8.2f  %8.2f   (target <= 1.30)\n", trifat_in / dd_in, trifat_out / dd_out);
    printf("trifat / mcopy    %8.2f  %8.2f   (target < 1.00)\n", trifat_in / mc_in, trifat_out / mc_out);
    printf("peak resident size: %.1f MiB (target < 16 MiB)\n", rss / 1024.0);
    unlink(img.c_str());
    unlink(src.c_str());
    unlink(out.c_str());
    return 0;
}
