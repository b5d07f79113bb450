// The exFAT side of the volume check: the boot region and its checksum, the
// allocation bitmap and the up-case table, and a walk of the whole tree that
// checks every entry set and claims every cluster run.
#include <cstring>
#include <memory>

#include "api/check.h"
#include "exfat/boot_sector.h"
#include "exfat/dir_entry.h"
#include "names/names.h"

namespace {

// Boot sector fields as exfat_check reads them, copied into ExfatCheck as its const L. Offsets are
// in sectors from part, the LBA of the boot sector, so absolute sectors are part plus an offset.
struct ExfatLayout {
    u32 part = 0;
    // VolumeLength in sectors, built from both 32-bit halves of its field.
    u64 length = 0;
    u32 fat_offset = 0;
    u32 fat_length = 0;
    u32 heap_offset = 0;
    u32 clusters = 0;
    u32 root = 0;
    // 1 << the cluster shift; the shift is at most 16 once accepted, so at most 65,536 sectors.
    u32 cluster_sectors = 0;
    // 1 or 2 once exfat_check has accepted it.
    u32 fats = 0;
    // VolumeFlags: bit 0 picks the second FAT and its bitmap when there are two; bit 1 is the
    // dirty mark.
    u16 flags = 0;
};

// Every set of a file holds at most 255 secondary entries.
constexpr u32 SET_ENTRIES_MAX = 256;
// The longest up-case table: one unit for each of the 65,536.
constexpr u32 UPCASE_BYTES_MAX = UPCASE_MAP_UNITS * 2;
// Volume label entry type; walk accepts it, like the bitmap and up-case entries, only in the root
// folder.
constexpr u8 TYPE_LABEL = 0x83;

// Rotates the sum right by one bit, then adds the byte: sum 0x0003 with byte 0x10 gives 0x8000 +
// 0x0001 + 0x10 = 0x8011. Used for the entry-set checksum and the name hash.
u16 rotate16(u16 sum, u8 byte) { return (u16)(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte); }
// The 32-bit form of the same step, for the boot region's checksum: sum 1 with byte 0 gives
// 0x80000000.
u32 rotate32(u32 sum, u8 byte) { return ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + byte; }

// Control units below 0x20 and the listed ASCII characters. Unit 0 is caught by the first test, so
// strchr never matches the string's terminator.
bool forbidden_unit(u16 u) { return u < 0x20 || (u < 0x80 && strchr("*?<>|\"/\\:", (char)u)); }

// A set as read from a folder: its entries one after another.
struct ExfatSetRead {
    // Room for the primary entry and the 255 secondary entries an 8-bit SecondaryCount allows.
    u8 bytes[SET_ENTRIES_MAX * EXFAT_ENTRY_BYTES];
    u32 count;  // entries read, the primary one included
    // The cursor's slot_number less one, taken just after the primary was read.
    u64 slot;   // slot of the primary entry
    const u8* entry(u32 i) const { return bytes + i * EXFAT_ENTRY_BYTES; }
};

// What a File set says, once decoded.
struct FileSet {
    // True only when the name entries give exactly as many units as the stream's name length.
    bool sound_shape;  // a Stream Extension and the name entries are there
    // One more unit than a name may hold, for the 0 decode writes after the name.
    u16 name[EXFAT_NAME_MAX_UNITS + 1];
    u32 name_length;
    bool folder;
    u8 stream_flags;
    // The stream's FirstCluster; 0 when it names none.
    u32 first;
    u64 length;
    // ValidDataLength, checked against length in check_file.
    u64 valid;
};

// Walks the volume depth-first from the root: a TableReader reads the active FAT, a FolderReader
// steps through folder entries, and CheckState claims each cluster run so that clusters claimed
// twice and clusters the bitmap marks used but nothing claims can be reported. run_all drives it;
// walk may run twice.
class ExfatCheck {
public:
    ExfatCheck(CheckRun& run, const ExfatLayout& layout) : run(run), L(layout) {}
    u8 run_all();

private:
    // One folder on the walk's stack: a cursor over its entries, its first cluster for loop
    // detection, path_len (the path to restore when the folder is left) and path_end (the path
    // with its own name).
    struct Frame {
        CheckCursor cur;
        u32 first;
        size_t path_len;
        size_t path_end;
        bool root;
    };

    CheckRun& run;
    const ExfatLayout L;
    // Holds the clusters claimed so far, follows chains, collects shared clusters, and counts
    // claimed clusters the bitmap marks free once its allocated pointer is set.
    CheckState st;
    // Clusters whose bit is set in the allocation bitmap, filled by load_bitmap.
    OwnershipMap allocated;
    // Set only when the bitmap was read in full; the free-mark reports and the lost-cluster count
    // depend on it.
    bool bitmap_known = false;
    // First clusters of the bitmap and the up-case table.
    u32 system_firsts[2] = {0, 0};
    TableReader table;
    // Yields one entry per call and advances the given cursor, so each cursor keeps its own place.
    FolderReader reader;
    std::unique_ptr<u16[]> upcase_map;  // the volume's own table; null: the recommended one
    // Folders entered and not yet finished; the root is at the bottom.
    std::vector<Frame> stack;
    // One set buffer shared by read_set, decode and check_file: each read_set overwrites it, so a
    // set must be decoded and checked before the next read_set.
    ExfatSetRead set;

