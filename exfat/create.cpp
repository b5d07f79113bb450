// Creating files and folders on exFAT: finding room for the new entry set
// (growing the folder when needed) and writing it.
#include "exfat/exfat.h"
#include "names/names.h"

Result exfat_add_entry(Volume& v, FolderRef& folder, const u16* name, u8 attributes) {
    u8 buffer[SECTOR_BYTES];
    u32 slots = exfat_set_entries(utf16_length(name));
    if (slots == 0) return FS_BAD_NAME;
    // Room first: a folder that finds none has taken no cluster.
    FolderCursor at;
    TRY(exfat_find_free_slots(v, folder, slots, buffer, at));
    ExfatNewSet what{attributes, 0, 0, 0, nullptr};
    if (attributes & EXFAT_ATTR_DIRECTORY) {
        // A new folder owns one cleared cluster, and its DataLength covers it:
        // other implementations read a folder only as far as its DataLength.
        // It is contiguous (NoFatChain), so that it grows by one write of
        // its set; its FAT entry ends a chain all the same.
        what.contiguous = 1;
        TRY(exfat_alloc_cluster(v, what.first_cluster, 1));
        Result r = exfat_set_fat_entry(v, what.first_cluster, END_OF_CHAIN);
        if (!r.ok()) {
            (void)exfat_free_clusters(v, what.first_cluster, what.first_cluster);
            return r;
        }
        what.size = v.layout.cluster_bytes;
    }
    Result r = exfat_write_set(v, folder, at, name, what, buffer);
    // A folder that got no entry gives its cluster back.
    if (!r.ok() && what.first_cluster != 0) (void)exfat_free_clusters(v, what.first_cluster, what.first_cluster);
    return r;
}
