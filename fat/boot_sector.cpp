// Mounting a FAT volume: its boot sector decoded and checked once. A boot
// sector whose fields are impossible leaves the volume not mounted; nothing
// deeper in the engine checks these fields again.
#include "fat/boot_sector.h"

#include <cstring>

#include "disk/claims.h"
#include "fat/fat.h"

namespace {

bool is_power_of_two(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

void fat_mount(Volume& v, const u8* boot) {
    VolumeLayout& l = v.layout;
    v.alloc.free_hint = 2;
    v.alloc.free_count = FREE_COUNT_UNKNOWN;
    v.alloc.fsinfo_dirty = 0;
    v.alloc.fsinfo_held = 0;
    l.fsinfo_sector = 0;

    // The 16-bit count, when it is not 0, is the volume's size, as every
    // other reader takes it; a 32-bit count beside it that says otherwise
    // contradicts it.
    u32 total16 = get_u16(boot + BPB_TOTAL_SECTORS_16), total32 = get_u32(boot + BPB_TOTAL_SECTORS_32);
    l.total_sectors = total16 ? total16 : total32;
    bool counts_differ = total16 != 0 && total32 != 0 && total16 != total32;
    if (!has_boot_signature(boot)) return;

    u32 bytes_per_sector = get_u16(boot + BPB_BYTES_PER_SECTOR);
    u32 spc = boot[BPB_SECTORS_PER_CLUSTER];
    u32 reserved = get_u16(boot + BPB_RESERVED_SECTORS);
    u8 fat_count = boot[BPB_FAT_COUNT];
    u32 root_entries = get_u16(boot + BPB_ROOT_ENTRIES);
    u32 fat_size = get_u16(boot + BPB_FAT_SIZE_16);
    if (fat_size == 0) fat_size = get_u32(boot + BPB32_FAT_SIZE);
    u32 root_cluster = get_u32(boot + BPB32_ROOT_CLUSTER);

    // Impossible fields refuse the volume. The engine moves 512-byte sectors
    // and its folder window holds at most 512 of them, so those bound the
    // sector and cluster sizes it serves.
    if (bytes_per_sector != SECTOR_BYTES) return;
    if (!is_power_of_two(spc) || spc > FOLDER_WINDOW_SECTORS) return;
    if (reserved == 0 || fat_count == 0 || fat_size == 0) return;
    // A root region that ends inside a sector puts the clusters where no
    // other reader looks for them (Linux refuses such a count too).
    if (root_entries * 32 % bytes_per_sector != 0) return;

    u32 root_sectors = (root_entries * 32 + bytes_per_sector - 1) / bytes_per_sector;
    u64 system = (u64)reserved + (u64)fat_count * fat_size + root_sectors;
    if (system >= l.total_sectors) return;
    u64 data_end = (u64)l.part_start + l.total_sectors;
    if (data_end > 0xFFFFFFFFull) return;
    // Other implementations refuse a volume that claims more sectors than its
    // medium holds; its writes would fail half-way.
    if (data_end > disk_sector_count(v.disk)) {
        v.mount_problem = FS_MEDIUM_TOO_SMALL;
        return;
    }

    // The cluster count alone decides the width of the FAT's entries, as
    // every implementation reads it; the boot sector's type text does not.
    u32 clusters = (u32)((l.total_sectors - system) / spc);
    if (clusters == 0) return;
    u8 kind = clusters < FAT16_MIN_CLUSTERS ? FS_FAT12 : clusters < FAT32_MIN_CLUSTERS ? FS_FAT16 : FS_FAT32;
    bool fat32 = kind == FS_FAT32;
    // The FAT must hold an entry for every cluster: 12, 16 or 32 bits each.
    u32 entry_bits = kind == FS_FAT12 ? 12 : kind == FS_FAT16 ? 16 : 32;
    u64 fat_entries = (u64)fat_size * bytes_per_sector * 8 / entry_bits;
    if (fat_entries < (u64)clusters + 2) return;
    // A FAT made for another width: the sector count that gave this
    // cluster count and the FAT contradict each other, and which is right
    // is not known (a FAT16 volume's count cut short would have its chains
    // read as 12-bit entries, and its folders listed short).
    if (!fat32 && fat_size > fat_sectors_beyond_width(kind == FS_FAT12, spc)) return;
    if (!fat32 && root_entries == 0) return;
    // FAT32 has no fixed root region; a count there moves where every reader
    // would look for the clusters.
    if (fat32 && root_entries != 0) return;
    if (fat32 && (root_cluster < 2 || root_cluster > clusters + 1)) return;

    l.sectors_per_cluster = spc;
    l.cluster_bytes = spc * SECTOR_BYTES;
    l.fat_count = fat_count;
    l.fat_size = fat_size;
    l.root_entry_count = root_entries;
    l.root_sectors = root_sectors;
    l.root_start = l.part_start + reserved + fat_count * fat_size;
    l.data_start = l.root_start + root_sectors;
    l.cluster_count = clusters;
    l.fat_start = l.part_start + reserved;
    l.kind = kind;
    if (!fat32) {
        l.root_cluster = 0;
    } else {
        l.root_cluster = root_cluster;
        u32 fsinfo = get_u16(boot + BPB32_FSINFO_SECTOR);
        if (fsinfo >= 1 && fsinfo < reserved) l.fsinfo_sector = l.part_start + fsinfo;
    }
    // Every copy of the FAT starts with a media byte in entry 0, its other
    // bits set: a copy that does not lies elsewhere than the boot sector
    // says, and so would every cluster. (Whether it repeats the boot
    // sector's media byte is for the check to report: other systems read a
    // volume where it does not.) FAT12's entry 0 ends in the low half of its
    // second byte; the high half is entry 1's.
    u8 sector[SECTOR_BYTES];
    u8 second_mask = kind == FS_FAT12 ? 0x0F : 0xFF;
    for (u32 k = 0; k < fat_count; k++) {
        if (!disk_read(sector, l.fat_start + k * fat_size, v.disk, 1).ok()) return;
        if ((sector[0] != 0xF0 && sector[0] < 0xF8) || (sector[1] & second_mask) != second_mask) return;
        // A system that stopped while it had the volume in use left its
        // clean-shutdown bit clear in the first FAT, or (Linux) the state
        // flag of the boot sector set.
        if (k == 0 && fat_dirty_in(v, sector)) v.alloc.found_dirty = 1;
    }
    if (boot[(fat32 ? FAT32_EBR : FAT16_EBR) + 1] & 1) v.alloc.found_dirty = 1;
    v.engine = &FAT_ENGINE;
    v.mounted = 1;
    // Which of two sector counts is right is not known: the volume is read
    // as others read it, and not changed.
    l.sound = counts_differ ? 0 : 1;
    // The root folder's first cluster must be taken in the FAT: marked free,
    // it would be handed to the next new file.
    if (fat32) {
        u32 entry = fat_next_cluster(v, root_cluster);
        FatEntryKind kind = fat_entry_kind(v, entry);
        if (kind != FAT_ENTRY_DATA && kind != FAT_ENTRY_END) l.sound = 0;
        // A backup boot sector that gives the volume another layout (its root
        // elsewhere, other FATs, another size): which of the two is right is
        // not known, and a write where the wrong one puts it could land in
        // another file. The fields past the layout (flags, serial, label)
        // may differ.
        u32 backup = get_u16(boot + BPB32_BACKUP_BOOT);
        if (backup != 0 && backup < reserved) {
            if (!disk_read(sector, l.part_start + backup, v.disk, 1).ok())
                l.sound = 0;
            else if (has_boot_signature(sector) && memcmp(sector + BPB_BYTES_PER_SECTOR, boot + BPB_BYTES_PER_SECTOR,
                                                          BPB32_LAYOUT_END - BPB_BYTES_PER_SECTOR) != 0)
                l.sound = 0;
        }
        // The root folder's clusters are no file's: a file whose chain runs
        // into them is damaged.
        u32 x = root_cluster;
        for (u32 n = 0; n < clusters && fat_is_data_cluster(v, x) && claims_take(v.disk, x); n++) x = fat_next_cluster(v, x);
    }
}
