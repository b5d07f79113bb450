// The volume's up-case table: read at mount, it decides how names compare
// and what their NameHash is. Nearly every volume carries the recommended
// table and is served by it; a volume with a table of its own is served by
// that one, as other implementations serve it.
#include <cstring>

#include "exfat/exfat.h"
#include "names/names.h"

namespace {

// A table maps each of the 65,536 units at most once: 128 KiB uncompressed.
constexpr u32 MAX_TABLE_BYTES = UPCASE_MAP_UNITS * 2;

bool own_table[MAX_DISKS];
// Expanded own tables; untouched (and so costing no memory) on volumes with
// the recommended table.
u16 own_map[MAX_DISKS][UPCASE_MAP_UNITS];
u8 raw[MAX_TABLE_BYTES];

// Reads the table's bytes along its clusters; false when they cannot be read.
bool read_table(u32 first, u32 bytes, u8 disk) {
    u32 sectors = (bytes + SECTOR_BYTES - 1) / SECTOR_BYTES;
    ExfatClusterWalk w;
    exfat_walk_begin(w, first, exfat_bytes_to_clusters(bytes, disk), 0, disk);
    u32 done = 0, run_first, run_count;
    while (done < sectors && exfat_walk_run(w, CORE[disk].cluster_count, run_first, run_count)) {
        u64 run_sectors = (u64)run_count * geometry[disk].sectors_per_cluster;
        u32 n = sectors - done < run_sectors ? sectors - done : (u32)run_sectors;
        if (disk_read(raw + (size_t)done * SECTOR_BYTES, exfat_cluster_sector(run_first, disk), disk, n) != 0)
            return false;
        done += n;
    }
    return done == sectors && !w.damaged;
}

}  // namespace

void exfat_read_upcase(u8 disk) {
    own_table[disk] = false;
    u8 buffer[SECTOR_BYTES];
    exfat_scan_root(disk);
    ExfatScan& s = exfat_scan[disk];
    read_folder_sector(s.sector, buffer, disk);
    if (buffer[0] == EXFAT_TYPE_END) return;
    do {
        const u8* e = buffer + s.offset;
        if (e[0] != EXFAT_TYPE_UPCASE) continue;
        u32 checksum = get_u32(e + EXFAT_UPCASE_CHECKSUM);
        u32 first = get_u32(e + EXFAT_FIRST_CLUSTER);
        u64 length = (u64)get_u32(e + EXFAT_DATA_LENGTH) | ((u64)get_u32(e + EXFAT_DATA_LENGTH + 4) << 32);
        if (length == 0 || length > MAX_TABLE_BYTES || !exfat_is_heap_cluster(first, disk)) return;
        u32 bytes = (u32)length;
        if (!read_table(first, bytes, disk)) return;
        if (bytes == UPCASE_TABLE_BYTES && memcmp(raw, upcase_table_compressed, bytes) == 0) return;
        // A table that fails its checksum is damaged: the recommended one
        // serves in its place.
        if (upcase_table_checksum(raw, bytes) != checksum) return;
        if (!upcase_expand(raw, bytes, own_map[disk])) return;
        own_table[disk] = true;
        return;
    } while (exfat_next_entry(buffer, disk) == 0);
}

u16 exfat_upcase(u16 unit, u8 disk) { return own_table[disk] ? own_map[disk][unit] : upcase_unit(unit); }

bool exfat_has_own_upcase(u8 disk) { return own_table[disk]; }
