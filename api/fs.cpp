// The File API: finds the volume an operation concerns, checks paths and
// handles, and hands over to the engine of the volume's kind.
#include "api/fs.h"

#include <cstring>

#include "api/listing.h"
#include "api/operation.h"
#include "disk/claims.h"
#include "disk/core.h"
#include "disk/file.h"
#include "disk/folder_index.h"
#include "disk/ownership.h"
#include "disk/platform.h"
#include "exfat/exfat.h"
#include "fat/fat.h"
#include "names/names.h"

namespace {

// The File API's FS_KIND_* of a mounted volume's kind.
u8 public_kind(u8 kind) {
    // Any kind other than exFAT, FAT16 and FAT12 is reported as FAT32.
    switch (kind) {
        case FS_EXFAT: return FS_KIND_EXFAT;
        case FS_FAT16: return FS_KIND_FAT16;
        case FS_FAT12: return FS_KIND_FAT12;
        default: return FS_KIND_FAT32;
    }
}

// The volume of a path: FS_OK with d set, or FS_NO_VOLUME when the letter
// names no mounted volume (checked before any table is indexed).
u8 path_volume(const u16* path, u8& d) {
    // A null or empty path names no volume and fails before any lookup.
    if (path == nullptr || path[0] == 0) return FS_FAILED;
    path_disk_id(path, &d);
    if (!volume_is_mounted(d)) return FS_NO_VOLUME;
    // A relative or rooted path resolves against current_folder; its letter
    // must name a mounted volume too.
    u8 folder_disk;
    path_disk_id(current_folder_text(), &folder_disk);
    if (!volume_is_mounted(folder_disk)) return FS_NO_VOLUME;
    return FS_OK;
}

// Volume choice and length check shared by the path operations.
u8 check_path_operation(const u16* path, u8& d) {
    // The volume is tested before the length, so an over-long path on a letter with no mounted
    // volume gives FS_NO_VOLUME.
    u8 r = path_volume(path, d);
    if (r != FS_OK) return r;
    if (check_path(path) != 0) return FS_PATH_TOO_LONG;
    return FS_OK;
}

// The same for operations that change the volume: a read-only medium, and a
// volume whose own structures are not where they should be, are refused
// before anything is tried.
u8 check_change_operation(const u16* path, u8& d) {
    // check_volume_change runs last because it also begins the change on the volume. A path
    // refused earlier leaves the volume untouched.
    u8 r = check_path_operation(path, d);
    return r == FS_OK ? check_volume_change(d) : r;
}

// Handle operations work on the handle's volume.
bool open_handle(FileHandle h) { return handle_is_open(h) && volume_is_mounted(open_files[h].disk); }

// For the life of an operation that changes a volume, its engine's writes
// are the ones the folder indexes follow: trusted() at its start,
// untrusted(result) at its end.
void trusted() { folder_index_trust_writes(true); }
// Two overloads serve the 8-bit codes and fs_write's 32-bit counts. Each calls
// folder_index_trust_writes(false) and hands back the result unchanged.
u8 untrusted(u8 result) {
    folder_index_trust_writes(false);
    return result;
}
u32 untrusted(u32 result) {
    folder_index_trust_writes(false);
    return result;
}

// The engine of the volume mounted on a disk.
const Engine& engine(u8 d) { return *volume_of(d).engine; }

// The result of an operation that may have changed the volume, once the
// engine has finished it (FAT32's FSInfo is brought up to date).
u8 finished(u8 d, u8 result) {
    // finish runs whatever the result, but only while the volume is still mounted; the result then
    // passes through.
    Volume& v = volume_of(d);
    if (v.mounted) v.engine->finish(v);
    return result;
}

// The code of a lookup that found nothing: damage and failed transfers say
// so, anything else is the operation's own "no such entry".
u8 missing(Result r, u8 code) { return r == FS_DAMAGED || r == FS_IO_ERROR ? r.code() : code; }

// FS_OK when an entry of either kind has this path (a root counts);
// FS_FAILED when none has; FS_DAMAGED or FS_IO_ERROR when the folders on
// the way cannot tell.
Result name_exists(const u16* path) {
    // The file lookup comes first, and a found entry of either kind answers FS_OK at once.
    Resolved r;
    Result file = resolve_path(path, Want::file, r);
    if (file.ok()) return FS_OK;
    Result folder = resolve_path(path, Want::folder, r);
    if (folder.ok()) return FS_OK;
    // A folder that cannot be read whole may hold the name.
    if (missing(file, FS_FAILED) != FS_FAILED) return file;
    // Damage or a failed transfer from the file lookup has already been returned. Here the folder
    // lookup's is reported, and two plain misses give FS_FAILED. For example, file FS_FAILED with
    // folder FS_IO_ERROR gives FS_IO_ERROR.
    return missing(folder, FS_FAILED);
}

Result create_entry(const u16* path, u8 attribute) {
    // An existing entry of either kind blocks the name: two entries of one
    // name are damage to every other implementation.
    bool folder = (attribute & 0x10) != 0;
    // 0x10 is the FAT directory attribute. The code returned for a taken name follows the kind
    // being created, so making folder "A" beside file "A" gives FS_FOLDER_EXISTS.
    Result exists = name_exists(path);
    if (exists.ok()) return folder ? FS_FOLDER_EXISTS : FS_FILE_EXISTS;
    if (exists != FS_FAILED) return exists;
    u16* name;
    const u16* parent;
    // A path that cannot be split, or whose final name is empty, has no parent to add to.
    if (!path_split(path, name, parent) || name[0] == 0) return FS_NO_PARENT;
    if (!name_is_valid(name)) return FS_BAD_NAME;
    Resolved r;
    FolderRef where;
    // The parent must resolve to a folder. A plain miss becomes FS_NO_PARENT, while damage and
    // failed transfers pass through.
    if (Result found = resolve_folder(parent, r, where); !found.ok()) return missing(found, FS_NO_PARENT);
    Volume& v = *r.volume;
    return v.engine->add_entry(v, where, name, attribute);
}

// The entry a path names, of the kind wanted: FS_OK; FS_FAILED for a root
// or a path that names nothing; FS_DAMAGED, FS_IO_ERROR.
Result entry_at(const u16* path, Want want, Resolved& r) {
    // A root has no entry of its own to return.
    if (path_is_root(path)) return FS_FAILED;
    TRY(resolve_path(path, want, r));
    // A lookup that succeeds without an entry counts as nothing found.
    return r.has_entry ? FS_OK : FS_FAILED;
}

Result delete_entry(const u16* path, bool folder) {
    Resolved r;
    if (Result found = entry_at(path, folder ? Want::folder : Want::file, r); !found.ok())
        return missing(found, folder ? FS_DELETE_NO_FOLDER : FS_DELETE_NO_FILE);
    Volume& v = *r.volume;
    const EntryRef& e = r.entry;
    if (!folder) {
        // NO_HANDLE excludes no handle, so a file open on any handle blocks the delete.
        if (entry_open_elsewhere(v.disk, e, NO_HANDLE)) return FS_DELETE_FILE_OPEN;
        return v.engine->delete_entry(v, e);
    }
    // A damaged entry without a folder's clusters of its own is no folder
    // that can be deleted.
    if (!is_heap_cluster(v, e.first_cluster)) return FS_DELETE_NO_FOLDER;
    // A folder that is not empty, or cannot be read to tell, stops the delete with the engine's
    // code.
    TRY(v.engine->folder_is_empty(v, e));
    // Held folders are forgotten before the entry and its clusters go.
    held_folders_forget();
    TRY(v.engine->delete_entry(v, e));
    // The current folder never names a freed folder: it moves to the root.
    const FolderRef& cf = current_folder_ref();
    // Only a current folder on this disk that starts at the freed cluster is moved.
    if (!cf.is_root && current_folder_disk() == v.disk && cf.start.cluster == e.first_cluster)
        current_folder_to_root();
    return FS_OK;
}

// The entry a rename or a move takes away from path: a folder must have
// clusters of its own, and a file must not be open on another handle.
Result entry_to_move(const u16* path, bool folder, Resolved& r) {
    u8 no_entry = folder ? FS_RENAME_NO_FOLDER : FS_RENAME_NO_FILE;
    if (Result found = entry_at(path, folder ? Want::folder : Want::file, r); !found.ok())
        return missing(found, no_entry);
    // These are the same rules as for deletion: a folder must start in the heap, and a file open
    // on any handle is refused.
    if (folder && !is_heap_cluster(*r.volume, r.entry.first_cluster)) return no_entry;
    if (!folder && entry_open_elsewhere(r.volume->disk, r.entry, NO_HANDLE)) return FS_RENAME_FILE_OPEN;
    return FS_OK;
}

// FS_OK when no entry of either kind holds target; exists when one does.
Result target_free(const u16* target, u8 exists) {
    Result taken = name_exists(target);
    if (taken.ok()) return exists;
    // A plain miss means the name is free. Damage or a failed transfer is passed on, because the
    // name might be there.
    return taken == FS_FAILED ? Result(FS_OK) : taken;
}

// The clusters a file claimed stay its own under its new entry at target.
void claims_follow_file(Volume& v, const EntryRef& entry, const u16* target) {
    Resolved moved;
    // A file without clusters has no claims. Otherwise the moved entry is looked up at target, and
    // its place and offset become the claims' owner. When that lookup fails, the claims stay as
    // they were.
    if (entry.first_cluster != 0 && resolve_path(target, Want::file, moved).ok() && moved.has_entry)
        claims_file_moved(v.disk, entry.first_cluster, moved.entry.place.lba[0], moved.entry.place.offset);
}

Result rename_entry(const u16* path, const u16* new_path, bool folder) {
    u8 no_entry = folder ? FS_RENAME_NO_FOLDER : FS_RENAME_NO_FILE;
    u8 exists = folder ? FS_RENAME_FOLDER_EXISTS : FS_RENAME_FILE_EXISTS;
    Resolved r;
    TRY(entry_to_move(path, folder, r));
    Volume& v = *r.volume;
    // The entry is copied because r is reused by resolve_folder below and would no longer hold it.
    const EntryRef entry = r.entry;
    u16 folder_text[FOLDER_TEXT_UNITS], target_text[FOLDER_TEXT_UNITS], new_name[FOLDER_TEXT_UNITS];
    // rename_texts derives the folder text, the full target text and the new name from the two
    // paths.
    TRY(rename_texts(path, new_path, folder_text, target_text, new_name));
    // Either kind of entry with the new name blocks it.
    TRY(target_free(target_text, exists));
    FolderRef where;
    if (Result found = resolve_folder(folder_text, r, where); !found.ok()) return missing(found, no_entry);
    // Held folders are forgotten before a folder is renamed.
    if (folder) held_folders_forget();
    TRY(v.engine->rename_entry(v, where, entry, new_name));
    // A renamed folder may lie on the current folder's path, whose text then follows it. A renamed
    // file's claims follow its entry instead.
    if (folder)
        current_folder_follow_rename(path, new_name);
    else
        claims_follow_file(v, entry, target_text);
    return FS_OK;
}

Result move_entry(const u16* path, const u16* new_path, bool folder) {
    u8 exists = folder ? FS_RENAME_FOLDER_EXISTS : FS_RENAME_FILE_EXISTS;
    Resolved r;
    TRY(entry_to_move(path, folder, r));
    Volume& v = *r.volume;
    const EntryRef entry = r.entry;
    // The new path from its root: its folder is then resolved through every
    // folder above it, which a folder moved into itself would be among.
    u16 target[FOLDER_TEXT_UNITS];
    if (!path_full(new_path, target, FOLDER_TEXT_UNITS)) return FS_PATH_TOO_LONG;
    // A move must stay on the source's volume.
    if (letter_disk_id(target[0]) != v.disk) return FS_OTHER_VOLUME;
    // A root cannot be a target, since it always exists.
    if (path_is_root(target)) return exists;
    u16* split_name;
    const u16* split_parent;
    if (!path_split(target, split_name, split_parent)) return FS_PATH_TOO_LONG;
    u16 name[FOLDER_TEXT_UNITS], parent[FOLDER_TEXT_UNITS];
    // The split name and parent are copied into buffers of their own before target is used again.
    utf16_copy(split_name, name);
    utf16_copy(split_parent, parent);
    if (!name_is_valid(name)) return FS_BAD_NAME;
    TRY(target_free(target, exists));
    Resolved into;
    FolderRef where;
    if (Result found = resolve_folder(parent, into, where); !found.ok()) return missing(found, FS_NO_PARENT);
    if (folder) {
        // A folder would move into itself when the target's folder is that folder, or when any
        // folder passed on the way there starts at its cluster. For example, moving /A to /A/B/C
        // passes /A while resolving /A/B, so it is refused.
        bool inside = !where.is_root && where.start.cluster == entry.first_cluster;
        for (u32 i = 0; i < into.passed_count; i++) inside |= into.passed[i] == entry.first_cluster;
        if (inside) return FS_INTO_ITSELF;
    }
    // A move is a rename into another folder: the same engine call, given the new folder and name.
    TRY(v.engine->rename_entry(v, where, entry, name));
    if (folder)
        current_folder_follow_move(path, target);
    else
        claims_follow_file(v, entry, target);
    return FS_OK;
}

Result replace_file(const u16* path, const u16* target_path) {
    Resolved a, b;
    if (Result found = entry_at(path, Want::file, a); !found.ok()) return missing(found, FS_RENAME_NO_FILE);
    const EntryRef source = a.entry;
    if (Result found = entry_at(target_path, Want::file, b); !found.ok()) return missing(found, FS_NO_ENTRY);
    const EntryRef& target = b.entry;
    // Both entries must lie on one volume.
    if (a.volume != b.volume) return FS_FAILED;
    Volume& v = *a.volume;
    // A file replacing itself, found at the same sector and offset, needs no change.
    if (source.place.lba[0] == target.place.lba[0] && source.place.offset == target.place.offset) return FS_OK;
    // Either file being open on any handle blocks the replace.
    if (entry_open_elsewhere(v.disk, source, NO_HANDLE) || entry_open_elsewhere(v.disk, target, NO_HANDLE))
        return FS_RENAME_FILE_OPEN;
    TRY(v.engine->replace_entry(v, source, target));
    // The clusters the source claimed are the target entry's now.
    if (source.first_cluster != 0)
        claims_file_moved(v.disk, source.first_cluster, target.place.lba[0], target.place.offset);
    return FS_OK;
}

Result change_folder(const u16* path, u8 up) {
    u16 text[FOLDER_TEXT_UNITS];
    Resolved r;
    FolderRef folder;
    if (up) {
        // The root has no folder above it.
        if (current_folder_ref().is_root) return FS_AT_ROOT;
        utf16_copy(current_folder_text(), text);
        // The current folder is resolved first, so a current folder that is gone makes the move up
        // fail. Then its last name is dropped and the parent is resolved.
        if (Result found = resolve_path(text, Want::folder, r); !found.ok()) return missing(found, FS_FAILED);
        path_drop_last(text, nullptr);
        if (Result found = resolve_folder(text, r, folder); !found.ok()) return missing(found, FS_FAILED);
    } else {
        // Going into a named folder, a plain miss becomes FS_NO_FOLDER.
        if (Result found = resolve_folder(path, r, folder); !found.ok()) return missing(found, FS_NO_FOLDER);
        // Paths are kept as the caller wrote them; later lookups upper-case them.
        if (!path_full(path, text, FOLDER_TEXT_UNITS)) return FS_NO_FOLDER;
    }
    // Text, disk and folder reference are set together, from one resolution.
    current_folder_set(text, r.volume->disk, folder);
    return FS_OK;
}

// The 32-bit record of an entry's details: FS_OK, or FS_TOO_LARGE for a
// size that 32 bits do not hold (the record then says 0).
u8 info_of(const FsEntryDetails& d, EntryInfo* info) {
    *info = EntryInfo{};
    info->create_year = d.created.year;
    info->create_month = d.created.month;
    info->create_day = d.created.day;
    info->create_hour = d.created.hour;
    info->create_minute = d.created.minute;
    info->create_second = d.created.second;
    info->modify_year = d.modified.year;
    info->modify_month = d.modified.month;
    info->modify_day = d.modified.day;
    info->modify_hour = d.modified.hour;
    info->modify_minute = d.modified.minute;
    info->modify_second = d.modified.second;
    info->access_year = d.accessed.year;
    info->access_month = d.accessed.month;
    info->access_day = d.accessed.day;
    info->attr = d.attr;
    // Every other field is filled before the size test. So a record returned with FS_TOO_LARGE, as
    // for a 5 GiB file, still carries dates and attributes, with size 0.
    if (d.size > 0xFFFFFFFFu) return FS_TOO_LARGE;
    info->size = (u32)d.size;
    return FS_OK;
}

// Hands a record of details to a caller: the bytes its struct_size names.
void details_out(const FsEntryDetails& full, FsEntryDetails* out) {
    // Only the bytes the caller's record has are written, so a caller built with a smaller record
    // gets just the fields it knows. Its own struct_size is restored after the copy.
    u32 size = out->struct_size;
    size_t n = size < sizeof full ? size : sizeof full;
    memcpy(out, &full, n);
    out->struct_size = size;
}

// The full record, for the engines to fill.
FsEntryDetails details_record() {
    // struct_size is set to this library's size so the engines may fill every field.
    FsEntryDetails d{};
    d.struct_size = sizeof d;
    return d;
}

}  // namespace

