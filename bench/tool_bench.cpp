// The image tool against the host's own file system and the peer tools, side
// by side in one run, on FAT32, FAT16 and exFAT. Every comparison is made in
// pairs: the tool's command and the peer's run in turn, each from the same
// starting point with the page cache warm for both, and a row shows the
// median of the pairs' ratios (and the median time of each side). A
// machine shared with other work slows one run now and then; a median of
// pairs is not moved by one lucky or unlucky run as a fastest round is.
//
//   put -r / ls -l / rm -r of a folder of N (and 10 N) files with
//       25-character names against cp -r / ls -l / rm -r of the same folder
//       on the host, and once against mcopy -s for the 2,000-file FAT case
//       and exfat-fuse through a loop mount for exFAT, where root may mount;
//   a real source tree (--tree DIR; scripts/bench unpacks the Linux 6.1
//       sources of Debian's linux-source-6.1 for it): put -r, get -r,
//       ls -R -l, rm -r and format --from on a 4 GiB image against the
//       host's cp -r, cp -r, ls -lR, rm -r and cp -r of the same tree;
//       FAT16 takes the part of it that fits 2 GiB (all but drivers/). Each
//       round trip is checked: fsck after every write, diff -r of what get -r
//       copied out. Peers on a part of the tree in the same run: mcopy -s of
//       block/ for FAT, exfat-fuse's cp -r of fs/ for exFAT;
//   put and get of a large file against dd (plain dd for image files left
//       to the host's cache, dd conv=fsync against put --sync), each side
//       starting from a copy of the same formatted image;
//   creating N and 2N files in one folder through the File API alone, whose
//       times may at most double;
//   trifat mount (as root, with FUSE): cp of the large file onto the mount
//       against dd conv=fsync (the mount syncs the image when it ends), the
//       tree's cp -r in, find -ls, cp -r out and rm -r against the host's
//       cp -r, find -ls, cp -r and rm -r, and cp of the file and cp -r of N
//       files against the other FUSE programs of each kind on the same image
//       (fusefat for FAT, exfat-fuse for exFAT, both through a loop device);
//   the FUSE floor (as root, with FUSE): the tree's cp -r in and out
//       through fuse_floor, a FUSE program that stores nothing, against the
//       host's cp -r: what the kernel's requests cost on their own.
//
//   tool_bench [--files N] [--mib M] [--dir DIR] [--tool PATH] [--kinds fat32,fat16,exfat]
//              [--tree DIR] [--pairs N] [--tree-pairs N] [--no-mount]
//              [--mount-only | --data-only | --tree-only]
//
// --no-mount leaves out every case through trifat mount.
//
// Prints one table: for each case the tool's time, the peer's, the ratio,
// the tool's peak resident size (from the kernel's rusage of the child; for
// the mount, the mount program's) and whether the target holds. Times are
// wall-clock seconds; every run starts after a sync so that none pays for
// another's writeback.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

struct Timed {
    double seconds = 0;
    double peak_mib = 0;
    bool ok = false;
};

