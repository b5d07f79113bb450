// The volume check: the File API's entry, and the parts both kinds' checks
// share (findings, reads, the ownership map, chains, folder cursors).
#include "api/check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "names/names.h"

// ---------------------------------------------------------------------------
// The run

void CheckRun::emit(u8 kind, const char* at, const char* text) {
    // Each finding that reaches here is counted, whether or not a callback was given. report and
    // report_here return before calling this while speaking is clear, so a silent walk adds
    // nothing to findings.
    findings++;
    if (speaking && callback) callback(context, at, text, kind);
}

void CheckRun::report(u8 kind, const char* at, const char* format, ...) {
    // Returning before vsnprintf spares the formatting on a silent walk. A longer message is cut
    // to fit the 512-byte buffer and still ends in a terminator.
    if (!speaking) return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    emit(kind, at, text);
}

void CheckRun::report_here(u8 kind, const char* format, ...) {
    if (!speaking) return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // An empty path, before the walk has pushed any name, is passed as nullptr, so the finding is
    // placed on the volume.
    emit(kind, path.empty() ? nullptr : path.c_str(), text);
}

bool CheckRun::read(void* buffer, u64 lba, u32 count) {
    // The sum is tested so that every sector of the run has an LBA that disk_read's 32-bit
    // argument can hold. For example, lba 0xFFFFFFFF with count 2 gives 0x100000001 and fails here
    // without any transfer. disk_read signals success with 0.
    if (lba + count <= 0x100000000ull && disk_read(buffer, (u32)lba, disk, count) == 0) return true;
    // On any failure the whole buffer is zeroed, so callers that carry on decode zeros rather than
    // bytes left from an earlier read.
    memset(buffer, 0, (size_t)count * SECTOR_BYTES);
    if (count == 1)
        report_here(FS_CHECK_UNREADABLE, "sector %llu cannot be read", (unsigned long long)lba);
    else
        report_here(FS_CHECK_UNREADABLE, "sectors %llu to %llu cannot all be read", (unsigned long long)lba,
                    (unsigned long long)(lba + count - 1));
    // One failure is reported per call, naming either the one sector or the first and last of the
    // run.
    return false;
}

size_t CheckRun::push_name(const std::string& name) {
    // The length before the append is returned, so pop_name restores the path exactly. A slash is
    // added only when the path does not already end in one: "" with "A" gives "/A", "/" with "A"
    // gives "/A", and "/A" with "B" gives "/A/B".
    size_t length = path.size();
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return length;
}

// ---------------------------------------------------------------------------
// Ownership

bool OwnershipMap::init(u32 clusters) {
    count = clusters;
    // One word per 64 clusters, rounded up, plus one more: 64 clusters take 2 words and 65 take 3.
    // clear derives the same count from count, so the two must agree.
    size_t words = ((size_t)clusters + 63) / 64 + 1;
    // With nothrow a failed allocation leaves bits null instead of throwing, and init returns
    // false.
    bits.reset(new (std::nothrow) u64[words]);
    if (!bits) return false;
    clear();
    return true;
}

void OwnershipMap::clear() { memset(bits.get(), 0, (((size_t)count + 63) / 64 + 1) * sizeof(u64)); }

// ---------------------------------------------------------------------------
// Tables

void TableReader::init(CheckRun* r, u64 first_lba, u32 table_sectors, Width w, u32 heap_clusters) {
    run = r;
    first = first_lba;
    sectors = table_sectors;
    width = w;
    clusters = heap_clusters;
    window_count = 0;
}