extern "C" {

static uint8_t format_unchecked(uint8_t letter, uint8_t kind, uint32_t capacity) {
    u8 d = letter_disk_id(letter);
    if (d >= MAX_DISKS) return FS_NO_VOLUME;
    if (kind > FS_KIND_FAT12) return FS_OK;
    // A read-only medium is refused before any sector is read or written.
    if (disk_is_read_only(d)) return FS_READ_ONLY;
    u8 probe[SECTOR_BYTES];
    if (!disk_read(probe, 0, d, 1).ok()) return FS_OK;
    // A volume larger than its medium is refused by every other implementation.
    if ((u64)capacity > disk_sector_count(d)) return FS_BAD_CAPACITY;
    // Folder indexes, claims and the disk's mark are dropped before writing, since they describe
    // what the format replaces.
    folder_index_reset();
    claims_reset();
    volume_forget_mark(d);
    if (kind == FS_KIND_EXFAT) return exfat_format(capacity, d);
    return fat_format(capacity, d, kind);
}

static uint8_t create_file_unchecked(const uint16_t* path) {
    u8 d, r = check_change_operation(path, d);
    if (r != FS_OK) return r;
    // 0x20 is the FAT archive attribute, which a new file gets.
    return finished(d, create_entry(path, 0x20));
}

static uint8_t make_folder_unchecked(const uint16_t* path) {
    u8 d, r = check_change_operation(path, d);
    if (r != FS_OK) return r;
    return finished(d, create_entry(path, 0x10));
}

static uint8_t open_unchecked(const uint16_t* path) {
    u8 d, r = check_path_operation(path, d);
    // Any refusal other than an over-long path reads as FS_FAILED.
    if (r != FS_OK) return r == FS_PATH_TOO_LONG ? r : (u8)FS_FAILED;
    Resolved found;
    if (Result r = entry_at(path, Want::file, found); !r.ok()) return missing(r, FS_FAILED);
    // On success, file_open's result is the new handle.
    return file_open(*found.volume, found.entry);
}

static uint32_t read_unchecked(FileHandle handle, void* destination, uint32_t length) {
    // A closed handle or a null destination returns FS_HANDLE_NOT_OPEN in place of a byte count.
    if (!open_handle(handle) || destination == nullptr) return FS_HANDLE_NOT_OPEN;
    return file_read(handle, destination, length);
}

static uint32_t write_unchecked(FileHandle handle, const void* source, uint32_t length) {
    if (!open_handle(handle) || source == nullptr) return FS_HANDLE_NOT_OPEN;
    u8 d = open_files[handle].disk;
    // A volume that refuses change turns the write's result into FS_NO_ROOM.
    if (check_volume_change(d) != FS_OK) return FS_NO_ROOM;
    u32 r = file_write(handle, source, length);
    // The volume is finished after the write, but the byte count is returned, not finish's code.
    finished(d, FS_OK);
    return r;
}

static uint8_t seek_unchecked(FileHandle handle, int64_t offset, uint8_t whence) {
    if (!open_handle(handle)) return FS_FAILED;
    u8 d = open_files[handle].disk;
    return finished(d, file_seek(handle, offset, whence));
}

static uint8_t close_unchecked(FileHandle handle) {
    if (!open_handle(handle)) return FS_NOT_OPEN;
    u8 d = open_files[handle].disk;
    return finished(d, file_close(handle));
}

static uint8_t release_unchecked(FileHandle handle) {
    if (!open_handle(handle)) return FS_NOT_OPEN;
    u8 d = open_files[handle].disk;
    return finished(d, file_release(handle));
}

static uint8_t truncate_unchecked(FileHandle handle, uint64_t length) {
    if (!open_handle(handle)) return FS_NOT_OPEN;
    u8 d = open_files[handle].disk;
    if (u8 r = check_volume_change(d); r != FS_OK) return r;
    return finished(d, file_truncate(handle, length));
}

static uint8_t set_times_unchecked(const uint16_t* path, uint8_t file_flag, int64_t modified, uint32_t nanoseconds) {
    u8 d, r = check_change_operation(path, d);
    // An unknown letter or an empty path reads as no such entry.
    if (r == FS_NO_VOLUME || r == FS_FAILED) return FS_NO_ENTRY;
    if (r != FS_OK) return r;
    Resolved found;
    if (Result r = entry_at(path, file_flag ? Want::file : Want::folder, found); !r.ok()) return missing(r, FS_NO_ENTRY);
    // Nanoseconds are clamped below one second, so 1,500,000,000 becomes 999,999,999.
    if (nanoseconds > 999999999u) nanoseconds = 999999999u;
    return engine(d).set_times(*found.volume, found.entry, modified, nanoseconds);
}

static uint8_t set_attributes_unchecked(const uint16_t* path, uint8_t file_flag, uint8_t attributes) {
    u8 d, r = check_change_operation(path, d);
    if (r == FS_NO_VOLUME || r == FS_FAILED) return FS_NO_ENTRY;
    if (r != FS_OK) return r;
    Resolved found;
    if (Result r = entry_at(path, file_flag ? Want::file : Want::folder, found); !r.ok()) return missing(r, FS_NO_ENTRY);
    return engine(d).set_attributes(*found.volume, found.entry, attributes);
}

static uint8_t delete_file_unchecked(const uint16_t* path) {
    u8 d, r = check_change_operation(path, d);
    if (r != FS_OK) return r;
    return finished(d, delete_entry(path, false));
}

static uint8_t delete_folder_unchecked(const uint16_t* path) {
    u8 d, r = check_change_operation(path, d);
    if (r != FS_OK) return r;
    return finished(d, delete_entry(path, true));
}

// Renames check the first path and the path the rename would produce.
static u8 check_rename(const u16* path, const u16* new_path, u8& d) {
    u8 r = check_change_operation(path, d);
    if (r != FS_OK) return r;
    if (new_path == nullptr || new_path[0] == 0) return FS_FAILED;
    // The target buffer holds two folder texts, so the combined path can be built whole and then
    // measured by check_path.
    u16 target[FOLDER_TEXT_UNITS * 2];
    if (!rename_target(target, path, new_path, FOLDER_TEXT_UNITS * 2)) return FS_PATH_TOO_LONG;
    if (check_path(target) != 0) return FS_PATH_TOO_LONG;
    return FS_OK;
}

static uint8_t rename_file_unchecked(const uint16_t* path, const uint16_t* new_path) {
    u8 d, r = check_rename(path, new_path, d);
    if (r != FS_OK) return r;
    return finished(d, rename_entry(path, new_path, false));
}

static uint8_t rename_folder_unchecked(const uint16_t* path, const uint16_t* new_path) {
    u8 d, r = check_rename(path, new_path, d);
    if (r != FS_OK) return r;
    return finished(d, rename_entry(path, new_path, true));
}

static uint8_t move_unchecked(const uint16_t* path, uint8_t file_flag, const uint16_t* new_path) {
    u8 d, r = check_change_operation(path, d);
    if (r != FS_OK) return r;
    if (new_path == nullptr || new_path[0] == 0) return FS_BAD_NAME;
    u8 to;
    // The letter of new_path must be the source's. A file_flag of 0 moves a folder.
    path_disk_id(new_path, &to);
    if (to != d) return FS_OTHER_VOLUME;
    if (check_path(new_path) != 0) return FS_PATH_TOO_LONG;
    return finished(d, move_entry(path, new_path, file_flag == 0));
}

static uint8_t replace_file_unchecked(const uint16_t* path, const uint16_t* target) {
    u8 d, r = check_path_operation(path, d);
    if (r != FS_OK) return r;
    u8 e;
    if (target == nullptr || target[0] == 0) return FS_NO_ENTRY;
    // A target on no mounted volume reads as no such entry, and a target on another disk fails
    // outright.
    if ((r = check_path_operation(target, e)) != FS_OK) return r == FS_NO_VOLUME ? (u8)FS_NO_ENTRY : r;
    if (e != d) return FS_FAILED;
    // The change begins only after both paths have been checked.
    if ((r = check_volume_change(d)) != FS_OK) return r;
    return finished(d, replace_file(path, target));
}

static uint8_t change_folder_unchecked(const uint16_t* path, uint8_t up) {
    u8 d;
    if (up) {
        // Going up works on the current folder's disk, and path is not looked at.
        path_disk_id(current_folder_text(), &d);
        if (!volume_is_mounted(d)) return FS_NO_VOLUME;
    } else {
        u8 r = check_path_operation(path, d);
        if (r != FS_OK) return r;
    }
    return change_folder(path, up);
}

static uint8_t list_current_unchecked(uint16_t* name, uint8_t first, FsEntryDetails* info) {
    u8 d;
    path_disk_id(current_folder_text(), &d);
    // Listing needs the current folder's volume mounted and both outputs present.
    if (!volume_is_mounted(d) || name == nullptr || info == nullptr) return FS_FAILED;
    return list_current(name, first, info);
}

static uint8_t read_dir_unchecked(uint8_t disk_id, uint16_t* name, uint8_t first, uint8_t* attr) {
    if (!volume_is_mounted(disk_id) || name == nullptr || attr == nullptr) return FS_FAILED;
    return walk_volume(disk_id, name, first, attr);
}

static uint8_t find_unchecked(const uint16_t* name, uint8_t mode, uint16_t* path) {
    u8 d;
    // A null or empty name, or an unmounted letter, is simply not found.
    if (name == nullptr || name[0] == 0 || path == nullptr) return FS_NOT_FOUND;
    path_disk_id(name, &d);
    if (!volume_is_mounted(d)) return FS_NOT_FOUND;
    return find_file(name, mode, path);
}

static uint8_t file_info_unchecked(const uint16_t* path, uint8_t file_flag, FsEntryDetails* info) {
    u8 d, r = check_path_operation(path, d);
    // Every refusal other than an over-long path reads as no such entry.
    if (r != FS_OK) return r == FS_PATH_TOO_LONG ? r : (u8)FS_NO_ENTRY;
    if (info == nullptr) return FS_NO_ENTRY;
    Resolved found;
    if (Result r = entry_at(path, file_flag ? Want::file : Want::folder, found); !r.ok()) return missing(r, FS_NO_ENTRY);
    // A file's size is asked for with file_flag 1 only; FAT reports 0 for any other flag.
    engine(d).entry_info(*found.volume, found.entry, file_flag == 1 ? InfoFor::file : InfoFor::folder, info);
    return FS_OK;
}

static uint8_t volume_info_unchecked(uint8_t letter, uint32_t* capacity, uint32_t* free_sectors) {
    if (capacity == nullptr || free_sectors == nullptr) return FS_FAILED;
    u8 d = letter_disk_id(letter);
    if (!volume_is_mounted(d)) return FS_FAILED;
    Volume& v = volume_of(d);
    u32 free_clusters = 0;
    // Free sectors are free clusters times sectors per cluster, so 1,000 free clusters of 8
    // sectors give 8,000. When the engine cannot count, both outputs are zeroed.
    if (!v.engine->count_free(v, free_clusters).ok()) {
        *capacity = 0;
        *free_sectors = 0;
        return FS_FAILED;
    }
    *capacity = v.layout.total_sectors;
    *free_sectors = free_clusters * v.layout.sectors_per_cluster;
    return FS_OK;
}

static uint8_t volume_layout_unchecked(uint8_t letter, uint8_t* kind, uint32_t* cluster_sectors, uint32_t* clusters) {
    if (kind == nullptr || cluster_sectors == nullptr || clusters == nullptr) return FS_FAILED;
    u8 d = letter_disk_id(letter);
    if (d >= MAX_DISKS) return FS_NO_VOLUME;
    const Volume& v = volume_of(d);
    // An unmounted disk below DISK_COUNT reports why its mount failed, when that is known.
    if (!volume_is_mounted(d)) return d < DISK_COUNT && v.mount_problem ? v.mount_problem : (u8)FS_NO_VOLUME;
    *kind = public_kind(v.layout.kind);
    *cluster_sectors = v.layout.sectors_per_cluster;
    *clusters = v.layout.cluster_count;
    return FS_OK;
}

}  // extern "C"

