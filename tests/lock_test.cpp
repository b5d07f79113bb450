// Locks between programs and volumes the system serves: the File API's lock
// flags, the image tool's shared and exclusive locks (readers together, one
// writer at a time), two writers started together, and block devices that a
// FUSE driver or the kernel holds, which the tool refuses to write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "tests/support.h"

using namespace fixture;

namespace {

const std::string TOOL = std::string(TRIFAT_BINARY_DIR) + "/trifat";
const std::string DRIVER = std::string(TRIFAT_BINARY_DIR) + "/trifat-stress";

// The lines a command refused by a lock prints.
std::string writer_line(const std::string& img) {
    return "trifat: " + img +
           ": another program is writing it (it holds an exclusive lock); try again later or give --wait SECONDS\n";
}
std::string reader_line(const std::string& img) {
    return "trifat: " + img +
           ": another program is reading it (it holds a shared lock); try again later or give --wait SECONDS\n";
}

struct Outcome {
    int status;
    std::string out, err;
};

Outcome tool(const std::string& args) {
    std::string err_path = temp_path("lock-stderr");
    Outcome o;
    o.status = run("{ " + sh(TOOL) + " " + args + " 2>" + sh(err_path) + "; }", &o.out);
    std::vector<uint8_t> e = read_file(err_path);
    o.err.assign(e.begin(), e.end());
    unlink(err_path.c_str());
    return o;
}

std::string digest(const std::string& path) {
    std::string out;
    run("md5sum < " + sh(path), &out);
    return out;
}

// A lock another program would hold: flock on an open file of its own.
struct Holder {
    int fd = -1;
    Holder(const std::string& path, bool exclusive) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(flock(fd, exclusive ? LOCK_EX : LOCK_SH), 0);
    }
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~Holder() { release(); }
};

// Whether a lock of the kind could be taken now by a program of its own.
bool lockable(const std::string& path, bool exclusive) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
    close(fd);
    return ok;
}

// A host tree of its own for each writer: nested folders, a file of a few
// megabytes so that a copy lasts a while, and small files.
std::string make_tree(const std::string& tag, uint32_t seed) {
    std::string root = temp_path(tag);
    run("rm -rf " + sh(root) + " && mkdir -p " + sh(root + "/sub/deeper"));
    write_file(root + "/large.bin", pattern(3u << 20, seed));
    for (int i = 0; i < 12; i++)
        write_file(root + (i % 3 == 0 ? "/sub/" : i % 3 == 1 ? "/sub/deeper/" : "/") + "file " + std::to_string(i) +
                       ".txt",
                   pattern(1000u + 3000u * (uint32_t)i, seed + (uint32_t)i));
    return root;
}

bool loop_and_fuse_here(std::string& why) {
    if (!peers_here()) why = "the peer tools run on the Linux side";
    else if (geteuid() != 0) why = "loop devices and FUSE mounts need root";
    else if (run("losetup -f >/dev/null 2>&1") != 0) why = "no loop devices here";
    else if (access("/dev/fuse", R_OK | W_OK) != 0) why = "no /dev/fuse";
    return why.empty();
}

// A loop device over an image for the fixture's life.
struct Loop {
    std::string dev;
    explicit Loop(const std::string& img) {
        if (run("losetup -f --show " + sh(img), &dev) != 0) dev.clear();
        while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    }
    ~Loop() {
        if (!dev.empty()) run("losetup -d " + sh(dev));
    }
};

// True while a process has dir as one of its arguments: a FUSE driver
// serving it, until it has ended.
bool served(const std::string& dir) {
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
        std::string name = p.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::vector<uint8_t> bytes = read_file(p.path().string() + "/cmdline");
        std::string args(bytes.begin(), bytes.end());
        for (size_t at = 0; at < args.size();) {
            size_t end = std::min(args.find('\0', at), args.size());
            if (args.compare(at, end - at, dir) == 0) return true;
            at = end + 1;
        }
    }
    return false;
}

