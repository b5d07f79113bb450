// Setting the label of a FAT volume. The root folder is scanned here on its
// own, sector by sector with disk_read (FAT16's fixed region, or FAT32's
// chain followed through the FAT), for the label entry or a free slot; a
// root without one is not grown.
#include "fat/label.h"

#include <cstring>

#include "fat/boot_sector.h"
#include "fat/dir_entry.h"

namespace {

const u8 NO_NAME[FAT_LABEL_BYTES] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
const char FORBIDDEN[] = "*?.,;:/\\|+=<>[]\"";

constexpr u32 FAT32_ENTRY_MASK = 0x0FFFFFFF;
constexpr u32 FAT32_END_MIN = 0x0FFFFFF8;

// The sectors of a root folder in order.
struct RootSectors {
    u8 disk;
    u32 lba = 0;        // the sector last handed out
    u32 left = 0;       // sectors after it in its region or cluster
    u32 cluster = 0;    // FAT32: the cluster holding lba
    u32 steps = 0;
    bool damaged = false;
    bool started = false;

    explicit RootSectors(u8 d) : disk(d) {}

    // The next sector; false at the end of the root, with damaged set when
    // the chain breaks off instead of ending.
    bool next(u32& out) {
        const CoreVolume& v = CORE[disk];
        u32 spc = geometry[disk].sectors_per_cluster;
        if (!started) {
            started = true;
            if (v.fs_type == FS_FAT16) {
                if (v.root_sectors == 0) return false;
                lba = v.root_start;
                left = v.root_sectors - 1;
            } else {
                cluster = v.root_cluster;
                lba = v.data_start + (cluster - 2) * spc;
                left = spc - 1;
            }
            out = lba;
            return true;
        }
        if (left > 0) {
            left--;
            out = ++lba;
            return true;
        }
        if (v.fs_type == FS_FAT16) return false;
        u8 s[SECTOR_BYTES];
        if (disk_read(s, v.fat_start + cluster * 4 / SECTOR_BYTES, disk, 1) != 0) return damaged = true, false;
        u32 next_cluster = get_u32(s + cluster * 4 % SECTOR_BYTES) & FAT32_ENTRY_MASK;
        if (next_cluster >= FAT32_END_MIN) return false;
        if (next_cluster < 2 || next_cluster > v.cluster_count + 1 || ++steps > v.cluster_count)
            return damaged = true, false;
        cluster = next_cluster;
        lba = v.data_start + (cluster - 2) * spc;
        left = spc - 1;
        out = lba;
        return true;
    }
};

struct Slot {
    bool found = false;
    u32 lba = 0;
    u32 offset = 0;
};

bool is_label_entry(const u8* e) {
    if (e[0] == ENTRY_END || e[0] == ENTRY_DELETED) return false;
    u8 attr = e[DIR_ATTR];
    return (attr & 0x3F) != ATTR_LONG_NAME && (attr & (ATTR_VOLUME_ID | ATTR_DIRECTORY)) == ATTR_VOLUME_ID;
}

// Changes one slot of a sector on the medium.
bool write_slot(const Slot& at, const u8* entry, u32 bytes, u8 disk) {
    u8 s[SECTOR_BYTES];
    if (disk_read(s, at.lba, disk, 1) != 0) return false;
    memcpy(s + at.offset, entry, bytes);
    return disk_write(s, at.lba, disk, 1) == 0;
}

}  // namespace

u8 fat_label_bytes(const u16* label, u8* out, bool* labelled) {
    memset(out, ' ', FAT_LABEL_BYTES);
    *labelled = label != nullptr && label[0] != 0;
    if (!*labelled) return FS_OK;
    if (label[0] == ' ') return FS_BAD_NAME;
    for (u32 i = 0; label[i] != 0; i++) {
        u16 unit = label[i];
        // fsck.fat takes a label with a byte of 0x80 or above for damage,
        // and mkfs.fat and fatlabel refuse one: printable ASCII only.
        if (i == FAT_LABEL_BYTES || unit < 0x20 || unit > 0x7E || strchr(FORBIDDEN, unit)) return FS_BAD_NAME;
        out[i] = (u8)(unit >= 'a' && unit <= 'z' ? unit - 'a' + 'A' : unit);
    }
    return FS_OK;
}

