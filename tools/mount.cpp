// trifat mount: the volume of IMAGE as a folder of the host, through FUSE.
//
// The front end is a client of the File API like the other commands. It runs
// single-threaded. Open files are records keyed by their path: every open of
// one file shares its record, so two writers share one library handle. At
// most four library handles exist; a record whose handle was taken for
// another file opens its file again by path and goes on at its offset.
#include "tools/tool.h"

namespace tool {

namespace {

// A number of the given base, within max; false when malformed.
bool option_number(const std::string& text, unsigned base, uint64_t max, uint64_t& out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        unsigned digit = (unsigned)(c - '0');
        if (c < '0' || c > '9' || digit >= base) return false;
        v = v * base + digit;
    }
    if (v > max) return false;
    out = v;
    return true;
}

}  // namespace

bool parse_mount_options(const std::string& text, MountOptions& out, std::string& reason) {
    for (size_t start = 0; start <= text.size();) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string opt = text.substr(start, comma - start);
        start = comma + 1;
        size_t eq = opt.find('=');
        std::string name = opt.substr(0, eq), value = eq == std::string::npos ? "" : opt.substr(eq + 1);
        uint64_t n = 0;
        if (opt.empty() || opt == "rw") {
            if (opt == "rw") out.read_only = false;
        } else if (opt == "ro") {
            out.read_only = true;
        } else if (opt == "allow_other") {
            out.allow_other = true;
        } else if (opt == "default_permissions") {
            // Permissions are always checked by the kernel, as on its own
            // FAT and exFAT mounts.
        } else if ((name == "uid" || name == "gid") && eq != std::string::npos) {
            if (!option_number(value, 10, 0xFFFFFFFEull, n)) {
                reason = name + "= takes a number (not '" + value + "')";
                return false;
            }
            (name == "uid" ? out.uid : out.gid) = (int64_t)n;
        } else if ((name == "umask" || name == "fmask" || name == "dmask") && eq != std::string::npos) {
            if (!option_number(value, 8, 0777, n)) {
                reason = name + "= takes an octal mask, 0 to 777 (not '" + value + "')";
                return false;
            }
            (name == "umask" ? out.umask : name == "fmask" ? out.fmask : out.dmask) = (int32_t)n;
        } else {
            reason = "unknown mount option '" + opt +
                     "' (ro, rw, allow_other, default_permissions, uid=N, gid=N, umask=OOO, fmask=OOO, dmask=OOO)";
            return false;
        }
    }
    return true;
}

}  // namespace tool

#ifndef TRIFAT_HAVE_FUSE

namespace tool {

int cmd_mount(const Args&) { return fail("mount", "is not available in this build of trifat (it was built without FUSE)"); }

}  // namespace tool

#else

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <sys/xattr.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "tools/host.h"

