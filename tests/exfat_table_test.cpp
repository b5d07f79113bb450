// The exFAT FAT layer: linking runs, following and measuring chains, the
// cluster walk over contiguous and chained files (also files another
// implementation wrote, checked against sleuthkit), and freeing files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "tests/exfat_volume.h"

using namespace fixture;

namespace {

// A small volume formatted by the library: 3,122 clusters of 32 KiB.
constexpr u32 SECTORS = 200000;
constexpr u32 CLUSTER_BYTES = 32768;

struct SmallVolume : Image {
    bool ok = false;
    SmallVolume() : Image("table", (uint64_t)SECTORS * 512) {
        ok = exvol::library_format(path, SECTORS) == FS_OK && attach_and_mount(path);
    }
    // Raw FAT entry, read from the medium.
    u32 entry(u32 cluster) {
        u8 s[512];
        EXPECT_EQ(disk_read(s, vol().layout.fat_start + cluster / 128, 0, 1), FS_OK);
        return get_u32(s + cluster % 128 * 4);
    }
    void set_entry(u32 cluster, u32 value) {
        u8 s[512];
        ASSERT_EQ(disk_read(s, vol().layout.fat_start + cluster / 128, 0, 1), FS_OK);
        put_u32(s + cluster % 128 * 4, value);
        ASSERT_EQ(disk_write(s, vol().layout.fat_start + cluster / 128, 0, 1), FS_OK);
    }
    // Links and marks a chain of clusters in the given order.
    void chain(std::initializer_list<u32> clusters) {
        std::vector<u32> c(clusters);
        for (size_t i = 0; i < c.size(); i++) {
            ASSERT_EQ(exfat_mark_clusters(vol(), c[i], c[i], c[i]), FS_OK);
            ASSERT_EQ(exfat_link_run(vol(), i ? c[i - 1] : c[i], c[i], c[i]), FS_OK);
        }
    }
};

struct ClusterRun {
    u32 first, count;
    bool operator==(const ClusterRun& o) const { return first == o.first && count == o.count; }
};

std::ostream& operator<<(std::ostream& os, const ClusterRun& r) { return os << "(" << r.first << "," << r.count << ")"; }

std::vector<ClusterRun> walk(u32 first, u32 clusters, u8 contiguous, u32 max, bool* damaged = nullptr) {
    ExfatClusterWalk w;
    exfat_walk_begin(vol(), w, first, clusters, contiguous);
    std::vector<ClusterRun> runs;
    u32 f, n;
    while (exfat_walk_run(w, max, f, n)) runs.push_back({f, n});
    if (damaged) *damaged = w.damaged;
    return runs;
}

}  // namespace

TEST(ExfatTable, LinkRunWritesConsecutiveLinksAcrossFatSectors) {
    SmallVolume v;
    ASSERT_TRUE(v.ok);
    // Entries 127 and 128 lie in different FAT sectors.
    ASSERT_EQ(exfat_link_run(vol(), 100, 126, 130), FS_OK);
    EXPECT_EQ(v.entry(100), 126u);
    for (u32 k = 126; k < 130; k++) EXPECT_EQ(v.entry(k), k + 1) << k;
    EXPECT_EQ(v.entry(130), END_OF_CHAIN);
    EXPECT_EQ(v.entry(131), 0u);

    // Link-from equal to first and last: only the end mark.
    ASSERT_EQ(exfat_link_run(vol(), 200, 200, 200), FS_OK);
    EXPECT_EQ(v.entry(199), 0u);
    EXPECT_EQ(v.entry(200), END_OF_CHAIN);
    EXPECT_EQ(v.entry(201), 0u);

    // Clusters outside the heap, or a reversed run, write nothing.
    auto fat = [&]() { return exvol::read_bytes(v.path, 128 * 512, 25 * 512); };
    std::vector<uint8_t> before = fat();
    for (auto [from, first, last] : {std::tuple<u32, u32, u32>{1, 300, 301}, {300, 0, 301}, {300, 302, 301},
                                     {300, 3122, 3124}, {3124, 300, 300}})
        EXPECT_EQ(exfat_link_run(vol(), from, first, last), FS_FAILED) << from << " " << first << " " << last;
    EXPECT_TRUE(fat() == before);
}

