// Clearing runs of sectors, as formatting does over its tables and system
// clusters.
#pragma once

#include "disk/core.h"

// Makes count sectors from lba read as zeros. Each run is read first and
// written only when it holds something else, so that a fresh sparse image
// stays sparse and a large table costs reads rather than writes; a hole of
// a sparse image is not even read. FS_OK, or the failure of a write.
Result disk_zero_fill(u32 lba, u32 count, u8 disk_id);
