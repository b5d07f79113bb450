// Folder indexes: per-slot state bits, hashed name and alias keys, and the
// cluster map of a few folders, in fixed static tables.
#include "disk/folder_index.h"

#include <cstring>

namespace {

constexpr u32 WORDS = INDEX_SLOTS_MAX / 64;
// A key table holds at most one key per slot and is kept at most half full.
constexpr u32 TABLE_MAX = INDEX_SLOTS_MAX * 2;
constexpr u32 TABLE_MIN = 1024;
constexpr u32 EMPTY = 0;
constexpr u32 RUN_HINTS = 32;
constexpr u32 NONE_FREED = 0xFFFFFFFFu;
constexpr u32 TOMBSTONE = 0xFFFFFFFFu;

// Keys by slot, and an open-addressing table of the slots (plus one) that
// hold a key. Only the pages a folder's size reaches are ever touched.
struct KeyTable {
    u32 key[INDEX_SLOTS_MAX];
    u64 has[WORDS];
    u32 table[TABLE_MAX];
    u32 capacity;  // 0 until the first key
    u32 filled;    // live entries and tombstones
    u32 live;
};

}  // namespace

struct FolderIndex {
    bool in_use;
    u8 disk;
    u32 folder;
    u32 slots_per_cluster;
    u32 slots;
    u32 clusters;
    u64 last_use;
    u32 free_hint;  // no free slot lies below it
    // No run of k free slots or more begins below run_hint[k] (k below
    // RUN_HINTS): entries kept within a sector leave short holes all
    // through a large folder, which a search for a run would otherwise
    // pass over again on every new entry.
    u32 run_hint[RUN_HINTS];
    u32 freed_low;  // the lowest slot freed since the run hints were last lowered
    u32 end_hint;   // no slot that ends the folder lies below it
    u32 zero_hint;  // no zero slot lies below it
    u32 cluster_map[INDEX_CLUSTERS_MAX];
    u64 free_bits[WORDS];
    u64 end_bits[WORDS];
    u64 zero_bits[WORDS];
    KeyTable names;
    KeyTable aliases;
};

namespace {

FolderIndex indexes[INDEX_FOLDERS];
bool enabled = true;
bool writes_trusted = false;
u64 use_clock = 0;
u64 generation = 1;

bool bit(const u64* bits, u32 n) { return (bits[n / 64] >> (n % 64)) & 1; }
void put_bit(u64* bits, u32 n, bool on) {
    if (on)
        bits[n / 64] |= 1ull << (n % 64);
    else
        bits[n / 64] &= ~(1ull << (n % 64));
}

// The first n in [from, limit) whose bit is `want`; limit when none.
u32 next_bit(const u64* bits, u32 from, u32 limit, bool want) {
    u32 n = from;
    while (n < limit) {
        u64 w = bits[n / 64];
        if (!want) w = ~w;
        w &= ~0ull << (n % 64);
        if (w != 0) {
            u32 found = (n & ~63u) + (u32)__builtin_ctzll(w);
            return found < limit ? found : limit;
        }
        n = (n & ~63u) + 64;
    }
    return limit;
}

// The first slot of the run of set bits that holds bit n (set).
u32 run_start(const u64* bits, u32 n) {
    while (n > 0) {
        u32 word = (n - 1) / 64;
        u32 top = (n - 1) % 64;
        u64 clear = ~bits[word] & (top == 63 ? ~0ull : (2ull << top) - 1);
        if (clear != 0) return word * 64 + (63 - (u32)__builtin_clzll(clear)) + 1;
        n = word * 64;
    }
    return 0;
}

u32 spread(u32 key) {
    key ^= key >> 16;
    key *= 0x7FEB352Du;
    key ^= key >> 15;
    return key;
}

void table_insert(KeyTable& t, u32 slot) {
    u32 mask = t.capacity - 1;
    u32 pos = spread(t.key[slot]) & mask;
    while (t.table[pos] != EMPTY && t.table[pos] != TOMBSTONE) pos = (pos + 1) & mask;
    if (t.table[pos] == EMPTY) t.filled++;
    t.table[pos] = slot + 1;
    t.live++;
}

// Makes room for one more key: grows the table, or clears its tombstones.
void table_reserve(KeyTable& t, u32 slots) {
    if (t.capacity != 0 && (t.filled + 1) * 2 <= t.capacity) return;
    u32 capacity = t.capacity ? t.capacity : TABLE_MIN;
    while ((t.live + 1) * 2 > capacity && capacity < TABLE_MAX) capacity *= 2;
    t.capacity = capacity;
    memset(t.table, 0, capacity * sizeof(u32));
    t.filled = 0;
    t.live = 0;
    for (u32 slot = next_bit(t.has, 0, slots, true); slot < slots; slot = next_bit(t.has, slot + 1, slots, true))
        table_insert(t, slot);
}

void table_remove(KeyTable& t, u32 slot) {
    if (!bit(t.has, slot)) return;
    put_bit(t.has, slot, false);
    u32 mask = t.capacity - 1;
    for (u32 pos = spread(t.key[slot]) & mask; t.table[pos] != EMPTY; pos = (pos + 1) & mask) {
        if (t.table[pos] == slot + 1) {
            t.table[pos] = TOMBSTONE;
            t.live--;
            return;
        }
    }
}

void table_set(KeyTable& t, u32 slots, u32 slot, u32 key) {
    table_remove(t, slot);
    table_reserve(t, slots);
    t.key[slot] = key;
    put_bit(t.has, slot, true);
    table_insert(t, slot);
}

u32 table_find(const KeyTable& t, u32 key, u32* out, u32 max) {
    if (t.capacity == 0) return 0;
    u32 mask = t.capacity - 1, n = 0;
    for (u32 pos = spread(key) & mask; t.table[pos] != EMPTY; pos = (pos + 1) & mask) {
        u32 v = t.table[pos];
        if (v == TOMBSTONE || t.key[v - 1] != key) continue;
        if (n < max) {
            // Kept in slot order.
            u32 k = n;
            while (k > 0 && out[k - 1] > v - 1) {
                out[k] = out[k - 1];
                k--;
            }
            out[k] = v - 1;
        }
        n++;
    }
    return n;
}

// New slots start as the zero-filled slots a new cluster holds.
bool add_slots(FolderIndex* index, u32 count) {
    if (index->slots + count > INDEX_SLOTS_MAX) {
        folder_index_discard(index);
        return false;
    }
    if (index->slots < index->end_hint) index->end_hint = index->slots;
    if (index->slots < index->zero_hint) index->zero_hint = index->slots;
    if (index->slots < index->freed_low) index->freed_low = index->slots;
    for (u32 s = index->slots; s < index->slots + count; s++) {
        put_bit(index->free_bits, s, true);
        put_bit(index->end_bits, s, true);
        put_bit(index->zero_bits, s, true);
        put_bit(index->names.has, s, false);
        put_bit(index->aliases.has, s, false);
    }
    index->slots += count;
    return true;
}

}  // namespace

