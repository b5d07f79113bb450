// The stress driver end to end: its dialogue, its cycles on an image file and
// on a real block device, and its stop on a copy that does not match.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "tests/exfat_volume.h"
#include "tests/support.h"

using namespace fixture;

namespace {

const std::string driver = std::string(TRIFAT_BINARY_DIR) + "/trifat-stress";

// A scratch folder the driver runs in (it writes its host copies there).
struct Workdir {
    std::string path;
    Workdir() : path(temp_path("driver")) { run("rm -rf " + sh(path) + " && mkdir -p " + sh(path)); }
    ~Workdir() { run("rm -rf " + sh(path)); }
};

bool have_loop_devices() {
    return geteuid() == 0 && run("losetup -f >/dev/null 2>&1") == 0;
}

// Runs the driver in dir with standard input open but silent, as
// `sleep 30 | trifat-stress ...` gives it: a pipe nobody writes to. Returns
// the exit status; 124 when the driver waited and had to be stopped.
int run_with_idle_input(const Workdir& w, const std::string& args, std::string* out, const std::string& env = "") {
    std::string fifo = w.path + "/idle-input";
    run("rm -f " + sh(fifo) + " && mkfifo " + sh(fifo));
    return run("cd " + sh(w.path) + " && { sleep 30 > " + sh(fifo) + " & writer=$!; " + env + " timeout 15 " +
                   sh(driver) + " " + args + " < " + sh(fifo) + "; status=$?; kill $writer; exit $status; }",
               out);
}

// The first MiB of a drive, where every format writes first.
std::string first_mib(const std::string& path) {
    std::string d(1 << 20, '\0');
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "missing";
    d.resize(fread(d.data(), 1, d.size(), f));
    fclose(f);
    return d;
}

std::string mdir_serial(const std::string& img) {
    std::string out;
    run("MTOOLS_SKIP_CHECK=1 mdir -i " + sh(img) + " ::", &out);
    size_t at = out.find("Serial Number is ");
    return at == std::string::npos ? "" : out.substr(at + 17, 9);
}

}  // namespace

// The default kind (FAT32) and FAT12, whose volumes of a few MiB are those
// of small flash parts: fsck.fat finds each clean and mtools reads the copy.
TEST(StressDriver, ThreeCyclesOnAnImageFile) {
    struct Case {
        const char* kind;
        uint64_t image;
        size_t source;
    } cases[] = {
        {"", 160ull << 20, (3u << 20) + 12345},
        {" --kind fat12", 16ull << 20, (1u << 20) + 12345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.kind ? c.kind : "fat32");
        Workdir w;
        const std::string img = w.path + "/drive.img";
        make_sparse(img, c.image);
        write_file(w.path + "/readed.rar", pattern(c.source, 7));
        std::string out;
        int rc = run("cd " + sh(w.path) + " && " + sh(driver) + " --device drive.img --cycles 3" + c.kind, &out);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("运行计数=3"), std::string::npos) << out;
        EXPECT_NE(out.find("数据对比成功"), std::string::npos);
        EXPECT_NE(out.find("readed entry=c:\\usb_dest_file.rar Attr = 20"), std::string::npos) << out;
        EXPECT_TRUE(fsck_fat_clean(img, &out)) << out;
        ASSERT_EQ(run("mcopy -n -i " + sh(img) + " ::/usb_dest_file.rar " + sh(w.path + "/peer.rar")), 0);
        EXPECT_EQ(read_file(w.path + "/peer.rar"), read_file(w.path + "/readed.rar"));
        // The type text of the boot sector says which width was made.
        EXPECT_EQ(first_mib(img).substr(*c.kind ? 54 : 82, 8), *c.kind ? "FAT12   " : "FAT32   ");
    }
}

