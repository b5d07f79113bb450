// trifat mount: the volume of IMAGE as a folder of the host, through FUSE.
//
// The front end is a client of the File API like the other commands. It
// serves one request at a time, through FUSE's low-level interface: a table
// of its own turns the kernel's node numbers into paths for the requests
// below, which work by path. Open files are records keyed by their path:
// every open of one file shares its record, so two writers share one library
// handle. At most four library handles exist; a record whose handle was
// taken for another file opens its file again by path and goes on at its
// offset.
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
#include <fuse_lowlevel.h>

#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <unordered_set>
#include <memory>
#include <mutex>
#include <thread>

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
//
// fill takes one entry (its name, its attributes or only its kind, the
// offset after it, and whether the attributes are whole) and answers true
// when the reply has no room left for it.
using FillEntry = std::function<bool(const char* name, const struct stat& st, off_t next, bool whole)>;

int op_readdir(const char* path, const FillEntry& fill, off_t offset, fuse_file_info* fi, bool attributes_asked) {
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
    bool plus = attributes_asked && l.changes == state.changes;
    uint64_t n = (uint64_t)offset;
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_mode = S_IFDIR;
    for (; n < 2; n++)
        if (fill(n == 0 ? "." : "..", st, (off_t)(n + 1), false)) return 0;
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
        if (fill(e.name.c_str(), st, (off_t)(n + 1), plus)) break;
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

void op_init(fuse_conn_info* conn) {
    // Large writes: one library call per megabyte where the kernel allows.
    if (conn->max_write < CHUNK_BYTES) conn->max_write = CHUNK_BYTES;
    // Every part of a listing comes with the entries' attributes, not only
    // the first.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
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

// The kernel names files by node numbers; the requests above take paths.
// The table holds a node for every name the kernel knows (it looked it up,
// made it, or had it in a listing with its attributes): its folder's node,
// its name as the kernel gave it, and how many times the kernel counted it.
// A node goes once the kernel has forgotten it and no node below it is
// left; a path is its folders' names from the root down. A node number is
// its slot and the slot's generation, so that a number the kernel still
// remembers never names a later node of the same slot.
constexpr uint32_t NO_NODE = 0xFFFFFFFFu;
constexpr uint32_t SLOTS_PER_CHUNK = 4096;
// The kernel keeps the entries it has seen for as long as it has memory to
// spare; above this many nodes the least recently used ones are asked back.
// A node costs about 100 bytes with its name and the heap around it: about
// a MiB in all, and a walk through a tree of any size looks up nothing
// twice.
constexpr uint32_t NODE_BUDGET = 12000;

struct Node {
    std::string name;
    uint64_t lookups = 0;         // the kernel's count
    uint32_t parent = NO_NODE;    // the folder's slot; none for the root and for nodes whose name went
    uint32_t generation = 0;
    uint32_t children = 0;        // nodes whose parent this is
    uint32_t next_named = NO_NODE;  // the next node of its hash chain; of the free list when free
    uint32_t older = NO_NODE, newer = NO_NODE;  // the order of use, oldest first
    uint32_t opens = 0;           // opens of it as a file not yet released
    bool used = false;
    bool named = false;           // reached by its name in the hash
};

class NodeTable {
public:
    NodeTable() {
        uint32_t root = allocate();
        (void)root;  // slot 0: node number 1, FUSE_ROOT_ID
    }

    static fuse_ino_t id(uint32_t slot, const Node& n) { return ((uint64_t)n.generation << 32) | (slot + 1); }
    fuse_ino_t id(uint32_t slot) { return id(slot, at(slot)); }

    // The slot of a node number the kernel gave; NO_NODE when it is not one
    // of the table's.
    uint32_t slot_of(fuse_ino_t ino) {
        uint64_t low = ino & 0xFFFFFFFFu;
        if (low == 0 || low > slots) return NO_NODE;
        uint32_t slot = (uint32_t)(low - 1);
        Node& n = at(slot);
        return n.used && n.generation == (uint32_t)(ino >> 32) ? slot : NO_NODE;
    }

    Node& at(uint32_t slot) { return chunks[slot / SLOTS_PER_CHUNK][slot % SLOTS_PER_CHUNK]; }

    uint32_t find(uint32_t parent, const char* name, size_t length) {
        if (heads.empty()) return NO_NODE;
        for (uint32_t s = heads[hash(parent, name, length) & (heads.size() - 1)]; s != NO_NODE; s = at(s).next_named) {
            Node& n = at(s);
            if (n.parent == parent && n.name.size() == length && memcmp(n.name.data(), name, length) == 0) return s;
        }
        return NO_NODE;
    }

    // The node of a name in a folder, made when it is missing; its use is
    // the latest.
    uint32_t find_or_add(uint32_t parent, const char* name) {
        size_t length = strlen(name);
        uint32_t s = find(parent, name, length);
        if (s == NO_NODE) {
            s = allocate();
            Node& n = at(s);
            n.name.assign(name, length);
            n.parent = parent;
            at(parent).children++;
            add_name(s);
        }
        touch(s);
        return s;
    }

    // The node's name goes from the hash (its file was removed or replaced):
    // the kernel may still use the node, but no path leads to it.
    void unname(uint32_t s) {
        Node& n = at(s);
        if (!n.named) return;
        drop_name(s);
        uint32_t parent = n.parent;
        n.parent = NO_NODE;
        release_child(parent);
        free_if_unused(s);
    }

    // The node moves to another name, in its folder or another one.
    void rename(uint32_t s, uint32_t parent, const char* name) {
        Node& n = at(s);
        drop_name(s);
        uint32_t old_parent = n.parent;
        n.parent = parent;
        at(parent).children++;
        n.name = name;
        add_name(s);
        release_child(old_parent);
    }

    void forget(uint32_t s, uint64_t count) {
        Node& n = at(s);
        n.lookups = count < n.lookups ? n.lookups - count : 0;
        free_if_unused(s);
    }

    // The path of a node ("/" for the root); false for a node no path leads
    // to.
    bool path(uint32_t s, std::string& out) {
        chain.clear();
        for (; s != 0; s = at(s).parent) {
            if (s == NO_NODE || !at(s).named) return false;
            chain.push_back(s);
        }
        out.clear();
        for (size_t i = chain.size(); i-- > 0;) {
            out += '/';
            out += at(chain[i]).name;
        }
        if (out.empty()) out = "/";
        return true;
    }

    // The node was used: it goes to the newest end of the order.
    void touch(uint32_t s) {
        if (s == 0) return;
        unlink_use(s);
        Node& n = at(s);
        n.older = newest;
        n.newer = NO_NODE;
        if (newest != NO_NODE) at(newest).newer = s;
        newest = s;
        if (oldest == NO_NODE) oldest = s;
    }

    uint32_t oldest_used() const { return oldest; }
    uint32_t live() const { return live_nodes; }

private:
    std::vector<std::unique_ptr<Node[]>> chunks;
    uint32_t slots = 0;      // slots made
    uint32_t free_slots = NO_NODE;
    uint32_t live_nodes = 0;
    uint32_t named_nodes = 0;
    std::vector<uint32_t> heads;
    uint32_t oldest = NO_NODE, newest = NO_NODE;
    std::vector<uint32_t> chain;

    static uint64_t hash(uint32_t parent, const char* name, size_t length) {
        uint64_t h = 1469598103934665603ull ^ ((uint64_t)parent * 0x9E3779B97F4A7C15ull);
        for (size_t i = 0; i < length; i++) h = (h ^ (uint8_t)name[i]) * 1099511628211ull;
        return h ^ (h >> 29);
    }

    uint32_t allocate() {
        uint32_t s = free_slots;
        if (s != NO_NODE) {
            free_slots = at(s).next_named;
        } else {
            if (slots % SLOTS_PER_CHUNK == 0) chunks.push_back(std::make_unique<Node[]>(SLOTS_PER_CHUNK));
            s = slots++;
        }
        Node& n = at(s);
        uint32_t generation = n.generation;
        n = Node();
        n.generation = generation;
        n.used = true;
        live_nodes++;
        return s;
    }

    void add_name(uint32_t s) {
        Node& n = at(s);
        if (named_nodes + 1 > heads.size()) grow();
        uint32_t& head = heads[hash(n.parent, n.name.data(), n.name.size()) & (heads.size() - 1)];
        n.next_named = head;
        head = s;
        n.named = true;
        named_nodes++;
    }

    void drop_name(uint32_t s) {
        Node& n = at(s);
        if (!n.named) return;
        uint32_t* link = &heads[hash(n.parent, n.name.data(), n.name.size()) & (heads.size() - 1)];
        while (*link != s) link = &at(*link).next_named;
        *link = n.next_named;
        n.next_named = NO_NODE;
        n.named = false;
        named_nodes--;
    }

    void grow() {
        std::vector<uint32_t> bigger(heads.empty() ? 1024 : heads.size() * 2, NO_NODE);
        for (uint32_t s : heads) {
            while (s != NO_NODE) {
                Node& n = at(s);
                uint32_t next = n.next_named;
                uint32_t& head = bigger[hash(n.parent, n.name.data(), n.name.size()) & (bigger.size() - 1)];
                n.next_named = head;
                head = s;
                s = next;
            }
        }
        heads.swap(bigger);
    }

    void unlink_use(uint32_t s) {
        Node& n = at(s);
        bool listed = n.older != NO_NODE || n.newer != NO_NODE || oldest == s;
        if (!listed) return;
        if (n.older != NO_NODE) at(n.older).newer = n.newer; else oldest = n.newer;
        if (n.newer != NO_NODE) at(n.newer).older = n.older; else newest = n.older;
        n.older = n.newer = NO_NODE;
    }

    void release_child(uint32_t parent) {
        if (parent == NO_NODE) return;
        at(parent).children--;
        free_if_unused(parent);
    }

    // Frees a node the kernel has forgotten that holds no other, and then
    // its folder's if that is left unused in turn.
    void free_if_unused(uint32_t s) {
        while (s != 0 && s != NO_NODE) {
            Node& n = at(s);
            if (n.lookups != 0 || n.children != 0 || n.opens != 0) return;
            drop_name(s);
            unlink_use(s);
            uint32_t parent = n.parent;
            n.name = std::string();
            n.used = false;
            n.parent = NO_NODE;
            n.generation++;
            n.next_named = free_slots;
            free_slots = s;
            live_nodes--;
            if (parent == NO_NODE) return;
            at(parent).children--;
            s = parent;
        }
    }
};

// The table is shared by the request loop and the thread that asks the
// kernel to drop entries; both hold the lock while they use it.
NodeTable nodes;
std::mutex nodes_lock;
std::condition_variable nodes_over;  // the thread's wake-up: too many nodes, or the end
bool nodes_stop = false;
bool dropping = false;  // the thread is telling the kernel outside the lock
uint32_t node_budget = NODE_BUDGET;
fuse_session* session = nullptr;

const double TIMEOUT = 1.0;  // seconds the kernel may keep names and attributes

// The path of a node, or of a name in a folder node; false (with ESTALE
// replied) when no path leads there.
bool path_of(fuse_req_t req, fuse_ino_t ino, const char* name, std::string& out) {
    bool ok;
    {
        std::lock_guard<std::mutex> hold(nodes_lock);
        uint32_t s = nodes.slot_of(ino);
        ok = s != NO_NODE && nodes.path(s, out);
    }
    if (!ok) {
        fuse_reply_err(req, ESTALE);
        return false;
    }
    if (name) {
        if (out.size() > 1) out += '/';
        out += name;
    }
    return true;
}

// The inode number an entry shows: a hash of its path. Node numbers do not
// serve, since a node the kernel was asked to drop comes back under a new
// number, and programs that compare the numbers of one file before and
// after they open it (cp, tar) would take it for another file.
uint64_t number_of(const std::string& path) {
    if (path == "/") return 1;
    uint64_t h = 1469598103934665603ull;
    for (char c : path) h = (h ^ (uint8_t)c) * 1099511628211ull;
    return h <= 1 ? h + 2 : h;
}

// Counts one more lookup of the name in a folder node and gives the entry
// the kernel is to keep: the node's number and the attributes of the entry
// at path. A folder gone meanwhile gives no entry (number 0).
void count_entry(fuse_ino_t parent, const char* name, const std::string& path, const struct stat& st,
                 fuse_entry_param& e) {
    memset(&e, 0, sizeof e);
    {
        std::lock_guard<std::mutex> hold(nodes_lock);
        uint32_t folder = nodes.slot_of(parent);
        if (folder == NO_NODE) return;
        uint32_t s = nodes.find_or_add(folder, name);
        Node& n = nodes.at(s);
        n.lookups++;
        e.ino = NodeTable::id(s, n);
        e.generation = n.generation;
        if (nodes.live() > node_budget) nodes_over.notify_one();
    }
    e.attr = st;
    e.attr.st_ino = number_of(path);
    e.attr_timeout = TIMEOUT;
    e.entry_timeout = TIMEOUT;
}

// Takes back counts the kernel did not get (its request was interrupted).
void uncount(fuse_ino_t ino, uint64_t count = 1) {
    std::lock_guard<std::mutex> hold(nodes_lock);
    uint32_t s = nodes.slot_of(ino);
    if (s != NO_NODE) nodes.forget(s, count);
}

void count_open(fuse_ino_t ino, int change) {
    std::lock_guard<std::mutex> hold(nodes_lock);
    uint32_t s = nodes.slot_of(ino);
    if (s == NO_NODE) return;
    Node& n = nodes.at(s);
    n.opens = change > 0 ? n.opens + 1 : n.opens > 0 ? n.opens - 1 : 0;
    if (change < 0) nodes.forget(s, 0);
}

void reply_attributes(fuse_req_t req, const std::string& path, fuse_file_info* fi) {
    struct stat st;
    int err = op_getattr(path.c_str(), &st, fi);
    if (err) {
        fuse_reply_err(req, -err);
        return;
    }
    st.st_ino = number_of(path);
    fuse_reply_attr(req, &st, TIMEOUT);
}

// The entry of a name just made or looked up.
void reply_new_entry(fuse_req_t req, fuse_ino_t parent, const char* name, const std::string& path) {
    struct stat st;
    int err = op_getattr(path.c_str(), &st, nullptr);
    if (err) {
        fuse_reply_err(req, -err);
        return;
    }
    fuse_entry_param e;
    count_entry(parent, name, path, st, e);
    if (e.ino == 0)
        fuse_reply_err(req, ESTALE);
    else if (fuse_reply_entry(req, &e) == -ENOENT)
        uncount(e.ino);
}

// Files removed, or replaced by a rename, while they are open: they are
// kept under a passing name of their folder until their last close, so
// that their descriptors go on reading and writing what they held, as on
// any other file system (programs open a temporary file and remove its
// name at once). A crash leaves the passing name on the volume.
std::unordered_set<uint32_t> hidden;  // their nodes' slots (under nodes_lock)
uint64_t hidden_made = 0;
const char HIDDEN_PREFIX[] = ".trifat-removed-";

// Hides the file at path, the name `name` of the folder node `parent`,
// when a node of that name is open; hid tells whether it was. The errno of
// a rename that failed.
int hide_if_open(fuse_ino_t parent, const char* name, const std::string& path, bool& hid) {
    hid = false;
    {
        std::lock_guard<std::mutex> hold(nodes_lock);
        uint32_t folder = nodes.slot_of(parent);
        if (folder == NO_NODE) return 0;
        uint32_t s = nodes.find(folder, name, strlen(name));
        if (s == NO_NODE || nodes.at(s).opens == 0) return 0;
    }
    std::string folder_path = path.substr(0, path.rfind('/'));
    for (int tries = 0; tries < 100; tries++) {
        std::string passing = HIDDEN_PREFIX + std::to_string(++hidden_made);
        int err = -op_rename(path.c_str(), (folder_path + "/" + passing).c_str(), RENAME_NOREPLACE);
        if (err == EEXIST) continue;
        if (err) return err;
        std::lock_guard<std::mutex> hold(nodes_lock);
        uint32_t folder = nodes.slot_of(parent);
        uint32_t s = folder == NO_NODE ? NO_NODE : nodes.find(folder, name, strlen(name));
        if (s != NO_NODE) {
            nodes.rename(s, folder, passing.c_str());
            hidden.insert(s);
        }
        hid = true;
        return 0;
    }
    return EEXIST;
}

// Counts a close of the node; the path of a hidden file whose last close
// it was, to be removed, or empty.
std::string closed(fuse_ino_t ino) {
    std::string gone;
    std::lock_guard<std::mutex> hold(nodes_lock);
    uint32_t s = nodes.slot_of(ino);
    if (s == NO_NODE) return gone;
    Node& n = nodes.at(s);
    if (n.opens > 0) n.opens--;
    if (n.opens == 0 && hidden.erase(s) && nodes.path(s, gone)) {
        // Unnamed, the node goes as soon as the kernel forgets it.
        nodes.unname(s);
        return gone;
    }
    nodes.forget(s, 0);
    return gone;
}

void ll_init(void*, fuse_conn_info* conn) { op_init(conn); }
bool destroyed = false;
void ll_destroy(void* data) {
    destroyed = true;
    // Hidden files still open go with the mount.
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> hold(nodes_lock);
        for (uint32_t s : hidden) {
            std::string path;
            if (nodes.path(s, path)) gone.push_back(path);
        }
        hidden.clear();
    }
    for (const std::string& path : gone) op_unlink(path.c_str());
    op_destroy(data);
}

void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    // "." and "..": the kernel resolves them itself; an export asks for
    // them.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        fuse_ino_t ino = parent;
        if (name[1] == '.') {
            std::lock_guard<std::mutex> hold(nodes_lock);
            uint32_t s = nodes.slot_of(parent);
            uint32_t up = s == NO_NODE ? NO_NODE : s == 0 ? 0 : nodes.at(s).parent;
            ino = up == NO_NODE ? 0 : nodes.id(up);
        }
        std::string path;
        if (ino == 0 || !path_of(req, ino, nullptr, path)) {
            if (ino == 0) fuse_reply_err(req, ESTALE);
            return;
        }
        struct stat st;
        int err = op_getattr(path.c_str(), &st, nullptr);
        if (err) {
            fuse_reply_err(req, -err);
            return;
        }
        fuse_entry_param e;
        memset(&e, 0, sizeof e);
        {
            std::lock_guard<std::mutex> hold(nodes_lock);
            uint32_t s = nodes.slot_of(ino);
            if (s == NO_NODE) {
                fuse_reply_err(req, ESTALE);
                return;
            }
            nodes.at(s).lookups++;
            e.ino = ino;
        }
        e.attr = st;
        e.attr.st_ino = number_of(path);
        e.attr_timeout = e.entry_timeout = TIMEOUT;
        if (fuse_reply_entry(req, &e) == -ENOENT) uncount(ino);
        return;
    }
    std::string path;
    if (!path_of(req, parent, name, path)) return;
    // A name that is not there is not kept: the next lookup asks again.
    reply_new_entry(req, parent, name, path);
}

