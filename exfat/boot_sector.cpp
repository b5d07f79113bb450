// Mounting an exFAT volume: its boot sector decoded and checked once, and
// the allocation bitmap found in its root folder. A boot sector whose fields
// are impossible leaves the volume not mounted.
#include "exfat/boot_sector.h"

#include "exfat/dir_entry.h"
#include "exfat/exfat.h"

void exfat_mount(Volume& v, const u8* boot) {
    VolumeLayout& l = v.layout;
    l.bitmap_cluster = 0;
    l.total_sectors = get_u32(boot + EXFAT_VOLUME_LENGTH);
    v.alloc.free_hint = 2;
    v.alloc.bitmap_cursor_index = 0;
    v.alloc.bitmap_cursor_cluster = 0;
    if (!has_boot_signature(boot)) return;

    u8 sector_shift = boot[EXFAT_BYTES_PER_SECTOR_SHIFT], cluster_shift = boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT];
    if (sector_shift != 9 || cluster_shift > 9) return;
    // Volumes past 2^32 sectors are not served.
    if (get_u32(boot + EXFAT_VOLUME_LENGTH + 4) != 0) return;
    u32 spc = 1u << cluster_shift;
    u8 fat_count = boot[EXFAT_FAT_COUNT];
    u32 fat_size = get_u32(boot + EXFAT_FAT_LENGTH);
    u32 fat_offset = get_u32(boot + EXFAT_FAT_OFFSET);
    u32 heap_offset = get_u32(boot + EXFAT_CLUSTER_HEAP_OFFSET);
    u32 clusters = get_u32(boot + EXFAT_CLUSTER_COUNT);
    u32 root = get_u32(boot + EXFAT_ROOT_CLUSTER);

    if (fat_count != 1 && fat_count != 2) return;
    if (fat_offset == 0 || fat_size == 0 || clusters == 0) return;
    if ((u64)fat_offset + (u64)fat_count * fat_size > heap_offset) return;
    if ((u64)heap_offset + (u64)clusters * spc > l.total_sectors) return;
    if ((u64)fat_size * SECTOR_BYTES / 4 < (u64)clusters + 2) return;
    if (root < 2 || root > clusters + 1) return;
    if ((u64)l.part_start + l.total_sectors > 0xFFFFFFFFull) return;
    if ((u64)l.part_start + l.total_sectors > disk_sector_count(v.disk)) {
        v.mount_problem = FS_MEDIUM_TOO_SMALL;
        return;
    }

    l.kind = FS_EXFAT;
    l.sectors_per_cluster = spc;
    l.cluster_bytes = spc * SECTOR_BYTES;
    l.fat_count = fat_count;
    l.fat_size = fat_size;
    l.root_entry_count = 0;
    l.data_start = l.part_start + heap_offset;
    l.cluster_count = clusters;
    l.fat_start = l.part_start + fat_offset;
    l.root_cluster = root;
    l.root_start = 0;
    l.root_sectors = 0;

    // Find the Allocation Bitmap entry in the root folder. The walk follows
    // the root's FAT chain directly (the bitmap is what is being looked for)
    // and gives up after as many clusters as the volume has, at a chain value
    // outside the cluster range, or at the end-of-folder entry.
    u8 sector[SECTOR_BYTES];
    u32 cluster = root;
    bool done = false;
    for (u32 step = 0; step < clusters && !done; step++) {
        u32 first = cluster_to_sector(v, cluster);
        for (u32 s = 0; s < spc && !done; s++) {
            if (!disk_read(sector, first + s, v.disk, 1).ok()) {
                done = true;
                break;
            }
            for (u32 e = 0; e < SECTOR_BYTES; e += EXFAT_ENTRY_BYTES) {
                u8 type = sector[e];
                if (type == EXFAT_TYPE_BITMAP) {
                    u32 bc = get_u32(sector + e + EXFAT_FIRST_CLUSTER);
                    if (bc >= 2 && bc <= clusters + 1) l.bitmap_cluster = bc;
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
        u32 fat_sector = l.fat_start + (cluster * 4) / SECTOR_BYTES;
        if (!disk_read(sector, fat_sector, v.disk, 1).ok()) break;
        u32 next = get_u32(sector + (cluster * 4) % SECTOR_BYTES);
        if (next < 2 || next > clusters + 1) break;
        cluster = next;
    }
    // Without its allocation bitmap the volume cannot be written safely.
    if (l.bitmap_cluster == 0) return;

    v.alloc.bitmap_cursor_cluster = l.bitmap_cluster;
    v.engine = &EXFAT_ENGINE;
    v.mounted = 1;
    // Names compare and hash through the volume's own up-case table.
    exfat_read_upcase(v);
}