TEST(StressDriver, ThreeCyclesOnALoopDevice) {
    if (!have_loop_devices()) GTEST_SKIP() << "no loop devices here (needs root and losetup)";
    Workdir w;
    const std::string img = w.path + "/drive.img";
    make_sparse(img, 160ull << 20);
    write_file(w.path + "/readed.rar", pattern(5u << 20, 11));
    std::string dev;
    ASSERT_EQ(run("losetup -f --show " + sh(img), &dev), 0);
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    std::string out;
    int rc = run("cd " + sh(w.path) + " && " + sh(driver) + " --device " + sh(dev) + " --cycles 3", &out);
    run("losetup -d " + sh(dev));
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("运行计数=3"), std::string::npos) << out;
    EXPECT_TRUE(fsck_fat_clean(img, &out)) << out;
    ASSERT_EQ(run("mcopy -n -i " + sh(img) + " ::/usb_dest_file.rar " + sh(w.path + "/peer.rar")), 0);
    EXPECT_EQ(read_file(w.path + "/peer.rar"), read_file(w.path + "/readed.rar"));
}

TEST(StressDriver, TheDialogueAsksForLetterAndCapacity) {
    Workdir w;
    make_sparse(w.path + "/Q.img", 80ull << 20);
    write_file(w.path + "/readed.rar", pattern(1000, 3));
    std::string out;
    // Q, then the capacity in sectors; the run is stopped by --cycles.
    int rc = run("cd " + sh(w.path) + " && printf 'Q\\n163840\\n' | " + sh(driver) + " --cycles 1", &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("请输入磁盘号,默认为 Z:"), std::string::npos) << out;
    EXPECT_NE(out.find("请输入磁盘的容量:"), std::string::npos) << out;
    EXPECT_NE(out.find("运行计数=1"), std::string::npos) << out;
}

// A drive that cannot be opened is named with the system's reason, from
// --device and from the dialogue's letter alike; another program's lock on
// it counts as such a reason (after a wait of two seconds).
TEST(StressDriver, ADriveThatCannotBeOpenedIsNamedWithTheReason) {
    Workdir w;
    make_sparse(w.path + "/held.img", 80ull << 20);
    const struct {
        std::string how;  // options, or the dialogue's input after "|"
        std::string says;
    } cases[] = {
        {"|Q", "打开磁盘失败: Q.img: 没有那个文件或目录\n"},
        {"--device /nonexistent", "打开磁盘失败: /nonexistent: 没有那个文件或目录"},
        {"--device " + sh(w.path), "打开磁盘失败: " + w.path + ": 是一个目录"},
        {"--device /dev/null", "打开磁盘失败: /dev/null: 既不是普通文件也不是块设备"},
        {"--device held.img", "打开磁盘失败: held.img: 另一个程序正在写它 (它持有独占锁),请稍后再试"},
    };
    int holder = open((w.path + "/held.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::string out;
        int rc = c.how[0] == '|' ? run("cd " + sh(w.path) + " && printf '" + c.how.substr(1) + "\\n\\n\\n' | " + sh(driver), &out)
                                 : run("cd " + sh(w.path) + " && " + sh(driver) + " " + c.how + " --cycles 1", &out);
        EXPECT_EQ(rc, 1);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("开始格式化"), std::string::npos) << out;
    }
    close(holder);
    EXPECT_EQ(first_mib(w.path + "/held.img"), std::string(1 << 20, '\0'));
}

// The stop after a failed comparison waits for a key only when someone sits
// at a terminal: with options given it ends at once, whatever its input.
TEST(StressDriver, ASourceLargerThanTheVolumeIsADataCheckError) {
    Workdir w;
    make_sparse(w.path + "/drive.img", 70ull << 20);
    write_file(w.path + "/readed.rar", pattern(80u << 20, 5));
    std::string out;
    int rc = run_with_idle_input(w, "--device drive.img --cycles 3", &out);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("数据检测试错误,停止"), std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_EQ(out.find("运行计数="), std::string::npos);
}

