// The volume table: one record per disk, split by lifetime. The layout is
// decoded once at mount and never changes while the volume is mounted; the
// allocation state changes as clusters are taken and given back. Nothing an
// operation finds is kept here: lookups return their results by value.
#pragma once

#include "disk/types.h"

// Disk 0 is the raw device, disk 1 the image-file disk.
constexpr u8 MAX_DISKS = 2;
// Mounting serves disk 0 only (drive C).
constexpr u8 DISK_COUNT = 1;

// Volume kinds.
constexpr u8 FS_FAT32 = 0;
constexpr u8 FS_FAT16 = 1;
constexpr u8 FS_EXFAT = 2;
constexpr u8 FS_FAT12 = 3;

struct Engine;

// What mounting decoded from the boot sector (and, on exFAT, the root
// folder's bitmap entry).
struct VolumeLayout {
    u8 kind;                   // FS_FAT32, FS_FAT16, FS_FAT12 or FS_EXFAT
    u32 part_start;            // the volume's first sector on its disk
    u32 total_sectors;
    u32 sectors_per_cluster;
    u32 cluster_bytes;
    u8 fat_count;
    u32 fat_start;             // absolute LBA of the first FAT
    u32 fat_size;              // sectors of one FAT
    u32 root_start;            // FAT12 and FAT16: the fixed root region
    u32 root_sectors;
    u32 root_entry_count;
    u32 data_start;            // LBA of cluster 2
    u32 cluster_count;         // clusters 2 .. cluster_count + 1 exist
    u32 root_cluster;          // 0 on FAT12 and FAT16
    u32 fsinfo_sector;         // FAT32: LBA of the FSInfo record, 0 when there is none
    u32 bitmap_cluster;        // exFAT: first cluster of the allocation bitmap
    u64 bitmap_bytes;          // exFAT: its length
    u32 upcase_cluster;        // exFAT: first cluster of the up-case table (0: none)
    u64 upcase_bytes;
    // 0 when the volume's own structures are not where they should be (a root
    // cluster marked free, an allocation bitmap outside the heap or too
    // short, ...): it is read as far as it is sound, and every change is
    // refused, since a cluster handed out could be one of them.
    u8 sound;
};

// What changes as clusters are taken and given back.
struct AllocState {
    u32 free_hint;             // searches for a free cluster start here
    // FAT32's FSInfo: the free-cluster count as the FAT holds it
    // (FREE_COUNT_UNKNOWN until counted), whether FSInfo on disk lags behind,
    // and the next-free value last written there.
    u32 free_count;
    u8 fsinfo_dirty;
    u32 written_next_free;
    // The FSInfo sector as last read or written by this mount is held in
    // memory (fat/fsinfo.cpp), so that keeping it true costs one write.
    u8 fsinfo_held;
    // exFAT: the last bitmap cluster reached along the bitmap's chain.
    u32 bitmap_cursor_index;
    u32 bitmap_cursor_cluster;
    // Whether the clusters the folders and files own were found marked
    // taken, each by one owner, before the first change (disk/ownership.h).
    u8 ownership;
    // The clean-shutdown mark (disk/core.h): the volume was found marked not
    // cleanly detached when mounted; this mount has marked it so; a change
    // has been allowed, and its first write marks the volume; a transfer
    // failed since mounting (what the volume holds may then be half an
    // operation, and the mark stays).
    u8 found_dirty;
    u8 marked_dirty;
    u8 mark_pending;
    u8 transfer_failed;
};

constexpr u8 OWNERSHIP_UNKNOWN = 0;
constexpr u8 OWNERSHIP_SOUND = 1;
constexpr u8 OWNERSHIP_DAMAGED = 2;

constexpr u32 FREE_COUNT_UNKNOWN = 0xFFFFFFFFu;

struct Volume {
    u8 disk;
    // 1 once mounting decoded a sound boot sector; every operation on a volume
    // that is not mounted fails before it reads any other field.
    u8 mounted;
    // Why a volume is not mounted: FS_NO_VOLUME (no sound boot sector), or
    // FS_MEDIUM_TOO_SMALL (the volume is larger than its medium).
    u8 mount_problem;
    VolumeLayout layout;
    AllocState alloc;
    // The engine of the volume's kind, chosen at mount.
    const Engine* engine;
};

// The record of a disk (disk < MAX_DISKS).
Volume& volume_of(u8 disk);
// True when disk names a disk that mounting filled with a sound volume.
bool volume_is_mounted(u8 disk);

// FAT12 and FAT16 keep their root folder in a fixed region of sectors
// before the clusters; FAT32 and exFAT in a chain of clusters.
inline bool root_in_region(const VolumeLayout& l) { return l.kind == FS_FAT16 || l.kind == FS_FAT12; }

// Unit conversions of a mounted volume.
inline u32 cluster_to_sector(const Volume& v, u32 cluster) {
    return (cluster - 2) * v.layout.sectors_per_cluster + v.layout.data_start;
}
inline bool is_heap_cluster(const Volume& v, u32 cluster) {
    return cluster >= 2 && cluster <= v.layout.cluster_count + 1;
}
// Clusters needed to hold `bytes` bytes (rounded up); 0xFFFFFFFF, more than
// any heap holds, for a length no 32-bit count reaches.
inline u32 bytes_to_clusters(const Volume& v, u64 bytes) {
    u64 clusters = bytes / v.layout.cluster_bytes + (bytes % v.layout.cluster_bytes != 0);
    return clusters > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)clusters;
}
