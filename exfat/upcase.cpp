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
bool read_table(Volume& v, u32 first, u32 bytes) {
    u32 sectors = (bytes + SECTOR_BYTES - 1) / SECTOR_BYTES;
    ExfatClusterWalk w;
    exfat_walk_begin(v, w, first, bytes_to_clusters(v, bytes), 0);
    u32 done = 0, run_first, run_count;
    while (done < sectors && exfat_walk_run(w, v.layout.cluster_count, run_first, run_count)) {
        u64 run_sectors = (u64)run_count * v.layout.sectors_per_cluster;
        u32 n = sectors - done < run_sectors ? sectors - done : (u32)run_sectors;
        if (!disk_read(raw + (size_t)done * SECTOR_BYTES, cluster_to_sector(v, run_first), v.disk, n).ok())
            return false;
        done += n;
    }
    return done == sectors && !w.damaged;
}

}  // namespace

void exfat_read_upcase(Volume& v) {
    own_table[v.disk] = false;
    u8 buffer[SECTOR_BYTES];
    FolderCursor p;
    if (!exfat_folder_start(v, v.layout.root_cluster, 0, 0, p)) return;
    if (!read_folder_sector(p.sector, buffer, v.disk).ok()) return;
    if (buffer[0] == EXFAT_TYPE_END) return;
    do {
        const u8* e = buffer + p.offset;
        if (e[0] != EXFAT_TYPE_UPCASE) continue;
        u32 checksum = get_u32(e + EXFAT_UPCASE_CHECKSUM);
        u32 first = get_u32(e + EXFAT_FIRST_CLUSTER);
        u64 length = get_u64(e + EXFAT_DATA_LENGTH);
        if (length == 0 || length > MAX_TABLE_BYTES || !is_heap_cluster(v, first)) return;
        u32 bytes = (u32)length;
        if (!read_table(v, first, bytes)) return;
        if (bytes == UPCASE_TABLE_BYTES && memcmp(raw, upcase_table_compressed, bytes) == 0) return;
        // A table that fails its checksum is damaged: the recommended one
        // serves in its place.
        if (upcase_table_checksum(raw, bytes) != checksum) return;
        if (!upcase_expand(raw, bytes, own_map[v.disk])) return;
        own_table[v.disk] = true;
        return;
    } while (exfat_next_slot(v, p, buffer).ok());
}

u16 exfat_upcase(const Volume& v, u16 unit) { return own_table[v.disk] ? own_map[v.disk][unit] : upcase_unit(unit); }

bool exfat_has_own_upcase(const Volume& v) { return own_table[v.disk]; }
