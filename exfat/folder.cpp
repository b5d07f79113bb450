// exFAT folders as the engine reads them: stepping through 32-byte entries
// across sectors and clusters, reading entry sets, comparing names through
// the volume's up-case table, finding a name (through the folder's index
// where there is one) and the information of an entry.
//
// A damaged folder never hangs a scan or sends it outside the volume: a
// chained folder ends at any value outside the heap and after as many
// cluster steps as the heap has clusters; a contiguous one ends with the
// clusters its DataLength covers. A damaged set (a SecondaryCount past the
// folder's end or beyond what a set may hold, a NameLength above what its
// name entries hold) is passed over.
#include "api/fs.h"

#include <cstring>

#include "disk/claims.h"
#include "exfat/exfat.h"
#include "names/names.h"

namespace {

// The clusters a chained folder's scan may visit, and whether its chain
// comes back to a cluster it passed after them.
void chain_clusters(Volume& v, u32 first, FolderCursor& s) {
    s.loops = 0;
    // An indexed folder's chain was measured when its index was built, and
    // the index follows the folder's growth: measuring it again on every
    // lookup would read the FAT across the whole chain each time.
    if (const FolderIndex* index = folder_index_get(v.disk, first)) {
        if (u32 n = folder_index_clusters(index)) {
            s.clusters = n;
            return;
        }
    }
    u32 loop_free = exfat_chain_loop_free_length(v, first, v.layout.cluster_count);
    s.loops = loop_free != 0;
    s.clusters = loop_free != 0 ? loop_free : v.layout.cluster_count;
}

// Moves the cursor into the folder's next cluster: FS_OK; FS_FAILED at the
// folder's end; FS_DAMAGED when its chain runs out of the heap, through a
// free cluster or back to a cluster it passed, or ends before its
// DataLength.
Result next_folder_cluster(Volume& v, FolderCursor& s) {
    u32 next;
    if (s.steps + 1 >= s.clusters) {
        // A contiguous folder ends with the clusters it gives; a chained one
        // at its DataLength, whatever its chain does further (other systems
        // read no further), and is damaged when its chain ends or loops
        // before that; the root, which has no DataLength, where its chain
        // was measured to end, and is damaged when it loops.
        if (s.contiguous) return FS_FAILED;
        if (s.expected != 0) return s.steps + 1 < s.expected ? FS_DAMAGED : FS_FAILED;
        return s.loops ? FS_DAMAGED : FS_FAILED;
    }
    if (s.contiguous) {
        next = s.cluster + 1;
    } else {
        if (!exfat_cluster_in_use(v, s.cluster)) return FS_DAMAGED;
        next = exfat_fat_entry(v, s.cluster);
        if (next >= CHAIN_END_MIN) return s.expected != 0 && s.steps + 1 < s.expected ? FS_DAMAGED : FS_FAILED;
    }
    if (!is_heap_cluster(v, next)) return FS_DAMAGED;
    // A cluster the bitmap calls free may have been given to a file since.
    if (!s.contiguous && !exfat_cluster_in_use(v, next)) return FS_DAMAGED;
    // A folder's clusters are no file's (disk/claims.h): a file whose
    // clusters run into one a scan has passed is damaged.
    (void)claims_take(v.disk, next);
    s.cluster = next;
    s.steps += 1;
    s.sector = cluster_to_sector(v, next);
    return FS_OK;
}

// Entries of one set, one after another: the most a set may hold.
struct SetEntries {
    u8 bytes[EXFAT_SET_MAX_ENTRIES * EXFAT_ENTRY_BYTES];
    const u8* entry(u32 i) const { return bytes + i * EXFAT_ENTRY_BYTES; }
};

enum class Gathered { sound, broken, damaged, broken_sum, end };

// Collects the set whose File entry is under the cursor and its place.
// sound: the cursor stands on the entry after the set (or past the folder's
// end). broken: an entry of the set is missing (the cursor stands on the
// entry that broke it, to be examined next). damaged: the set is whole but
// unusable (the cursor stands after it); broken_sum: so, because its
// checksum fails, though its name can be read. end: the folder ended inside
// it.
Gathered gather(Volume& v, FolderCursor& s, u8* buffer, SetEntries& set, EntryPlace& place, u32& collected) {
    const u8* file = buffer + s.offset;
    u32 count = (u32)file[FILE_SECONDARY_COUNT] + 1;
    place.lba[0] = s.sector;
    place.sectors = 1;
    place.offset = s.offset;
    place.entries = count;
    memcpy(set.bytes, file, EXFAT_ENTRY_BYTES);
    collected = 1;
    if (count < 3 || count > EXFAT_SET_MAX_ENTRIES) {
        // No room for a name, or more than any set this engine writes or
        // changes: passed over entry by entry.
        if (!exfat_step(v, s, buffer).ok()) return Gathered::end;
        return Gathered::broken;
    }
    for (u32 i = 1; i < count; i++) {
        if (!exfat_step(v, s, buffer).ok()) return Gathered::end;
        if (s.offset == 0) place.lba[place.sectors++] = s.sector;
        const u8* e = buffer + s.offset;
        u8 type = e[0];
        bool fits = i == 1 ? type == EXFAT_TYPE_STREAM
                           : (type & (EXFAT_TYPE_IN_USE | EXFAT_TYPE_SECONDARY)) ==
                                 (EXFAT_TYPE_IN_USE | EXFAT_TYPE_SECONDARY);
        if (!fits) return Gathered::broken;
        memcpy(set.bytes + i * EXFAT_ENTRY_BYTES, e, EXFAT_ENTRY_BYTES);
        collected = i + 1;
    }
    (void)exfat_step(v, s, buffer);
    // The name's entries follow the Stream Extension and hold NameLength units.
    const u8* stream = set.entry(1);
    u32 length = stream[STREAM_NAME_LENGTH];
    u32 name_entries = (length + NAME_UNITS_PER_ENTRY - 1) / NAME_UNITS_PER_ENTRY;
    if (length == 0 || 2 + name_entries > count) return Gathered::damaged;
    for (u32 i = 0; i < name_entries; i++)
        if (set.entry(2 + i)[0] != EXFAT_TYPE_NAME) return Gathered::damaged;
    // A set whose checksum fails holds fields no writer put there.
    if (exfat_entries_checksum(set.bytes, count) != get_u16(set.entry(0) + FILE_SET_CHECKSUM)) return Gathered::broken_sum;
    return Gathered::sound;
}

// True when the first `collected` entries of a set hold its whole name.
bool name_collected(const SetEntries& set, u32 collected) {
    if (collected < 2) return false;
    u32 length = set.entry(1)[STREAM_NAME_LENGTH];
    u32 name_entries = (length + NAME_UNITS_PER_ENTRY - 1) / NAME_UNITS_PER_ENTRY;
    if (length == 0 || 2 + name_entries > collected) return false;
    for (u32 i = 0; i < name_entries; i++)
        if (set.entry(2 + i)[0] != EXFAT_TYPE_NAME) return false;
    return true;
}

void decode_name(const SetEntries& set, u16* name_out) {
    u32 length = set.entry(1)[STREAM_NAME_LENGTH];
    for (u32 k = 0; k < length; k++) {
        const u8* e = set.entry(2 + k / NAME_UNITS_PER_ENTRY);
        name_out[k] = get_u16(e + NAME_UNITS_OFFSET + 2 * (k % NAME_UNITS_PER_ENTRY));
    }
    name_out[length] = 0;
}

bool kind_fits(u8 attr, Want want) {
    if (want == Want::folder) return (attr & EXFAT_ATTR_DIRECTORY) != 0;
    return (attr & (EXFAT_ATTR_DIRECTORY | EXFAT_ATTR_VOLUME_ID)) == 0;
}

// Sets of one name key tried before a folder is searched entry by entry:
// more means a damaged folder or a run of hash collisions.
constexpr u32 INDEX_CANDIDATES = 16;
// What find_indexed reports when the index cannot answer.
constexpr u8 NOT_INDEXED = 254;

// The set named name, found through the folder's index: the same set a
// search entry by entry finds.
Result find_indexed(Volume& v, const FolderRef& folder, const u16* name, Want want, EntryRef& out, u16* decoded) {
    const FolderCursor& start = folder.start;
    FolderIndex* index = exfat_folder_index(v, start);
    if (index == nullptr) return NOT_INDEXED;
    u32 slots[INDEX_CANDIDATES];
    u32 n = folder_index_names(index, utf16_upcase_hash(name), slots, INDEX_CANDIDATES);
    if (n > INDEX_CANDIDATES) return NOT_INDEXED;
    for (u32 i = 0; i < n; i++) {
        FolderCursor p = exfat_slot_position(v, index, start, slots[i]);
        const FolderCursor at = p;
        Result r = exfat_read_set(v, folder, p, out, decoded);
        if (!r.ok() || out.place.lba[0] != at.sector || out.place.offset != at.offset) {
            // The folder is not what the index says: search it entry by entry.
            folder_index_discard(index);
            return NOT_INDEXED;
        }
        if (kind_fits(out.attr, want) && exfat_names_equal(v, decoded, name)) return FS_OK;
    }
    return FS_FAILED;
}

}  // namespace

