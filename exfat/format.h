// Formatting with options (exfat/format.cpp); exfat_format in exfat/exfat.h
// writes the long-standing layout alone.
#pragma once

#include "api/fs.h"
#include "disk/core.h"

// Plans an exFAT volume as the options ask and, when write is set, writes it
// over the disk from sector 0. FS_OK; FS_BAD_OPTION, FS_BAD_NAME or
// FS_BAD_CAPACITY with nothing written.
Result exfat_format_with(const FsFormatOptions& options, u8 disk_id, bool write);
