// Formatting: fixed recipes for a FAT32 or FAT16 superfloppy (no partition
// table), with an empty root folder.
//
// Output is deterministic: the same capacity and serial give the same bytes.
// Capacities that other implementations would read as another FAT width are
// refused before anything is written.
#include <cstring>

#include "api/fs.h"
#include "fat/boot_sector.h"
#include "fat/fat.h"

namespace {

constexpr u32 FAT32_RESERVED = 36;
constexpr u32 FAT32_FSINFO = 1;
constexpr u32 FAT32_BACKUP_BOOT = 6;
constexpr u32 FAT32_MIN_SECTORS = 133050;
constexpr u32 FAT32_MAX_CLUSTER_SECTORS = 2128800;
constexpr u32 FAT32_SERIAL = 0xFC5F8F06;

constexpr u32 FAT16_CLUSTER_SECTORS = 64;
constexpr u32 FAT16_FAT_SECTORS = 256;
constexpr u32 FAT16_ROOT_ENTRIES = 1024;
constexpr u32 FAT16_DATA_START = 1 + 2 * FAT16_FAT_SECTORS + FAT16_ROOT_ENTRIES * 32 / SECTOR_BYTES;
constexpr u32 FAT16_ZERO_END = 10000;
constexpr u32 FAT16_SERIAL = 0xA88FD2B9;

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

u32 format_serial = 0;

u8 zeros[32 * SECTOR_BYTES];
u8 boot[SECTOR_BYTES];
u8 sector[SECTOR_BYTES];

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

// Sectors per cluster for a FAT32 volume of n sectors (n >= FAT32_MIN_SECTORS).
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

Result format_fat32(u32 n, u8 disk) {
    if (n < FAT32_MIN_SECTORS) return FS_BAD_CAPACITY;
    u32 spc = fat32_cluster_sectors(n);
    u32 fat = (u32)(((u64)(n / spc) * 4) / SECTOR_BYTES) + 2;
    u32 data = FAT32_RESERVED + 2 * fat;
    u32 clusters = (n - data) / spc;

    memset(zeros, 0, sizeof zeros);
    TRY(disk_write(zeros, 0, disk, 1));
    u32 system_end = spc + data;
    for (u32 s = 1; s < system_end; s += 32) {
        u32 count = n - s < 32 ? n - s : 32;
        TRY(disk_write(zeros, s, disk, count));
    }

    fat32_template(boot);
    put_u32(boot + BPB32_FAT_SIZE, fat);
    put_u32(boot + BPB_TOTAL_SECTORS_32, n);
    boot[BPB_SECTORS_PER_CLUSTER] = (u8)spc;
    TRY(disk_write(boot, 0, disk, 1));
    TRY(disk_write(boot, FAT32_BACKUP_BOOT, disk, 1));
    // The root folder holds cluster 2; the next free one is 3.
    fsinfo_sector(sector, clusters - 1, 3);
    TRY(disk_write(sector, FAT32_FSINFO, disk, 1));
    TRY(disk_write(sector, FAT32_BACKUP_BOOT + FAT32_FSINFO, disk, 1));

    // Entry 0 repeats the media byte, entry 1 is an end mark, and entry 2
    // ends the root folder's one-cluster chain.
    memset(sector, 0, SECTOR_BYTES);
    put_u32(sector + 0, 0x0FFFFF00 | MEDIA_FIXED);
    put_u32(sector + 4, 0x0FFFFFFF);
    put_u32(sector + 8, 0x0FFFFFFF);
    TRY(disk_write(sector, FAT32_RESERVED, disk, 1));
    TRY(disk_write(sector, FAT32_RESERVED + fat, disk, 1));
    return FS_OK;
}

Result format_fat16(u32 n, u8 disk) {
    if (n <= FAT16_DATA_START) return FS_BAD_CAPACITY;
    u32 clusters = (n - FAT16_DATA_START) / FAT16_CLUSTER_SECTORS;
    if (clusters < FAT16_MIN_CLUSTERS || clusters >= FAT32_MIN_CLUSTERS) return FS_BAD_CAPACITY;

    fat16_boot(boot, n);
    TRY(disk_write(boot, 0, disk, 1));
    memset(zeros, 0, sizeof zeros);
    for (u32 s = 1; s < FAT16_ZERO_END; s += 16) TRY(disk_write(zeros, s, disk, 16));

    // Entry 0 repeats the media byte, entry 1 is an end mark.
    memset(sector, 0, SECTOR_BYTES);
    put_u16(sector + 0, 0xFF00 | MEDIA_FIXED);
    put_u16(sector + 2, 0xFFFF);
    TRY(disk_write(sector, 1, disk, 1));
    TRY(disk_write(sector, 1 + FAT16_FAT_SECTORS, disk, 1));
    return FS_OK;
}

}  // namespace

Result fat_format(u32 capacity, u8 disk_id, u8 kind) {
    if (kind == FS_KIND_FAT32) return format_fat32(capacity, disk_id);
    if (kind == FS_KIND_FAT16) return format_fat16(capacity, disk_id);
    return FS_OK;
}

void fat_set_format_serial(u32 serial) { format_serial = serial; }
