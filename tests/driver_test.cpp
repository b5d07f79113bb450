// The stress driver end to end: its dialogue, its cycles on an image file and
// on a real block device, and its stop on a copy that does not match.
#include <gtest/gtest.h>

#include <unistd.h>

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

}  // namespace

TEST(StressDriver, ThreeCyclesOnAnImageFile) {
    Workdir w;
    const std::string img = w.path + "/drive.img";
    make_sparse(img, 160ull << 20);
    write_file(w.path + "/readed.rar", pattern((3u << 20) + 12345, 7));
    std::string out;
    int rc = run("cd " + sh(w.path) + " && " + sh(driver) + " --device drive.img --cycles 3", &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("运行计数=3"), std::string::npos) << out;
    EXPECT_NE(out.find("数据对比成功"), std::string::npos);
    EXPECT_NE(out.find("readed entry=c:\\usb_dest_file.rar Attr = 20"), std::string::npos) << out;
    EXPECT_TRUE(fsck_fat_clean(img, &out)) << out;
    ASSERT_EQ(run("mcopy -n -i " + sh(img) + " ::/usb_dest_file.rar " + sh(w.path + "/peer.rar")), 0);
    EXPECT_EQ(read_file(w.path + "/peer.rar"), read_file(w.path + "/readed.rar"));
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

TEST(StressDriver, AMissingDeviceIsReported) {
    Workdir w;
    std::string out;
    run("cd " + sh(w.path) + " && printf 'Q\\n\\n\\n' | " + sh(driver), &out);
    EXPECT_NE(out.find("打开磁盘失败"), std::string::npos) << out;
}

TEST(StressDriver, ASourceLargerThanTheVolumeIsADataCheckError) {
    Workdir w;
    make_sparse(w.path + "/drive.img", 70ull << 20);
    write_file(w.path + "/readed.rar", pattern(80u << 20, 5));
    std::string out;
    int rc = run("cd " + sh(w.path) + " && " + sh(driver) + " --device drive.img --cycles 3 </dev/null", &out);
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("数据检测试错误,停止"), std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_EQ(out.find("运行计数="), std::string::npos);
}
