// The Windows programs under wine, checked from the Linux side: the stress
// driver's cycles on an image file, its drive dialogue, and the image tool
// copying a folder with Chinese names in and out. What they write is judged
// by the peers (fsck.fat, fsck.exfat, mtools).
//
// They run when the build was given a 64-bit Windows build
// (-DTRIFAT_WINDOWS_BUILD=DIR, as scripts/test does) and wine is here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include "tests/support.h"

using namespace fixture;

namespace {

const std::string windows_build = TRIFAT_WINDOWS_BUILD;

// Why the Windows programs cannot run here; empty when they can.
std::string unavailable() {
    if (windows_build.empty()) return "no Windows build was given (-DTRIFAT_WINDOWS_BUILD)";
    if (run("command -v wine") != 0) return "wine is not installed";
    for (const char* exe : {"trifat.exe", "trifat-stress.exe"})
        if (run("test -f " + sh(windows_build + "/" + exe)) != 0) return windows_build + " holds no " + exe;
    return "";
}

#define SKIP_WITHOUT_WINE()                                            \
    if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why

// How a program's console text is written.
enum class Text { gbk, utf8 };

// Runs a Windows program (of the build, or at an absolute path) in dir and
// returns its exit status.
// `before` goes in front of the command (environment, a pipe into it). With
// out, its output comes back as UTF-8 with Unix line ends; without, args may
// redirect it. Programs take turns on the wine prefix, which the first of
// them creates.
int wine(const std::string& dir, const std::string& program, const std::string& args, std::string* out,
         Text text = Text::utf8, const std::string& before = "") {
    std::string prefix = windows_build + "/wineprefix";
    std::string raw = temp_path("wine-output");
    const std::string exe = program.front() == '/' ? program : windows_build + "/" + program;
    std::string command = "cd " + sh(dir) + " && " + before + " flock " + sh(prefix + ".lock") +
                          " env WINEDEBUG=-all WINEPREFIX=" + sh(prefix) + " wine " + sh(exe) + " " + args;
    if (out == nullptr) return run(command);
    int status = run(command + " > " + sh(raw) + " 2>&1");
    std::string decode = text == Text::gbk ? "iconv -c -f GBK -t UTF-8 " + sh(raw) : "cat " + sh(raw);
    run(decode + " | tr -d '\\r'", out);
    run("rm -f " + sh(raw));
    return status;
}

// A scratch folder, removed with everything in it.
struct Workdir {
    std::string path;
    explicit Workdir(const std::string& tag) : path(temp_path(tag)) {
        run("rm -rf " + sh(path) + " && mkdir -p " + sh(path));
    }
    ~Workdir() { run("rm -rf " + sh(path)); }
};

}  // namespace

TEST(WineDriver, ThreeCyclesOnAnImageFile) {
    SKIP_WITHOUT_WINE();
    struct Case {
        const char* kind;
        bool exfat;
    };
    const Case cases[] = {{"fat32", false}, {"fat16", false}, {"exfat", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Workdir w(std::string("wine-driver-") + c.kind);
        const std::string img = w.path + "/drive.img";
        make_sparse(img, 160ull << 20);
        write_file(w.path + "/readed.rar", pattern((3u << 20) + 4321, 5));
        std::string out;
        int rc = wine(w.path, "trifat-stress.exe", std::string("--device drive.img --cycles 3 --kind ") + c.kind, &out,
                      Text::gbk);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("运行计数=3"), std::string::npos) << out;
        EXPECT_NE(out.find("readed entry=c:\\usb_dest_file.rar Attr = 20"), std::string::npos) << out;
        // The host copy, made with the wide-character calls, is the source.
        EXPECT_EQ(read_file(w.path + "/usb_dest_file.rar"), read_file(w.path + "/readed.rar"));
        if (c.exfat) {
            EXPECT_TRUE(fsck_exfat_clean(img, &out)) << out;
            continue;
        }
        EXPECT_TRUE(fsck_fat_clean(img, &out)) << out;
        ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + sh(img) + " ::/usb_dest_file.rar " + sh(w.path + "/peer.rar")), 0);
        EXPECT_EQ(read_file(w.path + "/peer.rar"), read_file(w.path + "/readed.rar"));
    }
}

TEST(WineDriver, TheLetterNamesTheDriveItself) {
    SKIP_WITHOUT_WINE();
    Workdir w("wine-letter");
    // Q.img is what the letter names on Linux; on Windows it names the drive
    // \\.\Q:, which wine does not have, and Q.img stays as it was.
    make_sparse(w.path + "/Q.img", 80ull << 20);
    write_file(w.path + "/readed.rar", pattern(1000, 2));
    std::string out;
    const std::string dialogue = "printf 'q\\n150000\\n' | ";
    EXPECT_EQ(wine(w.path, "trifat-stress.exe", "", &out, Text::gbk, dialogue), 1);
    EXPECT_NE(out.find("请输入磁盘号,默认为 Z:"), std::string::npos) << out;
    EXPECT_NE(out.find("打开磁盘失败"), std::string::npos) << out;
    EXPECT_NE(out.find("格式化失败: 磁盘没有打开"), std::string::npos) << out;
    EXPECT_EQ(read_file(w.path + "/Q.img"), std::vector<uint8_t>(80u << 20, 0));

    // TRIFAT_DRIVE_Q names the image instead: it opens, and the run stops
    // only at the missing source, before anything is formatted.
    EXPECT_EQ(wine(w.path, "trifat-stress.exe", "", &out, Text::gbk, "rm readed.rar; " + dialogue + "TRIFAT_DRIVE_Q=Q.img"),
              1);
    EXPECT_EQ(out.find("打开磁盘失败"), std::string::npos) << out;
    EXPECT_NE(out.find("找不到源文件 readed.rar"), std::string::npos) << out;
}

