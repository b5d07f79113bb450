// exFAT trees made through the File API: create, make folder, delete, rename,
// listing, walk, current folder and volume information, checked against
// fsck.exfat, sleuthkit and exfat-fuse; trees exfat-fuse made, read and
// changed by the library; and operations cut short at every write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/fs.h"
#include "tests/exfat_volume.h"
#include "tests/support.h"

using namespace fixture;

namespace {

// The library's formatter uses 32 KiB clusters: 1,024 entries each.
constexpr u32 CLUSTER_BYTES = 32768;

std::u16string C(const std::string& path) { return wide("C:\\" + path); }

// Formats a fresh exFAT image through the API and leaves it mounted.
void fresh_volume(const std::string& img, uint64_t bytes = 64ull << 20) {
    make_sparse(img, bytes);
    ASSERT_EQ(disk_attach(0, img.c_str()), FS_OK);
    ASSERT_EQ(fs_format('C', FS_KIND_EXFAT, (u32)(bytes / 512)), FS_OK);
    fs_mount_all();
    ASSERT_EQ(vol().layout.kind, FS_EXFAT);
}

// Writes a file (path below C:\, backslashes) through the API.
void put(const std::string& path, const std::vector<uint8_t>& data) {
    ASSERT_EQ(fs_create_file(p(C(path))), FS_OK) << path;
    u8 h = fs_open(p(C(path)));
    ASSERT_LT(h, 4) << path;
    if (!data.empty()) {
        ASSERT_EQ(fs_write(h, data.data(), (u32)data.size()), data.size()) << path;
    }
    ASSERT_EQ(fs_close(h), FS_OK) << path;
}

// What get gives for a path that opens no file.
const std::vector<uint8_t> MISSING = {'n', 'o', 'n', 'e'};

std::vector<uint8_t> get(const std::u16string& path) {
    u8 h = fs_open(p(path));
    if (h >= 4) return MISSING;
    std::vector<uint8_t> data(1 << 20);
    std::vector<uint8_t> all;
    for (;;) {
        u32 n = fs_read(h, data.data(), (u32)data.size());
        if (n == 0 || n > data.size()) break;
        all.insert(all.end(), data.begin(), data.begin() + n);
    }
    fs_release(h);
    return all;
}

// The walk of fs_read_dir: every path below "c:\" with '/' separators,
// folders marked with a final '/'; the damaged folders it names and passes
// over go into `damaged` (when given), else fail the test.
std::set<std::string> walk(std::set<std::string>* damaged = nullptr) {
    std::set<std::string> out;
    u16 name[FOLDER_TEXT_UNITS];
    u8 attr;
    u8 r;
    for (u8 next = 0; (r = fs_read_dir(0, name, next, &attr)) == FS_OK || r == FS_DAMAGED; next = 1) {
        std::string s = utf8(name).substr(3);
        for (char& c : s)
            if (c == '\\') c = '/';
        if (r == FS_DAMAGED) {
            EXPECT_TRUE(damaged != nullptr) << s << " is damaged";
            if (damaged) damaged->insert(s + ((attr & 0x10) ? "/" : ""));
            continue;
        }
        EXPECT_TRUE(out.insert(s + ((attr & 0x10) ? "/" : "")).second) << s << " listed twice";
        EXPECT_LT(out.size(), 10000u) << "the walk does not end";
        if (out.size() >= 10000) break;
    }
    return out;
}

// sleuthkit's view: files and folders below the root, as walk() gives them.
std::set<std::string> fls_tree(const std::string& img) {
    std::set<std::string> tree;
    for (const auto& e : sleuthkit_tree(img, "exfat")) tree.insert(e.first + (e.second.folder ? "/" : ""));
    return tree;
}

// exfat-fuse's view through a mount, as walk() gives it.
std::set<std::string> fuse_tree(const exvol::FuseMount& m) {
    std::string out;
    run("cd " + sh(m.dir) + " && find . -mindepth 1 \\( -type d -printf '%P/\\n' \\) -o -printf '%P\\n'", &out);
    std::set<std::string> tree;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) tree.insert(out.substr(start, end - start));
        start = end + 1;
    }
    return tree;
}