// Every operation starts with a clear transfer record and ends with a failure
// code when any sector transfer failed on the way: an operation that could
// not reach the medium is never reported as done.
u8 io_checked(u8 result) {
    // A refused write to a read-only medium outranks a failed transfer, which outranks the
    // operation's own code. For example, FS_OK with a failed read on the way becomes FS_IO_ERROR.
    if (disk_read_only_refused()) return FS_READ_ONLY;
    return disk_io_error_seen() ? (u8)FS_IO_ERROR : result;
}

u8 check_volume_change(u8 d) {
    // Read-only media, an unsound layout and a failing ownership check each refuse before
    // volume_begin_change marks the change begun.
    if (disk_is_read_only(d)) return FS_READ_ONLY;
    Volume& v = volume_of(d);
    if (!v.layout.sound) return FS_DAMAGED;
    if (Result r = ownership_check(v); !r.ok()) return r.code();
    volume_begin_change(v);
    return FS_OK;
}

uint8_t fs_format(uint8_t letter, uint8_t kind, uint32_t capacity) {
    disk_clear_io_error();
    return io_checked(format_unchecked(letter, kind, capacity));
}

uint8_t fs_create_file(const uint16_t* path) {
    // Each entry point that changes a volume calls trusted() first and clears the transfer record.
    // It ends with untrusted() only after io_checked has judged the result.
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(create_file_unchecked(path)));
}

