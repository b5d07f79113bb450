// Formatting: fixed recipes for a FAT32 or FAT16 superfloppy (no partition
// table), with an empty root folder.
//
// Output is deterministic: the same capacity and serial give the same bytes.
// Capacities that other implementations would read as another FAT width are
// refused before anything is written.
#include <cstring>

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
constexpr u32 FAT16_MIN_CLUSTERS = 4085;
constexpr u32 FAT16_MAX_CLUSTERS = 65524;
constexpr u32 FAT16_ZERO_END = 10000;
constexpr u32 FAT16_SERIAL = 0xA88FD2B9;

// Offset of the messages in the FAT32 boot sector; the boot stub prints the
// first one, waits for a key and reboots. They end before byte 446: bytes
// 446-509 are where a partition table would be, and are left zero so that
// partitioning tools and blkid see no table in a volume's boot sector.
constexpr u32 MESSAGE_OFFSET = 352;
constexpr u32 PARTITION_TABLE_OFFSET = 446;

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
    b[0] = 0xEB;
    b[1] = 0x58;
    b[2] = 0x90;
    memcpy(b + 3, "MSDOS5.0", 8);
    put_u16(b + 11, SECTOR_BYTES);
    put_u16(b + 14, FAT32_RESERVED);
    b[16] = 2;
    b[21] = 0xF8;
    put_u16(b + 24, 63);
    put_u16(b + 26, 255);
    put_u32(b + 44, 2);
    put_u16(b + 48, FAT32_FSINFO);
    put_u16(b + 50, FAT32_BACKUP_BOOT);
    b[66] = 0x29;
    put_u32(b + 67, format_serial ? format_serial : FAT32_SERIAL);
    memcpy(b + 71, "NO NAME    ", 11);
    memcpy(b + 82, "FAT32   ", 8);
    memcpy(b + 90, stub, sizeof stub);
    memcpy(b + MESSAGE_OFFSET, messages, sizeof messages - 1);
    b[510] = 0x55;
    b[511] = 0xAA;
}

void fat16_boot(u8* b, u32 capacity) {
    memset(b, 0, SECTOR_BYTES);
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    memcpy(b + 3, "tal mivo", 8);
    put_u16(b + 11, SECTOR_BYTES);
    b[13] = FAT16_CLUSTER_SECTORS;
    put_u16(b + 14, 1);
    b[16] = 2;
    put_u16(b + 17, FAT16_ROOT_ENTRIES);
    b[21] = 0xF8;
    put_u16(b + 22, FAT16_FAT_SECTORS);
    put_u16(b + 24, 63);
    put_u16(b + 26, 255);
    put_u32(b + 32, capacity);
    b[38] = 0x29;
    put_u32(b + 39, format_serial ? format_serial : FAT16_SERIAL);
    memcpy(b + 43, "NO NAME    ", 11);
    memcpy(b + 54, "FAT16   ", 8);
    memset(b + 62, 0x20, PARTITION_TABLE_OFFSET - 62);
    b[510] = 0x55;
    b[511] = 0xAA;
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
    put_u32(s, 0x41615252);
    put_u32(s + 484, 0x61417272);
    put_u32(s + 488, free_clusters);
    put_u32(s + 492, next_free);
    put_u32(s + 508, 0xAA550000);
}

u8 format_fat32(u32 n, u8 disk) {
    if (n < FAT32_MIN_SECTORS) return FS_BAD_CAPACITY;
    u32 spc = fat32_cluster_sectors(n);
    u32 fat = (u32)(((u64)(n / spc) * 4) / SECTOR_BYTES) + 2;
    u32 data = FAT32_RESERVED + 2 * fat;
    u32 clusters = (n - data) / spc;

    memset(zeros, 0, sizeof zeros);
    disk_write(zeros, 0, disk, 1);
    u32 system_end = spc + data;
    for (u32 s = 1; s < system_end; s += 32) {
        u32 count = n - s < 32 ? n - s : 32;
        disk_write(zeros, s, disk, count);
    }

    fat32_template(boot);
    put_u32(boot + 36, fat);
    put_u32(boot + 32, n);
    boot[13] = (u8)spc;
    disk_write(boot, 0, disk, 1);
    disk_write(boot, FAT32_BACKUP_BOOT, disk, 1);
    // The root folder holds cluster 2; the next free one is 3.
    fsinfo_sector(sector, clusters - 1, 3);
    disk_write(sector, FAT32_FSINFO, disk, 1);
    disk_write(sector, FAT32_BACKUP_BOOT + FAT32_FSINFO, disk, 1);

    memset(sector, 0, SECTOR_BYTES);
    put_u32(sector + 0, 0x0FFFFFF8);
    put_u32(sector + 4, 0x0FFFFFFF);
    put_u32(sector + 8, 0x0FFFFFFF);
    disk_write(sector, FAT32_RESERVED, disk, 1);
    disk_write(sector, FAT32_RESERVED + fat, disk, 1);
    return 0;
}

u8 format_fat16(u32 n, u8 disk) {
    if (n <= FAT16_DATA_START) return FS_BAD_CAPACITY;
    u32 clusters = (n - FAT16_DATA_START) / FAT16_CLUSTER_SECTORS;
    if (clusters < FAT16_MIN_CLUSTERS || clusters > FAT16_MAX_CLUSTERS) return FS_BAD_CAPACITY;

    fat16_boot(boot, n);
    disk_write(boot, 0, disk, 1);
    memset(zeros, 0, sizeof zeros);
    for (u32 s = 1; s < FAT16_ZERO_END; s += 16) disk_write(zeros, s, disk, 16);

    memset(sector, 0, SECTOR_BYTES);
    sector[0] = 0xF8;
    sector[1] = 0xFF;
    sector[2] = 0xFF;
    sector[3] = 0xFF;
    disk_write(sector, 1, disk, 1);
    disk_write(sector, 1 + FAT16_FAT_SECTORS, disk, 1);
    return 0;
}

}  // namespace

u8 fat_format(u32 capacity, u8 disk_id, u8 kind) {
    if (kind == FS_KIND_FAT32) return format_fat32(capacity, disk_id);
    if (kind == FS_KIND_FAT16) return format_fat16(capacity, disk_id);
    return 0;
}

void fat_set_format_serial(u32 serial) { format_serial = serial; }