bool exfat_folder_start(Volume& v, u32 cluster, u8 contiguous, u64 size, FolderCursor& s) {
    if (!is_heap_cluster(v, cluster)) return false;
    (void)claims_take(v.disk, cluster);
    s = FolderCursor{};
    s.cluster = cluster;
    s.sector = cluster_to_sector(v, cluster);
    s.in_subfolder = cluster != v.layout.root_cluster ? 1 : 0;
    s.contiguous = contiguous ? 1 : 0;
    u64 n = (size + v.layout.cluster_bytes - 1) / v.layout.cluster_bytes;
    s.expected = n > v.layout.cluster_count ? v.layout.cluster_count : (u32)n;
    if (contiguous) {
        s.clusters = s.expected != 0 ? s.expected : 1;
        // Never past the heap's end.
        u32 room = v.layout.cluster_count + 2 - cluster;
        if (s.clusters > room) s.clusters = room;
    } else {
        chain_clusters(v, cluster, s);
        // Other implementations read a folder only as far as its DataLength.
        if (s.expected != 0 && s.expected < s.clusters) s.clusters = s.expected;
    }
    return true;
}

Result exfat_step(Volume& v, FolderCursor& s, u8* buffer) {
    if (s.offset >= SECTOR_BYTES) return s.damaged ? FS_DAMAGED : FS_FAILED;
    s.offset += EXFAT_ENTRY_BYTES;
    if (s.offset < SECTOR_BYTES) return FS_OK;
    if (s.sector - cluster_to_sector(v, s.cluster) + 1 < v.layout.sectors_per_cluster) {
        s.sector += 1;
    } else if (Result r = next_folder_cluster(v, s); !r.ok()) {
        s.offset = SECTOR_BYTES;
        if (r == FS_DAMAGED) s.damaged = 1;
        return r;
    }
    s.offset = 0;
    // A sector that cannot be read reads as zeros: an end of the folder.
    (void)read_folder_sector(s.sector, buffer, v.disk);
    return FS_OK;
}