namespace tool {

namespace {

constexpr uint32_t LIBRARY_HANDLES = 4;
// The largest file of each kind: FAT's 32-bit sizes, exFAT's 64-bit ones
// (kept to signed offsets).
constexpr uint64_t FAT_FILE_BYTES_MAX = 0xFFFFFFFFull;
constexpr uint64_t EXFAT_FILE_BYTES_MAX = 0x7FFFFFFFFFFFFFFFull;
constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_ARCHIVE = 0x20;

// An open file: every FUSE open of one path shares it.
struct OpenRecord {
    VolumePath path;
    uint32_t opens = 0;     // FUSE opens not yet released
    int handle = -1;        // library handle, or -1 while it has none
    uint64_t position = 0;  // the library handle's position
    uint64_t size = 0;      // the file's length as this record knows it
    bool changed = false;   // written since its times were last set
    bool gone = false;      // deleted or replaced while open
    uint64_t last_use = 0;
};

struct MountState {
    bool read_only = false;
    uint32_t uid = 0, gid = 0;  // owner of every entry
    mode_t file_mode = 0755;    // permissions of files (without the read-only attribute)
    mode_t folder_mode = 0755;  // and of folders
    uint32_t cluster_bytes = 512;
    uint64_t file_bytes_max = FAT_FILE_BYTES_MAX;
    uint64_t uses = 0;
    std::map<uint64_t, std::unique_ptr<OpenRecord>> records;  // by FUSE file handle
    uint64_t next_id = 1;
    // Counts the requests that may change what a listing shows; a listing
    // made before the last of them hands out names only.
    uint64_t changes = 0;
};

// A folder open for listing: its entries as they were when its first part
// was asked for, handed out by position, so that each request of a long
// listing goes on where the last one stopped instead of listing the folder
// again.
struct Listing {
    std::vector<Entry> entries;
    uint64_t changes = 0;  // state.changes when it was made
    bool listed = false;
    bool damaged = false;
};

MountState state;
std::map<uint64_t, std::unique_ptr<Listing>> listings;  // by FUSE folder handle

// Marks the start of a request that may change the volume.
void changing() { state.changes++; }

// Errno for a result of the File API.
int error_of(uint32_t code) {
    switch (code) {
        case FS_OK: return 0;
        case FS_FILE_EXISTS:
        case FS_FOLDER_EXISTS:
        case FS_RENAME_FILE_EXISTS:
        case FS_RENAME_FOLDER_EXISTS: return EEXIST;
        case FS_NO_PARENT:
        case FS_RENAME_NO_FILE:
        case FS_DELETE_NO_FILE:
        case FS_DELETE_NO_FOLDER:
        case FS_NO_FOLDER:
        case FS_NOT_FOUND:
        case FS_NO_ENTRY:
        case FS_RENAME_NO_FOLDER: return ENOENT;
        case FS_FOLDER_NOT_EMPTY: return ENOTEMPTY;
        case FS_BAD_NAME: return EINVAL;
        case FS_PATH_TOO_LONG: return ENAMETOOLONG;
        case FS_READ_ONLY: return EROFS;
        case FS_FOLDER_FULL:
        case FS_VOLUME_FULL:
        case FS_NO_ROOM: return ENOSPC;
        case FS_TOO_LARGE: return EFBIG;
        case FS_INTO_ITSELF: return EINVAL;
        case FS_OTHER_VOLUME: return EXDEV;
        case FS_FILE_SHARED:
        case FS_RENAME_FILE_OPEN:
        case FS_DELETE_FILE_OPEN: return EBUSY;
        case FS_NO_HANDLE: return EMFILE;
        default: return EIO;
    }
}

// A FUSE path ("/a/b") as a volume path; false for a name the volume cannot
// hold.
bool volume_path(const char* text, VolumePath& out) {
    std::string reason;
    return parse_volume_path(text, out, reason);
}

// The library text of a path: empty when it does not convert.
std::u16string library_text(const VolumePath& path) { return path.library(); }

OpenRecord* record_of(const fuse_file_info* fi) {
    if (fi == nullptr) return nullptr;
    auto it = state.records.find(fi->fh);
    return it == state.records.end() ? nullptr : it->second.get();
}

// The record of an open path; null when the path is not open.
OpenRecord* record_at(const VolumePath& path) {
    std::u16string key = name_key(path.display());
    for (auto& r : state.records)
        if (!r.second->gone && name_key(r.second->path.display()) == key) return r.second.get();
    return nullptr;
}

// Closes the record's library handle, which writes its data, size and
// clusters to the volume. The record opens its file again when it is used.
int put_down(OpenRecord& r) {
    if (r.handle < 0) return 0;
    uint8_t code = fs_close((FileHandle)r.handle);
    r.handle = -1;
    return error_of(code);
}

// Gives the record a library handle at its file, taking the one used least
// recently from another record when all four are out.
int take_up(OpenRecord& r) {
    r.last_use = ++state.uses;
    if (r.handle >= 0) return 0;
    if (r.gone) return ESTALE;
    uint32_t held = 0;
    OpenRecord* oldest = nullptr;
    for (auto& e : state.records) {
        OpenRecord* o = e.second.get();
        if (o->handle < 0) continue;
        held++;
        if (oldest == nullptr || o->last_use < oldest->last_use) oldest = o;
    }
    if (held >= LIBRARY_HANDLES && oldest) put_down(*oldest);
    std::u16string lp = library_text(r.path);
    if (lp.empty()) return EINVAL;
    uint8_t h = fs_open(lib(lp));
    if (h >= LIBRARY_HANDLES) return h == FS_FAILED ? ENOENT : error_of(h);
    r.handle = h;
    r.position = 0;
    return 0;
}

// Moves the record's handle to offset, which lies inside the file or at its
// end.
int move_to(OpenRecord& r, uint64_t offset) {
    if (r.position == offset) return 0;
    FileHandle h = (FileHandle)r.handle;
    uint8_t code = offset == r.size ? fs_seek64(h, 0, 2) : fs_seek64(h, (int64_t)offset, 0);
    if (code != FS_OK) return EIO;
    r.position = offset;
    return 0;
}

// A time stamp as the kernel takes it.
struct timespec moment_of(const FsTime& t) {
    struct timespec s;
    s.tv_sec = (time_t)t.seconds;
    s.tv_nsec = (long)t.nanoseconds;
    return s;
}

// The host's clock, to the nanosecond.
void clock_now(int64_t& seconds, uint32_t& nanoseconds) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    seconds = (int64_t)(ns / 1000000000);
    nanoseconds = (uint32_t)(ns % 1000000000);
    if (ns < 0 && nanoseconds != 0) {
        seconds--;
        nanoseconds = (uint32_t)(1000000000 + ns % 1000000000);
    }
}

void fill_stat(const Entry& e, uint64_t size, struct stat* st) {
    memset(st, 0, sizeof *st);
    // As the kernel's FAT and exFAT drivers show them: the masks' modes, the
    // read-only attribute taking a file's write bits (a folder's is not
    // shown: Windows sets it on folders it shows with a special look).
    mode_t no_write = (mode_t)~0222;
    if (e.folder) {
        st->st_mode = S_IFDIR | (state.folder_mode & (state.read_only ? no_write : 07777));
        st->st_nlink = 2;
    } else {
        bool read_only = state.read_only || (e.attr & ATTR_READ_ONLY);
        st->st_mode = S_IFREG | (state.file_mode & (read_only ? no_write : 07777));
        st->st_nlink = 1;
        st->st_size = (off_t)size;
        uint64_t cb = state.cluster_bytes;
        st->st_blocks = (blkcnt_t)((size + cb - 1) / cb * cb / 512);
    }
    // The preferred transfer: a megabyte, so that cp and its kind hand over
    // a megabyte a request rather than the 128 KiB they use by default.
    st->st_blksize = CHUNK_BYTES;
    st->st_uid = state.uid;
    st->st_gid = state.gid;
    // exFAT's times to 10 ms in the zones they were written in; FAT's local
    // times to 2 seconds, its last access as the start of its day.
    st->st_mtim = moment_of(e.info.modified);
    st->st_ctim = st->st_mtim;
    st->st_atim = moment_of(e.info.accessed);
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    VolumePath vp;
    if (!volume_path(path, vp)) return -ENOENT;
    Entry e;
    uint8_t code = FS_NO_ENTRY;
    if (look_up(vp, &e, &code) == Kind::missing) return -error_of(code);
    uint64_t size = e.size;
    // An open file's length is the record's until its handle is closed.
    OpenRecord* r = record_of(fi);
    if (r == nullptr && !e.folder) r = record_at(vp);
    if (r && !e.folder) size = r->size;
    fill_stat(e, size, st);
    return 0;
}

int op_opendir(const char*, fuse_file_info* fi) {
    uint64_t id = state.next_id++;
    listings[id] = std::make_unique<Listing>();
    fi->fh = id;
    return 0;
}

int op_releasedir(const char*, fuse_file_info* fi) {
    listings.erase(fi->fh);
    return 0;
}

// A listing goes by offsets: "." is 1, ".." 2, entry i i + 3 (the offset of
// an entry is where the next part starts); the parts after the first hand
// out what it found. When the kernel asks for
// them, each entry's attributes come with its name (what getattr would
// give), so that ls -l, find -ls and a copy of the tree do not look every
// entry up once more; once the volume has changed since the listing was
// made, only names go out and the kernel looks the entries up itself.
int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
               fuse_readdir_flags flags) {
    auto it = listings.find(fi->fh);
    if (it == listings.end()) return -EBADF;
    Listing& l = *it->second;
    // The first part lists the folder, as does a part asked for from its
    // start again (rewinddir) or from a place a listing of its own gave.
    if (offset == 0 || !l.listed) {
        VolumePath vp;
        if (!volume_path(path, vp)) return -ENOENT;
        std::vector<Skipped> skipped;
        uint8_t code = FS_OK;
        if (!list_folder(vp, l.entries, skipped, code))
            return -error_of(code == FS_NO_FOLDER ? (uint8_t)FS_NO_ENTRY : code);
        l.changes = state.changes;
        l.listed = true;
        // A folder the volume holds damaged fails its listing, so that no
        // copy of it passes for whole.
        l.damaged = false;
        for (const Skipped& s : skipped)
            if (s.why.compare(0, 21, "the volume is damaged") == 0) l.damaged = true;
    }
    if (l.damaged) return -EIO;
    bool plus = (flags & FUSE_READDIR_PLUS) != 0 && l.changes == state.changes;
    uint64_t n = (uint64_t)offset;
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_mode = S_IFDIR;
    for (; n < 2; n++)
        if (filler(buf, n == 0 ? "." : "..", &st, (off_t)(n + 1), (fuse_fill_dir_flags)0)) return 0;
    for (; n - 2 < l.entries.size(); n++) {
        const Entry& e = l.entries[n - 2];
        if (plus) {
            uint64_t size = e.size;
            if (!e.folder && !state.records.empty())
                if (OpenRecord* r = record_at(e.path)) size = r->size;
            fill_stat(e, size, &st);
        } else {
            memset(&st, 0, sizeof st);
            st.st_mode = e.folder ? S_IFDIR : S_IFREG;
        }
        if (filler(buf, e.name.c_str(), &st, (off_t)(n + 1), plus ? FUSE_FILL_DIR_PLUS : (fuse_fill_dir_flags)0))
            break;
    }
    return 0;
}

