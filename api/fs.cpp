// The File API: finds the volume an operation concerns, checks paths and
// handles, and hands over to the engine of the volume's kind.
#include "api/fs.h"

#include "disk/core.h"
#include "disk/folder_index.h"
#include "exfat/exfat.h"
#include "fat/fat.h"
#include "names/names.h"

namespace {

// The volume of a path: FS_OK with d set, or FS_NO_VOLUME when the letter
// names no mounted volume (checked before any table is indexed).
u8 path_volume(const u16* path, u8& d) {
    if (path == nullptr || path[0] == 0) return FS_FAILED;
    path_disk_id(path, &d);
    if (!volume_is_mounted(d)) return FS_NO_VOLUME;
    // A relative or rooted path resolves against current_folder; its letter
    // must name a mounted volume too.
    u8 folder_disk;
    path_disk_id(CORE[0].current_folder, &folder_disk);
    if (!volume_is_mounted(folder_disk)) return FS_NO_VOLUME;
    return FS_OK;
}

// Volume choice and length check shared by the path operations.
u8 check_path_operation(const u16* path, u8& d) {
    u8 r = path_volume(path, d);
    if (r != FS_OK) return r;
    if (check_path(path) != 0) return FS_PATH_TOO_LONG;
    return FS_OK;
}

// The same for operations that change the volume: a read-only medium is
// refused before anything is tried.
u8 check_change_operation(const u16* path, u8& d) {
    u8 r = check_path_operation(path, d);
    if (r == FS_OK && disk_is_read_only(d)) return FS_READ_ONLY;
    return r;
}

// Handle operations work on the handle's volume.
bool open_handle(FileHandle h) { return handle_is_open(h) && volume_is_mounted(open_files[h].disk_id); }

// For the life of an operation that changes a volume, its engine's writes
// are the ones the folder indexes follow: trusted() at its start,
// untrusted(result) at its end.
void trusted() { folder_index_trust_writes(true); }
u8 untrusted(u8 result) {
    folder_index_trust_writes(false);
    return result;
}
u32 untrusted(u32 result) {
    folder_index_trust_writes(false);
    return result;
}

// One engine's side of every operation, each with the arguments and results
// of the File API's verb.
struct Engine {
    u8 (*create_file)(const u16* path);
    u8 (*make_folder)(const u16* path);
    u8 (*open)(const u16* path);
    u32 (*read)(u8 handle, void* destination, u32 count);
    u32 (*write)(u8 handle, const void* source, u32 count);
    u8 (*seek)(u8 handle, i32 offset, u8 origin);
    u8 (*close)(u8 handle);
    u8 (*release)(u8 handle);
    u8 (*truncate)(u8 handle, u32 length);
    u8 (*set_times)(const u16* path, u8 file_flag, int64_t modified);
    u8 (*set_attributes)(const u16* path, u8 file_flag, u8 attributes);
    u8 (*delete_file)(const u16* path);
    u8 (*delete_folder)(const u16* path);
    u8 (*rename_file)(const u16* path, const u16* new_path);
    u8 (*rename_folder)(const u16* path, const u16* new_path);
    u8 (*change_folder)(const u16* path, u8 up);
    u8 (*list_current)(u16* path_out, u8 next, EntryInfo* info);
    u8 (*read_dir)(u8 volume, u16* path_out, u8 next, u8* attr_out);
    u8 (*find)(const u16* name, u8 mode, u16* path_out);
    u8 (*file_info)(const u16* path, u8 file_flag, EntryInfo* info);
    u8 (*volume_info)(u8 letter, u32* total_out, u32* free_out);
    u8 (*volume_label)(u8 disk, u16* label, u32* serial);
    // Ends an operation that may have changed the volume: brings its on-disk
    // summaries up to date (FAT32's FSInfo).
    void (*finish)();
};

const Engine FAT_ENGINE = {
    fat_create_file,   fat_make_folder,  fat_open,          fat_read,    fat_write,
    fat_seek,          fat_close,        fat_release,       fat_truncate,      fat_set_times,     fat_set_attributes,
    fat_delete_file,
    fat_delete_folder, fat_rename_file,  fat_rename_folder, fat_change_folder,
    fat_list_current,  fat_read_dir,     fat_find,          fat_file_info,
    fat_volume_info,   fat_volume_label, fat_sync_fsinfo,
};

// exFAT keeps no on-disk summary to bring up to date.
void nothing_to_finish() {}

const Engine EXFAT_ENGINE = {
    exfat_create_file,   exfat_make_folder,  exfat_open,          exfat_read,    exfat_write,
    exfat_seek,          exfat_close,        exfat_release,       exfat_truncate,      exfat_set_times,     exfat_set_attributes,
    exfat_delete_file,
    exfat_delete_folder, exfat_rename_file,  exfat_rename_folder, exfat_change_folder,
    exfat_list_current,  exfat_read_dir,     exfat_find,          exfat_file_info,
    exfat_volume_info,   exfat_volume_label, nothing_to_finish,
};

// The one place that chooses an engine: by the kind of the volume mounted on
// the disk.
const Engine& engine(u8 d) { return CORE[d].fs_type == FS_EXFAT ? EXFAT_ENGINE : FAT_ENGINE; }

// The result of an operation that may have changed the volume, once the
// engine has finished it.
u8 finished(u8 d, u8 result) {
    engine(d).finish();
    return result;
}

}  // namespace