// A source that cannot be copied stops the run before the drive is formatted,
// with a line that says what is wrong, and without waiting for a key.
TEST(StressDriver, TheSourceIsCheckedBeforeFormatting) {
    struct Case {
        const char* label;
        const char* args;
        const char* input;  // the dialogue's answers; null: idle input
        const char* says;
    } cases[] = {
        {"named source missing", "--device drive.img --source nothere.rar", nullptr, "找不到源文件 nothere.rar,停止"},
        {"readed.rar missing", "--device drive.img", nullptr, "找不到源文件 readed.rar,停止"},
        {"source is a folder", "--device drive.img --source folder", nullptr, "源文件 folder 是一个文件夹,不是文件,停止"},
        {"dialogue, readed.rar missing", "", "Q\n163840\n", "找不到源文件 readed.rar,停止"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Workdir w;
        run("mkdir " + sh(w.path + "/folder"));
        std::string drive = w.path + (c.input ? "/Q.img" : "/drive.img");
        make_sparse(drive, 80ull << 20);
        write_file(drive, pattern(1 << 20, 3));
        run("truncate -s 80M " + sh(drive));
        std::string before = first_mib(drive);
        std::string out;
        int rc = c.input ? run("cd " + sh(w.path) + " && printf " + sh(c.input) + " | timeout 15 " + sh(driver), &out)
                         : run_with_idle_input(w, c.args, &out);
        EXPECT_EQ(rc, 1) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("开始格式化"), std::string::npos) << out;
        EXPECT_EQ(first_mib(drive), before);
    }
}

