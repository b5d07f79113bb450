// Finding where a volume label goes in a root folder, for either kind.
#include "disk/label_slots.h"

#include <cstring>

#include "disk/core.h"

// Fills out in one pass over the root. existing is the first label slot. free_slot is the first
// free or end slot. after_end is set only when free_slot is the end slot.
Result find_label_slots(Volume& v, FolderCursor p, Result (*next_sector)(Volume& v, FolderCursor& p),
                        SlotKind (*classify)(const u8* slot), LabelSlots& out) {
    out = LabelSlots{};
    // Set once free_slot is the end slot. The next slot read, even in the next sector, becomes
    // after_end and the scan stops.
    bool free_ends = false;
    u8 s[SECTOR_BYTES];
    for (;;) {
        TRY(disk_read(s, p.sector, v.disk, 1));
        for (u32 off = 0; off < SECTOR_BYTES; off += ENTRY_SLOT_BYTES) {
            SlotKind kind = classify(s + off);
            if (free_ends) {
                // found is false when that slot already reads as an end slot, so nothing there
                // needs rewriting.
                out.after_end = {kind != SlotKind::end, p.sector, off};
                return FS_OK;
            }
            if (kind == SlotKind::end) {
                // Readers stop here: nothing after it counts.
                if (out.free_slot.found) return FS_OK;
                out.free_slot = {true, p.sector, off};
                free_ends = true;
            } else if (kind == SlotKind::free) {
                if (!out.free_slot.found) out.free_slot = {true, p.sector, off};
            } else if (kind == SlotKind::label && !out.existing.found) {
                out.existing = {true, p.sector, off};
            }
        }
        Result r = next_sector(v, p);
        // FS_FAILED means the folder has ended, so the slots found so far stand. If the end slot
        // was the root's last, after_end stays not found.
        if (r == FS_FAILED) return FS_OK;
        TRY(r);
    }
}

Result write_label_slot(Volume& v, const LabelSlot& at, const u8* bytes, u32 count) {
    u8 s[SECTOR_BYTES];
    // Read, patch, write back one sector, so offset plus count must stay within SECTOR_BYTES.
    TRY(disk_read(s, at.lba, v.disk, 1));
    memcpy(s + at.offset, bytes, count);
    return disk_write(s, at.lba, v.disk, 1);
}
