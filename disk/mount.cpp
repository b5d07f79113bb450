// Mounting: find the boot sector, decide FAT16, FAT32 or exFAT, decode and
// check the boot parameters once, and put the library in its initial state.
//
// A boot sector whose fields are impossible leaves the volume not mounted;
// nothing deeper in the engines checks these fields again.
#include <cstring>

#include "disk/core.h"
#include "exfat/exfat.h"

namespace {

// Cluster counts that decide the FAT width, as every implementation reads them.
constexpr u32 FAT16_MIN_CLUSTERS = 4085;
constexpr u32 FAT32_MIN_CLUSTERS = 65525;

const u16 ROOT_TEXT[] = {'C', ':', '\\', 0};

bool is_power_of_two(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

void reset_library_state() {
    CoreVolume& r0 = CORE[0];
    memcpy(r0.current_folder, ROOT_TEXT, sizeof ROOT_TEXT);
    r0.in_subfolder = 0;
    current_disk = 0;
    free_all_handles();
}

}  // namespace

u8 read_boot_sector(u8 disk_id, u8* buffer) {
    CoreVolume& v = CORE[disk_id];
    v.part_start = 0;
    if (disk_read(buffer, 0, disk_id, 1) != 0) return 255;
    // Sector 0 is a partition table when its first entry's status byte is
    // 0x00 or 0x80 and the sector is not itself a volume boot record (whose
    // boot code may hold any byte there).
    if ((buffer[446] == 0x00 || buffer[446] == 0x80) && !disk_is_volume_boot(buffer)) {
        u32 start = get_u32(buffer + 454);
        v.part_start = start;
        if (start != 0 && disk_read(buffer, start, disk_id, 1) != 0) return 255;
    }
    return 0;
}

void fat_mount(u8 disk_id) {
    CoreVolume& v = CORE[disk_id];
    BootGeometry& g = geometry[disk_id];
    u8 boot[SECTOR_BYTES];

    reset_library_state();
    v.mounted = 0;
    v.mount_problem = FS_NO_VOLUME;
    v.fat_free_hint = 2;
    v.fsinfo_sector = 0;
    v.free_count = FREE_COUNT_UNKNOWN;
    v.fsinfo_dirty = 0;

    current_disk = disk_id;
    u8 r = read_boot_sector(disk_id, boot);
    current_disk = 0;
    v.total_sectors = get_u32(boot + 32);
    if (r != 0 || boot[510] != 0x55 || boot[511] != 0xAA) return;

    g.bytes_per_sector = get_u16(boot + 11);
    g.sectors_per_cluster = boot[13];
    g.reserved_sectors = get_u16(boot + 14);
    g.fat_count = boot[16];
    g.root_entry_count = get_u16(boot + 17);
    g.total_sectors_16 = get_u16(boot + 19);
    if (v.total_sectors == 0) v.total_sectors = g.total_sectors_16;
    g.fat_size = get_u16(boot + 22);
    if (g.fat_size == 0) g.fat_size = get_u32(boot + 36);
    g.root_cluster_bpb = get_u32(boot + 44);

    // Impossible fields refuse the volume. The engine moves 512-byte sectors
    // and its folder window holds at most 512 of them, so those bound the
    // sector and cluster sizes it serves.
    if (g.bytes_per_sector != SECTOR_BYTES) return;
    if (!is_power_of_two(g.sectors_per_cluster) || g.sectors_per_cluster > FOLDER_WINDOW_SECTORS) return;
    if (g.reserved_sectors == 0 || g.fat_count == 0 || g.fat_size == 0) return;

    u32 root_sectors = (g.root_entry_count * 32 + g.bytes_per_sector - 1) / g.bytes_per_sector;
    u64 system = (u64)g.reserved_sectors + (u64)g.fat_count * g.fat_size + root_sectors;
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
    // Below 4,085 clusters every other implementation reads FAT12.
    if (clusters < FAT16_MIN_CLUSTERS) return;
    bool fat16 = clusters < FAT32_MIN_CLUSTERS;
    // The FAT must hold an entry for every cluster.
    u64 fat_entries = (u64)g.fat_size * g.bytes_per_sector / (fat16 ? 2 : 4);
    if (fat_entries < (u64)clusters + 2) return;
    if (fat16 && g.root_entry_count == 0) return;
    if (!fat16 && (g.root_cluster_bpb < 2 || g.root_cluster_bpb > clusters + 1)) return;

    v.root_sectors = root_sectors;
    v.root_start = v.part_start + g.reserved_sectors + g.fat_count * g.fat_size;
    v.data_start = v.root_start + root_sectors;
    v.cluster_count = clusters;
    v.fat_start = v.part_start + g.reserved_sectors;
    if (fat16) {
        v.root_cluster = 0;
        v.fs_type = FS_FAT16;
    } else {
        v.root_cluster = g.root_cluster_bpb;
        v.fs_type = FS_FAT32;
        u32 fsinfo = get_u16(boot + 48);
        if (fsinfo >= 1 && fsinfo < g.reserved_sectors) v.fsinfo_sector = v.part_start + fsinfo;
    }
    v.mounted = 1;
    folder_window_sectors[disk_id] = g.sectors_per_cluster;
}

void exfat_mount(u8 disk_id) {
    CoreVolume& v = CORE[disk_id];
    BootGeometry& g = geometry[disk_id];
    u8 boot[SECTOR_BYTES];

    reset_library_state();
    v.mounted = 0;
    v.mount_problem = FS_NO_VOLUME;
    v.bitmap_cluster = 0;

    current_disk = disk_id;
    u8 r = read_boot_sector(disk_id, boot);
    current_disk = 0;
    v.total_sectors = get_u32(boot + 72);
    v.bitmap_free_hint = 2;
    v.bitmap_cursor_index = 0;
    v.bitmap_cursor_cluster = 0;
    if (r != 0 || boot[510] != 0x55 || boot[511] != 0xAA) return;

    u8 sector_shift = boot[108], cluster_shift = boot[109];
    if (sector_shift != 9 || cluster_shift > 9) return;
    if (get_u32(boot + 76) != 0) return;  // volumes past 2^32 sectors are not served
    g.bytes_per_sector = 1u << sector_shift;
    g.sectors_per_cluster = 1u << cluster_shift;
    g.fat_count = boot[110];
    g.fat_size = get_u32(boot + 84);
    g.reserved_sectors = get_u32(boot + 80);
    g.root_entry_count = 0;
    g.total_sectors_16 = 0;
    u32 fat_offset = get_u32(boot + 80);
    u32 heap_offset = get_u32(boot + 88);
    u32 clusters = get_u32(boot + 92);
    u32 root = get_u32(boot + 96);
    g.root_cluster_bpb = root;

    if (g.fat_count != 1 && g.fat_count != 2) return;
    if (fat_offset == 0 || g.fat_size == 0 || clusters == 0) return;
    if ((u64)fat_offset + (u64)g.fat_count * g.fat_size > heap_offset) return;
    if ((u64)heap_offset + (u64)clusters * g.sectors_per_cluster > v.total_sectors) return;
    if ((u64)g.fat_size * SECTOR_BYTES / 4 < (u64)clusters + 2) return;
    if (root < 2 || root > clusters + 1) return;
    if ((u64)v.part_start + v.total_sectors > 0xFFFFFFFFull) return;
    if ((u64)v.part_start + v.total_sectors > disk_sector_count(disk_id)) {
        v.mount_problem = FS_MEDIUM_TOO_SMALL;
        return;
    }

    v.data_start = v.part_start + heap_offset;
    v.cluster_count = clusters;
    v.fat_start = v.part_start + fat_offset;
    v.root_cluster = root;
    v.root_start = 0;
    v.root_sectors = 0;

    // Find the Allocation Bitmap entry in the root folder. The walk follows
    // the root's FAT chain directly (the bitmap is what is being looked for)
    // and gives up after as many clusters as the volume has, at a chain value
    // outside the cluster range, or at the end-of-folder entry.
    u8 sector[SECTOR_BYTES];
    u32 cluster = root;
    bool done = false;
    for (u32 step = 0; step < clusters && !done; step++) {
        u32 first = (cluster - 2) * g.sectors_per_cluster + v.data_start;
        for (u32 s = 0; s < g.sectors_per_cluster && !done; s++) {
            if (disk_read(sector, first + s, disk_id, 1) != 0) {
                done = true;
                break;
            }
            for (u32 e = 0; e < SECTOR_BYTES; e += 32) {
                u8 type = sector[e];
                if (type == 0x81) {
                    u32 bc = get_u32(sector + e + 20);
                    if (bc >= 2 && bc <= clusters + 1) v.bitmap_cluster = bc;
                    done = true;
                    break;
                }
                if (type == 0x00) {
                    done = true;
                    break;
                }
            }
        }
        if (done) break;
        u32 fat_sector = v.fat_start + (cluster * 4) / SECTOR_BYTES;
        if (disk_read(sector, fat_sector, disk_id, 1) != 0) break;
        u32 next = get_u32(sector + (cluster * 4) % SECTOR_BYTES);
        if (next < 2 || next > clusters + 1) break;
        cluster = next;
    }
    // Without its allocation bitmap the volume cannot be written safely.
    if (v.bitmap_cluster == 0) return;

    v.bitmap_cursor_cluster = v.bitmap_cluster;
    v.entry_cluster = v.root_cluster;
    v.fs_type = FS_EXFAT;
    v.mounted = 1;
    folder_window_sectors[disk_id] = g.sectors_per_cluster;
    // Names compare and hash through the volume's own up-case table.
    exfat_read_upcase(disk_id);
}

u8 fs_mount_all() {
    u8 boot[SECTOR_BYTES];
    for (u8 d = 0; d < DISK_COUNT; d++) {
        current_disk = d;
        bool exfat = read_boot_sector(d, boot) == 0 && memcmp(boot + 3, "EXFAT", 5) == 0;
        if (exfat)
            exfat_mount(d);
        else
            fat_mount(d);
    }
    reset_library_state();
    reset_windows();
    for (u8 d = 0; d < DISK_COUNT; d++) folder_window_sectors[d] = geometry[d].sectors_per_cluster;
    return 0;
}
