// The exFAT boot sector: where each field lies, for mounting and formatting
// alike. All fields are little-endian.
#pragma once

#include "disk/core.h"

constexpr u32 EXFAT_JUMP = 0;                     // 3 bytes: EB 76 90
constexpr u32 EXFAT_FS_NAME = 3;                  // 8 bytes: "EXFAT   "
constexpr u32 EXFAT_PARTITION_OFFSET = 64;        // u64
constexpr u32 EXFAT_VOLUME_LENGTH = 72;           // u64, in sectors
constexpr u32 EXFAT_FAT_OFFSET = 80;              // u32, sectors from the boot sector
constexpr u32 EXFAT_FAT_LENGTH = 84;              // u32, sectors
constexpr u32 EXFAT_CLUSTER_HEAP_OFFSET = 88;     // u32, sectors from the boot sector
constexpr u32 EXFAT_CLUSTER_COUNT = 92;           // u32
constexpr u32 EXFAT_ROOT_CLUSTER = 96;            // u32
constexpr u32 EXFAT_SERIAL = 100;                 // u32
constexpr u32 EXFAT_REVISION = 104;               // u16
constexpr u32 EXFAT_VOLUME_FLAGS = 106;           // u16, outside the boot checksum
constexpr u16 EXFAT_VOLUME_DIRTY = 0x0002;        // VolumeFlags: not cleanly detached
constexpr u32 EXFAT_BYTES_PER_SECTOR_SHIFT = 108; // u8
constexpr u32 EXFAT_SECTORS_PER_CLUSTER_SHIFT = 109;  // u8
constexpr u32 EXFAT_FAT_COUNT = 110;              // u8
constexpr u32 EXFAT_DRIVE_SELECT = 111;           // u8
constexpr u32 EXFAT_PERCENT_IN_USE = 112;         // u8
constexpr u32 EXFAT_BOOT_CODE = 120;              // 390 bytes
// The boot sector ends with the signature of disk/core.h (offset 510).
