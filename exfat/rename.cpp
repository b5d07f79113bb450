// Renaming exFAT entries, in place or into another folder, and replacing
// one file by another. Where a renamed set stays in its folder and the new
// set fits in the sector that holds the whole of the old one, one write puts
// the one in and takes the other away; else the set is written anew, whole,
// under its new name first and the old one marked not in use after it, so
// that a live set exists at every moment.
#include <cstring>

#include "exfat/exfat.h"
#include "names/names.h"

Result exfat_rename_entry(Volume& v, FolderRef& folder, const EntryRef& entry, const u16* name) {
    u8 buffer[SECTOR_BYTES];
    u32 slots = exfat_set_entries(utf16_length(name));
    if (slots == 0) return FS_BAD_NAME;
    FolderCursor at;
    bool together = folder.start.cluster == entry.folder.start.cluster && exfat_room_beside(v, entry, slots, buffer, at);
    // Elsewhere the old set still holds its slots, so the room never
    // overlaps them.
    if (!together) TRY(exfat_find_free_slots(v, folder, slots, buffer, at));
    // The renamed set keeps its attributes, time stamps, flags, lengths and
    // clusters, as other systems keep them through a rename.
    ExfatNewSet what{entry.attr, 0, 0, 0, entry.raw};
    TRY(exfat_write_set(v, folder, at, name, what, buffer, together ? &entry : nullptr));
    return together ? Result(FS_OK) : exfat_mark_set_deleted(v, entry.place, entry.folder.start.cluster);
}

Result exfat_replace_entry(Volume& v, const EntryRef& source, const EntryRef& target) {
    // The clusters given back must be the target's alone, as for a delete.
    const u32 old_first = target.first_cluster;
    const bool gives_back = old_first != 0 && old_first != source.first_cluster;
    if (gives_back) TRY(exfat_check_clusters(v, target, false));
    static ExfatSet set;
    // A target whose set does not verify is refused before anything is written.
    TRY(exfat_load_set(v, set, target.place));
    const EntryPlace& from = source.place;
    const u32 folder = target.folder.start.cluster;
    const bool together = from.sectors == 1 && target.place.sectors == 1 && from.lba[0] == target.place.lba[0];
    if (!together) {
        // Elsewhere the source goes first: a cut in between leaves the
        // target as it was and the source's clusters owned by nothing.
        TRY(exfat_mark_set_deleted(v, from, source.folder.start.cluster));
        TRY(exfat_load_set(v, set, target.place));
    }
    // The target keeps its name; the rest is the source's.
    u8* file = set.entry(0);
    u8* stream = set.entry(1);
    const u8* s_file = source.raw;
    const u8* s_stream = source.raw + EXFAT_ENTRY_BYTES;
    memcpy(file + FILE_ATTRIBUTES, s_file + FILE_ATTRIBUTES, EXFAT_ENTRY_BYTES - FILE_ATTRIBUTES);
    stream[STREAM_FLAGS] = s_stream[STREAM_FLAGS];
    memcpy(stream + STREAM_VALID_LENGTH, s_stream + STREAM_VALID_LENGTH, 8);
    memcpy(stream + STREAM_FIRST_CLUSTER, s_stream + STREAM_FIRST_CLUSTER, 4);
    memcpy(stream + STREAM_DATA_LENGTH, s_stream + STREAM_DATA_LENGTH, 8);
    if (together)
        for (u32 i = 0; i < from.entries; i++) set.sector[0][from.offset + i * EXFAT_ENTRY_BYTES] = EXFAT_TYPE_DELETED;
    if (Result r = exfat_store_set(v, set); !r.ok()) {
        folder_index_drop(v.disk, folder);
        return r;
    }
    if (together) exfat_index_set_deleted(v, folder, from, from.entries);
    // Only now does nothing name the target's old clusters.
    if (gives_back) TRY(exfat_free_file_clusters(v, old_first, target.size, target.contiguous));
    return FS_OK;
}