    // Without the volume's own table, units map through upcase_unit.
    u16 upcase(u16 u) const { return upcase_map ? upcase_map[u] : upcase_unit(u); }
    // A 64-bit result: a cluster can reach 65,536 sectors, or 32 MiB.
    u64 cluster_bytes() const { return (u64)L.cluster_sectors * SECTOR_BYTES; }
    // Cluster 2 is the heap's first: with part 2048, heap offset 4096 and 8 sectors per cluster,
    // cluster 5 lies at 2048 + 4096 + 24 = 6168.
    u64 cluster_lba(u32 c) const { return (u64)L.part + L.heap_offset + (u64)(c - 2) * L.cluster_sectors; }

    // Scans the root's entries for the allocation bitmap and up-case table entries and loads them.
    void system_entries(const CheckCursor& root);
    void load_bitmap(u32 first, u64 length);
    void load_upcase(u32 first, u64 length, u32 checksum);
    // Reads bytes of a FAT chain of `clusters` clusters into out.
    bool read_chain(u32 first, u32 clusters, u8* out, u64 bytes);
    void walk();
    // Copies a primary entry and the secondary entries after it into set; true when all its
    // secondaries were there.
    bool read_set(CheckCursor& c, const u8* primary, u64 slot);
    // Decodes the File set just read; false when it cannot be.
    bool decode(FileSet& f, bool speak);
    // Reports names that clash, case aside, within one folder.
    void names_pass(const CheckCursor& start);
    // Checks the File set in set; true when it is a folder to be entered, described by child.
    bool check_file(Frame& f, Frame& child);
    // Claims the clusters of a stream; the clusters claimed.
    u32 claim_stream(u32 first, u64 length, bool no_fat_chain);
};

// Copies up to SecondaryCount following entries that are in use and secondary. A File entry
// claiming 3 secondaries followed by one Stream Extension and then another File entry leaves count
// 2 and returns false, and the second File entry is still the caller's next entry.
bool ExfatCheck::read_set(CheckCursor& c, const u8* primary, u64 slot) {
    memcpy(set.bytes, primary, EXFAT_ENTRY_BYTES);
    set.count = 1;
    set.slot = slot;
    u32 secondaries = primary[FILE_SECONDARY_COUNT];
    for (u32 i = 0; i < secondaries; i++) {
        // Kept so an entry that ends the set early is not consumed and gets read again by the
        // caller's loop.
        CheckCursor before = c;
        const u8* e = reader.next(c);
        // A set ends where its secondary entries do.
        if (e == nullptr || (e[0] & (EXFAT_TYPE_IN_USE | EXFAT_TYPE_SECONDARY)) != (EXFAT_TYPE_IN_USE | EXFAT_TYPE_SECONDARY)) {
            c = before;
            break;
        }
        memcpy(set.bytes + set.count * EXFAT_ENTRY_BYTES, e, EXFAT_ENTRY_BYTES);
        set.count++;
    }
    return set.count == secondaries + 1;
}

// Decodes the File set in set. When speak is false, reports are silenced by clearing run.speaking,
// which is restored before either return. Only a missing Stream Extension makes it fail; a short
// name comes back with sound_shape false.
bool ExfatCheck::decode(FileSet& f, bool speak) {
    bool was = run.speaking;
    if (!speak) run.speaking = false;
    const u8* file = set.entry(0);
    u32 secondaries = file[FILE_SECONDARY_COUNT];
    f.sound_shape = false;
    f.name_length = 0;
    // Attribute bit 0x10 marks a folder.
    f.folder = (get_u16(file + FILE_ATTRIBUTES) & 0x10) != 0;
    if (set.count < 2 || set.entry(1)[0] != EXFAT_TYPE_STREAM) {
        run.report_here(FS_CHECK_ENTRY_SET, "the File entry at slot %llu has no Stream Extension after it",
                        (unsigned long long)set.slot);
        run.speaking = was;
        return false;
    }
    const u8* stream = set.entry(1);
    f.stream_flags = stream[STREAM_FLAGS];
    f.first = get_u32(stream + STREAM_FIRST_CLUSTER);
    // DataLength and ValidDataLength are 64-bit, read as two 32-bit halves.
    f.length = (u64)get_u32(stream + STREAM_DATA_LENGTH) | ((u64)get_u32(stream + STREAM_DATA_LENGTH + 4) << 32);
    f.valid = (u64)get_u32(stream + STREAM_VALID_LENGTH) | ((u64)get_u32(stream + STREAM_VALID_LENGTH + 4) << 32);
    u32 length = stream[STREAM_NAME_LENGTH];
    // Name entries the name length needs, rounded up.
    u32 name_entries = (length + NAME_UNITS_PER_ENTRY - 1) / NAME_UNITS_PER_ENTRY;
    u32 got = 0;
    // Stops at the first entry that is not a Name entry or at the end of the set, which leaves got
    // below length.
    for (u32 i = 0; i < name_entries && 2 + i < set.count && set.entry(2 + i)[0] == EXFAT_TYPE_NAME; i++) {
        for (u32 k = 0; k < NAME_UNITS_PER_ENTRY && got < length; k++)
            f.name[got++] = get_u16(set.entry(2 + i) + NAME_UNITS_OFFSET + 2 * k);
    }
    f.name_length = got;
    f.name[got] = 0;
    f.sound_shape = got == length;
    run.speaking = was;
    (void)secondaries;
    return true;
}

// Reads a folder's entries from its own copy of the cursor, so the folder's frame keeps its place,
// and silently decodes each File set. Names are upcased before their key is built, so names
// differing only in case clash; a name whose key the set already holds is reported, with the name
// shown on the path.
void ExfatCheck::names_pass(const CheckCursor& start) {
    bool speaking = run.speaking;
    run.speaking = false;
    NameSet names;
    CheckCursor c = start;
    auto f = std::make_unique<FileSet>();
    std::vector<u16> upper;
    while (const u8* e = reader.next(c)) {
        if (e[0] == EXFAT_TYPE_END) break;
        if (e[0] != EXFAT_TYPE_FILE) continue;
        // This read_set overwrites set; walk calls names_pass for a child only after check_file
        // has finished with the parent's set.
        read_set(c, e, c.slot_number - 1);
        if (!decode(*f, false)) continue;
        upper.assign(f->name, f->name + f->name_length);
        for (u16& u : upper) u = upcase(u);
        if (names.add(name_key(upper.data(), (u32)upper.size(), 3))) continue;
        // Speaking is restored for this one report, then cleared again for the rest of the pass.
        run.speaking = speaking;
        std::string shown = check_utf8(f->name, f->name_length);
        size_t back = run.push_name(shown.empty() ? "?" : shown);
        run.report_here(FS_CHECK_DUPLICATE, "another entry of its folder has the same name");
        run.pop_name(back);
        run.speaking = false;
    }
    run.speaking = speaking;
}

// Claims one stream's clusters and reports what disagrees with its length; returns the clusters
// claimed. A length of 0 must name no cluster, and a length must name one. With 4,096-byte
// clusters, a length of 10,000 needs 3 clusters.
u32 ExfatCheck::claim_stream(u32 first, u64 length, bool no_fat_chain) {
    // Reset so the count read at the end covers only this stream's claims.
    st.unallocated = 0;
    if (length == 0) {
        if (first != 0) run.report_here(FS_CHECK_SIZE, "has no size but names first cluster %u", (unsigned)first);
        return 0;
    }
    if (first == 0) {
        run.report_here(FS_CHECK_SIZE, "has a size of %llu bytes but no cluster", (unsigned long long)length);
        return 0;
    }
    if (!table.in_heap(first)) {
        run.report_here(FS_CHECK_CHAIN, "its first cluster %u lies outside the heap", (unsigned)first);
        return 0;
    }
    u64 needed = (length + cluster_bytes() - 1) / cluster_bytes();
    // Reported but not fatal: the claim below still goes as far as it can.
    if (needed > L.clusters) {
        run.report_here(FS_CHECK_SIZE, "its size of %llu bytes passes the heap of %u clusters",
                        (unsigned long long)length, (unsigned)L.clusters);
    }
    u32 claimed = 0;
    if (no_fat_chain) {
        // Clusters from first to the end of the heap: with 1,000 clusters and first 995, room is 7
        // (995 to 1001), and the claim is clipped to it.
        u64 room = (u64)L.clusters + 2 - first;
        if (needed > room)
            run.report_here(FS_CHECK_CHAIN, "its clusters %u to %llu pass the end of the heap (%u)", (unsigned)first,
                            (unsigned long long)(first + needed - 1), (unsigned)(L.clusters + 1));
        claimed = st.claim_run(first, (u32)(needed < room ? needed : room));
    } else {
        // A chain that ends is compared with the length; a shared one is not reported here, since
        // the shared clusters are reported after the second walk.
        ChainWalk w = st.follow(table, first);
        claimed = w.clusters;
        if (w.end == CHAIN_ENDED) {
            if (w.clusters != needed)
                run.report_here(FS_CHECK_SIZE, "its chain holds %u cluster%s, its size of %llu bytes needs %llu",
                                (unsigned)w.clusters, w.clusters == 1 ? "" : "s", (unsigned long long)length,
                                (unsigned long long)needed);
        } else if (w.end != CHAIN_SHARED) {
            run.report_here(FS_CHECK_CHAIN, "%s", st.chain_problem(w).c_str());
        }
    }
    if (st.unallocated)
        run.report_here(FS_CHECK_FREE_COUNT, "%u of its clusters %s marked free in the allocation bitmap (the first: %u)",
                        (unsigned)st.unallocated, st.unallocated == 1 ? "is" : "are", (unsigned)st.first_unallocated);
    return claimed;
}

// Checks the File set just read: its secondary count, checksum, name entries, name hash and name,
// then benign secondaries and sizes, then claims its clusters. A folder whose claim yields
// clusters fills child and returns true with its name left on the path, to be cut off when its
// frame is popped; every other case pops the name and returns false.
bool ExfatCheck::check_file(Frame& f, Frame& child) {
    const u8* file = set.entry(0);
    u32 secondaries = file[FILE_SECONDARY_COUNT];
    auto fs = std::make_unique<FileSet>();
    // Reported, but the set is still checked as far as it goes.
    if (secondaries < 2) {
        run.report_here(FS_CHECK_ENTRY_SET, "the File entry at slot %llu claims %u secondary entries; a file needs 2 or more",
                        (unsigned long long)set.slot, (unsigned)secondaries);
    }
    // A set without a Stream Extension was already reported by decode; nothing has been pushed on
    // the path.
    if (!decode(*fs, true)) return false;
    std::string shown = check_utf8(fs->name, fs->name_length);
    size_t back = run.push_name(shown.empty() ? "?" : shown);
    // The checksum is computed only over a complete set; a short one is reported instead.
    if (set.count != secondaries + 1)
        run.report_here(FS_CHECK_ENTRY_SET, "its entry set is cut short: %u of its %u secondary entries follow",
                        (unsigned)(set.count - 1), (unsigned)secondaries);
    else if (get_u16(file + FILE_SET_CHECKSUM) != [&] {
                 u16 sum = 0;
                 for (u32 i = 0; i < set.count * EXFAT_ENTRY_BYTES; i++)
                     if (i != FILE_SET_CHECKSUM && i != FILE_SET_CHECKSUM + 1) sum = rotate16(sum, set.bytes[i]);
                 return sum;
             }())
        run.report_here(FS_CHECK_ENTRY_SET, "its entry set fails its checksum");
    if (!fs->sound_shape)
        run.report_here(FS_CHECK_ENTRY_SET, "its name entries hold %u of the %u units its name length gives",
                        (unsigned)fs->name_length, (unsigned)set.entry(1)[STREAM_NAME_LENGTH]);
    // The units of the last name entry past the name are 0: other checks
    // take anything else for a name length that is wrong.
    if (fs->sound_shape && fs->name_length % NAME_UNITS_PER_ENTRY != 0) {
        // The name entry holding the name's last unit: entry 2 is the first name entry, after the
        // File and Stream entries.
        const u8* last = set.entry(2 + (fs->name_length - 1) / NAME_UNITS_PER_ENTRY);
        for (u32 k = fs->name_length % NAME_UNITS_PER_ENTRY; k < NAME_UNITS_PER_ENTRY; k++)
            if (get_u16(last + NAME_UNITS_OFFSET + 2 * k) != 0) {
                run.report_here(FS_CHECK_ENTRY_SET, "its last name entry holds units past its name length of %u",
                                (unsigned)fs->name_length);
                break;
            }
    }
    // Hashes the upcased units, low byte first, and is compared only when the name entries are
    // whole.
    u16 hash = 0;
    for (u32 i = 0; i < fs->name_length; i++) {
        u16 u = upcase(fs->name[i]);
        hash = rotate16(rotate16(hash, (u8)u), (u8)(u >> 8));
    }
    if (fs->sound_shape && hash != get_u16(set.entry(1) + STREAM_NAME_HASH))
        run.report_here(FS_CHECK_ENTRY_SET, "its name hash does not match its name");
    if (fs->name_length == 0) {
        run.report_here(FS_CHECK_NAME, "its name is empty");
    } else if ((fs->name_length == 1 && fs->name[0] == '.') ||
               (fs->name_length == 2 && fs->name[0] == '.' && fs->name[1] == '.')) {
        run.report_here(FS_CHECK_NAME, "an entry named '%s'", fs->name_length == 1 ? "." : "..");
    } else {
        for (u32 i = 0; i < fs->name_length; i++)
            if (forbidden_unit(fs->name[i])) {
                run.report_here(FS_CHECK_NAME, "its name holds U+%04X, which no name may hold", (unsigned)fs->name[i]);
                break;
            }
    }
    // Secondary entries past the name: critical ones this check does not
    // know make the set unusable; benign ones may own clusters.
    u32 name_entries = 2 + (set.entry(1)[STREAM_NAME_LENGTH] + NAME_UNITS_PER_ENTRY - 1) / NAME_UNITS_PER_ENTRY;
    for (u32 i = name_entries; i < set.count; i++) {
        const u8* e = set.entry(i);
        // Every entry here is in use and secondary (0xC0 and up); below 0xE0 its benign bit is
        // clear.
        if (e[0] < 0xE0) {
            run.report_here(FS_CHECK_ENTRY_SET, "its set holds a secondary entry of unknown critical type 0x%02X",
                            (unsigned)e[0]);
        } else if (e[1] & STREAM_ALLOCATION_POSSIBLE) {
            u64 length = (u64)get_u32(e + EXFAT_DATA_LENGTH) | ((u64)get_u32(e + EXFAT_DATA_LENGTH + 4) << 32);
            claim_stream(get_u32(e + EXFAT_FIRST_CLUSTER), length, (e[1] & STREAM_NO_FAT_CHAIN) != 0);
        }
    }

    if (fs->valid > fs->length)
        run.report_here(FS_CHECK_SIZE, "its valid data length %llu passes its size %llu", (unsigned long long)fs->valid,
                        (unsigned long long)fs->length);
    if (!(fs->stream_flags & STREAM_ALLOCATION_POSSIBLE) && (fs->first != 0 || fs->length != 0))
        run.report_here(FS_CHECK_ENTRY, "it names clusters though its stream says it may have none");
    // NoFatChain: the stream's clusters run contiguously and the FAT is not followed.
    bool no_fat_chain = (fs->stream_flags & STREAM_NO_FAT_CHAIN) != 0;
    if (fs->folder) {
        if (fs->length == 0) run.report_here(FS_CHECK_SIZE, "a folder of size 0");
        else if (fs->length % cluster_bytes())
            run.report_here(FS_CHECK_SIZE, "a folder whose size of %llu bytes is no whole number of clusters",
                            (unsigned long long)fs->length);
        // A folder whose first cluster matches any folder on the stack, the root included, would
        // be entered again and again. The report names that folder by its path, "/" for the root.
        for (const Frame& a : stack) {
            if (fs->first != 0 && a.first == fs->first) {
                std::string above(run.path, 0, a.root ? 1 : a.path_end);
                run.report_here(FS_CHECK_FOLDER_LOOP, "it is the folder %s, which holds it", above.c_str());
                run.pop_name(back);
                return false;
            }
        }
        // A folder that claims no clusters is not entered.
        u32 claimed = claim_stream(fs->first, fs->length, no_fat_chain);
        if (claimed > 0) {
            child = Frame{};
            // The child's cursor is bounded by the clusters actually claimed and reads them
            // contiguously when the folder has no FAT chain.
            child.cur.first = child.cur.cluster = fs->first;
            child.cur.clusters = claimed;
            child.cur.contiguous = no_fat_chain;
            child.first = fs->first;
            // back is the path length before this folder's name, so popping the child restores the
            // parent's path.
            child.path_len = back;
            child.path_end = run.path.size();
            return true;
        }
    } else {
        claim_stream(fs->first, fs->length, no_fat_chain);
    }
    run.pop_name(back);
    (void)f;
    return false;
}

// Reads in chunks of at most 64 sectors, only as many sectors as the bytes still wanted: with
// 1,000 bytes and 8-sector clusters, one read of 2 sectors of which 1,000 bytes are kept. A failed
// read is remembered but the rest is still read; a FAT link that is not to a next cluster ends it
// with false.
bool ExfatCheck::read_chain(u32 first, u32 clusters, u8* out, u64 bytes) {
    u64 done = 0;
    u32 c = first;
    bool ok = true;
    for (u32 i = 0; i < clusters && done < bytes; i++) {
        for (u32 s = 0; s < L.cluster_sectors && done < bytes; s += 64) {
            u32 n = L.cluster_sectors - s < 64 ? L.cluster_sectors - s : 64;
            u64 want = bytes - done;
            u32 sectors = (u32)((want + SECTOR_BYTES - 1) / SECTOR_BYTES);
            if (sectors < n) n = sectors;
            u8 chunk[64 * SECTOR_BYTES];
            // The read comes first, so it is made even after an earlier one failed.
            ok = run.read(chunk, cluster_lba(c) + s, n) && ok;
            u64 take = (u64)n * SECTOR_BYTES < want ? (u64)n * SECTOR_BYTES : want;
            memcpy(out + done, chunk, take);
            done += take;
        }
        // The FAT is consulted only when another cluster is wanted, so the last cluster's link is
        // never read.
        if (i + 1 < clusters) {
            u32 v;
            if (!table.value(c, v) || table.classify(v) != LINK_NEXT) return false;
            c = v;
        }
    }
    return ok && done == bytes;
}

// Needs one bit per heap cluster: 1,000 clusters need 125 bytes. Claims the bitmap's chain, then,
// when the chain holds enough bytes, reads them and marks each cluster whose bit is set as
// allocated. Every early return leaves bitmap_known false.
void ExfatCheck::load_bitmap(u32 first, u64 length) {
    u64 needed = ((u64)L.clusters + 7) / 8;
    if (length < needed) {
        run.report(FS_CHECK_LAYOUT, nullptr, "the allocation bitmap holds %llu bytes; the heap's %u clusters need %llu",
                   (unsigned long long)length, (unsigned)L.clusters, (unsigned long long)needed);
        return;
    }
    if (!table.in_heap(first)) {
        run.report(FS_CHECK_LAYOUT, nullptr, "the allocation bitmap's first cluster %u lies outside the heap",
                   (unsigned)first);
        return;
    }
    // The path names the bitmap only while follow runs, so the reports it makes point at it.
    run.path = "the allocation bitmap";
    ChainWalk w = st.follow(table, first);
    run.path.clear();
    u64 clusters = (length + cluster_bytes() - 1) / cluster_bytes();
    if (w.end != CHAIN_ENDED && w.end != CHAIN_SHARED)
        run.report(FS_CHECK_LAYOUT, nullptr, "the allocation bitmap: %s", st.chain_problem(w).c_str());
    else if (w.end == CHAIN_ENDED && w.clusters != clusters)
        run.report(FS_CHECK_LAYOUT, nullptr, "the allocation bitmap's chain holds %u clusters; its length needs %llu",
                   (unsigned)w.clusters, (unsigned long long)clusters);
    u64 have = (u64)w.clusters * cluster_bytes();
    if (have < needed) return;
    // The bits of the heap's clusters, read into the map of what is
    // allocated.
    std::unique_ptr<u8[]> bytes(new (std::nothrow) u8[needed]);
    if (!bytes) return;
    if (!read_chain(first, w.clusters, bytes.get(), needed)) return;
    // Bit c & 7 of byte c >> 3 belongs to cluster c + 2, least significant bit first.
    for (u32 c = 0; c < L.clusters; c++)
        if (bytes[c >> 3] & (1 << (c & 7))) allocated.own(c + 2);
    bitmap_known = true;
}

// The length must be even, nonzero and within a full table. A table whose checksum matches and
// whose bytes equal the compressed recommended table leaves upcase_map null; any other is expanded
// into a full map, which stays null when expansion fails.
void ExfatCheck::load_upcase(u32 first, u64 length, u32 checksum) {
    if (length == 0 || length > UPCASE_BYTES_MAX || (length & 1)) {
        run.report(FS_CHECK_UPCASE, nullptr, "the up-case table's length of %llu bytes is impossible",
                   (unsigned long long)length);
        return;
    }
    if (!table.in_heap(first)) {
        run.report(FS_CHECK_UPCASE, nullptr, "the up-case table's first cluster %u lies outside the heap",
                   (unsigned)first);
        return;
    }
    run.path = "the up-case table";
    ChainWalk w = st.follow(table, first);
    run.path.clear();
    u64 clusters = (length + cluster_bytes() - 1) / cluster_bytes();
    if (w.end != CHAIN_ENDED && w.end != CHAIN_SHARED)
        run.report(FS_CHECK_UPCASE, nullptr, "the up-case table: %s", st.chain_problem(w).c_str());
    else if (w.end == CHAIN_ENDED && w.clusters != clusters)
        run.report(FS_CHECK_UPCASE, nullptr, "the up-case table's chain holds %u clusters; its length needs %llu",
                   (unsigned)w.clusters, (unsigned long long)clusters);
    if ((u64)w.clusters * cluster_bytes() < length) return;
    std::unique_ptr<u8[]> bytes(new u8[length]);
    if (!read_chain(first, w.clusters, bytes.get(), length)) return;
    if (upcase_table_checksum(bytes.get(), (u32)length) != checksum) {
        run.report(FS_CHECK_UPCASE, nullptr, "the up-case table fails its checksum");
        return;
    }
    if (length == UPCASE_TABLE_BYTES && memcmp(bytes.get(), upcase_table_compressed, length) == 0) return;
    upcase_map.reset(new u16[UPCASE_MAP_UNITS]);
    if (!upcase_expand(bytes.get(), (u32)length, upcase_map.get())) {
        upcase_map.reset();
        run.report(FS_CHECK_UPCASE, nullptr, "the up-case table cannot be expanded");
    }
}

// Reads the root's entries up to the end-of-folder entry. Every bitmap entry is counted, but only
// one whose flags bit 0 matches the active FAT is loaded, and a later match only when no earlier
// load succeeded. Only the first up-case entry is loaded. The counts are reported afterwards.
void ExfatCheck::system_entries(const CheckCursor& root) {
    CheckCursor c = root;
    u32 bitmaps = 0, upcases = 0;
    // The second FAT is active only when there are two and VolumeFlags bit 0 is set.
    bool second_fat = L.fats == 2 && (L.flags & 1);
    while (const u8* e = reader.next(c)) {
        if (e[0] == EXFAT_TYPE_END) break;
        if (e[0] == EXFAT_TYPE_BITMAP) {
            bitmaps++;
            // With two FATs each has a bitmap; the active one counts.
            if ((bool)(e[1] & 1) != second_fat) continue;
            u64 length = (u64)get_u32(e + EXFAT_DATA_LENGTH) | ((u64)get_u32(e + EXFAT_DATA_LENGTH + 4) << 32);
            if (!bitmap_known) {
                system_firsts[0] = get_u32(e + EXFAT_FIRST_CLUSTER);
                load_bitmap(system_firsts[0], length);
            }
        } else if (e[0] == EXFAT_TYPE_UPCASE) {
            if (upcases++) continue;
            system_firsts[1] = get_u32(e + EXFAT_FIRST_CLUSTER);
            u64 length = (u64)get_u32(e + EXFAT_DATA_LENGTH) | ((u64)get_u32(e + EXFAT_DATA_LENGTH + 4) << 32);
            load_upcase(get_u32(e + EXFAT_FIRST_CLUSTER), length, get_u32(e + EXFAT_UPCASE_CHECKSUM));
        }
    }
    if (bitmaps == 0) run.report(FS_CHECK_LAYOUT, nullptr, "the root folder has no allocation bitmap entry");
    else if (bitmaps != L.fats)
        run.report(FS_CHECK_LAYOUT, nullptr, "the root folder has %u allocation bitmap entries for %u FAT%s",
                   (unsigned)bitmaps, (unsigned)L.fats, L.fats == 1 ? "" : "s");
    if (upcases == 0) run.report(FS_CHECK_UPCASE, nullptr, "the root folder has no up-case table entry");
    else if (upcases > 1) run.report(FS_CHECK_UPCASE, nullptr, "the root folder has %u up-case table entries", (unsigned)upcases);
}

// Resets all walk state so run_all can walk twice. The root's chain is followed before the bitmap
// is known, so its clusters and the system structures are claimed without the bitmap test; once
// the bitmap is loaded, their clusters are checked against it here. Then the folders are walked
// depth-first, each folder's names checked before its entries.
void ExfatCheck::walk() {
    st.owned.clear();
    stack.clear();
    upcase_map.reset();
    bitmap_known = false;
    allocated.clear();
    run.path.assign(1, '/');
    Frame root{};
    root.root = true;
    root.first = L.root;
    root.path_len = root.path_end = 1;
    ChainWalk w = st.follow(table, L.root);
    std::string problem = st.chain_problem(w);
    if (!problem.empty()) run.report_here(FS_CHECK_CHAIN, "%s", problem.c_str());
    root.cur.first = root.cur.cluster = L.root;
    root.cur.clusters = w.clusters;
    run.path.clear();
    system_entries(root.cur);
    // From here on, claims count clusters the bitmap marks free; without a bitmap nothing is
    // counted.
    st.allocated = bitmap_known ? &allocated : nullptr;
    // The system clusters were claimed before the bitmap was known.
    const u32 firsts[3] = {L.root, system_firsts[0], system_firsts[1]};
    const char* const names[3] = {"the root folder", "the allocation bitmap", "the up-case table"};
    for (u32 i = 0; i < 3 && bitmap_known; i++)
        if (table.in_heap(firsts[i]) && !allocated.owned(firsts[i]))
            run.report(FS_CHECK_FREE_COUNT, nullptr, "%s's first cluster %u is marked free in the allocation bitmap",
                       names[i], (unsigned)firsts[i]);
    // The root's further clusters, which its walk met before the bitmap was
    // known.
    if (bitmap_known) {
        u32 unallocated = 0, first_unallocated = 0, c = L.root, next = 0;
        // Follows the root's chain again, up to the clusters its walk found, stopping at a link
        // leaving the heap; the first cluster was checked above.
        for (u32 k = 1; k < w.clusters && table.value(c, next) && table.in_heap(next); k++) {
            c = next;
            // The post-increment tests the old count, so first_unallocated takes only the first
            // such cluster.
            if (!allocated.owned(c) && unallocated++ == 0) first_unallocated = c;
        }
        if (unallocated)
            run.report(FS_CHECK_FREE_COUNT, nullptr,
                       "%u of the root folder's further clusters %s marked free in the allocation bitmap (the first: %u)",
                       (unsigned)unallocated, unallocated == 1 ? "is" : "are", (unsigned)first_unallocated);
    }
    run.path.assign(1, '/');
    names_pass(root.cur);
    stack.push_back(root);
    // One child frame, reused for every folder found.
    auto child = std::make_unique<Frame>();
    while (!stack.empty()) {
        // A reference into the stack: it must not be used after the push_back below, which may
        // move the frames.
        Frame& f = stack.back();
        const u8* e = reader.next(f.cur);
        // End of the folder's entries or of its clusters: the path goes back to what it was before
        // the folder's name.
        if (e == nullptr || e[0] == EXFAT_TYPE_END) {
            run.path.resize(f.path_len);
            stack.pop_back();
            continue;
        }
        u8 type = e[0];
        u64 slot = f.cur.slot_number - 1;
        // Entries not in use are passed over.
        if (!(type & EXFAT_TYPE_IN_USE)) continue;
        // A secondary entry here was not taken by any set before it.
        if (type & EXFAT_TYPE_SECONDARY) {
            run.report_here(FS_CHECK_ENTRY_SET, "a secondary entry (type 0x%02X) at slot %llu belongs to no set",
                            (unsigned)type, (unsigned long long)slot);
            continue;
        }
        if (type == EXFAT_TYPE_BITMAP || type == EXFAT_TYPE_UPCASE || type == TYPE_LABEL) {
            if (!f.root)
                run.report_here(FS_CHECK_ENTRY, "a volume entry (type 0x%02X) at slot %llu stands outside the root folder",
                                (unsigned)type, (unsigned long long)slot);
            continue;
        }
        // Other primary entries bring their secondary entries along.
        read_set(f.cur, e, slot);
        // Only File sets are checked; the child's names are checked before its frame goes on the
        // stack.
        if (type == EXFAT_TYPE_FILE) {
            if (check_file(f, *child)) {
                names_pass(child->cur);
                stack.push_back(*child);
            }
        } else if (type < 0xA0) {
            run.report_here(FS_CHECK_ENTRY, "an entry of unknown critical type 0x%02X at slot %llu", (unsigned)type,
                            (unsigned long long)slot);
        }
    }
    run.path.clear();
    st.allocated = nullptr;
}

// Sizes both cluster maps to the heap and points the FAT reader at the active FAT: with part 2048,
// offset 128, length 64 and the second FAT active, it begins at 2048 + 128 + 64 = 2240. When
// clusters were shared, a silent second walk finds their owners before they are reported. Clusters
// the bitmap marks used but no walk claimed are reported as lost.
u8 ExfatCheck::run_all() {
    st.run = &run;
    if (!st.owned.init(L.clusters) || !allocated.init(L.clusters)) return FS_FAILED;
    u64 fat_lba = (u64)L.part + L.fat_offset + ((L.fats == 2 && (L.flags & 1)) ? L.fat_length : 0);
    table.init(&run, fat_lba, L.fat_length, TableReader::EXFAT_ENTRIES, L.clusters);
    reader.init(&run, &table, (u64)L.part + L.heap_offset, L.cluster_sectors);
    walk();
    // Taken from the first walk; without a bitmap there is no lost-cluster count.
    bool known = bitmap_known;
    if (!st.shared.empty()) {
        st.finding_owners = true;
        run.speaking = false;
        walk();
        run.speaking = true;
        st.finding_owners = false;
        st.report_shared();
    }
    if (!known) return FS_OK;
    u32 lost = 0, first_lost = 0;
    // Heap clusters run from 2 to clusters + 1.
    for (u32 c = 2; c < L.clusters + 2; c++)
        if (allocated.owned(c) && !st.owned.owned(c) && lost++ == 0) first_lost = c;
    st.report_lost(lost, first_lost);
    return FS_OK;
}

}  // namespace