// A new entry's name: EINVAL for one the volume cannot hold.
int check_new(const VolumePath& vp) {
    std::string reason;
    if (vp.is_root() || !check_entry_name(vp.name(), reason)) return EINVAL;
    if (!path_reachable(vp)) return ENAMETOOLONG;
    return 0;
}

// Opens a record of the file at vp (new: a file just made, known empty).
int open_record(const VolumePath& vp, fuse_file_info* fi, bool made = false) {
    OpenRecord* r = record_at(vp);
    uint64_t id = 0;
    if (r) {
        for (auto& e : state.records)
            if (e.second.get() == r) id = e.first;
    } else {
        Entry e{};
        if (!made) {
            uint8_t code = FS_NO_ENTRY;
            Kind k = look_up(vp, &e, &code);
            if (k == Kind::missing) return error_of(code);
            if (k == Kind::folder) return EISDIR;
        }
        auto rec = std::make_unique<OpenRecord>();
        rec->path = vp;
        rec->size = e.size;
        id = state.next_id++;
        r = rec.get();
        state.records[id] = std::move(rec);
    }
    r->opens++;
    fi->fh = id;
    return 0;
}

// Drops a record once no open of it is left.
int release_record(uint64_t id) {
    auto it = state.records.find(id);
    if (it == state.records.end()) return 0;
    OpenRecord& r = *it->second;
    if (r.opens > 0) r.opens--;
    if (r.opens > 0) return 0;
    int err = put_down(r);
    state.records.erase(it);
    return err;
}