extern "C" {

static uint8_t format_unchecked(uint8_t letter, uint8_t kind, uint32_t capacity) {
    u8 d = letter_disk_id(letter);
    if (d >= MAX_DISKS) return FS_NO_VOLUME;
    if (kind > FS_KIND_EXFAT) return FS_OK;
    if (disk_is_read_only(d)) return FS_READ_ONLY;
    u8 probe[SECTOR_BYTES];
    if (disk_read(probe, 0, d, 1) != 0) return FS_OK;
    // A volume larger than its medium is refused by every other implementation.
    if ((u64)capacity > disk_sector_count(d)) return FS_BAD_CAPACITY;
    folder_index_reset();
    if (kind == FS_KIND_EXFAT) return exfat_format(capacity, d);
    return fat_format(capacity, d, kind);
}

static uint8_t create_file_unchecked(const uint16_t* path) {
    u8 d, r = check_change_operation(path, d);
    if (r != FS_OK) return r;
    return finished(d, engine(d).create_file(path));
}

static uint8_t make_folder_unchecked(const uint16_t* path) {
    u8 d, r = check_change_operation(path, d);
    if (r != FS_OK) return r;
    return finished(d, engine(d).make_folder(path));
}

static uint8_t open_unchecked(const uint16_t* path) {
    u8 d, r = check_path_operation(path, d);
    if (r != FS_OK) return r == FS_PATH_TOO_LONG ? r : (u8)FS_FAILED;
    return engine(d).open(path);
}

static uint32_t read_unchecked(FileHandle handle, void* destination, uint32_t length) {
    if (!open_handle(handle) || destination == nullptr) return FS_HANDLE_NOT_OPEN;
    return engine(open_files[handle].disk_id).read(handle, destination, length);
}

static uint32_t write_unchecked(FileHandle handle, const void* source, uint32_t length) {
    if (!open_handle(handle) || source == nullptr) return FS_HANDLE_NOT_OPEN;
    u8 d = open_files[handle].disk_id;
    if (disk_is_read_only(d)) return FS_NO_ROOM;
    u32 r = engine(d).write(handle, source, length);
    engine(d).finish();
    return r;
}

static uint8_t seek_unchecked(FileHandle handle, int32_t offset, uint8_t whence) {
    if (!open_handle(handle)) return FS_FAILED;
    u8 d = open_files[handle].disk_id;
    return finished(d, engine(d).seek(handle, offset, whence));
}

static uint8_t close_unchecked(FileHandle handle) {
    if (!open_handle(handle)) return FS_NOT_OPEN;
    u8 d = open_files[handle].disk_id;
    return finished(d, engine(d).close(handle));
}

static uint8_t release_unchecked(FileHandle handle) {
    if (!open_handle(handle)) return FS_NOT_OPEN;
    u8 d = open_files[handle].disk_id;
    return finished(d, engine(d).release(handle));
}

static uint8_t truncate_unchecked(FileHandle handle, uint32_t length) {
    if (!open_handle(handle)) return FS_NOT_OPEN;
    u8 d = open_files[handle].disk_id;
    if (disk_is_read_only(d)) return FS_READ_ONLY;
    return finished(d, engine(d).truncate(handle, length));
}

static uint8_t set_times_unchecked(const uint16_t* path, uint8_t file_flag, int64_t modified) {
    u8 d, r = check_change_operation(path, d);
    if (r == FS_NO_VOLUME || r == FS_FAILED) return FS_NO_ENTRY;
    if (r != FS_OK) return r;
    return engine(d).set_times(path, file_flag, modified);
}

static uint8_t set_attributes_unchecked(const uint16_t* path, uint8_t file_flag, uint8_t attributes) {
    u8 d, r = check_change_operation(path, d);
    if (r == FS_NO_VOLUME || r == FS_FAILED) return FS_NO_ENTRY;
    if (r != FS_OK) return r;
    return engine(d).set_attributes(path, file_flag, attributes);
}

static uint8_t delete_file_unchecked(const uint16_t* path) {
    u8 d, r = check_change_operation(path, d);
    if (r != FS_OK) return r;
    return finished(d, engine(d).delete_file(path));
}

static uint8_t delete_folder_unchecked(const uint16_t* path) {
    u8 d, r = check_change_operation(path, d);
    if (r != FS_OK) return r;
    return finished(d, engine(d).delete_folder(path));
}

// Renames check the first path and the path the rename would produce.
static u8 check_rename(const u16* path, const u16* new_path, u8& d) {
    u8 r = check_change_operation(path, d);
    if (r != FS_OK) return r;
    if (new_path == nullptr || new_path[0] == 0) return FS_FAILED;
    u16 target[FOLDER_TEXT_UNITS * 2];
    if (!rename_target(target, path, new_path, FOLDER_TEXT_UNITS * 2)) return FS_PATH_TOO_LONG;
    if (check_path(target) != 0) return FS_PATH_TOO_LONG;
    // check_path of the target may have changed current_disk; the first path
    // names the volume.
    current_disk = d;
    return FS_OK;
}

static uint8_t rename_file_unchecked(const uint16_t* path, const uint16_t* new_path) {
    u8 d, r = check_rename(path, new_path, d);
    if (r != FS_OK) return r;
    return finished(d, engine(d).rename_file(path, new_path));
}

static uint8_t rename_folder_unchecked(const uint16_t* path, const uint16_t* new_path) {
    u8 d, r = check_rename(path, new_path, d);
    if (r != FS_OK) return r;
    return finished(d, engine(d).rename_folder(path, new_path));
}

static uint8_t change_folder_unchecked(const uint16_t* path, uint8_t up) {
    u8 d;
    if (up) {
        path_disk_id(CORE[0].current_folder, &d);
        if (!volume_is_mounted(d)) return FS_NO_VOLUME;
        current_disk = d;
    } else {
        u8 r = check_path_operation(path, d);
        if (r != FS_OK) return r;
    }
    return engine(d).change_folder(path, up);
}

static uint8_t list_current_unchecked(uint16_t* name, uint8_t first, EntryInfo* info) {
    u8 d;
    path_disk_id(CORE[0].current_folder, &d);
    if (!volume_is_mounted(d) || name == nullptr || info == nullptr) return FS_FAILED;
    return engine(d).list_current(name, first, info);
}

static uint8_t read_dir_unchecked(uint8_t disk_id, uint16_t* name, uint8_t first, uint8_t* attr) {
    if (!volume_is_mounted(disk_id) || name == nullptr || attr == nullptr) return FS_FAILED;
    return engine(disk_id).read_dir(disk_id, name, first, attr);
}

static uint8_t find_unchecked(const uint16_t* name, uint8_t mode, uint16_t* path) {
    u8 d;
    if (name == nullptr || name[0] == 0 || path == nullptr) return FS_NOT_FOUND;
    path_disk_id(name, &d);
    if (!volume_is_mounted(d)) return FS_NOT_FOUND;
    current_disk = d;
    return engine(d).find(name, mode, path);
}

static uint8_t file_info_unchecked(const uint16_t* path, uint8_t file_flag, EntryInfo* info) {
    u8 d, r = check_path_operation(path, d);
    if (r != FS_OK) return r == FS_PATH_TOO_LONG ? r : (u8)FS_NO_ENTRY;
    if (info == nullptr) return FS_NO_ENTRY;
    return engine(d).file_info(path, file_flag, info);
}

static uint8_t volume_info_unchecked(uint8_t letter, uint32_t* capacity, uint32_t* free_sectors) {
    if (capacity == nullptr || free_sectors == nullptr) return FS_FAILED;
    u8 d = letter_disk_id(letter);
    if (!volume_is_mounted(d)) return FS_FAILED;
    return engine(d).volume_info(letter, capacity, free_sectors);
}

static uint8_t volume_layout_unchecked(uint8_t letter, uint8_t* kind, uint32_t* cluster_sectors, uint32_t* clusters) {
    if (kind == nullptr || cluster_sectors == nullptr || clusters == nullptr) return FS_FAILED;
    u8 d = letter_disk_id(letter);
    if (d >= MAX_DISKS) return FS_NO_VOLUME;
    if (!volume_is_mounted(d)) return d < DISK_COUNT && CORE[d].mount_problem ? CORE[d].mount_problem : (u8)FS_NO_VOLUME;
    u8 t = CORE[d].fs_type;
    *kind = t == FS_EXFAT ? FS_KIND_EXFAT : t == FS_FAT16 ? FS_KIND_FAT16 : FS_KIND_FAT32;
    *cluster_sectors = geometry[d].sectors_per_cluster;
    *clusters = CORE[d].cluster_count;
    return FS_OK;
}

}  // extern "C"