Result exfat_next_slot(Volume& v, FolderCursor& s, u8* buffer) {
    TRY(exfat_step(v, s, buffer));
    return buffer[s.offset] == EXFAT_TYPE_END ? FS_FAILED : FS_OK;
}

namespace {

// The folder's entries end at the cursor's slot (an end marker): FS_FAILED,
// or FS_DAMAGED when they end in the folder's first cluster and the bitmap
// calls it free (a scan enters no further cluster the bitmap calls free).
Result folder_ends(Volume& v, FolderCursor& s) {
    if (s.steps != 0 || exfat_cluster_in_use(v, s.cluster)) return FS_FAILED;
    s.offset = SECTOR_BYTES;
    s.damaged = 1;
    return FS_DAMAGED;
}

}  // namespace

Result exfat_read_set(Volume& v, const FolderRef& folder, FolderCursor& s, EntryRef& out, u16* name) {
    u8 buffer[SECTOR_BYTES];
    if (s.offset >= SECTOR_BYTES) return s.damaged ? FS_DAMAGED : FS_FAILED;
    (void)read_folder_sector(s.sector, buffer, v.disk);
    SetEntries set;
    for (;;) {
        if (s.offset >= SECTOR_BYTES) return s.damaged ? FS_DAMAGED : FS_FAILED;
        u8 type = buffer[s.offset];
        if (type == EXFAT_TYPE_END) return folder_ends(v, s);
        if (type != EXFAT_TYPE_FILE) {
            TRY(exfat_step(v, s, buffer));
            continue;
        }
        const FolderCursor at = s;
        EntryPlace place;
        u32 collected = 0;
        Gathered g = gather(v, s, buffer, set, place, collected);
        if (g == Gathered::end) return s.damaged ? FS_DAMAGED : FS_FAILED;
        if (g == Gathered::broken) {
            // A File entry whose set does not follow it (its count runs past
            // the entries that do): named when its name can be read, and the
            // scan goes on with the entry that broke it, which may begin a
            // sound set.
            if (collected < 2) memset(set.bytes + EXFAT_ENTRY_BYTES, 0, EXFAT_ENTRY_BYTES);
            collected = collected < 2 ? 2 : collected;
        }

        const u8* stream = set.entry(1);
        out.folder = folder;
        out.start = out.at = at;
        out.place = place;
        out.attr = set.entry(0)[FILE_ATTRIBUTES];
        out.long_named = 0;
        out.contiguous = (stream[STREAM_FLAGS] & STREAM_NO_FAT_CHAIN) ? 1 : 0;
        out.first_cluster = get_u32(stream + STREAM_FIRST_CLUSTER);
        out.size = get_u64(stream + STREAM_DATA_LENGTH);
        out.valid_size = get_u64(stream + STREAM_VALID_LENGTH);
        memcpy(out.raw, set.bytes, 2 * EXFAT_ENTRY_BYTES);
        // A damaged set is named, when its name can be read, and passed over.
        name[0] = 0;
        if (g == Gathered::sound || g == Gathered::broken_sum || (g == Gathered::broken && name_collected(set, collected)))
            decode_name(set, name);
        return g == Gathered::sound ? FS_OK : FS_DAMAGED;
    }
}