void fat_label_entry(u8* entry, const u8* bytes) {
    memset(entry, 0, ENTRY_BYTES);
    memcpy(entry + DIR_NAME, bytes, FAT_LABEL_BYTES);
    entry[DIR_ATTR] = ATTR_VOLUME_ID;
    u32 now[2];
    fat_timestamp(now);
    put_u16(entry + DIR_MODIFY_DATE, now[0]);
    put_u16(entry + DIR_MODIFY_TIME, now[1]);
}

u8 fat_set_volume_label(u8 disk, const u16* label) {
    u8 bytes[FAT_LABEL_BYTES];
    bool labelled;
    if (fat_label_bytes(label, bytes, &labelled) != FS_OK) return FS_BAD_NAME;
    const CoreVolume& v = CORE[disk];

    // The label entry, the first free slot, and (when that slot ends the
    // folder) the slot after it, which must end the folder in its place.
    Slot existing, free_slot, after_end;
    bool free_ends = false, ended = false;
    RootSectors root(disk);
    u32 lba;
    u8 s[SECTOR_BYTES];
    while (!ended && root.next(lba)) {
        if (disk_read(s, lba, disk, 1) != 0) return FS_FAILED;
        for (u32 off = 0; off < SECTOR_BYTES && !ended; off += ENTRY_BYTES) {
            const u8* e = s + off;
            if (free_ends) {
                after_end = {e[0] != ENTRY_END, lba, off};
                ended = true;
            } else if (e[0] == ENTRY_END) {
                // Readers stop here: nothing after it counts.
                if (free_slot.found) {
                    ended = true;
                } else {
                    free_slot = {true, lba, off};
                    free_ends = true;
                }
            } else if (e[0] == ENTRY_DELETED) {
                if (!free_slot.found) free_slot = {true, lba, off};
            } else if (!existing.found && is_label_entry(e)) {
                existing = {true, lba, off};
            }
        }
    }
    if (root.damaged) return FS_DAMAGED;

    u8 entry[ENTRY_BYTES];
    fat_label_entry(entry, bytes);
    if (existing.found) {
        // A new name and time stamp, or the entry deleted.
        if (disk_read(s, existing.lba, disk, 1) != 0) return FS_FAILED;
        u8* e = s + existing.offset;
        if (labelled) {
            memcpy(e + DIR_NAME, bytes, FAT_LABEL_BYTES);
            memcpy(e + DIR_MODIFY_TIME, entry + DIR_MODIFY_TIME, 4);
        } else {
            e[0] = ENTRY_DELETED;
        }
        if (disk_write(s, existing.lba, disk, 1) != 0) return FS_FAILED;
    } else if (labelled) {
        if (!free_slot.found) return FS_FOLDER_FULL;
        if (!write_slot(free_slot, entry, ENTRY_BYTES, disk)) return FS_FAILED;
        const u8 end_mark = ENTRY_END;
        if (after_end.found && !write_slot(after_end, &end_mark, 1, disk)) return FS_FAILED;
    }

    // The boot sector's field, and its FAT32 backup's, where the extended
    // boot record is there to hold one.
    u8 boot[SECTOR_BYTES];
    if (disk_read(boot, v.part_start, disk, 1) != 0) return FS_FAILED;
    u32 ebr = v.fs_type == FS_FAT16 ? FAT16_EBR : FAT32_EBR;
    u32 copies[2] = {v.part_start, 0}, count = 1;
    u32 backup = get_u16(boot + BPB32_BACKUP_BOOT);
    if (v.fs_type == FS_FAT32 && backup != 0 && backup < get_u16(boot + BPB_RESERVED_SECTORS))
        copies[count++] = v.part_start + backup;
    for (u32 i = 0; i < count; i++) {
        if (disk_read(boot, copies[i], disk, 1) != 0) return FS_FAILED;
        if (boot[ebr + EBR_SIGNATURE] != EBR_SIGNATURE_VALUE) continue;
        memcpy(boot + ebr + EBR_LABEL, labelled ? bytes : NO_NAME, FAT_LABEL_BYTES);
        if (disk_write(boot, copies[i], disk, 1) != 0) return FS_FAILED;
    }
    return FS_OK;
}
