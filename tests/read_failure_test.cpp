// Failed reads: a sector that is changed in place (folder, FAT or FSInfo) is
// written back only when it was read; otherwise the operation writes nothing
// more and ends with a failure code. Checked on volumes made by mkfs.fat and
// filled by mtools, with the medium refusing every read from some point on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>

#include "api/fs.h"
#include "tests/fat_volume.h"

using namespace fixture;

namespace {

// The image (or its first `limit` bytes), read in one piece.
std::vector<uint8_t> image_bytes(const std::string& path, size_t limit = SIZE_MAX) {
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return data;
    fseek(f, 0, SEEK_END);
    data.resize(std::min((size_t)ftell(f), limit));
    fseek(f, 0, SEEK_SET);
    if (fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
    fclose(f);
    return data;
}

constexpr int FILES = 24;

std::string file_name(int i) { return "file number " + std::to_string(i) + " with a long name.txt"; }

// A volume with a folder of long-named files whose entries share folder
// sectors and whose chains share FAT sectors, and an empty folder. Small:
// FAT16 with 4 sectors a cluster, FAT32 just above its cluster count.
void make_base(const std::string& path, bool fat16) {
    make_sparse(path, fat16 ? 16ull << 20 : 34ull << 20);
    ASSERT_EQ(run(std::string("mkfs.fat -S 512 ") + (fat16 ? "-F 16 -s 4 " : "-F 32 -s 1 ") + sh(path)), 0);
    ASSERT_TRUE(fatvol::mt(path, "mmd -i IMG ::/DIR ::/EMPTY"));
    std::string host = temp_path("rf-host");
    std::string sources;
    run("rm -rf " + sh(host) + " && mkdir " + sh(host));
    for (int i = 0; i < FILES; i++) {
        write_file(host + "/" + file_name(i), pattern(700 + 2100 * (i % 4) + i, 100 + i));
        sources += " " + sh(host + "/" + file_name(i));
    }
    ASSERT_TRUE(fatvol::mt(path, "mcopy -i IMG" + sources + " ::/DIR/"));
    run("rm -rf " + sh(host));
}

// Every file of the volume as mtools reads it: path -> contents.
std::map<std::string, std::vector<uint8_t>> files_of(const std::string& img) {
    std::map<std::string, std::vector<uint8_t>> files;
    std::string out = temp_path("rf-tree");
    run("rm -rf " + sh(out));
    fatvol::mt(img, "mcopy -s -n -i IMG :: " + sh(out));
    std::string list;
    run("cd " + sh(out) + " && find . -type f | sort", &list);
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        std::string rel = list.substr(start, end - start);  // "./DIR/name"
        files[rel] = read_file(out + rel.substr(1));
        start = end + 1;
    }
    run("rm -rf " + sh(out));
    return files;
}

struct Kind {
    const char* name;
    bool fat16;
};
const Kind KINDS[] = {{"FAT16", true}, {"FAT32", false}};

u16* lib_path(const std::string& text, std::u16string& keep) {
    keep = wide(text);
    return (u16*)keep.c_str();
}

}  // namespace

