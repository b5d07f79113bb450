// The volume check's shared parts: the run (findings, sector reads, the
// path being checked), the cluster-ownership map, the table reader and chain
// follower, the folder cursor and the name sets of duplicate searches. The
// kinds' own checks (fat/check.cpp, exfat/check.cpp) decode their boot
// sectors and entries themselves and read only through disk_read.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/fs.h"
#include "disk/core.h"

// One run of fs_check on a disk.
class CheckRun {
public:
    CheckRun(u8 disk, FsCheckFinding callback, void* context) : disk(disk), callback(callback), context(context) {}

    const u8 disk;
    u32 findings = 0;
    // Findings are passed on only while this is set: a second walk that
    // looks for the first owners of shared clusters says nothing.
    bool speaking = true;
    // The path of the entry being checked, "/" for the root ("" until the
    // walk starts).
    std::string path;

    // Reports a finding at a path (nullptr: the volume).
    void report(u8 kind, const char* at, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // The same at the current path.
    void report_here(u8 kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Reads count sectors; a failure is reported (once per run of failing
    // sectors at one place) and the buffer zeroed. LBAs past 2^32 cannot be
    // reached and fail too.
    bool read(void* buffer, u64 lba, u32 count);

    // Appends a name to path; returns the length to cut back to.
    size_t push_name(const std::string& name);
    void pop_name(size_t length) { path.resize(length); }

private:
    FsCheckFinding callback;
    void* context;
    void emit(u8 kind, const char* at, const char* text);
};

// One bit per cluster of the heap: owned by something already walked.
class OwnershipMap {
public:
    // False when the memory cannot be had.
    bool init(u32 clusters);
    void clear();
    bool owned(u32 cluster) const { return (bits[(cluster - 2) >> 6] >> ((cluster - 2) & 63)) & 1; }
    void own(u32 cluster) { bits[(cluster - 2) >> 6] |= 1ull << ((cluster - 2) & 63); }
    void release(u32 cluster) { bits[(cluster - 2) >> 6] &= ~(1ull << ((cluster - 2) & 63)); }
    u32 clusters() const { return count; }

private:
    std::unique_ptr<u64[]> bits;
    u32 count = 0;
};

// What one table entry says of the cluster after it.
enum LinkKind : u8 { LINK_NEXT, LINK_END, LINK_FREE, LINK_BAD, LINK_OUTSIDE };

// Reads entries of one copy of a FAT (12-, 16- or 32-bit entries) through a
// window of sectors, and classifies them as the volume's kind does.
class TableReader {
public:
    enum Width : u8 { FAT16_ENTRIES, FAT32_ENTRIES, EXFAT_ENTRIES, FAT12_ENTRIES };
    void init(CheckRun* run, u64 first_lba, u32 sectors, Width width, u32 clusters);
    // The value of a cluster's entry (a FAT32 entry's top four bits
    // dropped); false when its sector (either, for a FAT12 entry that
    // straddles two) cannot be read.
    bool value(u32 cluster, u32& out);
    LinkKind classify(u32 value) const;
    bool in_heap(u32 cluster) const { return cluster >= 2 && cluster - 2 < clusters; }
    // Bits of one entry.
    u32 entry_bits() const { return width == FAT12_ENTRIES ? 12 : width == FAT16_ENTRIES ? 16 : 32; }
    u32 heap_clusters() const { return clusters; }

private:
    static constexpr u32 WINDOW_SECTORS = 64;
    CheckRun* run = nullptr;
    u64 first = 0;
    u32 sectors = 0;
    Width width = FAT32_ENTRIES;
    u32 clusters = 0;
    u64 window_first = 0;
    u32 window_count = 0;
    u8 window[WINDOW_SECTORS * SECTOR_BYTES];
};

// How a chain walk ended.
enum ChainEnd : u8 {
    CHAIN_ENDED,       // at an end-of-chain value
    CHAIN_FREE,        // a link leads to a free cluster
    CHAIN_BAD,         // a link leads to a cluster marked bad
    CHAIN_OUTSIDE,     // a link holds a value outside the heap
    CHAIN_LOOPS,       // a link leads back into the chain itself
    CHAIN_SHARED,      // a link (or the first cluster) leads to a cluster another chain owns
    CHAIN_UNREADABLE,  // a table sector could not be read
};
struct ChainWalk {
    u32 clusters = 0;  // clusters the walk took as the chain's own
    ChainEnd end = CHAIN_ENDED;
    u32 at = 0;        // the cluster the last link was read from
    u32 value = 0;     // the value that ended the walk (the shared or looping cluster, ...)
};

// A cluster two chains share, and the paths of both owners.
struct SharedCluster {
    u32 cluster;
    std::string second;  // the owner that met it owned already
    std::string first;   // found by the second walk
};

// What a kind's check keeps for the whole run: ownership and shared clusters.
struct CheckState {
    CheckRun* run = nullptr;
    OwnershipMap owned;
    std::vector<SharedCluster> shared;
    // The second walk only looks for the owners of shared clusters.
    bool finding_owners = false;
    // exFAT: what the allocation bitmap marks in use. Claims count the
    // clusters it marks free (reset by the caller per entry).
    const OwnershipMap* allocated = nullptr;
    u32 unallocated = 0;
    u32 first_unallocated = 0;

    // Takes a cluster as the current path's: false when something owns it
    // already (recorded as shared, unless the walk is finding owners).
    bool claim(u32 cluster);
    // Follows a FAT chain from first, claiming its clusters, until it ends
    // or meets a problem.
    ChainWalk follow(TableReader& table, u32 first);
    // Claims count clusters from first (a contiguous run); the clusters
    // claimed before one that is owned already.
    u32 claim_run(u32 first, u32 count);
    // The sentence for how a chain walk ended (CHAIN_ENDED: nullptr).
    std::string chain_problem(const ChainWalk& w) const;
    // Reports every shared cluster with both owners (after the second walk).
    void report_shared();
    // Reports clusters in use that nothing owns.
    void report_lost(u32 lost, u32 first_lost);
};

// Up to this many shared clusters are named with both owners.
constexpr size_t SHARED_NAMED_MAX = 64;

// A place in a folder: a fixed region (FAT16's root), a contiguous run of
// clusters (exFAT NoFatChain) or a chain of `clusters` clusters that the
// owner's walk found sound.
struct CheckCursor {
    u64 region_lba = 0;       // fixed region: first sector
    u32 region_sectors = 0;   // fixed region: sectors; 0 for a folder in clusters
    u32 first = 0;            // first cluster
    u32 clusters = 0;         // clusters the folder may be read over
    bool contiguous = false;
    u32 cluster = 0;          // current cluster
    u32 index = 0;            // its index in the folder
    u32 sector = 0;           // sector within the cluster (or the region)
    u32 slot = 0;             // next slot within the sector
    u64 slot_number = 0;      // slots passed since the folder's start
};

// Reads a folder slot by slot.
class FolderReader {
public:
    // heap_lba: the first sector of cluster 2; cluster_sectors: its size.
    void init(CheckRun* run, TableReader* table, u64 heap_lba, u32 cluster_sectors);
    // The next 32-byte slot, or nullptr past the folder's last one. The
    // pointer lives until the next call.
    const u8* next(CheckCursor& c);

private:
    bool load(const CheckCursor& c);
    CheckRun* run = nullptr;
    TableReader* table = nullptr;
    u64 heap_lba = 0;
    u32 cluster_sectors = 0;
    u64 loaded = ~0ull;
    bool loaded_ok = false;
    u8 buffer[SECTOR_BYTES];
};

// Name keys of one folder, for its duplicate search. A damaged exFAT folder
// may claim the whole heap; past KEYS_MAX names the search stops, so that
// its memory stays bounded.
class NameSet {
public:
    static constexpr size_t KEYS_MAX = 1u << 20;
    // False when the key was there already.
    bool add(u64 key) { return keys.size() >= KEYS_MAX || keys.insert(key).second; }
    void clear() { std::unordered_set<u64>().swap(keys); }

private:
    std::unordered_set<u64> keys;
};

// A 64-bit key of a text of units (FNV-1a), tagged so that keys of
// different domains never meet.
u64 name_key(const u16* units, u32 length, u8 tag);

// Library text (length units) as UTF-8, for paths and findings.
std::string check_utf8(const u16* units, u32 length);

// The kinds' checks, on a volume whose boot sector (at part_start) has been
// read: FS_OK, or FS_FAILED when memory for the cluster map cannot be had.
u8 fat_check(CheckRun& run, const u8* boot, u32 part_start);
u8 exfat_check(CheckRun& run, const u8* boot, u32 part_start);