// Reads the boot sector's fields and reports each layout problem. Problems that leave no layout to
// walk end the check with FS_OK after their report; the rest are reported and the check goes on to
// the walk.
u8 exfat_check(CheckRun& run, const u8* boot, u32 part_start) {
    ExfatLayout L;
    L.part = part_start;
    char text[200];
    auto layout = [&](const char* t) { run.report(FS_CHECK_LAYOUT, nullptr, "%s", t); };
    if (!has_boot_signature(boot)) layout("the boot sector lacks its signature (55 AA at byte 510)");
    // Bytes 11 to 63 must all be zero in an exFAT boot sector.
    for (u32 i = 11; i < 64; i++)
        if (boot[i] != 0) {
            layout("the boot sector's bytes 11 to 63 are not all zero");
            break;
        }
    L.length = (u64)get_u32(boot + EXFAT_VOLUME_LENGTH) | ((u64)get_u32(boot + EXFAT_VOLUME_LENGTH + 4) << 32);
    L.fat_offset = get_u32(boot + EXFAT_FAT_OFFSET);
    L.fat_length = get_u32(boot + EXFAT_FAT_LENGTH);
    L.heap_offset = get_u32(boot + EXFAT_CLUSTER_HEAP_OFFSET);
    L.clusters = get_u32(boot + EXFAT_CLUSTER_COUNT);
    L.root = get_u32(boot + EXFAT_ROOT_CLUSTER);
    L.flags = get_u16(boot + EXFAT_VOLUME_FLAGS);
    L.fats = boot[EXFAT_FAT_COUNT];
    u8 sector_shift = boot[EXFAT_BYTES_PER_SECTOR_SHIFT], cluster_shift = boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT];
    if (sector_shift != 9) {
        snprintf(text, sizeof text, "holds no exFAT volume of 512-byte sectors (sector shift %u)", (unsigned)sector_shift);
        // The comma operator reports the text, then returns FS_OK.
        return layout(text), FS_OK;
    }
    // Clusters reach 32 MiB at most.
    if (cluster_shift > 25 - 9) {
        snprintf(text, sizeof text, "a cluster of 2^%u sectors passes 32 MiB", (unsigned)cluster_shift);
        return layout(text), FS_OK;
    }
    L.cluster_sectors = 1u << cluster_shift;
    if (L.fats != 1 && L.fats != 2) {
        snprintf(text, sizeof text, "%u FATs (1 or 2 may be)", (unsigned)L.fats);
        return layout(text), FS_OK;
    }
    // 1.00 is the one revision there is; checkers refuse every other.
    if (get_u16(boot + EXFAT_REVISION) != 0x0100) {
        snprintf(text, sizeof text, "revision %u.%02u is not 1.00", (unsigned)(get_u16(boot + EXFAT_REVISION) >> 8),
                 (unsigned)(boot[EXFAT_REVISION] & 0xFF));
        layout(text);
    }
    if (L.clusters == 0 || L.clusters > 0xFFFFFFF5u) {
        snprintf(text, sizeof text, "a cluster count of %u is impossible", (unsigned)L.clusters);
        return layout(text), FS_OK;
    }
    // Below sector 24 lies within the two 12-sector boot regions read below, at part_start and
    // part_start + 12.
    if (L.fat_offset < 24) {
        snprintf(text, sizeof text, "the FAT at sector %u lies inside the boot regions", (unsigned)L.fat_offset);
        layout(text);
    }
    // Each FAT entry is 4 bytes, and entries 0 and 1 are not clusters: 8 sectors give 1,024
    // entries, enough for 1,022 clusters.
    if ((u64)L.fat_length * SECTOR_BYTES / 4 < (u64)L.clusters + 2) {
        snprintf(text, sizeof text, "the FAT's %u sectors hold fewer entries than the %u clusters need",
                 (unsigned)L.fat_length, (unsigned)L.clusters);
        return layout(text), FS_OK;
    }
    if ((u64)L.fat_offset + (u64)L.fats * L.fat_length > L.heap_offset) {
        snprintf(text, sizeof text, "the cluster heap at sector %u overlaps the FAT", (unsigned)L.heap_offset);
        return layout(text), FS_OK;
    }
    // The heap's size in sectors is the cluster count shifted by the cluster shift.
    if ((u64)L.heap_offset + ((u64)L.clusters << cluster_shift) > L.length) {
        snprintf(text, sizeof text, "the heap's %u clusters pass the end of the volume (%llu sectors)",
                 (unsigned)L.clusters, (unsigned long long)L.length);
        layout(text);
    }
    u64 medium = disk_sector_count(run.disk);
    if ((u64)part_start + L.length > medium) {
        snprintf(text, sizeof text, "the volume claims %llu sectors but the medium holds %llu after its start",
                 (unsigned long long)L.length, (unsigned long long)(medium > part_start ? medium - part_start : 0));
        layout(text);
    }
    // Bit 1 is EXFAT_VOLUME_DIRTY.
    if (L.flags & 2) run.report(FS_CHECK_DIRTY, nullptr, "the volume was not cleanly detached (VolumeDirty)");

    // The boot region's checksum: sectors 0 to 10, less the flags and the
    // percentage in use, repeated over sector 11. The backup region carries
    // its own.
    for (u32 region = 0; region < 2; region++) {
        u8 sectors[12 * SECTOR_BYTES];
        // A region that cannot be read is passed over without a checksum report.
        if (!run.read(sectors, (u64)part_start + region * 12, 12)) continue;
        u32 sum = 0;
        // The skipped offsets are below 512, so only bytes of each region's first sector are left
        // out.
        for (u32 i = 0; i < 11 * SECTOR_BYTES; i++) {
            if (i == EXFAT_VOLUME_FLAGS || i == EXFAT_VOLUME_FLAGS + 1 || i == EXFAT_PERCENT_IN_USE) continue;
            sum = rotate32(sum, sectors[i]);
        }
        bool match = true;
        // The checksum sector repeats the sum in each of its 128 four-byte words; one mismatch
        // fails the region.
        for (u32 k = 0; k < SECTOR_BYTES; k += 4) match = match && get_u32(sectors + 11 * SECTOR_BYTES + k) == sum;
        if (!match)
            layout(region == 0 ? "the boot region fails its checksum" : "the backup boot region fails its checksum");
    }
    // With root at least 2, root - 2 cannot wrap, so this tests root against clusters + 1.
    if (L.root < 2 || L.root - 2 >= L.clusters) {
        snprintf(text, sizeof text, "the root folder's cluster %u lies outside the heap", (unsigned)L.root);
        return layout(text), FS_OK;
    }
    auto check = std::make_unique<ExfatCheck>(run, L);
    return check->run_all();
}