bool is_mounted(const std::string& dir) {
    std::vector<uint8_t> m = read_file("/proc/self/mounts");
    return std::string(m.begin(), m.end()).find(" " + dir + " ") != std::string::npos;
}

}  // namespace

// The lock flags of fs_attach on both disks: what each asks for against what
// another program holds, the default that takes none, and the wait.
TEST(AttachLocks, FlagsAgainstWhatOthersHold) {
    Image img("attach-locks", 1 << 20);
    enum Held { NONE, SHARED, EXCLUSIVE };
    const struct {
        Held held;
        uint32_t flags;
        uint8_t result;
    } cases[] = {
        {NONE, FS_ATTACH_LOCK_SHARED, FS_OK},
        {NONE, FS_ATTACH_LOCK_EXCLUSIVE, FS_OK},
        {SHARED, 0, FS_OK},
        {SHARED, FS_ATTACH_READ_ONLY | FS_ATTACH_LOCK_SHARED, FS_OK},
        {SHARED, FS_ATTACH_LOCK_EXCLUSIVE, FS_LOCKED_BY_READERS},
        {SHARED, FS_ATTACH_READ_ONLY | FS_ATTACH_LOCK_EXCLUSIVE, FS_LOCKED_BY_READERS},
        {EXCLUSIVE, 0, FS_OK},
        {EXCLUSIVE, FS_ATTACH_READ_ONLY, FS_OK},
        {EXCLUSIVE, FS_ATTACH_READ_ONLY | FS_ATTACH_LOCK_SHARED, FS_LOCKED_BY_WRITER},
        {EXCLUSIVE, FS_ATTACH_LOCK_EXCLUSIVE, FS_LOCKED_BY_WRITER},
    };
    for (uint8_t disk : {0, 1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE("disk " + std::to_string(disk) + ", held " + std::to_string(c.held) + ", flags " +
                         std::to_string(c.flags));
            std::unique_ptr<Holder> holder;
            if (c.held != NONE) holder = std::make_unique<Holder>(img.path, c.held == EXCLUSIVE);
            EXPECT_EQ(fs_attach(disk, img.path.c_str(), c.flags), c.result);
            if (c.result == FS_OK) {
                // What the library holds keeps others out until it detaches.
                if (c.flags & FS_ATTACH_LOCK_EXCLUSIVE) {
                    EXPECT_FALSE(lockable(img.path, false));
                } else if (c.flags & FS_ATTACH_LOCK_SHARED) {
                    EXPECT_FALSE(lockable(img.path, true));
                    EXPECT_TRUE(lockable(img.path, false));
                }
                EXPECT_EQ(fs_detach(disk), FS_OK);
            } else {
                // Nothing stays attached after a refusal.
                EXPECT_EQ(fs_detach(disk), FS_FAILED);
            }
            holder.reset();
            EXPECT_TRUE(lockable(img.path, true));
        }
    }

    // A writer that ends within the wait lets the attach through.
    Holder writer(img.path, true);
    EXPECT_EQ(fs_attach(0, img.path.c_str(), FS_ATTACH_LOCK_EXCLUSIVE), FS_LOCKED_BY_WRITER);
    std::thread ends([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writer.release();
    });
    EXPECT_EQ(fs_attach(0, img.path.c_str(), FS_ATTACH_LOCK_EXCLUSIVE | FS_ATTACH_LOCK_WAIT(60)), FS_OK);
    ends.join();
    EXPECT_FALSE(lockable(img.path, false));
    EXPECT_EQ(fs_detach(0), FS_OK);
}