// Runs a shell command after a sync; its wall time and peak resident size.
Timed timed(const std::string& cmd) {
    sync();
    Timed t;
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    t.peak_mib = ru.ru_maxrss / 1024.0;
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

bool sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

std::string q(const std::string& s) { return "'" + s + "'"; }

constexpr double MEMORY_LIMIT_MIB = 16;
// The longest a peer FUSE program may take over the folder copy.
constexpr unsigned PEER_TREE_SECONDS = 120;

void header() {
    printf("%-38s %9s  %-22s %9s %7s %8s  %s\n", "case", "trifat s", "peer", "peer s", "ratio", "peak MiB", "target");
}

// One row; target is the highest ratio that holds.
void row(const std::string& what, const Timed& tool, const std::string& peer, const Timed& other, double target) {
    if (!tool.ok) {
        printf("%-38s %9s  %-22s %9.3f %7s %8s  not served\n", what.c_str(), "-", peer.c_str(), other.seconds, "-", "-");
        return;
    }
    if (!other.ok) {
        printf("%-38s %9.3f  %-22s %9s %7s %8.1f  peer failed\n", what.c_str(), tool.seconds, peer.c_str(), "-", "-",
               tool.peak_mib);
        return;
    }
    double ratio = tool.seconds / other.seconds;
    bool holds = ratio <= target && tool.peak_mib < MEMORY_LIMIT_MIB;
    printf("%-38s %9.3f  %-22s %9.3f %7.2f %8.1f  <= %.1f: %s\n", what.c_str(), tool.seconds, peer.c_str(),
           other.seconds, ratio, tool.peak_mib, target, holds ? "holds" : "MISSED");
    fflush(stdout);
}

struct Kind {
    const char* name;     // --type of the tool
    const char* mkfs;     // the peer's formatter, for the mcopy and exfat-fuse runs
    bool exfat;
};

struct Settings {
    unsigned files = 2000;
    unsigned mib = 256;
    std::string dir = "/tmp/trifat-bench";
    std::string tool = "build/trifat";
    std::string kinds = "fat32,fat16,exfat";
    std::string tree;         // --tree DIR: the source tree of the tree cases
    bool tree_only = false;   // --tree-only: the tree cases alone
    bool no_mount = false;    // --no-mount: no case through trifat mount
    bool mount_only = false;  // --mount-only: the trifat mount cases alone
    bool data_only = false;   // --data-only: the large-file cases alone
    bool wanted(const Kind& k) const { return ("," + kinds + ",").find(std::string(",") + k.name + ",") != std::string::npos; }
};

const Kind KINDS[] = {
    {"fat32", "mkfs.fat -F 32", false},
    {"fat16", "mkfs.fat -F 16", false},
    {"exfat", "mkfs.exfat", true},
};

// An image large enough for the folder or the file; FAT16 stays below 2 GiB.
std::string image_size(const Kind& k, unsigned mib_needed) {
    unsigned mib = mib_needed * 2 + 128;
    if (!k.exfat && std::string(k.name) == "fat16" && mib > 2000) mib = 2000;
    return std::to_string(mib) + "M";
}

// A loop device for an image (as root); empty when none could be set up.
std::string attach_loop(const std::string& img) {
    if (geteuid() != 0) return "";
    FILE* p = popen(("losetup -f --show " + q(img) + " 2>/dev/null").c_str(), "r");
    if (!p) return "";
    char buf[256] = {0};
    if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
    pclose(p);
    std::string loop = buf;
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
    return loop;
}

// A loop device with the image mounted through exfat-fuse, for the exFAT peer;
// empty when this machine cannot (no root, no loop devices, no FUSE).
struct FuseMount {
    std::string loop, dir;
    bool mount(const std::string& img, const std::string& at) {
        loop = attach_loop(img);
        if (loop.empty()) return false;
        dir = at;
        sh("mkdir -p " + q(dir));
        if (!sh("mount.exfat-fuse " + loop + " " + q(dir) + " >/dev/null 2>&1")) {
            sh("losetup -d " + loop);
            loop.clear();
            return false;
        }
        return true;
    }
    void unmount() {
        if (loop.empty()) return;
        sh("umount " + q(dir) + " 2>/dev/null");
        sh("losetup -d " + loop + " 2>/dev/null");
        loop.clear();
    }
};

// Runs of the tool (a) and of its peer (b), made in turn.
struct Pairs {
    std::vector<Timed> a, b;
    void add(const Timed& tool, const Timed& peer) {
        a.push_back(tool);
        b.push_back(peer);
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One row of paired runs: the median of each side's times, the median of the
// pairs' ratios, and the tool's highest peak. Rows whose runs failed say so.
void paired_row(const std::string& what, const Pairs& p, const std::string& peer, double target) {
    bool tool_ok = !p.a.empty(), peer_ok = !p.b.empty();
    std::vector<double> at, bt, ratios;
    double peak = 0;
    for (size_t i = 0; i < p.a.size(); i++) {
        tool_ok = tool_ok && p.a[i].ok;
        peer_ok = peer_ok && p.b[i].ok;
        at.push_back(p.a[i].seconds);
        bt.push_back(p.b[i].seconds);
        if (p.b[i].seconds > 0) ratios.push_back(p.a[i].seconds / p.b[i].seconds);
        peak = std::max(peak, p.a[i].peak_mib);
    }
    if (!tool_ok) {
        printf("%-38s %9s  %-22s %9.3f %7s %8s  not served\n", what.c_str(), "-", peer.c_str(), median(bt), "-", "-");
        fflush(stdout);
        return;
    }
    if (!peer_ok) {
        printf("%-38s %9.3f  %-22s %9s %7s %8.1f  peer failed\n", what.c_str(), median(at), peer.c_str(), "-", "-", peak);
        fflush(stdout);
        return;
    }
    double ratio = median(ratios);
    bool holds = ratio <= target && peak < MEMORY_LIMIT_MIB;
    printf("%-38s %9.3f  %-22s %9.3f %7.2f %8.1f  <= %.1f: %s\n", what.c_str(), median(at), peer.c_str(), median(bt),
           ratio, peak, target, holds ? "holds" : "MISSED");
    fflush(stdout);
}

// The tool's side of pairs as one run: its median time, its highest peak.
Timed median_run(const std::vector<Timed>& runs) {
    Timed t;
    std::vector<double> secs;
    t.ok = !runs.empty();
    for (const Timed& r : runs) {
        secs.push_back(r.seconds);
        t.peak_mib = std::max(t.peak_mib, r.peak_mib);
        t.ok = t.ok && r.ok;
    }
    t.seconds = median(secs);
    return t;
}

// Rounds of the cases that last a fraction of a second.
int DATA_PAIRS = 7;
// Rounds of the folder cases, whose host rm -r of 20,000 files takes seconds.
constexpr int META_PAIRS = 3;
// Rounds of the tree cases, which take minutes.
int TREE_PAIRS = 3;

void metadata_cases(const Settings& s, const Kind& k, unsigned files) {
    const std::string& d = s.dir;
    std::string src = d + "/src" + std::to_string(files), img = d + "/meta.img", host = d + "/hostcopy";
    std::string tool = q(s.tool), label = std::string(k.name) + " " + std::to_string(files) + " files: ";
    std::string size = image_size(k, files / 64 + 16);

    Pairs put, ls, rm;
    for (int round = 0; round < META_PAIRS; round++) {
        sh("rm -rf " + q(host) + " && rm -f " + q(img));
        sh(tool + " format " + q(img) + " --type " + k.name + " --size " + size + " >/dev/null");
        Timed cp = timed("cp -r " + q(src) + " " + q(host));
        put.add(timed(tool + " put -r " + q(img) + " " + q(src) + " /src"), cp);
        Timed hls = timed("ls -l " + q(host) + " >/dev/null");
        ls.add(timed(tool + " ls -l " + q(img) + " /src >/dev/null"), hls);
        // What the peers make of the folder before it goes.
        bool clean = sh(std::string(k.exfat ? "fsck.exfat -n " : "fsck.fat -n ") + q(img) + " >/dev/null 2>&1");
        if (put.a.back().ok && !clean) printf("  (%s: fsck found faults after put -r)\n", label.c_str());
        Timed hrm = timed("rm -r " + q(host));
        rm.add(timed(tool + " rm -r " + q(img) + " /src"), hrm);
    }
    paired_row(label + "put -r", put, "cp -r", 2.0);
    paired_row(label + "ls -l", ls, "ls -l", 2.0);
    paired_row(label + "rm -r", rm, "rm -r", 2.0);
    Timed put_best = median_run(put.a), ls_best = median_run(ls.a), rm_best = median_run(rm.a);

    // The peers on the image: mcopy for FAT (2,000 files only: it takes
    // minutes for more), exfat-fuse for exFAT.
    if (!k.exfat && files <= 2000) {
        sh("rm -f " + q(img) + " && truncate -s " + size + " " + q(img) + " && " + k.mkfs + " " + q(img) + " >/dev/null");
        Timed mc = timed("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + q(img) + " " + q(src) + " ::/src");
        row(label + "put -r", put_best, "mcopy -s", mc, 1.0);
    }
    if (k.exfat) {
        sh("rm -f " + q(img) + " && truncate -s " + size + " " + q(img) + " && mkfs.exfat " + q(img) + " >/dev/null");
        FuseMount m;
        if (m.mount(img, d + "/mnt")) {
            Timed fcp = timed("cp -r " + q(src) + " " + q(m.dir + "/src"));
            Timed fls = timed("ls -l " + q(m.dir + "/src") + " >/dev/null");
            Timed frm = timed("rm -r " + q(m.dir + "/src"));
            m.unmount();
            row(label + "put -r", put_best, "exfat-fuse cp -r", fcp, 2.0);
            row(label + "ls -l", ls_best, "exfat-fuse ls -l", fls, 2.0);
            row(label + "rm -r", rm_best, "exfat-fuse rm -r", frm, 2.0);
        }
    }
    sh("rm -f " + q(img));
}

void data_cases(const Settings& s, const Kind& k) {
    const std::string& d = s.dir;
    std::string big = d + "/big.bin", out = d + "/big.out", img = d + "/data.img", blank = d + "/data-blank.img";
    std::string tool = q(s.tool), label = std::string(k.name) + " " + std::to_string(s.mib) + " MiB: ";
    std::string size = image_size(k, s.mib), m = std::to_string(s.mib);
    // Both sides start from a copy of the same freshly formatted sparse
    // image: dd writes the same bytes at the same place of it, so that both
    // pay the host the same for allocating blocks.
    sh("rm -f " + q(blank) + " && " + tool + " format " + q(blank) + " --type " + k.name + " --size " + size +
       " >/dev/null");
    auto fresh = [&]() { sh("rm -f " + q(img) + " && cp --sparse=always " + q(blank) + " " + q(img)); };

    Pairs put, get, put_sync;
    for (int round = 0; round < DATA_PAIRS; round++) {
        fresh();
        Timed dd_in = timed("dd if=" + q(big) + " of=" + q(img) + " bs=1M seek=64 conv=notrunc status=none");
        fresh();
        put.add(timed(tool + " put " + q(img) + " " + q(big) + " /big.bin"), dd_in);

        sh("rm -f " + q(out));
        Timed dd_out = timed("dd if=" + q(img) + " of=" + q(out) + " bs=1M skip=64 count=" + m + " status=none");
        sh("rm -f " + q(out));
        get.add(timed(tool + " get " + q(img) + " /big.bin " + q(out)), dd_out);
        if (get.a.back().ok && !sh("cmp -s " + q(big) + " " + q(out)))
            printf("  (%s: get gave other bytes)\n", label.c_str());

        fresh();
        Timed dd_sync = timed("dd if=" + q(big) + " of=" + q(img) + " bs=1M seek=64 conv=notrunc,fsync status=none");
        fresh();
        put_sync.add(timed(tool + " put --sync " + q(img) + " " + q(big) + " /big.bin"), dd_sync);
    }
    paired_row(label + "put", put, "dd", 1.1);
    paired_row(label + "put --sync", put_sync, "dd conv=fsync", 1.1);
    paired_row(label + "get", get, "dd", 1.1);
    sh("rm -f " + q(img) + " " + q(out) + " " + q(blank));
}

// ---------------------------------------------------------------------------
// A real source tree

// The tree a kind takes: the whole tree, or for FAT16, whose 2 GiB hold
// 65,524 clusters of 32 KiB, every part of it but drivers/ (about 47,000
// files in 54,000 clusters), linked (or copied) once into the bench folder.
std::string tree_source(const Settings& s, const Kind& k) {
    if (std::string(k.name) != "fat16") return s.tree;
    std::string part = s.dir + "/tree-fat16-part";
    if (access(part.c_str(), F_OK) == 0) return part;
    sh("mkdir -p " + q(part) + " && for e in " + q(s.tree) + "/* " + q(s.tree) + "/.[!.]*; do [ -e \"$e\" ] || continue; " +
       "[ \"$(basename \"$e\")\" = drivers ] && continue; cp -al \"$e\" " + q(part) + "/ 2>/dev/null || cp -r \"$e\" " +
       q(part) + "/; done");
    return part;
}

std::string tree_image_size(const Kind& k) { return std::string(k.name) == "fat16" ? "2000M" : "4G"; }

bool fsck_clean(const Kind& k, const std::string& img) {
    return sh(std::string(k.exfat ? "fsck.exfat -n " : "fsck.fat -n ") + q(img) + " >/dev/null 2>&1");
}

// A round trip that the peers do not find whole is named under the table's row.
void check_trip(bool ok, const std::string& what) {
    if (!ok) printf("  (%s)\n", what.c_str());
    fflush(stdout);
}

void tree_cases(const Settings& s, const Kind& k) {
    const std::string& d = s.dir;
    std::string src = tree_source(s, k);
    std::string host = d + "/tree-host", got = d + "/tree-got", img = d + "/tree.img", from = d + "/tree-from.img";
    std::string tool = q(s.tool), size = tree_image_size(k);
    std::string label = std::string(k.name) + (src == s.tree ? " tree: " : " tree part: ");
    auto format = [&](const std::string& image) {
        sh("rm -f " + q(image) + " && " + tool + " format " + q(image) + " --type " + k.name + " --size " + size +
           " >/dev/null");
    };
    Pairs put, get, ls, rm, fill;
    for (int round = 0; round < TREE_PAIRS; round++) {
        sh("rm -rf " + q(host) + " " + q(got) + " && rm -f " + q(img) + " " + q(from));
        format(img);
        // The host's cp -r is the peer of every copy: put -r, get -r and
        // format --from. Which of cp -r and put -r goes first changes from
        // round to round: the second finds the host's file system busier
        // with the first one's tree.
        Timed cp, tput;
        if (round % 2 == 0) {
            cp = timed("cp -r " + q(src) + " " + q(host));
            tput = timed(tool + " put -r " + q(img) + " " + q(src) + " /tree");
        } else {
            tput = timed(tool + " put -r " + q(img) + " " + q(src) + " /tree");
            cp = timed("cp -r " + q(src) + " " + q(host));
        }
        put.add(tput, cp);
        check_trip(fsck_clean(k, img), label + "fsck found faults after put -r");
        // Before anything large is deleted: a file system mounted with
        // discard frees the blocks of a deleted tree for a while after.
        fill.add(timed(tool + " format " + q(from) + " --type " + k.name + " --size " + size + " --from " + q(src) +
                       " >/dev/null"),
                 cp);
        check_trip(fsck_clean(k, from), label + "fsck found faults after format --from");
        Timed hls = timed("ls -lR " + q(host) + " >/dev/null");
        ls.add(timed(tool + " ls -R -l " + q(img) + " / >/dev/null"), hls);
        get.add(timed(tool + " get -r " + q(img) + " /tree " + q(got)), cp);
        check_trip(sh("diff -r " + q(src) + " " + q(got) + " >/dev/null"), label + "get -r gave another tree");
        sh("rm -rf " + q(got));
        Timed hrm = timed("rm -r " + q(host));
        rm.add(timed(tool + " rm -r " + q(img) + " /tree"), hrm);
        check_trip(fsck_clean(k, img), label + "fsck found faults after rm -r");
        sh("rm -f " + q(img) + " " + q(from));
    }
    paired_row(label + "put -r", put, "cp -r", 1.5);
    paired_row(label + "get -r", get, "cp -r", 1.5);
    paired_row(label + "ls -R -l", ls, "ls -lR", 1.5);
    paired_row(label + "rm -r", rm, "rm -r", 1.5);
    paired_row(label + "format --from", fill, "cp -r", 1.5);

    // The peers, on a part of the tree that they copy in reasonable time.
    std::string part = k.exfat ? "fs" : "block";
    std::string part_src = s.tree + "/" + part;
    std::string part_label = std::string(k.name) + " tree " + part + "/: ";
    format(img);
    Timed tput = timed(tool + " put -r " + q(img) + " " + q(part_src) + " /" + part);
    if (!k.exfat) {
        sh("rm -f " + q(img) + " && truncate -s " + size + " " + q(img) + " && " + k.mkfs + " " + q(img) + " >/dev/null");
        Timed mc = timed("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + q(img) + " " + q(part_src) + " ::/" + part);
        row(part_label + "put -r", tput, "mcopy -s", mc, 1.0);
    } else {
        sh("rm -f " + q(img) + " && truncate -s " + size + " " + q(img) + " && mkfs.exfat " + q(img) + " >/dev/null");
        FuseMount m;
        if (m.mount(img, d + "/mnt")) {
            Timed fcp = timed("cp -r " + q(part_src) + " " + q(m.dir + "/" + part));
            m.unmount();
            row(part_label + "put -r", tput, "exfat-fuse cp -r", fcp, 1.0);
        }
    }
    sh("rm -f " + q(img));
}

// A FUSE mount of an image for the length of a case: trifat mount in the
// foreground (so that its end, with everything written back, can be waited
// for), or a peer program on a loop device.
struct Mounted {
    std::string dir, loop;
    pid_t pid = 0;
    bool ok = false;
    double peak_mib = 0;  // trifat's own, once it has ended
    static bool mounted(const std::string& dir) {
        FILE* f = fopen("/proc/self/mounts", "r");
        if (!f) return false;
        char line[4096];
        bool found = false;
        while (!found && fgets(line, sizeof line, f)) found = strstr(line, (" " + dir + " ").c_str()) != nullptr;
        fclose(f);
        return found;
    }
    bool trifat(const std::string& tool, const std::string& img, const std::string& at) {
        dir = at;
        sh("mkdir -p " + q(dir));
        pid = fork();
        if (pid == 0) {
            execl(tool.c_str(), tool.c_str(), "mount", img.c_str(), dir.c_str(), "-f", (char*)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 400 && !ok; i++) {
            ok = mounted(dir);
            if (!ok) usleep(25000);
        }
        return ok;
    }
    bool peer(const std::string& program, const std::string& img, const std::string& at) {
        loop = attach_loop(img);
        if (loop.empty()) return false;
        dir = at;
        sh("mkdir -p " + q(dir));
        ok = sh(program + " " + loop + " " + q(dir) + " >/dev/null 2>&1");
        if (!ok) sh("losetup -d " + loop);
        return ok;
    }
    void unmount() {
        if (!ok) return;
        sh("umount " + q(dir) + " 2>/dev/null || fusermount3 -u " + q(dir));
        if (pid > 0) {
            struct rusage ru;
            if (wait4(pid, nullptr, 0, &ru) == pid) peak_mib = ru.ru_maxrss / 1024.0;
            pid = 0;
        }
        for (int i = 0; i < 400 && mounted(dir); i++) usleep(25000);
        if (!loop.empty()) sh("losetup -d " + loop + " 2>/dev/null");
        ok = false;
    }
};

// A copy onto a mount, timed up to the end of the unmount: a program that
// keeps data back pays for writing it there.
Timed mounted_copy(Mounted& m, const std::string& cmd) {
    if (!m.ok) return Timed{};
    auto start = Clock::now();
    Timed t = timed(cmd);
    m.unmount();
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The peak that counts is the mount program's, not cp's.
    t.peak_mib = m.peak_mib;
    return t;
}

void mount_cases(const Settings& s, const Kind& k) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) return;
    const std::string& d = s.dir;
    std::string img = d + "/mount.img", at = d + "/mnt", big = d + "/big.bin";
    std::string src = d + "/src" + std::to_string(s.files);
    std::string size = image_size(k, s.mib);
    std::string peer = k.exfat ? "exfat-fuse" : "fusefat";
    std::string peer_cmd = k.exfat ? "mount.exfat-fuse" : "fusefat -o rw+";
    std::string label = std::string(k.name) + " mount: ";
    auto fresh = [&]() {
        sh("rm -f " + q(img) + " && truncate -s " + size + " " + q(img) + " && " + k.mkfs + " " + q(img) +
           " >/dev/null 2>&1");
    };

    // The mount syncs the image when it is unmounted, and the copy is timed
    // to the end of the unmount: like with like is dd that syncs too.
    // The best of several rounds, the peer's copy (seconds long) once.
    Pairs cps;
    Mounted m;
    for (int round = 0; round < DATA_PAIRS; round++) {
        fresh();
        Timed dd = timed("dd if=" + q(big) + " of=" + q(img) + " bs=1M seek=64 conv=notrunc,fsync status=none");
        fresh();
        m.trifat(s.tool, img, at);
        cps.add(mounted_copy(m, "cp " + q(big) + " " + q(at + "/big.bin")), dd);
    }
    Timed cp = median_run(cps.a);
    fresh();
    m.peer(peer_cmd, img, at);
    Timed peer_cp = mounted_copy(m, "cp " + q(big) + " " + q(at + "/big.bin"));
    std::string m_text = std::to_string(s.mib) + " MiB";
    paired_row(label + "cp " + m_text, cps, "dd conv=fsync", 1.5);
    row(label + "cp " + m_text, cp, peer + " cp", peer_cp, 1.0);

    fresh();
    m.trifat(s.tool, img, at);
    Timed tree = mounted_copy(m, "cp -r " + q(src) + " " + q(at + "/src"));
    fresh();
    m.peer(peer_cmd, img, at);
    // fusefat takes about a second a file: the copy is cut after a while and
    // its time worked out from the files it did copy.
    std::string limit = std::to_string(PEER_TREE_SECONDS);
    Timed peer_tree = timed("timeout " + limit + " cp -r " + q(src) + " " + q(at + "/src"));
    std::string peer_label = peer + " cp -r";
    if (!peer_tree.ok && m.ok) {
        FILE* p = popen(("ls " + q(at + "/src") + " 2>/dev/null | wc -l").c_str(), "r");
        unsigned copied = 0;
        if (p && fscanf(p, "%u", &copied) != 1) copied = 0;
        if (p) pclose(p);
        if (copied > 0) {
            peer_tree.seconds *= (double)s.files / copied;
            peer_tree.ok = true;
            peer_label += " (est.)";
        }
    }
    m.unmount();
    row(label + "cp -r " + std::to_string(s.files) + " files", tree, peer_label, peer_tree, 2.0);
    sh("rm -f " + q(img));
}

// The tree through trifat mount, against the host's cp -r, find -ls, cp -r
// and rm -r of the same tree; the mount's peak is its own.
void mount_tree_cases(const Settings& s, const Kind& k) {
    if (s.tree.empty() || geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) return;
    const std::string& d = s.dir;
    std::string src = tree_source(s, k);
    std::string host = d + "/tree-host", got = d + "/tree-got", img = d + "/tree-mount.img", at = d + "/mnt";
    std::string tool = q(s.tool), size = tree_image_size(k);
    std::string label = std::string(k.name) + (src == s.tree ? " mount tree: " : " mount tree part: ");
    Pairs in, find, out, rm;
    Mounted m;
    for (int round = 0; round < TREE_PAIRS; round++) {
        sh("rm -rf " + q(host) + " " + q(got) + " && rm -f " + q(img));
        sh(tool + " format " + q(img) + " --type " + k.name + " --size " + size + " >/dev/null");
        Timed cp = timed("cp -r " + q(src) + " " + q(host));
        if (!m.trifat(s.tool, img, at)) break;
        in.add(timed("cp -r " + q(src) + " " + q(at + "/tree")), cp);
        Timed hfind = timed("find " + q(host) + " -ls >/dev/null");
        find.add(timed("find " + q(at) + " -ls >/dev/null"), hfind);
        out.add(timed("cp -r " + q(at + "/tree") + " " + q(got)), cp);
        check_trip(sh("diff -r " + q(src) + " " + q(got) + " >/dev/null"), label + "cp -r out gave another tree");
        sh("rm -rf " + q(got));
        Timed hrm = timed("rm -r " + q(host));
        rm.add(timed("rm -r " + q(at + "/tree")), hrm);
        m.unmount();
        for (Pairs* p : {&in, &find, &out, &rm}) p->a.back().peak_mib = m.peak_mib;
        check_trip(fsck_clean(k, img), label + "fsck found faults after the mount's rm -r");
    }
    paired_row(label + "cp -r in", in, "cp -r", 3.0);
    paired_row(label + "find -ls", find, "find -ls", 3.0);
    paired_row(label + "cp -r out", out, "cp -r", 3.0);
    paired_row(label + "rm -r", rm, "rm -r", 3.0);
    sh("rm -f " + q(img));
}

// The floor under every FUSE program: the tree copied in and out through
// fuse_floor (built beside the tool), which stores nothing, against the
// host's cp -r. What the kernel's requests cost alone; a mount row cannot
// be faster than these.
void fuse_floor_cases(const Settings& s) {
    if (s.tree.empty() || geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) return;
    std::string floor = s.tool.substr(0, s.tool.rfind('/') + 1) + "fuse_floor";
    if (access(floor.c_str(), X_OK) != 0) {
        printf("(the FUSE floor rows are left out: %s is not built)\n", floor.c_str());
        return;
    }
    const std::string& d = s.dir;
    std::string host = d + "/tree-host", got = d + "/tree-got", at = d + "/floor";
    Pairs in, out;
    for (int round = 0; round < TREE_PAIRS; round++) {
        sh("rm -rf " + q(host) + " " + q(got) + " && mkdir -p " + q(at));
        Timed cp = timed("cp -r " + q(s.tree) + " " + q(host));
        pid_t pid = fork();
        if (pid == 0) {
            execl(floor.c_str(), floor.c_str(), at.c_str(), (char*)nullptr);
            _exit(127);
        }
        bool up = false;
        for (int i = 0; i < 400 && !up; i++) {
            up = Mounted::mounted(at);
            if (!up) usleep(25000);
        }
        if (up) {
            in.add(timed("cp -r " + q(s.tree) + " " + q(at + "/tree")), cp);
            out.add(timed("cp -r " + q(at + "/tree") + " " + q(got)), cp);
            // The peak is cp's, not the floor's: none is shown.
            in.a.back().peak_mib = out.a.back().peak_mib = 0;
            sh("fusermount3 -u " + q(at));
        }
        waitpid(pid, nullptr, 0);
        if (!up) break;
    }
    sh("rm -rf " + q(host) + " " + q(got));
    paired_row("FUSE floor tree: cp -r in", in, "cp -r", 3.0);
    paired_row("FUSE floor tree: cp -r out", out, "cp -r", 3.0);
}

// Creating count empty files in one folder through the File API; seconds.
double api_creates(const std::string& img, unsigned count, uint8_t kind) {
    const uint32_t sectors = 2u * 1024 * 1024;  // 1 GiB
    sh("rm -f " + q(img) + " && truncate -s 1G " + q(img));
    if (fs_attach(0, img.c_str(), 0) != FS_OK || fs_format('C', kind, sectors) != FS_OK) return -1;
    fs_mount_all();
    fs_make_folder((const uint16_t*)u"C:\\many");
    auto start = Clock::now();
    for (unsigned n = 0; n < count; n++) {
        char name[64];
        snprintf(name, sizeof name, "C:\\many\\file_with_long_name_%05u", n);
        uint16_t path[64];
        for (unsigned i = 0;; i++) {
            path[i] = (uint8_t)name[i];
            if (name[i] == 0) break;
        }
        if (fs_create_file(path) != FS_OK) {
            fs_detach(0);
            return -1;
        }
    }
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    fs_detach(0);
    return t;
}

void api_cases(const Settings& s, const Kind& k, unsigned files) {
    uint8_t kind = k.exfat ? FS_KIND_EXFAT : std::string(k.name) == "fat16" ? FS_KIND_FAT16 : FS_KIND_FAT32;
    std::string img = s.dir + "/api.img";
    // A few hundredths of a second each, in pairs.
    Pairs p;
    for (int round = 0; round < DATA_PAIRS; round++) {
        Timed half, full;
        half.seconds = api_creates(img, files / 2, kind);
        full.seconds = api_creates(img, files, kind);
        half.ok = half.seconds >= 0;
        full.ok = full.seconds >= 0 && half.ok;
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        full.peak_mib = ru.ru_maxrss / 1024.0;
        p.add(full, half);
    }
    paired_row(std::string(k.name) + " API: create " + std::to_string(files) + " files", p,
               "same, " + std::to_string(files / 2) + " files", 2.0 * 1.1);
    sh("rm -f " + q(img));
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--mount-only")) {
            s.mount_only = true;
            continue;
        }
        if (!strcmp(argv[i], "--data-only")) {
            s.data_only = true;
            continue;
        }
        if (!strcmp(argv[i], "--tree-only")) {
            s.tree_only = true;
            continue;
        }
        if (!strcmp(argv[i], "--no-mount")) {
            s.no_mount = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (!strcmp(argv[i], "--files")) s.files = (unsigned)atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--mib")) s.mib = (unsigned)atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--dir")) s.dir = argv[i + 1];
        if (!strcmp(argv[i], "--tool")) s.tool = argv[i + 1];
        if (!strcmp(argv[i], "--kinds")) s.kinds = argv[i + 1];
        if (!strcmp(argv[i], "--tree")) s.tree = argv[i + 1];
        if (!strcmp(argv[i], "--pairs")) DATA_PAIRS = std::max(1, atoi(argv[i + 1]));
        if (!strcmp(argv[i], "--tree-pairs")) TREE_PAIRS = std::max(1, atoi(argv[i + 1]));
        i++;
    }
    sh("mkdir -p " + q(s.dir));
    // The folders to copy: 25-character names, a few bytes each.
    std::vector<unsigned> counts = {s.files, s.files * 10};
    if (s.mount_only) counts = {s.files};
    if (s.data_only || s.tree_only) counts = {};
    for (unsigned count : counts) {
        std::string src = s.dir + "/src" + std::to_string(count);
        sh("rm -rf " + q(src) + " && mkdir -p " + q(src) + " && cd " + q(src) + " && seq -f 'file_with_long_name_%05g' 1 " +
           std::to_string(count) + " | xargs -n 1000 sh -c 'for f; do echo x > \"$f\"; done' sh");
    }
    if (!s.tree_only) sh("head -c " + std::to_string(s.mib) + "M /dev/urandom > " + q(s.dir + "/big.bin"));
    bool trees = !s.tree.empty() && !s.data_only;
    if (s.tree.empty() && !s.data_only) printf("(the tree rows are left out: no --tree DIR given)\n");

    header();
    for (const Kind& k : KINDS) {
        if (!s.wanted(k)) continue;
        if (s.tree_only) {
            tree_cases(s, k);
            if (!s.no_mount) mount_tree_cases(s, k);
            continue;
        }
        if (!s.mount_only) {
            for (unsigned count : counts) metadata_cases(s, k, count);
            data_cases(s, k);
            if (trees) tree_cases(s, k);
        }
        if (!s.data_only && !s.no_mount) {
            mount_cases(s, k);
            if (trees) mount_tree_cases(s, k);
        }
    }
    if (trees && !s.no_mount) fuse_floor_cases(s);
    if (!s.mount_only && !s.data_only && !s.tree_only)
        for (const Kind& k : KINDS)
            if (s.wanted(k)) api_cases(s, k, s.files * 10);
    sh("rm -rf " + q(s.dir));
    return 0;
}