int set_length(OpenRecord& r, uint64_t length) {
    if (length > state.file_bytes_max) return EFBIG;
    int err = take_up(r);
    if (err) return err;
    uint8_t code = fs_truncate64((FileHandle)r.handle, length);
    if (code != FS_OK) return error_of(code);
    r.size = length;
    if (r.position > r.size) r.position = r.size;
    r.changed = true;
    return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
    VolumePath vp;
    if (!volume_path(path, vp)) return -ENOENT;
    bool writes = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC);
    if (writes && state.read_only) return -EROFS;
    if (writes) changing();
    // Closing a file opened only for reading writes nothing: the kernel
    // need not ask.
    fi->noflush = !writes;
    if (writes) {
        Entry e;
        if (look_up(vp, &e) == Kind::file && (e.attr & ATTR_READ_ONLY)) return -EACCES;
    }
    int err = open_record(vp, fi);
    if (err) return -err;
    if (fi->flags & O_TRUNC) {
        OpenRecord* r = record_of(fi);
        if (r->size != 0 && (err = set_length(*r, 0)) != 0) {
            release_record(fi->fh);
            return -err;
        }
    }
    return 0;
}

int op_create(const char* path, mode_t, fuse_file_info* fi) {
    changing();
    if (state.read_only) return -EROFS;
    VolumePath vp;
    if (!volume_path(path, vp)) return -EINVAL;
    if (int err = check_new(vp)) return -err;
    // A file and a folder of one name cannot both be shown.
    Kind k = look_up(vp);
    if (k == Kind::folder) return -EISDIR;
    if (k == Kind::missing) {
        uint8_t code = fs_create_file(lib(library_text(vp)));
        if (code == FS_FAILED) return -ENOSPC;
        if (code != FS_OK) return -error_of(code);
    }
    int err = open_record(vp, fi, k == Kind::missing);
    if (err) return -err;
    OpenRecord* r = record_of(fi);
    if (k == Kind::file && r->size != 0 && (err = set_length(*r, 0)) != 0) {
        release_record(fi->fh);
        return -err;
    }
    return 0;
}

int op_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    OpenRecord* r = record_of(fi);
    if (r == nullptr) return -EBADF;
    if ((uint64_t)offset >= r->size) return 0;
    if (size > r->size - (uint64_t)offset) size = (size_t)(r->size - (uint64_t)offset);
    if (int err = take_up(*r)) return -err;
    if (int err = move_to(*r, (uint64_t)offset)) return -err;
    size_t done = 0;
    while (done < size) {
        // Counts of 65,533 to 65,535 would read as result codes.
        uint32_t n = (uint32_t)(size - done < CHUNK_BYTES ? size - done : CHUNK_BYTES);
        if (n >= FS_SHARED_OR_EMPTY && n <= FS_HANDLE_NOT_OPEN) n = FS_SHARED_OR_EMPTY - 1;
        uint32_t got = fs_read((FileHandle)r->handle, buf + done, n);
        if (got >= FS_SHARED_OR_EMPTY && got <= FS_HANDLE_NOT_OPEN) return done ? (int)done : -EIO;
        r->position += got;
        done += got;
        if (got < n) break;
    }
    return (int)done;
}

