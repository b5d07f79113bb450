// Copies between host files and the volume.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>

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

std::vector<uint8_t>& transfer_buffer() {
    static std::vector<uint8_t> buffer(CHUNK_BYTES);
    return buffer;
}

// A name read from the volume that is safe as a host file name.
bool safe_host_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool is_host_folder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> sorted_names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool host_needs(const std::string& host, bool recursive, const VolumeLayout& layout, uint64_t& bytes) {
    struct stat st;
    if (stat(host.c_str(), &st) != 0) {
        fail(host, strerror(errno));
        return false;
    }
    uint32_t cb = layout.cluster_bytes;
    if (S_ISREG(st.st_mode)) {
        if ((uint64_t)st.st_size >= FAT_FILE_LIMIT) {
            fail(host, layout.kind == FS_KIND_EXFAT ? "files of 4 GiB or more are not served"
                                                    : "files of 4 GiB or more do not fit on a FAT volume");
            return false;
        }
        bytes += round_up((uint64_t)st.st_size, cb);
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        fail(host, "is neither a file nor a folder");
        return false;
    }
    if (!recursive) {
        fail(host, "is a folder (use -r)");
        return false;
    }
    if (access(host.c_str(), R_OK | X_OK) != 0) {
        fail(host, strerror(errno));
        return false;
    }
    // The folder's own first cluster, and the clusters its entries fill.
    uint64_t slots = 64;  // "." and ".."
    for (const std::string& n : sorted_names(host)) {
        slots += entry_bytes(n);
        if (!host_needs(host + "/" + n, true, layout, bytes)) return false;
    }
    bytes += round_up(slots, cb);
    return true;
}

bool put_file(const std::string& host, const VolumePath& path) {
    std::string what = path.display();
    std::string reason;
    if (!check_entry_name(path.name(), reason)) return fail(what, reason), false;
    FILE* in = fopen(host.c_str(), "rb");
    if (in == nullptr) return fail(host, strerror(errno)), false;
    struct stat st;
    if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(in);
        return fail(host, "is not a regular file"), false;
    }
    uint64_t size = (uint64_t)st.st_size;

    std::u16string lp = path.library();
    uint8_t code = 0;
    switch (look_up(path, nullptr, &code)) {
        case Kind::folder:
            fclose(in);
            return fail(what, "a folder of that name already exists"), false;
        case Kind::file:
            if (uint8_t r = fs_delete_file(lib(lp)); r != FS_OK) {
                fclose(in);
                return fail_code(what, r), false;
            }
            break;
        case Kind::missing:
            break;
    }
    if (uint8_t r = fs_create_file(lib(lp)); r != FS_OK) {
        fclose(in);
        return fail_code(what, r), false;
    }
    if (size == 0) {
        fclose(in);
        return true;
    }
    uint8_t h = fs_open(lib(lp));
    if (h >= 4) {
        fclose(in);
        fs_delete_file(lib(lp));
        return fail_code(what, h == FS_FAILED ? (uint32_t)FS_NO_ENTRY : (uint32_t)h), false;
    }
    std::vector<uint8_t>& buf = transfer_buffer();
    Progress bar;
    progress_start(bar, path.name(), size);
    uint64_t done = 0;
    std::string error_what, error_reason;
    while (done < size) {
        uint32_t n = transfer_length(size - done);
        if (fread(buf.data(), 1, n, in) != n) {
            error_what = host;
            error_reason = ferror(in) ? strerror(errno) : "the file shrank while it was copied";
            break;
        }
        uint32_t w = fs_write(h, buf.data(), n);
        if (w != n) {
            error_what = what;
            error_reason = w >= FS_SHARED_OR_EMPTY ? result_text(w) : "no room left on the volume";
            break;
        }
        done += n;
        progress_add(bar, n);
    }
    progress_end(bar);
    fclose(in);
    uint8_t closed = fs_close(h);
    if (error_reason.empty() && closed != FS_OK) {
        error_what = what;
        error_reason = result_text(closed);
    }
    if (!error_reason.empty()) {
        // Leave no partial file behind.
        fs_delete_file(lib(lp));
        return fail(error_what, error_reason), false;
    }
    return true;
}