TEST(ExfatTable, ChainStepRunAndNextCluster) {
    SmallVolume v;
    ASSERT_TRUE(v.ok);
    ASSERT_EQ(exfat_link_run(vol(), 126, 126, 130), FS_OK);

    u32 previous = 7;
    EXPECT_EQ(exfat_chain_step(vol(), 126, 0, previous), 126u);
    EXPECT_EQ(previous, 7u);
    EXPECT_EQ(exfat_chain_step(vol(), 126, 3, previous), 129u);
    EXPECT_EQ(previous, 128u);
    // Past the end: the end mark comes back and the walk stops there.
    EXPECT_EQ(exfat_chain_step(vol(), 126, 50, previous), END_OF_CHAIN);
    EXPECT_EQ(previous, 130u);
    // A loop ends after as many steps as the heap has clusters.
    v.set_entry(130, 126);
    EXPECT_EQ(exfat_chain_step(vol(), 126, 0xFFFFFFFF, previous), END_OF_CHAIN);
    v.set_entry(130, END_OF_CHAIN);

    u32 n = 10, next = 0;
    EXPECT_EQ(exfat_chain_run(vol(), 126, n, next), 130u);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(next, END_OF_CHAIN);
    n = 2;
    EXPECT_EQ(exfat_chain_run(vol(), 126, n, next), 127u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(next, 128u);
    n = 4;
    EXPECT_EQ(exfat_chain_run(vol(), 0, n, next), 0u);
    EXPECT_EQ(n, 0u);
    // The run stops at the heap's last cluster whatever the FAT holds.
    v.set_entry(3122, 3123);
    v.set_entry(3123, 3124);
    n = 5;
    EXPECT_EQ(exfat_chain_run(vol(), 3122, n, next), 3123u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(next, 3124u);

    // Only clusters marked in use lead on.
    EXPECT_EQ(exfat_next_cluster(vol(), 126), END_OF_CHAIN);
    ASSERT_EQ(exfat_mark_clusters(vol(), 126, 126, 127), FS_OK);
    EXPECT_EQ(exfat_next_cluster(vol(), 126), 127u);
    EXPECT_EQ(exfat_next_cluster(vol(), 3124), END_OF_CHAIN);
}

TEST(ExfatTable, WalkGivesRunsOfContiguousAndChainedFiles) {
    SmallVolume v;
    ASSERT_TRUE(v.ok);
    v.chain({20, 21, 22, 40, 41, 60});
    struct Case {
        const char* what;
        u32 first, clusters;
        u8 contiguous;
        u32 max;
        std::vector<ClusterRun> runs;
        bool damaged;
    } cases[] = {
        {"chain to its end", 20, WALK_TO_CHAIN_END, 0, 100, {{20, 3}, {40, 2}, {60, 1}}, false},
        {"chain in runs of two", 20, WALK_TO_CHAIN_END, 0, 2, {{20, 2}, {22, 1}, {40, 2}, {60, 1}}, false},
        {"chain cut by the size", 20, 4, 0, 100, {{20, 3}, {40, 1}}, false},
        {"chain shorter than the size", 20, 9, 0, 100, {{20, 3}, {40, 2}, {60, 1}}, false},
        {"contiguous", 100, 5, 1, 2, {{100, 2}, {102, 2}, {104, 1}}, false},
        {"contiguous past the heap", 3121, 5, 1, 100, {{3121, 3}}, true},
        {"no clusters", 0, 5, 0, 100, {}, false},
        {"first cluster outside the heap", 1, 5, 0, 100, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool damaged = false;
        EXPECT_EQ(walk(c.first, c.clusters, c.contiguous, c.max, &damaged), c.runs);
        EXPECT_EQ(damaged, c.damaged);
    }
    // A chain that leaves the heap, and one that loops.
    v.chain({80, 81});
    v.set_entry(81, 1);
    bool damaged = false;
    EXPECT_EQ(walk(80, WALK_TO_CHAIN_END, 0, 100, &damaged), (std::vector<ClusterRun>{{80, 2}}));
    EXPECT_TRUE(damaged);
    v.chain({90, 91});
    v.set_entry(91, 90);
    std::vector<ClusterRun> runs = walk(90, WALK_TO_CHAIN_END, 0, 100, &damaged);
    EXPECT_TRUE(damaged);
    u32 visited = 0;
    for (const ClusterRun& r : runs) visited += r.count;
    EXPECT_LE(visited, vol().layout.cluster_count);
}

TEST(ExfatTable, FreeingFilesReturnsTheirClustersOnly) {
    SmallVolume v;
    ASSERT_TRUE(v.ok);
    u32 free_at_start = 0;
    ASSERT_EQ(exfat_count_free_clusters(vol(), free_at_start), FS_OK);
    auto in_use = [](u32 c) { return exfat_cluster_in_use(vol(), c); };

    // Contiguous files: the clusters their size covers, and the first one
    // for an empty file.
    struct Contiguous {
        u32 size, clusters;
    } sizes[] = {{0, 1}, {1, 1}, {CLUSTER_BYTES, 1}, {CLUSTER_BYTES + 1, 2}, {3 * CLUSTER_BYTES, 3}};
    for (const Contiguous& s : sizes) {
        SCOPED_TRACE(s.size);
        ASSERT_EQ(exfat_mark_clusters(vol(), 100, 100, 105), FS_OK);
        vol().alloc.free_hint = 3000;
        EXPECT_EQ(exfat_free_file_clusters(vol(), 100, s.size, 1), FS_OK);
        for (u32 c = 100; c <= 105; c++) EXPECT_EQ(in_use(c), c >= 100 + s.clusters) << c;
        EXPECT_EQ(vol().alloc.free_hint, 100u);
        ASSERT_EQ(exfat_free_clusters(vol(), 100, 105), FS_OK);
    }

    // A chained file of three clusters 10 -> 11 -> 20: bits cleared, FAT
    // entries kept, hint lowered.
    v.chain({10, 11, 20});
    vol().alloc.free_hint = 3000;
    EXPECT_EQ(exfat_free_file_clusters(vol(), 10, 3 * CLUSTER_BYTES, 0), FS_OK);
    for (u32 c : {10u, 11u, 20u}) EXPECT_FALSE(in_use(c)) << c;
    EXPECT_EQ(v.entry(10), 11u);
    EXPECT_EQ(v.entry(11), 20u);
    EXPECT_EQ(v.entry(20), END_OF_CHAIN);
    EXPECT_EQ(vol().alloc.free_hint, 10u);

    // A folder (size 0) is freed to the end of its chain, in every run.
    v.chain({30, 31, 40, 50, 51, 60});
    EXPECT_EQ(exfat_free_file_clusters(vol(), 30, 0, 0), FS_OK);
    for (u32 c : {30u, 31u, 40u, 50u, 51u, 60u}) EXPECT_FALSE(in_use(c)) << c;

    // A chain that goes on past the size gives back one cluster more.
    v.chain({70, 71, 72, 73});
    EXPECT_EQ(exfat_free_file_clusters(vol(), 70, 2 * CLUSTER_BYTES, 0), FS_OK);
    for (u32 c : {70u, 71u, 72u}) EXPECT_FALSE(in_use(c)) << c;
    EXPECT_TRUE(in_use(73));
    ASSERT_EQ(exfat_free_clusters(vol(), 73, 73), FS_OK);

    // Damage: a chain leaving the heap, a loop, a contiguous file running
    // past the heap. What lies in the heap is freed, the result says so.
    v.chain({80, 81});
    v.set_entry(81, 1);
    EXPECT_EQ(exfat_free_file_clusters(vol(), 80, 5 * CLUSTER_BYTES, 0), FS_DAMAGED);
    EXPECT_FALSE(in_use(80));
    EXPECT_FALSE(in_use(81));
    v.chain({90, 91});
    v.set_entry(91, 90);
    EXPECT_EQ(exfat_free_file_clusters(vol(), 90, 0, 0), FS_DAMAGED);
    EXPECT_FALSE(in_use(90));
    ASSERT_EQ(exfat_mark_clusters(vol(), 3121, 3121, 3123), FS_OK);
    EXPECT_EQ(exfat_free_file_clusters(vol(), 3122, 3 * CLUSTER_BYTES, 1), FS_DAMAGED);
    EXPECT_TRUE(in_use(3121));
    EXPECT_FALSE(in_use(3122));
    EXPECT_FALSE(in_use(3123));
    ASSERT_EQ(exfat_free_clusters(vol(), 3121, 3121), FS_OK);
    // A range past the heap is refused whole.
    EXPECT_EQ(exfat_free_clusters(vol(), 3000, 3124), FS_FAILED);

    u32 free_now = 0;
    ASSERT_EQ(exfat_count_free_clusters(vol(), free_now), FS_OK);
    EXPECT_EQ(free_now, free_at_start);
    fixture::detach();
    EXPECT_EQ(exvol::dump(v.path).num("Free Clusters"), free_at_start);
    std::string report;
    EXPECT_TRUE(fsck_exfat_clean(v.path, &report)) << report;
}

namespace {

// Name, first cluster, NoFatChain and size of each file in the root folder,
// read from its entry sets.
struct RootFile {
    u32 first, size;
    bool contiguous;
};

std::map<std::string, RootFile> root_files(const std::string& img, const exvol::Dump& d) {
    std::map<std::string, RootFile> files;
    u64 spc = 1ull << d.num("Sector per Cluster bits");
    u64 root = d.num("Cluster Heap Offset (sector offset)") + (d.num("Root Cluster (cluster offset)") - 2) * spc;
    std::vector<uint8_t> folder = exvol::read_bytes(img, root * 512, spc * 512);
    const u8* e = folder.data();
    RootFile f{};
    std::string name;
    for (u32 i = 0; i < spc * 512 && e[i] != 0; i += 32) {
        const u8* x = e + i;
        if (x[0] == 0x85) {
            name.clear();
        } else if (x[0] == 0xC0) {
            f = {get_u32(x + 20), get_u32(x + 24), (x[1] & 2) != 0};
        } else if (x[0] == 0xC1) {
            for (u32 k = 2; k < 32; k += 2)
                if (x[k]) name += (char)x[k];
            files[name] = f;
        }
    }
    return files;
}

// The clusters sleuthkit lists for a file, in order.
std::vector<u32> sleuthkit_clusters(const std::string& img, const std::string& name, const exvol::Dump& d) {
    std::string listing;
    run("fls -f exfat " + sh(img), &listing);
    std::smatch m;
    if (!std::regex_search(listing, m, std::regex("(\\d+):\\s+" + name))) return {};
    std::string stat;
    run("istat -f exfat " + sh(img) + " " + m[1].str(), &stat);
    u64 spc = 1ull << d.num("Sector per Cluster bits");
    u64 heap = d.num("Cluster Heap Offset (sector offset)");
    std::vector<u32> clusters;
    std::istringstream in(stat.substr(stat.find("Sectors:") + 8));
    u64 sector;
    while (in >> sector) {
        if (sector < heap) continue;
        u32 c = (u32)((sector - heap) / spc + 2);
        if (clusters.empty() || clusters.back() != c) clusters.push_back(c);
    }
    return clusters;
}

}  // namespace

// Files that exfat-fuse wrote, one of them fragmented (a FAT chain) and two
// contiguous (NoFatChain): the walk finds the clusters sleuthkit lists, and
// freeing them clears exactly those bits.
TEST(ExfatTablePeers, WalkAndFreeFilesAnotherImplementationWrote) {
    if (!exvol::have_fuse_and_loop()) GTEST_SKIP() << "needs root, loop devices, /dev/fuse and exfat-fuse";
    Image img("peer-files", 64 << 20);
    ASSERT_TRUE(exvol::mkfs(img.path, 64 << 20, "-c 4K"));
    std::string dir = temp_path("peer-mnt"), dev, out;
    run("mkdir -p " + sh(dir));
    ASSERT_EQ(run("losetup -f --show " + sh(img.path), &dev), 0) << dev;
    dev.erase(dev.find_last_not_of("\n") + 1);
    bool mounted = run("mount.exfat-fuse " + sh(dev) + " " + sh(dir), &out) == 0;
    if (mounted) {
        auto put = [&](const char* name, size_t bytes, uint32_t seed, bool append) {
            std::vector<uint8_t> data = pattern(bytes, seed);
            FILE* f = fopen((dir + "/" + name).c_str(), append ? "ab" : "wb");
            if (f) {
                fwrite(data.data(), 1, data.size(), f);
                fclose(f);
            }
        };
        put("frag.bin", 20000, 1, false);
        put("solid.bin", 20000, 2, false);
        put("frag.bin", 20000, 3, true);
        put("small.bin", 9000, 4, false);
        run("umount " + sh(dir));
    }
    run("losetup -d " + sh(dev));
    run("rmdir " + sh(dir));
    ASSERT_TRUE(mounted) << out;

    exvol::Dump d = exvol::dump(img.path);
    std::map<std::string, RootFile> files = root_files(img.path, d);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_FALSE(files["frag.bin"].contiguous) << "the peer wrote no FAT chain to walk";
    ASSERT_TRUE(attach_and_mount(img.path));
    std::set<u32> freed;
    for (const auto& [name, f] : files) {
        SCOPED_TRACE(name);
        std::vector<u32> want = sleuthkit_clusters(img.path, name, d);
        ASSERT_FALSE(want.empty());
        std::vector<u32> got;
        for (const ClusterRun& r : walk(f.first, (f.size + 4095) / 4096, f.contiguous, 3))
            for (u32 c = r.first; c < r.first + r.count; c++) got.push_back(c);
        EXPECT_EQ(got, want);
        if (name != "solid.bin") {
            EXPECT_EQ(exfat_free_file_clusters(vol(), f.first, f.size, f.contiguous), FS_OK);
            freed.insert(want.begin(), want.end());
        }
    }
    fixture::detach();
    exvol::Dump after = exvol::dump(img.path);
    EXPECT_EQ(after.num("Free Clusters"), d.num("Free Clusters") + freed.size());
    std::vector<uint8_t> bits = exvol::raw_bitmap(img.path, after);
    for (u32 c : freed) EXPECT_FALSE(exvol::bit_of(bits, c)) << c;
    for (u32 c : sleuthkit_clusters(img.path, "solid.bin", d)) EXPECT_TRUE(exvol::bit_of(bits, c)) << c;
}