int op_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    changing();
    OpenRecord* r = record_of(fi);
    if (r == nullptr) return -EBADF;
    if (state.read_only) return -EROFS;
    if ((uint64_t)offset + size > state.file_bytes_max) return -EFBIG;
    if (size == 0) return 0;
    if (int err = take_up(*r)) return -err;
    // A write past the end first fills the gap with zeros.
    if ((uint64_t)offset > r->size)
        if (int err = set_length(*r, (uint64_t)offset)) return -err;
    if (int err = move_to(*r, (uint64_t)offset)) return -err;
    size_t done = 0;
    // A write takes all its bytes or none: near a full volume the rest goes
    // a cluster at a time, so the file takes what room there is.
    size_t piece = CHUNK_BYTES;
    while (done < size) {
        uint32_t n = (uint32_t)(size - done < piece ? size - done : piece);
        if (n >= FS_SHARED_OR_EMPTY && n <= FS_HANDLE_NOT_OPEN) n = FS_SHARED_OR_EMPTY - 1;
        uint32_t put = fs_write((FileHandle)r->handle, buf + done, n);
        if (put == FS_NO_ROOM && piece > state.cluster_bytes) {
            piece = state.cluster_bytes;
            continue;
        }
        if (put != n) {
            if (done) break;
            return put == FS_NO_ROOM ? -ENOSPC : -EIO;
        }
        r->position += n;
        if (r->position > r->size) r->size = r->position;
        done += n;
    }
    r->changed = true;
    return (int)done;
}

// The times of a file written through a record: the library keeps what it
// stamped, FAT's engine nothing; a written file shows the moment it was
// written, as on any other file system.
int stamp_written(OpenRecord& r) {
    if (!r.changed || r.gone) return 0;
    r.changed = false;
    std::u16string lp = library_text(r.path);
    if (lp.empty()) return 0;
    int64_t seconds;
    uint32_t nanoseconds;
    clock_now(seconds, nanoseconds);
    return error_of(fs_set_times_ns(lib(lp), 1, seconds, nanoseconds));
}

// close(2) of one descriptor: what was written reaches the volume whole.
int op_flush(const char*, fuse_file_info* fi) {
    changing();
    OpenRecord* r = record_of(fi);
    if (r == nullptr) return 0;
    int err = put_down(*r);
    if (!err) err = stamp_written(*r);
    return -err;
}

// fsync(2): the file's data, size and clusters reach the volume, and the
// volume its medium (marked clean again when nothing else is left open
// with changes).
int op_fsync(const char* path, int, fuse_file_info* fi) {
    int err = -op_flush(path, fi);
    if (err) return -err;
    return -error_of(fs_sync('C'));
}

int op_release(const char*, fuse_file_info* fi) {
    changing();
    OpenRecord* r = record_of(fi);
    int err = 0;
    if (r && r->opens == 1) {
        err = put_down(*r);
        if (!err) err = stamp_written(*r);
    }
    int last = release_record(fi->fh);
    return -(err ? err : last);
}

int op_truncate(const char* path, off_t length, fuse_file_info* fi) {
    changing();
    if (state.read_only) return -EROFS;
    if ((uint64_t)length > state.file_bytes_max) return -EFBIG;
    OpenRecord* r = record_of(fi);
    if (r) return -set_length(*r, (uint64_t)length);
    VolumePath vp;
    if (!volume_path(path, vp)) return -ENOENT;
    Entry e;
    if (look_up(vp, &e) == Kind::file && (e.attr & ATTR_READ_ONLY)) return -EACCES;
    fuse_file_info own{};
    own.flags = O_WRONLY;
    if (int err = open_record(vp, &own)) return -err;
    r = record_of(&own);
    int err = set_length(*r, (uint64_t)length);
    if (!err) err = put_down(*r);
    if (!err) err = stamp_written(*r);
    release_record(own.fh);
    return -err;
}

int op_mkdir(const char* path, mode_t) {
    changing();
    if (state.read_only) return -EROFS;
    VolumePath vp;
    if (!volume_path(path, vp)) return -EINVAL;
    if (int err = check_new(vp)) return -err;
    if (look_up(vp) != Kind::missing) return -EEXIST;
    uint8_t code = fs_make_folder(lib(library_text(vp)));
    if (code == FS_FAILED) return -ENOSPC;
    return -error_of(code);
}

// Listings leave the library's current folder where they listed; a folder
// that is removed or renamed must not be it.
void to_root() {
    static const std::u16string root = u"C:\\";
    fs_change_folder(lib(root), 0);
}