TEST(WineTool, ChineseNamesRoundTrip) {
    SKIP_WITHOUT_WINE();
    Workdir w("wine-tool");
    const std::string src = w.path + "/源 文件夹";
    ASSERT_EQ(run("mkdir -p " + sh(src + "/照片/二〇二六年") + " " + sh(src + "/空的")), 0);
    write_file(src + "/照片/海边.jpg", pattern((2u << 20) + 77, 3));
    write_file(src + "/照片/二〇二六年/说明 第一版.txt", pattern(1234, 4));
    write_file(src + "/空.txt", {});
    write_file(src + "/readme.TXT", pattern(513, 6));
    const std::string img = "磁盘.img";
    std::string out;
    ASSERT_EQ(wine(w.path, "trifat.exe", "format " + sh(img) + " --type fat32 --size 80M", &out), 0) << out;
    ASSERT_EQ(wine(w.path, "trifat.exe", "put " + sh(img) + " -r " + sh("源 文件夹") + " /", &out), 0) << out;
    ASSERT_EQ(wine(w.path, "trifat.exe", "ls " + sh(img) + " -R", &out), 0) << out;
    EXPECT_NE(out.find("/源 文件夹/照片/二〇二六年/说明 第一版.txt\n"), std::string::npos) << out;
    ASSERT_EQ(wine(w.path, "trifat.exe", "get " + sh(img) + " -r " + sh("/源 文件夹") + " 取回", &out), 0) << out;
    EXPECT_EQ(run("diff -r " + sh(src) + " " + sh(w.path + "/取回"), &out), 0) << out;
    // A file copied to standard output arrives byte for byte.
    ASSERT_EQ(wine(w.path, "trifat.exe", "cat " + sh(img) + " " + sh("/源 文件夹/照片/海边.jpg") + " > 海边.out", nullptr), 0);
    EXPECT_EQ(read_file(w.path + "/海边.out"), read_file(src + "/照片/海边.jpg"));

    // The peers see the same volume.
    EXPECT_TRUE(fsck_fat_clean(w.path + "/" + img, &out)) << out;
    ASSERT_EQ(run("mkdir " + sh(w.path + "/mtools")), 0);
    ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -s -n -i " + sh(w.path + "/" + img) + " " +
                      sh("::/源 文件夹") + " " + sh(w.path + "/mtools"), &out), 0) << out;
    EXPECT_EQ(run("diff -r " + sh(src) + " " + sh(w.path + "/mtools/源 文件夹"), &out), 0) << out;

    // The image itself is known by its identity, whatever the path says.
    std::string before;
    run("sha256sum " + sh(w.path + "/" + img), &before);
    EXPECT_EQ(wine(w.path, "trifat.exe", "get " + sh(img) + " " + sh("/源 文件夹/readme.TXT") + " ./" + sh(img), &out), 1);
    EXPECT_NE(out.find("is the image itself"), std::string::npos) << out;
    std::string after;
    run("sha256sum " + sh(w.path + "/" + img), &after);
    EXPECT_EQ(before, after);
}

