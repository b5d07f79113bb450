// The file allocation table: the one place that knows how a FAT16 or FAT32
// entry is stored and what its value means, and everything that reads or
// changes the table: following chains, finding the cluster before another,
// counting free clusters, taking free clusters (one at a time, as a linked
// run, or as a reservation that is linked later) and giving chains back.
//
// Every change to the table is written to every FAT copy, the first FAT
// first, and reported to the FSInfo bookkeeping as clusters taken or freed.
// A change is made only to a sector image that was read whole: when the read
// fails nothing is written and the change fails with FS_IO_ERROR.
#include <cstring>

#include "fat/fat.h"

namespace {

// How one FAT width stores its entries and which values mean what.
struct EntryFormat {
    u32 bytes;       // entry width
    u32 value_mask;  // bits that hold the value; FAT32 keeps its top four bits reserved
    u32 bad;         // the bad-cluster mark
    u32 end_min;     // this value and every one above it end a chain
    u32 end_mark;    // the end mark this engine writes
};
constexpr EntryFormat FAT16_ENTRIES = {2, 0xFFFF, 0xFFF7, 0xFFF8, 0xFFFF};
constexpr EntryFormat FAT32_ENTRIES = {4, 0x0FFFFFFF, 0x0FFFFFF7, 0x0FFFFFF8, 0x0FFFFFFF};

// The only choice of width in the engine.
const EntryFormat& entries() { return CORE[current_disk].fs_type == FS_FAT16 ? FAT16_ENTRIES : FAT32_ENTRIES; }

// The largest group of FAT sectors held at once is 8 (closing a handle).
constexpr u32 MAX_GROUP = 8;
// Chain freeing holds 4 FAT sectors of each copy at a time.
constexpr u32 FREE_BLOCK_SECTORS = 4;
// The free count reads the first FAT 16 sectors at a time.
constexpr u32 COUNT_BLOCK_SECTORS = 16;

// Clusters taken (negative) or freed since the last table write was noted.
int32_t pending_delta = 0;

// LBA of the first FAT's sector that holds the entry of cluster x.
u32 entry_lba(u32 x) { return CORE[current_disk].fat_start + (u32)(((u64)x * entries().bytes) / SECTOR_BYTES); }
u32 entry_pos(u32 x) { return (u32)(((u64)x * entries().bytes) % SECTOR_BYTES); }

// True when the entry of x lies inside the first FAT.
bool entry_in_table(u32 x) {
    return ((u64)x * entries().bytes) / SECTOR_BYTES < geometry[current_disk].fat_size;
}

// The value of the entry at pos of a FAT sector image, reserved bits masked.
u32 get_entry(const u8* sector, u32 pos) {
    const EntryFormat& f = entries();
    u32 raw = f.bytes == 2 ? get_u16(sector + pos) : get_u32(sector + pos);
    return raw & f.value_mask;
}

// Stores a value into the entry at pos of a FAT sector image, keeping the
// reserved bits as they were, and tallies clusters taken or freed.
void put_entry(u8* sector, u32 pos, u32 value) {
    const EntryFormat& f = entries();
    u32 old = get_entry(sector, pos);
    if (old == 0 && value != 0) pending_delta -= 1;
    if (old != 0 && value == 0) pending_delta += 1;
    if (f.bytes == 2) {
        put_u16(sector + pos, value);
    } else {
        u32 kept = get_u32(sector + pos) & ~f.value_mask;
        put_u32(sector + pos, kept | (value & f.value_mask));
    }
}

// Writes count consecutive sectors of the first FAT (lba in the first FAT) to
// every copy, then reports the change.
void write_fat_sectors(const u8* data, u32 lba, u32 count) {
    const BootGeometry& g = geometry[current_disk];
    for (u32 k = 0; k < g.fat_count; k++) disk_write(data, lba + k * g.fat_size, current_disk, count);
    if (pending_delta != 0) {
        fat_note_clusters(pending_delta);
        pending_delta = 0;
    }
}

u32 last_cluster() { return CORE[current_disk].cluster_count + 1; }

// True when an open handle has reserved x for its growth: such a cluster
// still reads free in the table but belongs to that file.
bool reserved_by_handle(u32 x) {
    for (const OpenFile& f : open_files) {
        if (!f.in_use || f.disk_id != current_disk || f.run_last == f.run_first) continue;
        if (x > f.run_first && x <= f.run_last) return true;
    }
    return false;
}

// An entry whose sector cannot be read is never taken.
bool entry_free(u32 x) {
    const u8* s = table_chain_sector(entry_lba(x), current_disk);
    return s != nullptr && get_entry(s, entry_pos(x)) == 0 && !reserved_by_handle(x);
}

// The first free cluster in from .. to, read through the allocation window:
// FS_OK with x set, FS_FAILED when there is none, FS_IO_ERROR when a FAT
// sector could not be read.
u8 find_free_between(u32 from, u32 to, u8* scratch, u32& found) {
    u32 loaded = 0xFFFFFFFFu;
    for (u32 x = from; x <= to; x++) {
        u32 lba = entry_lba(x);
        if (lba != loaded) {
            if (read_table_alloc_sector(lba, scratch, current_disk) != 0) return FS_IO_ERROR;
            loaded = lba;
        }
        if (get_entry(scratch, entry_pos(x)) == 0 && !reserved_by_handle(x)) {
            found = x;
            return FS_OK;
        }
    }
    return FS_FAILED;
}

// The first free cluster at or after the hint; when none lies before the end
// of the volume, the first one below the hint (a file growing in place moves
// the hint past free clusters, and the volume is not full while any is free).
// Results as find_free_between; a full volume leaves the hint past its end.
u8 find_free_from_hint(u8* scratch, u32& found) {
    CoreVolume& v = CORE[current_disk];
    if (v.fat_free_hint < 2) v.fat_free_hint = 2;
    u8 r = find_free_between(v.fat_free_hint, last_cluster(), scratch, found);
    if (r == FS_FAILED && v.fat_free_hint > 2) {
        u32 below = v.fat_free_hint - 1 < last_cluster() ? v.fat_free_hint - 1 : last_cluster();
        r = find_free_between(2, below, scratch, found);
    }
    if (r == FS_FAILED && v.fat_free_hint < last_cluster() + 1) v.fat_free_hint = last_cluster() + 1;
    return r;
}

// Fills a cluster with zeros; false when the medium refused a write.
bool zero_cluster(u32 cluster, u8* buffer, u32 buffer_sectors) {
    memset(buffer, 0, (size_t)buffer_sectors * SECTOR_BYTES);
    u32 lba = fat_cluster_sector(cluster);
    u32 left = geometry[current_disk].sectors_per_cluster;
    while (left > 0) {
        u32 n = left < buffer_sectors ? left : buffer_sectors;
        if (disk_write(buffer, lba, current_disk, n) != 0) return false;
        lba += n;
        left -= n;
    }
    return true;
}

// Links anchor -> first -> ... -> last -> end_value, holding up to `group`
// FAT sectors at a time and writing only the sectors it touched. FS_OK, or
// FS_IO_ERROR when a group could not be read (the groups before it are
// written, nothing after it).
u8 link_range(u32 anchor, u32 first, u32 last, u32 end_value, u32 group) {
    static u8 held[MAX_GROUP * SECTOR_BYTES];
    if (group < 1) group = 1;
    if (group > MAX_GROUP) group = MAX_GROUP;
    u32 held_lba = 0, held_count = 0;
    u32 touched_lo = 0, touched_hi = 0;  // sector indexes within the group
    bool failed = false;

    auto flush = [&]() {
        if (held_count == 0) return;
        write_fat_sectors(held + (size_t)touched_lo * SECTOR_BYTES, held_lba + touched_lo, touched_hi - touched_lo);
        held_count = 0;
    };
    auto set = [&](u32 x, u32 value) {
        if (failed || !entry_in_table(x)) return;
        u32 lba = entry_lba(x);
        if (held_count == 0 || lba < held_lba || lba >= held_lba + held_count) {
            flush();
            u32 table_end = CORE[current_disk].fat_start + geometry[current_disk].fat_size;
            u32 n = table_end - lba < group ? table_end - lba : group;
            if (disk_read(held, lba, current_disk, n) != 0) {
                failed = true;
                return;
            }
            held_lba = lba;
            held_count = n;
            touched_lo = lba - held_lba;
            touched_hi = touched_lo + 1;
        }
        u32 idx = lba - held_lba;
        if (idx < touched_lo) touched_lo = idx;
        if (idx + 1 > touched_hi) touched_hi = idx + 1;
        put_entry(held + (size_t)idx * SECTOR_BYTES, entry_pos(x), value);
    };

    if (anchor != first && fat_is_data_cluster(anchor)) set(anchor, first);
    for (u32 k = first; k < last && !failed; k++) set(k, k + 1);
    set(last, end_value);
    flush();
    return failed ? FS_IO_ERROR : FS_OK;
}

}  // namespace