bool TableReader::value(u32 cluster, u32& out) {
    // The entry's first byte is cluster times bits per entry, divided by 8. For FAT12, cluster 2
    // starts at byte 3 and cluster 3 at byte 4 (36 bits), so byte 4 is shared between them.
    u64 byte = (u64)cluster * entry_bits() / 8;
    // A FAT12 entry takes two bytes, which may lie in two sectors.
    u32 bytes = width == FAT12_ENTRIES ? 2 : entry_bits() / 8;
    // last differs from sector only when the entry's bytes cross a sector boundary, as a FAT12
    // entry starting at a sector's last byte does.
    u64 sector = byte / SECTOR_BYTES, last = (byte + bytes - 1) / SECTOR_BYTES;
    // An entry past the table's sectors is answered as unreadable, with no read and no finding.
    if (last >= sectors) return false;
    // The window is refilled when it is empty or when the entry's bytes do not lie wholly inside
    // it. Neighbouring entries then cost no further reads.
    if (window_count == 0 || sector < window_first || last >= window_first + window_count) {
        u32 n = sectors - sector < WINDOW_SECTORS ? (u32)(sectors - sector) : WINDOW_SECTORS;
        u32 span = (u32)(last - sector + 1);
        window_first = sector;
        // window_count stays zero until a read succeeds, so a failed refill leaves the window
        // empty and the next call tries again.
        window_count = 0;
        // A window that cannot be read whole is read sector by sector, so
        // that one bad sector costs its own entries only.
        if (!run->read(window, first + sector, n)) {
            // The second read covers only the one or two sectors this entry needs. When it fails
            // too, the entry is unreadable.
            bool ok = run->read(window, first + sector, span);
            if (!ok) return false;
            n = span;
        }
        window_count = n;
    }
    const u8* p = window + (sector - window_first) * SECTOR_BYTES + byte % SECTOR_BYTES;
    switch (width) {
        // Odd FAT12 clusters take the high 12 bits of the two bytes and even ones the low 12. With
        // the bytes read as 0x1234, an even cluster gets 0x234 and an odd one 0x123.
        case FAT12_ENTRIES: out = cluster & 1 ? get_u16(p) >> 4 : get_u16(p) & 0xFFF; break;
        case FAT16_ENTRIES: out = get_u16(p); break;
        case FAT32_ENTRIES: out = get_u32(p) & 0x0FFFFFFF; break;
        case EXFAT_ENTRIES: out = get_u32(p); break;
    }
    return true;
}

LinkKind TableReader::classify(u32 v) const {
    // The marker values are tested before the heap range, so end, bad and free markers are never
    // taken as links. Any other value is a link only when it names a heap cluster. FAT16's 1, a
    // number past the last cluster, or exFAT's 0 is LINK_OUTSIDE.
    switch (width) {
        case FAT12_ENTRIES:
            if (v == 0) return LINK_FREE;
            if (v >= 0xFF8) return LINK_END;
            if (v == 0xFF7) return LINK_BAD;
            break;
        case FAT16_ENTRIES:
            if (v == 0) return LINK_FREE;
            if (v >= 0xFFF8) return LINK_END;
            if (v == 0xFFF7) return LINK_BAD;
            break;
        case FAT32_ENTRIES:
            if (v == 0) return LINK_FREE;
            if (v >= 0x0FFFFFF8) return LINK_END;
            if (v == 0x0FFFFFF7) return LINK_BAD;
            break;
        case EXFAT_ENTRIES:
            // exFAT keeps free space in its bitmap: a 0 in a chain is no link.
            if (v == 0xFFFFFFFF) return LINK_END;
            if (v == 0xFFFFFFF7) return LINK_BAD;
            break;
    }
    return in_heap(v) ? LINK_NEXT : LINK_OUTSIDE;
}

// ---------------------------------------------------------------------------
// Chains