// Every operation starts with a clear transfer record and ends with a failure
// code when any sector transfer failed on the way: an operation that could
// not reach the medium is never reported as done.
namespace {

u8 io_checked(u8 result) {
    if (disk_read_only_refused()) return FS_READ_ONLY;
    return disk_io_error_seen() ? (u8)FS_IO_ERROR : result;
}

}  // namespace

uint8_t fs_format(uint8_t letter, uint8_t kind, uint32_t capacity) {
    disk_clear_io_error();
    return io_checked(format_unchecked(letter, kind, capacity));
}

uint8_t fs_create_file(const uint16_t* path) {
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
    if (r < HANDLE_COUNT && disk_io_error_seen()) {
        free_handle(r);
        return FS_IO_ERROR;
    }
    return r == FS_FAILED || r == FS_NO_HANDLE ? r : io_checked(r);
}

uint32_t fs_read(FileHandle handle, void* destination, uint32_t length) {
    disk_clear_io_error();
    u32 r = read_unchecked(handle, destination, length);
    return disk_io_error_seen() ? (u32)FS_READ_FAILED : r;
}

uint32_t fs_write(FileHandle handle, const void* source, uint32_t length) {
    trusted();
    disk_clear_io_error();
    u32 r = write_unchecked(handle, source, length);
    return untrusted(disk_io_error_seen() ? (u32)FS_NO_ROOM : r);
}