bool put_tree(const std::string& host, const VolumePath& path) {
    std::string what = path.display();
    if (!path.is_root()) {
        std::string reason;
        if (!check_entry_name(path.name(), reason)) return fail(what, reason), false;
        uint8_t code = 0;
        switch (look_up(path, nullptr, &code)) {
            case Kind::file:
                return fail(what, "a file of that name already exists"), false;
            case Kind::folder:
                break;
            case Kind::missing:
                if (uint8_t r = fs_make_folder(lib(path.library())); r != FS_OK) return fail_code(what, r), false;
                break;
        }
    }
    for (const std::string& n : sorted_names(host)) {
        std::string child = host + "/" + n;
        struct stat st;
        if (stat(child.c_str(), &st) != 0) return fail(child, strerror(errno)), false;
        if (S_ISDIR(st.st_mode)) {
            if (!put_tree(child, path.child(n))) return false;
        } else if (S_ISREG(st.st_mode)) {
            if (!put_file(child, path.child(n))) return false;
        } else {
            return fail(child, "is neither a file nor a folder"), false;
        }
    }
    return true;
}

namespace {

// Reads a volume file and hands each piece to sink; false (reason printed)
// on failure.
template <typename Sink>
bool read_file(const Entry& entry, Sink sink, bool show_progress) {
    std::string what = entry.path.display();
    if (entry.size == 0) return true;
    std::u16string lp = entry.path.library();
    uint8_t h = fs_open(lib(lp));
    if (h >= 4) return fail_code(what, h == FS_FAILED ? (uint32_t)FS_NO_ENTRY : (uint32_t)h), false;
    std::vector<uint8_t>& buf = transfer_buffer();
    Progress bar;
    if (show_progress) progress_start(bar, entry.name, entry.size);
    uint64_t done = 0;
    bool ok = true;
    while (done < entry.size) {
        uint32_t n = transfer_length(entry.size - done);
        uint32_t got = fs_read(h, buf.data(), n);
        if (got != n) {
            progress_end(bar);
            fail(what, got == FS_HANDLE_NOT_OPEN ? result_text(got)
                       : got == FS_READ_FAILED ? "the image or device failed a read"
                                               : "the file ends before its recorded size: the volume is damaged");
            ok = false;
            break;
        }
        if (!sink(buf.data(), n)) {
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

}  // namespace

bool get_file(const Entry& entry, const std::string& host) {
    FILE* out = fopen(host.c_str(), "wb");
    if (out == nullptr) return fail(host, strerror(errno)), false;
    bool ok = read_file(
        entry,
        [&](const uint8_t* data, uint32_t n) {
            if (fwrite(data, 1, n, out) == n) return true;
            fail(host, strerror(errno));
            return false;
        },
        true);
    if (fclose(out) != 0 && ok) {
        fail(host, strerror(errno));
        ok = false;
    }
    if (!ok) unlink(host.c_str());
    return ok;
}

bool cat_file(const Entry& entry) {
    bool ok = read_file(
        entry,
        [&](const uint8_t* data, uint32_t n) {
            if (fwrite(data, 1, n, data_out()) == n) return true;
            fail("standard output", strerror(errno));
            return false;
        },
        false);
    if (fflush(data_out()) != 0 && ok) {
        fail("standard output", strerror(errno));
        ok = false;
    }
    return ok;
}

bool get_tree(const VolumePath& folder, const std::string& host) {
    if (!is_host_folder(host) && mkdir(host.c_str(), 0777) != 0) return fail(host, strerror(errno)), false;
    std::vector<Entry> entries;
    uint8_t code;
    if (!list_folder(folder, entries, code)) return fail_code(folder.display(), code), false;
    for (const Entry& e : entries) {
        if (!safe_host_name(e.name)) return fail(e.path.display(), "the name cannot be a host file name"), false;
        std::string target = host + "/" + e.name;
        if (e.folder) {
            if (!get_tree(e.path, target)) return false;
        } else if (!get_file(e, target)) {
            return false;
        }
    }
    return true;
}

}  // namespace tool
