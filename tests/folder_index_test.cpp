// Folder indexes: the engine finds, places and names entries through them
// exactly as it does by scanning folders, at the scale of folders of 20,000
// entries, and drops them when the volume changes under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include <unistd.h>

#include "api/fs.h"
#include "disk/folder_index.h"
#include "tests/fat_volume.h"
#include "tests/support.h"

using fixture::p;
using fixture::wide;

namespace {

struct Kind {
    const char* name;
    uint8_t kind;
    uint32_t sectors;
    const char* folder;  // where the operations run; FAT16's root is a fixed region
};

const Kind KINDS[] = {
    {"Fat32Root", FS_KIND_FAT32, 133200, "C:\\"},
    {"Fat32Folder", FS_KIND_FAT32, 133200, "C:\\d\\"},
    {"Fat16Root", FS_KIND_FAT16, 262200, "C:\\"},
    {"Fat16Folder", FS_KIND_FAT16, 262200, "C:\\d\\"},
    {"ExfatRoot", FS_KIND_EXFAT, 133200, "C:\\"},
    {"ExfatFolder", FS_KIND_EXFAT, 133200, "C:\\d\\"},
};

bool fsck_clean(const Kind& k, const std::string& path) {
    return k.kind == FS_KIND_EXFAT ? fixture::fsck_exfat_clean(path) : fixture::fsck_fat_clean(path);
}

// Names that share 8.3 stems and tails, plain 8.3 names in both cases, and
// names of every long-name length class.
std::string name_of(uint32_t n) {
    switch (n % 6) {
        case 0: return "long file name number " + std::to_string(n) + ".txt";
        case 1: return "LONGFI" + std::to_string(n % 40) + ".TXT";
        case 2: return "longfi~" + std::to_string(n % 30);
        case 3: return "abcdefghi" + std::to_string(n % 50) + ".dat";
        case 4: return "x" + std::to_string(n % 90) + ".c";
        default: return std::string(1 + n % 60, 'n') + "-" + std::to_string(n % 7);
    }
}

// One seeded run of creates, folders, deletes, renames and lookups through
// the File API; the results of every call, in order.
std::vector<uint32_t> run_operations(const Kind& k, uint32_t seed) {
    std::vector<uint32_t> results;
    std::mt19937 rng(seed);
    std::string base = k.folder;
    if (base != "C:\\") results.push_back(fs_make_folder(p(wide("C:\\d"))));
    for (uint32_t step = 0; step < 500; step++) {
        std::string a = base + name_of(rng() % 400), b = base + name_of(rng() % 400);
        switch (rng() % 8) {
            case 0: case 1: case 2: results.push_back(fs_create_file(p(wide(a)))); break;
            case 3: results.push_back(fs_make_folder(p(wide(a)))); break;
            case 4: results.push_back(fs_delete_file(p(wide(a)))); break;
            case 5: results.push_back(fs_delete_folder(p(wide(a)))); break;
            case 6: results.push_back(fs_rename_file(p(wide(a)), p(wide(b)))); break;
            default: {
                EntryInfo info{};
                results.push_back(fs_file_info(p(wide(a)), 1, &info));
                results.push_back(fs_file_info(p(wide(a)), 0, &info));
            }
        }
    }
    return results;
}

class FolderIndexKind : public ::testing::TestWithParam<Kind> {};

// The same operations on the same volume, once through the indexes and once
// by scanning: the same results and the same bytes on disk, and fsck clean.
TEST_P(FolderIndexKind, IndexedAndScannedVolumesAreIdentical) {
    SKIP_WITHOUT_PEERS();
    const Kind& k = GetParam();
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<uint8_t> images[2];
        std::vector<uint32_t> results[2];
        for (int indexed = 0; indexed < 2; indexed++) {
            fixture::Image img("index-" + std::to_string(indexed), (uint64_t)k.sectors * 512);
            fs_set_clock(1700000000);
            fs_set_format_serial(0x1234ABCD);
            ASSERT_EQ(fs_attach(0, img.path.c_str(), 0), FS_OK);
            ASSERT_EQ(fs_format('C', k.kind, k.sectors), FS_OK);
            fs_mount_all();
            folder_index_enable(indexed == 1);
            results[indexed] = run_operations(k, seed);
            folder_index_enable(true);
            fixture::detach();
            EXPECT_TRUE(fsck_clean(k, img.path));
            images[indexed] = fixture::read_file(img.path);
        }
        fs_use_host_clock();
        fs_set_format_serial(0);
        EXPECT_EQ(results[0], results[1]);
        EXPECT_TRUE(images[0] == images[1]) << "the indexed run wrote other bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, FolderIndexKind, ::testing::ValuesIn(KINDS),
                         [](const auto& info) { return std::string(info.param.name); });

// A tree of folders four deep, with small clusters so that folders grow
// often: files and folders made, written, deleted and renamed all over it,
// named through full paths in mixed case and through relative paths from a
// current folder. Lookups that start at a folder an earlier path led to
// must give what lookups from the root give.
struct TreeKind {
    const char* name;
    uint8_t kind;
    uint32_t sectors;
    uint32_t cluster_bytes;
};

const TreeKind TREE_KINDS[] = {
    {"Fat32", FS_KIND_FAT32, 133200, 512},
    {"Fat16", FS_KIND_FAT16, 200000, 2048},
    {"Exfat", FS_KIND_EXFAT, 133200, 512},
};

// A folder path below C:\ of depth 0 to 4 over a few names, its letters in
// a random case now and then (the volume folds case).
std::string tree_folder(std::mt19937& rng) {
    static const char* const parts[] = {"alpha", "Beta", "gamma folder", "d", "a long folder name of many units"};
    std::string path = "C:\\";
    for (uint32_t depth = rng() % 5; depth > 0; depth--) {
        std::string part = parts[rng() % 3 + (depth % 2) * 2];
        if (rng() % 6 == 0) std::transform(part.begin(), part.end(), part.begin(), ::toupper);
        path += part + "\\";
    }
    return path;
}

std::vector<uint32_t> run_tree_operations(uint32_t seed) {
    std::vector<uint32_t> results;
    std::mt19937 rng(seed);
    std::vector<uint8_t> data = fixture::pattern(3000, seed);
    for (uint32_t step = 0; step < 1500; step++) {
        std::string folder = tree_folder(rng);
        std::string a = folder + name_of(rng() % 60);
        std::string b = folder + name_of(rng() % 60);
        std::string sub = folder + (rng() % 2 ? "alpha" : "gamma folder");
        switch (rng() % 12) {
            case 0: case 1: case 2: results.push_back(fs_create_file(p(wide(a)))); break;
            case 3: case 4: results.push_back(fs_make_folder(p(wide(sub)))); break;
            case 5: results.push_back(fs_delete_file(p(wide(a)))); break;
            case 6: results.push_back(fs_delete_folder(p(wide(sub)))); break;
            case 7: results.push_back(fs_rename_folder(p(wide(sub)), p(wide(folder + (rng() % 2 ? "Beta" : "d"))))); break;
            case 8: results.push_back(fs_rename_file(p(wide(a)), p(wide(b)))); break;
            case 9: {
                uint8_t h = fs_open(p(wide(a)));
                results.push_back(h);
                if (h < 4) {
                    results.push_back(fs_write(h, data.data(), 1 + rng() % (uint32_t)data.size()));
                    results.push_back(fs_close(h));
                }
                break;
            }
            case 10: {
                // Relative paths from a current folder.
                results.push_back(fs_change_folder(p(wide(folder)), 0));
                std::string rel = name_of(rng() % 60);
                results.push_back(fs_create_file(p(wide(rel))));
                results.push_back(fs_make_folder(p(wide("alpha"))));
                results.push_back(fs_create_file(p(wide("alpha\\" + rel))));
                break;
            }
            default: {
                EntryInfo info{};
                results.push_back(fs_file_info(p(wide(a)), 1, &info));
                results.push_back(info.size);
                results.push_back(fs_file_info(p(wide(sub)), 0, &info));
            }
        }
    }
    return results;
}

class HeldFolderKind : public ::testing::TestWithParam<TreeKind> {};

// The same operations all over a tree, once with indexes and held folders
// and once scanning every folder from the root: the same results, the same
// bytes on disk, and a volume fsck passes.
TEST_P(HeldFolderKind, LookupsFromHeldFoldersMatchLookupsFromTheRoot) {
    SKIP_WITHOUT_PEERS();
    const TreeKind& k = GetParam();
    for (uint32_t seed : {7u, 8u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<uint8_t> images[2];
        std::vector<uint32_t> results[2];
        for (int indexed = 0; indexed < 2; indexed++) {
            fixture::Image img("held-" + std::to_string(indexed), (uint64_t)k.sectors * 512);
            fs_set_clock(1700000000);
            fs_set_format_serial(0x1234ABCD);
            ASSERT_EQ(fs_attach(0, img.path.c_str(), 0), FS_OK);
            FsFormatOptions o = FS_FORMAT_OPTIONS_INIT;
            o.kind = k.kind;
            o.capacity = k.sectors;
            o.cluster_bytes = k.cluster_bytes;
            ASSERT_EQ(fs_format_with('C', &o), FS_OK);
            fs_mount_all();
            folder_index_enable(indexed == 1);
            results[indexed] = run_tree_operations(seed);
            folder_index_enable(true);
            fixture::detach();
            std::string report;
            EXPECT_TRUE(k.kind == FS_KIND_EXFAT ? fixture::fsck_exfat_clean(img.path, &report)
                                                : fixture::fsck_fat_clean(img.path, &report))
                << report;
            images[indexed] = fixture::read_file(img.path);
        }
        fs_use_host_clock();
        fs_set_format_serial(0);
        EXPECT_EQ(results[0], results[1]);
        EXPECT_TRUE(images[0] == images[1]) << "the run through held folders wrote other bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, HeldFolderKind, ::testing::ValuesIn(TREE_KINDS),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder deleted or renamed while a lookup holds it (and the folders below
// it) is never reached again through the old path, and a new folder of the
// old name is the one found; sleuthkit sees the same tree.
TEST(HeldFolders, DeletedAndRenamedFoldersAreNotReachedThroughOldPaths) {
    SKIP_WITHOUT_PEERS();
    fixture::Image img("held-gone", 133200ull * 512);
    ASSERT_EQ(fs_attach(0, img.path.c_str(), 0), FS_OK);
    ASSERT_EQ(fs_format('C', FS_KIND_EXFAT, 133200), FS_OK);
    fs_mount_all();
    EntryInfo info{};
    ASSERT_EQ(fs_make_folder(p(wide("C:\\top"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(wide("C:\\top\\mid"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(wide("C:\\top\\mid\\low"))), FS_OK);
    ASSERT_EQ(fs_create_file(p(wide("C:\\top\\mid\\low\\one.txt"))), FS_OK);
    // Renamed: the old path leads nowhere, the new one to the same files.
    ASSERT_EQ(fs_rename_folder(p(wide("C:\\top\\mid")), p(wide("C:\\top\\moved"))), FS_OK);
    EXPECT_EQ(fs_file_info(p(wide("C:\\top\\mid\\low\\one.txt")), 1, &info), FS_NO_ENTRY);
    EXPECT_EQ(fs_create_file(p(wide("C:\\top\\mid\\low\\two.txt"))), FS_NO_PARENT);
    EXPECT_EQ(fs_file_info(p(wide("C:\\top\\moved\\low\\one.txt")), 1, &info), FS_OK);
    // Emptied and deleted, then made anew: the new folder is empty.
    ASSERT_EQ(fs_delete_file(p(wide("C:\\top\\moved\\low\\one.txt"))), FS_OK);
    ASSERT_EQ(fs_delete_folder(p(wide("C:\\top\\moved\\low"))), FS_OK);
    EXPECT_EQ(fs_create_file(p(wide("C:\\top\\moved\\low\\three.txt"))), FS_NO_PARENT);
    ASSERT_EQ(fs_make_folder(p(wide("C:\\top\\mid"))), FS_OK);
    ASSERT_EQ(fs_make_folder(p(wide("C:\\top\\mid\\low"))), FS_OK);
    EXPECT_EQ(fs_file_info(p(wide("C:\\top\\mid\\low\\one.txt")), 1, &info), FS_NO_ENTRY);
    ASSERT_EQ(fs_create_file(p(wide("C:\\top\\mid\\low\\four.txt"))), FS_OK);
    fixture::detach();
    std::string report;
    EXPECT_TRUE(fixture::fsck_exfat_clean(img.path, &report)) << report;
    std::string listing;
    fixture::run("fls -f exfat -p -r " + fixture::sh(img.path), &listing);
    std::set<std::string> seen;
    for (size_t at = 0; at < listing.size();) {
        size_t end = listing.find('\n', at);
        std::string line = listing.substr(at, end - at);
        at = end == std::string::npos ? listing.size() : end + 1;
        size_t tab = line.find('\t');
        if (tab != std::string::npos && line.find("$") == std::string::npos) seen.insert(line.substr(tab + 1));
    }
    std::set<std::string> want = {"top", "top/moved", "top/mid", "top/mid/low", "top/mid/low/four.txt"};
    EXPECT_EQ(seen, want);
}

// A folder patched behind the engine's back (here by mtools between two
// mounts, and by a write of the sector layer) is read as it is now.
TEST(FolderIndex, ChangesMadeElsewhereAreSeen) {
    SKIP_WITHOUT_PEERS();
    fixture::Image img("index-foreign", 133200ull * 512);
    ASSERT_EQ(fs_attach(0, img.path.c_str(), 0), FS_OK);
    ASSERT_EQ(fs_format('C', FS_KIND_FAT32, 133200), FS_OK);
    fs_mount_all();
    ASSERT_EQ(fs_make_folder(p(wide("C:\\d"))), FS_OK);
    ASSERT_EQ(fs_create_file(p(wide("C:\\d\\first file.txt"))), FS_OK);
    EntryInfo info{};
    ASSERT_EQ(fs_file_info(p(wide("C:\\d\\second file.txt")), 1, &info), FS_NO_ENTRY);
    fixture::detach();
    ASSERT_TRUE(fatvol::mt(img.path, "mdel -i IMG '::/d/first file.txt'"));
    std::string src = fixture::temp_path("second");
    fixture::write_file(src, fixture::pattern(10, 1));
    ASSERT_TRUE(fatvol::mt(img.path, "mcopy -i IMG " + fixture::sh(src) + " '::/d/second file.txt'"));
    ASSERT_TRUE(fixture::attach_and_mount(img.path));
    EXPECT_EQ(fs_file_info(p(wide("C:\\d\\second file.txt")), 1, &info), FS_OK);
    EXPECT_EQ(fs_file_info(p(wide("C:\\d\\first file.txt")), 1, &info), FS_NO_ENTRY);

    // Mark the short entry of "second file.txt" deleted through the sector
    // layer alone: the name is gone for the next lookup.
    Resolved found;
    ASSERT_EQ(fatvol::lookup("C:\\d\\second file.txt", Want::file, found), FS_OK);
    ASSERT_TRUE(found.has_entry);
    u8 sector[SECTOR_BYTES];
    u32 lba = found.entry.at.sector, offset = found.entry.at.offset;
    ASSERT_EQ(disk_read(sector, lba, 0, 1), FS_OK);
    sector[offset] = ENTRY_DELETED;
    ASSERT_EQ(disk_write(sector, lba, 0, 1), FS_OK);
    EXPECT_EQ(fs_file_info(p(wide("C:\\d\\second file.txt")), 1, &info), FS_NO_ENTRY);
    fixture::detach();
    unlink(src.c_str());
}

constexpr uint32_t MANY = 20000;

// The name of the n-th file of the large folder: 25 characters.
std::string many_name(uint32_t n) {
    char name[32];
    snprintf(name, sizeof name, "a file with the name %05u", n);
    return name;
}

// Formats a volume of the kind with MANY files in C:\many, each found again
// in another case, and a second create of one refused; the names made.
std::set<std::string> fill_many(const fixture::Image& img, uint8_t kind, uint32_t sectors) {
    std::set<std::string> names;
    EXPECT_EQ(fs_attach(0, img.path.c_str(), 0), FS_OK);
    EXPECT_EQ(fs_format('C', kind, sectors), FS_OK);
    fs_mount_all();
    EXPECT_EQ(fs_make_folder(p(wide("C:\\many"))), FS_OK);
    for (uint32_t n = 0; n < MANY; n++) {
        std::string name = many_name(n);
        names.insert(name);
        u8 r = fs_create_file(p(wide("C:\\many\\" + name)));
        EXPECT_EQ(r, FS_OK) << name;
        if (r != FS_OK) break;
    }
    EntryInfo info{};
    for (uint32_t n = 0; n < MANY; n += 97) {
        std::string name = many_name(n);
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        EXPECT_EQ(fs_file_info(p(wide("C:\\many\\" + name)), 1, &info), FS_OK) << name;
    }
    EXPECT_EQ(fs_create_file(p(wide("C:\\many\\a file with the name 00042"))), FS_FILE_EXISTS);
    fixture::detach();
    return names;
}

// The last part of each line of a listing of paths.
std::set<std::string> last_parts(const std::string& listing) {
    std::set<std::string> seen;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        std::string line = listing.substr(at, end - at);
        at = end == std::string::npos ? listing.size() : end + 1;
        size_t slash = line.rfind('/');
        if (!line.empty()) seen.insert(slash == std::string::npos ? line : line.substr(slash + 1));
    }
    return seen;
}

// The names sleuthkit lists in /many.
std::set<std::string> fls_many(const std::string& img, const char* type) {
    std::string listing;
    fixture::run(std::string("fls -f ") + type + " -p -r " + fixture::sh(img) + " | grep 'many/a file with the name '",
                 &listing);
    return last_parts(listing);
}

// 20,000 long names in one folder: every one created, found, listed by
// mtools and sleuthkit exactly, and the volume clean.
TEST(FolderIndex, TwentyThousandNamesInOneFolder) {
    SKIP_WITHOUT_PEERS();
    fixture::Image img("index-20000", 400000ull * 512);
    std::set<std::string> names = fill_many(img, FS_KIND_FAT32, 400000);
    std::string report;
    EXPECT_TRUE(fixture::fsck_fat_clean(img.path, &report)) << report;

    std::string listing;
    ASSERT_EQ(fixture::run("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mdir -b -i " + fixture::sh(img.path) + " ::/many", &listing), 0);
    std::set<std::string> seen = last_parts(listing);
    EXPECT_TRUE(seen == names) << "mtools lists " << seen.size() << " names";
    std::set<std::string> fls = fls_many(img.path, "fat");
    EXPECT_TRUE(fls == names) << "sleuthkit lists " << fls.size() << " names";
}

// The same on exFAT, whose sets of four entries make the folder twice as
// large as FAT's.
TEST(FolderIndex, TwentyThousandNamesInOneExfatFolder) {
    SKIP_WITHOUT_PEERS();
    fixture::Image img("index-20000-exfat", 400000ull * 512);
    std::set<std::string> names = fill_many(img, FS_KIND_EXFAT, 400000);
    std::string report;
    EXPECT_TRUE(fixture::fsck_exfat_clean(img.path, &report)) << report;
    std::set<std::string> fls = fls_many(img.path, "exfat");
    EXPECT_TRUE(fls == names) << "sleuthkit lists " << fls.size() << " names";
}

}  // namespace
