// Clearing runs of sectors: read, compare, and write zeros only where needed.
#include "disk/zero_fill.h"

#include <cstring>

namespace {

// A megabyte a transfer: a sparse image or a fresh medium is read fast in
// large pieces.
constexpr u32 RUN_SECTORS = 2048;

u8 zeros[RUN_SECTORS * SECTOR_BYTES];
u8 held[RUN_SECTORS * SECTOR_BYTES];

bool all_zero(const u8* p, size_t bytes) {
    // Word-wise: a 256 MiB table is compared in a fraction of a second.
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        if (w != 0) return false;
    }
    for (; i < bytes; i++)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

Result disk_zero_fill(u32 lba, u32 count, u8 disk_id) {
    // A hole of a sparse image reads as zeros: nothing to read or write.
    if (disk_sectors_unwritten(lba, disk_id, count)) return FS_OK;
    while (count > 0) {
        u32 n = count < RUN_SECTORS ? count : RUN_SECTORS;
        if (disk_sectors_unwritten(lba, disk_id, n)) {
            lba += n;
            count -= n;
            continue;
        }
        // A run that cannot be read is written all the same.
        bool clear = disk_read(held, lba, disk_id, n).ok() && all_zero(held, (size_t)n * SECTOR_BYTES);
        if (!clear) TRY(disk_write(zeros, lba, disk_id, n));
        lba += n;
        count -= n;
    }
    return FS_OK;
}
