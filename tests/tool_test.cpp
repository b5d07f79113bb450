// The image tool run as a program against images, checked with the peers:
// mtools lists and reads back what it writes, fsck.fat finds its volumes
// clean, and bad input ends in one clear line and exit status 1 (or 2 for a
// usage error) without touching the image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "tests/exfat_volume.h"
#include "tests/fat_volume.h"
#include "tests/large_files.h"
#include "tests/support.h"

using namespace fixture;

namespace {

const std::string TOOL = std::string(TRIFAT_BINARY_DIR) + "/trifat";
// mtools refuses geometries that do not divide into tracks unless told not to
// check; names are UTF-8.
const std::string MT = "LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1 ";
const char* EPOCH = "1700000000";  // 2023-11-14 22:13:20 UTC
const char* EPOCH_MTIME = "2023-11-14T22:13:20";

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the tool; env is put before the command (SOURCE_DATE_EPOCH=...).
Outcome tool(const std::string& args, const std::string& env = "") {
    std::string err_path = temp_path("tool-stderr");
    Outcome o;
    o.status = run("{ env -u SOURCE_DATE_EPOCH " + env + " " + sh(TOOL) + " " + args + " 2>" + sh(err_path) + "; }",
                   &o.out);
    std::vector<uint8_t> e = read_file(err_path);
    o.err.assign(e.begin(), e.end());
    unlink(err_path.c_str());
    return o;
}

int lines(const std::string& text) { return (int)std::count(text.begin(), text.end(), '\n'); }

// A host folder removed with everything in it when the fixture goes away.
struct HostDir {
    std::string path;
    explicit HostDir(const std::string& tag) : path(temp_path(tag)) {
        run("rm -rf " + sh(path));
        mkdir(path.c_str(), 0777);
    }
    ~HostDir() { run("rm -rf " + sh(path)); }
};

void make_dirs(const std::string& path) { run("mkdir -p " + sh(path)); }

// A tree with nested folders, long and Chinese names, an empty file and an
// empty folder, a file of exactly 65533 bytes (a length the API's byte counts
// also use as a code) and files larger than one transfer.
const struct {
    const char* path;
    size_t bytes;
} TREE_FILES[] = {
    {"readme.txt", 100},
    {"empty.dat", 0},
    {"A Rather Long File Name With Spaces, More Than Thirteen.bin", 70000},
    {"中文文件名.txt", 500},
    {"big.bin", 2621440 + 123},
    {"odd.bin", 65533},
    {"docs/notes.md", 4096},
    {"docs/深层/文档.txt", 1234},
    {"docs/深层/very long folder name for the nested case/leaf.txt", 1},
};
const char* TREE_EMPTY_FOLDERS[] = {"empty-folder"};

void make_tree(const std::string& root) {
    uint32_t seed = 1;
    for (const auto& f : TREE_FILES) {
        std::string p = root + "/" + f.path;
        make_dirs(p.substr(0, p.rfind('/')));
        write_file(p, pattern(f.bytes, seed++));
    }
    for (const char* d : TREE_EMPTY_FOLDERS) make_dirs(root + "/" + d);
}

// Every path of the tree as mdir -/ -b prints it below prefix ("::/tree").
std::set<std::string> tree_listing(const std::string& prefix) {
    std::set<std::string> s;
    for (const auto& f : TREE_FILES) {
        std::string p = f.path;
        s.insert(prefix + "/" + p);
        for (size_t cut = p.find('/'); cut != std::string::npos; cut = p.find('/', cut + 1))
            s.insert(prefix + "/" + p.substr(0, cut) + "/");
    }
    for (const char* d : TREE_EMPTY_FOLDERS) s.insert(prefix + "/" + d + "/");
    return s;
}

uint64_t tree_bytes() {
    uint64_t n = 0;
    for (const auto& f : TREE_FILES) n += f.bytes;
    return n;
}

std::set<std::string> mdir_paths(const std::string& img) {
    std::string out;
    int status = run(MT + "mdir -i " + sh(img) + " -/ -b ::", &out);
    std::set<std::string> s;
    // An empty root is "not found" to mdir -b.
    if (status != 0 && out.find("File \"::\" not found") != std::string::npos) return s;
    EXPECT_EQ(status, 0) << out;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) s.insert(out.substr(start, end - start));
        start = end + 1;
    }
    return s;
}

// Bytes of all files as mdir -/ totals them.
uint64_t mdir_total_bytes(const std::string& img) {
    std::string out;
    run(MT + "mdir -i " + sh(img) + " -/ ::", &out);
    // Each folder ends with "N files  X bytes"; the last such line (after
    // "Total files listed:" when there are several folders) is the total.
    std::regex re(R"(\d+ files?\s+([\d ]+) bytes\n)");
    std::string last;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
        last = (*it)[1].str();
    if (last.empty()) {
        ADD_FAILURE() << out;
        return 0;
    }
    std::string digits;
    for (char c : last)
        if (c != ' ') digits += c;
    return std::stoull(digits);
}

bool same_tree(const std::string& a, const std::string& b, std::string* report = nullptr) {
    return run("diff -r " + sh(a) + " " + sh(b), report) == 0;
}

// Size and a hash of every written byte with its place: anything written
// (even zeros into a hole of a sparse image) changes it. Only the written
// runs are read, so large sparse images cost little.
std::string image_digest(const std::string& img) {
    int fd = open(img.c_str(), O_RDONLY);
    if (fd < 0) return "missing";
    off_t end = lseek(fd, 0, SEEK_END);
    std::string runs = std::to_string(end);
    std::vector<char> buf(1 << 16);
    for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < end;) {
        off_t hole = lseek(fd, at, SEEK_HOLE);
        runs += ":" + std::to_string(at) + "-" + std::to_string(hole);
        for (off_t p = at; p < hole;) {
            ssize_t n = pread(fd, buf.data(), (size_t)std::min<off_t>(hole - p, (off_t)buf.size()), p);
            if (n <= 0) break;
            runs.append(buf.data(), (size_t)n);
            p += n;
        }
        at = lseek(fd, hole, SEEK_DATA);
    }
    close(fd);
    return std::to_string(std::hash<std::string>{}(runs));
}

// The two ways a test volume comes about: made by the tool, or by mkfs.fat.
struct VolumeCase {
    const char* label;
    const char* kind;       // fat12 / fat16 / fat32
    uint64_t bytes;
    bool by_mkfs;
};

const VolumeCase VOLUMES[] = {
    {"tool fat12", "fat12", 16ull << 20, false},
    {"mkfs fat12", "fat12", 8ull << 20, true},
    {"tool fat16", "fat16", 128ull << 20, false},
    {"tool fat32", "fat32", 128ull << 20, false},
    {"mkfs fat16", "fat16", 64ull << 20, true},
    {"mkfs fat32", "fat32", 128ull << 20, true},
};

void make_volume(const VolumeCase& v, const std::string& img) {
    if (v.by_mkfs) {
        make_sparse(img, v.bytes);
        std::string out;
        ASSERT_EQ(run(std::string("mkfs.fat -F ") + (v.kind + 3) + " -S 512 " + sh(img), &out), 0)
            << out;
    } else {
        Outcome o = tool("format " + sh(img) + " --type " + v.kind + " --size " + std::to_string(v.bytes));
        ASSERT_EQ(o.status, 0) << o.err;
    }
}

// Copies a host file into the volume: with mtools into a volume mkfs.fat
// made, with the tool into its own.
void put_by_maker(const VolumeCase& v, const std::string& img, const std::string& host, const std::string& dest) {
    std::string out;
    if (v.by_mkfs) {
        ASSERT_EQ(run(MT + "mcopy -o -i " + sh(img) + " " + sh(host) + " " + sh("::" + dest), &out), 0) << out;
    } else {
        Outcome o = tool("put " + sh(img) + " " + sh(host) + " " + sh(dest));
        ASSERT_EQ(o.status, 0) << o.err;
    }
}

// Byte offset of a file's short entry in an image without a partition table.
uint64_t entry_offset(const std::string& img, const std::string& path) {
    if (!attach_and_mount(img)) {
        ADD_FAILURE() << "no volume in " << img;
        return 0;
    }
    uint64_t at = 0;
    Resolved found;
    if (fatvol::lookup(path, Want::file, found) == FS_OK && found.has_entry)
        at = (uint64_t)found.entry.at.sector * 512 + found.entry.at.offset;
    detach();
    EXPECT_NE(at, 0u) << path;
    return at;
}

void patch(const std::string& img, uint64_t offset, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(img.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseeko(f, (off_t)offset, SEEK_SET);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

uint64_t free_bytes(const std::string& img) {
    Outcome o = tool("info " + sh(img) + " --json");
    std::smatch m;
    if (!std::regex_search(o.out, m, std::regex(R"("free_bytes": (\d+))"))) {
        ADD_FAILURE() << o.out << o.err;
        return 0;
    }
    return std::stoull(m[1]);
}

// The serial and label mdir reports ("" for a volume without a label).
std::string mdir_serial(const std::string& img) {
    std::string out;
    run(MT + "mdir -i " + sh(img) + " ::", &out);
    std::smatch m;
    return std::regex_search(out, m, std::regex("Volume Serial Number is ([0-9A-F]{4}-[0-9A-F]{4})")) ? m[1].str() : "";
}

std::string mdir_label(const std::string& img) {
    std::string out;
    run(MT + "mdir -i " + sh(img) + " ::", &out);
    std::smatch m;
    return std::regex_search(out, m, std::regex("Volume in drive : is (.*[^ ]) *\n")) ? m[1].str() : "";
}

std::string sfdisk_dump(const std::string& img) {
    std::string out;
    run("sfdisk -d " + sh(img), &out);
    return out;
}

}  // namespace

// put -r: mtools lists exactly the tree and reads it back byte for byte; get -r
// gives the same tree back; the volume stays clean.
TEST(ToolPeers, PutTreeIsListedAndReadBackByMtools) {
    HostDir src("put-src");
    std::string tree = src.path + "/tree";
    make_tree(tree);
    for (const VolumeCase& v : VOLUMES) {
        SCOPED_TRACE(v.label);
        Image img("put");
        make_volume(v, img.path);
        Outcome o = tool("put " + sh(img.path) + " -r " + sh(tree) + " /");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");  // no progress bar when stderr is not a terminal

        std::set<std::string> want = tree_listing("::/tree");
        want.insert("::/tree/");
        EXPECT_EQ(mdir_paths(img.path), want);
        EXPECT_EQ(mdir_total_bytes(img.path), tree_bytes());
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;

        HostDir back("put-back");
        ASSERT_EQ(run(MT + "mcopy -s -i " + sh(img.path) + " ::/tree " + sh(back.path), &report), 0) << report;
        EXPECT_TRUE(same_tree(tree, back.path + "/tree", &report)) << report;

        HostDir got("put-got");
        o = tool("get " + sh(img.path) + " -r /tree " + sh(got.path));
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(same_tree(tree, got.path + "/tree", &report)) << report;
    }
}

// format --from: a clean volume whose get -r of the root gives the folder back.
TEST(ToolPeers, FormatFromRoundTrips) {
    HostDir src("from-src");
    make_tree(src.path);
    for (const char* kind : {"fat16", "fat32"}) {
        SCOPED_TRACE(kind);
        Image img("from");
        Outcome o = tool("format " + sh(img.path) + " --type " + kind + " --size 128M --from " + sh(src.path));
        ASSERT_EQ(o.status, 0) << o.err;
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
        EXPECT_EQ(mdir_paths(img.path), tree_listing("::"));

        HostDir got("from-got");
        std::string out = got.path + "/copy";
        o = tool("get " + sh(img.path) + " -r / " + sh(out));
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(same_tree(src.path, out, &report)) << report;
    }
}

// Two runs over the same folder with SOURCE_DATE_EPOCH set give the same bytes;
// every time stamp is that moment.
TEST(ToolPeers, FormatFromIsReproducible) {
    HostDir src("repro-src");
    make_tree(src.path);
    std::string env = std::string("SOURCE_DATE_EPOCH=") + EPOCH;
    for (const char* kind : {"fat16", "fat32"}) {
        SCOPED_TRACE(kind);
        Image a("repro-a"), b("repro-b");
        for (Image* img : {&a, &b}) {
            Outcome o = tool("format " + sh(img->path) + " --type " + kind + " --size 128M --from " + sh(src.path), env);
            ASSERT_EQ(o.status, 0) << o.err;
        }
        EXPECT_EQ(run("cmp " + sh(a.path) + " " + sh(b.path)), 0);
        Outcome o = tool("stat " + sh(a.path) + " /docs/深层/文档.txt --json");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find(std::string("\"mtime\": \"") + EPOCH_MTIME + "\""), std::string::npos) << o.out;
        // A given serial wins over the derived one and still reproduces.
        Image c("repro-c"), d("repro-d");
        for (Image* img : {&c, &d}) {
            o = tool("format " + sh(img->path) + " --type " + kind + " --size 128M --serial 1234ABCD --from " +
                         sh(src.path),
                     env);
            ASSERT_EQ(o.status, 0) << o.err;
        }
        EXPECT_EQ(run("cmp " + sh(c.path) + " " + sh(d.path)), 0);
        std::string out;
        run(MT + "mdir -i " + sh(c.path) + " ::", &out);
        EXPECT_NE(out.find("1234-ABCD"), std::string::npos) << out;
    }
}

