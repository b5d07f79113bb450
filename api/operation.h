// What every File API operation shares, whichever file defines it.
#pragma once

#include "disk/types.h"

// The result of an operation as the caller sees it: FS_READ_ONLY when a
// write was refused, FS_IO_ERROR when any sector transfer failed on the way
// (an operation that could not reach the medium is never reported as done),
// else result.
u8 io_checked(u8 result);
// FS_OK when the mounted volume of disk d may be changed; FS_READ_ONLY for
// a read-only medium; FS_DAMAGED for a volume whose own structures are not
// where they should be, or whose clusters are not each owned once and
// marked in use (checked once per mount); FS_IO_ERROR.
u8 check_volume_change(u8 d);