uint8_t fs_make_folder(const uint16_t* path) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(make_folder_unchecked(path)));
}

uint8_t fs_open(const uint16_t* path) {
    disk_clear_io_error();
    u8 r = open_unchecked(path);
    // A code below HANDLE_COUNT is a handle. If a transfer failed on the way, the handle is
    // released and the open fails.
    if (r < HANDLE_COUNT && disk_io_error_seen()) {
        (void)file_release(r);
        return FS_IO_ERROR;
    }
    // FS_FAILED and FS_NO_HANDLE pass as they are; other results go through io_checked.
    return r == FS_FAILED || r == FS_NO_HANDLE ? r : io_checked(r);
}

uint32_t fs_read(FileHandle handle, void* destination, uint32_t length) {
    disk_clear_io_error();
    u32 r = read_unchecked(handle, destination, length);
    // Any failed transfer replaces the byte count with FS_READ_FAILED.
    return disk_io_error_seen() ? (u32)FS_READ_FAILED : r;
}

uint32_t fs_write(FileHandle handle, const void* source, uint32_t length) {
    trusted();
    disk_clear_io_error();
    u32 r = write_unchecked(handle, source, length);
    // Any failed transfer replaces the byte count with FS_NO_ROOM.
    return untrusted(disk_io_error_seen() ? (u32)FS_NO_ROOM : r);
}

