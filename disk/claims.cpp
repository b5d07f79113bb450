// The clusters files were found to own on the mounted volume of disk 0.
#include "disk/claims.h"

namespace {

constexpr u32 WORD_BITS = 64;
u64 claimed[CLAIMS_CLUSTERS / WORD_BITS];
// First clusters of files whose clusters are claimed: open addressing,
// 0 for an empty slot.
u32 files[CLAIMS_FILES];
u32 file_count = 0;

bool tracked(u8 disk, u32 cluster) { return disk == 0 && cluster < CLAIMS_CLUSTERS; }

u32 slot_of(u32 first) { return (first * 2654435761u) & (CLAIMS_FILES - 1); }

}  // namespace

void claims_reset() {
    for (u64& w : claimed) w = 0;
    for (u32& f : files) f = 0;
    file_count = 0;
}

bool claims_file_known(u8 disk, u32 first) {
    if (disk != 0 || first == 0) return false;
    for (u32 i = slot_of(first), n = 0; n < CLAIMS_FILES && files[i] != 0; i = (i + 1) & (CLAIMS_FILES - 1), n++)
        if (files[i] == first) return true;
    return false;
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

void claims_file_done(u8 disk, u32 first) {
    // The table is kept at most three quarters full.
    if (disk != 0 || first == 0 || file_count >= CLAIMS_FILES / 4 * 3 || claims_file_known(disk, first)) return;
    u32 i = slot_of(first);
    while (files[i] != 0) i = (i + 1) & (CLAIMS_FILES - 1);
    files[i] = first;
    file_count++;
}

void claims_release(u8 disk, u32 first, u32 last) {
    if (disk != 0) return;
    for (u32 c = first; c <= last && c < CLAIMS_CLUSTERS; c++) claimed[c / WORD_BITS] &= ~(1ull << (c % WORD_BITS));
}

void claims_forget(u8 disk, u32 first) {
    if (disk != 0 || first == 0) return;
    u32 i = slot_of(first);
    for (u32 n = 0; files[i] != first; i = (i + 1) & (CLAIMS_FILES - 1)) {
        if (files[i] == 0 || ++n == CLAIMS_FILES) return;
    }
    // Backward-shift deletion keeps every other key reachable from its slot.
    files[i] = 0;
    file_count--;
    for (u32 j = (i + 1) & (CLAIMS_FILES - 1); files[j] != 0; j = (j + 1) & (CLAIMS_FILES - 1)) {
        u32 home = slot_of(files[j]);
        bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
        if (movable) {
            files[i] = files[j];
            files[j] = 0;
            i = j;
        }
    }
}
