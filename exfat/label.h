// Volume labels of exFAT volumes (exfat/label.cpp): the root folder's Volume
// Label entry, and setting a mounted volume's label. Reading it is
// exfat_volume_label's (exfat/volume_info.cpp).
#pragma once

#include "disk/core.h"
#include "disk/volume.h"

// The Volume Label entry (32 bytes) holding a label: type 0x83 with up to
// 11 units, or for an empty (or null) label the entry not in use, type
// 0x03. FS_OK, or FS_BAD_NAME for more than 11 units or a control
// character.
u8 exfat_label_entry(const u16* label, u8* entry);
// Sets (or, for an empty label, removes) the label of a mounted volume in
// its root folder. A label entry is a primary entry of its own, with no set
// and so no set checksum. FS_OK, FS_BAD_NAME, FS_FOLDER_FULL (no free slot
// in the root; it is not grown), FS_DAMAGED (the root's chain breaks off),
// FS_IO_ERROR.
Result exfat_set_volume_label(Volume& v, const u16* label);