// ls --json -R: one document, folders before their contents, exact fields.
// put -r and format --from walk the host tree twice, once to check it and
// once to copy it: a link that leads out of the tree is named once and left
// out, one that leads into it is followed, and a problem found deep in the
// tree still stops the copy before anything is written.
TEST(ToolCommands, TreeCopiesCheckBeforeTheyWrite) {
    HostDir host("links");
    make_tree(host.path + "/tree");
    HostDir outside("links-outside");
    write_file(outside.path + "/secret.txt", pattern(10, 9));
    ASSERT_EQ(symlink((outside.path + "/secret.txt").c_str(), (host.path + "/tree/docs/out.txt").c_str()), 0);
    ASSERT_EQ(symlink("../readme.txt", (host.path + "/tree/docs/in.txt").c_str()), 0);
    for (const char* kind : {"fat32", "exfat"}) {
        SCOPED_TRACE(kind);
        Image img("links");
        ASSERT_EQ(tool("format " + sh(img.path) + " --type " + kind + " --size 64M").status, 0);
        Outcome o = tool("put " + sh(img.path) + " -r " + sh(host.path + "/tree") + " /");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(lines(o.err), 1) << o.err;
        EXPECT_NE(o.err.find("docs/out.txt: is a link to a place outside the tree being copied; not copied"),
                  std::string::npos)
            << o.err;
        HostDir got("links-got");
        Outcome g = tool("get " + sh(img.path) + " -r /tree " + sh(got.path));
        EXPECT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(read_file(got.path + "/tree/docs/in.txt"), read_file(host.path + "/tree/readme.txt"));
        EXPECT_NE(access((got.path + "/tree/docs/out.txt").c_str(), F_OK), 0);
        for (const auto& f : TREE_FILES)
            EXPECT_EQ(read_file(got.path + "/tree/" + f.path), read_file(host.path + "/tree/" + f.path)) << f.path;
        std::string report;
        EXPECT_TRUE(std::string(kind) == "exfat" ? fsck_exfat_clean(img.path, &report) : fsck_fat_clean(img.path, &report))
            << report;

        // A name the volume refuses deep in the tree, met after many files
        // were walked: nothing of the tree is written, not even its folders.
        write_file(host.path + "/tree/docs/深层/very long folder name for the nested case/bad*.txt", pattern(5, 1));
        std::string before = image_digest(img.path);
        o = tool("put " + sh(img.path) + " -r " + sh(host.path + "/tree") + " /again");
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("bad*.txt: the name is empty or holds characters"), std::string::npos) << o.err;
        EXPECT_EQ(image_digest(img.path), before);
        unlink((host.path + "/tree/docs/深层/very long folder name for the nested case/bad*.txt").c_str());
    }
}

TEST(ToolCommands, ListingAsJson) {
    HostDir src("json-src");
    make_dirs(src.path + "/b/c");
    write_file(src.path + "/a.txt", pattern(10, 1));
    write_file(src.path + "/b/c/it's.txt", pattern(3, 2));
    write_file(src.path + "/b/名.txt", pattern(0, 3));
    Image img("json");
    std::string env = std::string("SOURCE_DATE_EPOCH=") + EPOCH;
    ASSERT_EQ(tool("format " + sh(img.path) + " --type fat16 --size 128M --from " + sh(src.path), env).status, 0);

    // Read with the clock fixed too, so that the moments do not depend on
    // the host's zone.
    std::string m = EPOCH_MTIME, e = std::string(EPOCH) + ".00";
    std::string want = std::string("[\n") +
                       "  {\"path\": \"/a.txt\", \"type\": \"file\", \"size\": 10, \"attr\": 32, \"mtime\": \"" + m + "\", \"mtime_epoch\": " + e + "},\n" +
                       "  {\"path\": \"/b\", \"type\": \"dir\", \"size\": 0, \"attr\": 16, \"mtime\": \"" + m + "\", \"mtime_epoch\": " + e + "},\n" +
                       "  {\"path\": \"/b/c\", \"type\": \"dir\", \"size\": 0, \"attr\": 16, \"mtime\": \"" + m + "\", \"mtime_epoch\": " + e + "},\n" +
                       "  {\"path\": \"/b/c/it's.txt\", \"type\": \"file\", \"size\": 3, \"attr\": 32, \"mtime\": \"" + m + "\", \"mtime_epoch\": " + e + "},\n" +
                       "  {\"path\": \"/b/名.txt\", \"type\": \"file\", \"size\": 0, \"attr\": 32, \"mtime\": \"" + m + "\", \"mtime_epoch\": " + e + "}\n" +
                       "]\n";
    Outcome o = tool("ls " + sh(img.path) + " -R --json", env);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, want);

    o = tool("ls " + sh(img.path) + " /b");
    EXPECT_EQ(o.out, "c/\n名.txt\n");
    o = tool("ls " + sh(img.path) + " /B/C -l");
    EXPECT_EQ(o.out, "-a--- " + std::string(9, ' ') + "3 2023-11-14 22:13:20 it's.txt\n");
    o = tool("stat " + sh(img.path) + " 'C:\\b' --json", env);
    EXPECT_EQ(o.out, "{\"path\": \"/b\", \"type\": \"dir\", \"size\": 0, \"attr\": 16, \"mtime\": \"" + m + "\", \"mtime_epoch\": " + e + "}\n");
    o = tool("ls " + sh(img.path) + " /empty --json");
    EXPECT_EQ(o.status, 1);
}

// info --json agrees with fsck.fat and mdir, label and serial included (the
// volumes mkfs.fat made carry a label mtools gave them).
TEST(ToolCommands, InfoAgreesWithPeers) {
    for (const VolumeCase& v : VOLUMES) {
        SCOPED_TRACE(v.label);
        Image img("info");
        make_volume(v, img.path);
        if (v.by_mkfs) {
            std::string out;
            ASSERT_EQ(run(MT + "mlabel -i " + sh(img.path) + " ::TRIFAT", &out), 0) << out;
        }
        write_file(img.path + ".f", pattern(50000, 7));
        ASSERT_EQ(tool("put " + sh(img.path) + " " + sh(img.path + ".f") + " /f").status, 0);
        unlink((img.path + ".f").c_str());
        Outcome o = tool("info " + sh(img.path) + " --json");
        ASSERT_EQ(o.status, 0) << o.err;

        std::string fsck, mdir;
        run("fsck.fat -n -v " + sh(img.path), &fsck);
        run(MT + "mdir -i " + sh(img.path) + " ::", &mdir);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(fsck, m, std::regex(R"((\d+) bytes per cluster)")));
        std::string cluster_bytes = m[1];
        ASSERT_TRUE(std::regex_search(fsck, m, std::regex(R"((\d+) data clusters)")));
        std::string clusters = m[1];
        ASSERT_TRUE(std::regex_search(mdir, m, std::regex(R"(([\d ]+) bytes free)")));
        std::string free_bytes;
        for (char c : m[1].str())
            if (c != ' ') free_bytes += c;
        std::string serial = mdir_serial(img.path);
        EXPECT_EQ(mdir_label(img.path), v.by_mkfs ? "TRIFAT" : "");
        std::string want = std::string("{\"type\": \"") + v.kind + "\", \"sectors\": " + std::to_string(v.bytes / 512) +
                           ", \"cluster_bytes\": " + cluster_bytes + ", \"clusters\": " + clusters +
                           ", \"free_bytes\": " + free_bytes + ", \"label\": \"" + mdir_label(img.path) +
                           "\", \"serial\": \"" + serial + "\"}\n";
        EXPECT_EQ(o.out, want);
        o = tool("info " + sh(img.path));
        EXPECT_NE(o.out.find("serial:        " + serial + "\n"), std::string::npos) << o.out;
    }
}

// Each format gets a serial of its own from the clock; SOURCE_DATE_EPOCH or
// --serial fix it.
TEST(ToolCommands, EveryFormatHasItsOwnSerial) {
    for (const char* kind : {"fat16", "fat32"}) {
        SCOPED_TRACE(kind);
        std::set<std::string> serials;
        for (const char* env : {"", "", "SOURCE_DATE_EPOCH=1700000000", "SOURCE_DATE_EPOCH=1700000000"}) {
            Image img("serial");
            ASSERT_EQ(tool("format " + sh(img.path) + " --type " + kind + " --size 128M", env).status, 0);
            serials.insert(mdir_serial(img.path));
        }
        // Two from the clock, one from the epoch twice.
        EXPECT_EQ(serials.size(), 3u);
        EXPECT_EQ(serials.count(""), 0u);
    }
}

// mkdir, mv, rm, rm -r, rmdir and cat, each checked with mtools and fsck.
TEST(ToolCommands, EditingCommandsAsPeersSeeThem) {
    HostDir src("edit-src");
    make_tree(src.path);
    for (const char* kind : {"fat16", "fat32"}) {
        SCOPED_TRACE(kind);
        Image img("edit");
        ASSERT_EQ(tool("format " + sh(img.path) + " --type " + kind + " --size 128M").status, 0);
        Outcome fresh = tool("info " + sh(img.path) + " --json");
        ASSERT_EQ(tool("put " + sh(img.path) + " -r " + sh(src.path + "/docs") + " " + sh(src.path + "/odd.bin") + " /")
                      .status,
                  0);
        struct Step {
            std::string args;
            const char* gone;   // mdir path that must be absent afterwards
            const char* there;  // mdir path that must be present
        } steps[] = {
            {"mkdir IMG /新的", nullptr, "::/新的/"},
            {"mkdir IMG /新的/inner", nullptr, "::/新的/inner/"},
            {"mv IMG /odd.bin renamed.bin", "::/odd.bin", "::/renamed.bin"},
            {"mv IMG /docs/深层 Deep", "::/docs/深层/", "::/docs/Deep/very long folder name for the nested case/leaf.txt"},
            {"mv IMG /docs/notes.md NOTES.MD", "::/docs/notes.md", "::/docs/NOTES.MD"},
            {"mkdir IMG /café", nullptr, "::/café/"},
            {"mv IMG /café CAFÉ", "::/café/", "::/CAFÉ/"},
            {"rmdir IMG /CAFÉ", "::/CAFÉ/", nullptr},
            // Moves as mv makes them: into a folder named with a trailing
            // slash or without one, and to a new path elsewhere.
            {"mv IMG /docs/NOTES.MD /新的/", "::/docs/NOTES.MD", "::/新的/NOTES.MD"},
            {"mv IMG /docs/Deep /新的/inner", "::/docs/Deep/", "::/新的/inner/Deep/very long folder name for the nested case/leaf.txt"},
            {"mv IMG /新的/inner/Deep '/moved out'", "::/新的/inner/Deep/", "::/moved out/very long folder name for the nested case/leaf.txt"},
            {"mv IMG /新的/notes.md /docs/back.md", "::/新的/NOTES.MD", "::/docs/back.md"},
            {"rm IMG -r '/moved out'", "::/moved out/", nullptr},
            {"rm IMG /renamed.bin", "::/renamed.bin", nullptr},
            {"rmdir IMG /新的/inner", "::/新的/inner/", "::/新的/"},
            {"rm IMG -r /docs", "::/docs/", nullptr},
            {"rmdir IMG /新的", "::/新的/", nullptr},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.args);
            std::string args = std::regex_replace(s.args, std::regex("IMG"), sh(img.path));
            Outcome o = tool(args);
            ASSERT_EQ(o.status, 0) << o.err;
            std::set<std::string> listing = mdir_paths(img.path);
            if (s.gone) {
                EXPECT_EQ(listing.count(s.gone), 0u);
            }
            if (s.there) {
                EXPECT_EQ(listing.count(s.there), 1u);
            }
            std::string report;
            EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
        }
        // Everything removed: the free space is what it was.
        EXPECT_EQ(tool("info " + sh(img.path) + " --json").out, fresh.out);
        EXPECT_TRUE(mdir_paths(img.path).empty());
    }
}

TEST(ToolCommands, CatWritesTheFile) {
    Image img("cat");
    ASSERT_EQ(tool("format " + sh(img.path) + " --type fat32 --size 128M").status, 0);
    std::vector<uint8_t> data = pattern(3 * 1024 * 1024 + 17, 9);
    std::string host = img.path + ".src";
    write_file(host, data);
    ASSERT_EQ(tool("put " + sh(img.path) + " " + sh(host) + " /data.bin").status, 0);
    std::string out = img.path + ".out";
    EXPECT_EQ(run(sh(TOOL) + " cat " + sh(img.path) + " /data.bin > " + sh(out)), 0);
    EXPECT_EQ(read_file(out), data);
    // put over an existing file replaces it.
    std::vector<uint8_t> small = pattern(10, 10);
    write_file(host, small);
    ASSERT_EQ(tool("put " + sh(img.path) + " " + sh(host) + " /DATA.BIN").status, 0);
    EXPECT_EQ(run(sh(TOOL) + " cat " + sh(img.path) + " /data.bin > " + sh(out)), 0);
    EXPECT_EQ(read_file(out), small);
    EXPECT_TRUE(fsck_fat_clean(img.path));
    unlink(host.c_str());
    unlink(out.c_str());
}

// Several sources into a folder, each under its own name, and back.
TEST(ToolCommands, SeveralSourcesIntoAFolder) {
    Image img("several");
    ASSERT_EQ(tool("format " + sh(img.path) + " --type fat32 --size 128M").status, 0);
    HostDir host("several");
    write_file(host.path + "/one.txt", pattern(1000, 1));
    write_file(host.path + "/二.txt", pattern(2000, 2));
    ASSERT_EQ(tool("mkdir " + sh(img.path) + " /dir").status, 0);
    Outcome o = tool("put " + sh(img.path) + " " + sh(host.path + "/one.txt") + " " + sh(host.path + "/二.txt") + " /dir");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(mdir_paths(img.path), (std::set<std::string>{"::/dir/", "::/dir/one.txt", "::/dir/二.txt"}));
    HostDir back("several-back");
    o = tool("get " + sh(img.path) + " /dir/one.txt /DIR/二.txt " + sh(back.path));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(back.path + "/one.txt"), pattern(1000, 1));
    EXPECT_EQ(read_file(back.path + "/二.txt"), pattern(2000, 2));
}

