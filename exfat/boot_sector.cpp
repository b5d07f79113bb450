// Mounting an exFAT volume: its boot sector decoded and checked once, and
// the allocation bitmap found in its root folder. A boot sector whose fields
// are impossible leaves the volume not mounted.
#include "exfat/boot_sector.h"

#include "exfat/dir_entry.h"
#include "exfat/exfat.h"

void exfat_mount(u8 disk_id, const u8* boot) {
    CoreVolume& v = CORE[disk_id];
    BootGeometry& g = geometry[disk_id];
    v.bitmap_cluster = 0;
    v.total_sectors = get_u32(boot + EXFAT_VOLUME_LENGTH);
    v.bitmap_free_hint = 2;
    v.bitmap_cursor_index = 0;
    v.bitmap_cursor_cluster = 0;
    if (!has_boot_signature(boot)) return;

    u8 sector_shift = boot[EXFAT_BYTES_PER_SECTOR_SHIFT], cluster_shift = boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT];
    if (sector_shift != 9 || cluster_shift > 9) return;
    // Volumes past 2^32 sectors are not served.
    if (get_u32(boot + EXFAT_VOLUME_LENGTH + 4) != 0) return;
    g.sectors_per_cluster = 1u << cluster_shift;
    g.fat_count = boot[EXFAT_FAT_COUNT];
    g.fat_size = get_u32(boot + EXFAT_FAT_LENGTH);
    g.root_entry_count = 0;
    u32 fat_offset = get_u32(boot + EXFAT_FAT_OFFSET);
    u32 heap_offset = get_u32(boot + EXFAT_CLUSTER_HEAP_OFFSET);
    u32 clusters = get_u32(boot + EXFAT_CLUSTER_COUNT);
    u32 root = get_u32(boot + EXFAT_ROOT_CLUSTER);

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
            for (u32 e = 0; e < SECTOR_BYTES; e += EXFAT_ENTRY_BYTES) {
                u8 type = sector[e];
                if (type == EXFAT_TYPE_BITMAP) {
                    u32 bc = get_u32(sector + e + EXFAT_FIRST_CLUSTER);
                    if (bc >= 2 && bc <= clusters + 1) v.bitmap_cluster = bc;
                    done = true;
                    break;
                }
                if (type == EXFAT_TYPE_END) {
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