FatEntryKind fat_entry_kind(u32 value) {
    const EntryFormat& f = entries();
    value &= f.value_mask;
    if (value == 0) return FAT_ENTRY_FREE;
    if (fat_is_data_cluster(value)) return FAT_ENTRY_DATA;
    if (value >= f.end_min) return FAT_ENTRY_END;
    if (value == f.bad) return FAT_ENTRY_BAD;
    return FAT_ENTRY_INVALID;
}

bool fat_is_end_of_chain(u32 value) { return fat_entry_kind(value) == FAT_ENTRY_END; }

u32 fat_next_cluster(u32 cluster) {
    // An entry outside the table reads as an end of chain, so a damaged
    // chain never addresses a sector past the first FAT.
    if (!entry_in_table(cluster)) return entries().end_mark;
    const u8* s = table_chain_sector(entry_lba(cluster), current_disk);
    // An entry that cannot be read links nowhere.
    return s ? get_entry(s, entry_pos(cluster)) : 0;
}

u32 fat_cluster_sector(u32 cluster) {
    return (cluster - 2) * geometry[current_disk].sectors_per_cluster + CORE[current_disk].data_start;
}

bool fat_is_data_cluster(u32 value) { return value >= 2 && value <= last_cluster(); }

u32 fat_chain_step(u32 cluster, u32 steps, u32& before) {
    // A value that is no data cluster ends the walk: it is either the end of
    // the chain or damage, and the caller tells them apart.
    for (u32 i = 0; i < steps; i++) {
        if (!fat_is_data_cluster(cluster)) break;
        before = cluster;
        cluster = fat_next_cluster(cluster);
    }
    return cluster;
}

