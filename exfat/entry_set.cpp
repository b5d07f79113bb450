// exFAT entry sets: the SetChecksum and the NameHash, name comparison
// through the up-case table, time stamps, reading a set for a change and
// writing it back, finding room in a folder and writing a new set.
#include <cstring>

#include "exfat/exfat.h"
#include "names/names.h"

namespace {

u16 rotate_add(u16 sum, u8 byte) { return (u16)(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte); }

// A folder holds at most 256 MiB of entries: no implementation reads a
// folder further.
constexpr u64 FOLDER_BYTES_MAX = 256ull << 20;

// The folder record that names this folder, wherever it is kept, follows
// its growth; see names/resolve.cpp.
void note_growth(Volume& v, FolderRef& folder, u32 clusters) {
    folder.start.contiguous = 0;
    folder.start.clusters = clusters;
    if (folder.has_set) folder.start.expected = clusters;
    folder_note_growth(v, folder.start.cluster, clusters);
}

// Grows the folder being searched by one cluster, cleared before it is
// linked, and puts the cursor at its start. The folder's own set, when it has
// one, gets the DataLength of all its clusters; a contiguous folder is first
// chained in the FAT. FS_OK; FS_FOLDER_FULL at the format's folder limit;
// FS_DAMAGED when the folder's set no longer verifies; FS_FAILED when no
// cluster is free or a write failed (the folder is then as it was).
Result grow_folder(Volume& v, FolderRef& folder, FolderCursor& s, u8* buffer) {
    const u32 first = folder.start.cluster;
    u32 clusters = s.steps + 2;
    u64 bytes = (u64)clusters * v.layout.cluster_bytes;
    if (bytes > FOLDER_BYTES_MAX) return FS_FOLDER_FULL;
    // A subfolder whose set is not known cannot record its growth.
    if (s.in_subfolder && !folder.has_set) return FS_FAILED;
    static ExfatSet set;
    if (folder.has_set) {
        TRY(exfat_load_set(v, set, folder.set));
        if (get_u32(set.entry(1) + STREAM_FIRST_CLUSTER) != first) return FS_DAMAGED;
    }
    // Only a chain that ends may grow: one that loops is damaged.
    if (!s.contiguous && exfat_fat_entry(v, s.cluster) < CHAIN_END_MIN) return FS_DAMAGED;
    u32 added;
    TRY(exfat_alloc_cluster(v, added, 1));
    bool linked = (!s.contiguous || exfat_link_run(v, first, first, s.cluster).ok()) &&
                  exfat_link_run(v, s.cluster, added, added).ok();
    if (linked && folder.has_set) {
        u8* stream = set.entry(1);
        stream[STREAM_FLAGS] &= (u8)~STREAM_NO_FAT_CHAIN;
        put_u64(stream + STREAM_DATA_LENGTH, bytes);
        put_u64(stream + STREAM_VALID_LENGTH, bytes);
        linked = exfat_store_set(v, set).ok();
    }
    if (!linked) {
        (void)exfat_set_fat_entry(v, s.cluster, END_OF_CHAIN);
        (void)exfat_free_clusters(v, added, added);
        return FS_FAILED;
    }
    note_growth(v, folder, clusters);
    exfat_index_grown(v, first, added);
    s.cluster = added;
    s.steps += 1;
    s.sector = cluster_to_sector(v, added);
    s.offset = 0;
    s.contiguous = 0;
    s.clusters = clusters;
    s.expected = folder.start.expected;
    memset(buffer, 0, SECTOR_BYTES);
    return FS_OK;
}

}  // namespace

u16 exfat_set_checksum(const u8* entry, u16 checksum, bool first) {
    for (u32 i = 0; i < EXFAT_ENTRY_BYTES; i++) {
        if (first && (i == FILE_SET_CHECKSUM || i == FILE_SET_CHECKSUM + 1)) continue;
        checksum = rotate_add(checksum, entry[i]);
    }
    return checksum;
}

u16 exfat_entries_checksum(const u8* entries, u32 count) {
    u16 sum = 0;
    for (u32 i = 0; i < count; i++) sum = exfat_set_checksum(entries + i * EXFAT_ENTRY_BYTES, sum, i == 0);
    return sum;
}

u16 exfat_name_hash(const Volume& v, const u16* name, u32 length) {
    u16 hash = 0;
    for (u32 i = 0; i < length; i++) {
        u16 unit = exfat_upcase(v, name[i]);
        hash = rotate_add(hash, (u8)unit);
        hash = rotate_add(hash, (u8)(unit >> 8));
    }
    return hash;
}

