// exFAT entry sets: the SetChecksum and the NameHash, name comparison
// through the up-case table, time stamps, reading a set for a change and
// writing it back, finding room in a folder and writing a new set.
#include <cstring>

#include "exfat/exfat.h"
#include "names/names.h"

namespace {

u16 rotate_add(u16 sum, u8 byte) { return (u16)(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte); }

// The exFAT timestamp of now: the date word above the time word.
u32 timestamp_now() {
    u32 words[2];
    fat_timestamp(words);
    return (words[0] << 16) | (words[1] & 0xFFFF);
}

// A folder holds at most 256 MiB of entries: no implementation reads a
// folder further.
constexpr u64 FOLDER_BYTES_MAX = 256ull << 20;

void put_length(u8* stream, u32 field, u64 value) {
    put_u32(stream + field, (u32)value);
    put_u32(stream + field + 4, (u32)(value >> 32));
}

// Grows the folder being searched (first cluster `first`) by one cluster,
// cleared before it is linked, and puts the scan at its start. The folder's
// own set, when it has one, gets the DataLength of all its clusters; a
// contiguous folder is first chained in the FAT. FS_OK; FS_FOLDER_FULL at
// the format's folder limit; FS_DAMAGED when the folder's set no longer
// verifies; 255 when no cluster is free or a write failed (the folder is
// then as it was).
u8 grow_folder(u8* buffer, u32 first, u8 disk) {
    ExfatScan& s = exfat_scan[disk];
    u32 clusters = s.steps + 2;
    u64 bytes = (u64)clusters * exfat_cluster_bytes(disk);
    if (bytes > FOLDER_BYTES_MAX) return FS_FOLDER_FULL;
    ExfatSetPlace place;
    bool has_set = exfat_resolved_folder_set(disk, place);
    // A subfolder whose set is not known cannot record its growth.
    if (s.in_subfolder && !has_set) return 255;
    static ExfatSet set;
    if (has_set) {
        u8 r = exfat_load_set(set, place, disk);
        if (r != 0) return r;
        if (get_u32(set.entry(1) + STREAM_FIRST_CLUSTER) != first) return FS_DAMAGED;
    }
    // Only a chain that ends may grow: one that loops is damaged.
    if (!s.contiguous && exfat_fat_entry(s.cluster, disk) < CHAIN_END_MIN) return FS_DAMAGED;
    u32 added;
    if (exfat_alloc_cluster(added, 1, disk) != 0) return 255;
    bool linked = (!s.contiguous || exfat_link_run(first, first, s.cluster, disk) == 0) &&
                  exfat_link_run(s.cluster, added, added, disk) == 0;
    if (linked && has_set) {
        u8* stream = set.entry(1);
        stream[STREAM_FLAGS] &= (u8)~STREAM_NO_FAT_CHAIN;
        put_length(stream, STREAM_DATA_LENGTH, bytes);
        put_length(stream, STREAM_VALID_LENGTH, bytes);
        linked = exfat_store_set(set, disk) == 0;
    }
    if (!linked) {
        exfat_set_fat_entry(s.cluster, END_OF_CHAIN, disk);
        exfat_free_clusters(added, added, disk);
        return 255;
    }
    // The current folder's record follows the folder it names.
    CoreVolume& r0 = CORE[0];
    if (r0.in_subfolder && r0.folder_cluster == first && letter_disk_id(r0.current_folder[0]) == disk) {
        r0.folder_no_fat_chain = 0;
        r0.folder_bytes = (u32)bytes;
    }
    exfat_note_folder_grown(disk, clusters);
    exfat_index_grown(first, added, disk);
    s.cluster = added;
    s.steps += 1;
    s.sector = exfat_cluster_sector(added, disk);
    s.offset = 0;
    s.contiguous = 0;
    s.clusters = clusters;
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

u16 exfat_name_hash(const u16* name, u32 length, u8 disk) {
    u16 hash = 0;
    for (u32 i = 0; i < length; i++) {
        u16 unit = exfat_upcase(name[i], disk);
        hash = rotate_add(hash, (u8)unit);
        hash = rotate_add(hash, (u8)(unit >> 8));
    }
    return hash;
}

bool exfat_names_equal(const u16* a, const u16* b, u8 disk) {
    u32 i = 0;
    for (; a[i] != 0 && b[i] != 0; i++)
        if (exfat_upcase(a[i], disk) != exfat_upcase(b[i], disk)) return false;
    return a[i] == b[i];
}

void exfat_stamp_times(u8* file_entry) {
    u32 now = timestamp_now();
    put_u32(file_entry + FILE_CREATE_TIME, now);
    put_u32(file_entry + FILE_MODIFY_TIME, now);
    put_u32(file_entry + FILE_ACCESS_TIME, now);
    // The clock is local time without a known offset: no 10 ms part, and
    // the UTC-offset fields marked not valid.
    file_entry[FILE_CREATE_10MS] = 0;
    file_entry[FILE_MODIFY_10MS] = 0;
    file_entry[FILE_CREATE_UTC] = 0;
    file_entry[FILE_MODIFY_UTC] = 0;
    file_entry[FILE_ACCESS_UTC] = 0;
}

u8 exfat_load_set(ExfatSet& set, const ExfatSetPlace& place, u8 disk) {
    set.place = place;
    if (place.sectors == 0 || place.sectors > EXFAT_SET_MAX_SECTORS || place.entries < 2 ||
        place.entries > EXFAT_SET_MAX_ENTRIES || place.offset >= SECTOR_BYTES ||
        place.offset + place.entries * EXFAT_ENTRY_BYTES > place.sectors * SECTOR_BYTES)
        return FS_DAMAGED;
    for (u32 i = 0; i < place.sectors; i++)
        if (read_folder_sector(place.lba[i], set.sector[i], disk) != 0) return FS_IO_ERROR;
    const u8* file = set.entry(0);
    if (file[0] != EXFAT_TYPE_FILE || (u32)file[FILE_SECONDARY_COUNT] + 1 != place.entries) return FS_DAMAGED;
    if (set.entry(1)[0] != EXFAT_TYPE_STREAM) return FS_DAMAGED;
    u16 sum = 0;
    for (u32 i = 0; i < place.entries; i++) sum = exfat_set_checksum(set.entry(i), sum, i == 0);
    return sum == get_u16(file + FILE_SET_CHECKSUM) ? 0 : FS_DAMAGED;
}

u8 exfat_store_set(ExfatSet& set, u8 disk) {
    u16 sum = 0;
    for (u32 i = 0; i < set.place.entries; i++) sum = exfat_set_checksum(set.entry(i), sum, i == 0);
    put_u16(set.entry(0) + FILE_SET_CHECKSUM, sum);
    // The File entry's sector goes last: until it is written the set on
    // disk keeps its old checksum.
    for (u32 i = set.place.sectors; i-- > 0;)
        if (disk_write(set.sector[i], set.place.lba[i], disk, 1) != 0) return 255;
    return 0;
}

u8 exfat_find_free_slots(u32 n, u8* buffer, u8 disk) {
    exfat_take_resolved_folder(disk);
    ExfatScan& s = exfat_scan[disk];
    if (!exfat_is_heap_cluster(s.cluster, disk)) return 255;
    const u32 first = s.cluster;
    // The index knows where the first run of free slots begins; the search
    // goes on from there (from the last slot when the folder must grow).
    if (FolderIndex* index = exfat_folder_index(s, disk)) {
        u32 run = folder_index_free_run(index, n);
        u32 slots = folder_index_slots(index);
        exfat_slot_position(index, exfat_resolved_folder(disk), run < slots ? run : slots - 1, disk);
    }
    read_folder_sector(s.sector, buffer, disk);
    ExfatScan start = s;
    u32 found = 0;
    for (;;) {
        if (exfat_slot_is_free(buffer[s.offset])) {
            if (found == 0) start = s;
            if (++found == n) {
                s = start;
                read_folder_sector(s.sector, buffer, disk);
                return 0;
            }
        } else {
            found = 0;
        }
        if (exfat_step_slot(buffer, disk) != 0) {
            u8 r = grow_folder(buffer, first, disk);
            if (r != FS_OK) return r;
            // A run begun before the growth goes on into the new cluster,
            // which only the FAT links: a contiguous folder is one no more.
            start.contiguous = s.contiguous;
            start.clusters = s.clusters;
        }
    }
}

u8 exfat_write_set(const u16* name, u8 attributes, u32 first_cluster, u32 size, u8* buffer, u8 disk,
                   const u8* kept) {
    u32 length = utf16_length(name);
    if (length == 0 || length > EXFAT_NAME_MAX_UNITS) return 255;
    u32 name_entries = (length + NAME_UNITS_PER_ENTRY - 1) / NAME_UNITS_PER_ENTRY;
    u32 count = 2 + name_entries;
    u8 entries[EXFAT_SET_MAX_ENTRIES * EXFAT_ENTRY_BYTES];
    memset(entries, 0, sizeof entries);

    u8* file = entries;
    file[0] = EXFAT_TYPE_FILE;
    file[FILE_SECONDARY_COUNT] = (u8)(count - 1);
    file[FILE_ATTRIBUTES] = attributes;
    exfat_stamp_times(file);

    u8* stream = entries + EXFAT_ENTRY_BYTES;
    stream[0] = EXFAT_TYPE_STREAM;
    stream[STREAM_FLAGS] = STREAM_ALLOCATION_POSSIBLE | (CORE[disk].new_no_fat_chain ? STREAM_NO_FAT_CHAIN : 0);
    stream[STREAM_NAME_LENGTH] = (u8)length;
    put_u16(stream + STREAM_NAME_HASH, exfat_name_hash(name, length, disk));
    put_u32(stream + STREAM_VALID_LENGTH, size);
    put_u32(stream + STREAM_FIRST_CLUSTER, first_cluster);
    put_u32(stream + STREAM_DATA_LENGTH, size);
    if (kept) {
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

    // The sectors the set spans, from the scan position on.
    ExfatScan& s = exfat_scan[disk];
    const u32 folder = exfat_resolved_folder(disk).cluster;
    const u32 first_slot = exfat_slot_number(s, disk);
    ExfatSetPlace place;
    place.lba[0] = s.sector;
    place.sectors = 1;
    place.offset = s.offset;
    place.entries = count;
    for (u32 i = 1; i < count; i++) {
        if (exfat_step_slot(buffer, disk) != 0) return 255;
        if (s.offset == 0) place.lba[place.sectors++] = s.sector;
    }
    // Sector by sector from the last, so the File entry, which makes the
    // set visible, reaches the disk after its other entries.
    for (u32 k = place.sectors; k-- > 0;) {
        if (read_folder_sector(place.lba[k], buffer, disk) != 0) {
            // Part of the set may be on disk.
            folder_index_drop(disk, folder);
            return 255;
        }
        for (u32 i = 0; i < count; i++) {
            u32 byte = place.offset + i * EXFAT_ENTRY_BYTES;
            if (byte / SECTOR_BYTES == k)
                memcpy(buffer + byte % SECTOR_BYTES, entries + i * EXFAT_ENTRY_BYTES, EXFAT_ENTRY_BYTES);
        }
        if (disk_write(buffer, place.lba[k], disk, 1) != 0) return 255;
    }
    exfat_found_set[disk] = place;
    exfat_index_set_written(folder, first_slot, count, name, disk);
    return 0;
}