u32 fat_prev_cluster(u32 cluster) {
    u8 sector[SECTOR_BYTES];
    u32 end = last_cluster() + 1;
    u32 loaded = 0xFFFFFFFFu;
    for (u32 x = 0; x < end; x++) {
        u32 lba = entry_lba(x);
        if (lba != loaded) {
            if (read_table_alloc_sector(lba, sector, current_disk) != 0) return 0;
            loaded = lba;
        }
        if (get_entry(sector, entry_pos(x)) == cluster) return x;
    }
    return 0;
}

u32 fat_count_free_clusters() {
    static u8 block[COUNT_BLOCK_SECTORS * SECTOR_BYTES];
    const CoreVolume& v = CORE[current_disk];
    u32 last = last_cluster();
    u32 last_sector = entry_lba(last) - v.fat_start;
    u32 free_count = 0;
    u32 x = 0;
    for (u32 s = 0; s <= last_sector; s += COUNT_BLOCK_SECTORS) {
        u32 n = last_sector + 1 - s < COUNT_BLOCK_SECTORS ? last_sector + 1 - s : COUNT_BLOCK_SECTORS;
        if (disk_read(block, v.fat_start + s, current_disk, n) != 0) return FREE_COUNT_UNKNOWN;
        // Entries 0 and 1 hold the media byte and flags, not clusters.
        for (; x <= last && entry_lba(x) < v.fat_start + s + n; x++) {
            u32 at = (entry_lba(x) - v.fat_start - s) * SECTOR_BYTES + entry_pos(x);
            if (x >= 2 && get_entry(block, at) == 0) free_count++;
        }
    }
    return free_count;
}

