// Power loss and failing media on every kind of volume: one scripted sequence
// of operations (create, write 3 MiB in pieces, close, rename, delete, make a
// folder, write into a folder that must grow, write a file beside an old one
// and replace the old one by it) meets a medium that stops taking writes, or
// stops reading, after N transfers, for every N. After each run the medium
// is whole again and a later mount must find: a volume that mounts, every
// file that was closed before the fault exactly as written, the replaced
// file old or new under its own name, lookups and walks that end, and a
// volume whose only findings are what an interruption may leave (clusters
// that nothing owns, the free count, the clean-shutdown mark, FAT copies
// the first of which is ahead), which fsck repairs without touching closed
// data.
//
// TRIFAT_FULL_POWER_CUT=1 tries every position (scripts/power-cut); by
// default a stride keeps the suite short.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "api/fs.h"
#include "disk/core.h"
#include "tests/exfat_volume.h"
#include "tests/fat_volume.h"
#include "tests/support.h"

using namespace fixture;

namespace {

struct Kind {
    const char* name;
    u8 fs_kind;
    u32 sectors;  // the library's format: FAT16 takes 32 KiB clusters, FAT32 65 MiB at least
};
const Kind KINDS[] = {
    {"FAT16", FS_KIND_FAT16, 262200},
    {"FAT32", FS_KIND_FAT32, 133200},
    {"exFAT", FS_KIND_EXFAT, 65536},
};

constexpr u32 BIG_BYTES = 3u << 20;
constexpr u32 PIECE = 200 * 1024;  // not a divisor of the handle's megabyte
constexpr int WALK_LIMIT = 100000;

const std::string KEEP = "C:\\keep.txt", DOOMED = "C:\\doomed.txt", BIG = "C:\\big.bin",
                  RENAMED = "C:\\big renamed.bin", NEWDIR = "C:\\NEWDIR", FULL = "C:\\FULL",
                  REPLACED = "C:\\replaced.txt", BESIDE = "C:\\~tf1_0.tmp";

const std::vector<uint8_t>& keep_data() {
    static const std::vector<uint8_t> d = pattern(7000, 1);
    return d;
}
const std::vector<uint8_t>& doomed_data() {
    static const std::vector<uint8_t> d = pattern(3000, 2);
    return d;
}
const std::vector<uint8_t>& big_data() {
    static const std::vector<uint8_t> d = pattern(BIG_BYTES, 3);
    return d;
}
const std::vector<uint8_t>& grows_data() {
    static const std::vector<uint8_t> d = pattern(1500, 4);
    return d;
}
const std::vector<uint8_t>& old_version() {
    static const std::vector<uint8_t> d = pattern(9000, 5);
    return d;
}
const std::vector<uint8_t>& new_version() {
    static const std::vector<uint8_t> d = pattern(70000, 6);
    return d;
}

// Reads a whole file; false when it cannot be opened or read.
bool read_all(const std::string& path, std::vector<uint8_t>& out) {
    out.clear();
    u8 h = fs_open(p(wide(path)));
    if (h >= 4) return false;
    uint8_t buffer[64 * 1024];
    bool ok = true;
    for (;;) {
        u32 n = fs_read(h, buffer, sizeof buffer);
        if (n == 0) break;
        if (n > sizeof buffer || out.size() > BIG_BYTES) {
            ok = false;
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    fs_release(h);
    return ok;
}

bool reads_back(const std::string& path, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> got;
    return read_all(path, got) && got == data;
}

// A file's presence, by opening it (served on every kind).
bool exists(const std::string& path) {
    u8 h = fs_open(p(wide(path)));
    if (h >= 4) return false;
    fs_release(h);
    return true;
}

// Creates a file and writes it whole (set-up, before any fault).
void put(const std::string& path, const std::vector<uint8_t>& data, bool create_served) {
    if (create_served) {
        ASSERT_EQ(fs_create_file(p(wide(path))), FS_OK) << path;
    } else {
        size_t cut = path.find_last_of('\\');
        ASSERT_EQ(exvol::make_file(path.substr(0, cut == 2 ? 3 : cut), path.substr(cut + 1)), FS_OK) << path;
    }
    if (data.empty()) return;
    u8 h = fs_open(p(wide(path)));
    ASSERT_LT(h, 4) << path;
    ASSERT_EQ(fs_write(h, data.data(), (u32)data.size()), data.size());
    ASSERT_EQ(fs_close(h), FS_OK);
}

// How far the sequence got: each flag is set when its operation reported
// success.
struct Progress {
    bool big_closed = false, renamed = false, deleted = false, folder_made = false,
         grows_closed = false, replaced = false;
    bool all_ok = true;  // every operation succeeded
};

// What the run knows of the volume's make: exFAT folder operations are
// served only by builds that have them; without them the sequence keeps to
// writing into files made beforehand.
struct Plan {
    bool paths_served;
    u32 fillers;        // files in FULL: its first cluster is full
    std::string grows;  // the file written last: in FULL, which must grow for it
};

// One operation of the sequence: a failed transfer is never a success.
bool step(u32 result, u32 success) {
    if (disk_io_error_seen()) {
        EXPECT_NE(result, success) << "success reported after a failed transfer";
    }
    return result == success;
}

// The scripted sequence; it goes on after a failure, as a caller would.
Progress run_sequence(const Plan& s) {
    Progress g;
    auto note = [&](bool ok) {
        g.all_ok = g.all_ok && ok;
        return ok;
    };
    if (s.paths_served) note(step(fs_create_file(p(wide(BIG))), FS_OK));
    u8 h = fs_open(p(wide(BIG)));
    if (h < 4) {
        bool wrote = true;
        for (u32 off = 0; off < BIG_BYTES; off += PIECE) {
            u32 n = std::min(PIECE, BIG_BYTES - off);
            wrote = step(fs_write(h, big_data().data() + off, n), n) && wrote;
        }
        bool closed = step(fs_close(h), FS_OK);
        g.big_closed = note(wrote && closed);
    } else {
        note(false);
    }
    if (s.paths_served) {
        g.renamed = note(step(fs_rename_file(p(wide(BIG)), p(wide("big renamed.bin"))), FS_OK));
        g.deleted = note(step(fs_delete_file(p(wide(DOOMED))), FS_OK));
        g.folder_made = note(step(fs_make_folder(p(wide(NEWDIR))), FS_OK));
        note(step(fs_create_file(p(wide(s.grows))), FS_OK));
    }
    h = fs_open(p(wide(s.grows)));
    if (h < 4) {
        bool wrote = step(fs_write(h, grows_data().data(), (u32)grows_data().size()), (u32)grows_data().size());
        bool closed = step(fs_close(h), FS_OK);
        g.grows_closed = note(wrote && closed);
    } else {
        note(false);
    }
    // The new version is written beside the old one and takes its place.
    bool beside = note(step(fs_create_file(p(wide(BESIDE))), FS_OK));
    h = fs_open(p(wide(BESIDE)));
    if (beside && h < 4) {
        const std::vector<uint8_t>& d = new_version();
        bool wrote = step(fs_write(h, d.data(), (u32)d.size()), (u32)d.size());
        bool closed = step(fs_close(h), FS_OK);
        if (note(wrote && closed)) g.replaced = note(step(fs_replace_file(p(wide(BESIDE)), p(wide(REPLACED))), FS_OK));
    } else {
        if (h < 4) fs_release(h);
        note(false);
    }
    return g;
}

// Walks the mounted volume; the number of entries, or -1 when the walk does
// not end.
int walk_count() {
    u16 name[300];
    u8 attr;
    for (int i = 0; i < WALK_LIMIT; i++) {
        u8 r = fs_read_dir(0, name, i == 0 ? 0 : 1, &attr);
        if (r != FS_OK && r != FS_PATH_TOO_LONG) return i;
    }
    return -1;
}

// Failed expectations of the running test so far.
int failures_so_far() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// What the runs of one kind and fault found.
struct Figures {
    int tried = 0, clean = 0, cut_findings_only = 0, old_version = 0, new_version = 0;
};

// The promise, checked on the mounted volume after a fault.
void check_volume(const Plan& s, const Progress& g, Figures* figures = nullptr) {
    ASSERT_EQ(vol().mounted, 1) << "the volume no longer mounts";
    // The file being replaced is its old or its new version under its own
    // name, the new one once the replacement reported success.
    bool was_old = reads_back(REPLACED, old_version()), is_new = reads_back(REPLACED, new_version());
    EXPECT_TRUE(was_old || is_new) << "the replaced file is neither its old nor its new version";
    if (g.replaced) {
        EXPECT_TRUE(is_new && !exists(BESIDE));
    }
    if (figures) {
        figures->old_version += was_old;
        figures->new_version += is_new;
    }
    EXPECT_TRUE(reads_back(KEEP, keep_data())) << "a file nobody touched changed";
    // The file being deleted is whole or gone.
    if (g.deleted) {
        EXPECT_FALSE(exists(DOOMED));
    } else if (exists(DOOMED)) {
        EXPECT_TRUE(reads_back(DOOMED, doomed_data()));
    } else {
        EXPECT_TRUE(s.paths_served) << "a file vanished";
    }
    if (g.big_closed) {
        // Closed: whole under one of its names, the new one once the rename
        // reported success.
        bool old_there = reads_back(BIG, big_data()), new_there = reads_back(RENAMED, big_data());
        EXPECT_TRUE(old_there || new_there) << "a closed file does not read back";
        if (g.renamed) {
            EXPECT_TRUE(new_there && !exists(BIG));
        }
    } else {
        // Being written: whatever it holds reads to its end.
        std::vector<uint8_t> got;
        read_all(BIG, got);
        EXPECT_LE(got.size(), BIG_BYTES);
    }
    if (g.folder_made) {
        EntryInfo info;
        EXPECT_EQ(fs_file_info(p(wide(NEWDIR)), 0, &info), FS_OK);
    }
    if (g.grows_closed) {
        EXPECT_TRUE(reads_back(s.grows, grows_data()));
    }
    for (u32 i = 0; i < s.fillers; i += 97)
        EXPECT_TRUE(exists(FULL + "\\F" + std::to_string(i))) << "a file of the full folder is gone";
    EXPECT_GE(walk_count(), 0) << "the walk does not end";
}

// fsck's findings, with numbers taken out, counted over the run.
using Tally = std::map<std::string, int>;

void tally_lines(const std::string& report, Tally& tally, bool fat) {
    size_t start = 0;
    int line_no = 0;
    std::vector<std::string> lines;
    while (start < report.size()) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        lines.push_back(report.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string& line : lines) {
        line_no++;
        // fsck.fat: the version line and the closing summary are not findings.
        if (fat && (line_no == 1 || line_no == (int)lines.size())) continue;
        if (!fat && (line.rfind("exfatprogs", 0) == 0 || line.find("/dev/") != std::string::npos ||
                     line.find("files") != std::string::npos || line.empty()))
            continue;
        std::string key = std::regex_replace(line, std::regex("[0-9]+"), "N");
        key = std::regex_replace(key, std::regex("/[^ ]*trifat-[^ ]*"), "IMG");
        if (!key.empty()) tally[key]++;
    }
}

// fsck -n on the image; when it is not clean, a repaired copy must come out
// clean with every closed file as it was.
void check_fsck(const Kind& k, const std::string& img, const Plan& s, const Progress& g, Tally& tally, Figures& f) {
    bool fat = k.fs_kind != FS_KIND_EXFAT;
    std::string findings;
    bool only_cut = only_cut_findings(img, !fat, &findings);
    EXPECT_TRUE(only_cut) << "findings an interruption must not leave:\n" << findings;
    f.cut_findings_only += only_cut;
    std::string report;
    bool ok = fat ? fsck_fat_clean(img, &report) : fsck_exfat_clean(img, &report);
    if (ok) {
        f.clean++;
        return;
    }
    tally_lines(report, tally, fat);
    Image repaired("power-loss-repaired");
    ASSERT_EQ(run("cp --sparse=always " + sh(img) + " " + sh(repaired.path)), 0);
    std::string fix;
    int rc = run((fat ? "fsck.fat -a -w " : "fsck.exfat -y ") + sh(repaired.path), &fix);
    EXPECT_LE(rc, 1) << "fsck could not repair the volume:\n" << report << fix;
    std::string after;
    EXPECT_TRUE(fat ? fsck_fat_clean(repaired.path, &after) : fsck_exfat_clean(repaired.path, &after))
        << "still not clean after repair:\n" << after;
    ASSERT_TRUE(attach_and_mount(repaired.path));
    check_volume(s, g);
    detach();
}

// The base volume: a file nobody touches, one to delete, and a folder whose
// first cluster is full (its next entry makes it grow).
Plan make_base(const Kind& k, const std::string& path) {
    Plan s{};
    make_sparse(path, (uint64_t)k.sectors * 512);
    EXPECT_EQ(disk_attach(0, path.c_str()), FS_OK);
    EXPECT_EQ(fs_format('C', k.fs_kind, k.sectors), FS_OK);
    fs_mount_all();
    EXPECT_EQ(vol().mounted, 1);
    // Every kind serves folders: a failure here must fail the test rather
    // than shorten the sequence.
    s.paths_served = fs_make_folder(p(wide(FULL))) == FS_OK;
    EXPECT_TRUE(s.paths_served) << "make folder failed on a new volume";
    s.grows = s.paths_served ? FULL + "\\GROWS.TXT" : "C:\\GROWS.TXT";
    u32 slots = vol().layout.sectors_per_cluster * 512 / 32;
    // FAT: one slot per 8.3 name after "." and ".."; exFAT: a set of three
    // entries per short name, five within each sector of 16 slots.
    if (s.paths_served) s.fillers = k.fs_kind == FS_KIND_EXFAT ? slots / 16 * 5 : slots - 2;
    put(KEEP, keep_data(), s.paths_served);
    put(DOOMED, doomed_data(), s.paths_served);
    put(REPLACED, old_version(), s.paths_served);
    for (u32 i = 0; i < s.fillers; i++) put(FULL + "\\F" + std::to_string(i), {}, true);
    if (!s.paths_served) {
        put(BIG, {}, false);
        put(s.grows, {}, false);
    }
    fs_mount_all();
    detach();
    return s;
}

u64 stride_from_env() {
    const char* full = getenv("TRIFAT_FULL_POWER_CUT");
    return full && *full && *full != '0' ? 1 : 7;
}

struct Fault {
    const char* name;
    void (*arm)(u64 n);
    void (*disarm)();
};
const Fault FAULTS[] = {
    {"power cut after N writes", [](u64 n) { disk_cut_power_after(n); }, [] { disk_cut_power_after(UINT64_MAX); }},
    {"reads fail after N reads", [](u64 n) { disk_fail_reads_after(n); },
     [] { disk_fail_reads_after(UINT64_MAX); }},
};

}  // namespace

// Every fault position of the sequence, for every kind and fault.
TEST(PowerLoss, SequenceKeepsClosedDataOnEveryKind) {
    SKIP_WITHOUT_PEERS();
    const u64 stride = stride_from_env();
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(k.name);
        Image base("power-loss-base");
        const Plan s = make_base(k, base.path);
        if (::testing::Test::HasFatalFailure()) return;
        // The sequence runs whole on the base; the volume is clean afterwards.
        {
            Image img("power-loss");
            ASSERT_EQ(run("cp --sparse=always " + sh(base.path) + " " + sh(img.path)), 0);
            ASSERT_TRUE(attach_and_mount(img.path));
            Progress g = run_sequence(s);
            EXPECT_TRUE(g.all_ok);
            fs_mount_all();
            check_volume(s, g);
            detach();
            std::string report;
            EXPECT_TRUE(k.fs_kind == FS_KIND_EXFAT ? fsck_exfat_clean(img.path, &report)
                                                   : fsck_fat_clean(img.path, &report))
                << report;
        }
        for (const Fault& f : FAULTS) {
            SCOPED_TRACE(f.name);
            Tally tally;
            Figures figures;
            int intact = 0;
            Image img("power-loss");
            for (u64 n = 0;; n += stride) {
                SCOPED_TRACE("transfers allowed: " + std::to_string(n));
                ASSERT_EQ(run("cp --sparse=always " + sh(base.path) + " " + sh(img.path)), 0);
                ASSERT_TRUE(attach_and_mount(img.path));
                f.arm(n);
                Progress g = run_sequence(s);
                f.disarm();
                figures.tried++;
                fs_mount_all();
                int failures = failures_so_far();
                check_volume(s, g, &figures);
                intact += failures_so_far() == failures;
                detach();
                check_fsck(k, img.path, s, g, tally, figures);
                if (::testing::Test::HasFatalFailure()) return;
                if (g.all_ok) break;
                ASSERT_LT(n, 100000u) << "the sequence never completed";
            }
            std::cout << "[ power loss ] " << k.name << ", " << f.name << ": " << figures.tried
                      << " positions (stride " << stride << "): every file as promised at " << intact
                      << ", the replaced file old at " << figures.old_version << " and new at " << figures.new_version
                      << ", nothing but what an interruption leaves at " << figures.cut_findings_only
                      << ", fsck clean at " << figures.clean << "\n";
            for (const auto& [finding, count] : tally) std::cout << "    " << count << " x " << finding << "\n";
        }
    }
}

// A folder that grows takes a cluster that held a deleted file's bytes. A
// power cut at any write of the create must never let those bytes be read
// as entries of the folder: the new cluster is cleared before it is linked.
TEST(PowerLoss, GrowingFolderNeverShowsOldBytes) {
    SKIP_WITHOUT_PEERS();
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(k.name);
        Image base("grow-base");
        make_sparse(base.path, (uint64_t)k.sectors * 512);
        ASSERT_EQ(disk_attach(0, base.path.c_str()), FS_OK);
        ASSERT_EQ(fs_format('C', k.fs_kind, k.sectors), FS_OK);
        fs_mount_all();
        if (fs_make_folder(p(wide(FULL))) != FS_OK) {
            // exFAT builds without folder operations: nothing to grow.
            detach();
            continue;
        }
        u32 slots = vol().layout.sectors_per_cluster * 512 / 32;
        // Sets of three entries lie five to a sector of 16 slots.
        u32 fillers = k.fs_kind == FS_KIND_EXFAT ? slots / 16 * 5 : slots - 2;
        for (u32 i = 0; i < fillers; i++) ASSERT_EQ(fs_create_file(p(wide(FULL + "\\F" + std::to_string(i)))), FS_OK);
        // Old bytes on the clusters the folder will take next: a file that
        // filled them is deleted.
        put("C:\\OLD.BIN", pattern(vol().layout.sectors_per_cluster * 512 * 4, 9), true);
        ASSERT_EQ(fs_delete_file(p(wide("C:\\OLD.BIN"))), FS_OK);
        detach();
        Image img("grow");
        for (u64 n = 0;; n++) {
            SCOPED_TRACE("writes allowed: " + std::to_string(n));
            ASSERT_EQ(run("cp --sparse=always " + sh(base.path) + " " + sh(img.path)), 0);
            ASSERT_TRUE(attach_and_mount(img.path));
            disk_cut_power_after(n);
            u8 r = fs_create_file(p(wide(FULL + "\\GROWS.TXT")));
            disk_cut_power_after(UINT64_MAX);
            fs_mount_all();
            // The folder lists its fillers and perhaps the new file, nothing else.
            ASSERT_EQ(fs_change_folder(p(wide(FULL)), 0), FS_OK);
            u16 name[300];
            EntryInfo info;
            u32 listed = 0;
            for (u8 first = 0; fs_list_current(name, first, &info) == FS_OK && listed < 10 * slots; first = 1) {
                std::string text = utf8(name);
                std::string last = text.substr(text.find_last_of('\\') + 1);
                bool expected = last == "GROWS.TXT" || (last[0] == 'F' && last.find_first_not_of("0123456789", 1) == std::string::npos);
                EXPECT_TRUE(expected) << "an entry made of old bytes: " << text;
                listed++;
            }
            EXPECT_GE(listed, fillers);
            detach();
            std::string report;
            bool clean = k.fs_kind == FS_KIND_EXFAT ? fsck_exfat_clean(img.path, &report) : fsck_fat_clean(img.path, &report);
            if (r == FS_OK) {
                EXPECT_TRUE(clean) << report;
                break;
            }
            EXPECT_EQ(report.find("Bad short file name"), std::string::npos) << report;
            ASSERT_LT(n, 100u) << "the create never completed";
        }
    }
}