// The progress bar appears on a terminal, and only for large copies.
TEST(ToolCommands, ProgressOnTerminalOnly) {
    if (run("command -v script") != 0) GTEST_SKIP() << "no script(1)";
    Image img("progress");
    ASSERT_EQ(tool("format " + sh(img.path) + " --type fat32 --size 128M").status, 0);
    std::string big = img.path + ".big", small = img.path + ".small";
    make_sparse(big, 8 << 20);
    make_sparse(small, 1 << 20);
    std::string terminal;
    // script(1) gives the tool a terminal; the tool's stdout stays empty.
    run("script -qec " + sh(sh(TOOL) + " put " + sh(img.path) + " " + sh(big) + " /big") + " /dev/null", &terminal);
    EXPECT_NE(terminal.find("100%"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("[####"), std::string::npos) << terminal;
    run("script -qec " + sh(sh(TOOL) + " put " + sh(img.path) + " " + sh(small) + " /small") + " /dev/null", &terminal);
    EXPECT_EQ(terminal.find('%'), std::string::npos) << terminal;
    Outcome o = tool("get " + sh(img.path) + " /big " + sh(big));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    unlink(big.c_str());
    unlink(small.c_str());
}

// A partitioned image is served at its first partition.
TEST(ToolPeers, PartitionedImage) {
    Image img("part", 80ull << 20);
    std::string out;
    ASSERT_EQ(run("echo 'start=2048, type=c' | sfdisk -q " + sh(img.path), &out), 0) << out;
    ASSERT_EQ(run("mkfs.fat -F 32 -S 512 --offset 2048 " + sh(img.path) + " " + std::to_string((78 << 20) / 1024), &out), 0)
        << out;
    write_file(img.path + ".f", pattern(5000, 3));
    Outcome o = tool("put " + sh(img.path) + " " + sh(img.path + ".f") + " /inside.bin");
    ASSERT_EQ(o.status, 0) << o.err;
    unlink((img.path + ".f").c_str());
    ASSERT_EQ(run(MT + "mdir -i " + sh(img.path + "@@1M") + " -/ -b ::", &out), 0) << out;
    EXPECT_EQ(out, "::/inside.bin\n");
    o = tool("ls " + sh(img.path) + " -l");
    EXPECT_TRUE(std::regex_search(o.out, std::regex(R"(^-a--- +5000 .* inside\.bin\n$)"))) << o.out;
}

// Bad input: one line naming the path and the reason, status 1, the image
// untouched and clean; a usage error: the usage, status 2, nothing written.
// Copies in are checked whole first: a tree whose last entry is refused
// leaves the image as it was. The table runs on a FAT16 volume made by
// mkfs.fat and filled by mtools, on a FAT32 volume made by the tool, and on
// exFAT volumes made by mkfs.exfat and by the tool (filled by the tool).
TEST(ToolErrors, BadInputIsReportedAndChangesNothing) {
    HostDir host("bad-host");
    write_file(host.path + "/small.txt", pattern(100, 1));
    make_dirs(host.path + "/folder");
    make_dirs(host.path + "/other");
    write_file(host.path + "/other/SMALL.TXT", pattern(10, 2));
    // Larger than either volume; a sparse file of 4 GiB for FAT's limit.
    make_sparse(host.path + "/huge.bin", 100ull << 20);
    make_sparse(host.path + "/4g.bin", 4ull << 30);
    std::string long_name(256, 'n');
    std::string zeros = host.path + "/zeros.img";
    make_sparse(zeros, 8 << 20);
    // Trees whose entries are fine up to one, which sorts last.
    const struct {
        const char* tree;
        std::string bad_path;
        uint64_t bad_bytes;
    } trees[] = {
        {"tree-name", "z/bad*name.txt", 10},
        {"tree-utf8", "z/b\xff\xfe.txt", 10},
        {"tree-deep", "z/" + std::string(100, 'p') + "/" + std::string(100, 'q') + "/" + std::string(60, 'r'), 10},
        {"tree-4g", "z/4g.bin", 4ull << 30},
        {"tree-case", "z/A.txt", 10},
    };
    for (const auto& t : trees) {
        std::string root = host.path + "/" + t.tree;
        make_dirs(root + "/b");
        write_file(root + "/a.txt", pattern(1000, 3));
        write_file(root + "/b/c.txt", pattern(2000, 4));
        std::string bad = root + "/" + t.bad_path;
        make_dirs(bad.substr(0, bad.rfind('/')));
        make_sparse(bad, t.bad_bytes);
        if (std::string(t.tree) == "tree-case") write_file(root + "/z/a.txt", pattern(5, 5));
    }
    auto H = [&](const std::string& name) { return sh(host.path + "/" + name); };

    struct Case {
        std::string args;
        int status;
        std::string says;  // in the one line (status 1) or the usage (status 2)
        std::string exfat_says = "";  // what an exFAT volume says instead, when it differs
    } cases[] = {
        {"ls " + H("missing.img"), 1, "missing.img: No such file"},
        {"ls " + sh(host.path), 1, "is a folder"},
        {"info " + sh(zeros), 1, "no FAT12, FAT16, FAT32 or exFAT volume"},
        {"ls IMG /nope", 1, "/nope: no such file or folder"},
        {"ls IMG /full/x/deeper", 1, "/full/x/deeper: no such file or folder"},
        {"stat IMG /nope", 1, "/nope: no such file or folder"},
        {"cat IMG /nope", 1, "/nope: no such file or folder"},
        {"cat IMG /full", 1, "/full: is a folder"},
        {"get IMG /nope " + sh(host.path), 1, "/nope: no such file or folder"},
        {"get IMG /full " + sh(host.path), 1, "/full: is a folder (use get -r)"},
        {"get IMG -r /full -", 1, "/full: is a folder; standard output takes files only"},
        {"get IMG /full/x IMG", 1, "is the image itself"},
        {"rm IMG /nope", 1, "/nope: no such file or folder"},
        {"rm IMG /full", 1, "/full: is a folder"},
        {"rmdir IMG /full", 1, "/full: the folder is not empty"},
        {"rmdir IMG /full/x", 1, "/full/x: is a file"},
        {"rmdir IMG /", 1, "root folder"},
        {"mv IMG /nope other", 1, "/nope: no such file or folder"},
        {"mv IMG /full/x " + sh(long_name), 1, "too long"},
        {"mv IMG /full/x 'bad*name'", 1, "trifat: bad*name: the name is empty or holds characters"},
        {"mv IMG /full/x 'trailing.'", 1, "trifat: trailing.: the name is empty or holds characters"},
        {"mv IMG / other", 1, "root folder"},
        {"mv IMG /full/x /nowhere/y", 1, "/nowhere/y: the folder that should hold it does not exist"},
        {"mv IMG /full/x /full/x/y", 1, "/full/x/y: the folder that should hold it does not exist"},
        {"mv IMG /full /full/", 1, "/full: a folder cannot move into itself or a folder below it"},
        {"mv IMG /full/x /nowhere/", 1, "/nowhere/: no such folder"},
        {"mkdir IMG /full", 1, "/full: a folder of that name already exists"},
        {"mkdir IMG /full/x", 1, "/full/x: a file of that name already exists"},
        {"mkdir IMG /no/parent", 1, "/no/parent: the folder that should hold it does not exist"},
        {"mkdir IMG /" + long_name, 1, "too long"},
        {"mkdir IMG '/bad*name'", 1, "characters"},
        {"mkdir IMG D:/x", 1, "one volume"},
        {"put IMG " + H("small.txt") + " /" + long_name, 1, "too long"},
        {"put IMG " + H("small.txt") + " /no/parent/x", 1, "does not exist"},
        {"put IMG " + H("small.txt") + " /full/x/y", 1, "does not exist"},
        {"put IMG " + H("small.txt") + " /full/x/", 1, "/full/x/: is not a folder"},
        {"put IMG " + H("small.txt") + " /nothere/", 1, "/nothere/: no such folder"},
        {"put IMG " + H("missing") + " /", 1, "missing: No such file"},
        {"put IMG " + H("folder") + " /", 1, "folder: is a folder (use put -r)"},
        {"put IMG " + H("small.txt") + " " + H("small.txt") + " /full/x", 1, "/full/x: is not a folder"},
        {"put IMG " + H("small.txt") + " " + H("other/SMALL.TXT") + " /full", 1, "would land on the same entry as"},
        {"put IMG " + H("huge.bin") + " /", 1, "not enough free space"},
        // FAT cannot hold the file; exFAT can, but these volumes have no room.
        {"put IMG " + H("4g.bin") + " /", 1, "files of 4 GiB or more do not fit on a FAT", "not enough free space"},
        {"put IMG IMG /copy", 1, "is the image itself"},
        {"put IMG -r " + H("tree-name") + " /", 1, "/tree-name/z/bad*name.txt: the name is empty or holds characters"},
        {"put IMG -r " + H("tree-utf8") + " /", 1, "tree-utf8/z/b\xff\xfe.txt: the name is not valid UTF-8"},
        {"put IMG -r " + H("tree-deep") + " /", 1, "the path passes the path limit"},
        {"put IMG -r " + H("tree-4g") + " /", 1, "tree-4g/z/4g.bin: files of 4 GiB or more do not fit on a FAT",
         "not enough free space"},
        {"put IMG -r " + H("tree-case") + " /", 1, "tree-case/z/a.txt: differs from A.txt only in case"},
        {"format IMG --type fat32 --from " + H("tree-name"), 1, "bad*name.txt: the name is empty or holds characters"},
        {"format IMG --type fat12 --size 300M", 1,
         "614400 sectors (300 MiB) cannot hold a fat12 volume: FAT12 takes 11 to 523007 sectors (about 5.5 KiB to 255.4 MiB)"},
        {"format IMG --type fat12 --size 16M --cluster-size 4K", 1, "FAT12 with 4 KiB clusters takes 24 to 32743 sectors"},
        {"format IMG --type fat16 --size 1M", 1,
         "2048 sectors (1 MiB) cannot hold a fat16 volume: FAT16 takes 4152 to 8387839 sectors (about 2 MiB to 4 GiB)"},
        {"format IMG --type fat16 --size 5G", 1, "FAT16 takes 4152 to 8387839 sectors"},
        {"format IMG --type fat32 --size 1M", 1,
         "2048 sectors (1 MiB) cannot hold a fat32 volume: FAT32 takes 66599 to 4294967295 sectors (about 32.5 MiB to 2 TiB)"},
        {"format IMG --type fat32 --size 200G --cluster-size 512", 1,
         "FAT32 with 512-byte clusters takes 66599 to 272696359 sectors"},
        {"format IMG --type fat16 --size 20M --cluster-size 64K", 1, "FAT16 with 64 KiB clusters takes 523008 to 8387839"},
        {"format IMG --type exfat --size 64M --cluster-size 32M", 1,
         "131072 sectors (64 MiB) cannot hold an exfat volume: exFAT with 32 MiB clusters takes 262144 to"},
        {"label IMG 123456789012", 1, "trifat: the label '123456789012': a"},
        {"label IMG x --read-only", 1, "read-only: nothing was written"},
        {"format IMG --type fat16 --from " + H("missing"), 1, "No such file"},
        {"format " + H("folder") + " --type fat16", 1, "is a folder"},
        // --read-only: every change is refused before it writes.
        {"format IMG --type fat32 --read-only", 1, "read-only: nothing was written"},
        {"mkdir IMG /y --read-only", 1, "trifat: /y: the image or device is open read-only: nothing was written"},
        {"put IMG " + H("small.txt") + " /new.txt --read-only", 1, "/new.txt: the image or device is open read-only"},
        {"put IMG " + H("small.txt") + " /full/x --read-only", 1, "/full/x: the image or device is open read-only"},
        {"rm IMG /full/x --read-only", 1, "/full/x: the image or device is open read-only"},
        {"rm IMG -r /full --read-only", 1, "/full/x: the image or device is open read-only"},
        {"mv IMG /full/x y --read-only", 1, "/full/x: the image or device is open read-only"},
        {"ls IMG --partition 1", 1, "holds no partition table, so it has no partition 1"},
        // Usage errors.
        {"", 2, "no command"},
        {"frobnicate IMG", 2, "unknown command"},
        {"format IMG --type ntfs", 2, "unknown type"},
        {"format IMG", 2, "--type is required"},
        {"format IMG --type fat16 --size 12Q", 2, "size"},
        {"format IMG --type fat16 --serial xyz", 2, "the serial 'xyz' is not 1 to 8 hexadecimal digits"},
        {"format IMG --type fat16 --serial 0", 2, "the serial '0' is refused: 0 stands for the library's built-in serial"},
        {"format IMG --type", 2, "needs a value"},
        {"format IMG --type fat16 --cluster-size 128K", 2,
         "the cluster size '128K' is refused: FAT16 takes a power of two from 512 to 64K"},
        {"format IMG --type exfat --cluster-size 3K", 2, "exFAT takes a power of two from 512 to 32M"},
        {"format IMG --type exfat --cluster-size 64M", 2, "exFAT takes a power of two from 512 to 32M"},
        {"format IMG --type fat32 --cluster-size x", 2, "cannot read the cluster size 'x'"},
        {"format IMG --type fat32 --label 'a*b'", 2, "the label 'a*b' is refused: a FAT label holds at most 11 characters of printable ASCII"},
        {"format IMG --type fat16 --label ' x'", 2, "does not start with a space"},
        {"format IMG --type exfat --label 123456789012", 2, "an exFAT label holds at most 11 UTF-16 units"},
        {"label IMG a b", 2, "too many operands"},
        {"label IMG --label x", 2, "does not take"},
        {"ls IMG --bogus", 2, "unknown option"},
        {"ls IMG / /more", 2, "too many operands"},
        {"ls IMG --partition 0", 2, "--partition takes a partition number"},
        {"ls IMG --codepage 1252", 2, "--codepage takes 936, 437 or 850"},
        {"put IMG /", 2, "missing operands"},
        {"rm IMG", 2, "missing operands"},
        {"mkdir IMG -r /x", 2, "does not take"},
        {"mv IMG /full/x", 2, "missing operands"},
        {"info IMG --json -l", 2, "does not take"},
        {"ls IMG --wait soon", 2, "--wait takes a number of seconds, 0 to 65535 (not 'soon')"},
        {"ls IMG --wait 65536", 2, "--wait takes a number of seconds"},
        {"mount IMG " + H("folder") + " -o ro,noexec", 2, "unknown mount option 'noexec'"},
        {"mount IMG " + H("folder") + " -o allow_other -o uid=me", 2, "uid= takes a number (not 'me')"},
        {"mount IMG " + H("folder") + " -o gid=", 2, "gid= takes a number (not '')"},
        {"mount IMG " + H("folder") + " -oumask=0778", 2, "umask= takes an octal mask, 0 to 777 (not '0778')"},
        {"mount IMG " + H("folder") + " -o fmask=1000", 2, "fmask= takes an octal mask"},
        {"mount IMG " + H("folder") + " -o dmask", 2, "unknown mount option 'dmask'"},
        {"ls IMG -o ro", 2, "does not take"},
    };
    const VolumeCase volumes[] = {
        {"mkfs fat16", "fat16", 16ull << 20, true},
        {"tool fat32", "fat32", 140000ull * 512, false},
        {"mkfs exfat", "exfat", 16ull << 20, true},
        {"tool exfat", "exfat", 32ull << 20, false},
    };
    for (const VolumeCase& v : volumes) {
        SCOPED_TRACE(v.label);
        Image img("bad");
        std::string out;
        bool exfat = std::string(v.kind) == "exfat";
        if (exfat) {
            if (v.by_mkfs) {
                make_sparse(img.path, v.bytes);
                ASSERT_EQ(run("mkfs.exfat " + sh(img.path), &out), 0) << out;
            } else {
                make_volume(v, img.path);
            }
            ASSERT_EQ(tool("mkdir " + sh(img.path) + " /full").status, 0);
            ASSERT_EQ(tool("put " + sh(img.path) + " " + sh(host.path + "/small.txt") + " /full/x").status, 0);
        } else if (v.by_mkfs) {
            make_sparse(img.path, v.bytes);
            ASSERT_EQ(run("mkfs.fat -F 16 -S 512 -s 1 " + sh(img.path), &out), 0) << out;
            ASSERT_EQ(run(MT + "mmd -i " + sh(img.path) + " ::/full", &out), 0) << out;
        } else {
            make_volume(v, img.path);
            ASSERT_EQ(tool("mkdir " + sh(img.path) + " /full").status, 0);
        }
        if (!exfat) put_by_maker(v, img.path, host.path + "/small.txt", "/full/x");
        std::string before = image_digest(img.path);
        for (const Case& c : cases) {
            std::string args = std::regex_replace(c.args, std::regex("IMG"), sh(img.path));
            SCOPED_TRACE(args);
            Outcome o = tool(args);
            EXPECT_EQ(o.status, c.status) << o.err;
            EXPECT_NE(o.err.find(exfat && !c.exfat_says.empty() ? c.exfat_says : c.says), std::string::npos) << o.err;
            EXPECT_EQ(o.out, "");
            if (c.status == 1) {
                EXPECT_EQ(lines(o.err), 1) << o.err;
                EXPECT_EQ(o.err.rfind("trifat: ", 0), 0u) << o.err;
            } else {
                EXPECT_NE(o.err.find("usage:"), std::string::npos) << o.err;
            }
            EXPECT_EQ(image_digest(img.path), before);
        }
        std::string report;
        if (exfat) {
            EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
            std::map<std::string, std::string> files = exvol::sleuthkit_files(img.path);
            EXPECT_EQ(files.size(), 1u);
            EXPECT_EQ(files.count("full/x"), 1u);
            EXPECT_EQ(tool("cat " + sh(img.path) + " /full/x").out.size(), 100u);
        } else {
            EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
            EXPECT_EQ(mdir_paths(img.path), (std::set<std::string>{"::/full/", "::/full/x"}));
        }
    }
    // A format that fails creates nothing.
    Outcome o = tool("format " + sh(host.path + "/new.img") + " --type fat32 --size 1M");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("cannot hold a fat32 volume"), std::string::npos) << o.err;
    EXPECT_NE(run("test -e " + sh(host.path + "/new.img")), 0);
    o = tool("format " + sh(host.path + "/new.img") + " --type fat16");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("--size"), std::string::npos) << o.err;
}

