// Listing the current folder, walking a whole volume and finding a file by
// name: one driver over the engines' "next entry of this folder".
#pragma once

#include "api/fs.h"
#include "disk/types.h"

// Every field of info is filled (its struct_size is left alone).
Result list_current(u16* path_out, u8 next, FsEntryDetails* info);
Result walk_volume(u8 disk, u16* path_out, u8 next, u8* attr_out);
Result find_file(const u16* name, u8 mode, u16* path_out);