// Each path that changes a sector in place meets a medium that no longer
// reads: it returns a failure and the medium stays exactly as it was.
TEST(ReadFailure, ReadModifyWritePathsWriteNothing) {
    struct Case {
        const char* name;
        // Runs before reads fail (may prime the sector windows); returns a
        // value the action uses.
        std::function<u32()> prepare;
        // The path under test; its result must be a failure.
        std::function<u32(u32)> action;
        bool fat32_only;
    };
    std::u16string keep;
    // What a prepare step found for its action: an entry, and the folder and
    // the room for a new entry.
    EntryRef found{};
    FolderRef folder{};
    FolderCursor room{};
    // The first cluster of a file, with its FAT sector in the chain window.
    auto file_cluster = [&](int i) {
        Resolved r;
        EXPECT_EQ(fatvol::lookup("C:\\DIR\\" + file_name(i), Want::file, r), FS_OK);
        found = r.entry;
        u32 c = found.first_cluster;
        (void)fat_next_cluster(vol(), c);
        return c;
    };
    // Finds room for a new entry of `name` in C:\DIR.
    auto room_for = [&](const std::u16string& name) {
        Resolved r;
        EXPECT_EQ(resolve_folder(lib_path("C:\\DIR", keep), r, folder), FS_OK);
        u8 buffer[512];
        EXPECT_EQ(fat_find_room(vol(), folder, fat_slots_for_name(p(name)), buffer, room), FS_OK);
        return 0u;
    };
    std::u16string short_name = wide("NEW.TXT"), long_name = wide("a new file with a long name.txt");
    // Takes and gives back one cluster: the free-cluster search is then
    // served by the allocation window.
    auto prime_search = [] {
        u32 c = 0;
        EXPECT_EQ(fat_alloc_chain(vol(), c, 0), FS_OK);
        EXPECT_EQ(fat_set_entry(vol(), c, 0), FS_OK);
    };
    const Case cases[] = {
        {"setting one FAT entry", [&] { return file_cluster(3); },
         [](u32 c) { return (u32)fat_set_entry(vol(), c, 0); }, false},
        {"ending a chain", [&] { return file_cluster(3); }, [](u32 c) { return (u32)fat_end_chain_at(vol(), c); }, false},
        {"freeing a chain", [&] { return file_cluster(5); }, [](u32 c) { return (u32)fat_free_chain(vol(), c); }, false},
        {"taking a cluster", [] { return 0u; },
         [](u32) {
             u32 c = 0;
             return (u32)fat_alloc_chain(vol(), c, 1);
         },
         false},
        {"linking a cluster in after one in another FAT sector",
         [&] {
             prime_search();
             // An anchor far from the free clusters: its FAT sector is read
             // afresh, after the new cluster's sector.
             u32 anchor = vol().layout.cluster_count - 2;
             EXPECT_EQ(fat_set_entry(vol(), anchor, fatvol::end_mark()), FS_OK);
             (void)fat_next_cluster(vol(), anchor);
             return anchor;
         },
         [](u32 anchor) {
             u8 scratch[512];
             u32 c = 0;
             return (u32)fat_add_cluster(vol(), anchor, c, scratch, 0);
         },
         false},
        {"taking a linked run",
         [&] {
             prime_search();
             return file_cluster(2);
         },
         [](u32 anchor) {
             u32 first = 0, last = 0, count = 3;
             return (u32)fat_alloc_run(vol(), anchor, first, last, count);
         },
         false},
        {"linking a reserved run", [&] { return file_cluster(7); },
         [](u32 anchor) {
             u32 first = vol().layout.cluster_count - 10;
             return (u32)fat_link_run(vol(), anchor, first, first + 5, 8);
         },
         false},
        {"marking entries deleted", [&] { return file_cluster(9); },
         [&](u32) { return (u32)fat_mark_deleted(vol(), found); }, false},
        {"writing a short entry", [&] { return room_for(short_name); },
         [&](u32) {
             u8 buffer[512];
             FolderCursor at = room;
             return (u32)fat_write_entry(vol(), folder, at, p(short_name), 1, ATTR_ARCHIVE, 0, 0, buffer);
         },
         false},
        {"writing a long-name run", [&] { return room_for(long_name); },
         [&](u32) {
             u8 buffer[512];
             FolderCursor at = room;
             u32 slots = fat_slots_for_name(p(long_name));
             return (u32)fat_write_entry(vol(), folder, at, p(long_name), slots, ATTR_ARCHIVE, 0, 0, buffer);
         },
         false},
        {"setting an entry's times", [&] { return file_cluster(4); },
         [&](u32) { return (u32)fat_set_times(vol(), found, 1700000000, 0); }, false},
        {"setting an entry's attributes", [&] { return file_cluster(4); },
         [&](u32) { return (u32)fat_set_attributes(vol(), found, 0x01); }, false},
        {"closing a handle that grew in place", [&] {
             EXPECT_EQ(fs_create_file(lib_path("C:\\GROWN.BIN", keep)), FS_OK);
             u8 h = fs_open(lib_path("C:\\GROWN.BIN", keep));
             EXPECT_LT(h, 4);
             std::vector<uint8_t> more = pattern(5000, 3);
             EXPECT_EQ(fs_write(h, more.data(), (u32)more.size()), more.size());
             EXPECT_NE(open_files[h].chain.run_last, open_files[h].chain.run_first);
             return (u32)h;
         },
         [](u32 h) { return (u32)fs_close((u8)h); }, false},
        {"bringing FSInfo up to date",
         [&] {
             u32 c = 0;
             EXPECT_EQ(fat_alloc_chain(vol(), c, 0), FS_OK);
             return 0u;
         },
         [](u32) {
             fat_sync_fsinfo(vol());
             return (u32)(disk_io_error_seen() ? FS_IO_ERROR : FS_OK);
         },
         true},
    };
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(k.name);
        const std::string base = temp_path("rf-base.img");
        make_base(base, k.fat16);
        Image img("rf");
        for (const Case& c : cases) {
            if (c.fat32_only && k.fat16) continue;
            SCOPED_TRACE(c.name);
            ASSERT_EQ(run("cp --sparse=always " + sh(base) + " " + sh(img.path)), 0);
            ASSERT_TRUE(attach_and_mount(img.path));
            u32 arg = c.prepare();
            const std::vector<uint8_t> before = image_bytes(img.path);
            disk_clear_io_error();
            disk_fail_reads_after(0);
            u32 r = c.action(arg);
            disk_fail_reads_after(UINT64_MAX);
            EXPECT_NE(r, (u32)FS_OK);
            EXPECT_TRUE(disk_io_error_seen());
            EXPECT_TRUE(image_bytes(img.path) == before) << "the medium changed";
            detach();
        }
        unlink(base.c_str());
    }
}