// format --from over an image that holds a volume: a folder smaller than the
// image but larger than a new volume's free space is refused before the
// format, so the old volume stays as it was.
TEST(ToolErrors, FormatFromThatDoesNotFitKeepsTheOldVolume) {
    const struct {
        const char* type;
        uint64_t bytes;
    } kinds[] = {{"fat32", 66ull << 20}, {"fat16", 130ull << 20}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.type);
        Image img("refill");
        HostDir host("refill-host");
        ASSERT_EQ(tool("format " + sh(img.path) + " --type " + k.type + " --size " + std::to_string(k.bytes)).status, 0);
        write_file(host.path + "/keep.txt", pattern(100, 1));
        ASSERT_EQ(tool("put " + sh(img.path) + " " + sh(host.path + "/keep.txt") + " /keep.txt").status, 0);
        // Fits the image's bytes, not a new volume's free space.
        make_dirs(host.path + "/tree");
        make_sparse(host.path + "/tree/big.bin", k.bytes - (64 << 10));
        std::string before = image_digest(img.path);
        Outcome o = tool("format " + sh(img.path) + " --type " + k.type + " --from " + sh(host.path + "/tree"));
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("not enough free space"), std::string::npos) << o.err;
        EXPECT_EQ(image_digest(img.path), before);
    }
}

// A volume filled to the last cluster: the file that no longer fits is refused
// and the volume stays clean.
TEST(ToolErrors, FullVolume) {
    Image img("full", 8 << 20);
    ASSERT_EQ(run("mkfs.fat -F 16 -S 512 -s 1 " + sh(img.path)), 0);
    Outcome info = tool("info " + sh(img.path) + " --json");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex(R"("free_bytes": (\d+))")));
    uint64_t free_bytes = std::stoull(m[1]);
    std::string host = img.path + ".fill";
    // Room for the root entry only; the file takes all clusters.
    make_sparse(host, free_bytes);
    Outcome o = tool("put " + sh(img.path) + " " + sh(host) + " /fill.bin");
    ASSERT_EQ(o.status, 0) << o.err;
    make_sparse(host, 1);
    std::string before = image_digest(img.path);
    o = tool("put " + sh(img.path) + " " + sh(host) + " /one.bin");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("not enough free space"), std::string::npos) << o.err;
    EXPECT_EQ(image_digest(img.path), before);
    std::string report;
    EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
    unlink(host.c_str());
}

// exFAT: info agrees with dump.exfat on the tool's volumes and on
// mkfs.exfat's; SOURCE_DATE_EPOCH or --serial make formats reproducible,
// format --from included, and fsck.exfat finds them clean.
TEST(ToolCommands, ExfatFormatAndInfo) {
    HostDir host("exfat");
    std::string img = host.path + "/x.img", peer = host.path + "/peer.img";
    Outcome o = tool("format " + sh(img) + " --type exfat --size 64M");
    ASSERT_EQ(o.status, 0) << o.err;
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(img, &report)) << report;
    make_sparse(peer, 64 << 20);
    ASSERT_EQ(run("mkfs.exfat " + sh(peer), &report), 0) << report;
    for (const std::string& path : {img, peer}) {
        SCOPED_TRACE(path);
        exvol::Dump d = exvol::dump(path);
        uint64_t cluster_bytes = 512ull << d.num("Sector per Cluster bits");
        char serial[16];
        uint32_t s = (uint32_t)d.num("Volume Serial");
        snprintf(serial, sizeof serial, "%04X-%04X", s >> 16, s & 0xFFFF);
        o = tool("info " + sh(path) + " --json");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "{\"type\": \"exfat\", \"sectors\": 131072, \"cluster_bytes\": " + std::to_string(cluster_bytes) +
                             ", \"clusters\": " + std::to_string(d.num("Cluster Count")) +
                             ", \"free_bytes\": " + std::to_string(d.num("Free Clusters") * cluster_bytes) +
                             ", \"label\": \"\", \"serial\": \"" + serial + "\"}\n");
        o = tool("info " + sh(path));
        EXPECT_EQ(o.out.rfind("type:          exfat\n", 0), 0u) << o.out;
    }

    std::string env = std::string("SOURCE_DATE_EPOCH=") + EPOCH;
    std::string a = host.path + "/a.img", b = host.path + "/b.img";
    for (const std::string& path : {a, b}) ASSERT_EQ(tool("format " + sh(path) + " --type exfat --size 64M", env).status, 0);
    EXPECT_EQ(run("cmp " + sh(a) + " " + sh(b)), 0);
    EXPECT_NE(exvol::dump(a).num("Volume Serial"), 0xa0620effu) << "the serial follows the time stamp";
    for (const std::string& path : {a, b})
        ASSERT_EQ(tool("format " + sh(path) + " --type exfat --size 64M --serial 1234ABCD", env).status, 0);
    EXPECT_EQ(run("cmp " + sh(a) + " " + sh(b)), 0);
    EXPECT_EQ(exvol::dump(a).num("Volume Serial"), 0x1234abcdu);

    // --from: the same folder twice gives the same bytes; the volume is
    // clean and sleuthkit reads the tree back.
    HostDir src("exfat-src");
    make_tree(src.path);
    for (const std::string& path : {a, b}) {
        o = tool("format " + sh(path) + " --type exfat --size 64M --from " + sh(src.path), env);
        ASSERT_EQ(o.status, 0) << o.err;
    }
    EXPECT_EQ(run("cmp " + sh(a) + " " + sh(b)), 0);
    EXPECT_TRUE(fsck_exfat_clean(a, &report)) << report;
    std::map<std::string, std::string> files = exvol::sleuthkit_files(a);
    std::string listing;
    run("cd " + sh(src.path) + " && find . -type f | sed 's|^./||' | sort", &listing);
    std::string listed;
    for (const auto& f : files) listed += f.first + "\n";
    EXPECT_EQ(listed, listing);
    for (const auto& f : files) EXPECT_EQ(exvol::icat(a, f.second), read_file(src.path + "/" + f.first)) << f.first;
}

// Images of another kind: a clear line and status 1, nothing written.
TEST(ToolErrors, WrongKindOfImage) {
    struct Kind {
        const char* label;
        const char* make;
        const char* says;
    } kinds[] = {
        {"ext2", "mkfs.ext2 -q -F", "no FAT12, FAT16, FAT32 or exFAT volume"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.label);
        Image img("kind", 64 << 20);
        std::string out;
        ASSERT_EQ(run(std::string(k.make) + " " + sh(img.path), &out), 0) << out;
        std::string before = image_digest(img.path);
        Outcome o = tool("ls " + sh(img.path));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(lines(o.err), 1) << o.err;
        EXPECT_NE(o.err.find(k.says), std::string::npos) << o.err;
        EXPECT_EQ(tool("mkdir " + sh(img.path) + " /x").status, 1);
        EXPECT_EQ(image_digest(img.path), before);
    }
}

// Cluster chains that loop: every command ends (status 0 or 1, one line when
// it fails) and never hangs or crashes.
TEST(ToolErrors, LoopingChains) {
    Image img("loop", 64 << 20);
    std::string out;
    ASSERT_EQ(run("mkfs.fat -F 32 -S 512 -s 1 " + sh(img.path), &out), 0) << out;
    std::string host = img.path + ".f";
    write_file(host, pattern(4096, 5));
    ASSERT_EQ(run(MT + "mcopy -i " + sh(img.path) + " " + sh(host) + " ::/f.bin", &out), 0) << out;
    run("fsck.fat -n -v " + sh(img.path), &out);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(First FAT starts at byte (\d+))"))) << out;
    long fat = std::stol(m[1]);
    // The root is cluster 2 and the file takes clusters 3 to 10: the file's
    // third cluster leads back to its first, and the root to itself.
    struct Loop {
        const char* label;
        long entry;
        uint32_t value;
        const char* args;
    } loops[] = {
        {"file", 5, 3, "get IMG /f.bin OUT"},
        {"file", 5, 3, "cat IMG /f.bin"},
        {"root", 2, 2, "ls IMG -R"},
        {"root", 2, 2, "get IMG -r / OUT"},
        {"root", 2, 2, "put IMG SRC /new"},
    };
    std::vector<uint8_t> clean = read_file(img.path);
    for (const Loop& l : loops) {
        SCOPED_TRACE(std::string(l.label) + ": " + l.args);
        write_file(img.path, clean);
        FILE* f = fopen(img.path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        fseek(f, fat + 4 * l.entry, SEEK_SET);
        uint8_t v[4] = {(uint8_t)l.value, (uint8_t)(l.value >> 8), 0, 0};
        fwrite(v, 1, 4, f);
        fclose(f);
        std::string a = std::regex_replace(l.args, std::regex("IMG"), sh(img.path));
        a = std::regex_replace(a, std::regex("OUT"), sh(img.path + ".out"));
        a = std::regex_replace(a, std::regex("SRC"), sh(host));
        Outcome o = tool(a + " > /dev/null", "timeout 60");
        EXPECT_TRUE(o.status == 0 || o.status == 1) << o.status << " " << o.err;
        if (o.status == 1) {
            EXPECT_EQ(lines(o.err), 1) << o.err;
        }
        run("rm -rf " + sh(img.path + ".out"));
    }
    unlink(host.c_str());
}

TEST(ToolHelp, ManPages) {
    Outcome o = tool("--help");
    EXPECT_EQ(o.status, 0);
    for (const char* want : {"NAME", "SYNOPSIS", "COMMANDS", "EXIT STATUS", "SOURCE_DATE_EPOCH"})
        EXPECT_NE(o.out.find(want), std::string::npos) << want;
    for (const char* cmd : {"format", "info", "ls", "stat", "put", "get", "cat", "mkdir", "rm", "rmdir", "mv", "mount"}) {
        SCOPED_TRACE(cmd);
        EXPECT_NE(o.out.find(std::string("trifat ") + cmd + " "), std::string::npos);
        Outcome c = tool(std::string(cmd) + " --help");
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.out.rfind(std::string("NAME\n    trifat ") + cmd + " - ", 0), 0u) << c.out;
        EXPECT_NE(c.out.find("SYNOPSIS"), std::string::npos);
    }
}

// get writes beside its destination and renames into place: a failed copy
// (a file whose chain ends before its recorded size) leaves an existing host
// file as it was and nothing else behind; a good copy keeps the mode of the
// file it replaces; the image itself is never a destination; - is stdout.
TEST(ToolCommands, GetLeavesTheHostAsItWas) {
    for (const VolumeCase& v : VOLUMES) {
        SCOPED_TRACE(v.label);
        Image img("get-safe");
        make_volume(v, img.path);
        HostDir h("get-safe");
        write_file(h.path + "/broken.bin", pattern(5000, 1));
        write_file(h.path + "/good.bin", pattern(70000, 2));
        put_by_maker(v, img.path, h.path + "/broken.bin", "/broken.bin");
        put_by_maker(v, img.path, h.path + "/good.bin", "/good.bin");
        // The entry claims 10 MiB; the chain holds one or two clusters.
        uint64_t at = entry_offset(img.path, "C:\\broken.bin");
        patch(img.path, at + 28, {0x00, 0x00, 0xA0, 0x00});
        std::string dest = h.path + "/dest.bin";
        write_file(dest, pattern(777, 9));
        chmod(dest.c_str(), 0640);

        Outcome o = tool("get " + sh(img.path) + " /broken.bin " + sh(dest));
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("/broken.bin: the volume is damaged here"), std::string::npos) << o.err;
        EXPECT_EQ(read_file(dest), pattern(777, 9));
        std::string listing;
        run("ls -A " + sh(h.path), &listing);
        EXPECT_EQ(listing, "broken.bin\ndest.bin\ngood.bin\n");

        o = tool("get " + sh(img.path) + " /good.bin " + sh(dest));
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(read_file(dest), pattern(70000, 2));
        struct stat st;
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);

        std::string before = image_digest(img.path);
        o = tool("get " + sh(img.path) + " /good.bin " + sh(img.path));
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("is the image itself"), std::string::npos) << o.err;
        EXPECT_EQ(image_digest(img.path), before);

        o = tool("get " + sh(img.path) + " /good.bin -");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(std::vector<uint8_t>(o.out.begin(), o.out.end()), pattern(70000, 2));
    }
}

