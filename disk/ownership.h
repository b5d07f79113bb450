// Before the first change to a mounted volume, every cluster its folders
// and files own is checked to be marked taken in its allocation record, and
// to have one owner. An allocation record that marks a file's cluster free
// would hand it to the next new file; two owners of one cluster would lose
// one of them when the other is deleted. A volume that fails is read as far
// as it is sound, and every change is refused.
#pragma once

#include "disk/engine.h"

// The clusters of volumes up to this many are checked; larger ones are
// taken as they are.
constexpr u32 OWNERSHIP_CLUSTERS = 1u << 24;

// FS_OK when the volume's clusters are sound (checked once per mount);
// FS_DAMAGED when they are not; FS_IO_ERROR.
Result ownership_check(Volume& v);