uint8_t fs_seek(FileHandle handle, int32_t offset, uint8_t whence) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(seek_unchecked(handle, offset, whence)));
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
    return untrusted(io_checked(truncate_unchecked(handle, length)));
}

uint8_t fs_set_times(const uint16_t* path, uint8_t file_flag, int64_t modified) {
    trusted();
    disk_clear_io_error();
    return untrusted(io_checked(set_times_unchecked(path, file_flag, modified)));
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

uint8_t fs_change_folder(const uint16_t* path, uint8_t up) {
    disk_clear_io_error();
    return io_checked(change_folder_unchecked(path, up));
}

uint8_t fs_list_current(uint16_t* name, uint8_t first, EntryInfo* info) {
    disk_clear_io_error();
    return io_checked(list_current_unchecked(name, first, info));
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
    return io_checked(file_info_unchecked(path, file_flag, info));
}

uint8_t fs_volume_info(uint8_t letter, uint32_t* capacity, uint32_t* free_sectors) {
    disk_clear_io_error();
    u8 r = volume_info_unchecked(letter, capacity, free_sectors);
    if (disk_io_error_seen()) {
        if (capacity) *capacity = 0;
        if (free_sectors) *free_sectors = 0;
        return FS_FAILED;
    }
    return r;
}

uint8_t fs_volume_layout(uint8_t letter, uint8_t* kind, uint32_t* cluster_sectors, uint32_t* clusters) {
    disk_clear_io_error();
    return io_checked(volume_layout_unchecked(letter, kind, cluster_sectors, clusters));
}

extern "C" {

const char* fs_version(void) { return TRIFAT_VERSION; }

uint8_t fs_attach(uint8_t disk_id, const char* path, uint32_t flags) {
    return fs_attach_range(disk_id, path, flags, 0, 0);
}

uint8_t fs_attach_range(uint8_t disk_id, const char* path, uint32_t flags, uint64_t first_sector,
                        uint64_t sector_count) {
    u8 r = disk_attach_range(disk_id, path, flags, first_sector, sector_count);
    if (r == 0) return FS_OK;
    return r == FS_LOCKED_BY_WRITER || r == FS_LOCKED_BY_READERS ? r : (u8)FS_FAILED;
}

uint8_t fs_detach(uint8_t disk_id) { return disk_detach(disk_id) == 0 ? FS_OK : FS_FAILED; }

void fs_set_clock(int64_t epoch_seconds) { set_fixed_clock(epoch_seconds); }

void fs_use_host_clock(void) { clear_fixed_clock(); }

void fs_set_format_serial(uint32_t serial) {
    fat_set_format_serial(serial);
    exfat_set_format_serial(serial);
}

void fs_set_message_output(FsMessageOutput output) { set_library_output(output); }

uint8_t fs_volume_label(uint8_t letter, uint16_t* label, uint32_t* serial) {
    if (label == nullptr || serial == nullptr) return FS_FAILED;
    label[0] = 0;
    *serial = 0;
    disk_clear_io_error();
    u8 d = letter_disk_id(letter);
    if (!volume_is_mounted(d)) return FS_NO_VOLUME;
    u8 r = engine(d).volume_label(d, label, serial);
    if (disk_io_error_seen()) {
        label[0] = 0;
        *serial = 0;
        return FS_IO_ERROR;
    }
    return r;
}

uint8_t fs_set_oem_codepage(uint16_t codepage) { return oem_set_codepage(codepage) ? FS_OK : FS_FAILED; }

}  // extern "C"