TEST(StressDriver, OptionsAreCheckedAndExplained) {
    struct Case {
        const char* args;
        int status;
        const char* says;
    } cases[] = {
        {"--help", 0, "--cycles N          stop after N cycles, N at least 1"},
        {"-h", 0, "usage: trifat-stress"},
        {"--cycles 0", 2, "--cycles takes a number of cycles, 1 or more (not '0')"},
        {"--cycles many", 2, "--cycles takes a number of cycles"},
        {"--capacity abc", 2, "--capacity takes a number of sectors"},
        {"--capacity 0", 2, "--capacity takes a number of sectors"},
        {"--kind ntfs", 2, "--kind takes fat32, fat16, exfat or fat12"},
        {"--device", 2, "--device needs a value"},
        {"--bogus", 2, "unknown option '--bogus'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(run(sh(driver) + " " + c.args + " </dev/null", &out), c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_NE(out.find("usage: trifat-stress"), std::string::npos) << out;
    }
}

// The drive letter's case and a colon after it do not matter; a capacity that
// is no number is said to be one, and the drive is left alone.
TEST(StressDriver, TheDialogueTakesLettersAsTyped) {
    struct Case {
        const char* input;
        const char* env;
        int status;
        const char* says;
    } cases[] = {
        {"q\n163840\n", "", 0, "运行计数=1"},
        {"Q:\n163840\n", "", 0, "运行计数=1"},
        {"q:\n163840\n", "", 0, "运行计数=1"},
        {"q\n163840\n", "TRIFAT_DRIVE_Q=stick.img", 0, "运行计数=1"},
        {"Q\nabc\n", "", 1, "容量应是一个扇区数 (1 到 4294967295),停止"},
        {"Q:\n-5\n", "", 1, "容量应是一个扇区数"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.env);
        Workdir w;
        std::string drive = w.path + (*c.env ? "/stick.img" : "/Q.img");
        make_sparse(drive, 80ull << 20);
        write_file(w.path + "/readed.rar", pattern(1000, 3));
        std::string before = first_mib(drive);
        std::string out;
        int rc = run("cd " + sh(w.path) + " && printf " + sh(c.input) + " | " + c.env + " timeout 15 " + sh(driver) +
                         " --cycles 1",
                     &out);
        EXPECT_EQ(rc, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        if (c.status == 0) {
            EXPECT_TRUE(fsck_fat_clean(drive, &out)) << out;
        } else {
            EXPECT_EQ(first_mib(drive), before);
        }
    }
}

// A format that fails stops the run with its reason; nothing is written.
TEST(StressDriver, AFailedFormatSaysWhy) {
    struct Case {
        const char* args;
        const char* says;
    } cases[] = {
        {"--capacity 999999", "格式化失败: 容量 999999 个扇区大于磁盘的 163840 个扇区,停止"},
        {"--capacity 1000", "格式化失败: 1000 个扇区放不下 FAT32 卷 (FAT32 至少需要 65 MiB),停止"},
        {"--capacity 150000 --kind fat16", "格式化失败: 150000 个扇区放不下 FAT16 卷 (FAT16 需要 128 MiB 到 2 GiB),停止"},
        {"--capacity 8 --kind fat12", "格式化失败: 8 个扇区放不下 FAT12 卷 (FAT12 需要 11 到 523007 个扇区),停止"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Workdir w;
        make_sparse(w.path + "/drive.img", 80ull << 20);
        write_file(w.path + "/readed.rar", pattern(1000, 3));
        std::string out;
        EXPECT_EQ(run_with_idle_input(w, std::string("--device drive.img --cycles 1 ") + c.args, &out), 1) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(first_mib(w.path + "/drive.img"), std::string(1 << 20, '\0'));
    }
}

// Every format takes its serial from the clock, so no two drives share one;
// SOURCE_DATE_EPOCH fixes it.
TEST(StressDriver, EachFormatHasItsOwnSerial) {
    Workdir w;
    make_sparse(w.path + "/drive.img", 80ull << 20);
    write_file(w.path + "/readed.rar", pattern(1000, 3));
    std::vector<std::string> serials;
    for (const char* env : {"", "", "SOURCE_DATE_EPOCH=1700000000", "SOURCE_DATE_EPOCH=1700000000"}) {
        std::string out;
        ASSERT_EQ(run("cd " + sh(w.path) + " && " + env + " " + sh(driver) + " --device drive.img --cycles 1", &out), 0)
            << out;
        serials.push_back(mdir_serial(w.path + "/drive.img"));
        EXPECT_EQ(serials.back().size(), 9u);
    }
    EXPECT_NE(serials[0], serials[1]);
    EXPECT_EQ(serials[2], serials[3]);
}

// --kind exfat: three cycles on an image file and on a loop device; the
// volume is clean for fsck.exfat and exfat-fuse reads the copy byte for byte.
TEST(StressDriver, ThreeExfatCycles) {
    const bool loop = have_loop_devices();
    for (bool on_loop : {false, true}) {
        SCOPED_TRACE(on_loop ? "loop device" : "image file");
        if (on_loop && !loop) {
            std::printf("no loop devices here (needs root and losetup): the exFAT run on one is skipped\n");
            continue;
        }
        Workdir w;
        const std::string img = w.path + "/drive.img";
        make_sparse(img, 160ull << 20);
        write_file(w.path + "/readed.rar", pattern((3u << 20) + 777, 13));
        std::string device = "drive.img";
        if (on_loop) {
            ASSERT_EQ(run("losetup -f --show " + sh(img), &device), 0);
            while (!device.empty() && device.back() == '\n') device.pop_back();
        }
        std::string out;
        int rc = run("cd " + sh(w.path) + " && " + sh(driver) + " --device " + sh(device) + " --kind exfat --cycles 3",
                     &out);
        if (on_loop) run("losetup -d " + sh(device));
        ASSERT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("运行计数=3"), std::string::npos) << out;
        EXPECT_NE(out.find("readed entry=c:\\usb_dest_file.rar Attr = 20"), std::string::npos) << out;
        EXPECT_EQ(read_file(w.path + "/usb_dest_file.rar"), read_file(w.path + "/readed.rar"));
        EXPECT_TRUE(fsck_exfat_clean(img, &out)) << out;
        if (!exvol::have_fuse_and_loop()) {
            std::printf("exfat-fuse or loop devices missing: the peer read is skipped\n");
            continue;
        }
        exvol::FuseMount m(img);
        ASSERT_TRUE(m.ok) << m.error;
        EXPECT_EQ(m.read("usb_dest_file.rar"), read_file(w.path + "/readed.rar"));
    }
}