u8 fat_alloc_chain(u32& cluster, u8 zero_fill) {
    static u8 buffer[8 * SECTOR_BYTES];
    CoreVolume& v = CORE[current_disk];
    u32 x = 0;
    u8 r = find_free_from_hint(buffer, x);
    if (r != FS_OK) return r;
    // A folder's cluster is cleared while it is still free: taken first, a
    // power loss in between would leave its old bytes to be read as entries.
    if (zero_fill && !zero_cluster(x, buffer, 8)) return FS_IO_ERROR;
    u32 lba = entry_lba(x);
    if (read_table_alloc_sector(lba, buffer, current_disk) != 0) return FS_IO_ERROR;
    put_entry(buffer, entry_pos(x), entries().end_mark);
    write_fat_sectors(buffer, lba, 1);
    cluster = x;
    v.fat_free_hint = x + 1;
    return FS_OK;
}

u8 fat_add_cluster(u32 anchor, u32& cluster, u8* scratch, u8 zero_fill) {
    CoreVolume& v = CORE[current_disk];
    u32 x = 0;
    u8 r = find_free_from_hint(scratch, x);
    if (r != FS_OK) return r;
    // Cleared before it is linked in, as in fat_alloc_chain.
    if (zero_fill && !zero_cluster(x, scratch, 1)) return FS_IO_ERROR;
    u32 old = fat_next_cluster(anchor);
    // Both sectors are read before either is written.
    static u8 anchor_sector[SECTOR_BYTES];
    u32 lba = entry_lba(x), anchor_lba = entry_lba(anchor);
    if (read_table_alloc_sector(lba, scratch, current_disk) != 0) return FS_IO_ERROR;
    if (anchor_lba != lba && read_table_alloc_sector(anchor_lba, anchor_sector, current_disk) != 0) return FS_IO_ERROR;
    put_entry(scratch, entry_pos(x), old);
    write_fat_sectors(scratch, lba, 1);
    u8* anchor_image = anchor_lba == lba ? scratch : anchor_sector;
    put_entry(anchor_image, entry_pos(anchor), x);
    write_fat_sectors(anchor_image, anchor_lba, 1);
    v.fat_free_hint = x + 1;
    cluster = x;
    return FS_OK;
}

u8 fat_alloc_run(u32 anchor, u32& first, u32& last, u32& count) {
    static u8 scratch[SECTOR_BYTES];
    CoreVolume& v = CORE[current_disk];
    u32 wanted = count;
    u32 x = 0;
    u8 r = wanted == 0 ? (u8)FS_FAILED : find_free_from_hint(scratch, x);
    if (r != FS_OK) {
        count = 0;
        return r;
    }
    u32 old = fat_next_cluster(anchor);
    first = x;
    last = x;
    u32 taken = 1;
    while (taken < wanted && last + 1 <= last_cluster() && entry_free(last + 1)) {
        last++;
        taken++;
    }
    if (link_range(anchor, first, last, old, 1) != FS_OK) {
        count = 0;
        return FS_IO_ERROR;
    }
    v.fat_free_hint = last + 1;
    count = taken;
    return FS_OK;
}

