// Formatting: a FAT32, FAT16 or FAT12 superfloppy (no partition table) with
// an empty root folder, optionally labelled.
//
// Two long-standing recipes (FAT32 with 36 reserved sectors and a FAT sized
// from the capacity; FAT16 with 32 KiB clusters, 256-sector FATs and 1,024
// root entries) are kept byte for byte wherever they fit; every other size
// and choice gets a layout planned from the cluster size, whose first
// cluster lies on a cluster boundary as other formatters place it. The
// standard floppy sizes get the floppy layouts (cluster size, root entries,
// media byte and geometry) that firmware and drives expect of them.
//
// Output is deterministic: the same options, serial and clock give the same
// bytes. Capacities that other implementations would read as another FAT
// width are refused before anything is written.
#include <cstring>

#include "disk/zero_fill.h"
#include "fat/boot_sector.h"
#include "fat/dir_entry.h"
#include "fat/fat.h"
#include "fat/format.h"
#include "fat/label.h"

namespace {

constexpr u32 FAT32_RESERVED = 36;
constexpr u32 FAT32_FSINFO = 1;
constexpr u32 FAT32_BACKUP_BOOT = 6;
constexpr u32 FAT32_MIN_SECTORS = 133050;
constexpr u32 FAT32_MAX_CLUSTER_SECTORS = 2128800;
constexpr u32 FAT32_SERIAL = 0xFC5F8F06;
// Cluster numbers stop below the reserved values 0x0FFFFFF6 and up.
constexpr u32 FAT32_MAX_CLUSTERS = 0x0FFFFFF5;
// Reserved sectors of the other FAT32 layouts: boot sector, FSInfo, their
// backups at 6 and 7, as other formatters leave them.
constexpr u32 FAT32_RESERVED_PLANNED = 32;

constexpr u32 FAT16_CLUSTER_SECTORS = 64;
constexpr u32 FAT16_FAT_SECTORS = 256;
constexpr u32 FAT16_ROOT_ENTRIES = 1024;
constexpr u32 FAT16_DATA_START = 1 + 2 * FAT16_FAT_SECTORS + FAT16_ROOT_ENTRIES * 32 / SECTOR_BYTES;
constexpr u32 FAT16_ZERO_END = 10000;
constexpr u32 FAT16_SERIAL = 0xA88FD2B9;
constexpr u32 FAT16_MAX_CLUSTERS = FAT32_MIN_CLUSTERS - 1;
constexpr u32 FAT16_ROOT_ENTRIES_PLANNED = 512;
// The long-standing FAT16 recipe holds from 128 MiB to 2 GiB.
constexpr u32 FAT16_LEGACY_MIN = FAT16_DATA_START + FAT16_MIN_CLUSTERS * FAT16_CLUSTER_SECTORS;
constexpr u32 FAT16_LEGACY_MAX = FAT16_DATA_START + FAT16_MAX_CLUSTERS * FAT16_CLUSTER_SECTORS + FAT16_CLUSTER_SECTORS - 1;

// FAT12: every cluster count below FAT16's smallest.
constexpr u32 FAT12_MAX_CLUSTERS = FAT16_MIN_CLUSTERS - 1;

constexpr u32 MAX_CLUSTER_SECTORS = 128;  // 64 KiB

// Where each boot sector's boot code starts. The FAT32 boot stub prints the
// first of its messages, waits for a key and reboots. The messages end
// before byte 446: bytes 446-509 are where a partition table would be, and
// are left zero so that partitioning tools and blkid see no table in a
// volume's boot sector.
constexpr u32 FAT32_BOOT_CODE = 90;
constexpr u32 FAT16_BOOT_CODE = 62;
constexpr u32 MESSAGE_OFFSET = 352;
constexpr u32 PARTITION_TABLE_OFFSET = 446;

// Media byte of a fixed disk.
constexpr u8 MEDIA_FIXED = 0xF8;

// The standard floppy formats: a volume of exactly one of these sizes gets
// its layout, and smaller FAT12 volumes the root entries of the first
// format at least their size.
struct Floppy {
    u32 sectors;
    u32 spc;
    u32 root_entries;
    u8 media;
    u32 track_sectors;
    u32 heads;
};
constexpr Floppy FLOPPIES[] = {
    {720, 2, 112, 0xFD, 9, 2},    // 360 KiB
    {1440, 2, 112, 0xF9, 9, 2},   // 720 KiB
    {2400, 1, 224, 0xF9, 15, 2},  // 1.2 MB
    {2880, 1, 224, 0xF0, 18, 2},  // 1.44 MB
    {5760, 2, 240, 0xF0, 36, 2},  // 2.88 MB
};
const Floppy* floppy_of(u32 sectors) {
    for (const Floppy& f : FLOPPIES)
        if (f.sectors == sectors) return &f;
    return nullptr;
}

u32 format_serial = 0;

u8 boot[SECTOR_BYTES];
u8 sector[SECTOR_BYTES];

// Where everything of a new volume lies, and what its boot sector says.
struct Plan {
    u8 kind;
    u32 sectors;
    u32 spc;            // sectors per cluster
    u32 reserved;
    u32 fat_count;
    u32 fat;            // sectors of one FAT
    u32 root_entries;   // FAT12 and FAT16
    u32 data;           // first sector of cluster 2
    u32 clusters;
    bool legacy;        // one of the long-standing recipes
    u32 hidden;
    u32 serial;
    u8 media;
    const Floppy* floppy;  // the floppy format whose geometry the boot sector gives
    bool labelled;
    u8 label[FAT_LABEL_BYTES];
};

// How a planned layout fits its capacity.
enum class Fit { ok, too_few, too_many, no_room };

void fat32_template(u8* b) {
    static const u8 stub[] = {
        0xFA,                    // cli
        0x31, 0xC0,              // xor ax, ax
        0x8E, 0xD8,              // mov ds, ax
        0x8E, 0xD0,              // mov ss, ax
        0xBC, 0x00, 0x7C,        // mov sp, 0x7C00
        0xFB,                    // sti
        0xBE, (u8)(0x7C00 + MESSAGE_OFFSET), (u8)((0x7C00 + MESSAGE_OFFSET) >> 8),  // mov si, message
        0xAC,                    // next: lodsb
        0x3C, 0xFF,              // cmp al, 0xFF
        0x74, 0x06,              // je wait
        0xB4, 0x0E,              // mov ah, 0x0E
        0xCD, 0x10,              // int 0x10
        0xEB, 0xF5,              // jmp next
        0x31, 0xC0,              // wait: xor ax, ax
        0xCD, 0x16,              // int 0x16
        0xCD, 0x19,              // int 0x19
    };
    static const char messages[] =
        "\r\nRemove disks or other media.\xFF"
        "\r\nDisk error\xFF"
        "\r\nPress any key to restart\r\n";
    static_assert(MESSAGE_OFFSET + sizeof messages - 1 <= PARTITION_TABLE_OFFSET, "messages reach the table area");
    memset(b, 0, SECTOR_BYTES);
    b[BS_JUMP] = 0xEB;
    b[BS_JUMP + 1] = 0x58;
    b[BS_JUMP + 2] = 0x90;
    memcpy(b + BS_OEM_NAME, "MSDOS5.0", 8);
    put_u16(b + BPB_BYTES_PER_SECTOR, SECTOR_BYTES);
    put_u16(b + BPB_RESERVED_SECTORS, FAT32_RESERVED);
    b[BPB_FAT_COUNT] = 2;
    b[BPB_MEDIA] = MEDIA_FIXED;
    put_u16(b + BPB_SECTORS_PER_TRACK, 63);
    put_u16(b + BPB_HEADS, 255);
    put_u32(b + BPB32_ROOT_CLUSTER, 2);
    put_u16(b + BPB32_FSINFO_SECTOR, FAT32_FSINFO);
    put_u16(b + BPB32_BACKUP_BOOT, FAT32_BACKUP_BOOT);
    u8* ebr = b + FAT32_EBR;
    ebr[EBR_SIGNATURE] = EBR_SIGNATURE_VALUE;
    put_u32(ebr + EBR_SERIAL, format_serial ? format_serial : FAT32_SERIAL);
    memcpy(ebr + EBR_LABEL, "NO NAME    ", 11);
    memcpy(ebr + EBR_FS_TYPE, "FAT32   ", 8);
    memcpy(b + FAT32_BOOT_CODE, stub, sizeof stub);
    memcpy(b + MESSAGE_OFFSET, messages, sizeof messages - 1);
    put_boot_signature(b);
}

void fat16_boot(u8* b, u32 capacity) {
    memset(b, 0, SECTOR_BYTES);
    b[BS_JUMP] = 0xEB;
    b[BS_JUMP + 1] = 0x3C;
    b[BS_JUMP + 2] = 0x90;
    memcpy(b + BS_OEM_NAME, "tal mivo", 8);
    put_u16(b + BPB_BYTES_PER_SECTOR, SECTOR_BYTES);
    b[BPB_SECTORS_PER_CLUSTER] = FAT16_CLUSTER_SECTORS;
    put_u16(b + BPB_RESERVED_SECTORS, 1);
    b[BPB_FAT_COUNT] = 2;
    put_u16(b + BPB_ROOT_ENTRIES, FAT16_ROOT_ENTRIES);
    b[BPB_MEDIA] = MEDIA_FIXED;
    put_u16(b + BPB_FAT_SIZE_16, FAT16_FAT_SECTORS);
    put_u16(b + BPB_SECTORS_PER_TRACK, 63);
    put_u16(b + BPB_HEADS, 255);
    put_u32(b + BPB_TOTAL_SECTORS_32, capacity);
    u8* ebr = b + FAT16_EBR;
    ebr[EBR_SIGNATURE] = EBR_SIGNATURE_VALUE;
    put_u32(ebr + EBR_SERIAL, format_serial ? format_serial : FAT16_SERIAL);
    memcpy(ebr + EBR_LABEL, "NO NAME    ", 11);
    memcpy(ebr + EBR_FS_TYPE, "FAT16   ", 8);
    memset(b + FAT16_BOOT_CODE, 0x20, PARTITION_TABLE_OFFSET - FAT16_BOOT_CODE);
    put_boot_signature(b);
}

// Sectors per cluster of the long-standing FAT32 recipe for a volume of n
// sectors (n >= FAT32_MIN_SECTORS).
u32 fat32_cluster_sectors(u32 n) {
    if (n >= 0x1A00000) return 64;
    u32 spc = 4;
    while (spc <= 128) {
        u32 q = n / spc;
        if (q >= FAT32_MIN_SECTORS && q <= FAT32_MAX_CLUSTER_SECTORS) break;
        if (q < FAT32_MIN_SECTORS)
            spc /= 2;
        else
            spc *= 2;
    }
    return spc;
}

void fsinfo_sector(u8* s, u32 free_clusters, u32 next_free) {
    memset(s, 0, SECTOR_BYTES);
    put_u32(s + FSINFO_LEAD_SIG, FSINFO_LEAD_VALUE);
    put_u32(s + FSINFO_STRUCT_SIG, FSINFO_STRUCT_VALUE);
    put_u32(s + FSINFO_FREE_COUNT, free_clusters);
    put_u32(s + FSINFO_NEXT_FREE, next_free);
    put_u32(s + FSINFO_TRAIL_SIG, FSINFO_TRAIL_VALUE);
}

bool legacy_plan(u8 kind, u32 n, Plan& p) {
    p.legacy = true;
    p.fat_count = 2;
    if (kind == FS_KIND_FAT32) {
        if (n < FAT32_MIN_SECTORS) return false;
        p.spc = fat32_cluster_sectors(n);
        p.fat = (u32)(((u64)(n / p.spc) * 4) / SECTOR_BYTES) + 2;
        p.reserved = FAT32_RESERVED;
        p.root_entries = 0;
        p.data = FAT32_RESERVED + 2 * p.fat;
        p.clusters = (n - p.data) / p.spc;
        return true;
    }
    if (kind != FS_KIND_FAT16 || n < FAT16_LEGACY_MIN || n > FAT16_LEGACY_MAX) return false;
    p.spc = FAT16_CLUSTER_SECTORS;
    p.fat = FAT16_FAT_SECTORS;
    p.reserved = 1;
    p.root_entries = FAT16_ROOT_ENTRIES;
    p.data = FAT16_DATA_START;
    p.clusters = (n - FAT16_DATA_START) / FAT16_CLUSTER_SECTORS;
    return true;
}

// A layout of n sectors with spc-sector clusters: the FATs sized for every
// cluster the rest could hold, and reserved sectors added until the first
// cluster lies on a multiple of align.
Fit planned(u8 kind, u32 n, u32 spc, u32 fat_count, u32 root_entries, u32 align, Plan& p) {
    bool fat32 = kind == FS_KIND_FAT32;
    u32 entry_bits = kind == FS_KIND_FAT12 ? 12 : kind == FS_KIND_FAT16 ? 16 : 32;
    u32 min_clusters = kind == FS_KIND_FAT12 ? 1 : kind == FS_KIND_FAT16 ? FAT16_MIN_CLUSTERS : FAT32_MIN_CLUSTERS;
    u32 max_clusters = kind == FS_KIND_FAT12   ? FAT12_MAX_CLUSTERS
                       : kind == FS_KIND_FAT16 ? FAT16_MAX_CLUSTERS
                                               : FAT32_MAX_CLUSTERS;
    u64 reserved = fat32 ? FAT32_RESERVED_PLANNED : 1;
    u64 root_sectors = (u64)root_entries * ENTRY_BYTES / SECTOR_BYTES;
    if (reserved + root_sectors >= n) return Fit::no_room;
    u64 most = (n - reserved - root_sectors) / spc;
    u64 fat = (((most + 2) * entry_bits + 7) / 8 + SECTOR_BYTES - 1) / SECTOR_BYTES;
    u64 data = reserved + fat_count * fat + root_sectors;
    if (align > 1) {
        u64 pad = (align - data % align) % align;
        reserved += pad;
        data += pad;
    }
    if (reserved > 0xFFFF || data >= n) return Fit::no_room;
    if (!fat32 && fat > 0xFFFF) return Fit::too_many;
    u64 clusters = (n - data) / spc;
    if (clusters < min_clusters) return Fit::too_few;
    if (clusters > max_clusters) return Fit::too_many;
    p.legacy = false;
    p.spc = spc;
    p.reserved = (u32)reserved;
    p.fat_count = fat_count;
    p.fat = (u32)fat;
    p.root_entries = root_entries;
    p.data = (u32)data;
    p.clusters = (u32)clusters;
    return Fit::ok;
}

// The cluster size a capacity starts from when none is asked for: FAT16
// 2 KiB below the long-standing recipe's range and 64 KiB above it; FAT32
// that recipe's own, or 512 bytes below it; FAT12 a floppy's own, else 512
// bytes (and larger while the volume would have too many clusters).
u32 preferred_cluster_sectors(u8 kind, u32 n) {
    if (kind == FS_KIND_FAT32) return n >= FAT32_MIN_SECTORS ? fat32_cluster_sectors(n) : 1;
    if (kind == FS_KIND_FAT12) return floppy_of(n) ? floppy_of(n)->spc : 1;
    if (n < FAT16_LEGACY_MIN) return 4;
    return n <= FAT16_LEGACY_MAX ? FAT16_CLUSTER_SECTORS : MAX_CLUSTER_SECTORS;
}

bool power_of_two(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

// The plan for a capacity and options; FS_OK, FS_BAD_OPTION, FS_BAD_NAME or
// FS_BAD_CAPACITY.
u8 make_plan(const FsFormatOptions& o, Plan& p) {
    u8 kind = o.kind;
    u32 n = o.capacity;
    if (o.cluster_bytes != 0 &&
        (!power_of_two(o.cluster_bytes) || o.cluster_bytes < SECTOR_BYTES || o.cluster_bytes > MAX_CLUSTER_SECTORS * SECTOR_BYTES))
        return FS_BAD_OPTION;
    if (o.fat_count > 2) return FS_BAD_OPTION;
    if (kind == FS_KIND_FAT32 && o.root_entries != 0) return FS_BAD_OPTION;
    if (o.root_entries % (SECTOR_BYTES / ENTRY_BYTES) != 0) return FS_BAD_OPTION;
    memset(&p, 0, sizeof p);
    if (fat_label_bytes(o.label, p.label, &p.labelled) != FS_OK) return FS_BAD_NAME;
    p.kind = kind;
    p.sectors = n;
    p.hidden = o.hidden_sectors;
    p.serial = o.serial ? o.serial : format_serial ? format_serial : kind == FS_KIND_FAT32 ? FAT32_SERIAL : FAT16_SERIAL;
    p.media = MEDIA_FIXED;

    u32 spc = o.cluster_bytes / SECTOR_BYTES;
    u32 fat_count = o.fat_count ? o.fat_count : 2;
    Plan legacy = p;
    if (legacy_plan(kind, n, legacy) && (spc == 0 || spc == legacy.spc) && fat_count == 2 && o.align_sectors == 0 &&
        (o.root_entries == 0 || o.root_entries == legacy.root_entries)) {
        p = legacy;
        return FS_OK;
    }
    u32 root_entries = kind == FS_KIND_FAT32 ? 0 : o.root_entries ? o.root_entries : FAT16_ROOT_ENTRIES_PLANNED;
    if (kind == FS_KIND_FAT12) {
        // A floppy's own layout, as long as the options leave it.
        const Floppy* f = floppy_of(n);
        if (f && (spc == 0 || spc == f->spc) && (o.root_entries == 0 || o.root_entries == f->root_entries) &&
            fat_count == 2 && (o.align_sectors == 0 || o.align_sectors == f->spc)) {
            p.media = f->media;
            p.floppy = f;
        }
        // Small volumes get a floppy's root folder, not a fixed disk's.
        if (o.root_entries == 0)
            for (const Floppy& small : FLOPPIES)
                if (n <= small.sectors) {
                    root_entries = small.root_entries;
                    break;
                }
    }
    if (spc != 0) {
        u32 align = o.align_sectors ? o.align_sectors : spc;
        return planned(kind, n, spc, fat_count, root_entries, align, p) == Fit::ok ? FS_OK : FS_BAD_CAPACITY;
    }
    // From the preferred size, halve while the volume would have too few
    // clusters and double while it would have too many; the ranges of
    // neighbouring sizes overlap, so this finds one wherever any fits.
    spc = preferred_cluster_sectors(kind, n);
    int direction = 0;
    while (true) {
        u32 align = o.align_sectors ? o.align_sectors : spc;
        Fit f = planned(kind, n, spc, fat_count, root_entries, align, p);
        if (f == Fit::ok) return FS_OK;
        if (f == Fit::too_few && spc > 1 && direction <= 0) {
            spc /= 2;
            direction = -1;
        } else if (f == Fit::too_many && spc < MAX_CLUSTER_SECTORS && direction >= 0) {
            spc *= 2;
            direction = 1;
        } else {
            return FS_BAD_CAPACITY;
        }
    }
}

void boot_sector(const Plan& p) {
    if (p.kind == FS_KIND_FAT32) {
        fat32_template(boot);
        put_u16(boot + BPB_RESERVED_SECTORS, p.reserved);
        put_u32(boot + BPB32_FAT_SIZE, p.fat);
        put_u32(boot + BPB_TOTAL_SECTORS_32, p.sectors);
    } else {
        fat16_boot(boot, p.sectors);
        if (p.kind == FS_KIND_FAT12) memcpy(boot + FAT16_EBR + EBR_FS_TYPE, "FAT12   ", 8);
        if (p.floppy) {
            put_u16(boot + BPB_SECTORS_PER_TRACK, p.floppy->track_sectors);
            put_u16(boot + BPB_HEADS, p.floppy->heads);
        }
        put_u16(boot + BPB_RESERVED_SECTORS, p.reserved);
        put_u16(boot + BPB_ROOT_ENTRIES, p.root_entries);
        put_u16(boot + BPB_FAT_SIZE_16, p.fat);
        // A count that fits the 16-bit field goes there, as the format asks.
        if (p.sectors <= 0xFFFF) {
            put_u16(boot + BPB_TOTAL_SECTORS_16, p.sectors);
            put_u32(boot + BPB_TOTAL_SECTORS_32, 0);
        }
    }
    boot[BPB_MEDIA] = p.media;
    boot[BPB_SECTORS_PER_CLUSTER] = (u8)p.spc;
    boot[BPB_FAT_COUNT] = (u8)p.fat_count;
    put_u32(boot + BPB_HIDDEN_SECTORS, p.hidden);
    u8* ebr = boot + (p.kind == FS_KIND_FAT32 ? FAT32_EBR : FAT16_EBR);
    put_u32(ebr + EBR_SERIAL, p.serial);
    if (p.labelled) memcpy(ebr + EBR_LABEL, p.label, FAT_LABEL_BYTES);
}

// Sectors 1 .. end - 1 are cleared: the reserved sectors, the FATs, FAT16's
// root region and the first cluster (FAT32's root), in the runs the
// long-standing recipes always cleared.
u32 cleared_end(const Plan& p) {
    u32 end;
    if (p.kind == FS_KIND_FAT16 && p.legacy)
        end = 1 + (FAT16_ZERO_END - 1 + 15) / 16 * 16;
    else if (p.legacy)
        end = 1 + (u32)(((u64)p.spc + p.data - 1 + 31) / 32 * 32);
    else
        end = p.data + p.spc;
    return end < p.sectors ? end : p.sectors;
}

Result write_volume(const Plan& p, u8 disk) {
    // Sector 0 first, so that a format that stops half-way leaves no boot
    // sector describing tables that are no longer there.
    memset(sector, 0, SECTOR_BYTES);
    TRY(disk_write(sector, 0, disk, 1));
    TRY(disk_zero_fill(1, cleared_end(p) - 1, disk));

    boot_sector(p);
    TRY(disk_write(boot, 0, disk, 1));
    if (p.kind == FS_KIND_FAT32) {
        TRY(disk_write(boot, FAT32_BACKUP_BOOT, disk, 1));
        // The root folder holds cluster 2; the next free one is 3.
        fsinfo_sector(sector, p.clusters - 1, 3);
        TRY(disk_write(sector, FAT32_FSINFO, disk, 1));
        TRY(disk_write(sector, FAT32_BACKUP_BOOT + FAT32_FSINFO, disk, 1));
    }

    // Entry 0 repeats the media byte, entry 1 is an end mark, and on FAT32
    // entry 2 ends the root folder's one-cluster chain. FAT12's two entries
    // share three bytes.
    memset(sector, 0, SECTOR_BYTES);
    if (p.kind == FS_KIND_FAT32) {
        put_u32(sector + 0, 0x0FFFFF00 | p.media);
        put_u32(sector + 4, 0x0FFFFFFF);
        put_u32(sector + 8, 0x0FFFFFFF);
    } else if (p.kind == FS_KIND_FAT16) {
        put_u16(sector + 0, 0xFF00 | p.media);
        put_u16(sector + 2, 0xFFFF);
    } else {
        sector[0] = p.media;
        sector[1] = 0xFF;
        sector[2] = 0xFF;
    }
    for (u32 k = 0; k < p.fat_count; k++) TRY(disk_write(sector, p.reserved + k * p.fat, disk, 1));

    if (p.labelled) {
        memset(sector, 0, SECTOR_BYTES);
        fat_label_entry(sector, p.label);
        u32 root = p.kind == FS_KIND_FAT32 ? p.data : p.reserved + p.fat_count * p.fat;
        TRY(disk_write(sector, root, disk, 1));
    }
    return FS_OK;
}

}  // namespace

Result fat_format(u32 capacity, u8 disk_id, u8 kind) {
    Plan p;
    if (kind == FS_KIND_FAT12) {
        // FAT12 has no long-standing layout: the one planned for the size.
        FsFormatOptions o = FS_FORMAT_OPTIONS_INIT;
        o.kind = kind;
        o.capacity = capacity;
        u8 r = make_plan(o, p);
        return r == FS_OK ? write_volume(p, disk_id) : Result(r);
    }
    if (kind != FS_KIND_FAT32 && kind != FS_KIND_FAT16) return FS_OK;
    memset(&p, 0, sizeof p);
    if (!legacy_plan(kind, capacity, p)) return FS_BAD_CAPACITY;
    p.kind = kind;
    p.sectors = capacity;
    p.serial = format_serial ? format_serial : kind == FS_KIND_FAT32 ? FAT32_SERIAL : FAT16_SERIAL;
    p.media = MEDIA_FIXED;
    return write_volume(p, disk_id);
}

Result fat_format_with(const FsFormatOptions& options, u8 disk_id, bool write) {
    Plan p;
    u8 r = make_plan(options, p);
    if (r != FS_OK || !write) return r;
    return write_volume(p, disk_id);
}

void fat_set_format_serial(u32 serial) { format_serial = serial; }