void ll_forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    uncount(ino, count);
    fuse_reply_none(req);
}

void ll_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    {
        std::lock_guard<std::mutex> hold(nodes_lock);
        for (size_t i = 0; i < count; i++) {
            uint32_t s = nodes.slot_of(forgets[i].ino);
            if (s != NO_NODE) nodes.forget(s, forgets[i].nlookup);
        }
    }
    fuse_reply_none(req);
}

void ll_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::string path;
    if (!path_of(req, ino, nullptr, path)) return;
    reply_attributes(req, path, fi);
}

void ll_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    std::string path;
    if (!path_of(req, ino, nullptr, path)) return;
    const char* p = path.c_str();
    int err = 0;
    if (to_set & FUSE_SET_ATTR_MODE) err = op_chmod(p, attr->st_mode, fi);
    if (!err && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)))
        err = op_chown(p, (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : (uid_t)-1,
                       (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : (gid_t)-1, fi);
    if (!err && (to_set & FUSE_SET_ATTR_SIZE)) err = op_truncate(p, attr->st_size, fi);
    if (!err && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
        struct timespec tv[2];
        tv[0].tv_sec = tv[1].tv_sec = 0;
        tv[0].tv_nsec = tv[1].tv_nsec = UTIME_OMIT;
        if (to_set & FUSE_SET_ATTR_ATIME_NOW)
            tv[0].tv_nsec = UTIME_NOW;
        else if (to_set & FUSE_SET_ATTR_ATIME)
            tv[0] = attr->st_atim;
        if (to_set & FUSE_SET_ATTR_MTIME_NOW)
            tv[1].tv_nsec = UTIME_NOW;
        else if (to_set & FUSE_SET_ATTR_MTIME)
            tv[1] = attr->st_mtim;
        err = op_utimens(p, tv, fi);
    }
    if (err) {
        fuse_reply_err(req, -err);
        return;
    }
    reply_attributes(req, path, fi);
}

void ll_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    std::string path;
    if (!path_of(req, parent, name, path)) return;
    int err = op_mkdir(path.c_str(), mode);
    if (err) {
        fuse_reply_err(req, -err);
        return;
    }
    reply_new_entry(req, parent, name, path);
}