// get -r with the image among its destinations is refused before anything is
// written.
TEST(ToolCommands, GetTreeNeverOverwritesTheImage) {
    HostDir h("get-into");
    std::string img = h.path + "/vol.img";
    ASSERT_EQ(tool("format " + sh(img) + " --type fat32 --size 128M").status, 0);
    write_file(h.path + "/src", pattern(100, 1));
    ASSERT_EQ(tool("put " + sh(img) + " " + sh(h.path + "/src") + " /a-first.txt").status, 0);
    ASSERT_EQ(tool("put " + sh(img) + " " + sh(h.path + "/src") + " /vol.img").status, 0);
    unlink((h.path + "/src").c_str());
    std::string before = image_digest(img);
    Outcome o = tool("get " + sh(img) + " -r / " + sh(h.path));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(lines(o.err), 1) << o.err;
    EXPECT_NE(o.err.find("vol.img: is the image itself"), std::string::npos) << o.err;
    EXPECT_EQ(image_digest(img), before);
    EXPECT_NE(run("test -e " + sh(h.path + "/a-first.txt")), 0);
}

// Partitioned images (sfdisk, MBR and GPT): format works on the partition and
// keeps the table and the other partition; every command serves the chosen
// partition; fsck.fat finds it clean and mtools reads it at its offset.
TEST(ToolPeers, PartitionedImages) {
    struct Case {
        const char* label;
        const char* table;        // sfdisk script
        unsigned fat_index;       // the FAT partition
        uint64_t fat_start, fat_sectors, other_start;
        const char* kind;
        const char* option;       // how the commands choose it
        bool mkfs_first;          // mkfs.fat + mtools made it before the tool
    } cases[] = {
        {"mbr fat32 first", "start=2048, size=70M, type=c\nstart=145408, type=83\n", 1, 2048, 143360, 145408, "fat32", "",
         false},
        {"mbr fat16 second", "start=2048, size=20M, type=83\nstart=43008, size=130M, type=6\n", 2, 43008, 266240, 2048,
         "fat16", " --partition 2", false},
        {"mbr fat12 second, chosen by its type", "start=2048, size=20M, type=83\nstart=43008, size=16M, type=1\n", 2, 43008,
         32768, 2048, "fat12", "", false},
        {"gpt efi system", "label: gpt\nstart=2048, size=70M, type=U\nstart=145408, size=50M, type=L\n", 1, 2048, 143360,
         145408, "fat32", "", true},
        {"gpt second", "label: gpt\nstart=2048, size=50M, type=L\nstart=104448, size=70M, type=U\n", 2, 104448, 143360,
         2048, "fat32", " --partition 2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Image img("parts", 200ull << 20);
        std::string out;
        ASSERT_EQ(run("printf " + sh(c.table) + " | sfdisk -q " + sh(img.path), &out), 0) << out;
        std::string table = sfdisk_dump(img.path);
        // The other partition holds data that must survive.
        std::vector<uint8_t> other = pattern(1 << 20, 77);
        patch(img.path, c.other_start * 512, other);
        std::string at = img.path + "@@" + std::to_string(c.fat_start * 512);
        std::string part = img.path + ".part";
        auto check_partition = [&](const std::set<std::string>& want) {
            EXPECT_EQ(sfdisk_dump(img.path), table);
            std::vector<uint8_t> data(other.size());
            FILE* f = fopen(img.path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            fseeko(f, (off_t)(c.other_start * 512), SEEK_SET);
            EXPECT_EQ(fread(data.data(), 1, data.size(), f), data.size());
            fclose(f);
            EXPECT_EQ(data, other);
            ASSERT_EQ(run("dd if=" + sh(img.path) + " of=" + sh(part) + " bs=512 skip=" + std::to_string(c.fat_start) +
                          " count=" + std::to_string(c.fat_sectors) + " conv=sparse status=none"),
                      0);
            std::string report;
            EXPECT_TRUE(fsck_fat_clean(part, &report)) << report;
            unlink(part.c_str());
            EXPECT_EQ(mdir_paths(at), want);
        };
        write_file(img.path + ".f", pattern(5000, 3));
        if (c.mkfs_first) {
            ASSERT_EQ(run("mkfs.fat -F 32 -S 512 -s 1 --offset " + std::to_string(c.fat_start) + " " + sh(img.path) + " " +
                              std::to_string(c.fat_sectors / 2),
                          &out),
                      0)
                << out;
            ASSERT_EQ(run(MT + "mcopy -i " + sh(at) + " " + sh(img.path + ".f") + " ::/by-mtools.bin", &out), 0) << out;
            Outcome o = tool("ls " + sh(img.path) + c.option + " -l");
            EXPECT_TRUE(std::regex_search(o.out, std::regex(R"(^-a--- +5000 .* by-mtools\.bin\n$)"))) << o.out << o.err;
            o = tool("get " + sh(img.path) + c.option + " /by-mtools.bin -");
            EXPECT_EQ(o.out.size(), 5000u) << o.err;
        }
        Outcome o = tool("format " + sh(img.path) + " --type " + c.kind + c.option);
        ASSERT_EQ(o.status, 0) << o.err;
        check_partition({});
        // The boot sector records where the partition starts.
        EXPECT_EQ(get_u32(exvol::read_bytes(img.path, c.fat_start * 512 + 28, 4).data()), c.fat_start);
        o = tool("info " + sh(img.path) + c.option + " --json");
        EXPECT_NE(o.out.find(std::string("\"type\": \"") + c.kind + "\", \"sectors\": " + std::to_string(c.fat_sectors)),
                  std::string::npos)
            << o.out << o.err;

        o = tool("put " + sh(img.path) + c.option + " " + sh(img.path + ".f") + " /inside.bin");
        ASSERT_EQ(o.status, 0) << o.err;
        o = tool("mkdir " + sh(img.path) + c.option + " /dir");
        ASSERT_EQ(o.status, 0) << o.err;
        check_partition({"::/inside.bin", "::/dir/"});
        ASSERT_EQ(run(MT + "mtype -i " + sh(at) + " ::/inside.bin", &out), 0);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), pattern(5000, 3));

        // A size past the partition is refused before anything is written.
        std::string before = image_digest(img.path);
        o = tool("format " + sh(img.path) + " --type " + c.kind + c.option + " --size 200M");
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("the partition holds only " + std::to_string(c.fat_sectors) + " sectors"),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(image_digest(img.path), before);
        unlink((img.path + ".f").c_str());
    }
}

// A size larger than a device: the device's own size is named.
TEST(ToolErrors, SizeLargerThanTheDevice) {
    if (geteuid() != 0 || run("losetup -f >/dev/null 2>&1") != 0) GTEST_SKIP() << "no loop devices here";
    Image img("device", 100ull << 20);
    std::string dev;
    ASSERT_EQ(run("losetup -f --show " + sh(img.path), &dev), 0);
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    Outcome o = tool("format " + sh(dev) + " --type fat32 --size 200M");
    run("losetup -d " + sh(dev));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("the device holds only 204800 sectors"), std::string::npos) << o.err;
}

// Replacing a file counts the space it frees: a file of 60% of the free space
// replaces one of 45%; one larger than all the space does not, and says why.
TEST(ToolCommands, PutReplacingAFileCountsItsSpace) {
    for (const VolumeCase& v : VOLUMES) {
        SCOPED_TRACE(v.label);
        Image img("replace");
        make_volume(v, img.path);
        uint64_t room = free_bytes(img.path);
        std::string host = img.path + ".host";
        make_sparse(host, room / 100 * 45);
        put_by_maker(v, img.path, host, "/big.bin");
        make_sparse(host, room / 100 * 60);
        Outcome o = tool("put " + sh(img.path) + " " + sh(host) + " /big.bin");
        ASSERT_EQ(o.status, 0) << o.err;
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
        EXPECT_EQ(mdir_paths(img.path), (std::set<std::string>{"::/big.bin"}));
        EXPECT_EQ(mdir_total_bytes(img.path), room / 100 * 60);

        make_sparse(host, room + (1 << 20));
        std::string before = image_digest(img.path);
        o = tool("put " + sh(img.path) + " " + sh(host) + " /big.bin");
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("held by the files it replaces"), std::string::npos) << o.err;
        EXPECT_EQ(image_digest(img.path), before);
        unlink(host.c_str());
    }
}

// A replacement that fails keeps the file it was to replace whole when the
// volume has room for both: the new copy is written beside it first. The
// source is a sysfs file, which claims a page and holds a few bytes, so the
// copy fails after its checks have passed.
// A copy is written under a temporary name beside its destination. Folders
// the sweep of leftover temporaries does not take (it takes files only) may
// hold the first names tried: the copy goes on to the next free one and
// leaves them alone.
TEST(ToolCommands, ACopyPassesOverFoldersWithTemporaryNames) {
    Image img("taken-temporaries");
    make_volume(VOLUMES[5], img.path);
    // Every first temporary name "x.bin" can have: ~tfN_0 for the three
    // digits of its hash, padded to nine characters with '~'.
    HostDir tree("taken-temporaries");
    std::set<std::string> want = {"::/d/x.bin"};
    for (unsigned h = 0; h < 1000; h++) {
        std::string t = "~tf" + std::to_string(h) + "_0";
        t.resize(9, '~');
        t += ".tmp";
        mkdir((tree.path + "/" + t).c_str(), 0777);
        want.insert("::/d/" + t + "/");
    }
    Outcome o = tool("put -r " + sh(img.path) + " " + sh(tree.path) + " /d");
    ASSERT_EQ(o.status, 0) << o.err;
    std::string host = img.path + ".x";
    std::vector<uint8_t> bytes = pattern(9000, 4);
    write_file(host, bytes);
    o = tool("put " + sh(img.path) + " " + sh(host) + " /d/x.bin");
    ASSERT_EQ(o.status, 0) << o.err;
    std::set<std::string> got = mdir_paths(img.path);
    got.erase("::/d/");
    EXPECT_EQ(got, want);
    std::string back = img.path + ".back";
    ASSERT_EQ(run(MT + "mcopy -n -i " + sh(img.path) + " ::/d/x.bin " + sh(back)), 0);
    EXPECT_TRUE(read_file(back) == bytes);
    std::string report;
    EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
    unlink(host.c_str());
    unlink(back.c_str());
}

TEST(ToolCommands, AFailedReplacementKeepsTheOldFile) {
    const std::string shrinking = "/sys/devices/system/cpu/online";
    struct stat st;
    if (stat(shrinking.c_str(), &st) != 0 || st.st_size < 1024) GTEST_SKIP() << "no sysfs file to shrink";
    for (const VolumeCase& v : VOLUMES) {
        SCOPED_TRACE(v.label);
        Image img("keep-old");
        make_volume(v, img.path);
        std::string host = img.path + ".old";
        std::vector<uint8_t> old = pattern(70000, 9);
        write_file(host, old);
        put_by_maker(v, img.path, host, "/kept.bin");
        Outcome o = tool("put " + sh(img.path) + " " + sh(shrinking) + " /kept.bin");
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("shrank"), std::string::npos) << o.err;
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
        EXPECT_EQ(mdir_paths(img.path), (std::set<std::string>{"::/kept.bin"}));
        std::string back = img.path + ".back";
        ASSERT_EQ(run(MT + "mcopy -n -i " + sh(img.path) + " ::/kept.bin " + sh(back)), 0);
        EXPECT_TRUE(read_file(back) == old);
        // A replacement that succeeds leaves one file, with the new bytes.
        std::vector<uint8_t> fresh = pattern(5000, 10);
        write_file(host, fresh);
        o = tool("put " + sh(img.path) + " " + sh(host) + " /kept.bin");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(mdir_paths(img.path), (std::set<std::string>{"::/kept.bin"}));
        ASSERT_EQ(run(MT + "mcopy -n -o -i " + sh(img.path) + " ::/kept.bin " + sh(back)), 0);
        EXPECT_TRUE(read_file(back) == fresh);
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
        unlink(host.c_str());
        unlink(back.c_str());
    }
}

// Entries whose path passes the limit (made by mtools, which has none) are
// named on stderr by ls, ls -R, get -r and rm -r, which do the rest and exit 1.
TEST(ToolCommands, EntriesBeyondThePathLimitAreNamed) {
    const std::string a(120, 'a'), b(120, 'b');
    const std::string deep = "/" + a + "/" + b;
    // Within the limit; then a name that fits a listing but not a path; then
    // a file and a folder (with a file in it) well beyond.
    const std::string reachable = deep + "/short.txt";
    const std::string just_over = deep + "/" + std::string(14, 'x');
    const std::string long_file = deep + "/a rather long file name beyond the limit.txt";
    const std::string long_folder = deep + "/" + std::string(40, 'c');
    for (const VolumeCase& v : VOLUMES) {
        SCOPED_TRACE(v.label);
        Image img("beyond");
        make_volume(v, img.path);
        std::string host = img.path + ".f", out;
        write_file(host, pattern(300, 4));
        for (const std::string& d : {"/" + a, deep, long_folder})
            ASSERT_EQ(run(MT + "mmd -i " + sh(img.path) + " " + sh("::" + d), &out), 0) << out;
        for (const std::string& f : {reachable, just_over, long_file, long_folder + "/in.txt", "/" + a + "/ok.txt"})
            ASSERT_EQ(run(MT + "mcopy -i " + sh(img.path) + " " + sh(host) + " " + sh("::" + f), &out), 0) << out;
        const std::vector<std::string> beyond = {just_over, long_file, long_folder};
        auto names_each = [&](const Outcome& o, const char* outcome) {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(lines(o.err), (int)beyond.size()) << o.err;
            for (const std::string& p : beyond)
                EXPECT_NE(o.err.find("trifat: " + p + ": the path passes the path limit of 255 UTF-16 units; " + outcome),
                          std::string::npos)
                    << p << "\n" << o.err;
        };

        Outcome o = tool("ls " + sh(img.path) + " -R");
        names_each(o, "not listed");
        EXPECT_EQ(o.out, "/" + a + "/\n" + deep + "/\n" + reachable + "\n/" + a + "/ok.txt\n");
        o = tool("ls " + sh(img.path) + " " + sh(deep));
        names_each(o, "not listed");
        EXPECT_EQ(o.out, "short.txt\n");

        HostDir got("beyond-got");
        o = tool("get " + sh(img.path) + " -r / " + sh(got.path));
        names_each(o, "not copied");
        EXPECT_EQ(read_file(got.path + reachable), pattern(300, 4));
        EXPECT_EQ(read_file(got.path + "/" + a + "/ok.txt"), pattern(300, 4));

        o = tool("rm " + sh(img.path) + " -r " + sh("/" + a));
        names_each(o, "not removed");
        std::set<std::string> left;
        for (const std::string& p : {"/" + a + "/", deep + "/", just_over, long_file, long_folder + "/",
                                     long_folder + "/in.txt"})
            left.insert("::" + p);
        EXPECT_EQ(mdir_paths(img.path), left);
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
        unlink(host.c_str());
    }
}