// A record whose file goes away: its handle is put down first (the library
// deletes and renames no open file), and it serves nothing after.
void forget_open(const VolumePath& vp) {
    if (OpenRecord* r = record_at(vp)) {
        put_down(*r);
        r->gone = true;
    }
}

int op_unlink(const char* path) {
    changing();
    if (state.read_only) return -EROFS;
    VolumePath vp;
    if (!volume_path(path, vp)) return -ENOENT;
    forget_open(vp);
    return -error_of(fs_delete_file(lib(library_text(vp))));
}

int op_rmdir(const char* path) {
    changing();
    if (state.read_only) return -EROFS;
    VolumePath vp;
    if (!volume_path(path, vp)) return -ENOENT;
    if (vp.is_root()) return -EBUSY;
    to_root();
    return -error_of(fs_delete_folder(lib(library_text(vp))));
}

// True when path lies inside folder (below it, not the folder itself);
// names compare without case.
bool below(const VolumePath& path, const VolumePath& folder) {
    std::u16string p = name_key(path.display()), f = name_key(folder.display());
    if (folder.is_root()) return !path.is_root();
    return p.size() > f.size() + 1 && p.compare(0, f.size(), f) == 0 && p[f.size()] == u'/';
}

int op_rename(const char* from, const char* to, unsigned int flags) {
    changing();
    if (state.read_only) return -EROFS;
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    VolumePath src, dst;
    if (!volume_path(from, src) || !volume_path(to, dst)) return -ENOENT;
    if (src.is_root() || dst.is_root()) return -EBUSY;
    // Names compare without case: "dd/x" into "DD" is a folder into itself.
    if (below(dst, src)) return -EINVAL;
    if (int err = check_new(dst)) return -err;
    Entry se, de;
    uint8_t code = FS_NO_ENTRY;
    Kind sk = look_up(src, &se, &code);
    if (sk == Kind::missing) return -error_of(code);
    // One entry under two spellings (only the case differs): the whole path
    // is compared, since a name alike in another folder is another entry.
    bool same_entry = name_key(src.display()) == name_key(dst.display());
    Kind dk = same_entry ? Kind::missing : look_up(dst, &de);
    OpenRecord* open = sk == Kind::file ? record_at(src) : nullptr;
    if (dk != Kind::missing) {
        if (flags & RENAME_NOREPLACE) return -EEXIST;
        if (sk == Kind::folder && dk == Kind::file) return -ENOTDIR;
        if (sk == Kind::file && dk == Kind::folder) return -EISDIR;
        // rename(2) replaces the target: a file in one write of its entry,
        // which takes the source's clusters, so that an interruption leaves
        // the old file or the new one under the target's name.
        std::u16string dl = library_text(dst);
        if (dk == Kind::file) {
            forget_open(dst);
            if (open) put_down(*open);
            code = fs_replace_file(lib(library_text(src)), lib(dl));
            if (code == FS_FAILED) return -ENOSPC;
            if (code != FS_OK) return -error_of(code);
            if (open) open->path = dst;
            return 0;
        }
        to_root();
        code = fs_delete_folder(lib(dl));
        if (code != FS_OK) return -error_of(code);
    }
    if (open) put_down(*open);
    if (sk == Kind::folder) to_root();
    // In its own folder or into another one alike.
    auto rename_entry = [&](const VolumePath& a, const VolumePath& b) {
        std::u16string al = library_text(a), bl = library_text(b);
        return fs_move(lib(al), sk == Kind::file ? 1 : 0, lib(bl));
    };
    if (same_entry && src.name() != dst.name()) {
        // Only the case changes: the volume sees the new name as taken by the
        // entry itself, so the rename goes by a passing name.
        VolumePath passing = src.parent().child(".trifat-rename-" + std::to_string(state.uses++));
        code = rename_entry(src, passing);
        if (code == FS_OK) {
            code = rename_entry(passing, dst);
            if (code != FS_OK) rename_entry(passing, src);
        }
    } else {
        code = rename_entry(src, dst);
    }
    if (code == FS_FAILED) return -ENOSPC;
    if (code != FS_OK) return -error_of(code);
    // Open files go on under their new paths.
    for (auto& e : state.records) {
        OpenRecord& r = *e.second;
        if (r.gone) continue;
        if (&r == open) {
            r.path = dst;
        } else if (sk == Kind::folder && below(r.path, src)) {
            // The joined form holds the components after the folder's own.
            VolumePath moved = dst;
            moved.joined += r.path.joined.substr(src.joined.size());
            r.path = moved;
        }
    }
    return 0;
}

