// The FAT12/FAT16/FAT32 side of the volume check: the boot sector and its backup,
// the FAT copies and entries 0 and 1, FSInfo, and a walk of the whole tree
// that claims every chain and checks every entry.
#include <cstring>
#include <memory>

#include "api/check.h"
#include "fat/boot_sector.h"
#include "fat/dir_entry.h"
#include "names/names.h"

namespace {

// What the boot sector says, decoded once.
struct FatLayout {
    // First sector of the partition; every absolute sector below is this plus an offset from the
    // boot sector.
    u32 part = 0;
    u32 cluster_sectors = 0;
    u32 reserved = 0;
    u32 fats = 0;
    u32 root_entries = 0;
    // The 16-bit count when it is not 0, else the 32-bit one, as the mount reads it.
    u64 total = 0;
    u32 fat_size = 0;
    u32 root_cluster = 0;
    u8 media = 0;
    bool fat32 = false;
    bool fat12 = false;
    // The first FAT's absolute sector (part plus reserved); root_lba follows all the FAT copies,
    // and data_lba follows the root region.
    u64 fat_lba = 0;
    u64 root_lba = 0;
    u32 root_sectors = 0;
    u64 data_lba = 0;
    // Data clusters, numbered 2 to clusters + 1 in the FAT.
    u32 clusters = 0;
};

// Slots of one name: 20 pieces of 13 units.
constexpr u32 LONG_PIECES_MAX = 20;
// 260 units: room for a piece of any accepted ordinal, since piece n fills units (n - 1) * 13
// onward.
constexpr u32 LONG_UNITS_MAX = LONG_PIECES_MAX * LFN_UNITS;

// Each step rotates the sum right by one bit and adds the next of the 11 name bytes, modulo 256.
// Every piece of a long name carries this sum of its short entry, and take() compares the two.
u8 lfn_checksum(const u8* name11) {
    u8 sum = 0;
    for (u32 i = 0; i < DIR_NAME_BYTES; i++) sum = (u8)(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name11[i]);
    return sum;
}

// Characters no name may hold, besides the controls.
bool forbidden_unit(u16 u) { return u < 0x20 || u == 0x7F || (u < 0x80 && strchr("*?<>|\"/\\:", (char)u) && u != 0); }

// The long-name run being read, and one whole entry once its short entry
// comes.
struct LongRun {
    bool active = false;
    u8 checksum = 0;
    // Pieces come in falling order: the piece flagged LFN_LAST holds the highest ordinal. Once
    // piece 1 has come, expected is 0 and the run is complete.
    u8 expected = 0;  // ordinal of the next piece
    u8 pieces = 0;
    u64 start = 0;    // slot of its first piece
    // Indexed by ordinal, not by arrival, so the name reads forward although its pieces come
    // backward.
    u16 units[LONG_UNITS_MAX];
};

// A copy of one short entry, with its slot and, when a run matched it, the long name's units up to
// its first 0 unit.
struct FatEntry {
    u8 raw[ENTRY_BYTES];
    u64 slot;
    bool long_named;
    u32 long_length;
    u16 long_units[LONG_UNITS_MAX];
};

// The 8.3 name as it is shown: base, a dot and the extension when there is
// one, lower case where the case flags say so.
std::string short_display(const u8* s, std::u16string* upper) {
    u8 base[DIR_BASE_BYTES], ext[DIR_EXT_BYTES];
    memcpy(base, s, DIR_BASE_BYTES);
    memcpy(ext, s + DIR_EXT, DIR_EXT_BYTES);
    if (base[0] == ENTRY_E5_STAND_IN) base[0] = ENTRY_DELETED;
    // Trailing spaces are padding: "README  TXT" gives a base of 6 bytes, an extension of 3, and
    // "README.TXT".
    u32 bl = DIR_BASE_BYTES, el = DIR_EXT_BYTES;
    while (bl > 0 && base[bl - 1] == ' ') bl--;
    while (el > 0 && ext[el - 1] == ' ') el--;
    // Eleven name bytes plus the dot, with room to spare.
    u16 units[DIR_NAME_BYTES + 2];
    u32 n = oem_decode(base, bl, units);
    // The case flags lower the base and the extension separately, so "readme.TXT" is possible.
    if (s[DIR_CASE] & CASE_LOWER_BASE)
        for (u32 i = 0; i < n; i++) units[i] = oem_lower(units[i]);
    if (el) {
        units[n++] = '.';
        u32 m = oem_decode(ext, el, units + n);
        if (s[DIR_CASE] & CASE_LOWER_EXT)
            for (u32 i = n; i < n + m; i++) units[i] = oem_lower(units[i]);
        n += m;
    }
    // The upcased units of the shown name, which names_pass uses as its case-blind key.
    if (upper) {
        upper->clear();
        for (u32 i = 0; i < n; i++) upper->push_back((char16_t)upcase_unit(units[i]));
    }
    return check_utf8(units, n);
}

// Walks the tree depth-first with an explicit stack of frames. TableReader gives FAT entries,
// FolderReader gives the slots of a chain or of the fixed root region, and CheckState gathers what
// the walk finds about the chains.
class FatCheck {
public:
    // Keeps its own copy of the layout.
    FatCheck(CheckRun& run, const FatLayout& layout) : run(run), L(layout) {}
    u8 run_all();

private:
    // One folder being read: its cursor, what its dot entries must hold, and where run.path
    // stands.
    struct Frame {
        CheckCursor cur;
        // The root region of FAT12 and FAT16 has no cluster of its own, hence 0.
        u32 first;        // 0 for the root region of FAT12 and FAT16
        u32 parent;       // what its ".." must hold
        // Restored into run.path when the frame is popped.
        size_t path_len;  // run.path before its name
        // Used to name this folder when a folder below turns out to be it.
        size_t path_end;  // run.path with its name
        bool root;
        bool dot, dotdot;
        bool labelled;    // a volume label entry was met
    };