void folder_index_trust_writes(bool trusted) { writes_trusted = trusted; }

void folder_index_note_write() {
    if (!writes_trusted) folder_index_reset();
}

void folder_index_enable(bool on) {
    enabled = on;
    folder_index_reset();
}

void folder_index_reset() {
    for (FolderIndex& i : indexes) i.in_use = false;
    generation++;
}

u64 folder_index_generation() { return generation; }

bool folder_index_enabled() { return enabled; }

void folder_index_drop(u8 disk, u32 folder) {
    if (FolderIndex* i = folder_index_get(disk, folder)) folder_index_discard(i);
}

FolderIndex* folder_index_get(u8 disk, u32 folder) {
    for (FolderIndex& i : indexes) {
        if (i.in_use && i.disk == disk && i.folder == folder) {
            i.last_use = ++use_clock;
            return &i;
        }
    }
    return nullptr;
}

FolderIndex* folder_index_begin(u8 disk, u32 folder, u32 slots_per_cluster) {
    if (!enabled) return nullptr;
    folder_index_drop(disk, folder);
    FolderIndex* oldest = &indexes[0];
    for (FolderIndex& i : indexes) {
        if (!i.in_use) {
            oldest = &i;
            break;
        }
        if (i.last_use < oldest->last_use) oldest = &i;
    }
    FolderIndex* index = oldest;
    index->in_use = true;
    index->disk = disk;
    index->folder = folder;
    index->slots_per_cluster = slots_per_cluster;
    index->slots = 0;
    index->clusters = 0;
    index->free_hint = 0;
    index->end_hint = 0;
    index->zero_hint = 0;
    for (u32& h : index->run_hint) h = 0;
    index->freed_low = NONE_FREED;
    index->last_use = ++use_clock;
    KeyTable* tables[] = {&index->names, &index->aliases};
    for (KeyTable* t : tables) {
        t->capacity = 0;
        t->filled = 0;
        t->live = 0;
    }
    return index;
}

void folder_index_discard(FolderIndex* index) {
    if (index) index->in_use = false;
}

bool folder_index_add_cluster(FolderIndex* index, u32 cluster) {
    if (index->slots_per_cluster == 0 || index->clusters >= INDEX_CLUSTERS_MAX) {
        folder_index_discard(index);
        return false;
    }
    if (!add_slots(index, index->slots_per_cluster)) return false;
    index->cluster_map[index->clusters++] = cluster;
    return true;
}

bool folder_index_add_slots(FolderIndex* index, u32 count) { return add_slots(index, count); }

void folder_index_set_slot(FolderIndex* index, u32 slot, IndexSlotState state) {
    if (slot >= index->slots) return;
    bool free = state != SLOT_USED;
    put_bit(index->free_bits, slot, free);
    put_bit(index->end_bits, slot, state == SLOT_END || state == SLOT_ZERO);
    put_bit(index->zero_bits, slot, state == SLOT_ZERO);
    if (free && slot < index->free_hint) index->free_hint = slot;
    if (free && slot < index->freed_low) index->freed_low = slot;
    if ((state == SLOT_END || state == SLOT_ZERO) && slot < index->end_hint) index->end_hint = slot;
    if (state == SLOT_ZERO && slot < index->zero_hint) index->zero_hint = slot;
}

