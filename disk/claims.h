// Clusters files were found to own while a volume is mounted: each file
// opened has its clusters checked against its size, and they are claimed
// for it then. A cluster another file claimed already is shared by two
// files, which a sound volume never holds: the second file is damaged. A
// cluster given back is no one's again.
//
// Memory is fixed: the clusters below CLAIMS_CLUSTERS and the files of
// CLAIMS_FILES first clusters are tracked; past them nothing is known, and
// nothing is refused.
#pragma once

#include "disk/types.h"

constexpr u32 CLAIMS_CLUSTERS = 1u << 24;
constexpr u32 CLAIMS_FILES = 1u << 16;

// Forgets every claim (mounting, formatting).
void claims_reset();
// Whether the file whose chain starts at first has claimed its clusters,
// and whether it was the entry at (lba, offset) that did.
enum class ClaimedBy : u8 { nobody, this_entry, other_entry };
ClaimedBy claims_file(u8 disk, u32 first, u32 lba, u32 offset);
// True when a file's clusters can be claimed and the file recorded (the
// table of files has room, and the disk is the tracked one).
bool claims_room(u8 disk);
// Claims one cluster for the file being checked; false when another file
// has it.
bool claims_take(u8 disk, u32 cluster);
// True when a file claims the cluster: a free cluster no allocation hands
// out (the volume's record of it is damaged).
bool claims_held(u8 disk, u32 cluster);
// Records that the file starting at first, whose entry lies at (lba,
// offset), has claimed its clusters.
void claims_file_done(u8 disk, u32 first, u32 lba, u32 offset);
// The entry of a file that claimed its clusters moved (a rename).
void claims_file_moved(u8 disk, u32 first, u32 lba, u32 offset);
// Gives clusters first..last back: no file claims them any more.
void claims_release(u8 disk, u32 first, u32 last);
// Forgets the file whose chain started at first (its clusters given back).
void claims_forget(u8 disk, u32 first);
