// Copies between host files and the volume.
//
// Both directions are planned before anything is written: a copy in checks
// every host name, volume path, file size and the free space first; a copy
// out checks every host name and destination first. A file copied either
// way lands under a temporary name beside its destination (a new host file,
// where the host allows, under no name at all) and takes the destination's
// name (on the volume: the old version's place, in the one write that
// replaces it) only once it is complete, so a failed, killed or interrupted
// copy leaves the destination as it was.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "tools/host.h"
#include "tools/tool.h"

namespace tool {

namespace {

// fs_read and fs_write report codes in 65533-65535 of their byte counts;
// transfers never ask for exactly that many bytes, so a count equal to the
// request always means success.
uint32_t transfer_length(uint64_t remaining) {
    uint32_t n = remaining < CHUNK_BYTES ? (uint32_t)remaining : CHUNK_BYTES;
    if (n >= FS_SHARED_OR_EMPTY && n <= FS_HANDLE_NOT_OPEN) n = FS_SHARED_OR_EMPTY - 1;
    return n;
}

uint64_t round_up(uint64_t bytes, uint32_t unit) { return (bytes + unit - 1) / unit * unit; }

// Folder slots an entry of this name takes: the short entry and one long-name
// entry per 13 units.
uint64_t entry_bytes(const std::string& name) {
    std::u16string u;
    to_library(name, u);
    return 32 * (1 + (u.size() + 12) / 13);
}

// The buffer every file goes through, on a page boundary as dd's is: the
// kernel copies a megabyte into and out of a buffer that starts 16 bytes into
// a page (where a plain allocation of that size starts) at a fraction of the
// speed.
uint8_t* transfer_buffer() {
    constexpr size_t PAGE = 4096;
    static std::vector<uint8_t> storage(CHUNK_BYTES + PAGE);
    uintptr_t at = (uintptr_t)storage.data();
    return storage.data() + (PAGE - at % PAGE) % PAGE;
}

// Copies out write whole chunks: a stream buffer would only split each
// into two writes, the part that fills the buffer and the rest.
void unbuffered(FILE* out) { setvbuf(out, nullptr, _IONBF, 0); }

// A name read from the volume that is safe as a host file name: no path
// separator of the host, no control character, no "." or "..".
bool safe_host_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if ((unsigned char)c < 0x20 || c == 0x7F || host_is_separator(c)) return false;
    return true;
}

// FNV-1a over the units of an up-cased name.
uint64_t key_hash(const std::u16string& key) {
    uint64_t h = 14695981039346656037ull;
    for (char16_t c : key) {
        h ^= (uint64_t)c;
        h *= 1099511628211ull;
    }
    return h;
}

// True when a piece (at most a transfer) holds only zeros: copies pass over
// such pieces, so that a sparse file stays sparse on the volume and on the
// host.
bool all_zero(const uint8_t* data, size_t bytes) {
    static const std::vector<uint8_t> zeros(CHUNK_BYTES);
    return bytes <= zeros.size() && memcmp(data, zeros.data(), bytes) == 0;
}

// ---------------------------------------------------------------------------
// Planning a copy into the volume

// Where a walk of the host tree hands its steps: a folder's before its
// contents (its bytes not yet known), and again once they are walked.
struct StepSink {
    virtual bool step(const PutStep& s) = 0;
    virtual bool folder_done(const PutStep&) { return true; }
    virtual ~StepSink() = default;
};

struct Planner {
    const PutCheck& check;
    StepSink& sink;
    // The second walk, which copies, leaves unsaid what the first one said.
    bool quiet;
    // Host folders being walked: a link back into one of them is refused.
    std::vector<HostId> walking;
    // Where the tree being copied lies, links resolved: links that lead
    // elsewhere are not followed.
    std::string root;
    bool& skipped_some;
};

// True when a resolved path lies in (or is) the resolved folder root.
bool lies_within(const std::string& path, const std::string& root) {
    if (path.compare(0, root.size(), root) != 0) return false;
    return path.size() == root.size() || host_is_separator(path[root.size()]) ||
           (!root.empty() && host_is_separator(root.back()));
}

// What check_target found.
enum class Target { ok, failed, other_kind };

// The checks every target takes: its name, its path, and what the volume
// holds there already (other_kind: an entry of the other kind, nothing
// printed).
Target check_target(Planner& p, const std::string& host, PutStep& step, bool parent_exists) {
    const VolumePath& target = step.target;
    if (!target.is_root()) {
        std::string reason;
        if (!check_entry_name(target.name(), reason)) {
            std::u16string probe;
            return fail(to_library(target.name(), probe) ? target.display() : host, reason), Target::failed;
        }
        if (!path_reachable(target)) return fail(target.display(), PATH_LIMIT_REASON), Target::failed;
    }
    step.exists = target.is_root();
    step.replaced = 0;
    if (!parent_exists || !p.check.look_up || target.is_root()) return Target::ok;
    Entry e;
    uint8_t code = FS_NO_ENTRY;
    Kind k = look_up(target, &e, &code);
    if ((step.folder && k == Kind::file) || (!step.folder && k == Kind::folder)) return Target::other_kind;
    if (k == Kind::missing && code != FS_NO_ENTRY) return fail_at(target, code), Target::failed;
    step.exists = k != Kind::missing;
    if (k == Kind::file) step.replaced = e.size;
    return Target::ok;
}

// Names of one folder, by the key the volume compares them by: those of
// the host folder being copied and those renames gave out there.
using NameKeys = std::unordered_set<std::u16string>;

// NAME~N.EXT (the extension after the last dot), for the smallest N whose
// name no key of taken holds and the volume's folder does not hold; the
// name is kept within 255 units.
VolumePath twin_name(Planner& p, const VolumePath& target, bool parent_exists, NameKeys& taken) {
    std::string name = target.name();
    size_t dot = name.rfind('.');
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    std::u16string base, ext;
    to_library(name.substr(0, dot), base);
    to_library(name.substr(dot), ext);
    for (unsigned n = 1;; n++) {
        std::string digits = std::to_string(n);
        std::u16string tail(1, u'~');
        tail.append(digits.begin(), digits.end());
        tail += ext;
        std::u16string b = base.substr(0, NAME_UNITS_MAX > tail.size() ? NAME_UNITS_MAX - tail.size() : 0);
        std::string candidate = from_library(lib(b + tail));
        VolumePath t = target.parent().child(candidate);
        if (taken.count(name_key(candidate))) continue;
        if (parent_exists && p.check.look_up && look_up(t) != Kind::missing) continue;
        taken.insert(name_key(candidate));
        return t;
    }
}

// One line on stderr for a clash met, with what became of it (once: the
// copying walk meets it again).
void clash_line(const Planner& p, const std::string& host, const std::string& clash, const std::string& outcome) {
    if (!p.quiet) fail(host, clash + "; " + outcome);
}

bool plan_entry(Planner& p, const std::string& host, const VolumePath& target, bool parent_exists,
                NameKeys* siblings = nullptr, const HostStat* known = nullptr);

// A target of the other kind in the volume, as --clash says: true to go on
// (step planned under renamed, or nothing planned when skipped), false (the
// reason printed) to refuse.
bool other_kind(Planner& p, const std::string& host, PutStep& step, bool parent_exists, NameKeys* siblings,
                bool& go_on) {
    const VolumePath& target = step.target;
    std::string clash = std::string("the volume holds a ") + (step.folder ? "file" : "folder") + " at " + target.display();
    go_on = false;
    switch (p.check.clash) {
        case Clash::refuse:
            return fail(target.display(), step.folder ? "a file of that name already exists"
                                                      : "a folder of that name already exists"),
                   false;
        case Clash::skip:
            clash_line(p, host, clash, "skipped");
            return true;
        case Clash::rename: {
            NameKeys own;
            VolumePath renamed = twin_name(p, target, parent_exists, siblings ? *siblings : own);
            clash_line(p, host, clash, "copied as " + renamed.display());
            return plan_entry(p, host, renamed, parent_exists, siblings);
        }
        case Clash::replace:
            if (!step.folder)
                return fail(target.display(), "a folder of that name is in the way; a file does not replace a folder"),
                       false;
            clash_line(p, host, clash, "the file is replaced");
            step.clears_file = true;
            go_on = true;
            return true;
    }
    return false;
}

bool plan_folder(Planner& p, const std::string& host, const HostStat& st, const VolumePath& target,
                 bool parent_exists, NameKeys* siblings) {
    for (const HostId& w : p.walking)
        if (w == st.id) return fail(host, "leads back into a folder being copied (a link)"), false;
    std::string reason;
    if (!host_may_access(host, true, false, reason)) return fail(host, reason), false;
    PutStep step{host, target, true, false, 0, 0, st.modified, st.modified_ns};
    Target t = check_target(p, host, step, parent_exists);
    if (t == Target::failed) return false;
    if (t == Target::other_kind) {
        bool go_on;
        if (!other_kind(p, host, step, parent_exists, siblings, go_on)) return false;
        if (!go_on) return true;
    }
    if (!p.sink.step(step)) return false;
    p.walking.push_back(st.id);
    // "." and ".." of a new folder, then one run of slots per entry.
    uint64_t slots = 64;
    // Names met so far, by a hash of their up-cased form (a hash, not the
    // form itself: a folder may hold tens of thousands of names).
    std::unordered_multimap<uint64_t, size_t> keys;
    std::vector<std::string> names = sorted_names(host);
    // Renamed twins avoid every name of the folder, those planned later too.
    NameKeys all;
    if (p.check.clash == Clash::rename)
        for (const std::string& n : names) all.insert(name_key(n));
    // Each entry is looked at once, for the image check and for its plan.
    std::vector<HostStat> stats;
    stats.reserve(names.size());
    for (const std::string& n : names) stats.push_back(host_stat(host + "/" + n));
    // With --clash replace the last of the names of one key is copied, and
    // the earlier ones are left out as they are met.
    std::vector<bool> replaced_later(names.size(), false);
    if (p.check.clash == Clash::replace) {
        std::unordered_map<std::u16string, size_t> last;
        for (size_t i = 0; i < names.size(); i++) {
            std::u16string u;
            if ((p.check.skip_image && is_the_image(stats[i])) || !to_library(names[i], u)) continue;
            auto [at, added] = last.emplace(name_key(names[i]), i);
            if (!added) {
                replaced_later[at->second] = true;
                at->second = i;
            }
        }
    }
    for (size_t i = 0; i < names.size(); i++) {
        const std::string& n = names[i];
        std::string child = host + "/" + n;
        const HostStat& child_st = stats[i];
        if (is_the_image(child_st)) {
            if (p.check.skip_image) continue;
            return fail(child, "is the image itself"), false;
        }
        std::u16string u;
        if (to_library(n, u)) {
            std::u16string key = name_key(n);
            uint64_t h = key_hash(key);
            auto [from, to] = keys.equal_range(h);
            auto twin = to;
            for (auto k = from; k != to; ++k)
                if (name_key(names[k->second]) == key) twin = k;
            if (twin != to) {
                std::string clash = "differs from " + names[twin->second] + " only in case";
                if (p.check.clash == Clash::refuse)
                    return fail(child, clash + ": the volume would hold them as one entry"), false;
                if (p.check.clash == Clash::skip) {
                    clash_line(p, child, clash, "skipped");
                    continue;
                }
                if (p.check.clash == Clash::rename) {
                    VolumePath renamed = twin_name(p, target.child(n), step.exists, all);
                    clash_line(p, child, clash, "copied as " + renamed.display());
                    slots += entry_bytes(renamed.name());
                    if (!plan_entry(p, child, renamed, step.exists, &all, &child_st)) return false;
                    continue;
                }
                // Replace: the earlier entry was left out when it was met.
                clash_line(p, child, clash, "it replaces " + names[twin->second]);
                keys.erase(twin);
            }
            keys.emplace(h, i);
        }
        // A link is followed when it leads into the tree being copied, as
        // a copy of the tree would hold what it leads to; one that leads
        // out of it would copy what the user did not name, and one that
        // leads nowhere has nothing to copy.
        if (host_is_link(child)) {
            HostKind to = child_st.kind;
            const char* why = to == HostKind::missing ? "is a link that leads nowhere; not copied"
                              : !lies_within(host_final_path(child), p.root)
                                  ? "is a link to a place outside the tree being copied; not copied"
                                  : nullptr;
            if (why) {
                if (!p.quiet) fail(child, why);
                p.skipped_some = true;
                continue;
            }
        }
        slots += entry_bytes(n);
        if (replaced_later[i]) continue;
        if (!plan_entry(p, child, target.child(n), step.exists, &all, &child_st)) return false;
    }
    p.walking.pop_back();
    step.bytes = slots;
    return p.sink.folder_done(step);
}

bool plan_entry(Planner& p, const std::string& host, const VolumePath& target, bool parent_exists, NameKeys* siblings,
                const HostStat* known) {
    HostStat st = known ? *known : host_stat(host);
    if (st.kind == HostKind::missing || st.kind == HostKind::unknown) return fail(host, st.reason), false;
    if (st.kind == HostKind::folder) return plan_folder(p, host, st, target, parent_exists, siblings);
    if (st.kind != HostKind::file) return fail(host, "is neither a file nor a folder"), false;
    if (st.size >= FAT_FILE_LIMIT && p.check.kind != FS_KIND_EXFAT)
        return fail(host, std::string("files of 4 GiB or more do not fit on a ") +
                              (p.check.kind == FS_KIND_FAT12   ? "FAT12"
                               : p.check.kind == FS_KIND_FAT16 ? "FAT16"
                                                               : "FAT32") +
                              " volume: its files hold at most 4294967295 bytes (4 GiB - 1)"),
               false;
    // The copying walk opens the file and says so if it cannot.
    std::string reason;
    if (!p.quiet && !host_may_access(host, false, false, reason)) return fail(host, reason), false;
    PutStep step{host, target, false, false, st.size, 0, st.modified, st.modified_ns};
    Target t = check_target(p, host, step, parent_exists);
    if (t == Target::failed) return false;
    if (t == Target::other_kind) {
        bool go_on;
        if (!other_kind(p, host, step, parent_exists, siblings, go_on)) return false;
        if (!go_on) return true;
    }
    return p.sink.step(step);
}

// Copies an open host file of `size` bytes into the empty file just made at
// path; messages name `named`, the path the user gave. Prints the reason and
// returns false on failure, and false too when an interruption stopped it
// (nothing printed); the volume then holds no partial file.
bool write_new_file(FILE* in, const std::string& host, uint64_t size, const VolumePath& path, const VolumePath& named) {
    std::string what = named.display();
    std::u16string lp = path.library();
    if (size == 0) return true;
    uint8_t h = fs_open(lib(lp));
    if (h >= 4) {
        fs_delete_file(lib(lp));
        return fail_code(what, h == FS_FAILED ? (uint32_t)FS_NO_ENTRY : (uint32_t)h), false;
    }
    uint8_t* buf = transfer_buffer();
    Progress bar;
    progress_start(bar, named.name(), size);
    uint64_t done = 0;
    // Pieces of zeros are not written: the file is lengthened over them
    // (they read as zeros), and only the pieces that hold data are written.
    uint64_t written_to = 0;
    std::string error_what, error_reason;
    auto lengthen = [&](uint64_t to) {
        uint8_t r = fs_truncate64(h, to);
        if (r == FS_OK) r = fs_seek64(h, 0, 2);
        if (r == FS_OK) {
            written_to = to;
            return true;
        }
        error_what = what;
        error_reason = r == FS_VOLUME_FULL ? "no room left on the volume" : result_text(r);
        return false;
    };
    bool stopped = false;
    while (done < size) {
        // Between two writes the file can be taken back whole.
        if (interrupted()) {
            stopped = true;
            break;
        }
        // A hole of a sparse host file is passed over without being read;
        // the question moves the stream's file, which is put back each time.
        // A file of one piece is read whole: a hole in it is a piece of zeros,
        // passed over as well.
        if (size > CHUNK_BYTES) {
            uint64_t data = host_next_data(in, done, size) / CHUNK_BYTES * CHUNK_BYTES;
            if (data > done) progress_add(bar, data - done);
            if (data > done) done = data;
            if (!host_seek(in, done)) {
                error_what = host;
                error_reason = strerror(errno);
                break;
            }
            if (done >= size) break;
        }
        uint32_t n = transfer_length(size - done);
        if (fread(buf, 1, n, in) != n) {
            error_what = host;
            error_reason = ferror(in) ? strerror(errno) : "the file shrank while it was copied";
            break;
        }
        if (!all_zero(buf, n)) {
            if (written_to < done && !lengthen(done)) break;
            uint32_t w = fs_write(h, buf, n);
            if (w != n) {
                error_what = what;
                error_reason = w >= FS_SHARED_OR_EMPTY ? result_text(w) : "no room left on the volume";
                break;
            }
            written_to = done + n;
        }
        done += n;
        progress_add(bar, n);
    }
    if (error_reason.empty() && !stopped && written_to < size) lengthen(size);
    progress_end(bar);
    uint8_t closed = fs_close(h);
    if (error_reason.empty() && closed != FS_OK) {
        error_what = what;
        error_reason = result_text(closed);
    }
    if (!error_reason.empty() || stopped) {
        // Leave no partial file behind.
        fs_delete_file(lib(lp));
        if (stopped) return false;
        return fail(error_what, error_reason), false;
    }
    return true;
}

// UTF-16 units of a name.
size_t name_units(const std::string& name) {
    std::u16string u;
    to_library(name, u);
    return u.size();
}

// Makes an empty file beside path under a name nothing holds yet, for the
// copy that is to become the file at path: FS_OK, FS_FILE_EXISTS when no
// such name is free, or what the volume gave. The name is at least as long
// as path's, so that the entry it names has room for path's name in its own
// place: the rename that gives the copy its name is one write. The first
// name tried is usually free (a folder's temporaries are swept before its
// first copy), so the names are not looked up first: a taken one fails to
// be made.
uint8_t make_beside(const VolumePath& path, VolumePath& out) {
    uint8_t r = FS_FILE_EXISTS;
    for (unsigned n = 0; n < 100; n++) {
        out = path.parent().child(temporary_name(path.name(), n));
        r = fs_create_file(lib(out.library()));
        if (r != FS_FILE_EXISTS && r != FS_FOLDER_EXISTS) break;
    }
    return r == FS_FOLDER_EXISTS || r == FS_PATH_TOO_LONG ? (uint8_t)FS_FILE_EXISTS : r;
}

// True when the volume has room for a copy of `size` bytes beside what it
// holds now (one cluster to spare for the folder's growth).
bool room_beside(uint64_t size) {
    uint8_t kind;
    uint32_t cluster_sectors, clusters, capacity, free_sectors;
    if (fs_volume_layout('C', &kind, &cluster_sectors, &clusters) != FS_OK) return false;
    if (fs_volume_info('C', &capacity, &free_sectors) != FS_OK) return false;
    uint64_t cb = (uint64_t)cluster_sectors * 512;
    return round_up(size, (uint32_t)cb) + cb <= (uint64_t)free_sectors * 512;
}

// Writes a host file into the volume at path, replacing a file there. The
// copy is written under a temporary name beside path and then takes its
// place: a new file gets path's name by a rename, a file being replaced
// keeps its entry, which takes the copy's clusters in one write. Prints the
// reason and returns false on failure, or (nothing printed) when an
// interruption stopped the copy; the volume then holds no partial file and
// a replaced file its old version. Only when the volume has no room for
// both versions is the old one given up first (the plan counted its space
// as free).
bool put_file(const std::string& host, const VolumePath& path, bool& old_given_up, bool known_missing) {
    old_given_up = false;
    std::string what = path.display();
    std::string reason;
    FILE* in = host_open(host, "rb", reason);
    if (in == nullptr) return fail(host, reason), false;
    HostStat st = host_stat_stream(in);
    if (st.kind != HostKind::file) {
        fclose(in);
        return fail(host, "is not a regular file"), false;
    }
    // Pieces are read whole into the transfer buffer: a stream buffer would
    // only split each read in two.
    unbuffered(in);
    uint64_t size = st.size;
    sweep_temporaries(path.parent());

    std::u16string lp = path.library();
    uint8_t code = 0;
    bool replacing = false;
    // The plan has looked already where the path was there; the image stays
    // locked to this command in between.
    switch (known_missing ? Kind::missing : look_up(path, nullptr, &code)) {
        case Kind::folder:
            fclose(in);
            return fail(what, "a folder of that name already exists"), false;
        case Kind::file:
            replacing = room_beside(size);
            if (!replacing) {
                if (uint8_t r = fs_delete_file(lib(lp)); r != FS_OK) {
                    fclose(in);
                    return fail_at(path, r), false;
                }
                old_given_up = true;
            }
            break;
        case Kind::missing:
            // An empty file appears whole in the one write that makes it.
            if (size == 0) {
                fclose(in);
                if (uint8_t r = fs_create_file(lib(lp)); r != FS_OK) return fail_at(path, r), false;
                return true;
            }
            break;
    }
    VolumePath beside;
    if (uint8_t r = make_beside(path, beside); r != FS_OK) {
        fclose(in);
        if (r == FS_FILE_EXISTS) return fail(what, "no free temporary name beside it for the copy"), false;
        return fail_at(path, r), false;
    }
    bool ok = write_new_file(in, host, size, beside, path);
    fclose(in);
    if (!ok) return false;
    std::u16string bl = beside.library();
    uint8_t r = replacing ? fs_replace_file(lib(bl), lib(lp)) : fs_rename_file(lib(bl), lib(lp));
    if (r != FS_OK) {
        fs_delete_file(lib(bl));
        return fail_at(path, r), false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Copies out of the volume

// Reads a volume file and hands each piece to sink; false (reason printed)
// on failure, with damaged set when the volume is damaged there.
template <typename Sink>
bool read_file(const Entry& entry, Sink sink, bool show_progress, bool& damaged) {
    std::string what = entry.path.display();
    std::u16string lp = entry.path.library();
    // Even an empty file is opened: its entry may name clusters it cannot
    // have.
    uint8_t h = fs_open(lib(lp));
    // A file the volume cannot give (damaged, or past the 32-bit sizes) is
    // one entry's trouble: the caller names it and goes on.
    damaged = h == FS_DAMAGED || h == FS_TOO_LARGE;
    if (h >= 4) return fail_code(what, h == FS_FAILED ? (uint32_t)FS_NO_ENTRY : (uint32_t)h), false;
    uint8_t* buf = transfer_buffer();
    Progress bar;
    if (show_progress) progress_start(bar, entry.name, entry.size);
    uint64_t done = 0;
    bool ok = true;
    while (done < entry.size) {
        if (interrupted()) {
            ok = false;
            break;
        }
        uint32_t n = transfer_length(entry.size - done);
        uint32_t got = fs_read(h, buf, n);
        if (got != n) {
            progress_end(bar);
            fail(what, got == FS_HANDLE_NOT_OPEN ? result_text(got)
                       : got == FS_READ_FAILED ? "the image or device failed a read"
                                               : "the file ends before its recorded size: the volume is damaged");
            ok = false;
            break;
        }
        if (!sink(buf, n)) {
            ok = false;
            break;
        }
        done += n;
        progress_add(bar, n);
    }
    progress_end(bar);
    // Reading changes nothing on the volume: free the handle without writing.
    fs_release(h);
    return ok;
}

// Copies into something that is not a regular file (a device, a pipe):
// written in place, as there is nothing to put beside it.
bool get_into_special(const Entry& entry, const std::string& host, bool& damaged) {
    std::string reason;
    FILE* out = host_open(host, "wb", reason);
    if (out == nullptr) return fail(host, reason), false;
    unbuffered(out);
    bool ok = read_file(
        entry,
        [&](const uint8_t* data, uint32_t n) {
            if (fwrite(data, 1, n, out) == n) return true;
            fail(host, strerror(errno));
            return false;
        },
        true, damaged);
    if (fclose(out) != 0 && ok) {
        fail(host, strerror(errno));
        ok = false;
    }
    return ok;
}

// Copies a volume file to a host file through a temporary file beside it.
bool get_file(const Entry& entry, const std::string& host, bool& damaged, const HostStat* known = nullptr) {
    HostStat st = known ? *known : host_stat(host);
    bool exists = st.kind != HostKind::missing && st.kind != HostKind::unknown;
    if (exists && st.kind != HostKind::file) return get_into_special(entry, host, damaged);
    // A link is replaced by nothing: the copy goes where it leads.
    std::string target = exists ? host_final_path(host) : host;
    size_t cut = target.size();
    while (cut > 0 && !host_is_separator(target[cut - 1])) cut--;
    std::string folder = cut == 0 ? "." : cut == 1 ? target.substr(0, 1) : target.substr(0, cut - 1);
    // "C:" alone is the current folder of drive C, not its root.
    if (host_is_separator('\\') && folder.size() == 2 && folder[1] == ':') folder += '\\';
    std::string temp, reason;
    FILE* out = host_create_beside(folder, exists ? host : std::string(), temp, reason);
    if (out == nullptr) return fail(host, reason), false;
    unbuffered(out);
    // Pieces of zeros are passed over, leaving holes on a host that keeps
    // sparse files; the file takes its whole length at the end.
    uint64_t at = 0;
    bool skipped = false;
    bool ok = read_file(
        entry,
        [&](const uint8_t* data, uint32_t n) {
            at += n;
            if (all_zero(data, n)) {
                skipped = true;
                return true;
            }
            if ((!skipped || host_seek(out, at - n)) && fwrite(data, 1, n, out) == n) {
                skipped = false;
                return true;
            }
            fail(host, strerror(errno));
            return false;
        },
        true, damaged);
    if (!host_finish_beside(out, temp, target, ok, skipped ? entry.size : UINT64_MAX, reason) && ok) {
        fail(host, reason);
        ok = false;
    }
    return ok;
}

// Goes through a copy out, one folder's listing held at a time. With
// copying false it only checks every destination and host name, so that a
// copy that cannot be made is refused before anything is written; with
// copying true it makes the folders and copies the files, naming on stderr
// what it leaves out. A copy of any tree so takes the memory of its largest
// folders alone.
// The modification time of a copy's entry given to the copy; a folder's is
// given once everything in it is written.
bool keep_time(const Entry& e, const std::string& host) {
    // The root has no time of its own; a device or a pipe keeps its own.
    if (e.path.is_root()) return true;
    HostStat st = host_stat(host);
    if (st.kind != HostKind::file && st.kind != HostKind::folder) return true;
    std::string reason;
    const FsTime& m = entry_modified(e.info);
    if (!host_set_modified(host, m.seconds, m.nanoseconds, reason)) return fail(host, reason), false;
    return true;
}

// The entries not yet copied out, for the line an interruption prints.
std::string entries_left(size_t left) {
    return std::to_string(left) + (left == 1 ? " entry was" : " entries were") + " not copied out";
}

// Below a host folder that the checking walk found missing, or that the
// copying walk has just made, no name is taken yet, so the host is not asked
// about each one. A name taken there meanwhile is met when the file is
// linked in: a file is replaced, as an existing one is, and a folder fails
// the copy.
bool walk_get(Entry e, const std::string& host, bool copying, bool keep_times, bool& skipped_some, size_t& left,
              bool top = true, bool in_new_folder = false) {
    // The checking walk counts what the copying walk copies.
    if (!copying) left++;
    if (copying && interrupted()) return report_interruption(entries_left(left)), false;
    if (copying && left > 0) left--;
    HostStat st = in_new_folder ? HostStat{} : host_stat(host);
    bool exists = st.kind != HostKind::missing && st.kind != HostKind::unknown;
    if (!e.folder) {
        if (exists && st.kind == HostKind::folder) return fail(host, "is a folder"), false;
        if (exists && is_the_image(host)) return fail(host, "is the image itself; the copy would overwrite it"), false;
        if (!copying) return true;
        if (bool damaged = false; !get_file(e, host, damaged, &st)) {
            if (interrupted())
                return report_interruption("the copy of " + e.path.display() + " to " + host + " was taken back; " +
                                           std::to_string(left) +
                                           (left == 1 ? " more entry was" : " more entries were") + " not copied out"),
                       false;
            // A damaged file is named and left out; the rest is copied.
            if (!damaged) return false;
            skipped_some = true;
            return true;
        }
        return !keep_times || keep_time(e, host);
    }
    if (exists && st.kind != HostKind::folder) return fail(host, "exists and is not a folder"), false;
    VolumePath folder = e.path;
    std::vector<Entry> entries;
    std::vector<Skipped> skipped;
    uint8_t code;
    if (!list_folder(folder, entries, skipped, code)) {
        // A damaged folder further down is named, and the copy goes on.
        if (code != FS_DAMAGED || top) return fail_code(folder.display(), code), false;
        if (copying) {
            fail(folder.display(), std::string(result_text(code)) + "; not copied");
            skipped_some = true;
        }
        return true;
    }
    if (copying) {
        std::string reason;
        if (!exists && !host_make_folder(host, reason)) return fail(host, reason), false;
        for (const Skipped& s : skipped) report_skipped(s, "not copied");
        if (!skipped.empty()) skipped_some = true;
    }
    // Host names already taken in this folder: two entries the volume tells
    // apart may be one name to the host (case, on a host that folds it).
    std::unordered_set<std::string> taken;
    for (Entry& c : entries) {
        if (!safe_host_name(c.name)) {
            if (copying) {
                fail(c.path.display(), "the name cannot be a host file name; not copied");
                skipped_some = true;
            }
            continue;
        }
        if (!taken.insert(host_name_key(c.name)).second) {
            if (copying) {
                fail(c.path.display(), "another entry of this folder was copied to the same host name; not copied");
                skipped_some = true;
            }
            continue;
        }
        std::string below = host + "/" + c.name;
        if (!walk_get(std::move(c), below, copying, keep_times, skipped_some, left, false, !exists)) return false;
    }
    return !copying || !keep_times || keep_time(e, host);
}

// What a plan leaves undone from step `from` on.
std::string steps_left(uint64_t files, uint64_t folders) {
    if (files + folders == 0) return "nothing more was left to copy";
    auto count = [](uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string text = files ? count(files, "file", "files") : "";
    if (folders) text += (files ? " and " : "") + count(folders, "folder", "folders");
    return text + (files + folders == 1 ? " was" : " were") + " not copied";
}

}  // namespace

std::string temporary_name(const std::string& like, unsigned n) {
    // The number is the destination's name's: the same copy writes the same
    // bytes (an image made twice from one folder is the same image), and no
    // other program writes the volume meanwhile (the command holds its lock).
    uint64_t h = key_hash(name_key(like));
    std::string t = "~tf" + std::to_string(h % 1000) + "_" + std::to_string(n);
    // At least as long as the name it stands in for, and too long for an
    // 8.3 name: its entry then has room for that name in its own slots.
    size_t units = name_units(like);
    while (t.size() + 4 < (units > 13 ? units : 13)) t += '~';
    return t + ".tmp";
}

bool is_temporary_name(const std::string& name) {
    size_t i = 0;
    auto digits = [&]() {
        size_t from = i;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') i++;
        return i > from;
    };
    if (name.compare(0, 3, "~tf") != 0) return false;
    i = 3;
    if (!digits() || i >= name.size() || name[i++] != '_' || !digits()) return false;
    while (i < name.size() && name[i] == '~') i++;
    return name.compare(i, std::string::npos, ".tmp") == 0;
}

void sweep_temporaries(const VolumePath& folder) {
    // Once per folder and command: nothing makes temporaries meanwhile but
    // this command, which takes its own away.
    static std::unordered_set<std::string> swept;
    if (!swept.insert(folder.joined).second) return;
    std::vector<Entry> entries;
    std::vector<Skipped> skipped;
    uint8_t code;
    if (!list_folder(folder, entries, skipped, code)) return;
    for (const Entry& e : entries)
        if (!e.folder && is_temporary_name(e.name)) fs_delete_file(lib(e.path.library()));
}

std::u16string name_key(const std::string& name) {
    std::u16string u;
    to_library(name, u);
    for (char16_t& c : u) c = (char16_t)fs_upcase((uint16_t)c);
    return u;
}

std::vector<std::string> sorted_names(const std::string& folder) {
    std::vector<std::string> names = host_list_folder(folder);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The cluster size of a PutTotals index.
uint32_t plan_cluster_bytes(unsigned i) { return 512u << i; }

struct Totaller : StepSink {
    PutTotals& t;
    explicit Totaller(PutTotals& totals) : t(totals) {}
    void add(uint64_t take_bytes, uint64_t give_bytes) {
        for (unsigned i = 0; i < PLAN_CLUSTER_SIZES; i++) {
            uint32_t cb = plan_cluster_bytes(i);
            uint64_t take = round_up(take_bytes, cb), give = round_up(give_bytes, cb);
            t.need[i] += take;
            t.freed[i] += give;
            t.net[i] += (int64_t)take - (int64_t)give;
            if (t.net[i] > t.peak[i]) t.peak[i] = t.net[i];
        }
    }
    bool step(const PutStep& s) override {
        (s.folder ? t.folders : t.files)++;
        if (!s.folder) {
            t.file_bytes += s.bytes;
            add(s.bytes, s.replaced);
        }
        return true;
    }
    // A new folder's own clusters; the files below it are all new, so it
    // makes no difference to the peak that they were counted first.
    bool folder_done(const PutStep& s) override {
        if (!s.exists) add(s.bytes, 0);
        return true;
    }
};

struct Runner : StepSink {
    bool keep_times;
    // What the copy has yet to make, counted down as it goes.
    PutTotals& left;
    Runner(bool keep, PutTotals& totals) : keep_times(keep), left(totals) {}
    // With keep_times every entry takes its host entry's modification time.
    bool keep(const PutStep& s) {
        if (!keep_times || s.target.is_root()) return true;
        if (uint8_t r = fs_set_times_ns(lib(s.target.library()), s.folder ? 0 : 1, s.modified, s.modified_ns); r != FS_OK)
            return fail_at(s.target, r), false;
        return true;
    }
    bool step(const PutStep& s) override {
        // Between two steps the volume holds whole files only.
        if (interrupted()) return report_interruption(steps_left(left.files, left.folders)), false;
        uint64_t& count = s.folder ? left.folders : left.files;
        if (count > 0) count--;
        if (!s.folder) {
            bool old_given_up = false;
            if (!put_file(s.host, s.target, old_given_up, !s.exists)) {
                if (interrupted())
                    report_interruption("the copy of " + s.host + " was taken back (" + s.target.display() +
                                        (!s.exists         ? " was not made"
                                         : old_given_up    ? " is gone: the volume had no room for both versions"
                                                           : " keeps its old version") +
                                        "); " + steps_left(left.files, left.folders));
                return false;
            }
            return keep(s);
        }
        if (s.exists) return true;
        sweep_temporaries(s.target.parent());
        if (s.clears_file)
            if (uint8_t r = fs_delete_file(lib(s.target.library())); r != FS_OK) return fail_at(s.target, r), false;
        if (uint8_t r = fs_make_folder(lib(s.target.library())); r != FS_OK) return fail_at(s.target, r), false;
        return true;
    }
    // A folder's time is set once nothing more is written into it.
    bool folder_done(const PutStep& s) override { return keep(s); }
};

}  // namespace

bool plan_put(const std::string& host, const VolumePath& target, const PutCheck& check, PutTotals& totals,
              bool& skipped_some) {
    Totaller sink(totals);
    Planner p{check, sink, false, {}, host_final_path(host), skipped_some};
    if (is_the_image(host)) return fail(host, "is the image itself"), false;
    // The target's folder exists: the caller has checked it.
    return plan_entry(p, host, target, true);
}

bool plan_fits(const PutTotals& totals, const VolumeLayout& layout, const std::string& what) {
    unsigned i = 0;
    while (i + 1 < PLAN_CLUSTER_SIZES && plan_cluster_bytes(i) < layout.cluster_bytes) i++;
    if (totals.peak[i] <= (int64_t)layout.free_bytes) return true;
    std::string reason = "not enough free space: the copy needs " + std::to_string(totals.need[i]) + " bytes, " +
                         std::to_string(layout.free_bytes + totals.freed[i]) + " are free";
    if (totals.freed[i]) reason += " (" + std::to_string(totals.freed[i]) + " of them held by the files it replaces)";
    return fail(what, reason), false;
}

bool run_put(const std::string& host, const VolumePath& target, const PutCheck& check, PutTotals& left,
             bool keep_times) {
    Runner sink(keep_times, left);
    bool skipped_some = false;
    Planner p{check, sink, true, {}, host_final_path(host), skipped_some};
    return plan_entry(p, host, target, true);
}

const FsTime& entry_modified(const FsEntryDetails& info) { return info.modified; }

bool get_entries(const std::vector<Entry>& entries, const std::vector<std::string>& hosts, bool& skipped_some,
                 bool keep_times) {
    // Everything is checked first, counting the entries; then copied.
    size_t left = 0;
    for (size_t i = 0; i < entries.size(); i++)
        if (!walk_get(entries[i], hosts[i], false, keep_times, skipped_some, left)) return false;
    for (size_t i = 0; i < entries.size(); i++)
        if (!walk_get(entries[i], hosts[i], true, keep_times, skipped_some, left)) return false;
    return true;
}

bool cat_file(const Entry& entry) {
    bool damaged;
    bool ok = read_file(
        entry,
        [&](const uint8_t* data, uint32_t n) {
            if (fwrite(data, 1, n, data_out()) == n) return true;
            fail("standard output", strerror(errno));
            return false;
        },
        false, damaged);
    if (fflush(data_out()) != 0 && ok) {
        fail("standard output", strerror(errno));
        ok = false;
    }
    return ok;
}

}  // namespace tool