bool CheckState::claim(u32 cluster) {
    // A cluster that is already owned is not taken again. On a speaking walk, the current path is
    // recorded as its second owner for report_shared. Past SHARED_NAMED_MAX records, the finding
    // is reported at once with this path only. The owner-finding walk records nothing here.
    if (owned.owned(cluster)) {
        if (!finding_owners && run->speaking) {
            if (shared.size() < SHARED_NAMED_MAX)
                shared.push_back({cluster, run->path, std::string()});
            else
                run->report_here(FS_CHECK_CROSS_LINK, "cluster %u belongs to another file or folder too",
                                 (unsigned)cluster);
        }
        return false;
    }
    owned.own(cluster);
    // With an exFAT bitmap given, each claimed cluster the bitmap marks free is counted. The first
    // such cluster since the caller's reset is kept for the finding.
    if (allocated && !allocated->owned(cluster)) {
        if (unallocated++ == 0) first_unallocated = cluster;
    }
    if (finding_owners) {
        // On the owner-finding walk, the path that first claims a recorded shared cluster is named
        // its first owner. Any later claim finds the cluster owned and returns early, so the name
        // is set once per pass.
        for (SharedCluster& s : shared)
            if (s.cluster == cluster && s.first.empty()) s.first = run->path;
    }
    return true;
}

ChainWalk CheckState::follow(TableReader& table, u32 first) {
    ChainWalk w;
    w.at = first;
    w.value = first;
    // A first cluster that is already owned ends the walk at once with no clusters taken; claim
    // has recorded or reported it.
    if (!claim(first)) {
        w.end = CHAIN_SHARED;
        return w;
    }
    // Each pass below claims a cluster no one owned. So even with a corrupt table, the walk ends
    // after at most as many passes as the heap has clusters.
    w.clusters = 1;
    for (u32 c = first;;) {
        u32 v;
        w.at = c;
        if (!table.value(c, v)) {
            w.end = CHAIN_UNREADABLE;
            return w;
        }
        w.value = v;
        switch (table.classify(v)) {
            case LINK_END: w.end = CHAIN_ENDED; return w;
            case LINK_FREE: w.end = CHAIN_FREE; return w;
            case LINK_BAD: w.end = CHAIN_BAD; return w;
            case LINK_OUTSIDE: w.end = CHAIN_OUTSIDE; return w;
            case LINK_NEXT: break;
        }
        if (owned.owned(v)) {
            // Back into the chain itself, or into another's.
            u32 k = first;
            // The chain is re-read from first through its w.clusters members to tell a loop from a
            // cross-link. For example, with 5→6→7 and 7 linking to 6, clusters is 3: k starts at
            // 5, is read on to 6, and matches on the second pass.
            for (u32 i = 0; i < w.clusters; i++) {
                if (k == v) {
                    w.end = CHAIN_LOOPS;
                    return w;
                }
                // A link is read only while another member follows, so the last member's link is
                // not read again. An unreadable link stops the search, and the meeting is then
                // taken as shared.
                if (i + 1 < w.clusters && !table.value(k, k)) break;
            }
            // This claim fails because v is owned, and so records the meeting as shared. A loop
            // returns before it and is reported only as CHAIN_LOOPS.
            claim(v);
            w.end = CHAIN_SHARED;
            return w;
        }
        claim(v);
        w.clusters++;
        c = v;
    }
}

u32 CheckState::claim_run(u32 first, u32 count) {
    // Claiming stops at the first owned cluster. From 10 with count 4 and cluster 12 owned, 10 and
    // 11 are claimed, 12 is recorded as shared, 13 is left alone, and 2 is returned.
    for (u32 i = 0; i < count; i++)
        if (!claim(first + i)) return i;
    return count;
}

std::string CheckState::chain_problem(const ChainWalk& w) const {
    char text[160];
    switch (w.end) {
        case CHAIN_ENDED:
        case CHAIN_SHARED: return std::string();
        case CHAIN_FREE:
            snprintf(text, sizeof text, "its chain runs into cluster %u, which is marked free", (unsigned)w.at);
            break;
        case CHAIN_BAD: snprintf(text, sizeof text, "its chain runs into cluster %u, which is marked bad", (unsigned)w.at); break;
        case CHAIN_OUTSIDE:
            snprintf(text, sizeof text, "its chain leaves the volume after cluster %u (link 0x%X)", (unsigned)w.at,
                     (unsigned)w.value);
            break;
        case CHAIN_LOOPS:
            snprintf(text, sizeof text, "its chain loops back from cluster %u to cluster %u", (unsigned)w.at,
                     (unsigned)w.value);
            break;
        case CHAIN_UNREADABLE:
            snprintf(text, sizeof text, "its chain cannot be followed past cluster %u", (unsigned)w.at);
            break;
    }
    return text;
}