// A full FAT16 root (its fixed entry count) is named as such, and nothing is
// written.
TEST(ToolErrors, FullRootFolder) {
    struct Case {
        const char* label;
        bool by_mkfs;
        unsigned entries;
    } cases[] = {{"tool fat16", false, 1024}, {"mkfs fat16", true, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Image img("rootfull");
        std::string out;
        if (c.by_mkfs) {
            make_sparse(img.path, 64ull << 20);
            ASSERT_EQ(run("mkfs.fat -F 16 -S 512 -r " + std::to_string(c.entries) + " " + sh(img.path), &out), 0) << out;
        } else {
            ASSERT_EQ(tool("format " + sh(img.path) + " --type fat16 --size 128M").status, 0);
        }
        HostDir fill("rootfull");
        for (unsigned i = 0; i < c.entries; i++) write_file(fill.path + "/F" + std::to_string(i) + ".TXT", {});
        ASSERT_EQ(run(MT + "mcopy -i " + sh(img.path) + " " + fill.path + "/* ::/", &out), 0) << out;
        write_file(fill.path + "/new", pattern(10, 1));
        std::string before = image_digest(img.path);
        std::string says = "the root folder holds " + std::to_string(c.entries) + " entries; it is full";
        for (std::string args : {std::string("mkdir IMG /NEWDIR"), "put IMG " + sh(fill.path + "/new") + " /NEW.TXT",
                                 std::string("mv IMG /F0.TXT 'a long name that needs more slots.txt'")}) {
            args = std::regex_replace(args, std::regex("IMG"), sh(img.path));
            SCOPED_TRACE(args);
            Outcome o = tool(args);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(lines(o.err), 1) << o.err;
            EXPECT_NE(o.err.find(says), std::string::npos) << o.err;
            EXPECT_EQ(image_digest(img.path), before);
        }
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
    }
}

// Images without write permission can be read; a change says why it fails.
TEST(ToolCommands, ImagesWithoutWritePermission) {
    HostDir h("readonly");
    chmod(h.path.c_str(), 0755);
    std::string img = h.path + "/ro.img";
    ASSERT_EQ(tool("format " + sh(img) + " --type fat32 --size 128M").status, 0);
    write_file(h.path + "/f", pattern(3000, 6));
    ASSERT_EQ(tool("put " + sh(img) + " " + sh(h.path + "/f") + " /f.bin").status, 0);
    chmod(img.c_str(), 0444);
    // The superuser writes anywhere: run as nobody.
    std::string as_user = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
    std::string before = image_digest(img);
    mkdir((h.path + "/out").c_str(), 0777);
    chmod((h.path + "/out").c_str(), 0777);
    for (const char* args : {"info IMG", "ls IMG -l", "stat IMG /f.bin", "cat IMG /f.bin", "get IMG /f.bin -",
                             "get IMG -r / OUT"}) {
        std::string a = std::regex_replace(args, std::regex("IMG"), sh(img));
        a = std::regex_replace(a, std::regex("OUT"), sh(h.path + "/out"));
        SCOPED_TRACE(a);
        Outcome o = tool(a, as_user);
        EXPECT_EQ(o.status, 0) << o.err;
    }
    Outcome o = tool("mkdir " + sh(img) + " /x", as_user);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("cannot be opened for reading and writing: Permission denied"), std::string::npos) << o.err;
    EXPECT_EQ(image_digest(img), before);
}

// An output that cannot be written (a full device) is a failure.
TEST(ToolErrors, OutputErrorsFail) {
    Image img("full-out");
    ASSERT_EQ(tool("format " + sh(img.path) + " --type fat16 --size 128M").status, 0);
    write_file(img.path + ".f", pattern(100000, 1));
    ASSERT_EQ(tool("put " + sh(img.path) + " " + sh(img.path + ".f") + " /f.bin").status, 0);
    unlink((img.path + ".f").c_str());
    for (const char* args : {"ls IMG", "ls IMG -R --json", "info IMG", "stat IMG /f.bin", "cat IMG /f.bin",
                             "get IMG /f.bin -", "--help", "ls --help"}) {
        std::string a = std::regex_replace(args, std::regex("IMG"), sh(img.path));
        SCOPED_TRACE(a);
        Outcome o = tool(a + " > /dev/full");
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("standard output"), std::string::npos) << o.err;
    }
}

// format --from a folder the image lies in leaves the image out.
TEST(ToolPeers, FormatFromSkipsTheImage) {
    for (const char* kind : {"fat16", "fat32"}) {
        SCOPED_TRACE(kind);
        HostDir src("from-self");
        write_file(src.path + "/a.txt", pattern(100, 1));
        make_dirs(src.path + "/sub");
        write_file(src.path + "/sub/b.txt", pattern(200, 2));
        std::string img = src.path + "/vol.img";
        Outcome o = tool("format " + sh(img) + " --type " + kind + " --size 128M --from " + sh(src.path));
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(mdir_paths(img), (std::set<std::string>{"::/a.txt", "::/sub/", "::/sub/b.txt"}));
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img, &report)) << report;
        // Formatting again over the existing image, from the same folder.
        o = tool("format " + sh(img) + " --type " + kind + " --from " + sh(src.path));
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(mdir_paths(img), (std::set<std::string>{"::/a.txt", "::/sub/", "::/sub/b.txt"}));
    }
}

// A volume that claims more sectors than its image holds is refused at once
// with both numbers.
TEST(ToolErrors, TruncatedImage) {
    for (const VolumeCase& v : VOLUMES) {
        SCOPED_TRACE(v.label);
        Image img("cut");
        make_volume(v, img.path);
        uint64_t kept = v.bytes - std::min<uint64_t>(8ull << 20, v.bytes / 2);
        ASSERT_EQ(truncate(img.path.c_str(), (off_t)kept), 0);
        std::string before = image_digest(img.path);
        std::string says = "the volume claims " + std::to_string(v.bytes / 512) + " sectors but the image holds only " +
                           std::to_string(kept / 512);
        for (const char* args : {"info IMG", "ls IMG", "mkdir IMG /x"}) {
            std::string a = std::regex_replace(args, std::regex("IMG"), sh(img.path));
            Outcome o = tool(a);
            EXPECT_EQ(o.status, 1) << a;
            EXPECT_EQ(lines(o.err), 1) << o.err;
            EXPECT_NE(o.err.find(says), std::string::npos) << o.err;
        }
        EXPECT_EQ(image_digest(img.path), before);
    }
}

// 8.3 names with bytes of 0x80 and above read through the OEM code page:
// GBK by default, 437 or 850 when asked (mtools reads 850).
TEST(ToolPeers, CodePagesOfShortNames) {
    for (const VolumeCase& v : VOLUMES) {
        if (!v.by_mkfs) continue;
        SCOPED_TRACE(v.label);
        Image img("codepage");
        make_volume(v, img.path);
        std::string host = img.path + ".f";
        write_file(host, pattern(321, 8));
        put_by_maker(v, img.path, host, "/X.TXT");
        // "中文" in GBK as the 8.3 name, with no long name.
        patch(img.path, entry_offset(img.path, "C:\\X.TXT"), {0xD6, 0xD0, 0xCE, 0xC4, ' ', ' ', ' ', ' ', 'T', 'X', 'T'});
        EXPECT_EQ(mdir_paths(img.path), (std::set<std::string>{"::/Íð╬─.TXT"}));
        struct Page {
            const char* option;
            const char* name;
        } pages[] = {{"", "中文.TXT"}, {" --codepage 936", "中文.TXT"}, {" --codepage 850", "Íð╬─.TXT"},
                     {" --codepage 437", "╓╨╬─.TXT"}};
        for (const Page& p : pages) {
            SCOPED_TRACE(p.option);
            Outcome o = tool("ls " + sh(img.path) + p.option);
            EXPECT_EQ(o.out, std::string(p.name) + "\n") << o.err;
            o = tool("cat " + sh(img.path) + p.option + " " + sh(std::string("/") + p.name));
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out.size(), 321u);
        }
        unlink(host.c_str());
    }
}

// format --cluster-size and --label, and the label command: info, blkid and
// mtools or exfatlabel agree at each step, fsck finds the volume clean, and
// two formats with the same SOURCE_DATE_EPOCH and label give the same bytes.
TEST(ToolCommands, ClusterSizesAndLabels) {
    struct Case {
        const char* type;
        const char* size;
        const char* cluster;    // --cluster-size, or ""
        const char* label;      // --label
        uint32_t cluster_bytes;
        const char* stored;     // the label as read back
        const char* relabel;    // label's NEWLABEL
        const char* restored;
    } cases[] = {
        {"fat12", "1440K", "", "dos", 512, "DOS", "boot disk", "BOOT DISK"},
        {"fat12", "16M", "32K", "", 32768, "", "x", "X"},
        {"fat16", "16M", "2K", "boot", 2048, "BOOT", "Firmware 2", "FIRMWARE 2"},
        {"fat16", "3M", "", "", 512, "", "tiny", "TINY"},
        {"fat32", "40M", "", "My Disk", 512, "MY DISK", "X", "X"},
        {"fat32", "300M", "4K", "", 4096, "", "DATA", "DATA"},
        {"exfat", "64M", "256K", "Ünï 照片", 262144, "Ünï 照片", "photos", "photos"},
        {"exfat", "8M", "512", "", 512, "", "12345678901", "12345678901"},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.type) + " " + c.size + " " + c.cluster;
        SCOPED_TRACE(what);
        bool exfat = std::string(c.type) == "exfat";
        Image img("labels");
        unlink(img.path.c_str());
        std::string args = "format " + sh(img.path) + " --type " + c.type + " --size " + c.size;
        if (*c.cluster) args += std::string(" --cluster-size ") + c.cluster;
        if (*c.label) args += " --label " + sh(c.label);
        Outcome o = tool(args, std::string("SOURCE_DATE_EPOCH=") + EPOCH);
        ASSERT_EQ(o.status, 0) << o.err;
        std::string first = image_digest(img.path);
        unlink(img.path.c_str());
        ASSERT_EQ(tool(args, std::string("SOURCE_DATE_EPOCH=") + EPOCH).status, 0);
        EXPECT_EQ(image_digest(img.path), first);

        auto check = [&](const std::string& label) {
            SCOPED_TRACE("label '" + label + "'");
            Outcome i = tool("info " + sh(img.path) + " --json");
            EXPECT_NE(i.out.find("\"cluster_bytes\": " + std::to_string(c.cluster_bytes) + ","), std::string::npos)
                << i.out;
            EXPECT_NE(i.out.find("\"label\": \"" + label + "\""), std::string::npos) << i.out;
            EXPECT_EQ(tool("label " + sh(img.path)).out, label + "\n");
            std::string out, report;
            run("blkid -p -s LABEL -o value " + sh(img.path), &out);
            EXPECT_EQ(out, label.empty() ? "" : label + "\n");
            if (exfat) {
                EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
                run("exfatlabel " + sh(img.path), &out);
                EXPECT_EQ(out.find("label: " + label + "\n") != std::string::npos, !label.empty()) << out;
            } else {
                EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
                EXPECT_EQ(mdir_label(img.path), label);
            }
        };
        check(c.stored);
        o = tool("label " + sh(img.path) + " " + sh(c.relabel));
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "");
        check(c.restored);
        ASSERT_EQ(tool("put " + sh(img.path) + " " + sh(TRIFAT_SOURCE_DIR "/README.md") + " /README.md").status, 0);
        ASSERT_EQ(tool("label " + sh(img.path) + " ''").status, 0);
        check("");
        EXPECT_EQ(tool("cat " + sh(img.path) + " /README.md").out.size(), read_file(TRIFAT_SOURCE_DIR "/README.md").size());
    }
    // exFAT clusters the library does not yet mount: the volume is made all
    // the same, and the peers read it.
    Image img("bigclusters");
    unlink(img.path.c_str());
    Outcome o = tool("format " + sh(img.path) + " --type exfat --size 1G --cluster-size 1M --label BIG");
    ASSERT_EQ(o.status, 0) << o.err;
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
    exvol::Dump d = exvol::dump(img.path);
    EXPECT_EQ(d.num("Sector per Cluster bits"), 11u) << d.text;
    EXPECT_EQ(d.fields["Volume label"], "BIG");
}

// exFAT on a partition: the boot sector's partition offset is the
// partition's start, and the partition reads back clean.
TEST(ToolPeers, ExfatPartitionRecordsItsStart) {
    Image img("expart", 100ull << 20);
    std::string out;
    ASSERT_EQ(run("printf 'start=4096, size=64M, type=7\\n' | sfdisk -q " + sh(img.path), &out), 0) << out;
    Outcome o = tool("format " + sh(img.path) + " --type exfat --label PART");
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<uint8_t> boot = exvol::read_bytes(img.path, 4096 * 512, 512);
    EXPECT_EQ(get_u32(&boot[64]), 4096u);
    EXPECT_EQ(get_u32(&boot[68]), 0u);
    EXPECT_EQ(get_u32(&boot[72]), 131072u);
    std::string part = img.path + ".part";
    ASSERT_EQ(run("dd if=" + sh(img.path) + " of=" + sh(part) + " bs=512 skip=4096 count=131072 conv=sparse status=none"), 0);
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(part, &report)) << report;
    EXPECT_EQ(exvol::dump(part).fields["Volume label"], "PART");
    unlink(part.c_str());
    EXPECT_EQ(tool("label " + sh(img.path)).out, "PART\n");
}

