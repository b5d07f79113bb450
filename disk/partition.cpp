// Partition tables: the primary entries of an MBR, and the entries of a GPT
// behind its protective MBR. Sector 0 that is itself a volume boot record
// (a superfloppy) holds no table.
#include <cstring>

#include "disk/core.h"

namespace {

constexpr u32 MBR_TABLE = 446;
constexpr u32 MBR_ENTRY_BYTES = 16;
constexpr u8 MBR_TYPE_GPT_PROTECTIVE = 0xEE;
// Types of extended partitions: containers of further tables, not volumes.
bool is_extended(u8 type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Entry arrays of more than this many entries are read only this far.
constexpr u32 GPT_ENTRIES_MAX = 128;

bool is_power_of_two(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

int read_gpt(u8 disk_id, DiskPartition* out, int max) {
    u8 header[SECTOR_BYTES];
    if (!disk_read(header, 1, disk_id, 1).ok()) return -1;
    if (memcmp(header, "EFI PART", 8) != 0) return 0;
    u64 entries_lba = (u64)get_u32(header + 72) | ((u64)get_u32(header + 76) << 32);
    u32 entry_count = get_u32(header + 80);
    u32 entry_bytes = get_u32(header + 84);
    if (entry_bytes < 128 || entry_bytes > SECTOR_BYTES || !is_power_of_two(entry_bytes)) return 0;
    if (entry_count > GPT_ENTRIES_MAX) entry_count = GPT_ENTRIES_MAX;
    u64 total = disk_sector_count(disk_id);
    int found = 0;
    u8 sector[SECTOR_BYTES];
    u64 loaded = UINT64_MAX;
    for (u32 i = 0; i < entry_count && found < max; i++) {
        u64 lba = entries_lba + (u64)i * entry_bytes / SECTOR_BYTES;
        if (lba >= total || lba > 0xFFFFFFFFull) break;
        if (lba != loaded) {
            if (!disk_read(sector, (u32)lba, disk_id, 1).ok()) return -1;
            loaded = lba;
        }
        const u8* e = sector + (u64)i * entry_bytes % SECTOR_BYTES;
        static const u8 unused[16] = {};
        if (memcmp(e, unused, 16) == 0) continue;
        u64 first = (u64)get_u32(e + 32) | ((u64)get_u32(e + 36) << 32);
        u64 last = (u64)get_u32(e + 40) | ((u64)get_u32(e + 44) << 32);
        if (last < first || last >= total) continue;
        DiskPartition& p = out[found++];
        p.index = (u8)(i + 1);
        p.first_sector = first;
        p.sector_count = last - first + 1;
        p.mbr_type = 0;
        p.gpt = true;
        memcpy(p.type_guid, e, 16);
    }
    return found;
}

}  // namespace

bool disk_is_volume_boot(const u8* b) {
    bool jump = (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9;
    if (!jump) return false;
    if (memcmp(b + 3, "EXFAT   ", 8) == 0) return true;
    return get_u16(b + 11) == 512 && is_power_of_two(b[13]) && b[16] != 0;
}

namespace {

// The primary entries of an MBR or the entries of a GPT, without looking
// into the partitions.
int read_table(u8 disk_id, DiskPartition* out, int max) {
    u8 mbr[SECTOR_BYTES];
    if (!disk_read(mbr, 0, disk_id, 1).ok()) return -1;
    if (!has_boot_signature(mbr) || disk_is_volume_boot(mbr)) return 0;
    // Every entry's status byte is 0x00 or 0x80 in a partition table.
    for (u32 i = 0; i < 4; i++) {
        u8 status = mbr[MBR_TABLE + i * MBR_ENTRY_BYTES];
        if (status != 0x00 && status != 0x80) return 0;
    }
    for (u32 i = 0; i < 4; i++)
        if (mbr[MBR_TABLE + i * MBR_ENTRY_BYTES + 4] == MBR_TYPE_GPT_PROTECTIVE) return read_gpt(disk_id, out, max);
    u64 total = disk_sector_count(disk_id);
    int found = 0;
    for (u32 i = 0; i < 4 && found < max; i++) {
        const u8* e = mbr + MBR_TABLE + i * MBR_ENTRY_BYTES;
        u8 type = e[4];
        u64 first = get_u32(e + 8), count = get_u32(e + 12);
        if (type == 0 || is_extended(type) || count == 0 || first == 0 || first >= total) continue;
        if (count > total - first) count = total - first;
        DiskPartition& p = out[found++];
        p.index = (u8)(i + 1);
        p.first_sector = first;
        p.sector_count = count;
        p.mbr_type = type;
        p.gpt = false;
        memset(p.type_guid, 0, sizeof p.type_guid);
    }
    return found;
}

}  // namespace

int disk_read_partitions(u8 disk_id, DiskPartition* out, int max) {
    int n = read_table(disk_id, out, max);
    for (int i = 0; i < n; i++) {
        u8 sector[SECTOR_BYTES];
        DiskPartition& p = out[i];
        p.holds_volume = p.first_sector <= 0xFFFFFFFFull && disk_read(sector, (u32)p.first_sector, disk_id, 1).ok() &&
                         has_boot_signature(sector) && disk_is_volume_boot(sector);
    }
    return n;
}
