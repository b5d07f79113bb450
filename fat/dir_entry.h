// The 32-byte FAT folder entry: a short (8.3) entry, or one piece of a long
// name. Folders are sequences of these slots; all fields are little-endian.
#pragma once

#include "disk/core.h"

constexpr u32 ENTRY_BYTES = 32;

// ---------------------------------------------------------------------------
// What the first byte of a slot says

constexpr u8 ENTRY_END = 0x00;      // this slot and every one after it are unused
constexpr u8 ENTRY_DELETED = 0xE5;  // the slot is free; its other bytes are left as they were
// A name whose first byte is 0xE5 stores 0x05 in its place, so that the
// entry does not read as deleted.
constexpr u8 ENTRY_E5_STAND_IN = 0x05;

// ---------------------------------------------------------------------------
// Short entry

constexpr u32 DIR_NAME = 0;         // 11 bytes: base (8) and extension (3), padded with spaces
constexpr u32 DIR_NAME_BYTES = 11;
constexpr u32 DIR_BASE_BYTES = 8;
constexpr u32 DIR_EXT = 8;
constexpr u32 DIR_EXT_BYTES = 3;
constexpr u32 DIR_ATTR = 11;        // u8, the ATTR_ bits
constexpr u32 DIR_CASE = 12;        // u8, the CASE_ flags
constexpr u32 DIR_CREATE_TENTHS = 13;  // u8
constexpr u32 DIR_CREATE_TIME = 14;    // u16
constexpr u32 DIR_CREATE_DATE = 16;    // u16
constexpr u32 DIR_ACCESS_DATE = 18;    // u16
constexpr u32 DIR_CLUSTER_HIGH = 20;   // u16: first cluster, high half (0 on FAT16)
constexpr u32 DIR_MODIFY_TIME = 22;    // u16
constexpr u32 DIR_MODIFY_DATE = 24;    // u16
constexpr u32 DIR_CLUSTER_LOW = 26;    // u16: first cluster, low half
constexpr u32 DIR_SIZE = 28;           // u32

// Attribute bits (byte 11).
constexpr u8 ATTR_READ_ONLY = 0x01;
constexpr u8 ATTR_HIDDEN = 0x02;
constexpr u8 ATTR_SYSTEM = 0x04;
constexpr u8 ATTR_VOLUME_ID = 0x08;
constexpr u8 ATTR_DIRECTORY = 0x10;
constexpr u8 ATTR_ARCHIVE = 0x20;
// All four low bits set: the slot is a piece of a long name.
constexpr u8 ATTR_LONG_NAME = 0x0F;

// Case flags (byte 12): the base or the extension of an all-lower-case 8.3
// name is shown in lower case.
constexpr u8 CASE_LOWER_BASE = 0x08;
constexpr u8 CASE_LOWER_EXT = 0x10;

// The first cluster, from its two halves.
inline u32 dir_first_cluster(const u8* e) {
    return ((u32)get_u16(e + DIR_CLUSTER_HIGH) << 16) | get_u16(e + DIR_CLUSTER_LOW);
}
inline void dir_set_first_cluster(u8* e, u32 cluster) {
    put_u16(e + DIR_CLUSTER_HIGH, cluster >> 16);
    put_u16(e + DIR_CLUSTER_LOW, cluster & 0xFFFF);
}

// ---------------------------------------------------------------------------
// Long-name entry: 13 UTF-16 units of the name. The pieces of one name are
// stored last piece first, the short entry right after the piece numbered 1.

constexpr u32 LFN_ORDINAL = 0;    // u8: piece number from 1, LFN_LAST added on the last piece
constexpr u8 LFN_LAST = 0x40;
constexpr u32 LFN_TYPE = 12;      // u8, 0
constexpr u32 LFN_CHECKSUM = 13;  // u8: checksum of the short entry's 11 name bytes
constexpr u32 LFN_CLUSTER = 26;   // u16, 0
constexpr u32 LFN_UNITS = 13;
// Where the 13 units lie: bytes 1-10, 14-25 and 28-31.
constexpr u8 LFN_UNIT_OFFSETS[LFN_UNITS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
