// The 32-byte exFAT folder entry: entry types, the fields of the entries the
// engine reads and writes, and the sizes of entry sets. All fields are
// little-endian.
#pragma once

#include "disk/core.h"

constexpr u32 EXFAT_ENTRY_BYTES = 32;
constexpr u8 EXFAT_TYPE_END = 0x00;        // no entry here or after it
constexpr u8 EXFAT_TYPE_IN_USE = 0x80;     // type bit: the entry is in use
constexpr u8 EXFAT_TYPE_SECONDARY = 0x40;  // type bit: a secondary entry
constexpr u8 EXFAT_TYPE_NO_LABEL = 0x03;   // a volume label entry not in use
constexpr u8 EXFAT_TYPE_BITMAP = 0x81;
constexpr u8 EXFAT_TYPE_UPCASE = 0x82;
constexpr u8 EXFAT_TYPE_FILE = 0x85;
constexpr u8 EXFAT_TYPE_STREAM = 0xC0;
constexpr u8 EXFAT_TYPE_NAME = 0xC1;
// What every entry of a deleted set becomes: an entry not in use.
constexpr u8 EXFAT_TYPE_DELETED = 0x40;
// Entry types that are free slots when room is sought: the end mark and the
// entries of deleted sets.
inline bool exfat_slot_is_free(u8 type) { return (type & EXFAT_TYPE_IN_USE) == 0; }

// File entry fields.
constexpr u32 FILE_SECONDARY_COUNT = 1;
constexpr u32 FILE_SET_CHECKSUM = 2;
constexpr u32 FILE_ATTRIBUTES = 4;
constexpr u32 FILE_CREATE_TIME = 8;
constexpr u32 FILE_MODIFY_TIME = 12;
constexpr u32 FILE_ACCESS_TIME = 16;
constexpr u32 FILE_CREATE_10MS = 20;
constexpr u32 FILE_MODIFY_10MS = 21;
constexpr u32 FILE_CREATE_UTC = 22;
constexpr u32 FILE_MODIFY_UTC = 23;
constexpr u32 FILE_ACCESS_UTC = 24;
// Stream Extension fields.
constexpr u32 STREAM_FLAGS = 1;
constexpr u32 STREAM_NAME_LENGTH = 3;
constexpr u32 STREAM_NAME_HASH = 4;
constexpr u32 STREAM_VALID_LENGTH = 8;   // 64 bits
constexpr u32 STREAM_FIRST_CLUSTER = 20;
constexpr u32 STREAM_DATA_LENGTH = 24;   // 64 bits
constexpr u8 STREAM_ALLOCATION_POSSIBLE = 0x01;
constexpr u8 STREAM_NO_FAT_CHAIN = 0x02;
// File Name entries: 15 units from byte 2.
constexpr u32 NAME_UNITS_OFFSET = 2;
constexpr u32 NAME_UNITS_PER_ENTRY = 15;
constexpr u32 EXFAT_NAME_MAX_UNITS = 255;  // NameLength is one byte

// The sets the engine reads and changes: a File entry, its Stream Extension
// and the 17 File Name entries of a 255-unit name make 19 entries, 608
// bytes, which span at most three sectors (32 bytes at the end of one, a
// whole one, 64 bytes of a third). A set claiming more entries is taken
// for damaged.
constexpr u32 EXFAT_SET_MAX_ENTRIES = 19;
constexpr u32 EXFAT_SET_MAX_SECTORS = 3;

// Allocation bitmap and up-case table entries.
constexpr u32 EXFAT_UPCASE_CHECKSUM = 4;  // u32, the up-case table's TableChecksum
constexpr u32 EXFAT_FIRST_CLUSTER = 20;   // u32
constexpr u32 EXFAT_DATA_LENGTH = 24;     // 64 bits, in bytes
