// FAT32 FSInfo bookkeeping: the free-cluster count and next-free hint that
// other implementations trust are kept true on disk.
//
// The count is taken from the FAT once, when first needed, and then moved by
// every change the table layer reports; the File API writes it at the end of
// each operation that changed the table (one sector).
#include "fat/boot_sector.h"
#include "fat/fat.h"

namespace {

// Only FAT32 volumes have an FSInfo sector; mounting finds it.
bool keeps_fsinfo(const Volume& v) { return v.mounted && v.layout.fsinfo_sector != 0; }

// The FSInfo sector of each disk's volume, once read: only this file writes
// it while the volume is mounted.
u8 held_sectors[MAX_DISKS][SECTOR_BYTES];

u32 next_free_value(const Volume& v) {
    u32 hint = v.alloc.free_hint;
    return hint >= 2 && hint <= v.layout.cluster_count + 1 ? hint : FSINFO_UNKNOWN;
}

}  // namespace

void fat_note_clusters(Volume& v, int32_t delta) {
    AllocState& a = v.alloc;
    if (!keeps_fsinfo(v) || delta == 0) return;
    // The table already holds the change when it is noted, so a first count
    // includes it.
    if (a.free_count == FREE_COUNT_UNKNOWN)
        a.free_count = fat_count_free_clusters(v);
    else
        a.free_count = (u32)((int64_t)a.free_count + delta);
    a.fsinfo_dirty = 1;
}

void fat_sync_fsinfo(Volume& v) {
    AllocState& a = v.alloc;
    if (!keeps_fsinfo(v)) return;
    // A moved hint alone is worth one sector write at the end of an operation.
    if (!a.fsinfo_dirty && (a.free_count == FREE_COUNT_UNKNOWN || a.written_next_free == next_free_value(v))) return;
    if (a.free_count == FREE_COUNT_UNKNOWN) a.free_count = fat_count_free_clusters(v);
    if (a.free_count == FREE_COUNT_UNKNOWN) return;
    if (v.disk >= MAX_DISKS) return;
    u8* sector = held_sectors[v.disk];
    if (!a.fsinfo_held) {
        if (!disk_read(sector, v.layout.fsinfo_sector, v.disk, 1).ok()) return;
        // A sector that is no FSInfo record is left alone.
        if (get_u32(sector + FSINFO_LEAD_SIG) != FSINFO_LEAD_VALUE ||
            get_u32(sector + FSINFO_STRUCT_SIG) != FSINFO_STRUCT_VALUE ||
            get_u32(sector + FSINFO_TRAIL_SIG) != FSINFO_TRAIL_VALUE)
            return;
        a.fsinfo_held = 1;
    }
    u32 next_free = next_free_value(v);
    put_u32(sector + FSINFO_FREE_COUNT, a.free_count);
    put_u32(sector + FSINFO_NEXT_FREE, next_free);
    if (disk_write(sector, v.layout.fsinfo_sector, v.disk, 1).ok()) {
        a.fsinfo_dirty = 0;
        a.written_next_free = next_free;
    } else {
        // What the medium holds after a failed write is not known.
        a.fsinfo_held = 0;
    }
}