// Readers share the image, a writer holds it alone; a command refused by a
// lock prints one line naming the holder's access and leaves the image as it
// was. --wait and the default wait let a command through once the holder
// ends.
TEST(ToolLocks, ReadersShareAndWritersWaitOrFail) {
    SKIP_WITHOUT_PEERS();
    Image img("tool-locks");
    ASSERT_EQ(tool("format " + sh(img.path) + " --type exfat --size 16M").status, 0);
    ASSERT_EQ(tool("mkdir " + sh(img.path) + " /kept").status, 0);
    std::string host = temp_path("lock-host.txt");
    write_file(host, pattern(5000, 1));
    const std::string I = sh(img.path);
    const struct {
        bool exclusive;  // what the other program holds
        std::string args;
        bool refused;
    } cases[] = {
        {false, "ls " + I, false},
        {false, "info " + I, false},
        {false, "stat " + I + " /kept", false},
        {false, "get " + I + " -r /kept " + sh(temp_path("lock-got")), false},
        {false, "put " + I + " " + sh(host) + " /", true},
        {false, "mkdir " + I + " /new", true},
        {false, "rm " + I + " -r /kept", true},
        {false, "mv " + I + " /kept other", true},
        {false, "format " + I + " --type exfat", true},
        {false, "mkdir " + I + " /new --read-only", false},  // read-only: a reader, refused only its change
        {true, "ls " + I, true},
        {true, "cat " + I + " /x", true},
        {true, "put " + I + " " + sh(host) + " /", true},
        {true, "format " + I + " --type fat32", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args + (c.exclusive ? " against a writer" : " against a reader"));
        std::string before = digest(img.path);
        Holder holder(img.path, c.exclusive);
        Outcome o = tool(c.args + " --wait 0");
        if (c.refused) {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, c.exclusive ? writer_line(img.path) : reader_line(img.path));
            EXPECT_EQ(o.out, "");
        } else if (c.args.find("--read-only") != std::string::npos) {
            EXPECT_EQ(o.status, 1);
            EXPECT_NE(o.err.find("open read-only"), std::string::npos) << o.err;
        } else {
            EXPECT_EQ(o.status, 0) << o.err;
        }
        EXPECT_EQ(digest(img.path), before);
    }
    run("rm -rf " + sh(temp_path("lock-got")));

    // The holder ends while the command waits: by default for a couple of
    // seconds, with --wait as long as it says (past the default here).
    for (const char* wait : {"", " --wait 60"}) {
        SCOPED_TRACE(wait);
        Holder writer(img.path, true);
        std::thread ends([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait[0] ? 2500 : 300));
            writer.release();
        });
        Outcome o = tool("put " + I + " " + sh(host) + " /waited" + wait);
        ends.join();
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(tool("cat " + I + " /waited").out.size(), 5000u);
        EXPECT_EQ(tool("rm " + I + " /waited").status, 0);
    }
    unlink(host.c_str());
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
}