void ll_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    std::string path;
    if (!path_of(req, parent, name, path)) return;
    int err = op_mknod(path.c_str(), mode, rdev);
    if (err) {
        fuse_reply_err(req, -err);
        return;
    }
    reply_new_entry(req, parent, name, path);
}

void ll_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    std::string path;
    if (!path_of(req, parent, name, path)) return;
    int err = op_symlink(link, path.c_str());
    if (err) {
        fuse_reply_err(req, -err);
        return;
    }
    reply_new_entry(req, parent, name, path);
}

void ll_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
    std::string from, to;
    if (!path_of(req, ino, nullptr, from) || !path_of(req, parent, name, to)) return;
    int err = op_link(from.c_str(), to.c_str());
    if (err) {
        fuse_reply_err(req, -err);
        return;
    }
    reply_new_entry(req, parent, name, to);
}

// The name's node leaves the hash once its entry is gone.
void unname(fuse_ino_t parent, const char* name) {
    std::lock_guard<std::mutex> hold(nodes_lock);
    uint32_t folder = nodes.slot_of(parent);
    if (folder == NO_NODE) return;
    uint32_t s = nodes.find(folder, name, strlen(name));
    if (s != NO_NODE) nodes.unname(s);
}

void ll_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::string path;
    if (!path_of(req, parent, name, path)) return;
    bool hid;
    int err = -hide_if_open(parent, name, path, hid);
    if (!err && !hid) {
        err = op_unlink(path.c_str());
        if (!err) unname(parent, name);
    }
    fuse_reply_err(req, -err);
}

