// The image tool stopped at random moments, on every kind: interrupted
// (SIGINT, SIGTERM, SIGHUP) it takes back the file it was copying, detaches
// the volume clean and says what it left undone; killed (SIGKILL) it leaves
// every file its old or its new version under its own name, temporary
// entries the next command removes, and nothing but what an interruption
// may leave for fsck.
//
// The suite tries a few moments per kind; TRIFAT_INTERRUPT_RUNS and
// TRIFAT_KILL_RUNS ask for more (scripts/power-cut), TRIFAT_INTERRUPT_SEED
// for other moments.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "tests/support.h"

using namespace fixture;

namespace {

const std::string TOOL = std::string(TRIFAT_BINARY_DIR) + "/trifat";

struct Kind {
    const char* name;
    const char* type;
    const char* size;
    bool exfat;
};
const Kind KINDS[] = {
    {"FAT16", "fat16", "64M", false},
    {"FAT32", "fat32", "80M", false},
    {"exFAT", "exfat", "64M", true},
};

int runs_from_env(const char* name, int fallback) {
    const char* v = getenv(name);
    int n = v && *v ? atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// The files of the trees, as paths below the tree's folder; the old tree
// lacks the last ones, which the new tree adds.
struct TreeFile {
    const char* path;
    size_t old_bytes, new_bytes;  // 0 old_bytes: not in the old tree
};
const TreeFile FILES[] = {
    {"a.txt", 3000, 4100},
    {"a rather long name for a file.bin", 90000, 150000},
    {"big.bin", 2500000, 3200000},
    {"sub/one.dat", 20000, 1},
    {"sub/two.dat", 1, 65000},
    {"sub/deeper/three.bin", 700000, 400000},
    {"sub/deeper/中文名.txt", 5000, 5000},
    {"new file.txt", 0, 12000},
    {"sub/new.bin", 0, 600000},
};

std::vector<uint8_t> version(const TreeFile& f, bool newer) {
    return pattern(newer ? f.new_bytes : f.old_bytes, (uint32_t)((&f - FILES) * 2 + (newer ? 2 : 1)));
}

// A host folder named "tree" below root: copied into the volume's root, it
// lands on (and over) /tree.
std::string write_tree(const std::string& root, bool newer) {
    std::string tree = root + "/tree";
    run("rm -rf " + sh(root) + " && mkdir -p " + sh(tree + "/sub/deeper"));
    for (const TreeFile& f : FILES)
        if (newer || f.old_bytes) write_file(tree + "/" + f.path, version(f, newer));
    return tree;
}

// Runs the tool with its output in a file; after delay_us it gets signal
// (none: 0). Returns the exit status, 128 + n for a program ended by signal
// n, as a shell reports it.
int run_tool(const std::vector<std::string>& args, int signal_number, long delay_us, std::string* err) {
    std::string log = temp_path("interrupt-tool.log");
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<std::string> a = args;
        a.insert(a.begin(), TOOL);
        std::vector<char*> argv;
        for (std::string& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(TOOL.c_str(), argv.data());
        _exit(127);
    }
    if (signal_number) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        kill(pid, signal_number);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (err) {
        std::vector<uint8_t> e = read_file(log);
        err->assign(e.begin(), e.end());
    }
    unlink(log.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long elapsed_us(const std::chrono::steady_clock::time_point& since) {
    return (long)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count();
}

// What the volume holds of the tree: each file's version ("old", "new",
// "absent", or "partial" for anything else), and the temporary entries
// found anywhere below the root.
struct Seen {
    std::map<std::string, std::string> files;
    int temporaries = 0;
};

Seen look(const std::string& img) {
    Seen s;
    EXPECT_TRUE(attach_and_mount(img));
    for (const TreeFile& f : FILES) {
        std::string path = "C:\\tree\\" + std::string(f.path);
        for (char& c : path)
            if (c == '/') c = '\\';
        std::vector<uint8_t> got;
        u8 h = fs_open(p(wide(path)));
        std::string& what = s.files[f.path];
        if (h >= HANDLE_COUNT) {
            what = "absent";
            continue;
        }
        uint8_t buffer[64 * 1024];
        for (u32 n; (n = fs_read(h, buffer, sizeof buffer)) > 0 && n <= sizeof buffer;) got.insert(got.end(), buffer, buffer + n);
        fs_release(h);
        what = f.old_bytes && got == version(f, false) ? "old" : got == version(f, true) ? "new" : "partial";
    }
    u16 name[300];
    u8 attr;
    for (u8 first = 0; fs_read_dir(0, name, first, &attr) == FS_OK; first = 1) {
        std::string text = utf8(name);
        std::string last = text.substr(text.find_last_of('\\') + 1);
        if (last.rfind("~tf", 0) == 0 && last.size() > 4 && last.compare(last.size() - 4, 4, ".tmp") == 0) s.temporaries++;
    }
    detach();
    return s;
}

// The base: a volume holding the old tree at /tree.
void make_base(const Kind& k, const std::string& img, const std::string& old_tree) {
    ASSERT_EQ(run_tool({"format", img, "--type", k.type, "--size", k.size}, 0, 0, nullptr), 0);
    std::string err;
    ASSERT_EQ(run_tool({"put", "-r", img, old_tree, "/"}, 0, 0, &err), 0) << err;
}

struct Operation {
    const char* name;
    std::vector<std::string> (*args)(const std::string& img, const std::string& new_tree);
    bool removes;  // the tree goes (rm -r)
};
const Operation OPERATIONS[] = {
    {"put of one file", [](const std::string& img, const std::string& t) {
         return std::vector<std::string>{"put", img, t + "/big.bin", "/tree/big.bin"};
     }, false},
    {"put -r", [](const std::string& img, const std::string& t) {
         return std::vector<std::string>{"put", "-r", img, t, "/"};
     }, false},
    {"rm -r", [](const std::string& img, const std::string&) {
         return std::vector<std::string>{"rm", "-r", img, "/tree"};
     }, true},
};

const struct {
    int number;
    const char* name;
} SIGNALS[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

}  // namespace

// Interrupted at any moment, a command ends with the file it was copying
// taken back: the volume is clean, every file is whole (old or new), no
// temporary entry is left, and the exit status names the signal.
TEST(ToolInterrupt, StopsAtASafePointAndTakesBackTheFileInFlight) {
    SKIP_WITHOUT_PEERS();
    const int runs = runs_from_env("TRIFAT_INTERRUPT_RUNS", 3);
    std::mt19937 random((unsigned)runs_from_env("TRIFAT_INTERRUPT_SEED", 29));
    const std::string old_root = temp_path("interrupt-old"), new_root = temp_path("interrupt-new");
    const std::string old_tree = write_tree(old_root, false), new_tree = write_tree(new_root, true);
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(k.name);
        Image base("interrupt-base"), img("interrupt");
        make_base(k, base.path, old_tree);
        if (::testing::Test::HasFatalFailure()) break;
        for (const Operation& op : OPERATIONS) {
            SCOPED_TRACE(op.name);
            // How long the operation takes uninterrupted.
            ASSERT_EQ(run("cp " + sh(base.path) + " " + sh(img.path)), 0);
            auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(run_tool(op.args(img.path, new_tree), 0, 0, nullptr), 0);
            long whole = elapsed_us(start);
            int stopped = 0, before_ready = 0;
            for (int i = 0; i < runs; i++) {
                const auto& sig = SIGNALS[i % 3];
                long delay = (long)(std::uniform_real_distribution<double>(0.0, 1.0)(random) * whole);
                SCOPED_TRACE(std::string(sig.name) + " after " + std::to_string(delay) + " us");
                ASSERT_EQ(run("cp " + sh(base.path) + " " + sh(img.path)), 0);
                std::string err;
                int status = run_tool(op.args(img.path, new_tree), sig.number, delay, &err);
                if (err.find("trifat: interrupted by ") != std::string::npos) {
                    stopped++;
                    EXPECT_EQ(status, 128 + sig.number) << err;
                    EXPECT_NE(err.find(std::string("trifat: interrupted by ") + sig.name + ": "), std::string::npos)
                        << err;
                } else if (status == 128 + sig.number) {
                    // Ended by the signal itself: it came before the program
                    // was ready to catch it, which is before anything was
                    // written.
                    EXPECT_TRUE(read_file(img.path) == read_file(base.path)) << "killed half-way";
                    before_ready++;
                } else {
                    EXPECT_EQ(status, 0) << err;
                }
                std::string report;
                EXPECT_TRUE(k.exfat ? fsck_exfat_clean(img.path, &report) : fsck_fat_clean(img.path, &report))
                    << report;
                Seen s = look(img.path);
                EXPECT_EQ(s.temporaries, 0);
                for (const TreeFile& f : FILES) {
                    const std::string& v = s.files[f.path];
                    if (op.removes) {
                        EXPECT_TRUE(v == "absent" || (f.old_bytes && v == "old")) << f.path << ": " << v;
                    } else if (std::string(op.name) == "put of one file" && std::string(f.path) != "big.bin") {
                        EXPECT_EQ(v, f.old_bytes ? "old" : "absent") << f.path;
                    } else {
                        EXPECT_TRUE(v == "new" || (f.old_bytes ? v == "old" : v == "absent")) << f.path << ": " << v;
                    }
                }
            }
            std::cout << "[ interrupt ] " << k.name << ", " << op.name << " (" << whole / 1000 << " ms): " << runs
                      << " runs: stopped at a safe point " << stopped << ", ended by the signal before it could catch it "
                      << before_ready << " (the image untouched), fsck clean and every file whole in all\n";
        }
    }
    run("rm -rf " + sh(old_root) + " " + sh(new_root));
}

// Killed at any moment of put -r over the old tree: every file is its old
// or its new version under its own name; fsck finds nothing but what an
// interruption may leave; the next command that writes a folder removes the
// temporary entries left in it.
TEST(ToolInterrupt, AKillLeavesOldOrNewAndTheNextCommandSweeps) {
    SKIP_WITHOUT_PEERS();
    const int runs = runs_from_env("TRIFAT_KILL_RUNS", 4);
    std::mt19937 random((unsigned)runs_from_env("TRIFAT_INTERRUPT_SEED", 29) + 1);
    const std::string old_root = temp_path("kill-old"), new_root = temp_path("kill-new");
    const std::string old_tree = write_tree(old_root, false), new_tree = write_tree(new_root, true);
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(k.name);
        Image base("kill-base"), img("kill");
        make_base(k, base.path, old_tree);
        if (::testing::Test::HasFatalFailure()) break;
        ASSERT_EQ(run("cp " + sh(base.path) + " " + sh(img.path)), 0);
        const std::vector<std::string> put = {"put", "-r", img.path, new_tree, "/"};
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run_tool(put, 0, 0, nullptr), 0);
        long whole = elapsed_us(start);
        int killed = 0, left_temporaries = 0, mixed = 0;
        for (int i = 0; i < runs; i++) {
            long delay = (long)(std::uniform_real_distribution<double>(0.0, 1.0)(random) * whole);
            SCOPED_TRACE("SIGKILL after " + std::to_string(delay) + " us");
            ASSERT_EQ(run("cp " + sh(base.path) + " " + sh(img.path)), 0);
            killed += run_tool(put, SIGKILL, delay, nullptr) == 128 + SIGKILL;
            std::string report;
            EXPECT_TRUE(only_cut_findings(img.path, k.exfat, &report)) << report;
            Seen s = look(img.path);
            int olds = 0, news = 0;
            for (const TreeFile& f : FILES) {
                const std::string& v = s.files[f.path];
                EXPECT_TRUE(v == "new" || (f.old_bytes ? v == "old" : v == "absent")) << f.path << ": " << v;
                olds += v == "old";
                news += v == "new";
            }
            mixed += olds && news;
            left_temporaries += s.temporaries;
            // The next command that writes each folder removes what the
            // killed one left there.
            std::string err;
            EXPECT_EQ(run_tool({"mkdir", img.path, "/tree/after"}, 0, 0, &err), 0) << err;
            EXPECT_EQ(run_tool({"mkdir", img.path, "/tree/sub/after"}, 0, 0, &err), 0) << err;
            EXPECT_EQ(run_tool({"mkdir", img.path, "/tree/sub/deeper/after"}, 0, 0, &err), 0) << err;
            EXPECT_EQ(look(img.path).temporaries, 0);
        }
        std::cout << "[ kill ] " << k.name << ", put -r over the old tree (" << whole / 1000 << " ms): " << runs
                  << " runs, killed before the end " << killed << ", old and new files side by side " << mixed
                  << ", temporary entries left " << left_temporaries << " (all gone after the next command)\n";
    }
    run("rm -rf " + sh(old_root) + " " + sh(new_root));
}