u8 fat_reserve_run(u32 after, u32& first, u32& last, u32& count) {
    CoreVolume& v = CORE[current_disk];
    u32 wanted = count;
    v.fat_free_hint = after + 1;
    if (v.fat_free_hint < 2) v.fat_free_hint = 2;
    while (v.fat_free_hint <= last_cluster() && !entry_free(v.fat_free_hint)) v.fat_free_hint++;
    if (v.fat_free_hint > last_cluster() || wanted == 0) {
        count = 0;
        return FS_FAILED;
    }
    u32 found = 0;
    for (u32 x = v.fat_free_hint; x <= last_cluster(); x++) {
        if (!entry_free(x)) break;
        if (found == 0) first = x;
        last = x;
        found++;
        v.fat_free_hint = x + 1;
        if (found == wanted) break;
    }
    // A run cut short by the end of the volume is still a run: the last
    // clusters of a nearly full volume stay usable.
    count = found;
    return FS_OK;
}

u8 fat_link_run(u32 anchor, u32 first, u32 last) { return fat_link_run_grouped(anchor, first, last, 1); }

u8 fat_link_run_grouped(u32 anchor, u32 first, u32 last, u32 group) {
    return link_range(anchor, first, last, entries().end_mark, group);
}

u8 fat_set_entry(u32 cluster, u32 value) {
    if (!entry_in_table(cluster)) return FS_FAILED;
    u8 sector[SECTOR_BYTES];
    u32 lba = entry_lba(cluster);
    if (disk_read(sector, lba, current_disk, 1) != 0) return FS_IO_ERROR;
    put_entry(sector, entry_pos(cluster), value);
    write_fat_sectors(sector, lba, 1);
    return FS_OK;
}

u8 fat_free_chain(u32 cluster) {
    CoreVolume& v = CORE[current_disk];
    const BootGeometry& g = geometry[current_disk];
    static u8 block[FREE_BLOCK_SECTORS * SECTOR_BYTES];
    static u8 second[FREE_BLOCK_SECTORS * SECTOR_BYTES];
    u32 held = 0, held_len = 0;  // first FAT sector of the block held (relative), its length
    bool holding = false;

    u32 x = cluster;
    for (u32 steps = 0; steps < v.cluster_count && fat_is_data_cluster(x); steps++) {
        if (x < v.fat_free_hint) v.fat_free_hint = x;
        u32 sector = entry_lba(x) - v.fat_start;
        u32 start = sector - sector % FREE_BLOCK_SECTORS;
        if (!holding || start != held) {
            if (holding) write_fat_sectors(block, v.fat_start + held, held_len);
            held = start;
            // The block never reaches past the FAT into the next copy or the
            // area after the last one.
            held_len = g.fat_size - start < FREE_BLOCK_SECTORS ? g.fat_size - start : FREE_BLOCK_SECTORS;
            holding = false;
            if (disk_read(block, v.fat_start + held, current_disk, held_len) != 0) return FS_IO_ERROR;
            if (g.fat_count >= 2) {
                if (disk_read(second, v.fat_start + held + g.fat_size, current_disk, held_len) != 0) return FS_IO_ERROR;
                // Copies that disagree are left for a checker to settle.
                if (memcmp(block, second, held_len * SECTOR_BYTES) != 0) break;
            }
            holding = true;
        }
        u8* in_block = block + (sector - start) * SECTOR_BYTES;
        u32 value = get_entry(in_block, entry_pos(x));
        put_entry(in_block, entry_pos(x), 0);
        x = value;
    }
    if (holding) write_fat_sectors(block, v.fat_start + held, held_len);
    return FS_OK;
}

u8 fat_end_chain_at(u32 last) {
    u32 next = fat_next_cluster(last);
    if (!fat_is_data_cluster(next)) return FS_OK;
    u8 r = fat_set_entry(last, entries().end_mark);
    return r == FS_OK ? fat_free_chain(next) : r;
}