void ll_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::string path;
    if (!path_of(req, parent, name, path)) return;
    int err = op_rmdir(path.c_str());
    if (!err) unname(parent, name);
    fuse_reply_err(req, -err);
}

void ll_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name,
               unsigned int flags) {
    std::string from, to;
    if (!path_of(req, parent, name, from) || !path_of(req, new_parent, new_name, to)) return;
    // A file that replaces another one open is hidden first, unless both
    // names are one entry's.
    VolumePath src, dst;
    if (!(flags & (RENAME_NOREPLACE | RENAME_EXCHANGE)) && volume_path(from.c_str(), src) &&
        volume_path(to.c_str(), dst) && name_key(src.display()) != name_key(dst.display()) &&
        look_up(src) == Kind::file && look_up(dst) == Kind::file) {
        bool hid;
        if (int err = hide_if_open(new_parent, new_name, to, hid)) {
            fuse_reply_err(req, err);
            return;
        }
    }
    int err = op_rename(from.c_str(), to.c_str(), flags);
    if (!err) {
        std::lock_guard<std::mutex> hold(nodes_lock);
        uint32_t folder = nodes.slot_of(parent), new_folder = nodes.slot_of(new_parent);
        if (folder != NO_NODE && new_folder != NO_NODE) {
            uint32_t s = nodes.find(folder, name, strlen(name));
            uint32_t target = nodes.find(new_folder, new_name, strlen(new_name));
            // A node held under the new name is the replaced entry's.
            if (target != NO_NODE && target != s) nodes.unname(target);
            if (s != NO_NODE && s != target) nodes.rename(s, new_folder, new_name);
        }
    }
    fuse_reply_err(req, -err);
}

