// The file allocation table: reading entries, following chains, and taking
// free clusters (one at a time, as a linked run, or as a reservation that is
// linked later).
//
// Every change to the table is written to every FAT copy, the first FAT
// first, and reported to the FSInfo bookkeeping as clusters taken or freed.
#include <cstring>

#include "fat/fat.h"

namespace {

// Entries per 512-byte sector hold at most 256 FAT16 entries; the largest
// group of FAT sectors held at once is 8 (closing a handle).
constexpr u32 MAX_GROUP = 8;

// Clusters taken (negative) or freed since the last table write was noted.
int32_t pending_delta = 0;

u32 entry_width() { return CORE[current_disk].fs_type == FS_FAT16 ? 2 : 4; }

// LBA of the first FAT's sector that holds the entry of cluster x.
u32 entry_lba(u32 x) { return CORE[current_disk].fat_start + (u32)(((u64)x * entry_width()) / SECTOR_BYTES); }
u32 entry_pos(u32 x) { return (u32)(((u64)x * entry_width()) % SECTOR_BYTES); }

// True when the entry of x lies inside the first FAT.
bool entry_in_table(u32 x) {
    return ((u64)x * entry_width()) / SECTOR_BYTES < geometry[current_disk].fat_size;
}

u32 get_entry(const u8* sector, u32 pos) {
    return entry_width() == 2 ? get_u16(sector + pos) : get_u32(sector + pos);
}

// Stores an entry value into a sector image and tallies clusters taken/freed.
void put_entry(u8* sector, u32 pos, u32 value) {
    u32 old = get_entry(sector, pos);
    if (old == 0 && value != 0) pending_delta -= 1;
    if (old != 0 && value == 0) pending_delta += 1;
    if (entry_width() == 2)
        put_u16(sector + pos, value);
    else
        put_u32(sector + pos, value);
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

bool entry_free(u32 x) {
    const u8* s = table_chain_sector(entry_lba(x), current_disk);
    return get_entry(s, entry_pos(x)) == 0 && !reserved_by_handle(x);
}

// First free cluster in from .. to, read through the allocation window; 0
// when there is none.
u32 find_free_between(u32 from, u32 to, u8* scratch) {
    u32 loaded = 0xFFFFFFFFu;
    for (u32 x = from; x <= to; x++) {
        u32 lba = entry_lba(x);
        if (lba != loaded) {
            read_table_alloc_sector(lba, scratch, current_disk);
            loaded = lba;
        }
        if (get_entry(scratch, entry_pos(x)) == 0 && !reserved_by_handle(x)) return x;
    }
    return 0;
}

// First free cluster at or after the hint; when none lies before the end of
// the volume, the first one below the hint (a file growing in place moves the
// hint past free clusters, and the volume is not full while any is free).
// 0 when the volume is full.
u32 find_free_from_hint(u8* scratch) {
    CoreVolume& v = CORE[current_disk];
    if (v.fat_free_hint < 2) v.fat_free_hint = 2;
    u32 x = find_free_between(v.fat_free_hint, last_cluster(), scratch);
    if (x == 0 && v.fat_free_hint > 2) {
        u32 below = v.fat_free_hint - 1 < last_cluster() ? v.fat_free_hint - 1 : last_cluster();
        x = find_free_between(2, below, scratch);
    }
    return x;
}

void zero_cluster(u32 cluster, u8* buffer, u32 buffer_sectors) {
    memset(buffer, 0, (size_t)buffer_sectors * SECTOR_BYTES);
    u32 lba = fat_cluster_sector(cluster);
    u32 left = geometry[current_disk].sectors_per_cluster;
    while (left > 0) {
        u32 n = left < buffer_sectors ? left : buffer_sectors;
        disk_write(buffer, lba, current_disk, n);
        lba += n;
        left -= n;
    }
}

// Links anchor -> first -> ... -> last -> end_value, holding up to `group`
// FAT sectors at a time and writing only the sectors it touched.
void link_range(u32 anchor, u32 first, u32 last, u32 end_value, u32 group) {
    static u8 held[MAX_GROUP * SECTOR_BYTES];
    if (group < 1) group = 1;
    if (group > MAX_GROUP) group = MAX_GROUP;
    u32 held_lba = 0, held_count = 0;
    u32 touched_lo = 0, touched_hi = 0;  // sector indexes within the group

    auto flush = [&]() {
        if (held_count == 0) return;
        write_fat_sectors(held + (size_t)touched_lo * SECTOR_BYTES, held_lba + touched_lo, touched_hi - touched_lo);
        held_count = 0;
    };
    auto set = [&](u32 x, u32 value) {
        if (!entry_in_table(x)) return;
        u32 lba = entry_lba(x);
        if (held_count == 0 || lba < held_lba || lba >= held_lba + held_count) {
            flush();
            u32 table_end = CORE[current_disk].fat_start + geometry[current_disk].fat_size;
            u32 n = table_end - lba < group ? table_end - lba : group;
            disk_read(held, lba, current_disk, n);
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
    for (u32 k = first; k < last; k++) set(k, k + 1);
    set(last, end_value);
    flush();
}

}  // namespace

u32 fat_next_cluster(u32 cluster) {
    // An entry outside the table reads as an end of chain, so a damaged
    // chain never addresses a sector past the first FAT.
    if (!entry_in_table(cluster)) return CORE[current_disk].fs_type == FS_FAT16 ? FAT16_END_MARK : FAT32_RUN_END;
    const u8* s = table_chain_sector(entry_lba(cluster), current_disk);
    return get_entry(s, entry_pos(cluster));
}

u32 fat_cluster_sector(u32 cluster) {
    return (cluster - 2) * geometry[current_disk].sectors_per_cluster + CORE[current_disk].data_start;
}

u8 fat_cluster_out_of_range(u32 cluster) { return cluster >= CORE[current_disk].cluster_count + 2 ? 255 : 0; }

bool fat_is_data_cluster(u32 value) { return value >= 2 && value <= last_cluster(); }

bool fat_is_end_of_chain(u32 value) {
    if (CORE[current_disk].fs_type == FS_FAT16) return value >= 0xFFF4 && value <= 0xFFFF;
    return value >= 0x0FFFFFFF;
}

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

u32 fat_chain_run(u32 start, u32& first, u32& count, u32& next) {
    u8 sector[SECTOR_BYTES];
    u32 loaded = 0xFFFFFFFFu;
    auto entry = [&](u32 x) -> u32 {
        if (!entry_in_table(x)) return fat_next_cluster(x);
        u32 lba = entry_lba(x);
        if (lba != loaded) {
            read_table_run_sector(lba, sector, current_disk);
            loaded = lba;
        }
        return get_entry(sector, entry_pos(x));
    };
    first = start;
    u32 remaining = count;
    u32 x = start;
    u32 e = 0;
    bool broken = false;
    while (remaining > 0) {
        next = x;
        e = entry(x);
        remaining--;
        if (e != x + 1 || !fat_is_data_cluster(e)) {
            broken = true;
            break;
        }
        x = e;
        if (remaining == 0) break;
    }
    count -= remaining;
    next = broken ? e : entry(x);
    return x;
}

u8 fat_alloc_chain(u32& cluster, u8 zero_fill) {
    static u8 buffer[8 * SECTOR_BYTES];
    CoreVolume& v = CORE[current_disk];
    u32 x = find_free_from_hint(buffer);
    if (x == 0) {
        if (v.fat_free_hint < last_cluster() + 1) v.fat_free_hint = last_cluster() + 1;
        return 255;
    }
    u32 lba = entry_lba(x);
    read_table_alloc_sector(lba, buffer, current_disk);
    put_entry(buffer, entry_pos(x), v.fs_type == FS_FAT16 ? FAT16_END_MARK : FAT32_NEW_CHAIN_END);
    write_fat_sectors(buffer, lba, 1);
    if (zero_fill) zero_cluster(x, buffer, 8);
    cluster = x;
    v.fat_free_hint = x + 1;
    return 0;
}

u8 fat_add_cluster(u32 anchor, u32& cluster, u8* scratch, u8 zero_fill) {
    CoreVolume& v = CORE[current_disk];
    u32 x = find_free_from_hint(scratch);
    if (x == 0) {
        if (v.fat_free_hint < last_cluster() + 1) v.fat_free_hint = last_cluster() + 1;
        return 255;
    }
    u32 old = fat_next_cluster(anchor);
    u32 lba = entry_lba(x);
    read_table_alloc_sector(lba, scratch, current_disk);
    put_entry(scratch, entry_pos(x), old);
    write_fat_sectors(scratch, lba, 1);
    lba = entry_lba(anchor);
    read_table_alloc_sector(lba, scratch, current_disk);
    put_entry(scratch, entry_pos(anchor), x);
    write_fat_sectors(scratch, lba, 1);
    v.fat_free_hint = x + 1;
    if (zero_fill) zero_cluster(x, scratch, 1);
    cluster = x;
    return 0;
}

u8 fat_alloc_run(u32 anchor, u32& first, u32& last, u32& count) {
    static u8 scratch[SECTOR_BYTES];
    CoreVolume& v = CORE[current_disk];
    u32 wanted = count;
    u32 x = find_free_from_hint(scratch);
    if (x == 0 || wanted == 0) {
        if (x == 0 && v.fat_free_hint < last_cluster() + 1) v.fat_free_hint = last_cluster() + 1;
        count = 0;
        return 255;
    }
    u32 old = fat_next_cluster(anchor);
    first = x;
    last = x;
    u32 taken = 1;
    while (taken < wanted && last + 1 <= last_cluster() && entry_free(last + 1)) {
        last++;
        taken++;
    }
    link_range(anchor, first, last, old, 1);
    v.fat_free_hint = last + 1;
    count = taken;
    return 0;
}

u8 fat_reserve_run(u32 after, u32& first, u32& last, u32& count) {
    CoreVolume& v = CORE[current_disk];
    u32 wanted = count;
    v.fat_free_hint = after + 1;
    if (v.fat_free_hint < 2) v.fat_free_hint = 2;
    while (v.fat_free_hint <= last_cluster() && !entry_free(v.fat_free_hint)) v.fat_free_hint++;
    if (v.fat_free_hint > last_cluster() || wanted == 0) {
        count = 0;
        return 255;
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
    return 0;
}

u8 fat_link_run(u32 anchor, u32 first, u32 last) { return fat_link_run_grouped(anchor, first, last, 1); }

u8 fat_link_run_grouped(u32 anchor, u32 first, u32 last, u32 group) {
    u32 end = CORE[current_disk].fs_type == FS_FAT16 ? FAT16_END_MARK : FAT32_RUN_END;
    link_range(anchor, first, last, end, group);
    return 0;
}

u8 fat_set_entry(u32 cluster, u32 value) {
    if (!entry_in_table(cluster)) return 255;
    u8 sector[SECTOR_BYTES];
    u32 lba = entry_lba(cluster);
    if (disk_read(sector, lba, current_disk, 1) != 0) return 255;
    put_entry(sector, entry_pos(cluster), value);
    write_fat_sectors(sector, lba, 1);
    return 0;
}
