// Mounting an exFAT volume: its boot sector decoded and checked once, and
// the allocation bitmap found in its root folder. A boot sector whose fields
// are impossible leaves the volume not mounted.
#include "exfat/boot_sector.h"

#include "exfat/dir_entry.h"
#include "disk/claims.h"
#include "exfat/exfat.h"

namespace {

// The boot region's checksum sector follows its 11 checksummed sectors.
constexpr u32 CHECKSUMMED_SECTORS = 11;

// True when the main boot region's sectors add up to the checksum its
// twelfth sector repeats (VolumeFlags and PercentInUse left out, as they
// change while the volume is in use).
bool boot_region_sound(Volume& v) {
    u8 sector[SECTOR_BYTES];
    u32 sum = 0;
    for (u32 s = 0; s < CHECKSUMMED_SECTORS; s++) {
        if (!disk_read(sector, v.layout.part_start + s, v.disk, 1).ok()) return false;
        for (u32 i = 0; i < SECTOR_BYTES; i++) {
            if (s == 0 && (i == EXFAT_VOLUME_FLAGS || i == EXFAT_VOLUME_FLAGS + 1 || i == EXFAT_PERCENT_IN_USE)) continue;
            sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + sector[i];
        }
    }
    if (!disk_read(sector, v.layout.part_start + CHECKSUMMED_SECTORS, v.disk, 1).ok()) return false;
    for (u32 i = 0; i < SECTOR_BYTES; i += 4)
        if (get_u32(sector + i) != sum) return false;
    return true;
}

// Where the root folder's Allocation Bitmap and Up-case Table entries say
// those structures lie.
struct SystemEntries {
    u32 bitmap_cluster = 0;
    u64 bitmap_bytes = 0;
    u32 upcase_cluster = 0;
    u64 upcase_bytes = 0;
    bool upcase_found = false;
};

// Reads the root folder's entries up to the end-of-folder entry. The walk
// follows the root's FAT chain directly (the allocation bitmap is what is
// being looked for) and gives up after as many clusters as the volume has
// or at a chain value outside the heap.
void find_system_entries(Volume& v, SystemEntries& found) {
    const VolumeLayout& l = v.layout;
    u8 sector[SECTOR_BYTES];
    u32 cluster = l.root_cluster;
    bool done = false;
    bool bitmap_seen = false;
    for (u32 step = 0; step < l.cluster_count && !done; step++) {
        u32 first = cluster_to_sector(v, cluster);
        for (u32 s = 0; s < l.sectors_per_cluster && !done; s++) {
            if (!disk_read(sector, first + s, v.disk, 1).ok()) return;
            for (u32 e = 0; e < SECTOR_BYTES && !done; e += EXFAT_ENTRY_BYTES) {
                const u8* entry = sector + e;
                if (entry[0] == EXFAT_TYPE_BITMAP && !bitmap_seen) {
                    bitmap_seen = true;
                    found.bitmap_cluster = get_u32(entry + EXFAT_FIRST_CLUSTER);
                    found.bitmap_bytes = get_u64(entry + EXFAT_DATA_LENGTH);
                } else if (entry[0] == EXFAT_TYPE_UPCASE && !found.upcase_found) {
                    found.upcase_found = true;
                    found.upcase_cluster = get_u32(entry + EXFAT_FIRST_CLUSTER);
                    found.upcase_bytes = get_u64(entry + EXFAT_DATA_LENGTH);
                }
                done = entry[0] == EXFAT_TYPE_END || (bitmap_seen && found.upcase_found);
            }
        }
        if (done) return;
        if (!disk_read(sector, l.fat_start + (cluster * 4) / SECTOR_BYTES, v.disk, 1).ok()) return;
        u32 next = get_u32(sector + (cluster * 4) % SECTOR_BYTES);
        if (!is_heap_cluster(v, next)) return;
        cluster = next;
    }
}

// Marks the clusters of a structure of `bytes` bytes from first along its
// FAT chain in `owned` (one bit per cluster of the first `limit`): false when
// they leave the heap, are not marked in use, or were marked already (two
// structures sharing a cluster).
bool claim_clusters(Volume& v, u32 first, u64 bytes, u64* owned, u32 limit) {
    // The structures' clusters are no file's: a file whose clusters run
    // into them is damaged.
    u64 n = (bytes + v.layout.cluster_bytes - 1) / v.layout.cluster_bytes;
    if (n == 0 || n > v.layout.cluster_count) return false;
    u32 x = first;
    for (u64 k = 0; k < n; k++) {
        if (!is_heap_cluster(v, x) || !exfat_cluster_in_use(v, x)) return false;
        (void)claims_take(v.disk, x);
        u32 bit = x - 2;
        if (bit < limit) {
            if (owned[bit / 64] & (1ull << (bit % 64))) return false;
            owned[bit / 64] |= 1ull << (bit % 64);
        }
        if (k + 1 < n) x = exfat_fat_entry(v, x);
    }
    return true;
}

// True when the bitmap, the up-case table and the root's first cluster lie
// in the heap, are marked in use, are long enough for what they hold, and
// are not each other's. Only structures within the first clusters of the
// heap (where every formatter puts them) are told apart from each other.
bool system_clusters_sound(Volume& v, const SystemEntries& s) {
    constexpr u32 TRACKED = 4096;
    u64 owned[TRACKED / 64] = {};
    u64 bitmap_needed = ((u64)v.layout.cluster_count + 7) / 8;
    if (s.bitmap_bytes < bitmap_needed) return false;
    if (!claim_clusters(v, s.bitmap_cluster, bitmap_needed, owned, TRACKED)) return false;
    if (s.upcase_found && !claim_clusters(v, s.upcase_cluster, s.upcase_bytes, owned, TRACKED)) return false;
    return claim_clusters(v, v.layout.root_cluster, 1, owned, TRACKED);
}

}  // namespace