bool exfat_names_equal(const Volume& v, const u16* a, const u16* b) {
    u32 i = 0;
    for (; a[i] != 0 && b[i] != 0; i++)
        if (exfat_upcase(v, a[i]) != exfat_upcase(v, b[i])) return false;
    return a[i] == b[i];
}

void exfat_put_stamp(u8* file_entry, ExfatStampField field, const ExfatStamp& stamp) {
    switch (field) {
        case ExfatStampField::create:
            put_u32(file_entry + FILE_CREATE_TIME, stamp.timestamp);
            file_entry[FILE_CREATE_10MS] = stamp.increment;
            file_entry[FILE_CREATE_UTC] = stamp.utc_offset;
            break;
        case ExfatStampField::modify:
            put_u32(file_entry + FILE_MODIFY_TIME, stamp.timestamp);
            file_entry[FILE_MODIFY_10MS] = stamp.increment;
            file_entry[FILE_MODIFY_UTC] = stamp.utc_offset;
            break;
        case ExfatStampField::access:
            // The access time keeps 2 seconds: it has no increment.
            put_u32(file_entry + FILE_ACCESS_TIME, stamp.timestamp);
            file_entry[FILE_ACCESS_UTC] = stamp.utc_offset;
            break;
    }
}

void exfat_stamp_times(u8* file_entry) {
    ExfatStamp now = exfat_stamp_of(clock_now());
    exfat_put_stamp(file_entry, ExfatStampField::create, now);
    exfat_put_stamp(file_entry, ExfatStampField::modify, now);
    exfat_put_stamp(file_entry, ExfatStampField::access, now);
}

Result exfat_load_set(Volume& v, ExfatSet& set, const EntryPlace& place) {
    set.place = place;
    if (place.sectors == 0 || place.sectors > ENTRY_SECTORS_MAX || place.entries < 2 ||
        place.entries > EXFAT_SET_MAX_ENTRIES || place.offset >= SECTOR_BYTES ||
        place.offset + place.entries * EXFAT_ENTRY_BYTES > place.sectors * SECTOR_BYTES)
        return FS_DAMAGED;
    for (u32 i = 0; i < place.sectors; i++) TRY(read_folder_sector(place.lba[i], set.sector[i], v.disk));
    const u8* file = set.entry(0);
    if (file[0] != EXFAT_TYPE_FILE || (u32)file[FILE_SECONDARY_COUNT] + 1 != place.entries) return FS_DAMAGED;
    if (set.entry(1)[0] != EXFAT_TYPE_STREAM) return FS_DAMAGED;
    u16 sum = 0;
    for (u32 i = 0; i < place.entries; i++) sum = exfat_set_checksum(set.entry(i), sum, i == 0);
    return sum == get_u16(file + FILE_SET_CHECKSUM) ? FS_OK : FS_DAMAGED;
}

Result exfat_store_set(Volume& v, ExfatSet& set) {
    u16 sum = 0;
    for (u32 i = 0; i < set.place.entries; i++) sum = exfat_set_checksum(set.entry(i), sum, i == 0);
    put_u16(set.entry(0) + FILE_SET_CHECKSUM, sum);
    // The File entry's sector goes last: until it is written the set on
    // disk keeps its old checksum.
    for (u32 i = set.place.sectors; i-- > 0;) TRY(disk_write(set.sector[i], set.place.lba[i], v.disk, 1));
    return FS_OK;
}

Result exfat_find_free_slots(Volume& v, FolderRef& folder, u32 n, u8* buffer, FolderCursor& s) {
    s = folder.start;
    if (!is_heap_cluster(v, s.cluster)) return FS_FAILED;
    // The index knows where the first run of free slots begins; the search
    // goes on from there (from the last slot when the folder must grow).
    if (FolderIndex* index = exfat_folder_index(v, s)) {
        u32 run = folder_index_free_run(index, n);
        u32 slots = folder_index_slots(index);
        s = exfat_slot_position(v, index, folder.start, run < slots ? run : slots - 1);
    }
    TRY(read_folder_sector(s.sector, buffer, v.disk));
    FolderCursor start = s;
    u32 found = 0;
    for (;;) {
        if (exfat_slot_is_free(buffer[s.offset])) {
            if (found == 0) start = s;
            if (++found == n) {
                s = start;
                return read_folder_sector(s.sector, buffer, v.disk);
            }
        } else {
            found = 0;
        }
        if (Result r = exfat_step(v, s, buffer); !r.ok()) {
            // Only a folder that ends may grow; a damaged one is left as it is.
            if (r != FS_FAILED) return r;
            TRY(grow_folder(v, folder, s, buffer));
            // A run begun before the growth goes on into the new cluster,
            // which only the FAT links: a contiguous folder is one no more.
            start.contiguous = s.contiguous;
            start.clusters = s.clusters;
            start.expected = s.expected;
        }
    }
}