// FAT and exFAT keep no owners and no permissions beyond a file's read-only
// bit: a mode without the owner's write permission sets it, any other clears
// it. The other bits cannot be kept; changing them succeeds and does
// nothing, so that cp -p and rsync -a go through.
int op_chmod(const char* path, mode_t mode, fuse_file_info*) {
    changing();
    if (state.read_only) return -EROFS;
    VolumePath vp;
    if (!volume_path(path, vp)) return -ENOENT;
    if (vp.is_root()) return 0;
    Entry e;
    uint8_t code = FS_NO_ENTRY;
    Kind k = look_up(vp, &e, &code);
    if (k == Kind::missing) return -error_of(code);
    if (k == Kind::folder) return 0;
    uint8_t attr = (uint8_t)(e.attr & FS_ATTRIBUTES_SETTABLE & ~ATTR_READ_ONLY);
    if (!(mode & S_IWUSR)) attr |= ATTR_READ_ONLY;
    // A file whose attributes are set without the archive bit lists with
    // size 0 on exFAT: the bit comes along.
    if (attr != 0) attr |= ATTR_ARCHIVE;
    if (attr == (e.attr & FS_ATTRIBUTES_SETTABLE)) return 0;
    return -error_of(fs_set_attributes(lib(library_text(vp)), 1, attr));
}
// The attribute bits an owner sets, as the extended attribute
// user.fat.attributes: the letters A, S, H and R of the bits set (attrib's
// letters), in that order; setting it takes such letters in any order and
// case. The root has no bits of its own.
const char ATTRIBUTES_XATTR[] = "user.fat.attributes";

int op_getxattr(const char* path, const char* name, char* value, size_t size) {
    if (strcmp(name, ATTRIBUTES_XATTR) != 0) return -ENODATA;
    VolumePath vp;
    if (!volume_path(path, vp)) return -ENOENT;
    if (vp.is_root()) return -ENODATA;
    Entry e;
    uint8_t code = FS_NO_ENTRY;
    if (look_up(vp, &e, &code) == Kind::missing) return -error_of(code);
    std::string letters;
    for (char c : attrib_columns(e.attr))
        if (c != ' ') letters += c;
    if (size == 0) return (int)letters.size();
    if (size < letters.size()) return -ERANGE;
    memcpy(value, letters.data(), letters.size());
    return (int)letters.size();
}

int op_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    changing();
    if (strcmp(name, ATTRIBUTES_XATTR) != 0) return -ENOTSUP;
    if (state.read_only) return -EROFS;
    VolumePath vp;
    if (!volume_path(path, vp)) return -ENOENT;
    if (vp.is_root()) return -EPERM;
    Entry e;
    uint8_t code = FS_NO_ENTRY;
    Kind k = look_up(vp, &e, &code);
    if (k == Kind::missing) return -error_of(code);
    // The attribute always exists: it can be replaced, never created.
    if (flags & XATTR_CREATE) return -EEXIST;
    uint8_t bits;
    if (!parse_attrib_letters(std::string(value, size), bits)) return -EINVAL;
    if (bits == (e.attr & FS_ATTRIBUTES_SETTABLE)) return 0;
    return -error_of(fs_set_attributes(lib(library_text(vp)), k == Kind::file ? 1 : 0, bits));
}

int op_listxattr(const char* path, char* list, size_t size) {
    VolumePath vp;
    if (!volume_path(path, vp)) return -ENOENT;
    if (vp.is_root()) return 0;
    if (size == 0) return (int)sizeof ATTRIBUTES_XATTR;
    if (size < sizeof ATTRIBUTES_XATTR) return -ERANGE;
    memcpy(list, ATTRIBUTES_XATTR, sizeof ATTRIBUTES_XATTR);
    return (int)sizeof ATTRIBUTES_XATTR;
}

int op_removexattr(const char*, const char* name) {
    return strcmp(name, ATTRIBUTES_XATTR) == 0 ? -EPERM : -ENODATA;
}

int op_chown(const char*, uid_t, gid_t, fuse_file_info*) { return state.read_only ? -EROFS : 0; }
int op_symlink(const char*, const char*) { return -EPERM; }
int op_link(const char*, const char*) { return -EPERM; }
int op_mknod(const char*, mode_t mode, dev_t) { return S_ISREG(mode) ? -ENOSYS : -EPERM; }

int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    changing();
    if (state.read_only) return -EROFS;
    VolumePath vp;
    if (!volume_path(path, vp)) return -ENOENT;
    if (vp.is_root()) return 0;
    const struct timespec& m = tv[1];
    if (m.tv_nsec == UTIME_OMIT) return 0;
    int64_t seconds = (int64_t)m.tv_sec;
    uint32_t nanoseconds = (uint32_t)m.tv_nsec;
    if (m.tv_nsec == UTIME_NOW) clock_now(seconds, nanoseconds);
    Kind k = look_up(vp);
    if (k == Kind::missing) return -ENOENT;
    // The time set here is the last word: a handle still open would stamp the
    // file again when it closes.
    OpenRecord* r = record_of(fi);
    if (r == nullptr && k == Kind::file) r = record_at(vp);
    if (r) {
        if (int err = put_down(*r)) return -err;
        r->changed = false;
    }
    return -error_of(fs_set_times_ns(lib(library_text(vp)), k == Kind::file ? 1 : 0, seconds, nanoseconds));
}