void CheckState::report_shared() {
    for (const SharedCluster& s : shared) {
        // The finding is placed at the path that met the cluster owned; an empty path places it on
        // the volume.
        const char* at = s.second.empty() ? nullptr : s.second.c_str();
        // When the second walk named no first owner, or named the same path, only one owner is
        // given.
        if (s.first.empty() || s.first == s.second)
            run->report(FS_CHECK_CROSS_LINK, at, "cluster %u belongs to another file or folder too", (unsigned)s.cluster);
        else
            run->report(FS_CHECK_CROSS_LINK, at, "shares cluster %u with %s", (unsigned)s.cluster, s.first.c_str());
    }
}

void CheckState::report_lost(u32 lost, u32 first_lost) {
    if (lost == 0) return;
    // One lost cluster gives "1 cluster is allocated ...", and three give "3 clusters are
    // allocated ...".
    run->report(FS_CHECK_LOST, nullptr,
                "%u cluster%s allocated but owned by no file or folder (the first: cluster %u)", (unsigned)lost,
                lost == 1 ? " is" : "s are", (unsigned)first_lost);
}

// ---------------------------------------------------------------------------
// Folders

void FolderReader::init(CheckRun* r, TableReader* t, u64 heap, u32 sectors_per_cluster) {
    run = r;
    table = t;
    heap_lba = heap;
    cluster_sectors = sectors_per_cluster;
    // No LBA that read can reach equals ~0, since read refuses any at or past 2^32. So the first
    // call to next always loads a sector.
    loaded = ~0ull;
}

const u8* FolderReader::next(CheckCursor& c) {
    constexpr u32 SLOTS = SECTOR_BYTES / 32;
    for (;;) {
        // A fixed region ends after its sectors. A folder in clusters ends after its clusters-th
        // cluster.
        if (c.region_sectors ? c.sector >= c.region_sectors : c.index >= c.clusters) return nullptr;
        // Past the sector's last slot, the cursor moves to the next sector. In a folder of
        // clusters, past the cluster's last sector, it moves to the next cluster: the next number
        // for a contiguous run, or the table's link otherwise.
        if (c.slot >= SLOTS) {
            c.slot = 0;
            c.sector++;
            if (!c.region_sectors && c.sector == cluster_sectors) {
                c.sector = 0;
                c.index++;
                if (c.index >= c.clusters) return nullptr;
                if (c.contiguous) {
                    c.cluster++;
                } else {
                    u32 v;
                    // The owner's walk found these links sound.
                    if (!table->value(c.cluster, v) || table->classify(v) != LINK_NEXT) {
                        // Setting index to clusters makes this call and every later one report the
                        // folder's end.
                        c.index = c.clusters;
                        return nullptr;
                    }
                    c.cluster = v;
                }
            }
            continue;
        }
        // A region's sectors count from region_lba, and a cluster's from heap_lba, since cluster 2
        // is the heap's first. For example, cluster 5 with 8 sectors per cluster, sector 3 and
        // heap_lba 1000 gives 1000 + 24 + 3 = 1027.
        u64 lba = c.region_sectors ? c.region_lba + c.sector
                                   : heap_lba + (u64)(c.cluster - 2) * cluster_sectors + c.sector;
        // A sector is read only when it differs from the one buffered. The slots of one sector
        // share one read, and a failing sector is reported once however many slots it holds.
        if (lba != loaded) {
            loaded = lba;
            loaded_ok = run->read(buffer, lba, 1);
        }
        if (!loaded_ok) {
            // An unreadable sector's slots are skipped by moving slot past the last one. They are
            // not counted in slot_number.
            c.slot = SLOTS;
            continue;
        }
        const u8* e = buffer + c.slot * 32;
        c.slot++;
        c.slot_number++;
        return e;
    }
}

// ---------------------------------------------------------------------------
// Names