// The host under the medium runs out of room (a small tmpfs holding a sparse
// image): real short writes from the operating system. Writing a file then
// fails with a code, never with success, and the files closed before read
// back whole.
TEST(PowerLoss, HostOutOfRoomIsReportedAndKeepsClosedFiles) {
    SKIP_WITHOUT_PEERS();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string dir = temp_path("full-host");
    ASSERT_EQ(run("mkdir -p " + sh(dir)), 0);
    if (run("mount -t tmpfs -o size=2m tmpfs " + sh(dir)) != 0) {
        run("rmdir " + sh(dir));
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    }
    struct Unmount {
        std::string dir;
        ~Unmount() { run("umount " + sh(dir) + " && rmdir " + sh(dir)); }
    } unmount{dir};
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(k.name);
        Image made("full-host-made");
        make_sparse(made.path, (uint64_t)k.sectors * 512);
        ASSERT_EQ(disk_attach(0, made.path.c_str()), FS_OK);
        ASSERT_EQ(fs_format('C', k.fs_kind, k.sectors), FS_OK);
        fs_mount_all();
        const bool create_served = fs_create_file(p(wide(KEEP))) == FS_OK;
        if (!create_served) {
            ASSERT_EQ(exvol::make_file("C:\\", "keep.txt"), FS_OK);
        }
        put(BIG, {}, create_served);
        u8 h = fs_open(p(wide(KEEP)));
        ASSERT_LT(h, 4);
        ASSERT_EQ(fs_write(h, keep_data().data(), (u32)keep_data().size()), keep_data().size());
        ASSERT_EQ(fs_close(h), FS_OK);
        detach();
        const std::string img = dir + "/volume.img";
        ASSERT_EQ(run("cp --sparse=always " + sh(made.path) + " " + sh(img)), 0);

        ASSERT_TRUE(attach_and_mount(img));
        h = fs_open(p(wide(BIG)));
        ASSERT_LT(h, 4);
        bool failed = false;
        for (u32 off = 0; off < BIG_BYTES && !failed; off += PIECE) {
            u32 n = std::min(PIECE, BIG_BYTES - off);
            u32 r = fs_write(h, big_data().data() + off, n);
            failed = r != n;
            if (failed) {
                EXPECT_EQ(r, (u32)FS_NO_ROOM);
            }
        }
        u8 closed = fs_close(h);
        if (!failed) {
            EXPECT_NE(closed, FS_OK) << "3 MiB written on 2 MiB of host room";
        }
        fs_mount_all();
        EXPECT_TRUE(reads_back(KEEP, keep_data()));
        std::vector<uint8_t> got;
        read_all(BIG, got);
        EXPECT_LT(got.size(), BIG_BYTES);
        detach();
        unlink(img.c_str());
    }
}