int op_statfs(const char*, struct statvfs* st) {
    uint32_t capacity = 0, free_sectors = 0;
    if (fs_volume_info('C', &capacity, &free_sectors) != FS_OK) return -EIO;
    memset(st, 0, sizeof *st);
    uint64_t cb = state.cluster_bytes;
    st->f_bsize = st->f_frsize = (unsigned long)cb;
    st->f_blocks = (fsblkcnt_t)((uint64_t)capacity * 512 / cb);
    st->f_bfree = st->f_bavail = (fsblkcnt_t)((uint64_t)free_sectors * 512 / cb);
    st->f_namemax = NAME_UNITS_MAX;
    return 0;
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
    // Large writes: one library call per megabyte where the kernel allows.
    if (conn->max_write < CHUNK_BYTES) conn->max_write = CHUNK_BYTES;
    // Every part of a listing comes with the entries' attributes, not only
    // the first.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    cfg->use_ino = 0;
    cfg->nullpath_ok = 0;
    return nullptr;
}

// Unmounting: every file's data, size and clusters reach the volume, and the
// medium is synced as it is detached.
void op_destroy(void*) {
    for (auto& e : state.records) {
        put_down(*e.second);
        stamp_written(*e.second);
    }
    state.records.clear();
    close_volume();
}

}  // namespace

int cmd_mount(const Args& a) {
    const std::string& dir = a.operands[1];
    HostStat st = host_stat(dir);
    if (st.kind != HostKind::folder) return fail(dir, "is not a folder to mount on");
    const MountOptions& o = a.mount;
    state.read_only = a.read_only || o.read_only;
    state.uid = o.uid >= 0 ? (uint32_t)o.uid : host_user_id();
    state.gid = o.gid >= 0 ? (uint32_t)o.gid : host_group_id();
    uint32_t umask = o.umask >= 0 ? (uint32_t)o.umask : host_creation_mask();
    state.file_mode = (mode_t)(0777 & ~(o.fmask >= 0 ? (uint32_t)o.fmask : umask));
    state.folder_mode = (mode_t)(0777 & ~(o.dmask >= 0 ? (uint32_t)o.dmask : umask));
    // Unmounting syncs an image file too, not only a device: the volume is
    // on its disk once the mount is gone.
    fs_set_flushing(0, 1);
    if (!open_volume(a, state.read_only)) return EXIT_FAILED;
    VolumeLayout layout;
    if (!volume_layout(layout, a.operands[0])) {
        close_volume();
        return EXIT_FAILED;
    }
    state.cluster_bytes = layout.cluster_bytes;
    state.file_bytes_max = layout.kind == FS_KIND_EXFAT ? EXFAT_FILE_BYTES_MAX : FAT_FILE_BYTES_MAX;

    fuse_operations ops{};
    ops.getattr = op_getattr;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.fsync = op_fsync;
    ops.release = op_release;
    ops.truncate = op_truncate;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.getxattr = op_getxattr;
    ops.setxattr = op_setxattr;
    ops.listxattr = op_listxattr;
    ops.removexattr = op_removexattr;
    ops.symlink = op_symlink;
    ops.link = op_link;
    ops.mknod = op_mknod;
    ops.utimens = op_utimens;
    ops.statfs = op_statfs;
    ops.init = op_init;
    ops.destroy = op_destroy;

    std::string fsname = "fsname=" + host_final_path(a.operands[0]) + ",subtype=trifat";
    // Commas and backslashes would split FUSE's option text.
    for (size_t i = 0; i < fsname.size(); i++)
        if (fsname[i] == ',' && i < fsname.find(",subtype")) fsname[i] = '_';
    // The kernel checks permissions against the modes and owner shown, as
    // it does on its own FAT mounts; allow_other opens the mount to other
    // users (a user other than root needs user_allow_other in
    // /etc/fuse.conf for it).
    std::vector<std::string> args = {"trifat", dir, "-s", "-o", fsname, "-o", "default_permissions"};
    if (o.allow_other) {
        args.push_back("-o");
        args.push_back("allow_other");
    }
    if (a.foreground) args.push_back("-f");
    if (state.read_only) {
        args.push_back("-o");
        args.push_back("ro");
    }
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    int rc = fuse_main((int)args.size(), argv.data(), &ops, nullptr);
    return rc == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace tool

#endif