Result exfat_write_set(Volume& v, const FolderRef& folder, FolderCursor s, const u16* name, const ExfatNewSet& what,
                       u8* buffer) {
    u32 length = utf16_length(name);
    u32 count = exfat_set_entries(length);
    if (count == 0) return FS_BAD_NAME;
    u8 entries[EXFAT_SET_MAX_ENTRIES * EXFAT_ENTRY_BYTES];
    memset(entries, 0, sizeof entries);

    u8* file = entries;
    file[0] = EXFAT_TYPE_FILE;
    file[FILE_SECONDARY_COUNT] = (u8)(count - 1);
    file[FILE_ATTRIBUTES] = what.attributes;
    exfat_stamp_times(file);

    u8* stream = entries + EXFAT_ENTRY_BYTES;
    stream[0] = EXFAT_TYPE_STREAM;
    stream[STREAM_FLAGS] = STREAM_ALLOCATION_POSSIBLE | (what.contiguous ? STREAM_NO_FAT_CHAIN : 0);
    stream[STREAM_NAME_LENGTH] = (u8)length;
    put_u16(stream + STREAM_NAME_HASH, exfat_name_hash(v, name, length));
    put_u32(stream + STREAM_VALID_LENGTH, what.size);
    put_u32(stream + STREAM_FIRST_CLUSTER, what.first_cluster);
    put_u32(stream + STREAM_DATA_LENGTH, what.size);
    if (const u8* kept = what.kept) {
        // A rename: attributes, time stamps, flags, lengths and clusters
        // carry over; only the name is new.
        memcpy(file + FILE_ATTRIBUTES, kept + FILE_ATTRIBUTES, EXFAT_ENTRY_BYTES - FILE_ATTRIBUTES);
        const u8* kept_stream = kept + EXFAT_ENTRY_BYTES;
        stream[STREAM_FLAGS] = kept_stream[STREAM_FLAGS];
        memcpy(stream + STREAM_VALID_LENGTH, kept_stream + STREAM_VALID_LENGTH, 8);
        memcpy(stream + STREAM_FIRST_CLUSTER, kept_stream + STREAM_FIRST_CLUSTER, 4);
        memcpy(stream + STREAM_DATA_LENGTH, kept_stream + STREAM_DATA_LENGTH, 8);
    }

    for (u32 k = 0; k < length; k++) {
        u8* e = entries + (2 + k / NAME_UNITS_PER_ENTRY) * EXFAT_ENTRY_BYTES;
        e[0] = EXFAT_TYPE_NAME;
        put_u16(e + NAME_UNITS_OFFSET + 2 * (k % NAME_UNITS_PER_ENTRY), name[k]);
    }
    put_u16(file + FILE_SET_CHECKSUM, exfat_entries_checksum(entries, count));

    // The sectors the set spans, from the cursor on.
    const u32 folder_cluster = folder.start.cluster;
    const u32 first_slot = exfat_slot_number(v, s);
    EntryPlace place;
    place.lba[0] = s.sector;
    place.sectors = 1;
    place.offset = s.offset;
    place.entries = count;
    for (u32 i = 1; i < count; i++) {
        TRY(exfat_step(v, s, buffer));
        if (s.offset == 0) place.lba[place.sectors++] = s.sector;
    }
    // Sector by sector from the last, so the File entry, which makes the
    // set visible, reaches the disk after its other entries.
    for (u32 k = place.sectors; k-- > 0;) {
        Result r = read_folder_sector(place.lba[k], buffer, v.disk);
        for (u32 i = 0; r.ok() && i < count; i++) {
            u32 byte = place.offset + i * EXFAT_ENTRY_BYTES;
            if (byte / SECTOR_BYTES == k)
                memcpy(buffer + byte % SECTOR_BYTES, entries + i * EXFAT_ENTRY_BYTES, EXFAT_ENTRY_BYTES);
        }
        if (r.ok()) r = disk_write(buffer, place.lba[k], v.disk, 1);
        if (!r.ok()) {
            // Part of the set may be on disk.
            folder_index_drop(v.disk, folder_cluster);
            return r;
        }
    }
    exfat_index_set_written(v, folder_cluster, first_slot, count, name);
    return FS_OK;
}