void ll_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    std::string path;
    if (!path_of(req, parent, name, path)) return;
    int err = op_create(path.c_str(), mode, fi);
    struct stat st;
    if (!err) {
        err = op_getattr(path.c_str(), &st, fi);
        if (err) op_release(path.c_str(), fi);
    }
    if (err) {
        fuse_reply_err(req, -err);
        return;
    }
    fuse_entry_param e;
    count_entry(parent, name, path, st, e);
    if (e.ino == 0) {
        op_release(path.c_str(), fi);
        fuse_reply_err(req, ESTALE);
        return;
    }
    count_open(e.ino, 1);
    if (fuse_reply_create(req, &e, fi) == -ENOENT) {
        op_release(path.c_str(), fi);
        count_open(e.ino, -1);
        uncount(e.ino);
    }
}

void ll_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::string path;
    if (!path_of(req, ino, nullptr, path)) return;
    int err = op_open(path.c_str(), fi);
    if (err) {
        fuse_reply_err(req, -err);
        return;
    }
    count_open(ino, 1);
    if (fuse_reply_open(req, fi) == -ENOENT) {
        op_release(path.c_str(), fi);
        count_open(ino, -1);
    }
}

std::vector<char> transfer;  // the bytes of a read

void ll_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    if (transfer.size() < size) transfer.resize(size);
    int got = op_read("", transfer.data(), size, offset, fi);
    if (got < 0)
        fuse_reply_err(req, -got);
    else
        fuse_reply_buf(req, transfer.data(), (size_t)got);
}

