// Formatting: an exFAT superfloppy (no partition table) with one FAT at
// sector 128, and the allocation bitmap, the up-case table and the root
// folder in the first clusters of the heap. The long-standing layout has
// 32 KiB clusters and its heap on a cluster boundary; other cluster sizes
// put the heap on a boundary of the cluster size or 32 KiB, whichever is
// larger, unless an alignment is asked for.
//
// The bitmap takes clusters 2 .. B + 1, in one piece: other implementations
// read it as consecutive sectors from its first cluster, whatever its FAT
// chain says. The up-case table follows (one cluster of 32 KiB; several of
// smaller clusters) and then the root, of one cluster; with the one-cluster
// bitmap of a 32 KiB-cluster volume below 8 GiB, the table and the root are
// clusters 3 and 4.
//
// Output is deterministic: the same options, serial and clock give the same
// bytes in the boot regions, the FAT and the system clusters, whatever the
// disk held before. Capacities that cannot hold the system clusters are
// refused before anything is written.
#include <cstring>

#include "disk/zero_fill.h"
#include "exfat/boot_sector.h"
#include "exfat/dir_entry.h"
#include "exfat/exfat.h"
#include "exfat/format.h"
#include "exfat/label.h"
#include "names/names.h"

namespace {

constexpr u32 FAT_OFFSET = 128;
constexpr u32 DEFAULT_CLUSTER_SECTORS = 64;
// The heap starts at least on a 32 KiB boundary.
constexpr u32 HEAP_BOUNDARY_MIN = 64;
// 512 bytes to 32 MiB.
constexpr u32 MAX_CLUSTER_SECTORS = 1u << 16;
// Cluster numbers stop below the bad-cluster mark 0xFFFFFFF7.
constexpr u32 MAX_CLUSTERS = 0xFFFFFFF5;
// Boot sector, 8 extended boot sectors, OEM parameters, a reserved sector,
// then the checksum sector; the backup region follows.
constexpr u32 BOOT_REGION_SECTORS = 12;
constexpr u32 CHECKSUMMED_SECTORS = 11;
constexpr u32 BACKUP_BOOT = 12;
// The two boot regions are left out when the FAT is sized.
constexpr u32 FAT_LENGTH_BASE = 24;
constexpr u32 BITMAP_CLUSTER = 2;
// Bytes of the heap after the system clusters that are cleared as well
// (8 clusters of 32 KiB).
constexpr u32 EXTRA_CLEARED_BYTES = 256 * 1024;
constexpr u32 SERIAL = 0xA0620EFF;
// Offset of the messages in the boot sector; the boot stub prints the first
// one, waits for a key and reboots. Byte 446 lies in the 0xFF fill after
// them, so the sector never reads as a partition table.
constexpr u32 MESSAGE_OFFSET = 160;
constexpr u32 UPCASE_SECTORS = (UPCASE_TABLE_BYTES + SECTOR_BYTES - 1) / SECTOR_BYTES;
constexpr u32 FAT_ENTRIES_PER_SECTOR = SECTOR_BYTES / 4;

u32 format_serial = 0;

u8 region[BOOT_REGION_SECTORS * SECTOR_BYTES];
u8 sector[SECTOR_BYTES];
u8 upcase[UPCASE_SECTORS * SECTOR_BYTES];

struct Layout {
    u32 sectors;          // VolumeLength
    u32 cluster_shift;    // sectors per cluster, as a power of two
    u32 spc;
    u32 fat_offset;
    u32 fat_length;       // sectors
    u32 heap;             // ClusterHeapOffset
    u32 clusters;         // ClusterCount
    u32 bitmap_bytes;     // one bit per cluster
    u32 bitmap_clusters;
    u32 upcase_cluster;
    u32 upcase_clusters;
    u32 root_cluster;
    u32 hidden;           // PartitionOffset
    u32 serial;
    u8 label[EXFAT_ENTRY_BYTES];  // the root's label entry
};

u64 round_up(u64 v, u64 to) { return (v + to - 1) / to * to; }

// The layout of a volume of n sectors; false when the heap cannot hold the
// bitmap, the up-case table and the root folder.
bool plan(u32 n, u32 spc, u32 align, Layout& l) {
    if (n <= FAT_LENGTH_BASE) return false;
    l.sectors = n;
    l.spc = spc;
    l.cluster_shift = 0;
    while ((1u << l.cluster_shift) < spc) l.cluster_shift++;
    u64 cluster_bytes = (u64)spc * SECTOR_BYTES;
    u64 boundary = align ? align : spc > HEAP_BOUNDARY_MIN ? spc : HEAP_BOUNDARY_MIN;
    u64 fat_offset = align ? round_up(FAT_OFFSET, align) : FAT_OFFSET;
    u64 fat_length = ((u64)((n - FAT_LENGTH_BASE) / spc) * 4) / SECTOR_BYTES + 1;
    u64 heap, clusters;
    // A FAT grown to hold every cluster moves the heap on and holds fewer.
    while (true) {
        heap = round_up(fat_offset + fat_length, boundary);
        if (heap >= n) return false;
        clusters = (n - heap) / spc;
        u64 needed = (clusters + 2 + FAT_ENTRIES_PER_SECTOR - 1) / FAT_ENTRIES_PER_SECTOR;
        if (needed <= fat_length) break;
        fat_length = needed;
    }
    if (clusters > MAX_CLUSTERS) return false;
    l.fat_offset = (u32)fat_offset;
    l.fat_length = (u32)fat_length;
    l.heap = (u32)heap;
    l.clusters = (u32)clusters;
    // Rounded up twice, so that the bitmap's last bits have a byte and its
    // last byte a cluster.
    l.bitmap_bytes = (u32)((clusters + 7) / 8);
    l.bitmap_clusters = (u32)((l.bitmap_bytes + cluster_bytes - 1) / cluster_bytes);
    l.upcase_cluster = BITMAP_CLUSTER + l.bitmap_clusters;
    l.upcase_clusters = (u32)((UPCASE_TABLE_BYTES + cluster_bytes - 1) / cluster_bytes);
    l.root_cluster = l.upcase_cluster + l.upcase_clusters;
    return clusters >= (u64)l.bitmap_clusters + l.upcase_clusters + 1;
}

// Clusters the volume's own structures take: the bitmap, the up-case table
// and the root.
u32 system_clusters(const Layout& l) { return l.bitmap_clusters + l.upcase_clusters + 1; }

void boot_sector(u8* b, const Layout& l) {
    static const u8 stub[] = {
        0xFA,                    // cli
        0x31, 0xC0,              // xor ax, ax
        0x8E, 0xD8,              // mov ds, ax
        0x8E, 0xD0,              // mov ss, ax
        0xBC, 0x00, 0x7C,        // mov sp, 0x7C00
        0xFB,                    // sti
        0xBE, 0xA0, 0x7C,        // mov si, 0x7C00 + MESSAGE_OFFSET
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
    static_assert(EXFAT_BOOT_CODE + sizeof stub <= MESSAGE_OFFSET, "the stub runs into the messages");
    static_assert(MESSAGE_OFFSET + sizeof messages - 1 <= 446, "byte 446 must stay in the fill");
    memset(b, 0, SECTOR_BYTES);
    b[EXFAT_JUMP] = 0xEB;
    b[EXFAT_JUMP + 1] = 0x76;
    b[EXFAT_JUMP + 2] = 0x90;
    memcpy(b + EXFAT_FS_NAME, "EXFAT   ", 8);
    put_u32(b + EXFAT_PARTITION_OFFSET, l.hidden);  // its high half stays 0
    put_u32(b + EXFAT_VOLUME_LENGTH, l.sectors);    // so does this one's
    put_u32(b + EXFAT_FAT_OFFSET, l.fat_offset);
    put_u32(b + EXFAT_FAT_LENGTH, l.fat_length);
    put_u32(b + EXFAT_CLUSTER_HEAP_OFFSET, l.heap);
    put_u32(b + EXFAT_CLUSTER_COUNT, l.clusters);
    put_u32(b + EXFAT_ROOT_CLUSTER, l.root_cluster);
    put_u32(b + EXFAT_SERIAL, l.serial);
    put_u16(b + EXFAT_REVISION, 0x0100);        // revision 1.00
    b[EXFAT_BYTES_PER_SECTOR_SHIFT] = 9;        // 512-byte sectors
    b[EXFAT_SECTORS_PER_CLUSTER_SHIFT] = (u8)l.cluster_shift;
    b[EXFAT_FAT_COUNT] = 1;
    b[EXFAT_DRIVE_SELECT] = 0x80;
    memset(b + EXFAT_BOOT_CODE, 0xFF, BOOT_SIGNATURE_OFFSET - EXFAT_BOOT_CODE);
    memcpy(b + EXFAT_BOOT_CODE, stub, sizeof stub);
    memcpy(b + MESSAGE_OFFSET, messages, sizeof messages - 1);
    put_boot_signature(b);
}

// The boot checksum over the first 11 sectors of a boot region; VolumeFlags
// and PercentInUse change in place and are left out.
u32 boot_checksum(const u8* b) {
    u32 sum = 0;
    for (u32 i = 0; i < CHECKSUMMED_SECTORS * SECTOR_BYTES; i++) {
        if (i == EXFAT_VOLUME_FLAGS || i == EXFAT_VOLUME_FLAGS + 1 || i == EXFAT_PERCENT_IN_USE) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b[i];
    }
    return sum;
}

void build_boot_region(const Layout& l) {
    memset(region, 0, sizeof region);
    boot_sector(region, l);
    // Extended boot sectors 1 to 8 carry their signature; the OEM
    // parameters (9) and the reserved sector (10) stay zero.
    for (u32 s = 1; s <= 8; s++) put_boot_signature(region + s * SECTOR_BYTES);
    u32 sum = boot_checksum(region);
    for (u32 i = 0; i < SECTOR_BYTES; i += 4) put_u32(region + CHECKSUMMED_SECTORS * SECTOR_BYTES + i, sum);
}

// The FAT entry of cluster k on a new volume: entries 0 and 1, the chains
// 2 -> 3 ... of the bitmap and of the up-case table, the root's one-cluster
// chain, and nothing after it.
u32 fat_entry(const Layout& l, u32 k) {
    if (k < BITMAP_CLUSTER) return END_OF_CHAIN;
    if (k > l.root_cluster) return 0;
    bool last = k == l.upcase_cluster - 1 || k == l.root_cluster - 1 || k == l.root_cluster;
    return last ? END_OF_CHAIN : k + 1;
}

// Writes the FAT sectors that hold the system clusters' entries.
Result write_fat_head(const Layout& l, u8 d) {
    u32 sectors = l.root_cluster / FAT_ENTRIES_PER_SECTOR + 1;
    for (u32 s = 0; s < sectors; s++) {
        for (u32 i = 0; i < FAT_ENTRIES_PER_SECTOR; i++)
            put_u32(sector + 4 * i, fat_entry(l, s * FAT_ENTRIES_PER_SECTOR + i));
        TRY(disk_write(sector, l.fat_offset + s, d, 1));
    }
    return FS_OK;
}

void build_root(const Layout& l) {
    memset(sector, 0, SECTOR_BYTES);
    memcpy(sector, l.label, EXFAT_ENTRY_BYTES);
    u8* bitmap = sector + EXFAT_ENTRY_BYTES;
    bitmap[0] = EXFAT_TYPE_BITMAP;
    put_u32(bitmap + EXFAT_FIRST_CLUSTER, BITMAP_CLUSTER);
    put_u32(bitmap + EXFAT_DATA_LENGTH, l.bitmap_bytes);
    u8* table = sector + 2 * EXFAT_ENTRY_BYTES;
    table[0] = EXFAT_TYPE_UPCASE;
    put_u32(table + EXFAT_UPCASE_CHECKSUM, UPCASE_TABLE_CHECKSUM);
    put_u32(table + EXFAT_FIRST_CLUSTER, l.upcase_cluster);
    put_u32(table + EXFAT_DATA_LENGTH, UPCASE_TABLE_BYTES);
}

u32 cluster_lba(const Layout& l, u32 cluster) { return l.heap + (cluster - 2) * l.spc; }

// Sets the bits of the system clusters, the first ones of the bitmap.
Result write_bitmap_head(const Layout& l, u8 d) {
    u32 bits = system_clusters(l);
    u32 lba = cluster_lba(l, BITMAP_CLUSTER);
    for (u32 first = 0; first < bits; first += SECTOR_BYTES * 8) {
        memset(sector, 0, SECTOR_BYTES);
        for (u32 bit = first; bit < bits && bit < first + SECTOR_BYTES * 8; bit++)
            sector[(bit - first) / 8] |= (u8)(1u << (bit % 8));
        TRY(disk_write(sector, lba++, d, 1));
    }
    return FS_OK;
}

Result write_volume(const Layout& l, u8 d) {
    // The whole FAT, so that no link of an earlier volume survives, and the
    // system clusters with a few after them.
    u32 system = system_clusters(l);
    u32 cleared = system + EXTRA_CLEARED_BYTES / (l.spc * SECTOR_BYTES);
    if (cleared > l.clusters) cleared = l.clusters;
    TRY(disk_zero_fill(l.fat_offset, l.fat_length, d));
    TRY(disk_zero_fill(l.heap, cleared * l.spc, d));

    build_boot_region(l);
    TRY(disk_write(region, 0, d, BOOT_REGION_SECTORS));
    TRY(disk_write(region, BACKUP_BOOT, d, BOOT_REGION_SECTORS));

    TRY(write_fat_head(l, d));

    build_root(l);
    TRY(disk_write(sector, cluster_lba(l, l.root_cluster), d, 1));

    TRY(write_bitmap_head(l, d));

    memset(upcase, 0, sizeof upcase);
    memcpy(upcase, upcase_table_compressed, UPCASE_TABLE_BYTES);
    return disk_write(upcase, cluster_lba(l, l.upcase_cluster), d, UPCASE_SECTORS);
}

bool power_of_two(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

Result exfat_format(u32 capacity, u8 disk_id) {
    Layout l;
    if (!plan(capacity, DEFAULT_CLUSTER_SECTORS, 0, l)) return FS_BAD_CAPACITY;
    l.hidden = 0;
    l.serial = format_serial ? format_serial : SERIAL;
    exfat_label_entry(nullptr, l.label);
    return write_volume(l, disk_id);
}

Result exfat_format_with(const FsFormatOptions& o, u8 disk_id, bool write) {
    u32 spc = o.cluster_bytes ? o.cluster_bytes / SECTOR_BYTES : DEFAULT_CLUSTER_SECTORS;
    if (o.cluster_bytes != 0 && (!power_of_two(o.cluster_bytes) || o.cluster_bytes < SECTOR_BYTES ||
                                 spc > MAX_CLUSTER_SECTORS))
        return FS_BAD_OPTION;
    if (o.fat_count > 1 || o.root_entries != 0) return FS_BAD_OPTION;
    Layout l;
    if (exfat_label_entry(o.label, l.label) != FS_OK) return FS_BAD_NAME;
    if (!plan(o.capacity, spc, o.align_sectors, l)) return FS_BAD_CAPACITY;
    l.hidden = o.hidden_sectors;
    l.serial = o.serial ? o.serial : format_serial ? format_serial : SERIAL;
    return write ? write_volume(l, disk_id) : Result(FS_OK);
}

void exfat_set_format_serial(u32 serial) { format_serial = serial; }