uint8_t fs_seek(FileHandle handle, int32_t offset, uint8_t whence) {
    trusted();
    disk_clear_io_error();
    // The 32-bit offset widens to the 64-bit seek with its sign kept.
    return untrusted(io_checked(seek_unchecked(handle, offset, whence)));
}

uint8_t fs_seek64(FileHandle handle, int64_t offset, uint8_t whence) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(seek_unchecked(handle, offset, whence)));
}

uint8_t fs_tell64(FileHandle handle, uint64_t* position) {
    // Position and size come from the handle's record, without any disk access.
    if (!open_handle(handle) || position == nullptr) return FS_NOT_OPEN;
    *position = open_files[handle].position;
    return FS_OK;
}

uint8_t fs_size64(FileHandle handle, uint64_t* size) {
    if (!open_handle(handle) || size == nullptr) return FS_NOT_OPEN;
    *size = open_files[handle].size;
    return FS_OK;
}

uint8_t fs_close(FileHandle handle) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(close_unchecked(handle)));
}

uint8_t fs_release(FileHandle handle) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(release_unchecked(handle)));
}

uint8_t fs_truncate(FileHandle handle, uint32_t length) {
    trusted();
    disk_clear_io_error();
    // The 32-bit length widens to the 64-bit truncate.
    return untrusted(io_checked(truncate_unchecked(handle, length)));
}