namespace {

// put -r follows a link that leads into the tree it copies, as a copy of the
// tree holds what the link leads to; one that leads out of it or nowhere is
// named and left out, and the command exits 1. A link back into a folder
// being copied refuses the whole copy before anything is written.
TEST(ToolCommands, PutFollowsLinksWithinTheTreeAndNamesTheRest) {
    HostDir host("links");
    std::string src = host.path + "/src";
    make_dirs(src + "/sub");
    write_file(src + "/a.txt", pattern(300, 1));
    write_file(src + "/sub/b.txt", pattern(5000, 2));
    write_file(host.path + "/outside.txt", pattern(70, 3));
    ASSERT_EQ(run("ln -s a.txt " + sh(src + "/in_file") + " && ln -s sub " + sh(src + "/in_dir") + " && ln -s ../outside.txt " +
                  sh(src + "/out_file") + " && ln -s nothing " + sh(src + "/dangling")),
              0);
    Image img("links");
    ASSERT_EQ(tool("format " + sh(img.path) + " --type fat32 --size 128M").status, 0);
    Outcome o = tool("put " + sh(img.path) + " -r " + sh(src) + " /");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(lines(o.err), 2) << o.err;
    EXPECT_NE(o.err.find(src + "/out_file: is a link to a place outside the tree being copied; not copied"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find(src + "/dangling: is a link that leads nowhere; not copied"), std::string::npos) << o.err;
    o = tool("ls " + sh(img.path) + " -R");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "/src/\n/src/a.txt\n/src/in_dir/\n/src/in_dir/b.txt\n/src/in_file\n/src/sub/\n/src/sub/b.txt\n");
    std::string out = host.path + "/out";
    make_dirs(out);
    ASSERT_EQ(tool("get " + sh(img.path) + " -r /src " + sh(out)).status, 0);
    EXPECT_TRUE(read_file(out + "/src/in_file") == pattern(300, 1));
    EXPECT_TRUE(read_file(out + "/src/in_dir/b.txt") == pattern(5000, 2));
    std::string report;
    EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;

    std::string loop = host.path + "/loop";
    make_dirs(loop + "/inner");
    write_file(loop + "/inner/c.txt", pattern(10, 4));
    ASSERT_EQ(run("ln -s .. " + sh(loop + "/inner/up")), 0);
    std::string before = image_digest(img.path);
    o = tool("put " + sh(img.path) + " -r " + sh(loop) + " /");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(lines(o.err), 1) << o.err;
    EXPECT_NE(o.err.find(loop + "/inner/up: leads back into a folder being copied (a link)"), std::string::npos) << o.err;
    EXPECT_EQ(image_digest(img.path), before);
}

// exFAT volumes of every cluster size mkfs.exfat makes, up to 32 MiB, are
// read and written: a tree put in comes back out whole, moves and removals
// work, and fsck.exfat and the check find the volume clean.
TEST(ToolPeers, ExfatOfEveryClusterSize) {
    HostDir src("clusters-src");
    make_tree(src.path);
    const struct {
        const char* cluster;
        uint64_t bytes;
    } sizes[] = {{"512", 64ull << 20}, {"128K", 64ull << 20}, {"512K", 256ull << 20}, {"1M", 256ull << 20},
                 {"32M", 2ull << 30}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.cluster);
        Image img("clusters", s.bytes);
        std::string out;
        ASSERT_EQ(run("mkfs.exfat -c " + std::string(s.cluster) + " " + sh(img.path), &out), 0) << out;
        Outcome o = tool("put " + sh(img.path) + " -r " + sh(src.path) + " /tree");
        ASSERT_EQ(o.status, 0) << o.err;
        HostDir back("clusters-back");
        o = tool("get " + sh(img.path) + " -r /tree " + sh(back.path + "/tree"));
        ASSERT_EQ(o.status, 0) << o.err;
        std::string report;
        EXPECT_TRUE(same_tree(src.path, back.path + "/tree", &report)) << report;
        EXPECT_EQ(tool("mv " + sh(img.path) + " /tree/docs papers").status, 0);
        EXPECT_EQ(tool("rm " + sh(img.path) + " -r /tree/papers").status, 0);
        o = tool("ls " + sh(img.path) + " -R /tree");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.find("docs"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("papers"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("/tree/big.bin"), std::string::npos) << o.out;
        EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
        o = tool("check " + sh(img.path));
        EXPECT_EQ(o.status, 0) << o.out << o.err;
    }
}

}  // namespace

// exFAT takes files of 4 GiB and more: put, ls -l, stat, --json, get and cat
// with exact sizes, sparse host files staying sparse on the volume and on
// the host again. FAT takes 4 GiB - 1 bytes and names its limit for more.
TEST(ToolLarge, FilesPastFourGibOnExfatAndFatsLimit) {
    HostDir host("large-tool");
    const large::FileShape shapes[] = {
        {"four-gib-less-one.bin", large::FOUR_GIB - 1, false, false},
        {"four-gib.bin", large::FOUR_GIB, false, false},
        {"four-gib-and-one.bin", large::FOUR_GIB + 1, false, false},
        {"six-gib.bin", 6 * large::GIB, true, false},
    };
    std::map<std::string, large::Content> contents;
    for (const large::FileShape& s : shapes) {
        contents[s.name] = large::content_of(s, (uint32_t)contents.size() * 5 + 60);
        ASSERT_TRUE(large::write_host_file(host.path + "/" + s.name, contents[s.name]));
    }
    // The largest file on an 8 GiB volume, the three others on a 16 GiB
    // one (which stays for cat).
    const struct {
        const char* size;
        std::vector<large::FileShape> files;
    } volumes[] = {{"8G", {shapes[3]}}, {"16G", {shapes[0], shapes[1], shapes[2]}}};
    Image img("large-tool-img");
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.size);
        unlink(img.path.c_str());
        Outcome o = tool("format " + sh(img.path) + " --type exfat --size " + v.size);
        ASSERT_EQ(o.status, 0) << o.err;
        std::string names;
        for (const large::FileShape& s : v.files) names += " " + sh(host.path + "/" + s.name);
        o = tool("put " + sh(img.path) + names + " /");
        ASSERT_EQ(o.status, 0) << o.err;
        // What was written is the data and the tables: the zeros stay holes.
        EXPECT_LT(large::host_allocated(img.path), 64ull << 20);
        std::string report;
        EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
        o = tool("ls " + sh(img.path) + " / --json");
        ASSERT_EQ(o.status, 0) << o.err;
        std::string json = o.out;
        for (const large::FileShape& s : v.files) {
            SCOPED_TRACE(s.name);
            std::string size = std::to_string(s.size);
            EXPECT_NE(json.find("\"path\": \"/" + std::string(s.name) + "\", \"type\": \"file\", \"size\": " + size + ","),
                      std::string::npos)
                << json;
            o = tool("stat " + sh(img.path) + " /" + s.name);
            EXPECT_NE(o.out.find("size:     " + size + "\n"), std::string::npos) << o.out;
            o = tool("ls " + sh(img.path) + " /" + s.name + " -l");
            EXPECT_TRUE(std::regex_search(o.out, std::regex("^-a--- +" + size + " "))) << o.out;
            // Copied out, the file is whole and sparse again.
            std::string back = host.path + "/back-" + s.name;
            o = tool("get " + sh(img.path) + " /" + s.name + " " + sh(back));
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(large::compare_sparse_host(back, contents[s.name]), "");
            EXPECT_LT(large::host_allocated(back), 16ull << 20);
            unlink(back.c_str());
        }
    }
    // cat gives the bytes themselves, zeros and all.
    Outcome o;
    std::string report;
    {
        large::PipeReader cat("env -u SOURCE_DATE_EPOCH " + sh(TOOL) + " cat " + sh(img.path) + " /four-gib-and-one.bin");
        const large::Content& c = contents["four-gib-and-one.bin"];
        EXPECT_EQ(large::compare_whole(c, cat.reader()), "");
        EXPECT_TRUE(large::ends_there(c, cat.reader()));
        EXPECT_EQ(cat.close(), 0);
    }

    // FAT32 takes the file of 4 GiB - 1 bytes and refuses the next size up,
    // naming its limit.
    Image fat("large-tool-fat");
    o = tool("format " + sh(fat.path) + " --type fat32 --size 5G");
    ASSERT_EQ(o.status, 0) << o.err;
    o = tool("put " + sh(fat.path) + " " + sh(host.path + "/four-gib.bin") + " /");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "trifat: " + host.path +
                         "/four-gib.bin: files of 4 GiB or more do not fit on a FAT32 volume: its files hold at most "
                         "4294967295 bytes (4 GiB - 1)\n");
    o = tool("put " + sh(fat.path) + " " + sh(host.path + "/four-gib-less-one.bin") + " /");
    ASSERT_EQ(o.status, 0) << o.err;
    o = tool("stat " + sh(fat.path) + " /four-gib-less-one.bin");
    EXPECT_NE(o.out.find("size:     4294967295\n"), std::string::npos) << o.out;
    // fsck.fat 4.2 counts the chain of a file of 4 GiB - 1 bytes (clusters
    // of exactly 4 GiB) as 0 bytes, of mcopy's files too: mtools and
    // sleuthkit read this one.
    std::string listed;
    ASSERT_EQ(run(MT + "mdir -i " + sh(fat.path) + " ::/", &listed), 0) << listed;
    EXPECT_TRUE(std::regex_search(listed, std::regex("4 294 967 295|4294967295"))) << listed;
    run("fls -l -f fat " + sh(fat.path), &listed);
    EXPECT_NE(listed.find("\t4294967295\t"), std::string::npos) << listed;
    std::string back = host.path + "/back-fat";
    ASSERT_EQ(tool("get " + sh(fat.path) + " /four-gib-less-one.bin " + sh(back)).status, 0);
    EXPECT_EQ(large::compare_sparse_host(back, contents["four-gib-less-one.bin"]), "");
}

// attrib sets and clears bits as mattrib's letters say, on files and
// folders, a whole tree with -R; mattrib reads back what it set on FAT, and
// attrib reads back what mattrib set; fsck finds every volume clean.
TEST(ToolPeers, AttribAsMattribSeesIt) {
    HostDir src("attrib-src");
    write_file(src.path + "/f.txt", pattern(10, 1));
    for (const char* kind : {"fat16", "fat32", "exfat"}) {
        SCOPED_TRACE(kind);
        bool exfat = std::string(kind) == "exfat";
        Image img("attrib");
        ASSERT_EQ(tool("format " + sh(img.path) + " --type " + kind + " --size 64M").status, 0);
        for (const char* args : {"mkdir IMG /D", "mkdir IMG /D/E", "put IMG SRC/f.txt /D/E/f.txt", "put IMG SRC/f.txt /g.txt"}) {
            std::string line = std::regex_replace(std::regex_replace(std::string(args), std::regex("IMG"), sh(img.path)),
                                                  std::regex("SRC"), sh(src.path));
            ASSERT_EQ(tool(line).status, 0) << line;
        }
        struct Step {
            std::string args;
            std::string shown;  // attrib -R / afterwards
        } steps[] = {
            {"+r +h /g.txt", "          /\n          /D\n          /D/E\n  A       /D/E/f.txt\n  A   HR  /g.txt\n"},
            {"-r +s /g.txt /D", "          /\n     S    /D\n          /D/E\n  A       /D/E/f.txt\n  A  SH   /g.txt\n"},
            {"-R +rh /D", "          /\n     SHR  /D\n      HR  /D/E\n  A   HR  /D/E/f.txt\n  A  SH   /g.txt\n"},
            {"-/ -rhsa /", "          /\n          /D\n          /D/E\n          /D/E/f.txt\n          /g.txt\n"},
            {"+a -- /g.txt", "          /\n          /D\n          /D/E\n          /D/E/f.txt\n  A       /g.txt\n"},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.args);
            Outcome o = tool("attrib " + sh(img.path) + " " + s.args);
            ASSERT_EQ(o.status, 0) << o.err;
            Outcome shown = tool("attrib " + sh(img.path) + " -R /");
            EXPECT_EQ(shown.out, s.shown);
            // A file without the archive bit keeps its size.
            EXPECT_NE(tool("stat " + sh(img.path) + " /D/E/f.txt").out.find("size:     10\n"), std::string::npos);
            std::string report;
            EXPECT_TRUE(exfat ? fsck_exfat_clean(img.path, &report) : fsck_fat_clean(img.path, &report)) << report;
            if (exfat) continue;
            // mattrib's columns, with its "::" before each path.
            std::string out, want = std::regex_replace(s.shown, std::regex("  /"), "     ::/");
            ASSERT_EQ(run(MT + "mattrib -i " + sh(img.path) + " -/ ::/", &out), 0) << out;
            EXPECT_EQ(out, want);
        }
        if (exfat) continue;
        // What mattrib sets, attrib shows.
        ASSERT_EQ(run(MT + "mattrib -i " + sh(img.path) + " +s +r ::/D/E/f.txt"), 0);
        EXPECT_EQ(tool("attrib " + sh(img.path) + " /D/E/f.txt").out, "     S R  /D/E/f.txt\n");
    }
    Image img("attrib-bad");
    ASSERT_EQ(tool("format " + sh(img.path) + " --type fat32 --size 64M").status, 0);
    EXPECT_EQ(tool("attrib " + sh(img.path) + " +x /").status, 2);
    EXPECT_EQ(tool("attrib " + sh(img.path) + " +r").status, 2);
    Outcome missing = tool("attrib " + sh(img.path) + " +r /nope");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("/nope: no such file or folder"), std::string::npos) << missing.err;
}

