// Basic types of the library: fixed-width integers, the sector size, the one
// result type every layer returns, and little-endian field access for
// on-disk records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/fs_codes.h"

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int32_t i32;
typedef uint64_t u64;
typedef int64_t i64;

constexpr u32 SECTOR_BYTES = 512;

// The result of an internal operation: FS_OK or one of the File API's codes.
// The compiler makes every caller look at it; it converts to and from the
// code itself, so `return FS_IO_ERROR;` and `if (r != FS_OK)` read as they
// would with a plain byte.
class [[nodiscard]] Result {
public:
    constexpr Result(u8 code = FS_OK) : code_(code) {}
    constexpr bool ok() const { return code_ == FS_OK; }
    constexpr u8 code() const { return code_; }
    constexpr operator u8() const { return code_; }

private:
    u8 code_;
};

// Returns the result of an expression from the enclosing function unless it
// is FS_OK.
#define TRY(expression)                            \
    do {                                           \
        if (Result try_result_ = (expression); !try_result_.ok()) return try_result_; \
    } while (0)

// ---------------------------------------------------------------------------
// Little-endian field access for on-disk records.

// Every boot sector and partition table ends with 0x55 0xAA at offset 510.
constexpr u32 BOOT_SIGNATURE_OFFSET = 510;
inline bool has_boot_signature(const u8* s) { return s[510] == 0x55 && s[511] == 0xAA; }
inline void put_boot_signature(u8* s) {
    s[510] = 0x55;
    s[511] = 0xAA;
}

inline u16 get_u16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }
inline u32 get_u32(const u8* p) {
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}
inline u64 get_u64(const u8* p) { return (u64)get_u32(p) | ((u64)get_u32(p + 4) << 32); }
inline void put_u16(u8* p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
inline void put_u32(u8* p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}
inline void put_u64(u8* p, u64 v) {
    put_u32(p, (u32)v);
    put_u32(p + 4, (u32)(v >> 32));
}
