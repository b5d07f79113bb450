// The File API's formatting with options, the capacities those options can
// hold, and setting a volume's label.
#include <cstddef>
#include <cstring>

#include "api/fs.h"
#include "api/operation.h"
#include "disk/claims.h"
#include "disk/core.h"
#include "disk/folder_index.h"
#include "exfat/format.h"
#include "exfat/label.h"
#include "fat/format.h"
#include "fat/label.h"
#include "names/names.h"

namespace {

// 32 MiB, the largest exFAT cluster.
constexpr u32 ALIGN_SECTORS_MAX = 65536;
// The fields every caller's record has: struct_size to capacity.
constexpr size_t OPTIONS_MIN_BYTES = offsetof(FsFormatOptions, capacity) + sizeof(uint32_t);

// The caller's options in a record of this library's size: fields past the
// caller's struct_size read as zero, and a larger record's fields this
// library does not know must be zero, for it cannot honour them.
u8 read_options(const FsFormatOptions* in, FsFormatOptions& out) {
    if (in == nullptr || in->struct_size < OPTIONS_MIN_BYTES) return FS_BAD_OPTION;
    const u8* bytes = reinterpret_cast<const u8*>(in);
    for (size_t i = sizeof(FsFormatOptions); i < in->struct_size; i++)
        if (bytes[i] != 0) return FS_BAD_OPTION;
    memset(&out, 0, sizeof out);
    memcpy(&out, in, in->struct_size < sizeof out ? in->struct_size : sizeof out);
    out.struct_size = sizeof out;
    // A label must end within its field.
    bool terminated = false;
    for (u16 unit : out.label) terminated |= unit == 0;
    if (!terminated) return FS_BAD_NAME;
    if (out.kind > FS_KIND_FAT12 || out.align_sectors > ALIGN_SECTORS_MAX) return FS_BAD_OPTION;
    return FS_OK;
}

// Plans (write false) or writes a volume of the options' kind.
u8 format_kind(const FsFormatOptions& o, u8 disk, bool write) {
    if (o.kind == FS_KIND_EXFAT) return exfat_format_with(o, disk, write);
    return fat_format_with(o, disk, write);
}

u8 fits(FsFormatOptions o, u32 capacity) {
    o.capacity = capacity;
    return format_kind(o, 0, false);
}

u8 format_with_unchecked(uint8_t letter, const FsFormatOptions* options) {
    FsFormatOptions o;
    u8 r = read_options(options, o);
    if (r != FS_OK) return r;
    u8 d = letter_disk_id(letter);
    if (d >= MAX_DISKS) return FS_NO_VOLUME;
    if (disk_is_read_only(d)) return FS_READ_ONLY;
    r = format_kind(o, d, false);
    if (r != FS_OK) return r;
    u8 probe[SECTOR_BYTES];
    if (!disk_read(probe, 0, d, 1).ok()) return FS_OK;
    // A volume larger than its medium is refused by every other implementation.
    if ((u64)o.capacity > disk_sector_count(d)) return FS_BAD_CAPACITY;
    folder_index_reset();
    claims_reset();
    return format_kind(o, d, true);
}

}  // namespace

extern "C" {

uint8_t fs_format_with(uint8_t letter, const FsFormatOptions* options) {
    disk_clear_io_error();
    return io_checked(format_with_unchecked(letter, options));
}

uint8_t fs_format_limits(const FsFormatOptions* options, uint32_t* smallest, uint32_t* largest) {
    if (smallest == nullptr || largest == nullptr) return FS_FAILED;
    *smallest = *largest = 0;
    FsFormatOptions o;
    u8 r = read_options(options, o);
    if (r != FS_OK) return r;
    // The capacities that hold a volume form one range, but for a sector
    // here and there where a FAT grows by a sector and the clusters shrink
    // by one. The narrowest range (FAT12 with 512-byte clusters after the
    // largest alignment and root folder: its 4,084 clusters after 128 Ki
    // sectors) spans more than a 64th of its lower end, so one of 64 sizes
    // a doubling lies inside it; the ends are then found by halving, and
    // each moved over any such gap beyond it.
    u32 inside = 0;
    for (u32 k = 0; k < 32 && inside == 0; k++) {
        for (u32 j = 0; j < 64 && inside == 0; j++) {
            u64 n = ((u64)64 + j) << k >> 6;
            if (n == 0 || (j > 0 && k < 6)) continue;
            r = fits(o, (u32)n);
            if (r == FS_OK) inside = (u32)n;
            else if (r != FS_BAD_CAPACITY) return r;
        }
    }
    if (inside == 0 && fits(o, 0xFFFFFFFFu) == FS_OK) inside = 0xFFFFFFFFu;
    if (inside == 0) return FS_BAD_CAPACITY;
    constexpr u32 GAP_SECTORS = 1024;
    u32 lo = 0, hi = inside;  // lo does not fit (0 never does), hi does
    while (hi - lo > 1) {
        u32 mid = lo + (hi - lo) / 2;
        (fits(o, mid) == FS_OK ? hi : lo) = mid;
    }
    for (u32 n = hi > GAP_SECTORS ? hi - GAP_SECTORS : 1; n < hi; n++)
        if (fits(o, n) == FS_OK) {
            hi = n;
            break;
        }
    *smallest = hi;
    lo = inside;
    hi = 0xFFFFFFFFu;
    if (fits(o, hi) == FS_OK) {
        lo = hi;
    } else {
        while (hi - lo > 1) {  // lo fits, hi does not
            u32 mid = lo + (hi - lo) / 2;
            (fits(o, mid) == FS_OK ? lo : hi) = mid;
        }
        for (u32 n = lo < 0xFFFFFFFFu - GAP_SECTORS ? lo + GAP_SECTORS : 0xFFFFFFFFu; n > lo; n--)
            if (fits(o, n) == FS_OK) {
                lo = n;
                break;
            }
    }
    *largest = lo;
    return FS_OK;
}

uint8_t fs_set_volume_label(uint8_t letter, const uint16_t* label) {
    disk_clear_io_error();
    u8 d = letter_disk_id(letter);
    if (!volume_is_mounted(d)) return FS_NO_VOLUME;
    if (label == nullptr) return FS_BAD_NAME;
    if (u8 r = check_volume_change(d); r != FS_OK) return io_checked(r);
    Volume& v = volume_of(d);
    Result r = v.layout.kind == FS_EXFAT ? exfat_set_volume_label(v, label) : fat_set_volume_label(v, label);
    return io_checked(r);
}

}  // extern "C"