void folder_index_set_name(FolderIndex* index, u32 slot, u32 key) {
    if (slot < index->slots) table_set(index->names, index->slots, slot, key);
}

void folder_index_clear_name(FolderIndex* index, u32 slot) {
    if (slot < index->slots) table_remove(index->names, slot);
}

void folder_index_set_alias(FolderIndex* index, u32 slot, u32 key) {
    if (slot < index->slots) table_set(index->aliases, index->slots, slot, key);
}

void folder_index_clear_alias(FolderIndex* index, u32 slot) {
    if (slot < index->slots) table_remove(index->aliases, slot);
}

u32 folder_index_slots(const FolderIndex* index) { return index->slots; }

u32 folder_index_slots_per_cluster(const FolderIndex* index) { return index->slots_per_cluster; }

u32 folder_index_cluster(const FolderIndex* index, u32 n) { return n < index->clusters ? index->cluster_map[n] : 0; }

u32 folder_index_clusters(const FolderIndex* index) { return index->clusters; }

IndexSlotState folder_index_slot(const FolderIndex* index, u32 slot) {
    if (slot >= index->slots || !bit(index->free_bits, slot)) return SLOT_USED;
    if (bit(index->zero_bits, slot)) return SLOT_ZERO;
    return bit(index->end_bits, slot) ? SLOT_END : SLOT_DELETED;
}

u32 folder_index_next_end(const FolderIndex* index, u32 from, bool zero_only) {
    // Growing folders ask this at every new entry, so it must not cost a
    // pass over every slot before the end: the search starts at the hint,
    // below which there is nothing to find, and moves the hint up to the
    // first it finds. Only when that lies before `from` does a second search
    // start at `from`.
    FolderIndex* i = const_cast<FolderIndex*>(index);
    const u64* bits = zero_only ? i->zero_bits : i->end_bits;
    u32& hint = zero_only ? i->zero_hint : i->end_hint;
    hint = next_bit(bits, hint, i->slots, true);
    return hint >= from ? hint : next_bit(bits, from, i->slots, true);
}

u32 folder_index_free_run(const FolderIndex* index, u32 count) {
    FolderIndex* i = const_cast<FolderIndex*>(index);
    u32 slots = i->slots;
    // Slots freed since the last search may have made a long run of short
    // ones: the hints go back to the start of the lowest such run (a run
    // holding a higher freed slot that began below it would hold it too).
    if (i->freed_low != NONE_FREED) {
        u32 low = i->freed_low < slots && bit(i->free_bits, i->freed_low) ? run_start(i->free_bits, i->freed_low)
                                                                          : i->freed_low;
        for (u32& h : i->run_hint)
            if (low < h) h = low;
        i->freed_low = NONE_FREED;
    }
    u32 start = next_bit(i->free_bits, i->free_hint, slots, true);
    i->free_hint = start;
    u32 k = count < RUN_HINTS ? count : RUN_HINTS - 1;
    if (i->run_hint[k] > start) start = next_bit(i->free_bits, i->run_hint[k], slots, true);
    while (start < slots) {
        u32 used = next_bit(i->free_bits, start, slots, false);
        // A run that reaches the last slot goes on into the slots growing adds.
        if (used - start >= count || used == slots) break;
        start = next_bit(i->free_bits, used, slots, true);
    }
    // Every run passed over was shorter than count; a count past the hints
    // says nothing of the shorter runs the last hint stands for.
    if (count < RUN_HINTS) i->run_hint[count] = start;
    return start < slots ? start : slots;
}

u32 folder_index_names(const FolderIndex* index, u32 key, u32* slots, u32 max) {
    return table_find(index->names, key, slots, max);
}

u32 folder_index_aliases(const FolderIndex* index, u32 key, u32* slots, u32 max) {
    return table_find(index->aliases, key, slots, max);
}

bool folder_index_has_name(const FolderIndex* index, u32 slot) {
    return slot < index->slots && bit(index->names.has, slot);
}

bool folder_index_entry_placed(FolderIndex* index, u32 first, u32 count) {
    u32 end = folder_index_next_end(index, 0, false);
    for (u32 s = first; s < first + count; s++) folder_index_set_slot(index, s, SLOT_USED);
    // An entry beyond the end marker is seen by no reader.
    if (first > end) return false;
    // Slots the end marker no longer hides must be free ones; anything else
    // there is unknown to the index.
    u32 new_end = folder_index_next_end(index, first + count, false);
    for (u32 s = first + count; s < new_end; s++) {
        if (folder_index_slot(index, s) == SLOT_USED) {
            folder_index_discard(index);
            return false;
        }
    }
    return true;
}