uint8_t fs_truncate64(FileHandle handle, uint64_t length) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(truncate_unchecked(handle, length)));
}

uint8_t fs_set_times(const uint16_t* path, uint8_t file_flag, int64_t modified) {
    trusted();
    disk_clear_io_error();
    // Without a nanoseconds argument, the time is set with 0.
    return untrusted(io_checked(set_times_unchecked(path, file_flag, modified, 0)));
}

uint8_t fs_set_times_ns(const uint16_t* path, uint8_t file_flag, int64_t modified, uint32_t nanoseconds) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(set_times_unchecked(path, file_flag, modified, nanoseconds)));
}

uint8_t fs_set_attributes(const uint16_t* path, uint8_t file_flag, uint8_t attributes) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(set_attributes_unchecked(path, file_flag, attributes)));
}

uint8_t fs_delete_file(const uint16_t* path) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(delete_file_unchecked(path)));
}

uint8_t fs_delete_folder(const uint16_t* path) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(delete_folder_unchecked(path)));
}

uint8_t fs_rename_file(const uint16_t* path, const uint16_t* new_path) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(rename_file_unchecked(path, new_path)));
}

uint8_t fs_rename_folder(const uint16_t* path, const uint16_t* new_path) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(rename_folder_unchecked(path, new_path)));
}