// Two copies into one image started together, round after round: one waits
// for the other or, told not to wait, fails with the lock's line; never do
// both write. Each round ends with a clean volume holding exactly the trees
// whose copies succeeded, as the peers read them.
TEST(ToolLocks, TwoWritersStartedTogetherNeverBothWrite) {
    SKIP_WITHOUT_PEERS();
    const std::string a = make_tree("writer-a", 100), b = make_tree("writer-b", 200);
    const struct {
        const char* type;
        const char* size;
    } kinds[] = {{"fat16", "160M"}, {"fat32", "80M"}, {"exfat", "40M"}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.type);
        Image img(std::string("two-writers-") + k.type);
        ASSERT_EQ(tool("format " + sh(img.path) + " --type " + k.type + " --size " + k.size).status, 0);
        bool exfat = std::string(k.type) == "exfat";
        int refused = 0;
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Even rounds do not wait: the loser fails at once.
            std::string wait = round % 2 == 0 ? " --wait 0" : "";
            std::string da = "/r" + std::to_string(round) + "-a", db = "/r" + std::to_string(round) + "-b";
            std::string ea = temp_path("err-a"), eb = temp_path("err-b"), sa = temp_path("st-a"), sb = temp_path("st-b");
            auto put = [&](const std::string& tree, const std::string& dest, const std::string& err,
                           const std::string& status) {
                return "( " + sh(TOOL) + " put " + sh(img.path) + " -r " + sh(tree) + " " + dest + wait + " 2>" +
                       sh(err) + "; echo $? >" + sh(status) + " ) &";
            };
            ASSERT_EQ(run(put(a, da, ea, sa) + " " + put(b, db, eb, sb) + " wait"), 0);
            struct Side {
                std::string tree, dest, err, status;
                bool copied = false;
            } sides[] = {{a, da, ea, sa}, {b, db, eb, sb}};
            for (Side& s : sides) {
                std::vector<uint8_t> e = read_file(s.err), st = read_file(s.status);
                std::string err(e.begin(), e.end()), status(st.begin(), st.end());
                unlink(s.err.c_str());
                unlink(s.status.c_str());
                if (status == "0\n") {
                    EXPECT_EQ(err, "");
                    s.copied = true;
                } else {
                    EXPECT_EQ(status, "1\n") << err;
                    EXPECT_EQ(err, writer_line(img.path));
                    refused++;
                }
            }
            EXPECT_TRUE(sides[0].copied || sides[1].copied);
            std::string report;
            EXPECT_TRUE(exfat ? fsck_exfat_clean(img.path, &report) : fsck_fat_clean(img.path, &report)) << report;

            // What the peers read: the copied trees whole, the refused ones
            // not at all.
            std::string out = temp_path("writers-out");
            run("rm -rf " + sh(out) + " && mkdir -p " + sh(out));
            std::string read_back;
            if (exfat)
                run("tsk_recover -a -f exfat " + sh(img.path) + " " + sh(out), &read_back);
            else
                run("LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -s -n -m -i " + sh(img.path) + " ::/ " + sh(out),
                    &read_back);
            for (const Side& s : sides) {
                std::string diff;
                if (s.copied) {
                    EXPECT_EQ(run("diff -r " + sh(s.tree) + " " + sh(out + s.dest), &diff), 0) << diff << read_back;
                } else {
                    EXPECT_NE(run("test -e " + sh(out + s.dest)), 0);
                }
            }
            run("rm -rf " + sh(out));
            for (const Side& s : sides) {
                if (s.copied) {
                    EXPECT_EQ(tool("rm " + sh(img.path) + " -r " + s.dest).status, 0);
                }
            }
        }
        // Copies of a few megabytes started together meet: some of the ten
        // rounds that do not wait see the lock.
        EXPECT_GT(refused, 0);
    }
    run("rm -rf " + sh(a) + " " + sh(b));
}