std::string host_path(const std::string& slashed) {
    std::string s = slashed;
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// The folder's DataLength, and the clusters of its FAT chain.
void folder_extent(const std::string& path, u64& data_length, u32& chain_clusters) {
    Resolved found;
    ASSERT_EQ(resolve("C:\\" + path, Want::folder, found), FS_OK);
    ASSERT_TRUE(found.has_entry);
    ExfatSet set;
    ASSERT_EQ(exfat_load_set(vol(), set, found.entry.place), FS_OK);
    const u8* s = set.entry(1);
    data_length = get_u32(s + STREAM_DATA_LENGTH) | ((u64)get_u32(s + STREAM_DATA_LENGTH + 4) << 32);
    EXPECT_EQ(get_u32(s + STREAM_VALID_LENGTH), get_u32(s + STREAM_DATA_LENGTH));
    chain_clusters = 0;
    for (u32 c = get_u32(s + STREAM_FIRST_CLUSTER); is_heap_cluster(vol(), c) && chain_clusters < 100000;
         c = exfat_fat_entry(vol(), c))
        chain_clusters++;
}

std::string long_name(char c, size_t units, const std::string& tail) { return std::string(units - tail.size(), c) + tail; }

std::string repeat(const std::string& unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += unit;
    return s;
}

}  // namespace

