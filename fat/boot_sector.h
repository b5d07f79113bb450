// The FAT boot sector (its BIOS parameter block) and the FAT32 FSInfo
// sector: where each field lies, for mounting, formatting and the FSInfo
// upkeep alike. All fields are little-endian.
#pragma once

#include "disk/core.h"

// ---------------------------------------------------------------------------
// Boot sector, common part

constexpr u32 BS_JUMP = 0;                   // 3 bytes: EB xx 90
constexpr u32 BS_OEM_NAME = 3;               // 8 bytes
constexpr u32 BPB_BYTES_PER_SECTOR = 11;     // u16
constexpr u32 BPB_SECTORS_PER_CLUSTER = 13;  // u8
constexpr u32 BPB_RESERVED_SECTORS = 14;     // u16: sectors before the first FAT
constexpr u32 BPB_FAT_COUNT = 16;            // u8
constexpr u32 BPB_ROOT_ENTRIES = 17;         // u16: FAT12's and FAT16's fixed root region; 0 on FAT32
constexpr u32 BPB_TOTAL_SECTORS_16 = 19;     // u16: 0 when the u32 count serves
constexpr u32 BPB_MEDIA = 21;                // u8, repeated in the low byte of FAT entry 0
constexpr u32 BPB_FAT_SIZE_16 = 22;          // u16: 0 on FAT32
constexpr u32 BPB_SECTORS_PER_TRACK = 24;    // u16
constexpr u32 BPB_HEADS = 26;                // u16
constexpr u32 BPB_HIDDEN_SECTORS = 28;       // u32
constexpr u32 BPB_TOTAL_SECTORS_32 = 32;     // u32

// FAT32's extension of the parameter block.
constexpr u32 BPB32_FAT_SIZE = 36;        // u32
constexpr u32 BPB32_ROOT_CLUSTER = 44;    // u32
constexpr u32 BPB32_FSINFO_SECTOR = 48;   // u16, relative to the boot sector
constexpr u32 BPB32_BACKUP_BOOT = 50;     // u16, relative to the boot sector
constexpr u32 BPB32_LAYOUT_END = 64;      // the layout's fields end here (the drive number follows)

// The extended boot record follows the parameter block: at 36 on FAT12 and
// FAT16, at 64 on FAT32. Offsets within it:
constexpr u32 FAT16_EBR = 36;
constexpr u32 FAT32_EBR = 64;
constexpr u32 EBR_DRIVE_NUMBER = 0;  // u8
constexpr u32 EBR_SIGNATURE = 2;     // u8: EBR_SIGNATURE_VALUE when the next three fields are there
constexpr u32 EBR_SERIAL = 3;        // u32
constexpr u32 EBR_LABEL = 7;         // 11 bytes
constexpr u32 EBR_FS_TYPE = 18;      // 8 bytes, informative only
constexpr u8 EBR_SIGNATURE_VALUE = 0x29;

// The boot sector ends with the signature of disk/core.h (offset 510).

// The cluster count alone decides the FAT width, as every implementation
// reads it: below FAT16_MIN_CLUSTERS a volume is FAT12, from
// FAT32_MIN_CLUSTERS on it is FAT32.
constexpr u32 FAT16_MIN_CLUSTERS = 4085;
constexpr u32 FAT32_MIN_CLUSTERS = 65525;
// A FAT12 or FAT16 FAT of more sectors than this was made for another
// width: twice what the largest volume of the width needs, rounded up to
// whole clusters (room for formatters that size the FAT generously or pad
// it to a cluster boundary; none for a FAT16 FAT read as FAT12 because a
// damaged sector count gave fewer clusters).
constexpr u32 fat_sectors_beyond_width(bool fat12, u32 cluster_sectors) {
    u32 entries = (fat12 ? FAT16_MIN_CLUSTERS : FAT32_MIN_CLUSTERS) + 1;
    u32 sectors = 2 * ((entries * (fat12 ? 12 : 16) / 8 + 511) / 512);
    return (sectors + cluster_sectors - 1) / cluster_sectors * cluster_sectors;
}

// ---------------------------------------------------------------------------
// FSInfo sector (FAT32)

constexpr u32 FSINFO_LEAD_SIG = 0;  // u32
constexpr u32 FSINFO_STRUCT_SIG = 484;
constexpr u32 FSINFO_FREE_COUNT = 488;  // free clusters; 0xFFFFFFFF when unknown
constexpr u32 FSINFO_NEXT_FREE = 492;   // where to look for a free cluster; 0xFFFFFFFF when unknown
constexpr u32 FSINFO_TRAIL_SIG = 508;
constexpr u32 FSINFO_LEAD_VALUE = 0x41615252;
constexpr u32 FSINFO_STRUCT_VALUE = 0x61417272;
constexpr u32 FSINFO_TRAIL_VALUE = 0xAA550000;
constexpr u32 FSINFO_UNKNOWN = 0xFFFFFFFF;
