// Setting the label of an exFAT volume. The root folder is scanned here on
// its own, sector by sector with disk_read along its FAT chain, for the
// label entry or a free slot; a root without one is not grown.
#include "exfat/label.h"

#include <cstring>

#include "exfat/dir_entry.h"

namespace {

constexpr u8 TYPE_LABEL = 0x83;
constexpr u32 LABEL_COUNT = 1;
constexpr u32 LABEL_UNITS = 2;
constexpr u32 LABEL_UNITS_MAX = 11;
constexpr u32 FAT_END = 0xFFFFFFFF;

struct Slot {
    bool found = false;
    u32 lba = 0;
    u32 offset = 0;
};

// The sectors of the root folder in chain order.
struct RootSectors {
    u8 disk;
    u32 lba = 0;
    u32 left = 0;
    u32 cluster = 0;
    u32 steps = 0;
    bool damaged = false;
    bool started = false;

    explicit RootSectors(u8 d) : disk(d) {}

    // The next sector; false at the end of the root, with damaged set when
    // the chain breaks off instead of ending.
    bool next(u32& out) {
        const CoreVolume& v = CORE[disk];
        u32 spc = geometry[disk].sectors_per_cluster;
        if (started && left > 0) {
            left--;
            out = ++lba;
            return true;
        }
        u32 next_cluster = v.root_cluster;
        if (started) {
            u8 s[SECTOR_BYTES];
            if (disk_read(s, v.fat_start + cluster * 4 / SECTOR_BYTES, disk, 1) != 0) return damaged = true, false;
            next_cluster = get_u32(s + cluster * 4 % SECTOR_BYTES);
            if (next_cluster == FAT_END) return false;
            if (++steps > v.cluster_count) return damaged = true, false;
        }
        if (next_cluster < 2 || next_cluster > v.cluster_count + 1) return damaged = true, false;
        started = true;
        cluster = next_cluster;
        lba = v.data_start + (cluster - 2) * spc;
        left = spc - 1;
        out = lba;
        return true;
    }
};

bool write_slot(const Slot& at, const u8* entry, u32 bytes, u8 disk) {
    u8 s[SECTOR_BYTES];
    if (disk_read(s, at.lba, disk, 1) != 0) return false;
    memcpy(s + at.offset, entry, bytes);
    return disk_write(s, at.lba, disk, 1) == 0;
}

}  // namespace

u8 exfat_label_entry(const u16* label, u8* entry) {
    memset(entry, 0, EXFAT_ENTRY_BYTES);
    entry[0] = EXFAT_TYPE_NO_LABEL;
    if (label == nullptr || label[0] == 0) return FS_OK;
    u32 count = 0;
    for (; label[count] != 0; count++) {
        if (count == LABEL_UNITS_MAX || label[count] < 0x20 || label[count] == 0x7F) return FS_BAD_NAME;
        put_u16(entry + LABEL_UNITS + 2 * count, label[count]);
    }
    entry[0] = TYPE_LABEL;
    entry[LABEL_COUNT] = (u8)count;
    return FS_OK;
}

u8 exfat_set_volume_label(u8 disk, const u16* label) {
    u8 entry[EXFAT_ENTRY_BYTES];
    if (exfat_label_entry(label, entry) != FS_OK) return FS_BAD_NAME;
    bool labelled = entry[0] == TYPE_LABEL;

    // The label entry, the first free slot, and (when that slot ends the
    // folder) the slot after it, which must end the folder in its place.
    Slot existing, free_slot, after_end;
    bool free_ends = false, ended = false;
    RootSectors root(disk);
    u32 lba;
    u8 s[SECTOR_BYTES];
    while (!ended && root.next(lba)) {
        if (disk_read(s, lba, disk, 1) != 0) return FS_FAILED;
        for (u32 off = 0; off < SECTOR_BYTES && !ended; off += EXFAT_ENTRY_BYTES) {
            u8 type = s[off];
            if (free_ends) {
                after_end = {type != EXFAT_TYPE_END, lba, off};
                ended = true;
            } else if (type == EXFAT_TYPE_END) {
                // Readers stop here: nothing after it counts.
                if (free_slot.found) {
                    ended = true;
                } else {
                    free_slot = {true, lba, off};
                    free_ends = true;
                }
            } else if (exfat_slot_is_free(type)) {
                if (!free_slot.found) free_slot = {true, lba, off};
            } else if (type == TYPE_LABEL && !existing.found) {
                existing = {true, lba, off};
            }
        }
    }
    if (root.damaged) return FS_DAMAGED;

    if (existing.found) return write_slot(existing, entry, EXFAT_ENTRY_BYTES, disk) ? FS_OK : FS_FAILED;
    if (!labelled) return FS_OK;
    if (!free_slot.found) return FS_FOLDER_FULL;
    if (!write_slot(free_slot, entry, EXFAT_ENTRY_BYTES, disk)) return FS_FAILED;
    const u8 end_mark = EXFAT_TYPE_END;
    if (after_end.found && !write_slot(after_end, &end_mark, 1, disk)) return FS_FAILED;
    return FS_OK;
}