// A tree with deep folders, 255-unit, Chinese and accented names, a folder
// grown past one cluster, deletions and renames of files and folders: clean
// for fsck.exfat, and sleuthkit and exfat-fuse list exactly that tree and
// read exactly those bytes; the walk and the free space agree with them.
TEST(ExfatTree, ApiTreeIsWhatThePeersSee) {
    Image img("extree");
    fresh_volume(img.path);
    std::map<std::string, std::vector<uint8_t>> files;  // '/'-separated path -> bytes
    std::set<std::string> folders;
    auto folder = [&](const std::string& path) {
        ASSERT_EQ(fs_make_folder(p(C(host_path(path)))), FS_OK) << path;
        folders.insert(path + "/");
    };
    auto file = [&](const std::string& path, std::vector<uint8_t> data) {
        put(host_path(path), data);
        files[path] = data;
    };
    std::string deep;
    for (int i = 0; i < 12; i++) {
        deep += (deep.empty() ? "" : "/") + std::string("level ") + std::to_string(i);
        folder(deep);
    }
    file(deep + "/deep.bin", pattern(70000, 1));
    folder("中文目录");
    file("中文目录/文件名.txt", pattern(5, 2));
    folder("café");
    file("café/naïve résumé.txt", pattern(CLUSTER_BYTES + 1, 3));
    file(long_name('n', 255, ".bin"), pattern(1000, 4));
    // Chinese units weigh two against the path limit of 255.
    file(repeat("长", 120), pattern(10, 5));
    // 70 sets of 16 entries pass the 1,024 entries of one cluster.
    folder("grown");
    for (int i = 0; i < 70; i++)
        file("grown/" + long_name('g', 200, " " + std::to_string(i) + ".txt"), i % 10 == 0 ? pattern(3000, 10 + i) : std::vector<uint8_t>{});
    // Deletions: files, and an emptied folder tree.
    for (int i = 0; i < 70; i += 7) {
        std::string path = "grown/" + long_name('g', 200, " " + std::to_string(i) + ".txt");
        ASSERT_EQ(fs_delete_file(p(C(host_path(path)))), FS_OK);
        files.erase(path);
    }
    folder("gone");
    folder("gone/inner");
    file("gone/inner/x.txt", pattern(40000, 6));
    ASSERT_EQ(fs_delete_folder(p(C("gone\\inner"))), FS_FOLDER_NOT_EMPTY);
    ASSERT_EQ(fs_delete_file(p(C("gone\\inner\\x.txt"))), FS_OK);
    ASSERT_EQ(fs_delete_folder(p(C("gone\\inner"))), FS_OK);
    ASSERT_EQ(fs_delete_folder(p(C("gone"))), FS_OK);
    files.erase("gone/inner/x.txt");
    folders.erase("gone/");
    folders.erase("gone/inner/");
    // Renames of a file and of a folder holding files.
    ASSERT_EQ(fs_rename_file(p(C("中文目录\\文件名.txt")), p(wide("改名后的文件.txt"))), FS_OK);
    files["中文目录/改名后的文件.txt"] = files["中文目录/文件名.txt"];
    files.erase("中文目录/文件名.txt");
    ASSERT_EQ(fs_rename_folder(p(C("café")), p(wide("Café Renommé"))), FS_OK);
    files["Café Renommé/naïve résumé.txt"] = files["café/naïve résumé.txt"];
    files.erase("café/naïve résumé.txt");
    folders.erase("café/");
    folders.insert("Café Renommé/");

    std::set<std::string> tree = folders;
    for (const auto& f : files) tree.insert(f.first);
    EXPECT_EQ(walk(), tree);
    for (const auto& f : files) EXPECT_EQ(get(C(host_path(f.first))), f.second) << f.first;
    u64 length;
    u32 chain;
    folder_extent("grown", length, chain);
    EXPECT_GE(chain, 2u);
    EXPECT_EQ(length, (u64)chain * CLUSTER_BYTES);
    u32 capacity, free_sectors;
    ASSERT_EQ(fs_volume_info('C', &capacity, &free_sectors), FS_OK);
    detach();

    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
    EXPECT_EQ(fls_tree(img.path), tree);
    std::map<std::string, std::string> inodes = exvol::sleuthkit_files(img.path);
    EXPECT_EQ(inodes.size(), files.size());
    for (const auto& f : files) EXPECT_EQ(exvol::icat(img.path, inodes[f.first]), f.second) << f.first;
    exvol::Dump d = exvol::dump(img.path);
    EXPECT_EQ((u64)free_sectors, d.num("Free Clusters") * (CLUSTER_BYTES / 512));
    if (!exvol::have_fuse_and_loop()) GTEST_SKIP() << "exfat-fuse or loop devices missing: the fuse read is skipped";
    exvol::FuseMount m(img.path);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(fuse_tree(m), tree);
    for (const auto& f : files) EXPECT_EQ(m.read(f.first), f.second) << f.first;
}