uint8_t fs_move(const uint16_t* path, uint8_t file_flag, const uint16_t* new_path) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(move_unchecked(path, file_flag, new_path)));
}

uint8_t fs_replace_file(const uint16_t* path, const uint16_t* target) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(replace_file_unchecked(path, target)));
}

uint8_t fs_change_folder(const uint16_t* path, uint8_t up) {
    disk_clear_io_error();
    return io_checked(change_folder_unchecked(path, up));
}

uint8_t fs_list_current(uint16_t* name, uint8_t first, EntryInfo* info) {
    disk_clear_io_error();
    if (info == nullptr) return FS_FAILED;
    FsEntryDetails d = details_record();
    u8 r = io_checked(list_current_unchecked(name, first, &d));
    // A name too long or a damaged entry still yields a record worth filling; any other failure
    // returns before it is read.
    if (r != FS_OK && r != FS_PATH_TOO_LONG && r != FS_DAMAGED) return r;
    // info_of may give FS_TOO_LARGE, but that code is returned only when the listing itself
    // succeeded. For example, a listed 5 GiB file returns FS_TOO_LARGE with its name and dates.
    u8 sized = info_of(d, info);
    // An entry too long to name and too large to size: the name is the
    // first thing a caller cannot do without.
    return r == FS_OK ? sized : r;
}

uint8_t fs_list_current_details(uint16_t* name, uint8_t first, FsEntryDetails* details) {
    disk_clear_io_error();
    if (details == nullptr) return FS_FAILED;
    FsEntryDetails d = details_record();
    u8 r = io_checked(list_current_unchecked(name, first, &d));
    // The caller's record is written for the same three results as in fs_list_current.
    if (r == FS_OK || r == FS_PATH_TOO_LONG || r == FS_DAMAGED) details_out(d, details);
    return r;
}

uint8_t fs_read_dir(uint8_t disk_id, uint16_t* name, uint8_t first, uint8_t* attr) {
    disk_clear_io_error();
    return io_checked(read_dir_unchecked(disk_id, name, first, attr));
}

uint8_t fs_find(const uint16_t* name, uint8_t mode, uint16_t* path) {
    disk_clear_io_error();
    return io_checked(find_unchecked(name, mode, path));
}

uint8_t fs_file_info(const uint16_t* path, uint8_t file_flag, EntryInfo* info) {
    disk_clear_io_error();
    // A null record reads as no such entry.
    if (info == nullptr) return FS_NO_ENTRY;
    FsEntryDetails d = details_record();
    u8 r = io_checked(file_info_unchecked(path, file_flag, &d));
    if (r != FS_OK) return r;
    return info_of(d, info);
}

uint8_t fs_file_details(const uint16_t* path, uint8_t file_flag, FsEntryDetails* details) {
    disk_clear_io_error();
    if (details == nullptr) return FS_NO_ENTRY;
    FsEntryDetails d = details_record();
    u8 r = io_checked(file_info_unchecked(path, file_flag, &d));
    if (r == FS_OK) details_out(d, details);
    return r;
}

uint8_t fs_volume_info(uint8_t letter, uint32_t* capacity, uint32_t* free_sectors) {
    disk_clear_io_error();
    u8 r = volume_info_unchecked(letter, capacity, free_sectors);
    // Any failed transfer zeroes both outputs and fails the call, whatever volume_info_unchecked
    // returned.
    if (disk_io_error_seen()) {
        if (capacity) *capacity = 0;
        if (free_sectors) *free_sectors = 0;
        return FS_FAILED;
    }
    return r;
}

uint8_t fs_volume_dirty(uint8_t letter, uint8_t* found_dirty) {
    if (found_dirty == nullptr) return FS_FAILED;
    *found_dirty = 0;
    // Only a mounted volume has a flag to report. It is read from the volume's allocation state,
    // without any disk access.
    u8 d = letter_disk_id(letter);
    if (!volume_is_mounted(d)) return FS_NO_VOLUME;
    *found_dirty = volume_of(d).alloc.found_dirty;
    return FS_OK;
}

uint8_t fs_sync(uint8_t letter) {
    disk_clear_io_error();
    u8 d = letter_disk_id(letter);
    if (!volume_is_mounted(d)) return FS_NO_VOLUME;
    Volume& v = volume_of(d);
    // The engine finishes its structures and the volume settles before the disk is synced, so the
    // sync carries what both wrote.
    v.engine->finish(v);
    volume_settle(d);
    disk_sync(d);
    return io_checked(FS_OK);
}

uint8_t fs_volume_layout(uint8_t letter, uint8_t* kind, uint32_t* cluster_sectors, uint32_t* clusters) {
    disk_clear_io_error();
    return io_checked(volume_layout_unchecked(letter, kind, cluster_sectors, clusters));
}

