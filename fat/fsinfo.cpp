// FAT32 FSInfo bookkeeping: the free-cluster count and next-free hint that
// other implementations trust are kept true on disk.
//
// The count is taken from the FAT once, when first needed, and then moved by
// every change the table layer reports; the File API writes it at the end of
// each operation that changed the table (one sector).
#include "fat/boot_sector.h"
#include "fat/fat.h"

namespace {

bool keeps_fsinfo() {
    const CoreVolume& v = CORE[current_disk];
    // Only FAT32 volumes have an FSInfo sector; mounting finds it.
    return v.mounted && v.fsinfo_sector != 0;
}

// The next-free value last written per disk: a moved hint alone is worth
// one sector write at the end of an operation.
u32 written_next_free[MAX_DISKS];

u32 next_free_value() {
    const CoreVolume& v = CORE[current_disk];
    u32 hint = v.fat_free_hint;
    return hint >= 2 && hint <= v.cluster_count + 1 ? hint : FSINFO_UNKNOWN;
}

}  // namespace

void fat_note_clusters(int32_t delta) {
    CoreVolume& v = CORE[current_disk];
    if (!keeps_fsinfo() || delta == 0) return;
    // The table already holds the change when it is noted, so a first count
    // includes it.
    if (v.free_count == FREE_COUNT_UNKNOWN)
        v.free_count = fat_count_free_clusters();
    else
        v.free_count = (u32)((int64_t)v.free_count + delta);
    v.fsinfo_dirty = 1;
}

void fat_sync_fsinfo() {
    CoreVolume& v = CORE[current_disk];
    if (!keeps_fsinfo()) return;
    if (!v.fsinfo_dirty && (v.free_count == FREE_COUNT_UNKNOWN || written_next_free[current_disk] == next_free_value()))
        return;
    if (v.free_count == FREE_COUNT_UNKNOWN) v.free_count = fat_count_free_clusters();
    if (v.free_count == FREE_COUNT_UNKNOWN) return;
    u8 sector[SECTOR_BYTES];
    if (disk_read(sector, v.fsinfo_sector, current_disk, 1) != 0) return;
    // A sector that is no FSInfo record is left alone.
    if (get_u32(sector + FSINFO_LEAD_SIG) != FSINFO_LEAD_VALUE || get_u32(sector + FSINFO_STRUCT_SIG) != FSINFO_STRUCT_VALUE ||
        get_u32(sector + FSINFO_TRAIL_SIG) != FSINFO_TRAIL_VALUE)
        return;
    u32 next_free = next_free_value();
    put_u32(sector + FSINFO_FREE_COUNT, v.free_count);
    put_u32(sector + FSINFO_NEXT_FREE, next_free);
    if (disk_write(sector, v.fsinfo_sector, current_disk, 1) == 0) {
        v.fsinfo_dirty = 0;
        written_next_free[current_disk] = next_free;
    }
}