// Each operation's codes on exFAT: one name one entry (compared through the
// up-case table), names no implementation accepts, missing parents, open
// files, folders that are not empty, and bare roots.
TEST(ExfatTree, ResultCodes) {
    Image img("excodes");
    fresh_volume(img.path);
    ASSERT_EQ(fs_make_folder(p(C("Dir"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(C("Dir\\Sub"))), FS_OK);
    put("Dir\\file.txt", pattern(100, 1));
    put("Été.txt", pattern(10, 2));
    u8 open_handle = fs_open(p(C("Dir\\file.txt")));
    ASSERT_LT(open_handle, 4);
    enum Op { create, mkdir, del, rmdir, ren, renfolder };
    struct Case {
        const char* name;
        Op op;
        std::string path, new_name;
        u8 code;
    } cases[] = {
        {"create twice", create, "Dir\\file.txt", "", FS_FILE_EXISTS},
        {"create over a folder", create, "dir", "", FS_FILE_EXISTS},
        {"create, other case of a non-ASCII letter", create, "éTÉ.TXT", "", FS_FILE_EXISTS},
        {"mkdir over a file", mkdir, "DIR\\FILE.TXT", "", FS_FOLDER_EXISTS},
        {"mkdir twice", mkdir, "dir\\sub", "", FS_FOLDER_EXISTS},
        {"mkdir root", mkdir, "", "", FS_FOLDER_EXISTS},
        {"missing parent", create, "nope\\f.txt", "", FS_NO_PARENT},
        {"parent is a file", mkdir, "Été.txt\\f", "", FS_NO_PARENT},
        {"trailing dot", create, "name.", "", FS_BAD_NAME},
        {"trailing space", mkdir, "name ", "", FS_BAD_NAME},
        {"star", create, "a*b", "", FS_BAD_NAME},
        {"delete a missing file", del, "nope.txt", "", FS_DELETE_NO_FILE},
        {"delete a folder as a file", del, "Dir", "", FS_DELETE_NO_FILE},
        {"delete the root", del, "", "", FS_DELETE_NO_FILE},
        {"delete an open file", del, "Dir\\file.txt", "", FS_DELETE_FILE_OPEN},
        {"rmdir not empty", rmdir, "Dir", "", FS_FOLDER_NOT_EMPTY},
        {"rmdir a file", rmdir, "Été.txt", "", FS_DELETE_NO_FOLDER},
        {"rmdir the root", rmdir, "", "", FS_DELETE_NO_FOLDER},
        {"rename a missing file", ren, "nope", "x", FS_RENAME_NO_FILE},
        {"rename an open file", ren, "Dir\\file.txt", "x", FS_RENAME_FILE_OPEN},
        {"rename onto a folder's name", ren, "Été.txt", "DIR", FS_RENAME_FILE_EXISTS},
        {"rename to itself in other case", ren, "Été.txt", "ÉTÉ.TXT", FS_RENAME_FILE_EXISTS},
        {"rename to a bad name", ren, "Été.txt", "bad?", FS_BAD_NAME},
        {"rename a missing folder", renfolder, "nope", "x", FS_RENAME_NO_FOLDER},
        {"rename folder onto a file's name", renfolder, "Dir\\Sub", "FILE.txt", FS_RENAME_FOLDER_EXISTS},
        {"rename folder to a name ending in a dot", renfolder, "Dir", "Dir.", FS_BAD_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string path = C(c.path), name = wide(c.new_name);
        u8 r = 0;
        switch (c.op) {
            case create: r = fs_create_file(p(path)); break;
            case mkdir: r = fs_make_folder(p(path)); break;
            case del: r = fs_delete_file(p(path)); break;
            case rmdir: r = fs_delete_folder(p(path)); break;
            case ren: r = fs_rename_file(p(path), p(name)); break;
            case renfolder: r = fs_rename_folder(p(path), p(name)); break;
        }
        EXPECT_EQ(r, c.code);
    }
    ASSERT_EQ(fs_close(open_handle), FS_OK);
    // Listing, information and finding.
    ASSERT_EQ(fs_change_folder(p(C("dir")), 0), FS_OK);
    std::set<std::string> listed;
    u16 name[FOLDER_TEXT_UNITS];
    EntryInfo info;
    for (u8 next = 0; fs_list_current(name, next, &info) == FS_OK; next = 1)
        listed.insert(utf8(name) + " " + std::to_string(info.attr) + " " + std::to_string(info.size));
    EXPECT_EQ(listed, (std::set<std::string>{"C:\\DIR\\file.txt 32 100", "C:\\DIR\\Sub 16 0"}));
    EXPECT_EQ(fs_file_info(p(wide("file.txt")), 1, &info), FS_OK);
    EXPECT_EQ(info.size, 100u);
    EXPECT_EQ(fs_file_info(p(wide("file.txt")), 0, &info), FS_NO_ENTRY);
    EXPECT_EQ(fs_file_info(p(C("")), 0, &info), FS_NO_ENTRY);
    EXPECT_EQ(fs_find(p(wide("FILE.TXT")), 0, name), FS_OK);
    EXPECT_EQ(fs_find(p(wide("été.txt")), 1, name), FS_OK);
    EXPECT_EQ(utf8(name), "c:\\Été.txt");
    EXPECT_EQ(fs_find(p(wide("none")), 1, name), FS_NOT_FOUND);
    EXPECT_EQ(fs_change_folder(nullptr, 1), FS_OK);
    EXPECT_EQ(fs_change_folder(nullptr, 1), FS_AT_ROOT);
    EXPECT_EQ(fs_change_folder(p(C("Été.txt")), 0), FS_NO_FOLDER);
    detach();
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
}

// The current folder never names a freed or moved folder: deleting it moves
// it to the root, renaming it or an ancestor carries its text along, and a
// contiguous current folder (as other systems make them) is read whole and
// grows as a chain.
TEST(ExfatTree, CurrentFolderFollowsItsFolder) {
    Image img("excurrent");
    fresh_volume(img.path);
    ASSERT_EQ(fs_make_folder(p(C("A"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(C("A\\B"))), FS_OK);
    ASSERT_EQ(fs_change_folder(p(C("A\\B")), 0), FS_OK);
    ASSERT_EQ(fs_rename_folder(p(C("A")), p(wide("Renamed"))), FS_OK);
    EXPECT_EQ(utf8(current_folder_text()), "C:\\Renamed\\B");
    ASSERT_EQ(fs_create_file(p(wide("here.txt"))), FS_OK);
    EXPECT_EQ(get(C("Renamed\\B\\here.txt")), std::vector<uint8_t>{});
    ASSERT_EQ(fs_delete_file(p(wide("here.txt"))), FS_OK);
    ASSERT_EQ(fs_delete_folder(p(C("Renamed\\B"))), FS_OK);
    EXPECT_EQ(utf8(current_folder_text()), "C:\\");
    EXPECT_EQ(current_folder_ref().is_root, 1);
    EXPECT_EQ(current_folder_ref().start.in_subfolder, 0);
    ASSERT_EQ(fs_create_file(p(wide("at root.txt"))), FS_OK);
    EXPECT_EQ(walk(), (std::set<std::string>{"Renamed/", "at root.txt"}));
    detach();
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
}

// A folder that finds no room gives its cluster back, and a folder grown for
// room is cleared and recorded whole: on a volume whose free clusters run
// out, every failed make-folder leaves the free count as it was and the
// volume clean.
TEST(ExfatTree, NoRoomTakesNothing) {
    Image img("exfull");
    fresh_volume(img.path, 4ull << 20);
    u32 capacity, before, after;
    // Fill the volume with one file.
    ASSERT_EQ(fs_volume_info('C', &capacity, &before), FS_OK);
    put("fill.bin", std::vector<uint8_t>((size_t)(before - 64) * 512, 0x5A));
    ASSERT_EQ(fs_volume_info('C', &capacity, &before), FS_OK);
    u8 r = FS_OK;
    int made = 0;
    while ((r = fs_make_folder(p(C("folder " + std::to_string(made))))) == FS_OK) made++;
    EXPECT_EQ(r, FS_FAILED);
    ASSERT_EQ(fs_volume_info('C', &capacity, &after), FS_OK);
    EXPECT_EQ(after, 0u);
    // Each folder took exactly its one cluster.
    EXPECT_EQ(before - after, (u32)made * (CLUSTER_BYTES / 512));
    detach();
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
}

// Trees made by exfat-fuse on a volume of mkfs.exfat: listed, walked and read
// by the library, then changed (files written, a folder grown, renames and
// deletions) and checked by fsck.exfat and exfat-fuse again.
TEST(ExfatTree, PeerMadeTreeIsReadAndChanged) {
    if (!exvol::have_fuse_and_loop()) GTEST_SKIP() << "exfat-fuse or loop devices missing";
    Image img("expeer");
    ASSERT_TRUE(exvol::mkfs(img.path, 64ull << 20, "-c 4K"));
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> tree;
    {
        exvol::FuseMount m(img.path);
        ASSERT_TRUE(m.ok) << m.error;
        for (const char* d : {"docs", "docs/深层", "docs/深层/más", "many", "empty"}) {
            ASSERT_EQ(run("mkdir " + sh(m.at(d))), 0);
            tree.insert(std::string(d) + "/");
        }
        files["docs/readme.txt"] = pattern(1234, 1);
        files["docs/深层/数据.bin"] = pattern(200000, 2);
        files["docs/深层/más/ñandú.txt"] = pattern(7, 3);
        for (int i = 0; i < 150; i++) files["many/entry " + std::to_string(i) + ".dat"] = pattern(i * 37, 100 + i);
        for (const auto& f : files) {
            ASSERT_TRUE(m.write(f.first, f.second)) << f.first;
            tree.insert(f.first);
        }
    }
    ASSERT_TRUE(attach_and_mount(img.path));
    EXPECT_EQ(walk(), tree);
    for (const auto& f : files) EXPECT_EQ(get(C(host_path(f.first))), f.second) << f.first;
    // Changes: a folder of exfat-fuse's grows by many new sets, files are
    // renamed, deleted, written, and a folder goes.
    for (int i = 0; i < 200; i++) {
        std::string path = "many/" + long_name('x', 40, " added " + std::to_string(i));
        put(host_path(path), pattern(i, 500 + i));
        files[path] = pattern(i, 500 + i);
        tree.insert(path);
    }
    ASSERT_EQ(fs_rename_file(p(C("docs\\readme.txt")), p(wide("LISEZMOI.txt"))), FS_OK);
    files["docs/LISEZMOI.txt"] = files["docs/readme.txt"];
    files.erase("docs/readme.txt");
    tree.erase("docs/readme.txt");
    tree.insert("docs/LISEZMOI.txt");
    ASSERT_EQ(fs_rename_folder(p(C("docs\\深层")), p(wide("更深"))), FS_OK);
    for (const std::string& old : {std::string("docs/深层/数据.bin"), std::string("docs/深层/más/ñandú.txt")}) {
        std::string now = "docs/更深" + old.substr(std::string("docs/深层").size());
        files[now] = files[old];
        files.erase(old);
        tree.erase(old);
        tree.insert(now);
    }
    tree.erase("docs/深层/");
    tree.erase("docs/深层/más/");
    tree.insert("docs/更深/");
    tree.insert("docs/更深/más/");
    for (int i = 0; i < 150; i += 3) {
        std::string path = "many/entry " + std::to_string(i) + ".dat";
        ASSERT_EQ(fs_delete_file(p(C(host_path(path)))), FS_OK);
        files.erase(path);
        tree.erase(path);
    }
    ASSERT_EQ(fs_delete_folder(p(C("empty"))), FS_OK);
    tree.erase("empty/");
    EXPECT_EQ(walk(), tree);
    detach();

    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
    EXPECT_EQ(fls_tree(img.path), tree);
    exvol::FuseMount m(img.path);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(fuse_tree(m), tree);
    for (const auto& f : files) EXPECT_EQ(m.read(f.first), f.second) << f.first;
}

// Operations cut short after every possible number of writes: the entry
// exists under its old or its new name and its data reads back; the
// operation that completed leaves the volume clean.
TEST(ExfatTree, PowerCutsNeverLoseTheEntry) {
    const std::vector<uint8_t> data = pattern(70000, 9);
    enum Op { create, write_close, rename, del };
    struct Case {
        const char* name;
        Op op;
        int fillers;  // root sets before: 0, or enough that the root grows
    } cases[] = {
        {"create", create, 0},
        {"create, the root grows", create, 340},
        {"write and close", write_close, 0},
        {"rename", rename, 0},
        {"rename, the root grows", rename, 338},
        {"delete", del, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = temp_path("excut-base.img");
        fresh_volume(base, 16ull << 20);
        // The root's cluster holds 1,024 entries, three of them the
        // volume's own: 340 three-entry sets leave one slot, so a new set
        // runs into a new cluster; 338 and the file leave four, too few for
        // the ten entries of the new name.
        for (int i = 0; i < c.fillers; i++) ASSERT_EQ(fs_create_file(p(C("f" + std::to_string(i)))), FS_OK);
        if (c.op != create) put("old name.bin", c.op == write_close ? std::vector<uint8_t>{} : data);
        detach();
        Image img("excut");
        for (u64 n = 0;; n++) {
            SCOPED_TRACE("writes allowed: " + std::to_string(n));
            ASSERT_EQ(run("cp --sparse=always " + sh(base) + " " + sh(img.path)), 0);
            ASSERT_TRUE(attach_and_mount(img.path));
            disk_cut_power_after(n);
            u8 r = FS_FAILED;
            switch (c.op) {
                case create: r = fs_create_file(p(C("new file.bin"))); break;
                case write_close: {
                    u8 h = fs_open(p(C("old name.bin")));
                    if (h < 4) {
                        u32 w = fs_write(h, data.data(), (u32)data.size());
                        r = fs_close(h);
                        if (w != data.size()) r = FS_FAILED;
                    }
                    break;
                }
                case rename:
                    r = fs_rename_file(p(C("old name.bin")), p(wide(long_name('r', 100, " renamed.bin"))));
                    break;
                case del: r = fs_delete_file(p(C("old name.bin"))); break;
            }
            disk_cut_power_after(UINT64_MAX);
            fs_mount_all();
            std::vector<uint8_t> old_bytes = get(C("old name.bin"));
            switch (c.op) {
                case create: break;
                case write_close:
                    // The old, empty file or the new bytes: never anything else.
                    EXPECT_TRUE(old_bytes.empty() || old_bytes == data);
                    break;
                case rename: {
                    std::vector<uint8_t> new_bytes = get(C(long_name('r', 100, " renamed.bin")));
                    EXPECT_TRUE(old_bytes == data || new_bytes == data);
                    if (r == FS_OK) {
                        EXPECT_NE(old_bytes, data);
                    }
                    break;
                }
                case del:
                    // Marking the set is the first write: the file is whole
                    // or gone.
                    if (r != FS_OK) {
                        EXPECT_TRUE(old_bytes == data || old_bytes == MISSING);
                    }
                    break;
            }
            if (r == FS_OK && c.op == create) {
                EXPECT_EQ(get(C("new file.bin")), std::vector<uint8_t>{});
            }
            if (r == FS_OK && c.op == write_close) {
                EXPECT_EQ(old_bytes, data);
            }
            detach();
            if (r == FS_OK) {
                std::string report;
                EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
                break;
            }
            ASSERT_LT(n, 300u) << "the operation never completed";
        }
        unlink(base.c_str());
    }
}

// Damaged folders never hang the walk: a folder whose set names an ancestor's
// clusters is named as damaged and passed over, as on FAT; a folder whose
// chain leads back into itself past its DataLength is read to its
// DataLength, as other systems read it. The walk ends, listing each entry
// it reaches once.
TEST(ExfatTree, WalkEndsOnLoopingFolders) {
    Image img("exloop");
    fresh_volume(img.path);
    ASSERT_EQ(fs_make_folder(p(C("A"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(C("A\\B"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(C("A\\C"))), FS_OK);
    put("A\\C\\f.txt", pattern(10, 1));
    Resolved a, b, c;
    ASSERT_EQ(resolve("C:\\A", Want::folder, a), FS_OK);
    ASSERT_TRUE(a.has_entry);
    u32 a_first = a.entry.first_cluster;
    // B names A's clusters: entering B would enter A again.
    ASSERT_EQ(resolve("C:\\A\\B", Want::folder, b), FS_OK);
    ExfatSet set;
    ASSERT_EQ(exfat_load_set(vol(), set, b.entry.place), FS_OK);
    put_u32(set.entry(1) + STREAM_FIRST_CLUSTER, a_first);
    ASSERT_EQ(exfat_store_set(vol(), set), FS_OK);
    // C's one cluster chains to itself.
    ASSERT_EQ(resolve("C:\\A\\C", Want::folder, c), FS_OK);
    u32 c_first = c.entry.first_cluster;
    ASSERT_TRUE(is_heap_cluster(vol(), c_first));
    ASSERT_EQ(exfat_set_fat_entry(vol(), c_first, c_first), FS_OK);
    fs_mount_all();
    std::set<std::string> damaged;
    EXPECT_EQ(walk(&damaged), (std::set<std::string>{"A/", "A/C/", "A/C/f.txt"}));
    EXPECT_EQ(damaged, (std::set<std::string>{"A/B/"}));
    EXPECT_EQ(get(C("A\\C\\f.txt")), pattern(10, 1));
    detach();
}

// A contiguous folder (NoFatChain, as other systems make them) as the current
// folder: relative paths reach all of it, and when it must grow it is chained
// in the FAT first, its set then recording the chain and all its bytes.
// A contiguous folder (what the library makes) grows into the cluster after
// its last while that is free, and as a chain once it is not.
TEST(ExfatTree, ContiguousFolderGrowsInPlaceOrAsAChain) {
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "the next cluster is taken" : "the next cluster is free");
        Image img("excontig");
        fresh_volume(img.path);
        ASSERT_EQ(fs_make_folder(p(C("D"))), FS_OK);
        std::set<std::string> tree = {"D/"};
        if (blocked) {
            // A file takes the cluster after the folder's.
            ASSERT_EQ(fs_create_file(p(C("next.bin"))), FS_OK);
            u8 h = fs_open(p(C("next.bin")));
            ASSERT_LT(h, 4);
            ASSERT_EQ(fs_write(h, "x", 1), 1u);
            ASSERT_EQ(fs_close(h), FS_OK);
            tree.insert("next.bin");
        }
        Resolved d;
        ASSERT_EQ(resolve("C:\\D", Want::folder, d), FS_OK);
        ASSERT_TRUE(d.has_entry);
        EXPECT_EQ(d.entry.contiguous, 1);
        fs_mount_all();
        ASSERT_EQ(fs_change_folder(p(wide("D")), 0), FS_OK);
        EXPECT_EQ(current_folder_ref().start.contiguous, 1);
        for (int i = 0; i < 70; i++) {
            std::string name = long_name('c', 200, " " + std::to_string(i));
            ASSERT_EQ(fs_create_file(p(wide(name))), FS_OK) << i;
            tree.insert("D/" + name);
        }
        // Every set is found again through the current folder's record.
        for (int i = 0; i < 70; i += 9) {
            EntryInfo info;
            EXPECT_EQ(fs_file_info(p(wide(long_name('c', 200, " " + std::to_string(i)))), 1, &info), FS_OK) << i;
        }
        u64 length;
        u32 chain;
        folder_extent("D", length, chain);
        EXPECT_EQ(chain, 2u);
        EXPECT_EQ(length, 2ull * CLUSTER_BYTES);
        ASSERT_EQ(resolve("C:\\D", Want::folder, d), FS_OK);
        EXPECT_EQ(d.entry.contiguous, blocked ? 0 : 1);
        EXPECT_EQ(current_folder_ref().start.contiguous, blocked ? 0 : 1);
        EXPECT_EQ(walk(), tree);
        detach();
        std::string report;
        EXPECT_TRUE(fsck_exfat_clean(img.path, &report)) << report;
        EXPECT_EQ(fls_tree(img.path), tree);
    }
}