// A loop device that a FUSE driver serves, or that another program holds
// alone as the kernel's own mounts do, is not written: format, put and mkdir
// on the device, and put on the image behind it, are refused with a line that
// says where it is mounted, and the volume stays as the driver left it.
// Reading it is allowed.
TEST(ToolMountedDevices, WritesAreRefusedWhileTheSystemServesTheDevice) {
    std::string why;
    if (!loop_and_fuse_here(why)) GTEST_SKIP() << why;
    std::string host = temp_path("mounted-host.txt");
    write_file(host, pattern(3000, 7));
    const struct {
        const char* label;
        const char* mkfs;
        const char* serve;  // DEV and DIR stand for the device and the folder
        bool exfat;
    } drivers[] = {
        {"exfat-fuse", "mkfs.exfat", "mount.exfat-fuse DEV DIR", true},
        {"fusefat", "mkfs.fat -F 32", "fusefat -o rw+ DEV DIR", false},
        {"fusefat naming the device", "mkfs.fat -F 32", "fusefat -o rw+,fsname=DEV DEV DIR", false},
    };
    for (const auto& d : drivers) {
        SCOPED_TRACE(d.label);
        if (run(std::string("command -v ") + (d.exfat ? "mount.exfat-fuse" : "fusefat") + " >/dev/null") != 0) {
            ADD_FAILURE() << d.label << " is not installed";
            continue;
        }
        Image img("mounted", 64ull << 20);
        Loop loop(img.path);
        ASSERT_FALSE(loop.dev.empty());
        ASSERT_EQ(run(std::string(d.mkfs) + " " + sh(loop.dev) + " >/dev/null"), 0);
        std::string dir = temp_path("mounted-dir");
        run("mkdir -p " + sh(dir));
        std::string serve = d.serve;
        for (size_t at; (at = serve.find("DEV")) != std::string::npos;) serve.replace(at, 3, loop.dev);
        for (size_t at; (at = serve.find("DIR")) != std::string::npos;) serve.replace(at, 3, dir);
        ASSERT_EQ(run(serve + " >/dev/null 2>&1"), 0);
        ASSERT_TRUE(is_mounted(dir));
        ASSERT_EQ(run("echo through the driver > " + sh(dir + "/kept.txt") + " && sync"), 0);

        const std::string D = sh(loop.dev);
        const std::string cases[] = {
            "format " + D + " --type " + (d.exfat ? "exfat" : "fat32"),
            "put " + D + " " + sh(host) + " /",
            "mkdir " + D + " /made",
            "put " + sh(img.path) + " " + sh(host) + " /",
        };
        for (const std::string& c : cases) {
            SCOPED_TRACE(c);
            Outcome o = tool(c);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
            EXPECT_NE(o.err.find("is mounted"), std::string::npos) << o.err;
            EXPECT_NE(o.err.find(" at " + dir), std::string::npos) << o.err;
        }
        Outcome listed = tool("ls " + D);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("kept.txt"), std::string::npos) << listed.out;

        // The driver writes the rest of the volume as it ends.
        ASSERT_EQ(run("umount " + sh(dir)), 0);
        for (int i = 0; i < 2400 && served(dir); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        run("rmdir " + sh(dir));
        std::string report;
        EXPECT_TRUE(d.exfat ? fsck_exfat_clean(img.path, &report) : fsck_fat_clean(img.path, &report)) << report;
        Outcome after = tool("ls " + sh(img.path));
        EXPECT_EQ(after.out, "kept.txt\n") << after.err;
        EXPECT_EQ(tool("cat " + sh(img.path) + " /kept.txt").out, "through the driver\n");
    }

    // A device another program holds alone (O_EXCL, as a kernel mount does):
    // the open for writing fails with the system's reason, for the tool and
    // the stress driver alike.
    Image img("held-alone", 64ull << 20);
    ASSERT_EQ(run("mkfs.fat -F 32 " + sh(img.path) + " >/dev/null"), 0);
    Loop loop(img.path);
    ASSERT_FALSE(loop.dev.empty());
    std::string before = digest(img.path);
    int alone = open(loop.dev.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(alone, 0);
    Outcome o = tool("put " + sh(loop.dev) + " " + sh(host) + " /");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "trifat: " + loop.dev + ": cannot be opened for reading and writing: Device or resource busy\n");
    std::string out;
    EXPECT_EQ(run(sh(DRIVER) + " --device " + sh(loop.dev) + " --cycles 1", &out), 1);
    EXPECT_NE(out.find("打开磁盘失败: " + loop.dev + ": 设备或资源忙"), std::string::npos) << out;
    EXPECT_EQ(tool("ls " + sh(loop.dev)).status, 0);
    close(alone);
    EXPECT_EQ(digest(img.path), before);
    unlink(host.c_str());
}

