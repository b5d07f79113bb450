// The file allocation table: the one place that knows how a FAT12, FAT16 or
// FAT32 entry is stored and what its value means, and everything that reads or
// changes the table: following chains, finding the cluster before another,
// counting free clusters, taking free clusters (one at a time, as a linked
// run, or as a reservation that is linked later) and giving chains back.
//
// Every change to the table is written to every FAT copy, the first FAT
// first, and reported to the FSInfo bookkeeping as clusters taken or freed.
// A change is made only to a sector image that was read whole: when the read
// fails nothing is written and the change fails with FS_IO_ERROR.
//
// A FAT12 entry is a byte and a half: two entries share three bytes, and an
// entry whose first byte ends a sector has its other half in the next one.
// Every image of the table this code reads, changes or writes therefore
// holds the sectors of both halves of each entry it touches.
#include <cstring>

#include "disk/claims.h"
#include "disk/file.h"
#include "fat/fat.h"

namespace {

// How one FAT width stores its entries and which values mean what.
struct EntryFormat {
    u32 bits;        // entry width
    u32 value_mask;  // bits that hold the value; FAT32 keeps its top four bits reserved
    u32 bad;         // the bad-cluster mark
    u32 end_min;     // this value and every one above it end a chain
    u32 end_mark;    // the end mark this engine writes
};
constexpr EntryFormat FAT12_ENTRIES = {12, 0xFFF, 0xFF7, 0xFF8, 0xFFF};
constexpr EntryFormat FAT16_ENTRIES = {16, 0xFFFF, 0xFFF7, 0xFFF8, 0xFFFF};
constexpr EntryFormat FAT32_ENTRIES = {32, 0x0FFFFFFF, 0x0FFFFFF7, 0x0FFFFFF8, 0x0FFFFFFF};

// The only choice of width in the engine.
const EntryFormat& entries(const Volume& v) {
    return v.layout.kind == FS_FAT12 ? FAT12_ENTRIES : v.layout.kind == FS_FAT16 ? FAT16_ENTRIES : FAT32_ENTRIES;
}
bool twelve_bit(const Volume& v) { return v.layout.kind == FS_FAT12; }

// The largest group of FAT sectors held at once is 8 (closing a handle).
constexpr u32 MAX_GROUP = 8;
// Chain freeing holds 4 FAT sectors of each copy at a time.
constexpr u32 FREE_BLOCK_SECTORS = 4;
// The free count reads the first FAT 16 sectors at a time.
constexpr u32 COUNT_BLOCK_SECTORS = 16;

// Byte of the FAT where the entry of cluster x starts.
u64 entry_byte(const Volume& v, u32 x) { return (u64)x * entries(v).bits / 8; }
// Bytes an entry's value touches: FAT12's byte and a half touch two.
u32 entry_bytes(const Volume& v) { return twelve_bit(v) ? 2 : entries(v).bits / 8; }

// LBA of the first FAT's sector that holds the (first byte of the) entry of
// cluster x, and the entry's offset in it.
u32 entry_lba(const Volume& v, u32 x) { return v.layout.fat_start + (u32)(entry_byte(v, x) / SECTOR_BYTES); }
u32 entry_pos(const Volume& v, u32 x) { return (u32)(entry_byte(v, x) % SECTOR_BYTES); }
// Sectors from entry_lba on that hold the entry: 2 for a FAT12 entry that
// straddles a sector boundary, else 1.
u32 entry_span(const Volume& v, u32 x) { return entry_pos(v, x) + entry_bytes(v) > SECTOR_BYTES ? 2 : 1; }

// True when the whole entry of x lies inside the first FAT.
bool entry_in_table(const Volume& v, u32 x) {
    return (entry_byte(v, x) + entry_bytes(v) - 1) / SECTOR_BYTES < v.layout.fat_size;
}

// The value of the entry of x (reserved bits masked) in an image of FAT
// sectors that starts with the sector entry_lba(x) and holds entry_span(x)
// sectors.
u32 get_entry(const Volume& v, const u8* image, u32 x) {
    const EntryFormat& f = entries(v);
    const u8* p = image + entry_pos(v, x);
    if (f.bits == 12) {
        u32 pair = get_u16(p);
        return x & 1 ? pair >> 4 : pair & 0xFFF;
    }
    u32 raw = f.bits == 16 ? get_u16(p) : get_u32(p);
    return raw & f.value_mask;
}

// Stores a value into the entry of x in such an image, keeping the bits
// that are not the entry's (FAT32's reserved top four, the neighbouring
// FAT12 entry's half byte) as they were; delta tallies clusters taken
// (negative) or freed.
void put_entry(const Volume& v, u8* image, u32 x, u32 value, int32_t& delta) {
    const EntryFormat& f = entries(v);
    u32 old = get_entry(v, image, x);
    if (old == 0 && value != 0) delta -= 1;
    if (old != 0 && value == 0) delta += 1;
    u8* p = image + entry_pos(v, x);
    if (f.bits == 12) {
        u32 pair = get_u16(p);
        value &= f.value_mask;
        pair = x & 1 ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | value;
        put_u16(p, pair);
    } else if (f.bits == 16) {
        put_u16(p, value);
    } else {
        u32 kept = get_u32(p) & ~f.value_mask;
        put_u32(p, kept | (value & f.value_mask));
    }
}

// Reads entries one after another through the allocation window, loading
// the sectors of an entry only when they are not the ones held.
class AllocReader {
public:
    // FS_OK with the value of x's entry, or FS_IO_ERROR.
    Result value(Volume& v, u32 x, u32& out) {
        u32 lba = entry_lba(v, x), span = entry_span(v, x);
        if (lba != held_lba || span > held_span) {
            held_lba = 0xFFFFFFFFu;
            TRY(read_table_alloc_sector(lba, image, v.disk, span));
            held_lba = lba;
            held_span = span;
        }
        out = get_entry(v, image, x);
        return FS_OK;
    }

private:
    u8 image[2 * SECTOR_BYTES];
    u32 held_lba = 0xFFFFFFFFu;
    u32 held_span = 0;
};

// Entry 1's clean-shutdown bit; FAT12 has none.
u32 clean_bit(const Volume& v) {
    return v.layout.kind == FS_FAT16 ? 0x8000u : v.layout.kind == FS_FAT32 ? 0x08000000u : 0;
}

// Entry 1's raw value in the image of the FAT's first sector.
u32 entry_one(const Volume& v, const u8* sector) {
    return v.layout.kind == FS_FAT16 ? get_u16(sector + 2) : get_u32(sector + 4);
}

// Sets entry 1's clean bit in the image of the FAT's first sector.
void put_clean_bit(const Volume& v, u8* sector, bool dirty) {
    u32 bit = clean_bit(v);
    if (bit == 0) return;
    u32 raw = entry_one(v, sector);
    raw = dirty ? raw & ~bit : raw | bit;
    if (v.layout.kind == FS_FAT16)
        put_u16(sector + 2, (u16)raw);
    else
        put_u32(sector + 4, raw);
}

// Writes count consecutive sectors of the first FAT (lba in the first FAT) to
// every copy, the first FAT first, then reports the clusters the change took
// or freed. FS_OK, or the failure of the first copy that failed (the copies
// after it are still written, so that they stay alike where they can).
Result write_fat_sectors(Volume& v, u8* data, u32 lba, u32 count, int32_t& delta) {
    // The first sector carries the clean-shutdown mark: a change of it,
    // read before the mark was made, keeps the mark as it stands.
    if (lba == v.layout.fat_start) {
        TRY(volume_mark_before_write(v.disk));
        if (v.alloc.marked_dirty) put_clean_bit(v, data, true);
    }
    Result result = FS_OK;
    for (u32 k = 0; k < v.layout.fat_count; k++) {
        Result r = disk_write(data, lba + k * v.layout.fat_size, v.disk, count);
        if (result.ok()) result = r;
        // The count follows the first FAT, the one every reader takes.
        if (k == 0 && r.ok() && delta != 0) fat_note_clusters(v, delta);
    }
    delta = 0;
    return result;
}

u32 last_cluster(const Volume& v) { return v.layout.cluster_count + 1; }

// An entry whose sector cannot be read is never taken; nor is a cluster an
// open handle has reserved for its growth, which still reads free.
bool entry_free(Volume& v, u32 x) {
    const u8* s = table_chain_sector(entry_lba(v, x), v.disk, entry_span(v, x));
    return s != nullptr && get_entry(v, s, x) == 0 && !cluster_reserved_by_handle(v.disk, x) &&
           !claims_held(v.disk, x);
}

// The first free cluster in from .. to, read through the allocation window:
// FS_OK with found set, FS_FAILED when there is none, FS_IO_ERROR when a FAT
// sector could not be read.
Result find_free_between(Volume& v, u32 from, u32 to, u32& found) {
    AllocReader table;
    for (u32 x = from; x <= to; x++) {
        u32 value = 0;
        TRY(table.value(v, x, value));
        if (value == 0 && !cluster_reserved_by_handle(v.disk, x) && !claims_held(v.disk, x)) {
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
Result find_free_from_hint(Volume& v, u32& found) {
    u32& hint = v.alloc.free_hint;
    if (hint < 2) hint = 2;
    Result r = find_free_between(v, hint, last_cluster(v), found);
    if (r == FS_FAILED && hint > 2) {
        u32 below = hint - 1 < last_cluster(v) ? hint - 1 : last_cluster(v);
        r = find_free_between(v, 2, below, found);
    }
    if (r == FS_FAILED && hint < last_cluster(v) + 1) hint = last_cluster(v) + 1;
    return r;
}

// Fills a cluster with zeros.
Result zero_cluster(Volume& v, u32 cluster, u8* buffer, u32 buffer_sectors) {
    memset(buffer, 0, (size_t)buffer_sectors * SECTOR_BYTES);
    u32 lba = cluster_to_sector(v, cluster);
    u32 left = v.layout.sectors_per_cluster;
    while (left > 0) {
        u32 n = left < buffer_sectors ? left : buffer_sectors;
        TRY(disk_write(buffer, lba, v.disk, n));
        lba += n;
        left -= n;
    }
    return FS_OK;
}

// Links anchor -> first -> ... -> last -> end_value, holding up to `group`
// FAT sectors at a time and writing only the sectors it touched. FS_OK, or
// FS_IO_ERROR when a group could not be read or written (the groups before
// it are written, nothing after it).
Result link_range(Volume& v, u32 anchor, u32 first, u32 last, u32 end_value, u32 group) {
    static u8 held[MAX_GROUP * SECTOR_BYTES];
    if (group < 1) group = 1;
    if (group > MAX_GROUP) group = MAX_GROUP;
    u32 held_lba = 0, held_count = 0;
    u32 touched_lo = 0, touched_hi = 0;  // sector indexes within the group
    Result failed = FS_OK;
    int32_t delta = 0;

    auto flush = [&]() {
        if (held_count == 0) return;
        Result r = write_fat_sectors(v, held + (size_t)touched_lo * SECTOR_BYTES, held_lba + touched_lo,
                                     touched_hi - touched_lo, delta);
        if (failed.ok()) failed = r;
        held_count = 0;
    };
    auto set = [&](u32 x, u32 value) {
        if (!failed.ok() || !entry_in_table(v, x)) return;
        u32 lba = entry_lba(v, x), span = entry_span(v, x);
        if (held_count == 0 || lba < held_lba || lba + span > held_lba + held_count) {
            flush();
            if (!failed.ok()) return;
            u32 table_end = v.layout.fat_start + v.layout.fat_size;
            u32 want = group > span ? group : span;
            u32 n = table_end - lba < want ? table_end - lba : want;
            failed = disk_read(held, lba, v.disk, n);
            if (!failed.ok()) return;
            held_lba = lba;
            held_count = n;
            touched_lo = 0;
            touched_hi = span;
        }
        u32 idx = lba - held_lba;
        if (idx < touched_lo) touched_lo = idx;
        if (idx + span > touched_hi) touched_hi = idx + span;
        put_entry(v, held + (size_t)idx * SECTOR_BYTES, x, value, delta);
    };

    if (anchor != first && fat_is_data_cluster(v, anchor)) set(anchor, first);
    for (u32 k = first; k < last && failed.ok(); k++) set(k, k + 1);
    set(last, end_value);
    flush();
    return failed;
}

}  // namespace

FatEntryKind fat_entry_kind(const Volume& v, u32 value) {
    const EntryFormat& f = entries(v);
    value &= f.value_mask;
    if (value == 0) return FAT_ENTRY_FREE;
    if (fat_is_data_cluster(v, value)) return FAT_ENTRY_DATA;
    if (value >= f.end_min) return FAT_ENTRY_END;
    if (value == f.bad) return FAT_ENTRY_BAD;
    return FAT_ENTRY_INVALID;
}

bool fat_is_end_of_chain(const Volume& v, u32 value) { return fat_entry_kind(v, value) == FAT_ENTRY_END; }

u32 fat_next_cluster(Volume& v, u32 cluster) {
    // An entry outside the table reads as an end of chain, so a damaged
    // chain never addresses a sector past the first FAT.
    if (!entry_in_table(v, cluster)) return entries(v).end_mark;
    const u8* s = table_chain_sector(entry_lba(v, cluster), v.disk, entry_span(v, cluster));
    // An entry that cannot be read links nowhere.
    return s ? get_entry(v, s, cluster) : 0;
}

u32 fat_chain_step(Volume& v, u32 cluster, u32 steps, u32& before) {
    // A value that is no data cluster ends the walk: it is either the end of
    // the chain or damage, and the caller tells them apart.
    for (u32 i = 0; i < steps; i++) {
        if (!fat_is_data_cluster(v, cluster)) break;
        before = cluster;
        cluster = fat_next_cluster(v, cluster);
    }
    return cluster;
}

u32 fat_prev_cluster(Volume& v, u32 cluster) {
    AllocReader table;
    u32 end = last_cluster(v) + 1;
    for (u32 x = 0; x < end; x++) {
        u32 value = 0;
        if (!table.value(v, x, value).ok()) return 0;
        if (value == cluster) return x;
    }
    return 0;
}

u32 fat_count_free_clusters(Volume& v) {
    // One sector more than a block, for a FAT12 entry that straddles its end.
    static u8 block[(COUNT_BLOCK_SECTORS + 1) * SECTOR_BYTES];
    const u32 fat_start = v.layout.fat_start;
    u32 last = last_cluster(v);
    u32 last_sector = entry_lba(v, last) + entry_span(v, last) - 1 - fat_start;
    u32 free_count = 0;
    u32 x = 0;
    for (u32 s = 0; s <= last_sector; s += COUNT_BLOCK_SECTORS) {
        u32 n = last_sector + 1 - s < COUNT_BLOCK_SECTORS ? last_sector + 1 - s : COUNT_BLOCK_SECTORS;
        u32 extra = twelve_bit(v) && s + n <= last_sector ? 1 : 0;
        if (!disk_read(block, fat_start + s, v.disk, n + extra).ok()) return FREE_COUNT_UNKNOWN;
        if (!twelve_bit(v)) {
            // Whole entries only: the block's entries read in place.
            const EntryFormat& f = entries(v);
            u32 width = f.bits / 8;
            u32 end = (s + n) * (SECTOR_BYTES / width);
            if (end > last + 1) end = last + 1;
            for (; x < end; x++) {
                const u8* p = block + ((size_t)x * width - (size_t)s * SECTOR_BYTES);
                u32 raw = width == 2 ? get_u16(p) : get_u32(p);
                if (x >= 2 && (raw & f.value_mask) == 0) free_count++;
            }
            continue;
        }
        // Entries 0 and 1 hold the media byte and flags, not clusters.
        for (; x <= last && entry_lba(v, x) < fat_start + s + n; x++) {
            const u8* image = block + (size_t)(entry_lba(v, x) - fat_start - s) * SECTOR_BYTES;
            if (x >= 2 && get_entry(v, image, x) == 0) free_count++;
        }
    }
    return free_count;
}

Result fat_alloc_chain(Volume& v, u32& cluster, u8 zero_fill) {
    static u8 buffer[8 * SECTOR_BYTES];
    u32 x = 0;
    TRY(find_free_from_hint(v, x));
    // A folder's cluster is cleared while it is still free: taken first, a
    // power loss in between would leave its old bytes to be read as entries.
    if (zero_fill) TRY(zero_cluster(v, x, buffer, 8));
    u32 lba = entry_lba(v, x), span = entry_span(v, x);
    TRY(read_table_alloc_sector(lba, buffer, v.disk, span));
    int32_t delta = 0;
    put_entry(v, buffer, x, entries(v).end_mark, delta);
    TRY(write_fat_sectors(v, buffer, lba, span, delta));
    cluster = x;
    v.alloc.free_hint = x + 1;
    return FS_OK;
}

Result fat_add_cluster(Volume& v, u32 anchor, u32& cluster, u8* scratch, u8 zero_fill) {
    u32 x = 0;
    TRY(find_free_from_hint(v, x));
    // Cleared before it is linked in, as in fat_alloc_chain.
    if (zero_fill) TRY(zero_cluster(v, x, scratch, 1));
    u32 old = fat_next_cluster(v, anchor);
    // Both entries' sectors are read before either is written; entries that
    // share a sector are changed in one image of the sectors of both.
    static u8 image[3 * SECTOR_BYTES];
    static u8 anchor_sectors[2 * SECTOR_BYTES];
    u32 lba = entry_lba(v, x), span = entry_span(v, x);
    u32 anchor_lba = entry_lba(v, anchor), anchor_span = entry_span(v, anchor);
    bool shared = anchor_lba < lba + span && lba < anchor_lba + anchor_span;
    u32 image_lba = lba, image_span = span;
    if (shared) {
        image_lba = lba < anchor_lba ? lba : anchor_lba;
        u32 end = lba + span > anchor_lba + anchor_span ? lba + span : anchor_lba + anchor_span;
        image_span = end - image_lba;
    }
    TRY(read_table_alloc_sector(image_lba, image, v.disk, image_span));
    if (!shared) TRY(read_table_alloc_sector(anchor_lba, anchor_sectors, v.disk, anchor_span));
    int32_t delta = 0;
    put_entry(v, image + (size_t)(lba - image_lba) * SECTOR_BYTES, x, old, delta);
    TRY(write_fat_sectors(v, image, image_lba, image_span, delta));
    u8* anchor_image = shared ? image + (size_t)(anchor_lba - image_lba) * SECTOR_BYTES : anchor_sectors;
    put_entry(v, anchor_image, anchor, x, delta);
    if (shared)
        TRY(write_fat_sectors(v, image, image_lba, image_span, delta));
    else
        TRY(write_fat_sectors(v, anchor_image, anchor_lba, anchor_span, delta));
    v.alloc.free_hint = x + 1;
    cluster = x;
    return FS_OK;
}

Result fat_alloc_run(Volume& v, u32 anchor, u32& first, u32& last, u32& count) {
    u32 wanted = count;
    u32 x = 0;
    Result r = wanted == 0 ? Result(FS_FAILED) : find_free_from_hint(v, x);
    if (!r.ok()) {
        count = 0;
        return r;
    }
    u32 old = fat_next_cluster(v, anchor);
    first = x;
    last = x;
    u32 taken = 1;
    while (taken < wanted && last + 1 <= last_cluster(v) && entry_free(v, last + 1)) {
        last++;
        taken++;
    }
    r = link_range(v, anchor, first, last, old, 1);
    if (!r.ok()) {
        count = 0;
        return r;
    }
    v.alloc.free_hint = last + 1;
    count = taken;
    return FS_OK;
}

Result fat_reserve_run(Volume& v, u32 after, u32& first, u32& last, u32& count) {
    u32& hint = v.alloc.free_hint;
    u32 wanted = count;
    hint = after + 1;
    if (hint < 2) hint = 2;
    while (hint <= last_cluster(v) && !entry_free(v, hint)) hint++;
    if (hint > last_cluster(v) || wanted == 0) {
        count = 0;
        return FS_FAILED;
    }
    u32 found = 0;
    for (u32 x = hint; x <= last_cluster(v); x++) {
        if (!entry_free(v, x)) break;
        if (found == 0) first = x;
        last = x;
        found++;
        hint = x + 1;
        if (found == wanted) break;
    }
    // A run cut short by the end of the volume is still a run: the last
    // clusters of a nearly full volume stay usable.
    count = found;
    return FS_OK;
}

Result fat_link_run(Volume& v, u32 anchor, u32 first, u32 last, u32 group) {
    return link_range(v, anchor, first, last, entries(v).end_mark, group);
}

bool fat_dirty_in(const Volume& v, const u8* sector) {
    return clean_bit(v) != 0 && (entry_one(v, sector) & clean_bit(v)) == 0;
}

Result fat_mark_dirty(Volume& v, bool dirty) {
    if (clean_bit(v) == 0) return FS_OK;
    u8 sector[SECTOR_BYTES];
    const u32 lba = v.layout.fat_start;
    TRY(disk_read(sector, lba, v.disk, 1));
    if (fat_dirty_in(v, sector) == dirty) return FS_OK;
    put_clean_bit(v, sector, dirty);
    int32_t delta = 0;
    return write_fat_sectors(v, sector, lba, 1, delta);
}

Result fat_set_entry(Volume& v, u32 cluster, u32 value) {
    if (!entry_in_table(v, cluster)) return FS_FAILED;
    u8 image[2 * SECTOR_BYTES];
    u32 lba = entry_lba(v, cluster), span = entry_span(v, cluster);
    TRY(disk_read(image, lba, v.disk, span));
    int32_t delta = 0;
    put_entry(v, image, cluster, value, delta);
    return write_fat_sectors(v, image, lba, span, delta);
}

Result fat_free_chain(Volume& v, u32 cluster) {
    const u32 fat_start = v.layout.fat_start, fat_size = v.layout.fat_size;
    // A block holds one sector more on FAT12, for an entry that straddles
    // its end; the blocks overlap there, and each is written before the
    // next is read.
    static u8 block[(FREE_BLOCK_SECTORS + 1) * SECTOR_BYTES];
    static u8 second[(FREE_BLOCK_SECTORS + 1) * SECTOR_BYTES];
    const u32 block_sectors = FREE_BLOCK_SECTORS + (twelve_bit(v) ? 1 : 0);
    u32 held = 0, held_len = 0;  // first FAT sector of the block held (relative), its length
    bool holding = false;
    int32_t delta = 0;

    claims_forget(v.disk, cluster);
    u32 x = cluster;
    for (u32 steps = 0; steps < v.layout.cluster_count && fat_is_data_cluster(v, x); steps++) {
        if (x < v.alloc.free_hint) v.alloc.free_hint = x;
        u32 sector = entry_lba(v, x) - fat_start;
        u32 start = sector - sector % FREE_BLOCK_SECTORS;
        if (!holding || start != held) {
            if (holding) TRY(write_fat_sectors(v, block, fat_start + held, held_len, delta));
            held = start;
            // The block never reaches past the FAT into the next copy or the
            // area after the last one.
            held_len = fat_size - start < block_sectors ? fat_size - start : block_sectors;
            holding = false;
            TRY(disk_read(block, fat_start + held, v.disk, held_len));
            if (v.layout.fat_count >= 2) {
                TRY(disk_read(second, fat_start + held + fat_size, v.disk, held_len));
                // Copies that disagree are left for a checker to settle.
                if (memcmp(block, second, held_len * SECTOR_BYTES) != 0) return FS_DAMAGED;
            }
            holding = true;
        }
        u8* in_block = block + (sector - start) * SECTOR_BYTES;
        u32 value = get_entry(v, in_block, x);
        put_entry(v, in_block, x, 0, delta);
        claims_release(v.disk, x, x);
        x = value;
    }
    if (holding) TRY(write_fat_sectors(v, block, fat_start + held, held_len, delta));
    return FS_OK;
}

Result fat_check_chain(Volume& v, u32 cluster) {
    if (!fat_is_data_cluster(v, cluster)) return FS_DAMAGED;
    // A chain that comes back on itself goes round for ever.
    if (chain_loop_free_length(v, cluster, v.layout.cluster_count, fat_next_cluster) != 0) return FS_DAMAGED;
    u8 first_copy[2 * SECTOR_BYTES], other_copy[2 * SECTOR_BYTES];
    u32 compared = 0xFFFFFFFFu, compared_span = 0;
    u32 x = cluster;
    for (u32 steps = 0; steps < v.layout.cluster_count; steps++) {
        u32 lba = entry_lba(v, x), span = entry_span(v, x);
        if (v.layout.fat_count >= 2 && (lba != compared || span > compared_span)) {
            TRY(disk_read(first_copy, lba, v.disk, span));
            for (u32 k = 1; k < v.layout.fat_count; k++) {
                TRY(disk_read(other_copy, lba + k * v.layout.fat_size, v.disk, span));
                if (memcmp(first_copy, other_copy, (size_t)span * SECTOR_BYTES) != 0) return FS_DAMAGED;
            }
            compared = lba;
            compared_span = span;
        }
        u32 next = fat_next_cluster(v, x);
        switch (fat_entry_kind(v, next)) {
            case FAT_ENTRY_END:
                return FS_OK;
            case FAT_ENTRY_DATA:
                x = next;
                break;
            default:
                return FS_DAMAGED;
        }
    }
    return FS_DAMAGED;
}

Result fat_end_chain_at(Volume& v, u32 last) {
    u32 next = fat_next_cluster(v, last);
    if (!fat_is_data_cluster(v, next)) return FS_OK;
    TRY(fat_set_entry(v, last, entries(v).end_mark));
    return fat_free_chain(v, next);
}

Result fat_each_cluster(Volume& v, u32 first, u64, u8, bool folder, bool (*take)(u32, void*), void* context) {
    if (folder && first == 0) {
        // FAT12's and FAT16's root is a region of its own, outside the clusters.
        if (root_in_region(v.layout)) return FS_OK;
        first = v.layout.root_cluster;
    }
    // A chain is owned to its end mark, whatever the size says.
    u32 x = first;
    for (u32 steps = 0; steps <= v.layout.cluster_count; steps++) {
        if (!fat_is_data_cluster(v, x) || !take(x, context)) return FS_DAMAGED;
        u32 next = fat_next_cluster(v, x);
        FatEntryKind kind = fat_entry_kind(v, next);
        if (kind == FAT_ENTRY_END) return FS_OK;
        if (kind != FAT_ENTRY_DATA) return FS_DAMAGED;
        x = next;
    }
    return FS_DAMAGED;
}

Result fat_each_system_cluster(Volume&, bool (*)(u32, void*), void*) { return FS_OK; }