void ll_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    int put = op_write("", buf, size, offset, fi);
    if (put < 0)
        fuse_reply_err(req, -put);
    else
        fuse_reply_write(req, (size_t)put);
}

void ll_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { fuse_reply_err(req, -op_flush("", fi)); }

void ll_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
    fuse_reply_err(req, -op_fsync("", datasync, fi));
}

void ll_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    int err = op_release("", fi);
    std::string gone = closed(ino);
    if (!gone.empty()) op_unlink(gone.c_str());
    fuse_reply_err(req, -err);
}

void ll_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::string path;
    if (!path_of(req, ino, nullptr, path)) return;
    int err = op_opendir(path.c_str(), fi);
    if (err) {
        fuse_reply_err(req, -err);
        return;
    }
    if (fuse_reply_open(req, fi) == -ENOENT) op_releasedir(path.c_str(), fi);
}

// A part of a listing into a reply of the size the kernel asked for: with
// plus, each entry with its attributes where they are whole (the kernel
// counts such an entry as a lookup, so its node is counted as it goes in),
// names and kinds otherwise.
void reply_listing(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
    std::string path;
    if (!path_of(req, ino, nullptr, path)) return;
    std::vector<char> reply(size);
    size_t used = 0;
    std::vector<fuse_ino_t> counted;
    // The numbers of "." and "..", and the paths of the entries.
    uint64_t here = number_of(path);
    size_t cut = path.rfind('/');
    uint64_t up = number_of(cut == 0 || cut == std::string::npos ? std::string("/") : path.substr(0, cut));
    std::string at = path.size() > 1 ? path + "/" : path;
    size_t base = at.size();
    auto fill = [&](const char* name, const struct stat& st, off_t next, bool whole) {
        size_t room = size - used;
        bool dot = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
        size_t need = plus ? fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0)
                           : fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
        if (need > room) return true;
        fuse_entry_param e;
        memset(&e, 0, sizeof e);
        if (!dot) {
            at.resize(base);
            at += name;
        }
        if (plus && whole && !dot) count_entry(ino, name, at, st, e);
        if (e.ino != 0) {
            counted.push_back(e.ino);
        } else {
            e.attr.st_mode = st.st_mode;
            e.attr.st_ino = !dot ? number_of(at) : name[1] == '\0' ? here : up;
        }
        if (plus)
            fuse_add_direntry_plus(req, reply.data() + used, room, name, &e, next);
        else
            fuse_add_direntry(req, reply.data() + used, room, name, &e.attr, next);
        used += need;
        return false;
    };
    int err = op_readdir(path.c_str(), fill, offset, fi, plus);
    // What went into the reply before an error is handed out; the error
    // comes with the next part.
    if (err && used == 0) {
        for (fuse_ino_t c : counted) uncount(c);
        fuse_reply_err(req, -err);
        return;
    }
    if (fuse_reply_buf(req, reply.data(), used) == -ENOENT)
        for (fuse_ino_t c : counted) uncount(c);
}

