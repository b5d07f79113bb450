// The 32-byte exFAT folder entry. So far the engine reads and writes only
// the entries of the root folder that a format lays down and mounting looks
// for: the allocation bitmap and the up-case table. All fields are
// little-endian.
#pragma once

#include "disk/core.h"

constexpr u32 EXFAT_ENTRY_BYTES = 32;

// Entry types (byte 0). Bit 7 set: the entry is in use.
constexpr u8 EXFAT_TYPE_END = 0x00;           // this entry and every one after it are unused
constexpr u8 EXFAT_TYPE_NO_LABEL = 0x03;      // a volume label entry not in use
constexpr u8 EXFAT_TYPE_BITMAP = 0x81;        // the allocation bitmap
constexpr u8 EXFAT_TYPE_UPCASE = 0x82;        // the up-case table

// Allocation bitmap and up-case table entries.
constexpr u32 EXFAT_UPCASE_CHECKSUM = 4;      // u32, the up-case table's TableChecksum
constexpr u32 EXFAT_FIRST_CLUSTER = 20;       // u32
constexpr u32 EXFAT_DATA_LENGTH = 24;         // u64, in bytes
