// Volume labels of FAT volumes (fat/label.cpp): the 11 bytes a label is
// stored as, and setting a mounted volume's label. Reading it is
// fat_volume_label's (fat/volume_info.cpp).
#pragma once

#include "disk/core.h"
#include "disk/volume.h"

constexpr u32 FAT_LABEL_BYTES = 11;

// The bytes of a label as the boot sector and the root's label entry hold
// it: printable ASCII, upper-cased, padded with spaces. FS_OK with
// *labelled false for an empty label; FS_BAD_NAME for more than 11
// characters, one outside printable ASCII or one of
// * ? . , ; : / \ | + = < > [ ] ", or a leading space.
u8 fat_label_bytes(const u16* label, u8* out, bool* labelled);
// Fills a 32-byte root entry as the label entry holding bytes, stamped with
// the clock.
void fat_label_entry(u8* entry, const u8* bytes);
// Sets (or, for an empty label, removes) the label of a mounted volume: its
// root entry and the boot sector's field. FS_OK, FS_BAD_NAME,
// FS_FOLDER_FULL (no free slot in the root; it is not grown), FS_DAMAGED
// (the root's chain breaks off), FS_IO_ERROR.
Result fat_set_volume_label(Volume& v, const u16* label);