void ll_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    reply_listing(req, ino, size, offset, fi, false);
}

void ll_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    reply_listing(req, ino, size, offset, fi, true);
}

void ll_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { fuse_reply_err(req, -op_releasedir("", fi)); }

void ll_statfs(fuse_req_t req, fuse_ino_t ino) {
    std::string path;
    if (!path_of(req, ino, nullptr, path)) return;
    struct statvfs st;
    int err = op_statfs(path.c_str(), &st);
    if (err)
        fuse_reply_err(req, -err);
    else
        fuse_reply_statfs(req, &st);
}

void ll_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    std::string path;
    if (!path_of(req, ino, nullptr, path)) return;
    std::vector<char> value(size);
    int n = op_getxattr(path.c_str(), name, size ? value.data() : nullptr, size);
    if (n < 0)
        fuse_reply_err(req, -n);
    else if (size == 0)
        fuse_reply_xattr(req, (size_t)n);
    else
        fuse_reply_buf(req, value.data(), (size_t)n);
}

void ll_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    std::string path;
    if (!path_of(req, ino, nullptr, path)) return;
    std::vector<char> list(size);
    int n = op_listxattr(path.c_str(), size ? list.data() : nullptr, size);
    if (n < 0)
        fuse_reply_err(req, -n);
    else if (size == 0)
        fuse_reply_xattr(req, (size_t)n);
    else
        fuse_reply_buf(req, list.data(), (size_t)n);
}

void ll_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
    std::string path;
    if (!path_of(req, ino, nullptr, path)) return;
    fuse_reply_err(req, -op_setxattr(path.c_str(), name, value, size, flags));
}

void ll_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    std::string path;
    if (!path_of(req, ino, nullptr, path)) return;
    fuse_reply_err(req, -op_removexattr(path.c_str(), name));
}