u64 name_key(const u16* units, u32 length, u8 tag) {
    // Each unit is fed low byte then high byte, so the key depends on all 16 bits. The tag is
    // folded into the starting value, so one text under two tags starts from two different states.
    u64 h = 0xcbf29ce484222325ull ^ tag;
    for (u32 i = 0; i < length; i++) {
        h = (h ^ (units[i] & 0xFF)) * 0x100000001b3ull;
        h = (h ^ (units[i] >> 8)) * 0x100000001b3ull;
    }
    return h;
}

std::string check_utf8(const u16* units, u32 length) {
    // The units are copied and terminated, because utf16_to_utf8 reads a terminated text and the
    // caller's units need not end in 0.
    std::vector<u16> text(units, units + length);
    text.push_back(0);
    // Three bytes per unit suffice: a single unit encodes to at most 3 UTF-8 bytes and a surrogate
    // pair to 4, plus one for the terminator. A text that cannot be converted yields an empty
    // string.
    std::vector<char> out((size_t)length * 3 + 1);
    if (utf16_to_utf8(text.data(), out.data(), (u32)out.size()) < 0) return std::string();
    return std::string(out.data());
}

// ---------------------------------------------------------------------------
// The File API's entry

namespace {

const char* const KIND_NAMES[] = {
    "unknown",    "layout",      "dirty",     "fat_copies", "size",      "chain",     "cross_link", "lost",
    "free_count", "folder_loop", "name",      "duplicate",  "long_name", "entry_set", "upcase",     "entry",
    "unreadable",
};

}  // namespace

extern "C" {

const char* fs_check_kind_name(uint8_t kind) {
    // Any kind past the table's end gets the name at index 0.
    return kind < sizeof KIND_NAMES / sizeof KIND_NAMES[0] ? KIND_NAMES[kind] : KIND_NAMES[0];
}

uint8_t fs_check(uint8_t letter, FsCheckFinding report, void* context, uint32_t* findings) {
    if (findings) *findings = 0;
    u8 d = letter_disk_id(letter);
    // A disk id out of range, or a medium of zero sectors, has nothing to check.
    if (d >= MAX_DISKS || disk_sector_count(d) == 0) return FS_NO_VOLUME;
    // Transfer errors are cleared before and after the run. The failed reads it meets are reported
    // as findings, and none stays recorded for the next operation's io_checked.
    disk_clear_io_error();
    CheckRun run(d, report, context);
    u8 boot[SECTOR_BYTES];
    u8 result = FS_OK;
    u32 part_start = 0;
    // An unreadable boot sector is a finding, not a failed call, so the result stays FS_OK.
    if (!run.read(boot, 0, 1)) {
        run.report(FS_CHECK_LAYOUT, nullptr, "the boot sector cannot be read");
    } else {
        // Sector 0 may be a partition table, as mounting reads it.
        if ((boot[446] == 0x00 || boot[446] == 0x80) && !disk_is_volume_boot(boot) && get_u32(boot + 454) != 0) {
            // Byte 446 is the status of the MBR's first partition entry and 454 its starting LBA.
            // The volume is read from that start when the status is 0x00 or 0x80, the sector is no
            // volume boot sector, and the start is nonzero.
            part_start = get_u32(boot + 454);
            if (!run.read(boot, part_start, 1)) {
                run.report(FS_CHECK_LAYOUT, nullptr, "the boot sector cannot be read");
                if (findings) *findings = run.findings;
                // A partition whose boot sector cannot be read ends the check with that one
                // finding and FS_OK.
                return FS_OK;
            }
        }
        // The name at byte 3 selects exFAT. Every other boot sector goes to the FAT check, which
        // judges it itself.
        if (memcmp(boot + 3, "EXFAT   ", 8) == 0)
            result = exfat_check(run, boot, part_start);
        else
            result = fat_check(run, boot, part_start);
    }
    disk_clear_io_error();
    if (findings) *findings = run.findings;
    return result;
}

}  // extern "C"
