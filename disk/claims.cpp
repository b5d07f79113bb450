// The clusters files were found to own on the mounted volume of disk 0.
#include "disk/claims.h"

namespace {

constexpr u32 WORD_BITS = 64;
u64 claimed[CLAIMS_CLUSTERS / WORD_BITS];
// Files whose clusters are claimed, by first cluster, with the place of
// their entries: open addressing, first 0 for an empty slot.
struct ClaimedFile {
    u32 first;
    u32 lba;
    u32 offset;
};
ClaimedFile files[CLAIMS_FILES];
u32 file_count = 0;

bool tracked(u8 disk, u32 cluster) { return disk == 0 && cluster < CLAIMS_CLUSTERS; }

u32 slot_of(u32 first) { return (first * 2654435761u) & (CLAIMS_FILES - 1); }

}  // namespace

void claims_reset() {
    for (u64& w : claimed) w = 0;
    for (ClaimedFile& f : files) f = ClaimedFile{};
    file_count = 0;
}

// The slot of a first cluster, or of the empty slot that ends its probe.
u32 find_slot(u32 first) {
    u32 i = slot_of(first);
    for (u32 n = 0; n < CLAIMS_FILES && files[i].first != 0 && files[i].first != first; n++)
        i = (i + 1) & (CLAIMS_FILES - 1);
    return i;
}

ClaimedBy claims_file(u8 disk, u32 first, u32 lba, u32 offset) {
    if (disk != 0 || first == 0) return ClaimedBy::nobody;
    const ClaimedFile& f = files[find_slot(first)];
    if (f.first != first) return ClaimedBy::nobody;
    return f.lba == lba && f.offset == offset ? ClaimedBy::this_entry : ClaimedBy::other_entry;
}

bool claims_room(u8 disk) { return disk == 0 && file_count < CLAIMS_FILES / 4 * 3; }

bool claims_take(u8 disk, u32 cluster) {
    if (!tracked(disk, cluster)) return true;
    u64 bit = 1ull << (cluster % WORD_BITS);
    u64& word = claimed[cluster / WORD_BITS];
    if (word & bit) return false;
    word |= bit;
    return true;
}

bool claims_held(u8 disk, u32 cluster) {
    return tracked(disk, cluster) && (claimed[cluster / WORD_BITS] >> (cluster % WORD_BITS)) & 1;
}

void claims_file_done(u8 disk, u32 first, u32 lba, u32 offset) {
    // The table is kept at most three quarters full.
    if (disk != 0 || first == 0 || file_count >= CLAIMS_FILES / 4 * 3) return;
    ClaimedFile& f = files[find_slot(first)];
    if (f.first == 0) file_count++;
    f = ClaimedFile{first, lba, offset};
}

void claims_file_moved(u8 disk, u32 first, u32 lba, u32 offset) {
    if (disk != 0 || first == 0) return;
    ClaimedFile& f = files[find_slot(first)];
    if (f.first == first) f = ClaimedFile{first, lba, offset};
}

void claims_release(u8 disk, u32 first, u32 last) {
    if (disk != 0) return;
    for (u32 c = first; c <= last && c < CLAIMS_CLUSTERS; c++) claimed[c / WORD_BITS] &= ~(1ull << (c % WORD_BITS));
}

void claims_forget(u8 disk, u32 first) {
    if (disk != 0 || first == 0) return;
    u32 i = find_slot(first);
    if (files[i].first != first) return;
    // Backward-shift deletion keeps every other key reachable from its slot.
    files[i] = ClaimedFile{};
    file_count--;
    for (u32 j = (i + 1) & (CLAIMS_FILES - 1); files[j].first != 0; j = (j + 1) & (CLAIMS_FILES - 1)) {
        u32 home = slot_of(files[j].first);
        bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
        if (movable) {
            files[i] = files[j];
            files[j] = ClaimedFile{};
            i = j;
        }
    }
}