// Whole operations meet a medium that stops reading after N reads, for every
// N: each ends with a failure code, and every file it does not concern still
// reads back whole, as mtools sees it.
TEST(ReadFailure, FailedOperationsKeepEveryOtherFile) {
    struct Case {
        const char* name;
        const char* target;  // the file the operation concerns, as mtools names it
        std::function<u32()> operation;
        u32 success;
    };
    std::u16string a, b;
    bool io_seen = false;
    const std::string target_file = "./DIR/" + file_name(9);
    const std::string grown_file = "./DIR/" + file_name(6);
    std::vector<uint8_t> more = pattern(9000, 5);
    const std::string renamed_file = "./DIR/" + file_name(12);
    const Case cases[] = {
        {"creating a file with a long name", "",
         [&] { return (u32)fs_create_file(p(wide("C:\\DIR\\a new file with a long name.txt"))); }, FS_OK},
        {"making a folder", "", [&] { return (u32)fs_make_folder(p(wide("C:\\DIR\\NEWDIR"))); }, FS_OK},
        {"renaming a file", renamed_file.c_str(),
         [&] {
             return (u32)fs_rename_file(p(wide("C:\\DIR\\" + file_name(12))), p(wide("renamed to another long name")));
         },
         FS_OK},
        {"deleting a file", target_file.c_str(),
         [&] { return (u32)fs_delete_file(p(wide("C:\\DIR\\" + file_name(9)))); }, FS_OK},
        {"deleting a folder", "", [&] { return (u32)fs_delete_folder(p(wide("C:\\EMPTY"))); }, FS_OK},
        {"appending to a file", grown_file.c_str(),
         [&] {
             u8 h = fs_open(p(wide("C:\\DIR\\" + file_name(6))));
             if (h >= 4) return (u32)h;
             if (fs_seek(h, 0, 2) != FS_OK) {
                 (void)fs_release(h);
                 return (u32)FS_FAILED;
             }
             u32 w = fs_write(h, more.data(), (u32)more.size());
             // Each call starts with a clear transfer record: the failure
             // the write met is noted before the close.
             io_seen = disk_io_error_seen();
             u32 c = fs_close(h);
             return w != more.size() ? w : c;
         },
         FS_OK},
    };
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(k.name);
        const std::string base = temp_path("rf-base.img");
        make_base(base, k.fat16);
        const auto original = files_of(base);
        ASSERT_EQ(original.size(), (size_t)FILES);
        // Everything these operations may touch lies in the first megabytes.
        const size_t touched = 4u << 20;
        const std::vector<uint8_t> base_bytes = image_bytes(base, touched);
        Image img("rf-op");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            for (u64 n = 0;; n++) {
                SCOPED_TRACE("reads allowed: " + std::to_string(n));
                ASSERT_EQ(run("cp --sparse=always " + sh(base) + " " + sh(img.path)), 0);
                ASSERT_TRUE(attach_and_mount(img.path));
                disk_fail_reads_after(n);
                io_seen = false;
                u32 r = c.operation();
                disk_fail_reads_after(UINT64_MAX);
                bool failed = disk_io_error_seen() || io_seen;
                fatvol::detach();
                if (!failed) {
                    EXPECT_EQ(r, c.success);
                    break;
                }
                EXPECT_NE(r, c.success);
                if (image_bytes(img.path, touched) == base_bytes) continue;
                auto now = files_of(img.path);
                for (const auto& [path, data] : original) {
                    if (path == c.target) continue;
                    auto it = now.find(path);
                    ASSERT_TRUE(it != now.end()) << path << " is gone";
                    EXPECT_TRUE(it->second == data) << path << " changed";
                }
                ASSERT_LT(n, 500u) << "the operation never completed";
            }
        }
        unlink(base.c_str());
    }
}