// The thread that keeps the table within its budget: past it, the kernel
// is asked to drop the least recently used entries it does not need (no
// open file, no folder with nodes below it), and forgets them in turn. It
// tells the kernel outside the table's lock and outside any request: the
// kernel may hold a folder's lock while it waits for the loop's answer to
// a request, and takes that lock to drop an entry of the folder.
void keep_to_budget() {
    std::unique_lock<std::mutex> hold(nodes_lock);
    std::vector<std::pair<fuse_ino_t, std::string>> asked;
    while (!nodes_stop) {
        nodes_over.wait(hold, [] { return nodes_stop || nodes.live() > node_budget; });
        if (nodes_stop) break;
        // Down to seven eighths of the budget, so that each round asks for
        // many at once.
        uint32_t wanted = nodes.live() - node_budget / 8 * 7;
        asked.clear();
        for (uint32_t seen = 0, live = nodes.live(); asked.size() < wanted && seen < live; seen++) {
            uint32_t s = nodes.oldest_used();
            if (s == NO_NODE) break;
            Node& n = nodes.at(s);
            // Asked once a round: it goes to the newest end either way.
            nodes.touch(s);
            if (!n.named || n.opens != 0 || n.children != 0 || n.lookups == 0) continue;
            asked.emplace_back(nodes.id(n.parent), n.name);
        }
        dropping = true;
        hold.unlock();
        for (const auto& a : asked) fuse_lowlevel_notify_inval_entry(session, a.first, a.second.data(), a.second.size());
        // The names of dropped nodes and the listings of a walk leave holes
        // in the heap that would otherwise stay resident.
        host_return_free_memory();
        hold.lock();
        dropping = false;
        nodes_over.notify_all();
        // The kernel's forgets come back meanwhile.
        nodes_over.wait_for(hold, std::chrono::milliseconds(20), [] { return nodes_stop; });
    }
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
    // The tests lower the node budget to see trees larger than it.
    if (const char* budget = getenv("TRIFAT_MOUNT_NODE_BUDGET")) {
        uint64_t n = 0;
        if (option_number(budget, 10, 0xFFFFFFF0ull, n) && n >= 16) node_budget = (uint32_t)n;
    }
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

    fuse_lowlevel_ops ops{};
    ops.init = ll_init;
    ops.destroy = ll_destroy;
    ops.lookup = ll_lookup;
    ops.forget = ll_forget;
    ops.forget_multi = ll_forget_multi;
    ops.getattr = ll_getattr;
    ops.setattr = ll_setattr;
    ops.mknod = ll_mknod;
    ops.mkdir = ll_mkdir;
    ops.unlink = ll_unlink;
    ops.rmdir = ll_rmdir;
    ops.symlink = ll_symlink;
    ops.rename = ll_rename;
    ops.link = ll_link;
    ops.open = ll_open;
    ops.read = ll_read;
    ops.write = ll_write;
    ops.flush = ll_flush;
    ops.release = ll_release;
    ops.fsync = ll_fsync;
    ops.opendir = ll_opendir;
    ops.readdir = ll_readdir;
    ops.readdirplus = ll_readdirplus;
    ops.releasedir = ll_releasedir;
    ops.statfs = ll_statfs;
    ops.setxattr = ll_setxattr;
    ops.getxattr = ll_getxattr;
    ops.listxattr = ll_listxattr;
    ops.removexattr = ll_removexattr;
    ops.create = ll_create;

    std::string fsname = "fsname=" + host_final_path(a.operands[0]) + ",subtype=trifat";
    // Commas and backslashes would split FUSE's option text.
    for (size_t i = 0; i < fsname.size(); i++)
        if (fsname[i] == ',' && i < fsname.find(",subtype")) fsname[i] = '_';
    // The kernel checks permissions against the modes and owner shown, as
    // it does on its own FAT mounts; allow_other opens the mount to other
    // users (a user other than root needs user_allow_other in
    // /etc/fuse.conf for it).
    std::vector<std::string> args = {"trifat", "-o", fsname, "-o", "default_permissions"};
    if (o.allow_other) {
        args.push_back("-o");
        args.push_back("allow_other");
    }
    if (state.read_only) {
        args.push_back("-o");
        args.push_back("ro");
    }
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    fuse_args fargs = FUSE_ARGS_INIT((int)args.size(), argv.data());
    // The codes are those the library's own main gave: the volume stays
    // open until the session goes, which writes it back.
    session = fuse_session_new(&fargs, &ops, sizeof ops, nullptr);
    if (session == nullptr) {
        close_volume();
        return EXIT_FAILED;
    }
    int rc = EXIT_FAILED;
    // The mount point as a whole path: the daemon leaves the current folder,
    // and the unmount names it again.
    if (fuse_session_mount(session, host_final_path(dir).c_str()) == 0) {
        if (fuse_daemonize(a.foreground ? 1 : 0) == 0 && fuse_set_signal_handlers(session) == 0) {
            // The keeper takes no signals: Ctrl-C and SIGTERM reach the
            // loop, which then ends.
            std::thread keeper = host_start_thread(keep_to_budget);
            int loop = fuse_session_loop(session);
            rc = loop == 0 ? EXIT_OK : EXIT_FAILED;
            // The keeper may be waiting in the kernel for a folder whose
            // request is still to be answered: requests are served until it
            // is back.
            {
                std::unique_lock<std::mutex> hold(nodes_lock);
                nodes_stop = true;
                nodes_over.notify_all();
            }
            fuse_session_reset(session);
            fuse_buf buf{};
            bool serving = true;
            for (;;) {
                {
                    std::unique_lock<std::mutex> hold(nodes_lock);
                    if (!dropping) break;
                    if (!serving) nodes_over.wait_for(hold, std::chrono::milliseconds(20));
                }
                if (serving && host_wait_readable(fuse_session_fd(session), 20)) {
                    int got = fuse_session_receive_buf(session, &buf);
                    if (got > 0)
                        fuse_session_process_buf(session, &buf);
                    else if (got != -EINTR)
                        serving = false;
                }
            }
            free(buf.mem);
            keeper.join();
            fuse_remove_signal_handlers(session);
        }
        fuse_session_unmount(session);
    }
    // Unmounted: every file's data, size and clusters reach the volume
    // (a session the kernel never started closes the volume here).
    fuse_session_destroy(session);
    session = nullptr;
    if (!destroyed) op_destroy(nullptr);
    return rc;
}

}  // namespace tool

#endif
