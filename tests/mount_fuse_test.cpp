// trifat mount: FAT16, FAT32 and exFAT images served through FUSE and driven
// by real programs (cp, diff, rsync, tar, find, du, touch, truncate, dd),
// then checked after unmounting with fsck and read back with mtools,
// sleuthkit and exfat-fuse. Needs root, /dev/fuse and fusermount3; skipped
// with a message elsewhere.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/exfat_volume.h"
#include "tests/fat_volume.h"
#include "tests/large_files.h"

using namespace fixture;

namespace {

const std::string TOOL = std::string(TRIFAT_BINARY_DIR) + "/trifat";

// Why FUSE tests cannot run here; empty when they can.
std::string fuse_missing() {
    if (geteuid() != 0) return "FUSE tests run as root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    if (run("command -v fusermount3 >/dev/null") != 0) return "no fusermount3 (Debian package fuse3)";
    std::string out;
    run(sh(TOOL) + " mount /nonexistent-image /nonexistent-dir", &out);
    if (out.find("not available in this build") != std::string::npos) return "trifat was built without FUSE";
    return "";
}

#define SKIP_WITHOUT_FUSE()                                        \
    do {                                                           \
        SKIP_WITHOUT_PEERS();                                      \
        std::string why = fuse_missing();                          \
        if (!why.empty()) GTEST_SKIP() << why;                     \
    } while (0)

bool is_mounted(const std::string& dir) {
    std::vector<uint8_t> m = read_file("/proc/self/mounts");
    return std::string(m.begin(), m.end()).find(" " + dir + " ") != std::string::npos;
}

// trifat mount -f of an image, in the background for the fixture's life.
struct Mount {
    std::string dir, log;
    int pid = 0;
    bool ok = false;
    Mount(const std::string& img, const std::vector<std::string>& options = {}) {
        dir = temp_path("fuse-" + std::to_string(counter()++));
        log = dir + ".log";
        run("mkdir -p " + sh(dir));
        std::vector<std::string> args = {TOOL, "mount", img, dir, "-f"};
        args.insert(args.end(), options.begin(), options.end());
        // Started straight from here, not through a shell: a shell's
        // background job would ignore SIGINT.
        pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(TOOL.c_str(), argv.data());
            _exit(127);
        }
        for (int i = 0; i < 2400 && !ok && pid > 0; i++) {
            ok = is_mounted(dir);
            if (!ok && ended()) break;
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    bool ended() {
        int status;
        return waitpid(pid, &status, WNOHANG) == pid;
    }
    // Unmounts and waits until the program has written everything back and
    // ended; false when it does not end.
    bool unmount(bool by_interrupt = false) {
        if (!ok) return false;
        ok = false;
        if (by_interrupt)
            kill(pid, SIGINT);
        else
            run("fusermount3 -u " + sh(dir));
        for (int i = 0; i < 2400; i++) {
            if (ended()) return !is_mounted(dir);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    // Ends the program at once (SIGKILL), as a crash would, and takes its
    // mount away.
    void kill_hard() {
        if (!ok) return;
        ok = false;
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        run("fusermount3 -u -z " + sh(dir));
    }
    ~Mount() {
        if (ok) unmount();
        run("rmdir " + sh(dir) + "; rm -f " + sh(log));
    }
    std::string at(const std::string& rel) const { return dir + "/" + rel; }
    std::string messages() const {
        std::vector<uint8_t> m = read_file(log);
        return std::string(m.begin(), m.end());
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

struct Kind {
    const char* name;
    const char* mkfs;
    bool exfat;
};

const Kind KINDS[] = {
    {"Fat16", "mkfs.fat -F 16 -s 4", false},
    {"Fat32", "mkfs.fat -F 32 -s 1", false},
    {"Exfat", "mkfs.exfat", true},
};

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) { return info.param.name; }

// A host tree of long, Chinese and accented names, empty and larger files,
// and a nested folder.
std::string make_tree(const std::string& tag) {
    std::string root = temp_path(tag);
    run("rm -rf " + sh(root) + " && mkdir -p " + sh(root + "/长名字的目录/更深一层") + " " +
        sh(root + "/Ünïcödé Földer") + " " + sh(root + "/empty folder"));
    const std::pair<std::string, size_t> files[] = {
        {"short.txt", 11},
        {"a file name well past the eight-three limit of old.data", 70000},
        {"长名字的目录/中文文件名.txt", 4096},
        {"长名字的目录/更深一层/二进制数据.bin", 300001},
        {"Ünïcödé Földer/café crème brûlée.txt", 513},
        {"Ünïcödé Földer/empty", 0},
        {"MixedCase.TXT", 1},
    };
    uint32_t seed = 1;
    for (const auto& f : files) write_file(root + "/" + f.first, pattern(f.second, seed++));
    // Even seconds: FAT keeps times to 2 seconds.
    run("find " + sh(root) + " -exec touch -d '2023-04-05 06:07:08' {} +");
    return root;
}

// The tree as find and du see it: kinds, paths and sizes of its files.
std::string find_du(const std::string& dir) {
    std::string out;
    run("cd " + sh(dir) + " && find . -mindepth 1 -printf '%y %P\\n' | LC_ALL=C sort && " +
            "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r du -b",
        &out);
    return out;
}

// Paths of regular files and folders sleuthkit lists, below the root.
std::set<std::string> sleuthkit_paths(const std::string& img, bool exfat) {
    std::set<std::string> paths;
    for (const auto& e : sleuthkit_tree(img, exfat ? "exfat" : "fat")) paths.insert(e.first);
    return paths;
}

std::set<std::string> host_paths(const std::string& dir, const std::string& prefix) {
    std::string out;
    run("cd " + sh(dir) + " && find . -mindepth 1 -printf '%P\\n'", &out);
    std::set<std::string> paths;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        paths.insert(prefix + out.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

class MountFuse : public ::testing::TestWithParam<Kind> {
protected:
    std::unique_ptr<Image> img;
    std::string tree;

    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        img = std::make_unique<Image>(std::string("mount-") + GetParam().name, 64ull << 20);
        ASSERT_EQ(run(std::string(GetParam().mkfs) + " " + sh(img->path)), 0);
        tree = make_tree(std::string("tree-") + GetParam().name);
    }
    void TearDown() override {
        if (!tree.empty()) run("rm -rf " + sh(tree));
    }

    // fsck of the unmounted image: exit 0 and nothing to report.
    void expect_clean() {
        std::string report;
        bool ok = GetParam().exfat ? fsck_exfat_clean(img->path, &report) : fsck_fat_clean(img->path, &report);
        EXPECT_TRUE(ok) << report;
    }
    // The folder `inside` of the unmounted image, as the peers read it,
    // holds what `host` holds: mtools or exfat-fuse copy it out, sleuthkit
    // lists it.
    void expect_peers_read(const std::string& inside, const std::string& host) {
        std::string out = temp_path("peer-out");
        run("rm -rf " + sh(out) + " && mkdir -p " + sh(out));
        if (GetParam().exfat) {
            if (exvol::have_fuse_and_loop()) {
                exvol::FuseMount m(img->path);
                ASSERT_TRUE(m.ok) << m.error;
                std::string diff;
                EXPECT_EQ(run("diff -r " + sh(host) + " " + sh(m.at(inside)), &diff), 0) << diff;
            }
        } else {
            ASSERT_TRUE(fatvol::mt(img->path, "mcopy -s -n -m -i IMG ::/" + inside + " " + sh(out)));
            std::string diff;
            EXPECT_EQ(run("diff -r " + sh(host) + " " + sh(out + "/" + inside), &diff), 0) << diff;
        }
        std::set<std::string> listed = sleuthkit_paths(img->path, GetParam().exfat), wanted;
        for (const std::string& p : host_paths(host, inside + "/")) wanted.insert(p);
        wanted.insert(inside);
        std::set<std::string> under;
        for (const std::string& p : listed)
            if (p == inside || p.rfind(inside + "/", 0) == 0) under.insert(p);
        EXPECT_EQ(under, wanted);
        run("rm -rf " + sh(out));
    }
};

TEST_P(MountFuse, CopiesTreesInAndOut) {
    {
        Mount m(img->path);
        ASSERT_TRUE(m.ok) << m.messages();
        ASSERT_EQ(run("cp -r " + sh(tree) + " " + sh(m.at("tree"))), 0);
        std::string diff;
        EXPECT_EQ(run("diff -r " + sh(tree) + " " + sh(m.at("tree")), &diff), 0) << diff;
        EXPECT_EQ(find_du(m.at("tree")), find_du(tree));
        std::string back = temp_path("back");
        run("rm -rf " + sh(back));
        ASSERT_EQ(run("cp -r " + sh(m.at("tree")) + " " + sh(back)), 0);
        EXPECT_EQ(run("diff -r " + sh(tree) + " " + sh(back), &diff), 0) << diff;
        run("rm -rf " + sh(back));
        ASSERT_TRUE(m.unmount());
    }
    expect_clean();
    expect_peers_read("tree", tree);
}

TEST_P(MountFuse, RsyncTwiceTransfersNothingTheSecondTime) {
    {
        // Masks that show the modes the host tree has (files 0644), so that
        // rsync finds no permission to change either.
        Mount m(img->path, {"-o", "fmask=133,dmask=022"});
        ASSERT_TRUE(m.ok) << m.messages();
        ASSERT_EQ(run("rsync -a " + sh(tree + "/") + " " + sh(m.at("synced/"))), 0);
        // FAT keeps times to 2 seconds: rsync's usual window for it.
        std::string changes;
        ASSERT_EQ(run("rsync -a -i --modify-window=1 " + sh(tree + "/") + " " + sh(m.at("synced/")), &changes), 0);
        EXPECT_EQ(changes, "");
        std::string stamp, want;
        run("stat -c %Y " + sh(m.at("synced/short.txt")), &stamp);
        run("stat -c %Y " + sh(tree + "/short.txt"), &want);
        EXPECT_EQ(stamp, want);
        ASSERT_TRUE(m.unmount());
    }
    expect_clean();
    expect_peers_read("synced", tree);
}

TEST_P(MountFuse, TarExtractsAndArchivesBack) {
    std::string archive = temp_path("in.tar"), again = temp_path("out.tar"), out = temp_path("untarred");
    ASSERT_EQ(run("tar cf " + sh(archive) + " -C " + sh(tree) + " ."), 0);
    {
        Mount m(img->path);
        ASSERT_TRUE(m.ok) << m.messages();
        ASSERT_EQ(run("mkdir " + sh(m.at("x")) + " && tar xf " + sh(archive) + " -C " + sh(m.at("x"))), 0);
        ASSERT_EQ(run("tar cf " + sh(again) + " -C " + sh(m.at("x")) + " ."), 0);
        ASSERT_TRUE(m.unmount());
    }
    run("rm -rf " + sh(out) + " && mkdir " + sh(out));
    ASSERT_EQ(run("tar xf " + sh(again) + " -C " + sh(out)), 0);
    std::string diff;
    EXPECT_EQ(run("diff -r " + sh(tree) + " " + sh(out), &diff), 0) << diff;
    // tar set the times it extracted.
    EXPECT_EQ(find_du(out), find_du(tree));
    std::string stamp, want;
    run("stat -c %Y " + sh(out + "/长名字的目录/中文文件名.txt"), &stamp);
    run("stat -c %Y " + sh(tree + "/长名字的目录/中文文件名.txt"), &want);
    EXPECT_EQ(stamp, want);
    expect_clean();
    expect_peers_read("x", tree);
    run("rm -rf " + sh(archive) + " " + sh(again) + " " + sh(out));
}

// touch -d, truncate -s both ways, and overwriting inside a file, done on a
// host copy alongside; the peers then read the same bytes.
TEST_P(MountFuse, TimesLengthsAndOverwritesInPlace) {
    std::string host = temp_path("edits");
    run("rm -rf " + sh(host) + " && mkdir " + sh(host));
    // The starting files are made once, on the host, and copied in.
    ASSERT_EQ(run("cd " + sh(host) + " && head -c 100000 /dev/urandom > grow && cp grow shrink && cp grow patched"), 0);
    const char* commands[] = {
        "truncate -s 250001 D/grow",
        "truncate -s 1234 D/shrink",
        "truncate -s 0 D/emptied && truncate -s 7 D/emptied",
        "printf 'PATCHED' | dd of=D/patched bs=1 seek=4090 conv=notrunc status=none",
        "head -c 5000 /dev/zero | tr '\\0' 'z' | dd of=D/patched bs=1 seek=98000 conv=notrunc status=none",
        "printf tail >> D/patched",
        "touch -d '2001-02-03 04:05:06' D/grow D/patched",
    };
    {
        Mount m(img->path);
        ASSERT_TRUE(m.ok) << m.messages();
        ASSERT_EQ(run("cp -r " + sh(host) + " " + sh(m.at("e"))), 0);
        for (const char* c : commands) {
            for (const std::string& d : {host, m.at("e")}) {
                std::string line = c;
                for (size_t at; (at = line.find("D/")) != std::string::npos;) line.replace(at, 2, sh(d) + "/");
                ASSERT_EQ(run(line), 0) << line;
            }
        }
        std::string diff;
        EXPECT_EQ(run("diff -r " + sh(host) + " " + sh(m.at("e")), &diff), 0) << diff;
        std::string stamp;
        run("TZ=UTC stat -c '%s %Y' " + sh(m.at("e/grow")), &stamp);
        std::string want;
        run("TZ=UTC stat -c '%s %Y' " + sh(host + "/grow"), &want);
        EXPECT_EQ(stamp, want);
        ASSERT_TRUE(m.unmount());
    }
    expect_clean();
    expect_peers_read("e", host);
    run("rm -rf " + sh(host));
}

TEST_P(MountFuse, FullVolumeGivesNoSpaceAndStaysSound) {
    {
        Mount m(img->path);
        ASSERT_TRUE(m.ok) << m.messages();
        std::string out;
        EXPECT_NE(run("dd if=/dev/zero of=" + sh(m.at("fill")) + " bs=1M", &out), 0);
        EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
        EXPECT_NE(run("(mkdir " + sh(m.at("a")) + " && head -c 100000 /dev/zero > " + sh(m.at("a/more")) + ")", &out), 0);
        // The space statfs reports comes back once the file goes.
        std::string before, after;
        run("stat -f -c '%b %f' " + sh(m.dir), &before);
        ASSERT_EQ(run("rm " + sh(m.at("fill"))), 0);
        run("stat -f -c '%b %f' " + sh(m.dir), &after);
        EXPECT_NE(before, after);
        ASSERT_EQ(run("cp -r " + sh(tree) + " " + sh(m.at("tree"))), 0);
        ASSERT_TRUE(m.unmount());
    }
    expect_clean();
    expect_peers_read("tree", tree);
}

// What FAT and exFAT cannot hold: the errno each refusal gives.
TEST_P(MountFuse, RefusesWhatTheVolumeCannotHold) {
    Mount m(img->path, {"-o", "umask=022"});
    ASSERT_TRUE(m.ok) << m.messages();
    ASSERT_EQ(run("mkdir " + sh(m.at("a")) + " " + sh(m.at("b")) + " && echo x > " + sh(m.at("a/f"))), 0);
    struct Case {
        const char* name;
        std::string python;  // os calls on the mount, D its folder
        const char* errno_name;
    } cases[] = {
        {"symbolic link", "os.symlink('f', D+'/a/l')", "EPERM"},
        {"hard link", "os.link(D+'/a/f', D+'/a/h')", "EPERM"},
        {"name with a colon", "open(D+'/a/x:y', 'w')", "EINVAL"},
        {"name with a star", "os.mkdir(D+'/a/st*r')", "EINVAL"},
        // FAT cannot hold such a file; exFAT can, but not on this volume.
        {"4 GiB", "os.truncate(D+'/a/f', 4 << 30)", GetParam().exfat ? "ENOSPC" : "EFBIG"},
        {"write past 4 GiB - 1", "f = os.open(D+'/a/f', os.O_WRONLY); os.pwrite(f, b'xy', (4 << 30) - 1)",
         GetParam().exfat ? "ENOSPC" : "EFBIG"},
        {"folder into itself", "os.rename(D+'/a', D+'/A/x')", "EINVAL"},
    };
    // One interpreter runs every case: each prints the name of its error.
    std::string script = "import os, errno\nD = " + sh(m.dir) + "\n";
    for (const Case& c : cases)
        script += "try:\n    " + c.python + "\n    print('no error')\nexcept OSError as e:\n" +
                  "    print(errno.errorcode[e.errno])\n";
    std::string out, want;
    run("python3 -c " + sh(script), &out);
    for (const Case& c : cases) want += std::string(c.errno_name) + "\n";
    EXPECT_EQ(out, want);
    // chown is taken and changes nothing; chmod keeps a file's owner write
    // bit only, as the read-only attribute, and changes nothing of a
    // folder's. The modes shown are the mask's.
    EXPECT_EQ(run("chmod 600 " + sh(m.at("a/f")) + " && chown 1:1 " + sh(m.at("a/f"))), 0);
    std::string mode;
    run("stat -c '%a %u' " + sh(m.at("a/f")), &mode);
    EXPECT_EQ(mode, "755 0\n");
    EXPECT_EQ(run("chmod a-w " + sh(m.at("a/f")) + " && chmod 500 " + sh(m.at("b"))), 0);
    run("stat -c '%a' " + sh(m.at("a/f")) + " " + sh(m.at("b")), &mode);
    EXPECT_EQ(mode, "555\n755\n");
    EXPECT_EQ(run("touch " + sh(m.at("b/still-writable"))), 0);
    EXPECT_NE(run("(echo more >> " + sh(m.at("a/f")) + ")", &out), 0);
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
    EXPECT_EQ(run("chmod u+w " + sh(m.at("a/f")) + " && echo more >> " + sh(m.at("a/f"))), 0);
    // statfs gives the volume's size.
    std::string size;
    run("stat -f -c '%S %b' " + sh(m.dir), &size);
    unsigned long bsize = 0, blocks = 0;
    ASSERT_EQ(sscanf(size.c_str(), "%lu %lu", &bsize, &blocks), 2);
    EXPECT_GT(bsize * blocks, 60ul << 20);
    EXPECT_LE(bsize * blocks, 64ul << 20);
    EXPECT_EQ(run("mv " + sh(m.at("a/f")) + " " + sh(m.at("b/g"))), 0);
    EXPECT_EQ(run("test -f " + sh(m.at("b/g")) + " && test ! -e " + sh(m.at("a/f"))), 0);
    ASSERT_TRUE(m.unmount());
    expect_clean();
}

// rename(2) into another folder moves the entry in one step, a folder with
// what it holds, over an existing file too; a file open while it moves goes
// on under its new path; the peers read the result.
TEST_P(MountFuse, RenamesAcrossFolders) {
    {
        Mount m(img->path);
        ASSERT_TRUE(m.ok) << m.messages();
        ASSERT_EQ(run("cp -r " + sh(tree) + " " + sh(m.at("tree")) + " && mkdir " + sh(m.at("elsewhere"))), 0);
        std::string script = "import os\nD = " + sh(m.dir) + "\n" +
                             "os.rename(D+'/tree/长名字的目录', D+'/elsewhere/长名字的目录')\n"
                             "os.rename(D+'/tree/short.txt', D+'/elsewhere/short.txt')\n"
                             "open(D+'/elsewhere/over.txt', 'w').write('old')\n"
                             "os.rename(D+'/tree/MixedCase.TXT', D+'/elsewhere/over.txt')\n"
                             // Over a file of the same name in another folder.
                             "open(D+'/tree/dup.txt', 'w').write('new')\n"
                             "open(D+'/elsewhere/dup.txt', 'w').write('old')\n"
                             "os.rename(D+'/tree/dup.txt', D+'/elsewhere/dup.txt')\n"
                             "assert not os.path.exists(D+'/tree/dup.txt')\n"
                             "assert open(D+'/elsewhere/dup.txt').read() == 'new'\n"
                             "f = open(D+'/tree/Ünïcödé Földer/empty', 'w')\n"
                             "f.write('written before')\n"
                             "f.flush()\n"
                             "os.rename(D+'/tree/Ünïcödé Földer', D+'/elsewhere/Ünïcödé Földer')\n"
                             "f.write(' and after the move')\n"
                             "f.close()\n"
                             "print(open(D+'/elsewhere/Ünïcödé Földer/empty').read())\n";
        std::string out;
        ASSERT_EQ(run("python3 -c " + sh(script), &out), 0) << out;
        EXPECT_EQ(out, "written before and after the move\n");
        std::string diff;
        EXPECT_EQ(run("diff " + sh(tree + "/MixedCase.TXT") + " " + sh(m.at("elsewhere/over.txt")), &diff), 0) << diff;
        EXPECT_EQ(run("diff -r " + sh(tree + "/长名字的目录") + " " + sh(m.at("elsewhere/长名字的目录")), &diff), 0) << diff;
        EXPECT_EQ(run("test ! -e " + sh(m.at("tree/长名字的目录")) + " && test ! -e " + sh(m.at("tree/short.txt"))), 0);
        ASSERT_TRUE(m.unmount());
    }
    expect_clean();
    // What the folder the entries moved into holds, as a host tree.
    std::string want = tree + "-moved";
    run("rm -rf " + sh(want) + " && mkdir " + sh(want) + " && cd " + sh(tree) + " && cp -r 长名字的目录 short.txt " +
        sh("Ünïcödé Földer") + " " + sh(want) + " && cp MixedCase.TXT " + sh(want + "/over.txt") +
        " && printf 'written before and after the move' > " + sh(want + "/Ünïcödé Földer/empty") +
        " && printf new > " + sh(want + "/dup.txt"));
    expect_peers_read("elsewhere", want);
    run("rm -rf " + sh(want));
}

// A long listing is read in parts. Entries that change between them show
// what the volume holds now: the parts that follow a change must not carry
// the attributes of the listing's start (a stale length, a removed file the
// kernel would then find again).
TEST_P(MountFuse, ListingsReadInPartsShowTheChangesBetweenThem) {
    Mount m(img->path);
    ASSERT_TRUE(m.ok) << m.messages();
    std::string dir = m.at("big");
    auto name = [&](int i) { return dir + "/a name of some length to fill the listing " + std::to_string(100 + i); };
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < 100; i++) write_file(name(i), std::vector<uint8_t>{(uint8_t)'x'});
    // A small buffer: the kernel asks for the listing a few entries at a
    // time.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(4096);
    std::set<std::string> seen;
    auto read_part = [&]() {
        long n = syscall(SYS_getdents64, fd, buf.data(), buf.size());
        for (long at = 0; at < n;) {
            const dirent64* d = (const dirent64*)(buf.data() + at);
            seen.insert(d->d_name);
            at += d->d_reclen;
        }
        return n;
    };
    ASSERT_GT(read_part(), 0);
    ASSERT_EQ(truncate(name(99).c_str(), 5), 0);
    ASSERT_EQ(run("printf more >> " + sh(name(90))), 0);
    ASSERT_EQ(unlink(name(80).c_str()), 0);
    while (read_part() > 0) {
    }
    close(fd);
    EXPECT_GE(seen.size(), 101u);
    struct stat st;
    ASSERT_EQ(stat(name(99).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    ASSERT_EQ(stat(name(90).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_NE(stat(name(80).c_str(), &st), 0);
    ASSERT_TRUE(m.unmount());
    expect_clean();
}

// Names of up to 255 UTF-16 units in any script are made, listed and read
// through the mount, though their UTF-8 runs past 255 bytes; 256 units are
// refused.
TEST_P(MountFuse, LongNamesInAnyScript) {
    {
        Mount m(img->path);
        ASSERT_TRUE(m.ok) << m.messages();
        std::string script = "import os, errno\nD = " + sh(m.dir) + "\n" +
                             "names = ['中' * 130, '文' * 255, '😀' * 127 + 'a']\n"
                             "os.mkdir(D + '/' + names[2])\n"
                             "os.mkdir(D + '/d')\n"
                             "open(D + '/d/' + names[0], 'w').write('below')\n"
                             "for n in names[:2]:\n"
                             "    open(D + '/' + n, 'w').write(n)\n"
                             "print(sorted(os.listdir(D)) == sorted(names + ['d']))\n"
                             "print(all(open(D + '/' + n).read() == n for n in names[:2]))\n"
                             "try:\n    open(D + '/' + '文' * 256, 'w')\nexcept OSError as e:\n"
                             "    print(errno.errorcode[e.errno])\n";
        std::string out;
        ASSERT_EQ(run("python3 -c " + sh(script), &out), 0) << out;
        EXPECT_EQ(out, "True\nTrue\nENAMETOOLONG\n");
        ASSERT_TRUE(m.unmount());
    }
    expect_clean();
    std::string out;
    run(sh(TOOL) + " ls " + sh(img->path) + " -R / | wc -l", &out);
    EXPECT_EQ(out, "5\n");
}

// The attribute bits trifat attrib set show through the mount as the
// extended attribute user.fat.attributes, and a read-only file without its
// write bits; bits set there are what attrib (and mattrib) read afterwards.
TEST_P(MountFuse, AttributesReadBackAndSet) {
    const std::string TOOL_IMG = sh(TOOL) + " attrib " + sh(img->path);
    ASSERT_EQ(run(sh(TOOL) + " mkdir " + sh(img->path) + " /D && " + sh(TOOL) + " put " + sh(img->path) + " " +
                  sh(tree + "/short.txt") + " /D/f.txt && " + TOOL_IMG + " +r +h /D/f.txt && " + TOOL_IMG + " +s /D"),
              0);
    {
        Mount m(img->path, {"-o", "umask=022"});
        ASSERT_TRUE(m.ok) << m.messages();
        std::string script = "import os\nD = " + sh(m.dir) + "\n" +
                             "print(os.getxattr(D+'/D/f.txt', 'user.fat.attributes').decode())\n"
                             "print(os.getxattr(D+'/D', 'user.fat.attributes').decode())\n"
                             "print(os.listxattr(D+'/D/f.txt'))\n"
                             "print('%o' % (os.stat(D+'/D/f.txt').st_mode & 0o777))\n"
                             "os.setxattr(D+'/D/f.txt', 'user.fat.attributes', b'as')\n"
                             "print(os.getxattr(D+'/D/f.txt', 'user.fat.attributes').decode())\n"
                             "print('%o' % (os.stat(D+'/D/f.txt').st_mode & 0o777))\n"
                             "try:\n    os.setxattr(D+'/D', 'user.fat.attributes', b'x')\nexcept OSError as e:\n"
                             "    print(e.errno == 22)\n";
        std::string out;
        ASSERT_EQ(run("python3 -c " + sh(script), &out), 0) << out;
        EXPECT_EQ(out, "AHR\nS\n['user.fat.attributes']\n555\nAS\n755\nTrue\n");
        ASSERT_TRUE(m.unmount());
    }
    expect_clean();
    std::string out;
    run(TOOL_IMG + " /D/f.txt /D", &out);
    EXPECT_EQ(out, "  A  S    /D/f.txt\n     S    /D\n");
    if (!GetParam().exfat) {
        ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mattrib -i " + sh(img->path) + " ::/D/f.txt", &out), 0);
        EXPECT_EQ(out, "  A  S       ::/D/f.txt\n");
    }
}

// Many files open at once, more than the library's four handles, written in
// turns; two descriptors of one file write through one handle; a file open
// while it or its folder is renamed.
TEST_P(MountFuse, ServesMoreOpenFilesThanHandles) {
    Mount m(img->path);
    ASSERT_TRUE(m.ok) << m.messages();
    std::string script =
        "import os\nD = " + sh(m.dir) +
        "\nfds = [os.open(D + '/f%d' % i, os.O_CREAT | os.O_RDWR) for i in range(9)]\n"
        "for round in range(50):\n"
        "    for i, fd in enumerate(fds):\n"
        "        os.write(fd, bytes([65 + i]) * (1000 + round))\n"
        "a = os.open(D + '/shared', os.O_CREAT | os.O_WRONLY)\n"
        "b = os.open(D + '/shared', os.O_WRONLY)\n"
        "os.pwrite(a, b'1111', 0); os.pwrite(b, b'22', 2); os.pwrite(a, b'3', 5)\n"
        "for i, fd in enumerate(fds):\n"
        "    os.lseek(fd, 0, 0)\n"
        "    assert os.read(fd, 10) == bytes([65 + i]) * 10\n"
        "    os.close(fd)\n"
        "os.close(a); os.close(b)\n"
        "for i in range(9):\n"
        "    assert open(D + '/f%d' % i, 'rb').read() == b''.join(bytes([65 + i]) * (1000 + r) for r in range(50))\n"
        "assert open(D + '/shared', 'rb').read() == b'1122\\x003'\n"
        // Files open while they or their folder are renamed go on there.
        "os.mkdir(D + '/dir')\n"
        "x = os.open(D + '/dir/x', os.O_CREAT | os.O_RDWR)\n"
        "os.write(x, b'ab')\n"
        "os.rename(D + '/dir', D + '/moved')\n"
        "os.write(x, b'cd')\n"
        "os.rename(D + '/moved/x', D + '/moved/y')\n"
        "os.write(x, b'ef')\n"
        "os.close(x)\n"
        "assert open(D + '/moved/y', 'rb').read() == b'abcdef'\n"
        "print('ok')\n";
    std::string out;
    EXPECT_EQ(run("python3 -c " + sh(script), &out), 0) << out;
    EXPECT_EQ(out, "ok\n");
    ASSERT_TRUE(m.unmount());
    expect_clean();
}

// A file removed while it is open, and one replaced by a rename while it is
// open, keep their bytes for their descriptors until their last close, as
// on any other file system: they wait under a passing name of their folder,
// which goes with the last close, so the volume keeps no trace of them.
TEST_P(MountFuse, OpenFilesRemovedOrReplacedKeepTheirBytesUntilClosed) {
    {
        Mount m(img->path);
        ASSERT_TRUE(m.ok) << m.messages();
        std::string script = "import os\nD = " + sh(m.dir) + "\n" +
                             "os.mkdir(D+'/d')\n"
                             "a = os.open(D+'/d/removed', os.O_CREAT | os.O_RDWR)\n"
                             "os.write(a, b'old bytes' * 1000)\n"
                             "os.unlink(D+'/d/removed')\n"
                             "open(D+'/d/removed', 'w').write('a new file of that name')\n"
                             "b = os.open(D+'/d/replaced', os.O_CREAT | os.O_RDWR)\n"
                             "os.write(b, b'replaced bytes')\n"
                             "open(D+'/d/new', 'w').write('the new version')\n"
                             "os.rename(D+'/d/new', D+'/d/replaced')\n"
                             "print(len([n for n in os.listdir(D+'/d') if n.startswith('.trifat-removed-')]))\n"
                             "os.write(a, b'!')\n"
                             "for fd in (a, b):\n"
                             "    print(os.pread(fd, 14, 0), os.fstat(fd).st_size)\n"
                             "    os.close(fd)\n"
                             "print(sorted(os.listdir(D+'/d')))\n"
                             "print(open(D+'/d/removed').read(), open(D+'/d/replaced').read())\n";
        std::string out;
        ASSERT_EQ(run("python3 -c " + sh(script), &out), 0) << out;
        EXPECT_EQ(out,
                  "2\nb'old bytesold b' 9001\nb'replaced bytes' 14\n['removed', 'replaced']\n"
                  "a new file of that name the new version\n");
        ASSERT_TRUE(m.unmount());
    }
    expect_clean();
    std::string out;
    run(sh(TOOL) + " ls " + sh(img->path) + " -R / ", &out);
    EXPECT_EQ(out.find("fuse"), std::string::npos) << out;
    std::string want = temp_path("removed-open");
    run("rm -rf " + sh(want) + " && mkdir -p " + sh(want) + " && printf 'a new file of that name' > " +
        sh(want + "/removed") + " && printf 'the new version' > " + sh(want + "/replaced"));
    expect_peers_read("d", want);
    run("rm -rf " + sh(want));
}

// A tree of more entries than the mount's node budget (lowered here) is
// copied in, listed, copied out and removed while the mount asks the kernel
// to drop the entries it used least recently: every step sees the whole
// tree, and the volume stays sound.
TEST_P(MountFuse, TreesLargerThanTheNodeBudget) {
    std::string host = temp_path("budget-tree"), back = temp_path("budget-back");
    std::string make = "import os\nR = " + sh(host) + "\n" +
                       "for a in range(12):\n"
                       "    for b in range(10):\n"
                       "        d = '%s/folder %d/sub %d' % (R, a, b)\n"
                       "        os.makedirs(d)\n"
                       "        for c in range(25):\n"
                       "            open('%s/file %d.txt' % (d, c), 'w').write('%d %d %d\\n' % (a, b, c) * (c + 1))\n";
    ASSERT_EQ(run("rm -rf " + sh(host) + " " + sh(back) + " && python3 -c " + sh(make)), 0);
    struct Budget {
        Budget() { setenv("TRIFAT_MOUNT_NODE_BUDGET", "100", 1); }
        ~Budget() { unsetenv("TRIFAT_MOUNT_NODE_BUDGET"); }
    } budget;
    {
        Mount m(img->path);
        ASSERT_TRUE(m.ok) << m.messages();
        ASSERT_EQ(run("cp -r " + sh(host) + " " + sh(m.at("tree"))), 0);
        // Inode numbers stay while the names do, though the nodes behind
        // them were dropped and made again in between (programs compare
        // them: cp takes a file whose number changed for one replaced).
        const std::string numbers = "cd " + sh(m.at("tree")) + " && find . -printf '%i %P\\n' | LC_ALL=C sort";
        std::string listed, before, after;
        ASSERT_EQ(run(numbers, &before), 0);
        ASSERT_EQ(run("find " + sh(m.at("tree")) + " -type f | wc -l", &listed), 0);
        EXPECT_EQ(listed, "3000\n");
        ASSERT_EQ(run("cp -r " + sh(m.at("tree")) + " " + sh(back)), 0);
        ASSERT_EQ(run(numbers, &after), 0);
        EXPECT_EQ(before, after);
        std::string diff;
        EXPECT_EQ(run("diff -r " + sh(host) + " " + sh(back), &diff), 0) << diff;
        EXPECT_EQ(find_du(m.at("tree")), find_du(host));
        ASSERT_TRUE(m.unmount());
    }
    expect_clean();
    expect_peers_read("tree", host);
    {
        Mount m(img->path);
        ASSERT_TRUE(m.ok) << m.messages();
        ASSERT_EQ(run("rm -r " + sh(m.at("tree"))), 0);
        ASSERT_TRUE(m.unmount());
    }
    expect_clean();
    run("rm -rf " + sh(host) + " " + sh(back));
}

// The kernel drivers' options: another user (uid=, gid=) owns the volume
// and works on it through allow_other, with the modes umask= gives; programs
// copied there, written there and compiled there run from it; a third user
// may read but not write; a second rsync -a sends nothing, chmod of what the
// volume cannot keep having changed nothing.
TEST_P(MountFuse, AnotherUserOwnsTheMount) {
    const std::string user = "setpriv --reuid=4321 --regid=4321 --clear-groups env HOME=/tmp ";
    const std::string third = "setpriv --reuid=4322 --regid=4322 --clear-groups env HOME=/tmp ";
    write_file(tree + "/run.sh", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 'e', 'c', 'h', 'o', ' ', 'r', 'a', 'n', '\n'});
    ASSERT_EQ(run("chmod 755 " + sh(tree + "/run.sh") + " && touch -d '2023-04-05 06:07:08' " + sh(tree + "/run.sh") + " " +
                  sh(tree) + " && chown -R 4321:4321 " + sh(tree)),
              0);
    {
        Mount m(img->path, {"-o", "allow_other,uid=4321,gid=4321", "-o", "umask=022"});
        ASSERT_TRUE(m.ok) << m.messages();
        std::string out;
        run("stat -c '%u %g %a' " + sh(m.dir), &out);
        EXPECT_EQ(out, "4321 4321 755\n");
        ASSERT_EQ(run(user + "rsync -a " + sh(tree + "/") + " " + sh(m.at("synced/")), &out), 0) << out;
        run("stat -c '%u %g %a' " + sh(m.at("synced/short.txt")) + " " + sh(m.at("synced/run.sh")), &out);
        EXPECT_EQ(out, "4321 4321 755\n4321 4321 755\n");

        // Programs run from the volume: one rsync brought, one written there.
        EXPECT_EQ(run(user + sh(m.at("synced/run.sh")), &out), 0) << out;
        EXPECT_EQ(out, "ran\n");
        EXPECT_EQ(run(user + "sh -c " + sh("printf '#!/bin/sh\\necho placed\\n' > " + sh(m.at("placed.sh")) + " && " +
                                           sh(m.at("placed.sh"))),
                      &out),
                  0)
            << out;
        EXPECT_EQ(out, "placed\n");
        // And one built there: the compiler writes it on the volume, the
        // kernel maps it from there.
        EXPECT_EQ(run(user + "sh -c " + sh("cd " + sh(m.dir) + " && printf '#include <stdio.h>\\nint main(void) { " +
                                           "puts(\"built here\"); return 0; }\\n' > hello.c && cc -o hello hello.c && " +
                                           "./hello"),
                      &out),
                  0)
            << out;
        EXPECT_EQ(out, "built here\n");

        // The kernel checks the modes: others read, only the owner writes.
        EXPECT_EQ(run(third + "cat " + sh(m.at("synced/short.txt")) + " >/dev/null", &out), 0) << out;
        EXPECT_NE(run(third + "touch " + sh(m.at("intruder")), &out), 0);
        EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;

        // The second run: no file sent, nothing created; the only changes
        // itemized are modes the volume cannot keep (the data files' 0644).
        ASSERT_EQ(run(user + "rsync -a -i --stats --modify-window=1 " + sh(tree + "/") + " " + sh(m.at("synced/")), &out), 0)
            << out;
        EXPECT_NE(out.find("Number of regular files transferred: 0\n"), std::string::npos) << out;
        size_t itemized = 0;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            std::string line = out.substr(at, end - at);
            at = end + 1;
            if (line.size() < 12 || line[11] != ' ' || line.find_first_of("<>ch.*") != 0) continue;
            itemized++;
            EXPECT_EQ(line.compare(0, 12, ".f...p..... "), 0) << line;
            EXPECT_EQ(line.find("run.sh"), std::string::npos) << line;
        }
        EXPECT_GT(itemized, 0u);
        ASSERT_TRUE(m.unmount());
    }
    expect_clean();
    expect_peers_read("synced", tree);
}

// The mount killed at random moments while rsync brings a new version of a
// tree over the old one (rsync writes each file beside its target and
// renames it over the target, which the mount turns into one write of the
// target's entry): every file is its old or its new version, fsck finds
// nothing but what an interruption may leave, and the next rsync leaves the
// new tree and nothing of the killed one's. TRIFAT_KILL_RUNS asks for more
// runs than the suite's few (scripts/power-cut).
TEST_P(MountFuse, AKillDuringRsyncLeavesEveryFileOldOrNew) {
    const char* wanted = getenv("TRIFAT_KILL_RUNS");
    const int runs = wanted && atoi(wanted) > 0 ? atoi(wanted) : 2;
    // The new version: every file of the tree with other bytes.
    std::string fresh = temp_path("mount-kill-new");
    ASSERT_EQ(run("rm -rf " + sh(fresh) + " && cp -r " + sh(tree) + " " + sh(fresh)), 0);
    std::map<std::string, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> versions;
    uint32_t seed = 100;
    for (const std::string& rel : host_paths(tree, "")) {
        if (std::filesystem::is_directory(tree + "/" + rel)) continue;
        std::vector<uint8_t> old_bytes = read_file(tree + "/" + rel);
        std::vector<uint8_t> new_bytes = pattern(old_bytes.size() + 9000, seed++);
        write_file(fresh + "/" + rel, new_bytes);
        versions[rel] = {old_bytes, new_bytes};
    }
    const std::string sync_old = "rsync -r " + sh(tree + "/") + " ", sync_new = "rsync -r " + sh(fresh + "/") + " ";
    {
        Mount m(img->path);
        ASSERT_TRUE(m.ok) << m.messages();
        ASSERT_EQ(run(sync_old + sh(m.at("t/"))), 0);
        ASSERT_TRUE(m.unmount());
    }
    Image base("mount-kill-base");
    ASSERT_EQ(run("cp " + sh(img->path) + " " + sh(base.path)), 0);
    // What is found of the tree: each file's version, and files nobody made
    // (rsync's own temporary files, ".NAME.XXXXXX").
    auto look = [&](int& olds, int& news, int& leftovers) {
        olds = news = leftovers = 0;
        ASSERT_TRUE(attach_and_mount(img->path));
        for (const auto& [rel, v] : versions) {
            std::string path = "C:\\t\\" + rel;
            for (char& c : path)
                if (c == '/') c = '\\';
            std::vector<uint8_t> got;
            u8 h = fs_open(p(wide(path)));
            ASSERT_LT(h, 4) << rel << ": gone";
            uint8_t buffer[65536];
            for (u32 n; (n = fs_read(h, buffer, sizeof buffer)) > 0 && n <= sizeof buffer;)
                got.insert(got.end(), buffer, buffer + n);
            fs_release(h);
            EXPECT_TRUE(got == v.first || got == v.second) << rel << ": neither its old nor its new version";
            olds += got == v.first;
            news += got == v.second;
        }
        u16 name[300];
        u8 attr;
        for (u8 first = 0; fs_read_dir(0, name, first, &attr) == FS_OK; first = 1) {
            std::string text = utf8(name);
            leftovers += text.substr(text.find_last_of('\\') + 1)[0] == '.';
        }
        detach();
    };
    long whole;
    {
        ASSERT_EQ(run("cp " + sh(base.path) + " " + sh(img->path)), 0);
        Mount m(img->path);
        ASSERT_TRUE(m.ok) << m.messages();
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run(sync_new + sh(m.at("t/"))), 0);
        whole = (long)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(m.unmount());
    }
    std::mt19937 random(29);
    int mixed = 0, left = 0;
    for (int i = 0; i < runs; i++) {
        long delay = (long)(std::uniform_real_distribution<double>(0.0, 1.0)(random) * whole);
        SCOPED_TRACE("SIGKILL after " + std::to_string(delay) + " us");
        ASSERT_EQ(run("cp " + sh(base.path) + " " + sh(img->path)), 0);
        Mount m(img->path);
        ASSERT_TRUE(m.ok) << m.messages();
        pid_t copier = fork();
        if (copier == 0) {
            execl("/bin/sh", "sh", "-c", (sync_new + sh(m.at("t/")) + " >/dev/null 2>&1").c_str(), (char*)nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        m.kill_hard();
        int status;
        waitpid(copier, &status, 0);
        std::string report;
        EXPECT_TRUE(only_cut_findings(img->path, GetParam().exfat, &report)) << report;
        int olds, news, leftovers;
        look(olds, news, leftovers);
        mixed += olds && news;
        left += leftovers;
        // The next rsync finishes the work and takes away what the killed
        // one left half-written.
        {
            Mount again(img->path);
            ASSERT_TRUE(again.ok) << again.messages();
            EXPECT_EQ(run("rsync -r --delete " + sh(fresh + "/") + " " + sh(again.at("t/"))), 0);
            ASSERT_TRUE(again.unmount());
        }
        look(olds, news, leftovers);
        EXPECT_EQ(news, (int)versions.size());
        EXPECT_EQ(leftovers, 0);
        EXPECT_TRUE(only_cut_findings(img->path, GetParam().exfat, &report)) << report;
    }
    std::cout << "[ kill ] mount, " << GetParam().name << ", rsync over the old tree (" << whole / 1000
              << " ms): " << runs << " runs, every file old or new in all, old and new side by side " << mixed
              << ", rsync's temporary files left " << left << " (gone after the next rsync)\n";
    run("rm -rf " + sh(fresh));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MountFuse, ::testing::ValuesIn(KINDS), kind_name);

// The mount holds the image's lock while it is mounted: exclusive when it
// writes, so the tool's commands and a second mount wait and fail; shared
// with -o ro, so readers go on and only writers are refused.
TEST(MountFuseMedia, TheMountHoldsTheImagesLock) {
    SKIP_WITHOUT_FUSE();
    Image img("mount-lock", 64ull << 20);
    ASSERT_EQ(run("mkfs.fat -F 32 -s 1 " + sh(img.path)), 0);
    ASSERT_TRUE(fatvol::mt(img.path, "mmd -i IMG ::/kept"));
    auto tool = [](const std::string& args, std::string& err) {
        std::string err_path = temp_path("mount-lock-err"), out;
        int status = run("{ " + sh(TOOL) + " " + args + " 2>" + sh(err_path) + "; }", &out);
        std::vector<uint8_t> e = read_file(err_path);
        err.assign(e.begin(), e.end());
        unlink(err_path.c_str());
        return status;
    };
    const std::string I = sh(img.path);
    const std::string writing =
        "trifat: " + img.path + ": another program is writing it (it holds an exclusive lock); try again later or give --wait SECONDS\n";
    const std::string reading =
        "trifat: " + img.path + ": another program is reading it (it holds a shared lock); try again later or give --wait SECONDS\n";
    std::string err;
    {
        Mount m(img.path);
        ASSERT_TRUE(m.ok) << m.messages();
        EXPECT_EQ(tool("ls " + I + " --wait 0", err), 1);
        EXPECT_EQ(err, writing);
        EXPECT_EQ(tool("mkdir " + I + " /more --wait 0", err), 1);
        EXPECT_EQ(err, writing);
        Mount again(img.path, {"--wait", "0"});
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.messages(), writing);
        ASSERT_TRUE(m.unmount());
    }
    {
        Mount m(img.path, {"-o", "ro"});
        ASSERT_TRUE(m.ok) << m.messages();
        EXPECT_EQ(tool("ls " + I + " --wait 0", err), 0) << err;
        Mount reader(img.path, {"-o", "ro"});
        EXPECT_TRUE(reader.ok) << reader.messages();
        EXPECT_EQ(tool("mkdir " + I + " /more --wait 0", err), 1);
        EXPECT_EQ(err, reading);
        Mount writer(img.path, {"--wait", "0"});
        EXPECT_FALSE(writer.ok);
        EXPECT_EQ(writer.messages(), reading);
        ASSERT_TRUE(reader.unmount());
        ASSERT_TRUE(m.unmount());
    }
    // Once unmounted, the image is free again.
    EXPECT_EQ(tool("mkdir " + I + " /more --wait 0", err), 0) << err;
    EXPECT_TRUE(fsck_fat_clean(img.path));
}

// -o ro serves the volume and writes nothing; Ctrl-C in the foreground
// unmounts as fusermount3 does.
TEST(MountFuseMedia, ReadOnlyAndInterrupted) {
    SKIP_WITHOUT_FUSE();
    Image img("mount-ro", 64ull << 20);
    ASSERT_EQ(run("mkfs.fat -F 32 -s 1 " + sh(img.path)), 0);
    ASSERT_TRUE(fatvol::mt(img.path, "mmd -i IMG ::/kept"));
    std::string sum_before, sum_after;
    run("md5sum < " + sh(img.path), &sum_before);
    {
        Mount m(img.path, {"-o", "ro"});
        ASSERT_TRUE(m.ok) << m.messages();
        EXPECT_EQ(run("test -d " + sh(m.at("kept"))), 0);
        std::string out;
        EXPECT_NE(run("touch " + sh(m.at("new")), &out), 0);
        EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
        ASSERT_TRUE(m.unmount(true));
    }
    run("md5sum < " + sh(img.path), &sum_after);
    EXPECT_EQ(sum_before, sum_after);
    {
        Mount m(img.path);
        ASSERT_TRUE(m.ok) << m.messages();
        ASSERT_EQ(run("head -c 3000000 /dev/urandom > " + sh(m.at("kept/data"))), 0);
        ASSERT_TRUE(m.unmount(true));
    }
    EXPECT_TRUE(fsck_fat_clean(img.path));
}

// A partition of a partitioned image, and a block device.
TEST(MountFuseMedia, PartitionsAndBlockDevices) {
    SKIP_WITHOUT_FUSE();
    Image img("mount-parted", 80ull << 20);
    ASSERT_EQ(run("printf 'label: dos\\nstart=2048, size=40960, type=c\\nstart=43008, type=7\\n' | sfdisk -q " +
                  sh(img.path)),
              0);
    // The first partition formatted in place, through an offset.
    ASSERT_EQ(run("mkfs.fat -F 16 --offset 2048 " + sh(img.path) + " 20480"), 0);
    {
        Mount m(img.path, {"--partition", "1"});
        ASSERT_TRUE(m.ok) << m.messages();
        ASSERT_EQ(run("cp -r " + sh(TRIFAT_SOURCE_DIR "/names") + " " + sh(m.at("names"))), 0);
        ASSERT_TRUE(m.unmount());
    }
    std::string part = temp_path("part1");
    ASSERT_EQ(run("dd if=" + sh(img.path) + " of=" + sh(part) + " bs=512 skip=2048 count=40960 status=none"), 0);
    EXPECT_TRUE(fsck_fat_clean(part));
    unlink(part.c_str());

    if (run("losetup -f >/dev/null 2>&1") != 0) GTEST_SKIP() << "no loop devices for the block-device case";
    Image dev_img("mount-dev", 64ull << 20);
    ASSERT_EQ(run("mkfs.exfat " + sh(dev_img.path)), 0);
    std::string dev;
    ASSERT_EQ(run("losetup -f --show " + sh(dev_img.path), &dev), 0);
    dev.erase(dev.find_last_not_of('\n') + 1);
    {
        Mount m(dev);
        EXPECT_TRUE(m.ok) << m.messages();
        if (m.ok) {
            EXPECT_EQ(run("cp -r " + sh(TRIFAT_SOURCE_DIR "/names") + " " + sh(m.at("names"))), 0);
            EXPECT_TRUE(m.unmount());
        }
    }
    run("losetup -d " + sh(dev));
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(dev_img.path, &report)) << report;
}


// The image tool's output of a command: its status, standard output and
// standard error together.
int tool_says(const std::string& args, std::string& out) { return run(sh(TOOL) + " " + args, &out); }

// A file of 4 GiB + 1 written by exfat-fuse (which writes its zeros out: the
// image holds 4 GiB of them) is read exactly by the library, the tool and
// the mount, each of which then writes past 4 GiB into it for exfat-fuse to
// read back. The comparisons read the bytes around the data and around the
// 4 GiB boundary; LargeFilesSoak reads such files whole.
TEST(MountFuseLarge, PeerWrittenFileServedByTheLibraryToolAndMount) {
    SKIP_WITHOUT_FUSE();
    if (!exvol::have_fuse_and_loop()) GTEST_SKIP() << "needs exfat-fuse on a loop device";
    Image img("large-peer");
    ASSERT_TRUE(exvol::mkfs(img.path, 8 * large::GIB, ""));
    large::FileShape shape{"peer.bin", large::FOUR_GIB + 1, false, false};
    large::Content c = large::content_of(shape, 40);
    {
        exvol::FuseMount m(img.path);
        ASSERT_TRUE(m.ok) << m.error;
        ASSERT_TRUE(large::write_host_file(m.at("peer.bin"), c));
    }
    std::string report;
    ASSERT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
    auto peer_reads = [&](const char* after) {
        SCOPED_TRACE(after);
        std::string r;
        EXPECT_TRUE(fsck_exfat_clean(img.path, &r)) << r;
        exvol::FuseMount m(img.path, true);
        ASSERT_TRUE(m.ok) << m.error;
        large::HostReader reader(m.at("peer.bin"));
        EXPECT_EQ(large::compare_ranges(c, c.windows(), reader.reader()), "");
        EXPECT_TRUE(large::ends_there(c, reader.reader()));
    };

    // The library: every size call, and a write inside past 4 GiB.
    ASSERT_TRUE(attach_and_mount(img.path));
    FsEntryDetails d = FS_ENTRY_DETAILS_INIT;
    ASSERT_EQ(fs_file_details(p(wide("C:\\peer.bin")), 1, &d), FS_OK);
    EXPECT_EQ(d.size, shape.size);
    EntryInfo info{};
    EXPECT_EQ(fs_file_info(p(wide("C:\\peer.bin")), 1, &info), FS_TOO_LARGE);
    u8 h = fs_open(p(wide("C:\\peer.bin")));
    ASSERT_LT(h, HANDLE_COUNT);
    EXPECT_EQ(large::compare_ranges(c, c.windows(), large::library_reader(h)), "");
    std::vector<uint8_t> more = pattern(3000, 41);
    ASSERT_EQ(fs_seek64(h, (int64_t)large::FOUR_GIB - 1000, 0), FS_OK);
    ASSERT_EQ(fs_write(h, more.data(), 3000), 3000u);
    c.write(large::FOUR_GIB - 1000, more);
    ASSERT_EQ(fs_close(h), FS_OK);
    detach();
    peer_reads("the library's write");

    // The tool: exact sizes in every listing.
    std::string out, want = std::to_string(c.size());
    EXPECT_EQ(tool_says("ls " + sh(img.path) + " / -l", out), 0) << out;
    EXPECT_NE(out.find(" " + want + " "), std::string::npos) << out;
    EXPECT_EQ(tool_says("stat " + sh(img.path) + " /peer.bin", out), 0) << out;
    EXPECT_NE(out.find("size:     " + want + "\n"), std::string::npos) << out;
    EXPECT_EQ(tool_says("stat " + sh(img.path) + " /peer.bin --json", out), 0) << out;
    EXPECT_NE(out.find("\"size\": " + want + ","), std::string::npos) << out;
    EXPECT_EQ(tool_says("info " + sh(img.path) + " --json", out), 0) << out;
    EXPECT_NE(out.find("\"type\": \"exfat\""), std::string::npos) << out;

    // The mount: sizes, the bytes, a write past 4 GiB, lengths both ways
    // and the space df shows.
    {
        Mount m(img.path);
        ASSERT_TRUE(m.ok) << m.messages();
        struct stat st;
        ASSERT_EQ(stat(m.at("peer.bin").c_str(), &st), 0);
        EXPECT_EQ((uint64_t)st.st_size, c.size());
        {
            large::HostReader reader(m.at("peer.bin"));
            EXPECT_EQ(large::compare_ranges(c, c.windows(), reader.reader()), "");
        }
        struct statvfs before, after;
        ASSERT_EQ(statvfs(m.dir.c_str(), &before), 0);
        std::vector<uint8_t> tail = pattern(5000, 42);
        int fd = open(m.at("peer.bin").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), (off_t)(large::FOUR_GIB + 2000)), (ssize_t)tail.size());
        EXPECT_EQ(ftruncate(fd, (off_t)(5 * large::GIB)), 0);
        close(fd);
        c.write(large::FOUR_GIB + 2000, tail);
        c.resize(5 * large::GIB);
        ASSERT_EQ(statvfs(m.dir.c_str(), &after), 0);
        // The file took about 1 GiB more.
        uint64_t taken = (uint64_t)(before.f_bfree - after.f_bfree) * after.f_frsize;
        EXPECT_GE(taken, large::GIB - large::FOUR_GIB / 4096);
        EXPECT_LE(taken, large::GIB + (1 << 20));
        ASSERT_EQ(stat(m.at("peer.bin").c_str(), &st), 0);
        EXPECT_EQ((uint64_t)st.st_size, 5 * large::GIB);
        {
            large::HostReader reader(m.at("peer.bin"));
            EXPECT_EQ(large::compare_ranges(c, c.windows(), reader.reader()), "");
        }
        ASSERT_TRUE(m.unmount());
    }
    peer_reads("the mount's writes");
}

// A second rsync -rt onto an exFAT mount finds nothing to send, with no
// --modify-window: times keep their odd seconds and hundredths. The mount
// runs in one zone and exfat-fuse reads the times in another as the same
// moments.
TEST(MountFuseLarge, RsyncTwiceSendsNothingOnExfat) {
    SKIP_WITHOUT_FUSE();
    Image img("rsync-exfat", 64ull << 20);
    ASSERT_EQ(run("mkfs.exfat " + sh(img.path)), 0);
    std::string tree = temp_path("rsync-odd");
    ASSERT_EQ(run("rm -rf " + sh(tree) + " && mkdir -p " + sh(tree + "/sub/deeper") + " && cd " + sh(tree) +
                  " && head -c 70000 /dev/urandom > a.bin && echo x > sub/b.txt && : > sub/deeper/empty" +
                  " && touch -d '2023-04-05 06:07:09.123456789' a.bin && touch -d '2019-12-31 23:59:59.99' sub/b.txt" +
                  " && touch -d '2024-07-01 12:00:01.5' sub/deeper/empty sub/deeper && touch -d '2001-02-03 04:05:07' sub ."),
              0);
    setenv("TZ", "Asia/Tokyo", 1);
    {
        Mount m(img.path, {"-o", "fmask=133,dmask=022"});
        unsetenv("TZ");
        ASSERT_TRUE(m.ok) << m.messages();
        ASSERT_EQ(run("rsync -rt " + sh(tree + "/") + " " + sh(m.at("synced/"))), 0);
        std::string changes;
        ASSERT_EQ(run("rsync -rt -i " + sh(tree + "/") + " " + sh(m.at("synced/")), &changes), 0);
        EXPECT_EQ(changes, "");
        // The times as the mount shows them: to the 10 ms exFAT keeps.
        std::string shown;
        run("TZ=UTC stat -c '%y %n' " + sh(m.at("synced/a.bin")) + " " + sh(m.at("synced/sub/b.txt")) + " " +
                sh(m.at("synced/sub/deeper")),
            &shown);
        EXPECT_EQ(shown, "2023-04-05 06:07:09.120000000 +0000 " + m.at("synced/a.bin") + "\n" +
                             "2019-12-31 23:59:59.990000000 +0000 " + m.at("synced/sub/b.txt") + "\n" +
                             "2024-07-01 12:00:01.500000000 +0000 " + m.at("synced/sub/deeper") + "\n");
        ASSERT_TRUE(m.unmount());
    }
    unsetenv("TZ");
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
    if (exvol::have_fuse_and_loop()) {
        // exfat-fuse shows whole seconds, in its own zone.
        setenv("TZ", "America/New_York", 1);
        exvol::FuseMount m(img.path, true);
        unsetenv("TZ");
        ASSERT_TRUE(m.ok) << m.error;
        std::string peer, host;
        run("stat -c '%Y %n' " + sh(m.at("synced/a.bin")) + " " + sh(m.at("synced/sub/b.txt")) + " " +
                sh(m.at("synced/sub/deeper")) + " " + sh(m.at("synced/sub")) + " | cut -d' ' -f1",
            &peer);
        run("stat -c '%Y %n' " + sh(tree + "/a.bin") + " " + sh(tree + "/sub/b.txt") + " " + sh(tree + "/sub/deeper") + " " +
                sh(tree + "/sub") + " | cut -d' ' -f1",
            &host);
        EXPECT_EQ(peer, host);
    }
    run("rm -rf " + sh(tree));
}

// Files of 4 GiB - 1, 4 GiB, 4 GiB + 1 and 6 GiB written by exfat-fuse (its
// zeros written out: many GiB on the host's disk) read whole by the
// library, by the tool (cat, and get into a sparse host file) and through
// the mount. Minutes of reading and writing: run by scripts/soak --large
// (TRIFAT_SOAK_LARGE=1).
TEST(LargeFilesSoak, WrittenByExfatFuseReadWholeByTheLibraryToolAndMount) {
    if (!getenv("TRIFAT_SOAK_LARGE")) GTEST_SKIP() << "writes and reads many GiB: scripts/soak --large runs it";
    SKIP_WITHOUT_FUSE();
    if (!exvol::have_fuse_and_loop()) GTEST_SKIP() << "needs exfat-fuse on a loop device";
    const struct {
        uint64_t bytes;
        std::vector<large::FileShape> files;
    } images[] = {
        {16 * large::GIB,
         {{"four-gib-less-one.bin", large::FOUR_GIB - 1, false, false},
          {"four-gib.bin", large::FOUR_GIB, false, false},
          {"four-gib-and-one.bin", large::FOUR_GIB + 1, false, false}}},
        {8 * large::GIB, {{"six-gib.bin", 6 * large::GIB, false, false}}},
    };
    std::string host = temp_path("large-soak-host");
    run("rm -rf " + sh(host) + " && mkdir -p " + sh(host));
    for (const auto& im : images) {
        Image img("large-soak");
        ASSERT_TRUE(exvol::mkfs(img.path, im.bytes, ""));
        std::vector<large::Content> contents;
        {
            exvol::FuseMount m(img.path);
            ASSERT_TRUE(m.ok) << m.error;
            for (size_t i = 0; i < im.files.size(); i++) {
                contents.push_back(large::content_of(im.files[i], 90 + (uint32_t)i * 3));
                ASSERT_TRUE(large::write_host_file(m.at(im.files[i].name), contents.back()));
            }
        }
        std::string report;
        ASSERT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
        ASSERT_TRUE(attach_and_mount(img.path));
        for (size_t i = 0; i < im.files.size(); i++) {
            u8 h = fs_open(p(wide(std::string("C:\\") + im.files[i].name)));
            ASSERT_LT(h, HANDLE_COUNT);
            EXPECT_EQ(large::compare_whole(contents[i], large::library_reader(h)), "") << im.files[i].name;
            fs_release(h);
        }
        detach();
        for (size_t i = 0; i < im.files.size(); i++) {
            SCOPED_TRACE(im.files[i].name);
            large::PipeReader cat(sh(TOOL) + " cat " + sh(img.path) + " /" + im.files[i].name);
            EXPECT_EQ(large::compare_whole(contents[i], cat.reader()), "");
            EXPECT_TRUE(large::ends_there(contents[i], cat.reader()));
            EXPECT_EQ(cat.close(), 0);
            std::string back = host + "/" + im.files[i].name, out;
            EXPECT_EQ(tool_says("get " + sh(img.path) + " /" + im.files[i].name + " " + sh(back), out), 0) << out;
            EXPECT_EQ(large::compare_sparse_host(back, contents[i]), "");
            unlink(back.c_str());
        }
        Mount m(img.path, {"-o", "ro"});
        ASSERT_TRUE(m.ok) << m.messages();
        for (size_t i = 0; i < im.files.size(); i++) {
            large::HostReader r(m.at(im.files[i].name));
            EXPECT_EQ(large::compare_whole(contents[i], r.reader()), "") << im.files[i].name;
            EXPECT_TRUE(large::ends_there(contents[i], r.reader()));
        }
        ASSERT_TRUE(m.unmount());
    }
    run("rm -rf " + sh(host));
}

}  // namespace