    CheckRun& run;
    const FatLayout L;
    CheckState st;
    TableReader table;
    FolderReader reader;
    std::vector<Frame> stack;
    // The walk's long-name run. names_pass keeps its own, so its pass over a child does not
    // disturb this one.
    LongRun run_main;
    // Reused for every entry of the walk.
    FatEntry entry;

    void check_tables();
    void check_fsinfo(u32 free_clusters, bool counted);
    void walk();
    // Feeds one slot to a long-name run; true (entry filled) when a live
    // short entry completes an entry.
    bool take(const u8* e, u64 slot, LongRun& lr, FatEntry& out);
    void orphans(LongRun& lr);
    void names_pass(const CheckCursor& start);
    // Checks one entry of the top frame; true (child filled) when it is a
    // folder to enter.
    bool check_entry(Frame& f, const FatEntry& e, Frame& child);
    void close_folder(Frame& f);
    // The cursor starts at first and is bounded by the cluster count that follow() gave, so
    // reading stops where the counted chain does.
    CheckCursor chain_cursor(u32 first, u32 clusters) const {
        CheckCursor c;
        c.first = c.cluster = first;
        c.clusters = clusters;
        return c;
    }
};

// Reports the pieces of a run that never reached a matching short entry, then empties the run. For
// example, 3 pieces from slot 40 give "3 long-name pieces from slot 40 belong to no entry". A
// stray piece with no run behind it arrives with pieces already set to 1.
void FatCheck::orphans(LongRun& lr) {
    if (lr.active || lr.pieces) {
        run.report_here(FS_CHECK_LONG_NAME, "%u long-name piece%s from slot %llu belong%s to no entry",
                        (unsigned)lr.pieces, lr.pieces == 1 ? "" : "s", (unsigned long long)lr.start,
                        lr.pieces == 1 ? "s" : "");
    }
    lr.active = false;
    lr.pieces = 0;
}

bool FatCheck::take(const u8* e, u64 slot, LongRun& lr, FatEntry& out) {
    // A deleted slot breaks any run in progress.
    if (e[0] == ENTRY_DELETED) {
        if (lr.active) orphans(lr);
        return false;
    }
    if (e[DIR_ATTR] == ATTR_LONG_NAME) {
        u8 ord = e[LFN_ORDINAL];
        u8 number = ord & 0x3F;
        // A piece flagged LFN_LAST always begins a new run, and a run still open before it is
        // reported.
        if (ord & LFN_LAST) {
            if (lr.active) orphans(lr);
            lr.start = slot;
            lr.pieces = 1;
            // Ordinal 0 or over 20 has no place in units, so the piece is reported alone.
            if (number == 0 || number > LONG_PIECES_MAX) {
                orphans(lr);
                return false;
            }
            lr.active = true;
            lr.checksum = e[LFN_CHECKSUM];
            // Cleared so that positions no piece fills read as the name's end.
            for (u32 i = 0; i < LONG_UNITS_MAX; i++) lr.units[i] = 0;
        } else if (!lr.active || number != lr.expected || e[LFN_CHECKSUM] != lr.checksum) {
            if (!lr.active) {
                lr.start = slot;
                lr.pieces = 0;
            }
            lr.pieces++;
            orphans(lr);
            return false;
        } else {
            lr.pieces++;
        }
        // Ordinal 3, for example, fills units 26 to 38.
        for (u32 i = 0; i < LFN_UNITS; i++) lr.units[(number - 1) * LFN_UNITS + i] = get_u16(e + LFN_UNIT_OFFSETS[i]);
        // A run begun at ordinal 3 then expects 2, then 1, and after piece 1 it expects 0.
        lr.expected = number - 1;
        return false;
    }
    // Any other slot is a short entry. It is returned even with no run before it.
    memcpy(out.raw, e, ENTRY_BYTES);
    out.slot = slot;
    out.long_named = false;
    if (lr.active) {
        // The long name holds only if every piece down to 1 came and the checksum of these 11
        // bytes matches.
        if (lr.expected == 0 && lfn_checksum(e) == lr.checksum) {
            out.long_named = true;
            // The name ends at the first 0 unit within the pieces received: 2 pieces allow at most
            // 26 units.
            u32 n = 0, limit = lr.pieces * LFN_UNITS;
            while (n < limit && lr.units[n] != 0) n++;
            memcpy(out.long_units, lr.units, n * sizeof(u16));
            out.long_length = n;
            lr.active = false;
            lr.pieces = 0;
        } else {
            // A short entry that does not match is still returned, without a long name.
            orphans(lr);
        }
    }
    return true;
}

// Reads a folder once before the walk enters it, only to find duplicate names. It stays silent
// except for those reports, because the walk itself reports everything else it meets.
void FatCheck::names_pass(const CheckCursor& start) {
    bool speaking = run.speaking;
    run.speaking = false;
    NameSet names;
    // Its own run and entry, on the heap, so that the walk's run_main and entry keep their state.
    auto lr = std::make_unique<LongRun>();
    auto e = std::make_unique<FatEntry>();
    CheckCursor c = start;
    std::u16string upper;
    while (const u8* slot = reader.next(c)) {
        if (slot[0] == ENTRY_END) break;
        // next() has already moved slot_number past the slot it returned.
        if (!take(slot, c.slot_number - 1, *lr, *e)) continue;
        const u8* s = e->raw;
        if ((s[DIR_ATTR] & ATTR_VOLUME_ID) && !(s[DIR_ATTR] & ATTR_DIRECTORY)) continue;
        if (s[0] == '.' && (memcmp(s, ".          ", 11) == 0 || memcmp(s, "..         ", 11) == 0)) continue;
        std::string shown = short_display(s, &upper);
        u16 raw_units[DIR_NAME_BYTES];
        // Key kind 1 is the 8.3 name byte for byte.
        for (u32 i = 0; i < DIR_NAME_BYTES; i++) raw_units[i] = s[i];
        bool short_new = names.add(name_key(raw_units, DIR_NAME_BYTES, 1));
        // Key kind 2 is the name as shown, case-blind: the upcased long name when there is one,
        // else the upcased 8.3 display.
        if (e->long_named) {
            upper.clear();
            for (u32 i = 0; i < e->long_length; i++) upper.push_back((char16_t)upcase_unit(e->long_units[i]));
            shown = check_utf8(e->long_units, e->long_length);
        }
        bool name_new = names.add(name_key(reinterpret_cast<const u16*>(upper.data()), (u32)upper.size(), 2));
        // Both keys new: no duplicate, and nothing is said.
        if (short_new && name_new) continue;
        run.speaking = speaking;
        size_t back = run.push_name(shown);
        // If the 8.3 key was new, the shown name is what collided; otherwise the 8.3 names match.
        run.report_here(FS_CHECK_DUPLICATE, short_new ? "another entry of its folder has the same name"
                                                      : "another entry of its folder has the same 8.3 name");
        run.pop_name(back);
        run.speaking = false;
    }
    run.speaking = speaking;
}

bool FatCheck::check_entry(Frame& f, const FatEntry& e, Frame& child) {
    const u8* s = e.raw;
    u8 attr = s[DIR_ATTR];
    // A label entry is counted in the root and reported anywhere else, or when it is a second one.
    if ((attr & ATTR_VOLUME_ID) && !(attr & ATTR_DIRECTORY)) {
        // The label is one entry of the root; elsewhere, or a second, it is
        // an entry damaged into one (other systems may show it as a file).
        if (!f.root || f.labelled)
            run.report(FS_CHECK_ENTRY, f.root ? nullptr : run.path.c_str(),
                       "slot %llu holds a volume label entry, which belongs %s", (unsigned long long)e.slot,
                       f.root ? "only once to the root folder" : "to the root folder alone");
        // Set even after a report, so a third label is reported too.
        f.labelled = true;
        return false;
    }
    // FAT32 joins the high and low words of the first cluster; FAT12 and FAT16 have only the low
    // word.
    u32 first = L.fat32 ? dir_first_cluster(s) : get_u16(s + DIR_CLUSTER_LOW);
    bool is_dot = memcmp(s, ".          ", 11) == 0, is_dotdot = memcmp(s, "..         ", 11) == 0;
    if (is_dot || is_dotdot) {
        const char* which = is_dot ? "." : "..";
        if (!(attr & ATTR_DIRECTORY) || (attr & ATTR_VOLUME_ID))
            run.report_here(FS_CHECK_ENTRY, "its '%s' entry has the attributes 0x%02X, not a folder's", which,
                            (unsigned)attr);
        // In a folder below the root, '.' belongs at slot 0 and '..' at slot 1; in the root, any
        // dot entry is out of place.
        if (!f.root && is_dot && e.slot == 0) {
            f.dot = true;
            if (first != f.first)
                run.report_here(FS_CHECK_ENTRY, "its '.' entry points at cluster %u, not at the folder itself (%u)",
                                (unsigned)first, (unsigned)f.first);
        } else if (!f.root && is_dotdot && e.slot == 1) {
            f.dotdot = true;
            // parent is 0 when the folder above is the root, on FAT32 as well (see where
            // child.parent is set).
            if (first != f.parent)
                run.report_here(FS_CHECK_ENTRY, "its '..' entry points at cluster %u, not at the folder above (%u)",
                                (unsigned)first, (unsigned)f.parent);
        } else {
            run.report_here(FS_CHECK_NAME, "an entry named '%s' stands at slot %llu, out of its place", which,
                            (unsigned long long)e.slot);
        }
        if (e.long_named) run.report_here(FS_CHECK_LONG_NAME, "its '%s' entry carries a long name", which);
        // A dot entry has no letters whose case the flags could tell, and
        // no other flag belongs there.
        if (s[DIR_CASE] & ~(CASE_LOWER_BASE | CASE_LOWER_EXT))
            run.report_here(FS_CHECK_ENTRY, "its '%s' entry's case byte holds 0x%02X", which, (unsigned)s[DIR_CASE]);
        return false;
    }

    std::string shown = e.long_named ? check_utf8(e.long_units, e.long_length) : short_display(s, nullptr);
    // push_name returns the path's length before the name, which pop_name restores. An empty name
    // shows as "?".
    size_t back = run.push_name(shown.empty() ? "?" : shown);
    // The 8.3 name, which every entry has.
    if (s[0] == ' ') {
        run.report_here(FS_CHECK_NAME, "its 8.3 name is empty or starts with a space");
    } else {
        for (u32 i = 0; i < DIR_NAME_BYTES; i++) {
            u8 b = s[i];
            if (i == 0 && b == ENTRY_E5_STAND_IN) continue;
            // Spaces are allowed past the first byte; a leading space was reported above.
            if (b < 0x20 || b == 0x7F || (b < 0x80 && strchr("*?<>|\"/\\:", b))) {
                run.report_here(FS_CHECK_NAME, "its 8.3 name holds the byte 0x%02X, which no name may hold", b);
                break;
            }
        }
    }
    if (e.long_named) {
        if (e.long_length == 0) run.report_here(FS_CHECK_NAME, "its long name is empty");
        else if ((e.long_length == 1 && e.long_units[0] == '.') ||
                 (e.long_length == 2 && e.long_units[0] == '.' && e.long_units[1] == '.'))
            run.report_here(FS_CHECK_NAME, "its long name is '%s'", e.long_length == 1 ? "." : "..");
        // Only the first forbidden unit is reported.
        for (u32 i = 0; i < e.long_length; i++)
            if (forbidden_unit(e.long_units[i])) {
                run.report_here(FS_CHECK_NAME, "its long name holds U+%04X, which no name may hold",
                                (unsigned)e.long_units[i]);
                break;
            }
    }

    if ((attr & ATTR_DIRECTORY) && (attr & ATTR_VOLUME_ID))
        run.report_here(FS_CHECK_ENTRY, "its attributes 0x%02X make it both a folder and a volume label",
                        (unsigned)attr);
    u32 size = get_u32(s + DIR_SIZE);
    if (attr & ATTR_DIRECTORY) {
        if (size != 0) run.report_here(FS_CHECK_ENTRY, "a folder with a size of %u bytes", (unsigned)size);
        if (first == 0) {
            run.report_here(FS_CHECK_ENTRY, "a folder without a first cluster");
        } else if (!table.in_heap(first)) {
            run.report_here(FS_CHECK_CHAIN, "its first cluster %u lies outside the volume", (unsigned)first);
        } else {
            // A folder that is one of the folders above it would be walked
            // without end.
            for (const Frame& a : stack) {
                // The root's own cluster: the FAT32 root cluster, or 0 for a fixed root region,
                // which no entry here can match since first 0 was handled above.
                u32 a_first = a.root ? (L.fat32 ? L.root_cluster : 0) : a.first;
                if (a_first == first) {
                    // The looping ancestor's path: "/" for the root, else run.path up to its name.
                    std::string above(run.path, 0, a.root ? 1 : a.path_end);
                    run.report_here(FS_CHECK_FOLDER_LOOP, "it is the folder %s, which holds it", above.c_str());
                    // The folder is not entered, so the walk ends.
                    run.pop_name(back);
                    return false;
                }
            }
            // follow() walks the chain from first through the table; its result gives the cluster
            // count and how the chain ended.
            ChainWalk w = st.follow(table, first);
            std::string problem = st.chain_problem(w);
            if (!problem.empty()) run.report_here(FS_CHECK_CHAIN, "%s", problem.c_str());
            // A chain with no clusters has nothing to read, so the folder is not entered.
            if (w.clusters > 0) {
                child = Frame{};
                child.cur = chain_cursor(first, w.clusters);
                child.first = first;
                child.parent = f.root ? 0 : f.first;
                // Popping the child restores the path to its parent's.
                child.path_len = back;
                child.path_end = run.path.size();
                return true;
            }
        }
    } else {
        u32 cluster_bytes = L.cluster_sectors * SECTOR_BYTES;
        if (first == 0) {
            if (size > 0) run.report_here(FS_CHECK_SIZE, "has a size of %u bytes but no cluster", (unsigned)size);
        } else if (!table.in_heap(first)) {
            run.report_here(FS_CHECK_CHAIN, "its first cluster %u lies outside the volume", (unsigned)first);
        } else {
            ChainWalk w = st.follow(table, first);
            if (w.end == CHAIN_ENDED) {
                // Clusters needed = size rounded up to whole clusters: 5000 bytes with 4096-byte
                // clusters need 2. A size of 0 needs 0, so a file of size 0 that holds a cluster
                // is reported.
                u32 needed = (u32)(((u64)size + cluster_bytes - 1) / cluster_bytes);
                if (w.clusters != needed)
                    run.report_here(FS_CHECK_SIZE, "its chain holds %u cluster%s, its size of %u bytes needs %u",
                                    (unsigned)w.clusters, w.clusters == 1 ? "" : "s", (unsigned)size, (unsigned)needed);
            } else if (w.end != CHAIN_SHARED) {
                run.report_here(FS_CHECK_CHAIN, "%s", st.chain_problem(w).c_str());
            }
        }
    }
    run.pop_name(back);
    return false;
}

void FatCheck::close_folder(Frame& f) {
    // A run still open when its folder ends is reported, so no run carries into the next folder.
    orphans(run_main);
    if (!f.root) {
        if (!f.dot) run.report_here(FS_CHECK_ENTRY, "its first slot is no '.' entry");
        if (!f.dotdot) run.report_here(FS_CHECK_ENTRY, "its second slot is no '..' entry");
    }
}

void FatCheck::walk() {
    // Cleared so that the second, silent walk in run_all claims the chains anew.
    st.owned.clear();
    stack.clear();
    run_main.active = false;
    run_main.pieces = 0;
    run.path.assign(1, '/');
    Frame root{};
    root.root = true;
    // The root's path is "/", and popping it keeps that.
    root.path_len = root.path_end = 1;
    if (L.fat32) {
        ChainWalk w = st.follow(table, L.root_cluster);
        std::string problem = st.chain_problem(w);
        if (!problem.empty()) run.report_here(FS_CHECK_CHAIN, "%s", problem.c_str());
        // The FAT32 root is read along its counted chain; FAT12 and FAT16 read the fixed region
        // instead.
        root.cur = chain_cursor(L.root_cluster, w.clusters);
        root.first = L.root_cluster;
    } else {
        root.cur.region_lba = L.root_lba;
        root.cur.region_sectors = L.root_sectors;
    }
    names_pass(root.cur);
    stack.push_back(root);
    // One child frame, reused for every folder entered.
    auto child = std::make_unique<Frame>();
    while (!stack.empty()) {
        // Taken anew each turn, because push_back below may move the frames.
        Frame& f = stack.back();
        const u8* e = reader.next(f.cur);
        // When the cursor runs out or the end marker comes, the folder is closed, its name is cut
        // from the path, and its parent resumes.
        if (e == nullptr || e[0] == ENTRY_END) {
            close_folder(f);
            run.path.resize(f.path_len);
            stack.pop_back();
            continue;
        }
        if (!take(e, f.cur.slot_number - 1, run_main, entry)) continue;
        if (check_entry(f, entry, *child)) {
            names_pass(child->cur);
            // The child becomes the top frame and is read to its end before its parent resumes.
            stack.push_back(*child);
        }
    }
    run.path.clear();
}

void FatCheck::check_tables() {
    // Entry 0 repeats the media byte; entry 1 carries the clean and
    // hard-error flags (FAT12's has none).
    u32 e0 = 0, e1 = 0;
    // Only the low byte of entry 0 repeats the media byte.
    if (table.value(0, e0) && (e0 & 0xFF) != L.media)
        run.report(FS_CHECK_LAYOUT, nullptr, "FAT entry 0 (0x%X) does not repeat the media byte 0x%02X", (unsigned)e0,
                   (unsigned)L.media);
    if (!L.fat12 && table.value(1, e1)) {
        // FAT32 keeps the flags in bits 27 and 26, FAT16 in bits 15 and 14; a clear bit records
        // the condition.
        u32 clean = L.fat32 ? 0x08000000 : 0x8000, sound = L.fat32 ? 0x04000000 : 0x4000;
        if (!(e1 & clean)) run.report(FS_CHECK_DIRTY, nullptr, "the volume was not cleanly detached (FAT entry 1)");
        if (!(e1 & sound)) run.report(FS_CHECK_DIRTY, nullptr, "the volume recorded a failed transfer (FAT entry 1)");
    }
    // Every copy of the FAT must be the first one's.
    constexpr u32 CHUNK = 64;
    std::unique_ptr<u8[]> a(new u8[CHUNK * SECTOR_BYTES]), b(new u8[CHUNK * SECTOR_BYTES]);
    for (u32 k = 1; k < L.fats; k++) {
        u64 differing = 0, first_entry = 0;
        for (u32 at = 0; at < L.fat_size; at += CHUNK) {
            // The last chunk is shorter: a FAT of 200 sectors reads as 64, 64, 64 and 8.
            u32 n = L.fat_size - at < CHUNK ? L.fat_size - at : CHUNK;
            bool ok = run.read(a.get(), L.fat_lba + at, n);
            // Both chunks are read even when the first read fails; a chunk where either read fails
            // is skipped.
            ok = run.read(b.get(), L.fat_lba + (u64)k * L.fat_size + at, n) && ok;
            if (!ok) continue;
            for (u32 i = 0; i < n; i++) {
                const u8* x = a.get() + i * SECTOR_BYTES;
                const u8* y = b.get() + i * SECTOR_BYTES;
                if (memcmp(x, y, SECTOR_BYTES) == 0) continue;
                // Only the first differing sector is located, down to its first differing byte.
                // That byte's bit offset divided by the entry width gives the entry: sector 3,
                // byte 10 of a FAT16 is (1536 + 10) * 8 / 16 = entry 773.
                if (differing++ == 0) {
                    u32 byte = 0;
                    while (x[byte] == y[byte]) byte++;
                    first_entry = ((u64)(at + i) * SECTOR_BYTES + byte) * 8 / table.entry_bits();
                }
            }
        }
        if (differing)
            run.report(FS_CHECK_FAT_COPIES, nullptr,
                       "FAT copy %u differs from the first in %llu sector%s (the first difference at entry %llu)",
                       (unsigned)(k + 1), (unsigned long long)differing, differing == 1 ? "" : "s",
                       (unsigned long long)first_entry);
    }
}

void FatCheck::check_fsinfo(u32 free_clusters, bool counted) {
    u8 boot[SECTOR_BYTES], s[SECTOR_BYTES];
    // The FSInfo place is read from the boot sector on the disk.
    if (!run.read(boot, L.part, 1)) return;
    u32 fsinfo = get_u16(boot + BPB32_FSINFO_SECTOR);
    // 0 and 0xFFFF mean the volume has no FSInfo sector, and nothing is reported.
    if (fsinfo == 0 || fsinfo == 0xFFFF) return;
    if (fsinfo >= L.reserved) {
        run.report(FS_CHECK_LAYOUT, nullptr, "the FSInfo sector %u lies outside the reserved sectors", (unsigned)fsinfo);
        return;
    }
    if (!run.read(s, (u64)L.part + fsinfo, 1)) return;
    if (get_u32(s + FSINFO_LEAD_SIG) != FSINFO_LEAD_VALUE || get_u32(s + FSINFO_STRUCT_SIG) != FSINFO_STRUCT_VALUE ||
        get_u32(s + FSINFO_TRAIL_SIG) != FSINFO_TRAIL_VALUE) {
        run.report(FS_CHECK_FREE_COUNT, nullptr, "the FSInfo sector lacks its signatures");
        return;
    }
    u32 recorded = get_u32(s + FSINFO_FREE_COUNT);
    if (recorded == FSINFO_UNKNOWN)
        run.report(FS_CHECK_FREE_COUNT, nullptr, "FSInfo gives no free-cluster count");
    else if (counted && recorded != free_clusters)
        run.report(FS_CHECK_FREE_COUNT, nullptr, "FSInfo counts %u free clusters; the FAT has %u", (unsigned)recorded,
                   (unsigned)free_clusters);
    u32 next = get_u32(s + FSINFO_NEXT_FREE);
    // Cluster numbers run to clusters + 1, so the hint may be as high as that.
    if (next != FSINFO_UNKNOWN && next > L.clusters + 1)
        run.report(FS_CHECK_FREE_COUNT, nullptr, "FSInfo's next-free hint %u lies outside the volume", (unsigned)next);
}

// Order matters: the owned set and readers are set up first, then the FAT copies are compared,
// then the tree is walked, which claims chains. Lost clusters are counted only after that, and the
// FSInfo counts last.
u8 FatCheck::run_all() {
    st.run = &run;
    // FS_FAILED is the only failure; every finding about the volume is a report.
    if (!st.owned.init(L.clusters)) return FS_FAILED;
    table.init(&run, L.fat_lba, L.fat_size,
               L.fat32   ? TableReader::FAT32_ENTRIES
               : L.fat12 ? TableReader::FAT12_ENTRIES
                         : TableReader::FAT16_ENTRIES,
               L.clusters);
    reader.init(&run, &table, L.data_lba, L.cluster_sectors);
    check_tables();
    // A fixed root region needs no cluster; a FAT32 root cluster must lie among the data clusters.
    bool root_sound = !L.fat32 || table.in_heap(L.root_cluster);
    if (!root_sound)
        run.report(FS_CHECK_LAYOUT, nullptr, "the root folder's cluster %u lies outside the volume",
                   (unsigned)L.root_cluster);
    else
        walk();
    if (!st.shared.empty()) {
        // Who owned each shared cluster first: the same walk again, silent.
        st.finding_owners = true;
        run.speaking = false;
        walk();
        run.speaking = true;
        st.finding_owners = false;
        st.report_shared();
    }
    // Lost clusters and the free count, from the first FAT.
    u32 free_clusters = 0, lost = 0, first_lost = 0;
    bool counted = true;
    for (u32 c = 2; c < L.clusters + 2; c++) {
        u32 v;
        if (!table.value(c, v)) {
            counted = false;
            continue;
        }
        LinkKind k = table.classify(v);
        if (k == LINK_FREE) free_clusters++;
        else if (k != LINK_BAD && root_sound && !st.owned.owned(c) && lost++ == 0) first_lost = c;
    }
    st.report_lost(lost, first_lost);
    if (L.fat32) check_fsinfo(free_clusters, counted);
    return FS_OK;
}

// For 0, (v & (v - 1)) is 0, so only the first test rejects it.
bool power_of_two(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

// Decodes the boot sector into a FatLayout, reporting what is wrong. Fields that leave no layout
// end the check with FS_OK once reported; the rest are reported and the check goes on to FatCheck.
u8 fat_check(CheckRun& run, const u8* boot, u32 part_start) {
    FatLayout L;
    L.part = part_start;
    auto layout = [&](const char* text) { run.report(FS_CHECK_LAYOUT, nullptr, "%s", text); };
    // The check goes on without the signature.
    if (!has_boot_signature(boot)) layout("the boot sector lacks its signature (55 AA at byte 510)");
    u32 bytes = get_u16(boot + BPB_BYTES_PER_SECTOR);
    L.cluster_sectors = boot[BPB_SECTORS_PER_CLUSTER];
    L.reserved = get_u16(boot + BPB_RESERVED_SECTORS);
    L.fats = boot[BPB_FAT_COUNT];
    L.root_entries = get_u16(boot + BPB_ROOT_ENTRIES);
    u32 total16 = get_u16(boot + BPB_TOTAL_SECTORS_16), total32 = get_u32(boot + BPB_TOTAL_SECTORS_32);
    // The 16-bit count, when it is not 0, wins, as on mounting.
    L.total = total16 ? total16 : total32;
    u32 fat16_size = get_u16(boot + BPB_FAT_SIZE_16);
    L.fat_size = fat16_size ? fat16_size : get_u32(boot + BPB32_FAT_SIZE);
    L.media = boot[BPB_MEDIA];
    char text[200];
    if (bytes != SECTOR_BYTES) {
        snprintf(text, sizeof text, "holds no FAT or exFAT volume of 512-byte sectors (bytes per sector: %u)",
                 (unsigned)bytes);
        layout(text);
        // FS_OK: the check has ended, and its finding stands in the report.
        return FS_OK;
    }
    if (!power_of_two(L.cluster_sectors)) {
        snprintf(text, sizeof text, "a cluster of %u sectors is no power of two", (unsigned)L.cluster_sectors);
        layout(text);
        return FS_OK;
    }
    // The comma expression reports, then returns FS_OK.
    if (L.reserved == 0) return layout("no reserved sectors: the boot sector would be a FAT's"), FS_OK;
    if (L.fats == 0) return layout("the volume has no FAT"), FS_OK;
    if (L.fat_size == 0) return layout("the FAT has no sectors"), FS_OK;
    if (total16 && total32 && total16 != total32) {
        snprintf(text, sizeof text, "the two sector counts differ (%u and %u)", (unsigned)total16, (unsigned)total32);
        layout(text);
    }
    // 512 entries fill 16384 bytes, 32 whole sectors; 100 entries leave 128 bytes over, are
    // reported, and round up to 7 sectors below.
    if (L.root_entries * ENTRY_BYTES % SECTOR_BYTES != 0) {
        snprintf(text, sizeof text, "the root folder's %u entries do not fill whole sectors", (unsigned)L.root_entries);
        layout(text);
    }
    L.root_sectors = (L.root_entries * ENTRY_BYTES + SECTOR_BYTES - 1) / SECTOR_BYTES;
    u64 system = (u64)L.reserved + (u64)L.fats * L.fat_size + L.root_sectors;
    // Nothing would be left for data.
    if (system >= L.total) {
        snprintf(text, sizeof text, "the FATs and the root folder (%llu sectors) fill the whole volume (%llu)",
                 (unsigned long long)system, (unsigned long long)L.total);
        layout(text);
        return FS_OK;
    }
    u64 medium = disk_sector_count(run.disk);
    if ((u64)part_start + L.total > medium) {
        snprintf(text, sizeof text, "the volume claims %llu sectors but the medium holds %llu after its start",
                 (unsigned long long)L.total, (unsigned long long)(medium > part_start ? medium - part_start : 0));
        layout(text);
    }
    L.clusters = (u32)((L.total - system) / L.cluster_sectors);
    if (L.clusters == 0) return layout("the volume has no room for a cluster"), FS_OK;
    // The cluster count alone decides the width of the entries.
    L.fat32 = L.clusters >= FAT32_MIN_CLUSTERS;
    L.fat12 = L.clusters < FAT16_MIN_CLUSTERS;
    // A FAT12 FAT of 9 sectors holds 9 * 512 * 8 / 12 = 3072 entries.
    u64 entries = (u64)L.fat_size * SECTOR_BYTES * 8 / (L.fat32 ? 32 : L.fat12 ? 12 : 16);
    if (entries < (u64)L.clusters + 2) {
        snprintf(text, sizeof text, "the FAT holds %llu entries, fewer than the volume's %u clusters need",
                 (unsigned long long)entries, (unsigned)L.clusters);
        layout(text);
        return FS_OK;
    }
    // For FAT16 with 4-sector clusters the bound is 512 sectors: 65526 entries take 131052 bytes,
    // which is 256 sectors, doubled to 512 and already whole clusters.
    if (!L.fat32 && L.fat_size > fat_sectors_beyond_width(L.fat12, L.cluster_sectors)) {
        snprintf(text, sizeof text, "the FAT's %u sectors were made for another width than the %u clusters give (%s)",
                 (unsigned)L.fat_size, (unsigned)L.clusters, L.fat12 ? "FAT12" : "FAT16");
        layout(text);
        return FS_OK;
    }
    if (!L.fat32 && L.root_entries == 0)
        return layout(L.fat12 ? "a FAT12 volume without root folder entries" : "a FAT16 volume without root folder entries"),
               FS_OK;
    // Reported only: the cluster count makes it FAT32, and it is checked as one.
    if (L.fat32 && (L.root_entries != 0 || fat16_size != 0))
        layout("a FAT32 volume (by its cluster count) whose boot sector has FAT16 fields");
    L.fat_lba = (u64)part_start + L.reserved;
    // On FAT32 this is where data begins unless the root count is nonzero, which was reported
    // above.
    L.root_lba = L.fat_lba + (u64)L.fats * L.fat_size;
    L.data_lba = L.root_lba + L.root_sectors;
    if (L.fat32) L.root_cluster = get_u32(boot + BPB32_ROOT_CLUSTER);

    // The state flag of the extended boot record: set while a system has
    // the volume in use.
    if (boot[(L.fat32 ? FAT32_EBR : FAT16_EBR) + 1] & 1)
        run.report(FS_CHECK_DIRTY, nullptr, "the volume was not cleanly detached (boot sector flag)");
    if (L.fat32) {
        u32 backup = get_u16(boot + BPB32_BACKUP_BOOT);
        u8 copy[SECTOR_BYTES];
        if (backup == 0 || backup == 0xFFFF) {
            layout("the FAT32 volume has no backup boot sector");
        } else if (backup >= L.reserved) {
            snprintf(text, sizeof text, "the backup boot sector's place, sector %u, lies outside the reserved sectors",
                     (unsigned)backup);
            layout(text);
        } else if (run.read(copy, (u64)part_start + backup, 1) && memcmp(copy, boot, SECTOR_BYTES) != 0) {
            snprintf(text, sizeof text, "the backup boot sector (sector %u) differs from the boot sector", (unsigned)backup);
            layout(text);
        }
    }
    // On the heap: it holds the walk's LongRun and FatEntry, each with 260 units of name.
    auto check = std::make_unique<FatCheck>(run, L);
    return check->run_all();
}