// put -p and get -p keep modification times, and format --from keeps them
// unless SOURCE_DATE_EPOCH asks for one moment: mdir (and mcopy -m) or
// exfat-fuse read back what put -p stored, and ls -l --time-style=full-iso
// shows it on the copies get -p makes. FAT keeps even seconds; an odd one
// reads a second earlier.
TEST(ToolPeers, KeptTimes) {
    HostDir src("times-src");
    make_dirs(src.path + "/tree/sub");
    write_file(src.path + "/tree/even.txt", pattern(10, 1));
    write_file(src.path + "/tree/odd.txt", pattern(20, 2));
    write_file(src.path + "/tree/sub/deep.bin", pattern(3000, 3));
    run("touch -d '2021-03-04 05:06:08' " + sh(src.path + "/tree/even.txt") + " && touch -d '2021-03-04 05:06:09' " +
        sh(src.path + "/tree/odd.txt") + " && touch -d '2019-01-02 03:04:06' " + sh(src.path + "/tree/sub/deep.bin") +
        " " + sh(src.path + "/tree/sub") + " && touch -d '2018-07-08 09:10:12' " + sh(src.path + "/tree"));
    // The times every copy must show, in full-iso form, by relative path:
    // FAT keeps 2 seconds, exFAT the odd second too.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"tree", "2018-07-08 09:10:12"},          {"tree/even.txt", "2021-03-04 05:06:08"},
        {"tree/odd.txt", "2021-03-04 05:06:08"},  {"tree/sub", "2019-01-02 03:04:06"},
        {"tree/sub/deep.bin", "2019-01-02 03:04:06"},
    };
    const std::string odd_on_fat = "tree/odd.txt 2021-03-04 05:06:08\n", odd_on_exfat = "tree/odd.txt 2021-03-04 05:06:09\n";
    auto host_times = [](const std::string& root) {
        std::string out;
        run("cd " + sh(root) + " && find tree -printf '%p ' -exec ls -ld --time-style=full-iso {} \\; | "
            "awk '{print $1, $7, substr($8, 1, 8)}' | LC_ALL=C sort", &out);
        return out;
    };
    std::string on_fat;
    for (const auto& w : want) on_fat += w.first + " " + w.second + "\n";
    for (const char* kind : {"fat16", "fat32", "exfat"}) {
        SCOPED_TRACE(kind);
        bool exfat = std::string(kind) == "exfat";
        std::string expected = on_fat;
        if (exfat) expected.replace(expected.find(odd_on_fat), odd_on_fat.size(), odd_on_exfat);
        for (bool by_format : {false, true}) {
            SCOPED_TRACE(by_format ? "format --from" : "put -p");
            Image img("times");
            if (by_format) {
                HostDir from("times-from");
                run("cp -a " + sh(src.path + "/tree") + " " + sh(from.path));
                Outcome o = tool("format " + sh(img.path) + " --type " + kind + " --size 64M --from " + sh(from.path));
                ASSERT_EQ(o.status, 0) << o.err;
            } else {
                ASSERT_EQ(tool("format " + sh(img.path) + " --type " + kind + " --size 64M").status, 0);
                Outcome o = tool("put " + sh(img.path) + " -r -p " + sh(src.path + "/tree") + " /");
                ASSERT_EQ(o.status, 0) << o.err;
            }
            // The peers' reading.
            HostDir peer("times-peer");
            if (!exfat) {
                std::string listing;
                ASSERT_EQ(run(MT + "mdir -i " + sh(img.path) + " ::/tree", &listing), 0);
                EXPECT_NE(listing.find("even     txt        10 2021-03-04   5:06"), std::string::npos) << listing;
                EXPECT_NE(listing.find("sub          <DIR>     2019-01-02   3:04"), std::string::npos) << listing;
                ASSERT_EQ(run(MT + "mcopy -s -m -i " + sh(img.path) + " ::/tree " + sh(peer.path)), 0);
                // mcopy -m gives a folder the time of the copy: files only.
                std::string got = host_times(peer.path), files;
                for (const auto& w : want)
                    if (w.first.find('.') != std::string::npos) files += w.first + " " + w.second + "\n";
                std::string got_files;
                for (size_t a = 0, b; a < got.size(); a = b + 1) {
                    b = got.find('\n', a);
                    std::string line = got.substr(a, b - a + 1);
                    if (line.substr(0, line.find(' ')).find('.') != std::string::npos) got_files += line;
                }
                EXPECT_EQ(got_files, files);
            } else if (exvol::have_fuse_and_loop()) {
                exvol::FuseMount m(img.path);
                ASSERT_TRUE(m.ok) << m.error;
                EXPECT_EQ(host_times(m.dir), expected);
            }
            HostDir out("times-out");
            Outcome o = tool("get " + sh(img.path) + " -r -p /tree " + sh(out.path));
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(host_times(out.path), expected);
        }
        // Without -p the copies take the clock's time; a fixed clock makes
        // every stamp that moment, format --from's too.
        Image img("times-epoch");
        HostDir from("times-from");
        run("cp -a " + sh(src.path + "/tree") + " " + sh(from.path));
        Outcome o = tool("format " + sh(img.path) + " --type " + kind + " --size 64M --from " + sh(from.path),
                         std::string("SOURCE_DATE_EPOCH=") + EPOCH);
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_EQ(tool("put " + sh(img.path) + " " + sh(src.path + "/tree/even.txt") + " /plain.txt",
                       std::string("SOURCE_DATE_EPOCH=") + EPOCH).status, 0);
        Outcome listing = tool("ls " + sh(img.path) + " -R --json");
        EXPECT_EQ(listing.out.find("2021-03-04"), std::string::npos) << listing.out;
        EXPECT_EQ(listing.out.find("2019-01-02"), std::string::npos) << listing.out;
        EXPECT_NE(listing.out.find(EPOCH_MTIME), std::string::npos) << listing.out;
    }
}

// put -r of a tree with names that differ only in case: refused whole
// without --clash; skip, rename and replace each give the tree the volume
// can hold, one line on stderr for each clash, and a clean volume. A name
// that clashes with an entry of the other kind in the volume goes the same
// way.
TEST(ToolPeers, ClashChoicesOnCasePairs) {
    HostDir src("clash-src");
    const std::string t = src.path + "/tree";
    make_dirs(t + "/Docs");
    make_dirs(t + "/docs");
    make_dirs(t + "/stuff");
    write_file(t + "/a.txt", pattern(1, 1));
    write_file(t + "/A.txt", pattern(2, 2));
    write_file(t + "/A~1.txt", pattern(3, 3));
    write_file(t + "/Docs/one", pattern(4, 4));
    write_file(t + "/docs/two", pattern(5, 5));
    write_file(t + "/stuff/f", pattern(6, 6));
    struct Case {
        const char* clash;
        int status;
        int lines;                       // on stderr
        std::set<std::string> listing;   // ls -R /tree afterwards
    } cases[] = {
        {"", 1, 1, {}},
        // The file in the volume where the tree has a folder stays.
        {"skip", 0, 3, {"/tree/STUFF", "/tree/A.txt", "/tree/A~1.txt", "/tree/Docs/", "/tree/Docs/one"}},
        {"rename", 0, 3,
         {"/tree/STUFF", "/tree/A.txt", "/tree/A~1.txt", "/tree/Docs/", "/tree/Docs/one", "/tree/a~2.txt",
          "/tree/docs~1/", "/tree/docs~1/two", "/tree/stuff~1/", "/tree/stuff~1/f"}},
        {"replace", 0, 3, {"/tree/A~1.txt", "/tree/a.txt", "/tree/docs/", "/tree/docs/two", "/tree/stuff/", "/tree/stuff/f"}},
    };
    auto line_set = [](const std::string& text) {
        std::set<std::string> r;
        for (size_t a = 0, b; a < text.size(); a = b + 1) {
            b = text.find('\n', a);
            r.insert(text.substr(a, b - a));
        }
        return r;
    };
    for (const char* kind : {"fat16", "fat32", "exfat"}) {
        SCOPED_TRACE(kind);
        bool exfat = std::string(kind) == "exfat";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.clash);
            Image img("clash");
            ASSERT_EQ(tool("format " + sh(img.path) + " --type " + kind + " --size 64M").status, 0);
            // A file where the tree has a folder.
            ASSERT_EQ(tool("mkdir " + sh(img.path) + " /tree").status, 0);
            ASSERT_EQ(tool("put " + sh(img.path) + " " + sh(t + "/a.txt") + " /tree/STUFF").status, 0);
            std::string before = image_digest(img.path);
            Outcome o = tool("put " + sh(img.path) + " -r " + (c.clash[0] ? std::string("--clash ") + c.clash + " " : "") +
                             sh(t) + " /");
            EXPECT_EQ(o.status, c.status) << o.err;
            EXPECT_EQ(lines(o.err), c.lines) << o.err;
            if (c.status != 0) {
                EXPECT_EQ(image_digest(img.path), before);
                continue;
            }
            EXPECT_EQ(line_set(tool("ls " + sh(img.path) + " -R /tree").out), c.listing);
            std::string report;
            EXPECT_TRUE(exfat ? fsck_exfat_clean(img.path, &report) : fsck_fat_clean(img.path, &report)) << report;
            if (!exfat) {
                std::set<std::string> want = {"::/tree/"};
                for (const std::string& e : c.listing) want.insert("::" + e);
                EXPECT_EQ(mdir_paths(img.path), want);
            }
        }
    }
    Image img("clash-bad");
    ASSERT_EQ(tool("format " + sh(img.path) + " --type fat32 --size 64M").status, 0);
    EXPECT_EQ(tool("put " + sh(img.path) + " -r --clash sometimes " + sh(t) + " /").status, 2);
}

// The lower-case flags of 8.3 names go through the code page's own case
// pairs: café.txt, which mcopy on code page 850 stores as CAFÉ.TXT with both
// flags, reads as café.txt with --codepage 850 (and 437, which has the same
// pair), and is found under either case; on the default page 936 its byte
// 0x90 is no character, and the flags lower the ASCII letters only, as they
// do around GBK characters, which take no case in 8.3 names.
TEST(ToolPeers, LowerCaseFlagsFollowTheCodePage) {
    Image img("lower-flags");
    make_sparse(img.path, 64ull << 20);
    std::string out;
    ASSERT_EQ(run("mkfs.fat -F 16 " + sh(img.path), &out), 0) << out;
    HostDir host("lower-flags-host");
    for (const char* name : {"café.txt", "ÉCOLE.TXT", "Ärger.doc"}) {
        write_file(host.path + "/" + name, pattern(7, 1));
        ASSERT_EQ(run(MT + "MTOOLS_DEFAULT_CODEPAGE=850 mcopy -i " + sh(img.path) + " " + sh(host.path + "/" + name) +
                      " ::/", &out), 0) << out;
    }
    // GBK's 中文 with both lower-case flags and no long name.
    write_file(host.path + "/g", pattern(9, 2));
    ASSERT_EQ(run(MT + "mcopy -i " + sh(img.path) + " " + sh(host.path + "/g") + " ::/G.TXT", &out), 0) << out;
    uint64_t g = entry_offset(img.path, "C:\\G.TXT");
    patch(img.path, g, {0xD6, 0xD0, 0xCE, 0xC4, ' ', ' ', ' ', ' ', 'T', 'X', 'T'});
    patch(img.path, g + 12, {0x18});
    struct Page {
        const char* option;
        const char* listing;
    } pages[] = {
        {"", "caf\xEF\xBF\xBD.txt\n\xE6\x80\x8COLE.TXT\nÄrger.doc\n中文.txt\n"},
        {" --codepage 850", "café.txt\nÉCOLE.TXT\nÄrger.doc\níð╬─.txt\n"},
        {" --codepage 437", "café.txt\nÉCOLE.TXT\nÄrger.doc\n╓╨╬─.txt\n"},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.option);
        Outcome o = tool("ls " + sh(img.path) + p.option);
        EXPECT_EQ(o.out, p.listing) << o.err;
    }
    for (const char* name : {"/café.txt", "/CAFÉ.TXT", "/Café.Txt", "/école.txt"}) {
        SCOPED_TRACE(name);
        Outcome o = tool("cat " + sh(img.path) + " --codepage 850 " + sh(name));
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.size(), 7u);
    }
    EXPECT_EQ(tool("cat " + sh(img.path) + " " + sh("/中文.TXT")).out.size(), 9u);
    // A new file of the name an 8.3 entry holds in another case is that entry.
    Outcome made = tool("mkdir " + sh(img.path) + " --codepage 850 " + sh("/Café.TXT"));
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.err.find("a file of that name already exists"), std::string::npos) << made.err;
    std::string report;
    EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
}

// Names of up to 255 UTF-16 units in any script: 130 and 255 Chinese
// characters, 127 emoji (two units each) and a letter, 129 Hangul and an
// extension. On exFAT exfat-fuse writes the 130-character one, which the tool
// lists and reads, and reads back what the tool writes. On FAT the tool
// writes them all (mtools keeps only some 255 bytes of such a name when it
// writes one); mtools lists and reads them, but for the emoji, which it
// shows as '_': sleuthkit lists 64 of them (127 pass its own limit).
TEST(ToolPeers, LongNamesInAnyScript) {
    auto repeat = [](const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; i++) r += s;
        return r;
    };
    const std::string by_peer = repeat("中", 130), emoji = repeat("😀", 127) + "a", fewer = repeat("😀", 64) + "b";
    const std::vector<std::string> by_tool = {repeat("文", 255), emoji, repeat("한", 129) + ".txt", fewer};
    HostDir host("long-names");
    write_file(host.path + "/f", pattern(77, 7));
    for (const char* kind : {"fat16", "fat32", "exfat"}) {
        SCOPED_TRACE(kind);
        bool exfat = std::string(kind) == "exfat";
        bool fuse = exfat && exvol::have_fuse_and_loop();
        if (exfat && !fuse) printf("no loop device or FUSE here: exFAT's long names are checked by the tool alone\n");
        Image img("long-names");
        ASSERT_EQ(tool("format " + sh(img.path) + " --type " + kind + " --size 64M").status, 0);
        if (fuse) {
            exvol::FuseMount m(img.path);
            ASSERT_TRUE(m.ok) << m.error;
            ASSERT_TRUE(m.write(by_peer, pattern(77, 7)));
        } else {
            ASSERT_EQ(tool("put " + sh(img.path) + " " + sh(host.path + "/f") + " " + sh("/" + by_peer)).status, 0);
        }
        Outcome listed = tool("ls " + sh(img.path));
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_TRUE(listed.out == by_peer + "\n") << listed.out;
        EXPECT_EQ(tool("cat " + sh(img.path) + " " + sh("/" + by_peer)).out.size(), 77u);
        for (const std::string& name : by_tool) {
            Outcome o = tool("put " + sh(img.path) + " " + sh(host.path + "/f") + " " + sh("/" + name));
            EXPECT_EQ(o.status, 0) << o.err;
        }
        std::set<std::string> names = {by_peer};
        names.insert(by_tool.begin(), by_tool.end());
        std::set<std::string> shown;
        std::string all = tool("ls " + sh(img.path)).out;
        for (size_t a = 0, b; a < all.size(); a = b + 1) shown.insert(all.substr(a, (b = all.find('\n', a)) - a));
        EXPECT_TRUE(shown == names);
        // One more unit is one too many.
        Outcome over = tool("put " + sh(img.path) + " " + sh(host.path + "/f") + " " + sh("/" + repeat("文", 256)));
        EXPECT_EQ(over.status, 1);
        std::string report;
        EXPECT_TRUE(exfat ? fsck_exfat_clean(img.path, &report) : fsck_fat_clean(img.path, &report)) << report;
        if (!exfat) {
            std::set<std::string> listing = mdir_paths(img.path);
            for (const std::string& name : {by_peer, by_tool[0], by_tool[2]}) {
                EXPECT_EQ(listing.count("::/" + name), 1u);
                std::string out;
                ASSERT_EQ(run(MT + "mtype -i " + sh(img.path) + " " + sh("::/" + name), &out), 0) << out;
                EXPECT_EQ(out.size(), 77u);
            }
            EXPECT_EQ(listing.size(), 5u);
            EXPECT_EQ(sleuthkit_tree(img.path, "fat").count(fewer), 1u);
        } else if (fuse) {
            exvol::FuseMount m(img.path);
            ASSERT_TRUE(m.ok) << m.error;
            for (const std::string& name : by_tool) EXPECT_EQ(m.read(name).size(), 77u);
        }
    }
}