// exFAT times through the Windows tool: a time kept by put -p keeps its
// hundredths and is stamped with the Windows zone's offset; the Linux side
// reads the same moment, and the Windows tool reads a stamp the Linux
// library wrote in another zone as the same moment too.
TEST(WineTool, ExfatTimesKeepTheirHundredthsAndZones) {
    SKIP_WITHOUT_WINE();
    Workdir w("wine-times");
    const std::string img = w.path + "/times.img";
    make_sparse(img, 64ull << 20);
    std::string out;
    ASSERT_EQ(wine(w.path, "trifat.exe", "format times.img --type exfat", &out), 0) << out;
    write_file(w.path + "/kept.txt", pattern(100, 1));
    ASSERT_EQ(run("touch -d @1709633473.57 " + sh(w.path + "/kept.txt")), 0);
    ASSERT_EQ(wine(w.path, "trifat.exe", "put times.img -p kept.txt /", &out), 0) << out;
    // The Linux library, in a zone of its own.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    ASSERT_TRUE(attach_and_mount(img));
    FsEntryDetails d = FS_ENTRY_DETAILS_INIT;
    ASSERT_EQ(fs_file_details(p(wide("C:\\kept.txt")), 1, &d), FS_OK);
    EXPECT_EQ(d.modified.seconds, 1709633473);
    EXPECT_EQ(d.modified.nanoseconds, 570000000u);
    EXPECT_EQ(d.modified.zone_known, 1);
    ASSERT_EQ(fs_create_file(p(wide("C:\\linux.txt"))), FS_OK);
    ASSERT_EQ(fs_set_times_ns(p(wide("C:\\linux.txt")), 1, 1719835201, 990000000), FS_OK);
    detach();
    unsetenv("TZ");
    tzset();
    ASSERT_TRUE(fsck_exfat_clean(img, &out)) << out;
    ASSERT_EQ(wine(w.path, "trifat.exe", "ls times.img / --json", &out), 0) << out;
    EXPECT_NE(out.find("\"path\": \"/kept.txt\", \"type\": \"file\", \"size\": 100, \"attr\": 32, \"mtime\": "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"mtime_epoch\": 1709633473.57}"), std::string::npos) << out;
    EXPECT_NE(out.find("\"mtime_epoch\": 1719835201.99}"), std::string::npos) << out;
    ASSERT_EQ(wine(w.path, "trifat.exe", "stat times.img /linux.txt", &out), 0) << out;
    EXPECT_NE(out.find(", written at UTC+09:00\n"), std::string::npos) << out;
    // get -p gives the host file the moment itself.
    ASSERT_EQ(wine(w.path, "trifat.exe", "get times.img -p /linux.txt linux.out", &out), 0) << out;
    run("stat -c %Y " + sh(w.path + "/linux.out"), &out);
    EXPECT_EQ(out, "1719835201\n");
}

// The Windows static library, as a caller links it: a C program whose own
// globals carry the library's internal names and a C++ program with its
// functions' names and signatures (tests/consumer/own_names.c, .cpp) link
// against it, run under wine and leave clean volumes; nm shows the File API
// and otherwise only names kept apart under the "trifat." prefix, which no C
// or C++ identifier can take.
TEST(WineLibrary, CallersOwnNamesStayTheirs) {
    SKIP_WITHOUT_WINE();
    // The build's own compilers (as CMake recorded them) and nm.
    auto tool = [](const std::string& pattern, const std::string& file) {
        std::string path;
        run("sed -n " + sh(pattern) + " " + file + " | head -n 1", &path);
        while (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    };
    const std::string recorded = sh(windows_build) + "/CMakeFiles/*/CMake";
    const std::string cc = tool("s/^set(CMAKE_C_COMPILER \"\\(.*\\)\")$/\\1/p", recorded + "CCompiler.cmake");
    const std::string cxx = tool("s/^set(CMAKE_CXX_COMPILER \"\\(.*\\)\")$/\\1/p", recorded + "CXXCompiler.cmake");
    const std::string nm = tool("s/^CMAKE_NM:FILEPATH=//p", sh(windows_build + "/CMakeCache.txt"));
    ASSERT_FALSE(cc.empty() || cxx.empty() || nm.empty()) << windows_build;
    const std::string consumer = std::string(TRIFAT_SOURCE_DIR) + "/tests/consumer";
    const std::string library = windows_build + "/libtrifat.a";

    std::string names, declared, out;
    ASSERT_EQ(run(sh(nm) + " -g --defined-only " + sh(library) + " | awk 'NF == 3 {print $3}' | sort -u", &names), 0);
    run("grep -oE '^[A-Za-z_][A-Za-z0-9_ *]*[ *]fs_[a-z0-9_]+\\(' " + sh(std::string(TRIFAT_SOURCE_DIR) + "/api/fs.h") +
            " | grep -oE 'fs_[a-z0-9_]+' | sort -u",
        &declared);
    ASSERT_FALSE(declared.empty());
    std::string api;
    for (size_t at = 0; at < names.size();) {
        size_t end = names.find('\n', at);
        std::string name = names.substr(at, end - at);
        at = end + 1;
        if (name.rfind("trifat.", 0) == 0) continue;
        api += name + "\n";
    }
    EXPECT_EQ(api, declared);

    Workdir w("wine-own-names");
    struct Case {
        bool cxx;
        const char* source;
        const char* flags;
        bool exfat;  // what the program formats
    };
    const Case cases[] = {
        {false, "own_names.c", "-std=c99 -Wall -Werror", true},
        {true, "own_names.cpp", "-std=c++17 -Wall -Wextra -Werror", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string exe = w.path + "/" + c.source + ".exe", img = w.path + "/own.img";
        const std::string compile = sh(c.cxx ? cxx : cc) + " " + c.flags + " " + sh(consumer + "/" + c.source) + " -o " +
                                    sh(exe) + " -I" + sh(windows_build + "/include") + " " + sh(library) +
                                    (c.cxx ? "" : " -lstdc++") + " -static";
        ASSERT_EQ(run(compile, &out), 0) << compile << "\n" << out;
        make_sparse(img, 140000ull * 512);
        ASSERT_EQ(wine(w.path, exe, "own.img", &out), 0) << out;
        EXPECT_EQ(out, "own names ok\n");
        EXPECT_TRUE(c.exfat ? fsck_exfat_clean(img, &out) : fsck_fat_clean(img, &out)) << out;
    }
}
