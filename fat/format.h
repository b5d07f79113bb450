// Formatting with options (fat/format.cpp); fat_format in fat/fat.h writes
// the long-standing layouts alone.
#pragma once

#include "api/fs.h"
#include "disk/core.h"

// Plans a FAT12, FAT16 or FAT32 volume as the options ask and, when write is set,
// writes it over the disk from sector 0. FS_OK; FS_BAD_OPTION, FS_BAD_NAME
// or FS_BAD_CAPACITY with nothing written.
Result fat_format_with(const FsFormatOptions& options, u8 disk_id, bool write);
