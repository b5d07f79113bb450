// The slots of a root folder that setting a volume label touches: the label
// entry, or else the first free slot and, when that slot ends the folder,
// the slot after it, which must then end the folder in its place. Each kind
// says what a slot is and how its root's sectors follow each other.
#pragma once

#include "disk/engine.h"

// Folders of both kinds are runs of 32-byte slots.
constexpr u32 ENTRY_SLOT_BYTES = 32;

enum class SlotKind : u8 { end, free, label, other };

struct LabelSlot {
    bool found = false;
    u32 lba = 0;
    u32 offset = 0;
};

struct LabelSlots {
    LabelSlot existing, free_slot, after_end;
};

// Scans the root folder from start, a sector at a time (next_sector: FS_OK
// on the next sector, FS_FAILED at the folder's end, FS_DAMAGED). A root
// without a free slot is not grown. FS_OK; FS_DAMAGED when its chain breaks
// off; FS_IO_ERROR.
Result find_label_slots(Volume& v, FolderCursor start, Result (*next_sector)(Volume& v, FolderCursor& p),
                        SlotKind (*classify)(const u8* slot), LabelSlots& out);
// Changes count bytes of one slot on the medium.
Result write_label_slot(Volume& v, const LabelSlot& at, const u8* bytes, u32 count);
