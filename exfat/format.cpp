// Formatting: a fixed recipe for an exFAT superfloppy (no partition table)
// with 32 KiB clusters, one FAT at sector 128, and the allocation bitmap, the
// up-case table and the empty root folder in the first clusters of the heap.
//
// The bitmap takes clusters 2 .. B + 1, in one piece: other implementations
// read it as consecutive sectors from its first cluster, whatever its FAT
// chain says. The up-case table follows in cluster B + 2 and the root in
// B + 3; with the one-cluster bitmap of any volume below 8 GiB, that is
// clusters 3 and 4.
//
// Output is deterministic: the same capacity and serial give the same bytes
// in the boot regions, the FAT and the system clusters, whatever the disk
// held before. Capacities that cannot hold the system clusters are refused
// before anything is written.
#include <cstring>

#include "exfat/boot_sector.h"
#include "exfat/dir_entry.h"
#include "exfat/exfat.h"
#include "names/names.h"

namespace {

constexpr u32 FAT_OFFSET = 128;
constexpr u32 CLUSTER_SHIFT = 6;
constexpr u32 CLUSTER_SECTORS = 1u << CLUSTER_SHIFT;
constexpr u32 CLUSTER_BYTES = CLUSTER_SECTORS * SECTOR_BYTES;
// Boot sector, 8 extended boot sectors, OEM parameters, a reserved sector,
// then the checksum sector; the backup region follows.
constexpr u32 BOOT_REGION_SECTORS = 12;
constexpr u32 CHECKSUMMED_SECTORS = 11;
constexpr u32 BACKUP_BOOT = 12;
// The two boot regions are left out when the FAT is sized.
constexpr u32 FAT_LENGTH_BASE = 24;
constexpr u32 BITMAP_CLUSTER = 2;
// Clusters after the system ones that are cleared as well.
constexpr u32 EXTRA_CLEARED_CLUSTERS = 8;
constexpr u32 SERIAL = 0xA0620EFF;
// Offset of the messages in the boot sector; the boot stub prints the first
// one, waits for a key and reboots. Byte 446 lies in the 0xFF fill after
// them, so the sector never reads as a partition table.
constexpr u32 MESSAGE_OFFSET = 160;
// A volume of 2^32 - 1 sectors needs 256 bitmap clusters, so the system
// clusters' FAT entries end at entry 259: three FAT sectors.
constexpr u32 FAT_HEAD_SECTORS = 3;
constexpr u32 ZERO_SECTORS = 128;
constexpr u32 UPCASE_SECTORS = (UPCASE_TABLE_BYTES + SECTOR_BYTES - 1) / SECTOR_BYTES;

u32 format_serial = 0;

u8 zeros[ZERO_SECTORS * SECTOR_BYTES];
u8 region[BOOT_REGION_SECTORS * SECTOR_BYTES];
u8 fat_head[FAT_HEAD_SECTORS * SECTOR_BYTES];
u8 sector[SECTOR_BYTES];
u8 upcase[UPCASE_SECTORS * SECTOR_BYTES];

struct Layout {
    u32 fat_length;       // sectors
    u32 heap;             // ClusterHeapOffset
    u32 clusters;         // ClusterCount
    u32 bitmap_bytes;     // one bit per cluster
    u32 bitmap_clusters;
    u32 upcase_cluster;
    u32 root_cluster;
};

// The layout of a volume of n sectors; false when the heap cannot hold the
// bitmap, the up-case table and the root folder.
bool plan(u32 n, Layout& l) {
    if (n <= FAT_LENGTH_BASE) return false;
    l.fat_length = (((n - FAT_LENGTH_BASE) / CLUSTER_SECTORS) * 4) / SECTOR_BYTES + 1;
    l.heap = (FAT_OFFSET + l.fat_length + CLUSTER_SECTORS - 1) / CLUSTER_SECTORS * CLUSTER_SECTORS;
    if (l.heap >= n) return false;
    l.clusters = (n - l.heap) / CLUSTER_SECTORS;
    // Rounded up twice, so that the bitmap's last bits have a byte and its
    // last byte a cluster.
    l.bitmap_bytes = (l.clusters + 7) / 8;
    l.bitmap_clusters = (l.bitmap_bytes + CLUSTER_BYTES - 1) / CLUSTER_BYTES;
    l.upcase_cluster = BITMAP_CLUSTER + l.bitmap_clusters;
    l.root_cluster = l.upcase_cluster + 1;
    return l.clusters >= l.bitmap_clusters + 2;
}

void boot_sector(u8* b, u32 n, const Layout& l) {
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
    put_u32(b + EXFAT_VOLUME_LENGTH, n);  // its high half stays 0
    put_u32(b + EXFAT_FAT_OFFSET, FAT_OFFSET);
    put_u32(b + EXFAT_FAT_LENGTH, l.fat_length);
    put_u32(b + EXFAT_CLUSTER_HEAP_OFFSET, l.heap);
    put_u32(b + EXFAT_CLUSTER_COUNT, l.clusters);
    put_u32(b + EXFAT_ROOT_CLUSTER, l.root_cluster);
    put_u32(b + EXFAT_SERIAL, format_serial ? format_serial : SERIAL);
    put_u16(b + EXFAT_REVISION, 0x0100);        // revision 1.00
    b[EXFAT_BYTES_PER_SECTOR_SHIFT] = 9;        // 512-byte sectors
    b[EXFAT_SECTORS_PER_CLUSTER_SHIFT] = CLUSTER_SHIFT;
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

void build_boot_region(u32 n, const Layout& l) {
    memset(region, 0, sizeof region);
    boot_sector(region, n, l);
    // Extended boot sectors 1 to 8 carry their signature; the OEM
    // parameters (9) and the reserved sector (10) stay zero.
    for (u32 s = 1; s <= 8; s++) put_boot_signature(region + s * SECTOR_BYTES);
    u32 sum = boot_checksum(region);
    for (u32 i = 0; i < SECTOR_BYTES; i += 4) put_u32(region + CHECKSUMMED_SECTORS * SECTOR_BYTES + i, sum);
}

// Entries 0 and 1, the bitmap's chain 2 -> 3 ... -> B + 1, and the
// one-cluster chains of the up-case table and the root. Returns the FAT
// sectors holding them.
u32 build_fat_head(const Layout& l) {
    memset(fat_head, 0, sizeof fat_head);
    put_u32(fat_head + 0, END_OF_CHAIN);
    put_u32(fat_head + 4, END_OF_CHAIN);
    u32 bitmap_last = l.upcase_cluster - 1;
    for (u32 k = BITMAP_CLUSTER; k < bitmap_last; k++) put_u32(fat_head + 4 * k, k + 1);
    put_u32(fat_head + 4 * bitmap_last, END_OF_CHAIN);
    put_u32(fat_head + 4 * l.upcase_cluster, END_OF_CHAIN);
    put_u32(fat_head + 4 * l.root_cluster, END_OF_CHAIN);
    return l.root_cluster * 4 / SECTOR_BYTES + 1;
}

void build_root(const Layout& l) {
    memset(sector, 0, SECTOR_BYTES);
    sector[0] = EXFAT_TYPE_NO_LABEL;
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

u32 cluster_lba(const Layout& l, u32 cluster) { return l.heap + (cluster - 2) * CLUSTER_SECTORS; }

// Writes count sectors of zeros from lba on.
Result clear(u32 lba, u32 count, u8 disk) {
    while (count > 0) {
        u32 n = count < ZERO_SECTORS ? count : ZERO_SECTORS;
        TRY(disk_write(zeros, lba, disk, n));
        lba += n;
        count -= n;
    }
    return FS_OK;
}

}  // namespace

Result exfat_format(u32 capacity, u8 disk_id) {
    Layout l;
    if (!plan(capacity, l)) return FS_BAD_CAPACITY;
    u8 d = disk_id;
    memset(zeros, 0, sizeof zeros);

    // The whole FAT, so that no link of an earlier volume survives, and the
    // system clusters with a few after them.
    u32 cleared = l.bitmap_clusters + 2 + EXTRA_CLEARED_CLUSTERS;
    if (cleared > l.clusters) cleared = l.clusters;
    TRY(clear(FAT_OFFSET, l.fat_length, d));
    TRY(clear(l.heap, cleared * CLUSTER_SECTORS, d));

    build_boot_region(capacity, l);
    TRY(disk_write(region, 0, d, BOOT_REGION_SECTORS));
    TRY(disk_write(region, BACKUP_BOOT, d, BOOT_REGION_SECTORS));

    u32 head = build_fat_head(l);
    TRY(disk_write(fat_head, FAT_OFFSET, d, head));

    build_root(l);
    TRY(disk_write(sector, cluster_lba(l, l.root_cluster), d, 1));

    // The system clusters 2 .. B + 3 are in use: bits 0 .. B + 1.
    memset(sector, 0, SECTOR_BYTES);
    for (u32 bit = 0; bit < l.bitmap_clusters + 2; bit++) sector[bit / 8] |= (u8)(1u << (bit % 8));
    TRY(disk_write(sector, cluster_lba(l, BITMAP_CLUSTER), d, 1));

    memset(upcase, 0, sizeof upcase);
    memcpy(upcase, upcase_table_compressed, UPCASE_TABLE_BYTES);
    return disk_write(upcase, cluster_lba(l, l.upcase_cluster), d, UPCASE_SECTORS);
}

void exfat_set_format_serial(u32 serial) { format_serial = serial; }
