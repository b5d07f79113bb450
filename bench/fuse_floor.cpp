// A FUSE program that stores nothing: names, kinds and lengths are kept in
// memory, the bytes written are dropped and reads give zeros. Timing a copy
// onto it and out of it measures what the kernel's requests alone cost on
// this machine, the floor under any program that serves a volume through
// FUSE; scripts/bench puts it beside the mount's rows.
//
//   fuse_floor DIR      (in the foreground, until fusermount3 -u DIR)
//
// Served as the mount serves: one thread, default_permissions, entries and
// attributes kept one second, listings with their attributes.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Node {
    // A folder or file of the in-memory tree; size is the length that write and setattr last set,
    // lookups rises with each entry handed to the kernel and never falls, and children are kept in
    // name order so that listings come out in a stable order.
    bool folder = false;
    uint64_t size = 0;
    uint64_t lookups = 0;
    std::map<std::string, fuse_ino_t> children;
};

// Keyed by inode; operator[] on an inode not yet present makes an empty file node rather than
// failing.
std::unordered_map<fuse_ino_t, Node> nodes;
// Inode numbers only grow; no removal operation is registered, so none is freed or reused.
fuse_ino_t next_ino = FUSE_ROOT_ID + 1;
constexpr double TIMEOUT_S = 1.0;

// Folders get 0755 and files 0644, owned by the serving process's user and group, which
// default_permissions checks requests against.
void fill(fuse_ino_t ino, const Node& n, struct stat& st) {
    memset(&st, 0, sizeof st);
    st.st_ino = ino;
    st.st_mode = n.folder ? S_IFDIR | 0755 : S_IFREG | 0644;
    st.st_nlink = n.folder ? 2 : 1;
    st.st_size = (off_t)n.size;
    st.st_uid = getuid();
    st.st_gid = getgid();
}

// A non-null fi means the request was a create, whose reply carries the open file as well as the
// entry; lookup and mkdir pass null.
void reply_node(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Node& n = nodes[ino];
    n.lookups++;
    fuse_entry_param e{};
    e.ino = ino;
    e.attr_timeout = e.entry_timeout = TIMEOUT_S;
    fill(ino, n, e.attr);
    if (fi)
        fuse_reply_create(req, &e, fi);
    else
        fuse_reply_entry(req, &e);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& kids = nodes[parent].children;
    auto it = kids.find(name);
    if (it == kids.end()) return (void)fuse_reply_err(req, ENOENT);
    reply_node(req, it->second, nullptr);
}

void op_forget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto it = nodes.find(ino);
    if (it == nodes.end()) return (void)fuse_reply_err(req, ENOENT);
    struct stat st;
    fill(ino, it->second, st);
    fuse_reply_attr(req, &st, TIMEOUT_S);
}

// Only a size change (a truncate) is applied; every other attribute is ignored and the current
// state is returned.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    if (to_set & FUSE_SET_ATTR_SIZE) nodes[ino].size = (uint64_t)attr->st_size;
    op_getattr(req, ino, fi);
}

// A name already in the folder is pointed at the new inode; the node it named stays in the map.
fuse_ino_t add(fuse_ino_t parent, const char* name, bool folder) {
    fuse_ino_t ino = next_ino++;
    nodes[ino].folder = folder;
    nodes[parent].children[name] = ino;
    return ino;
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    reply_node(req, add(parent, name, true), nullptr);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    reply_node(req, add(parent, name, false), fi);
}

void op_open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { fuse_reply_open(req, fi); }

// Gives min(size, length - off) zero bytes, none at or past the end, at most 1 MiB: length 3000,
// off 2048, size 4096 gives 952.
void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    static std::vector<char> zeros(1 << 20);
    uint64_t length = nodes[ino].size;
    size_t n = (uint64_t)off >= length ? 0 : (size_t)std::min<uint64_t>(size, length - (uint64_t)off);
    if (n > zeros.size()) n = zeros.size();
    fuse_reply_buf(req, zeros.data(), n);
}

// The bytes are dropped; only the length grows to off + size, so a 128 KiB write at 1 MiB into an
// empty file leaves it 1,179,648 long.
void op_write(fuse_req_t req, fuse_ino_t ino, const char*, size_t size, off_t off, fuse_file_info*) {
    Node& n = nodes[ino];
    if ((uint64_t)off + size > n.size) n.size = (uint64_t)off + size;
    fuse_reply_write(req, size);
}

void op_ok(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void op_getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { fuse_reply_err(req, ENODATA); }

// Each entry's offset is its 1-based place in name order, so a later call resumes at off; no "."
// or ".." entries are given.
void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    std::vector<char> buf(size);
    size_t used = 0;
    off_t at = 0;
    for (auto& [name, child] : nodes[ino].children) {
        if (at++ < off) continue;
        Node& c = nodes[child];
        fuse_entry_param e{};
        e.ino = child;
        e.attr_timeout = e.entry_timeout = TIMEOUT_S;
        fill(child, c, e.attr);
        size_t n = fuse_add_direntry_plus(req, buf.data() + used, size - used, name.c_str(), &e, at);
        // A returned size larger than the room left means the entry did not fit; it is sent in the
        // next call instead.
        if (n > size - used) break;
        // Counted only once the entry is really sent, since the kernel treats each one as looked
        // up.
        c.lookups++;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

// Clearing the automatic choice makes the kernel always list with readdirplus, the only listing
// operation registered here.
void op_init(void*, fuse_conn_info* conn) {
    conn->max_write = 1u << 20;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuse_floor DIR\n");
        return 2;
    }
    // The root must be a folder before the mount so that entries can be made in it.
    nodes[FUSE_ROOT_ID].folder = true;
    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.forget = op_forget;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.mkdir = op_mkdir;
    ops.create = op_create;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_ok;
    ops.release = op_ok;
    ops.fsync = [](fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); };
    ops.opendir = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { fuse_reply_open(req, fi); };
    ops.readdirplus = op_readdirplus;
    ops.releasedir = op_ok;
    ops.getxattr = op_getxattr;
    // Writable arrays because fuse_args takes char*; the options match the mount being measured.
    char prog[] = "fuse_floor", o[] = "-o", opts[] = "default_permissions,fsname=floor,subtype=floor";
    char* args_v[] = {prog, o, opts, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, args_v);
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (se == nullptr) return 1;
    int rc = 1;
    // The session is torn down in reverse: unmount after the loop ends, then the handlers, then
    // the session.
    if (fuse_set_signal_handlers(se) == 0) {
        if (fuse_session_mount(se, argv[1]) == 0) {
            rc = fuse_session_loop(se) == 0 ? 0 : 1;
            fuse_session_unmount(se);
        }
        fuse_remove_signal_handlers(se);
    }
    fuse_session_destroy(se);
    return rc;
}