// A device the kernel itself has mounted: the tool's writes are refused with
// one line naming the mount point, on the device and on the image behind it,
// and the stress driver's exclusive open fails with the system's reason. The
// mount is read-only, so the image stays byte for byte as it was. The
// kernel's FAT and exFAT drivers are taken where it has them, and a file
// system it always has otherwise: the refusal does not ask what is mounted.
TEST(ToolMountedDevices, KernelMountsAreRefused) {
    std::string why;
    if (!loop_and_fuse_here(why)) GTEST_SKIP() << why;
    std::string host = temp_path("kernel-host.txt");
    write_file(host, pattern(3000, 9));
    const struct {
        const char* type;
        const char* mkfs;
    } kinds[] = {{"vfat", "mkfs.fat -F 32"}, {"exfat", "mkfs.exfat"}, {"ext2", "mkfs.ext2 -q"}};
    std::string tried;
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.type);
        Image img(std::string("kernel-") + k.type, 64ull << 20);
        ASSERT_EQ(run(std::string(k.mkfs) + " " + sh(img.path) + " >/dev/null"), 0);
        Loop loop(img.path);
        ASSERT_FALSE(loop.dev.empty());
        std::string dir = temp_path("kernel-dir");
        run("mkdir -p " + sh(dir));
        if (run(std::string("mount -o ro -t ") + k.type + " " + sh(loop.dev) + " " + sh(dir) + " 2>/dev/null") != 0) {
            run("rmdir " + sh(dir));
            continue;
        }
        tried += std::string(" ") + k.type;
        const std::string before = digest(img.path);
        const std::string D = sh(loop.dev), I = sh(img.path);
        const struct {
            std::string args, shown, reason;
        } cases[] = {
            {"format " + D + " --type fat32", loop.dev, "is mounted at " + dir},
            {"put " + D + " " + sh(host) + " /", loop.dev, "is mounted at " + dir},
            {"mkdir " + D + " /made", loop.dev, "is mounted at " + dir},
            {"format " + I + " --type exfat", img.path, "is mounted at " + dir + " through the loop device " + loop.dev},
            {"put " + I + " " + sh(host) + " /", img.path, "is mounted at " + dir + " through the loop device " + loop.dev},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args);
            Outcome o = tool(c.args);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, "trifat: " + c.shown + ": " + c.reason + "; unmount it first\n");
        }
        std::string out;
        EXPECT_EQ(run(sh(DRIVER) + " --device " + D + " --cycles 1", &out), 1);
        EXPECT_NE(out.find("打开磁盘失败: " + loop.dev + ": 设备或资源忙"), std::string::npos) << out;
        EXPECT_EQ(digest(img.path), before);
        EXPECT_EQ(run("umount " + sh(dir)), 0);
        run("rmdir " + sh(dir));
    }
    unlink(host.c_str());
    if (tried.empty()) GTEST_SKIP() << "the kernel mounts none of vfat, exfat and ext2 here";
    std::cout << "kernel mounts refused:" << tried << "\n";
}

// A program that holds the device open for writing is named when it stays
// (as a driver serving the device would), and one that lets go within a
// moment (as losetup does after a fifth of a second when the free device
// it opened was taken meanwhile) does not stop the command.
TEST(ToolMountedDevices, AWriterThatStaysIsNamedOneThatLeavesIsNot) {
    std::string why;
    if (!loop_and_fuse_here(why)) GTEST_SKIP() << why;
    Image img("held-for-writing", 64ull << 20);
    ASSERT_EQ(run("mkfs.fat -F 32 " + sh(img.path) + " >/dev/null"), 0);
    Loop loop(img.path);
    ASSERT_FALSE(loop.dev.empty());
    const struct {
        const char* label;
        const char* hold;  // how long the other program keeps the device open
        bool refused;
    } cases[] = {{"stays", "30", true}, {"leaves", "0.4", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // sleep itself holds the device: the shell opens it and becomes sleep.
        std::string pid;
        ASSERT_EQ(run("sh -c " + sh("exec 3<>" + sh(loop.dev) + "; exec sleep " + c.hold) + " >/dev/null 2>&1 & echo $!",
                      &pid),
                  0);
        while (!pid.empty() && pid.back() == '\n') pid.pop_back();
        // The command starts once the holder has the device.
        for (int i = 0; i < 200 && run("ls -l /proc/" + pid + "/fd 2>/dev/null | grep -q " + sh(loop.dev)) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Outcome o = tool("mkdir " + sh(loop.dev) + " /" + c.label);
        if (c.refused) {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, "trifat: " + loop.dev + ": is open for writing by sleep (process " + pid +
                                 "); end that program first\n");
        } else {
            EXPECT_EQ(o.status, 0) << o.err;
        }
        run("kill " + pid + " 2>/dev/null; while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done");
    }
    Outcome listed = tool("ls " + sh(loop.dev));
    EXPECT_EQ(listed.out, "leaves/\n") << listed.err;
    std::string report;
    EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
}