extern "C" {

const char* fs_version(void) { return TRIFAT_VERSION; }

uint8_t fs_mount_all(void) {
    // After remounting, the current folder is reset and every handle is freed.
    mount_all_volumes();
    current_folder_reset();
    free_all_handles();
    return FS_OK;
}

uint8_t fs_attach(uint8_t disk_id, const char* path, uint32_t flags) {
    // A first sector and count of zero are passed as the range.
    return fs_attach_range(disk_id, path, flags, 0, 0);
}

// The flags pass through unchanged, so the two sets of values must agree; the assertion stops the
// build when they do not.
static_assert(DISK_READ_ONLY == FS_ATTACH_READ_ONLY && DISK_LOCK_SHARED == FS_ATTACH_LOCK_SHARED &&
                  DISK_LOCK_EXCLUSIVE == FS_ATTACH_LOCK_EXCLUSIVE,
              "the attach flags pass through to the disk layer as they stand");

uint8_t fs_attach_range(uint8_t disk_id, const char* path, uint32_t flags, uint64_t first_sector,
                        uint64_t sector_count) {
    Result r = disk_attach_range(disk_id, path, flags, first_sector, sector_count);
    if (r.ok()) return FS_OK;
    // Only the two lock conflicts keep their own codes; any other failure becomes FS_FAILED.
    return r == FS_LOCKED_BY_WRITER || r == FS_LOCKED_BY_READERS ? (u8)r : (u8)FS_FAILED;
}

void fs_attach_failure_text(char* out, size_t out_bytes) { plat_open_failure_text(false, out, out_bytes); }

uint8_t fs_narrow(uint8_t disk_id, uint64_t first_sector, uint64_t sector_count) {
    return disk_narrow(disk_id, first_sector, sector_count).ok() ? FS_OK : FS_FAILED;
}

uint8_t fs_detach(uint8_t disk_id) { return disk_detach(disk_id).ok() ? FS_OK : FS_FAILED; }

void fs_set_clock(int64_t epoch_seconds) { set_fixed_clock(epoch_seconds); }

void fs_use_host_clock(void) { clear_fixed_clock(); }

void fs_set_format_serial(uint32_t serial) {
    // The same serial is given to both kinds' formatting.
    fat_set_format_serial(serial);
    exfat_set_format_serial(serial);
}

void fs_set_message_output(FsMessageOutput output) { set_library_output(output); }

uint8_t fs_volume_label(uint8_t letter, uint16_t* label, uint32_t* serial) {
    if (label == nullptr || serial == nullptr) return FS_FAILED;
    // Both outputs are cleared before any test, so every failure leaves them empty.
    label[0] = 0;
    *serial = 0;
    disk_clear_io_error();
    u8 d = letter_disk_id(letter);
    if (!volume_is_mounted(d)) return FS_NO_VOLUME;
    u8 r = engine(d).volume_label(volume_of(d), label, serial);
    // A failed transfer clears them again and overrides the engine's result.
    if (disk_io_error_seen()) {
        label[0] = 0;
        *serial = 0;
        return FS_IO_ERROR;
    }
    return r;
}

uint8_t fs_set_oem_codepage(uint16_t codepage) { return oem_set_codepage(codepage) ? FS_OK : FS_FAILED; }

uint16_t fs_oem_codepage(void) { return oem_codepage(); }

uint64_t fs_medium_sectors(uint8_t disk_id) { return disk_sector_count(disk_id); }

uint8_t fs_read_sectors(uint8_t disk_id, uint64_t first, uint32_t count, void* buffer) {
    if (buffer == nullptr || disk_id >= MAX_DISKS) return FS_FAILED;
    // first must fit in 32 bits, and first plus count must not pass 0xFFFFFFFF. For example, first
    // 0xFFFFFFF0 with count 0x20 is refused with FS_IO_ERROR.
    if (first > 0xFFFFFFFFull || count > 0xFFFFFFFFull - first) return FS_IO_ERROR;
    return disk_read(buffer, (u32)first, disk_id, count);
}

int32_t fs_read_partitions(uint8_t disk_id, FsPartition* out, int32_t max) {
    if (out == nullptr || max <= 0 || disk_id >= MAX_DISKS) return -1;
    DiskPartition found[128];
    // At most 128 partitions are read, fewer when max is smaller, and n of them are copied into
    // out.
    int n = disk_read_partitions(disk_id, found, max < 128 ? max : 128);
    for (int i = 0; i < n; i++) {
        FsPartition& p = out[i];
        p.index = found[i].index;
        p.first_sector = found[i].first_sector;
        p.sector_count = found[i].sector_count;
        p.mbr_type = found[i].mbr_type;
        // gpt and holds_volume become 1 or 0 in the caller's record.
        p.gpt = found[i].gpt ? 1 : 0;
        memcpy(p.type_guid, found[i].type_guid, 16);
        p.holds_volume = found[i].holds_volume ? 1 : 0;
    }
    return n;
}

void fs_set_flushing(uint8_t each_transfer, uint8_t sync_image_files) {
    disk_set_flushing(each_transfer != 0, sync_image_files != 0);
}

uint8_t fs_volume_geometry(uint8_t letter, FsVolumeGeometry* out) {
    if (out == nullptr) return FS_FAILED;
    u8 d = letter_disk_id(letter);
    // Disk ids from DISK_COUNT up have no volume record.
    if (d >= DISK_COUNT) return FS_NO_VOLUME;
    const Volume& v = volume_of(d);
    *out = FsVolumeGeometry{};
    // The volume's sector count is given even when it did not mount. The other fields then stay
    // zero, and the mount problem, if known, is returned.
    out->volume_sectors = v.layout.total_sectors;
    if (!v.mounted) return v.mount_problem ? v.mount_problem : (u8)FS_NO_VOLUME;
    out->kind = public_kind(v.layout.kind);
    out->cluster_sectors = v.layout.sectors_per_cluster;
    out->clusters = v.layout.cluster_count;
    // Only a root in a fixed region has an entry count; a root in clusters gives 0.
    out->root_entries = root_in_region(v.layout) ? v.layout.root_entry_count : 0;
    return FS_OK;
}

int32_t fs_utf8_to_utf16(const char* utf8, uint16_t* out, uint32_t out_units) {
    // A null text or output gives -1 without converting.
    if (utf8 == nullptr || out == nullptr) return -1;
    return utf8_to_utf16(utf8, out, out_units);
}

int32_t fs_utf16_to_utf8(const uint16_t* text, char* out, uint32_t out_bytes) {
    if (text == nullptr || out == nullptr) return -1;
    return utf16_to_utf8(text, out, out_bytes);
}

// A null name counts as not valid.
uint8_t fs_name_is_valid(const uint16_t* name) { return name != nullptr && name_is_valid(name) ? 1 : 0; }

uint16_t fs_upcase(uint16_t unit) { return upcase_unit(unit); }

uint8_t fs_path_fits(const uint16_t* path) { return path != nullptr && check_path(path) == 0 ? 1 : 0; }

}  // extern "C"