FolderRef exfat_root_folder(Volume& v) {
    FolderRef f{};
    // Mounting checked that the root cluster lies in the heap.
    (void)exfat_folder_start(v, v.layout.root_cluster, 0, 0, f.start);
    f.start.in_subfolder = 0;
    f.is_root = 1;
    return f;
}

Result exfat_open_folder(Volume& v, const EntryRef& entry, FolderRef& out) {
    out = FolderRef{};
    if (!exfat_folder_start(v, entry.first_cluster, entry.contiguous, entry.size, out.start)) return FS_FAILED;
    out.start.in_subfolder = 1;
    out.has_set = 1;
    out.set = entry.place;
    return FS_OK;
}

Result exfat_next_entry(Volume& v, const FolderRef& folder, FolderCursor& cursor, EntryRef& out, u16* name) {
    return exfat_read_set(v, folder, cursor, out, name);
}

Result exfat_find(Volume& v, const FolderRef& folder, const u16* name, Want want, EntryRef& out) {
    u16 decoded[EXFAT_NAME_MAX_UNITS + 1];
    u32 length = utf16_length(name);
    if (length == 0 || length > EXFAT_NAME_MAX_UNITS) return FS_FAILED;
    Result r = find_indexed(v, folder, name, want, out, decoded);
    if (r != NOT_INDEXED) return r;
    FolderCursor p = folder.start;
    for (;;) {
        Result r = exfat_read_set(v, folder, p, out, decoded);
        // A damaged set of the name sought: what it holds cannot be trusted.
        if (r == FS_DAMAGED && !p.damaged) {
            if (decoded[0] != 0 && exfat_names_equal(v, decoded, name)) return FS_DAMAGED;
            continue;
        }
        TRY(r);
        if (kind_fits(out.attr, want) && exfat_names_equal(v, decoded, name)) return FS_OK;
    }
}

bool exfat_same_name(Volume& v, const EntryRef&, const u16* entry_name, const u16* wanted) {
    return exfat_names_equal(v, entry_name, wanted);
}

Result exfat_folder_is_empty(Volume& v, const EntryRef& folder) {
    u8 buffer[SECTOR_BYTES];
    FolderCursor s;
    if (!exfat_folder_start(v, folder.first_cluster, folder.contiguous, folder.size, s)) return FS_OK;
    TRY(read_folder_sector(s.sector, buffer, v.disk));
    if (buffer[s.offset] == EXFAT_TYPE_END) return FS_OK;
    for (;;) {
        if (!exfat_slot_is_free(buffer[s.offset])) return FS_FOLDER_NOT_EMPTY;
        Result r = exfat_next_slot(v, s, buffer);
        if (r == FS_DAMAGED) return r;
        if (!r.ok()) return disk_io_error_seen() ? FS_IO_ERROR : FS_OK;
    }
}

void exfat_entry_info(Volume&, const EntryRef& entry, InfoFor, FsEntryDetails* out) {
    const u8* f = entry.raw;
    // Creation and modification to 10 ms, access to 2 seconds, each with the
    // zone it was written in when its offset is marked valid.
    exfat_stamp_read(get_u32(f + FILE_CREATE_TIME), f[FILE_CREATE_10MS], f[FILE_CREATE_UTC], true, &out->created);
    exfat_stamp_read(get_u32(f + FILE_MODIFY_TIME), f[FILE_MODIFY_10MS], f[FILE_MODIFY_UTC], true, &out->modified);
    exfat_stamp_read(get_u32(f + FILE_ACCESS_TIME), 0, f[FILE_ACCESS_UTC], false, &out->accessed);
    u8 attr = f[FILE_ATTRIBUTES];
    out->attr = attr;
    // A file's size is its DataLength, whatever its attribute bits say.
    out->size = (attr & EXFAT_ATTR_DIRECTORY) ? 0 : entry.size;
}
