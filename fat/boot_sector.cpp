// Mounting a FAT volume: its boot sector decoded and checked once. A boot
// sector whose fields are impossible leaves the volume not mounted; nothing
// deeper in the engine checks these fields again.
#include "fat/boot_sector.h"

#include "fat/fat.h"

namespace {

bool is_power_of_two(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

void fat_mount(u8 disk_id, const u8* boot) {
    CoreVolume& v = CORE[disk_id];
    BootGeometry& g = geometry[disk_id];
    v.fat_free_hint = 2;
    v.fsinfo_sector = 0;
    v.free_count = FREE_COUNT_UNKNOWN;
    v.fsinfo_dirty = 0;

    v.total_sectors = get_u32(boot + BPB_TOTAL_SECTORS_32);
    if (!has_boot_signature(boot)) return;

    u32 bytes_per_sector = get_u16(boot + BPB_BYTES_PER_SECTOR);
    g.sectors_per_cluster = boot[BPB_SECTORS_PER_CLUSTER];
    u32 reserved = get_u16(boot + BPB_RESERVED_SECTORS);
    g.fat_count = boot[BPB_FAT_COUNT];
    u32 root_entries = g.root_entry_count = get_u16(boot + BPB_ROOT_ENTRIES);
    if (v.total_sectors == 0) v.total_sectors = get_u16(boot + BPB_TOTAL_SECTORS_16);
    g.fat_size = get_u16(boot + BPB_FAT_SIZE_16);
    if (g.fat_size == 0) g.fat_size = get_u32(boot + BPB32_FAT_SIZE);
    u32 root_cluster = get_u32(boot + BPB32_ROOT_CLUSTER);

    // Impossible fields refuse the volume. The engine moves 512-byte sectors
    // and its folder window holds at most 512 of them, so those bound the
    // sector and cluster sizes it serves.
    if (bytes_per_sector != SECTOR_BYTES) return;
    if (!is_power_of_two(g.sectors_per_cluster) || g.sectors_per_cluster > FOLDER_WINDOW_SECTORS) return;
    if (reserved == 0 || g.fat_count == 0 || g.fat_size == 0) return;

    u32 root_sectors = (root_entries * 32 + bytes_per_sector - 1) / bytes_per_sector;
    u64 system = (u64)reserved + (u64)g.fat_count * g.fat_size + root_sectors;
    if (system >= v.total_sectors) return;
    u64 data_end = (u64)v.part_start + v.total_sectors;
    if (data_end > 0xFFFFFFFFull) return;
    // Other implementations refuse a volume that claims more sectors than its
    // medium holds; its writes would fail half-way.
    if (data_end > disk_sector_count(disk_id)) {
        v.mount_problem = FS_MEDIUM_TOO_SMALL;
        return;
    }

    u32 clusters = (u32)((v.total_sectors - system) / g.sectors_per_cluster);
    if (clusters < FAT16_MIN_CLUSTERS) return;
    bool fat16 = clusters < FAT32_MIN_CLUSTERS;
    // The FAT must hold an entry for every cluster.
    u64 fat_entries = (u64)g.fat_size * bytes_per_sector / (fat16 ? 2 : 4);
    if (fat_entries < (u64)clusters + 2) return;
    if (fat16 && root_entries == 0) return;
    if (!fat16 && (root_cluster < 2 || root_cluster > clusters + 1)) return;

    v.root_sectors = root_sectors;
    v.root_start = v.part_start + reserved + g.fat_count * g.fat_size;
    v.data_start = v.root_start + root_sectors;
    v.cluster_count = clusters;
    v.fat_start = v.part_start + reserved;
    if (fat16) {
        v.root_cluster = 0;
        v.fs_type = FS_FAT16;
    } else {
        v.root_cluster = root_cluster;
        v.fs_type = FS_FAT32;
        u32 fsinfo = get_u16(boot + BPB32_FSINFO_SECTOR);
        if (fsinfo >= 1 && fsinfo < reserved) v.fsinfo_sector = v.part_start + fsinfo;
    }
    v.mounted = 1;
}