Result exfat_mark_dirty(Volume& v, bool dirty) {
    // VolumeFlags lies outside the boot region's checksum, and only the main
    // boot sector carries the mark.
    u8 boot[SECTOR_BYTES];
    TRY(disk_read(boot, v.layout.part_start, v.disk, 1));
    u16 flags = get_u16(boot + EXFAT_VOLUME_FLAGS);
    u16 wanted = dirty ? (u16)(flags | EXFAT_VOLUME_DIRTY) : (u16)(flags & ~EXFAT_VOLUME_DIRTY);
    if (wanted == flags) return FS_OK;
    put_u16(boot + EXFAT_VOLUME_FLAGS, wanted);
    return disk_write(boot, v.layout.part_start, v.disk, 1);
}

void exfat_mount(Volume& v, const u8* boot) {
    VolumeLayout& l = v.layout;
    l.bitmap_cluster = 0;
    l.total_sectors = get_u32(boot + EXFAT_VOLUME_LENGTH);
    v.alloc.free_hint = 2;
    v.alloc.bitmap_cursor_index = 0;
    v.alloc.bitmap_cursor_cluster = 0;
    if (!has_boot_signature(boot)) return;

    u8 sector_shift = boot[EXFAT_BYTES_PER_SECTOR_SHIFT], cluster_shift = boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT];
    // Clusters go up to 32 MiB.
    if (sector_shift != 9 || cluster_shift > 25 - 9) return;
    if (!boot_region_sound(v)) return;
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

    // The FAT begins with the media type (0xF8; some formatters leave 0xFF)
    // and an end mark: a FAT that does not lies elsewhere than the boot
    // sector says.
    u8 sector[SECTOR_BYTES];
    if (!disk_read(sector, l.fat_start, v.disk, 1).ok()) return;
    if ((get_u32(sector) | 0x07) != END_OF_CHAIN || get_u32(sector + 4) != END_OF_CHAIN) return;

    SystemEntries system;
    find_system_entries(v, system);
    // Without its allocation bitmap the volume cannot be written safely.
    if (!is_heap_cluster(v, system.bitmap_cluster)) return;
    l.bitmap_cluster = system.bitmap_cluster;
    v.alloc.bitmap_cursor_cluster = l.bitmap_cluster;
    v.engine = &EXFAT_ENGINE;
    v.mounted = 1;
    if (get_u16(boot + EXFAT_VOLUME_FLAGS) & EXFAT_VOLUME_DIRTY) v.alloc.found_dirty = 1;
    l.sound = system_clusters_sound(v, system) ? 1 : 0;
    l.bitmap_bytes = system.bitmap_bytes;
    l.upcase_cluster = system.upcase_found ? system.upcase_cluster : 0;
    l.upcase_bytes = system.upcase_found ? system.upcase_bytes : 0;
    // Names compare and hash through the volume's own up-case table.
    exfat_read_upcase(v);
}
