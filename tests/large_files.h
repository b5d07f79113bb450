// Files of many GiB in tests: what a file should hold, kept as its length
// and the runs of bytes written into it (zeros everywhere else), and ways to
// compare what a reader gives with it without holding the file in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "api/fs.h"
#include "tests/support.h"

namespace large {

constexpr uint64_t GIB = 1ull << 30;
constexpr uint64_t FOUR_GIB = 4 * GIB;

// A file's bytes: its length, and runs of bytes at offsets; zeros elsewhere.
class Content {
public:
    uint64_t size() const { return size_; }

    // Writes bytes at an offset, lengthening the file when they pass its end.
    void write(uint64_t at, const uint8_t* data, size_t n) {
        if (n == 0) return;
        cut(at, at + n);
        runs_[at].assign(data, data + n);
        if (at + n > size_) size_ = at + n;
    }
    void write(uint64_t at, const std::vector<uint8_t>& data) { write(at, data.data(), data.size()); }

    // Sets the length: a shorter file loses its bytes past it, a longer one
    // reads as zeros there.
    void resize(uint64_t n) {
        if (n < size_) cut(n, size_);
        size_ = n;
    }

    // The bytes from an offset (fewer at the end).
    std::vector<uint8_t> read(uint64_t at, size_t n) const {
        if (at >= size_) return {};
        if (n > size_ - at) n = (size_t)(size_ - at);
        std::vector<uint8_t> out(n, 0);
        auto it = runs_.upper_bound(at);
        if (it != runs_.begin()) --it;
        for (; it != runs_.end() && it->first < at + n; ++it) {
            uint64_t a = std::max(at, it->first), b = std::min(at + n, it->first + it->second.size());
            if (a < b) memcpy(out.data() + (a - at), it->second.data() + (a - it->first), (size_t)(b - a));
        }
        return out;
    }

    // The first byte from an offset where n bytes differ from the file's;
    // SIZE_MAX when they do not. Zeros compare in blocks, runs as they are.
    size_t first_difference(uint64_t at, const uint8_t* got, size_t n) const {
        static const std::vector<uint8_t> zeros(4u << 20);
        auto differs = [&](uint64_t a, uint64_t b, const uint8_t* want) -> size_t {
            for (uint64_t x = a; x < b;) {
                size_t k = (size_t)std::min<uint64_t>(b - x, zeros.size());
                const uint8_t* w = want ? want + (x - a) : zeros.data();
                if (memcmp(got + (x - at), w, k) != 0) {
                    for (size_t i = 0;; i++)
                        if (got[x - at + i] != w[i]) return (size_t)(x - at + i);
                }
                x += k;
            }
            return SIZE_MAX;
        };
        uint64_t end = at + n, x = at;
        auto it = runs_.upper_bound(at);
        if (it != runs_.begin()) --it;
        for (; it != runs_.end() && it->first < end; ++it) {
            uint64_t s = std::max(at, it->first), e = std::min(end, it->first + it->second.size());
            if (s >= e) continue;
            size_t d = differs(x, s, nullptr);
            if (d != SIZE_MAX) return d;
            d = differs(s, e, it->second.data() + (s - it->first));
            if (d != SIZE_MAX) return d;
            x = e;
        }
        return differs(x, end, nullptr);
    }

    // The places worth reading when a file is too large to read whole: each
    // run of bytes with some on either side, the bytes around every 4 GiB
    // boundary the file passes, and its head and its end.
    std::vector<std::pair<uint64_t, uint64_t>> windows(uint64_t margin = 4096) const {
        std::vector<std::pair<uint64_t, uint64_t>> w;
        auto add = [&](uint64_t a, uint64_t b) {
            a = a > margin ? a - margin : 0;
            b = std::min(size_, b + margin);
            if (a < b) w.push_back({a, b});
        };
        add(0, 0);
        for (const auto& r : runs_) add(r.first, r.first + r.second.size());
        for (uint64_t g = FOUR_GIB; g < size_ + margin; g += FOUR_GIB) add(g - 16 * margin, g + 16 * margin);
        add(size_, size_);
        std::sort(w.begin(), w.end());
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto& x : w) {
            if (!merged.empty() && x.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, x.second);
            else
                merged.push_back(x);
        }
        return merged;
    }

    // The runs of bytes: offset to bytes.
    const std::map<uint64_t, std::vector<uint8_t>>& runs() const { return runs_; }

private:
    // Takes out what the runs hold of [a, b).
    void cut(uint64_t a, uint64_t b) {
        auto it = runs_.upper_bound(a);
        if (it != runs_.begin()) --it;
        std::map<uint64_t, std::vector<uint8_t>> keep;
        while (it != runs_.end() && it->first < b) {
            uint64_t s = it->first, e = s + it->second.size();
            if (e <= a) {
                ++it;
                continue;
            }
            if (s < a) keep[s].assign(it->second.begin(), it->second.begin() + (a - s));
            if (e > b) keep[b].assign(it->second.begin() + (b - s), it->second.end());
            it = runs_.erase(it);
        }
        for (auto& k : keep) runs_[k.first] = std::move(k.second);
    }

    uint64_t size_ = 0;
    std::map<uint64_t, std::vector<uint8_t>> runs_;
};

// Reads n bytes at an offset of the file under test into out; returns the
// bytes read (fewer: the reader failed or met the end).
using ReadAt = std::function<size_t(uint64_t at, uint8_t* out, size_t n)>;

// The first place at which a reader differs from the content over the given
// ranges, as a message; empty when it does not.
inline std::string compare_ranges(const Content& c, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                  const ReadAt& read, size_t piece = 4u << 20) {
    static std::vector<uint8_t> got;
    got.resize(piece);
    for (const auto& r : ranges) {
        for (uint64_t at = r.first; at < r.second;) {
            size_t n = (size_t)std::min<uint64_t>(piece, r.second - at);
            size_t k = read(at, got.data(), n);
            if (k != n) return "short read at " + std::to_string(at) + ": " + std::to_string(k) + " of " + std::to_string(n);
            size_t d = c.first_difference(at, got.data(), n);
            if (d != SIZE_MAX) return "differs at byte " + std::to_string(at + d);
            at += n;
        }
    }
    return "";
}

// The same over the whole file, read front to back.
inline std::string compare_whole(const Content& c, const ReadAt& read, size_t piece = 4u << 20) {
    return compare_ranges(c, {{0, c.size()}}, read, piece);
}

// A reader of a host path (a file on a mount, say) by positioned reads.
struct HostReader {
    FILE* f = nullptr;
    explicit HostReader(const std::string& path) : f(fopen(path.c_str(), "rb")) {}
    ~HostReader() {
        if (f) fclose(f);
    }
    HostReader(const HostReader&) = delete;
    HostReader& operator=(const HostReader&) = delete;
    ReadAt reader() {
        return [this](uint64_t at, uint8_t* out, size_t n) -> size_t {
            if (!f || fseeko(f, (off_t)at, SEEK_SET) != 0) return 0;
            return fread(out, 1, n, f);
        };
    }
};

// A reader of a program's standard output, read front to back only.
struct PipeReader {
    FILE* p = nullptr;
    uint64_t at = 0;
    explicit PipeReader(const std::string& command) : p(popen(command.c_str(), "r")) {}
    // The program's exit status, once it is read to its end.
    int close() {
        if (!p) return -1;
        int status = pclose(p);
        p = nullptr;
        return status;
    }
    ~PipeReader() { close(); }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ReadAt reader() {
        return [this](uint64_t from, uint8_t* out, size_t n) -> size_t {
            if (!p || from != at) return 0;
            size_t k = fread(out, 1, n, p);
            at += k;
            return k;
        };
    }
};

// Writes the content to a host path (a file on a mount, say): the file is
// made its length first, then each run is written in place. False when a
// step fails.
inline bool write_host_file(const std::string& path, const Content& c) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = ftruncate(fileno(f), (off_t)c.size()) == 0;
    for (const auto& r : c.runs())
        ok = ok && fseeko(f, (off_t)r.first, SEEK_SET) == 0 && fwrite(r.second.data(), 1, r.second.size(), f) == r.second.size();
    return fclose(f) == 0 && ok;
}

// Compares a whole host file with the content, reading only the parts the
// host's sparse file holds: its holes read as zeros, so the content must be
// zeros there. A message at the first difference; empty when there is none.
inline std::string compare_sparse_host(const std::string& path, const Content& c) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "cannot open " + path;
    int fd = fileno(f);
    uint64_t size = (uint64_t)lseek(fd, 0, SEEK_END);
    std::string why = size == c.size() ? "" : "size " + std::to_string(size) + ", want " + std::to_string(c.size());
    static std::vector<uint8_t> got(4u << 20);
    for (uint64_t at = 0; why.empty() && at < size;) {
        off_t data = lseek(fd, (off_t)at, SEEK_DATA);
        uint64_t data_at = data < 0 ? size : (uint64_t)data;
        // The hole from at to data_at: the content must hold zeros there.
        for (const auto& r : c.runs()) {
            uint64_t a = std::max(at, r.first), b = std::min(data_at, r.first + r.second.size());
            for (uint64_t i = a; i < b && why.empty(); i++)
                if (r.second[(size_t)(i - r.first)] != 0) why = "a hole at byte " + std::to_string(i) + " of the host file";
        }
        if (data_at >= size || !why.empty()) break;
        off_t hole = lseek(fd, (off_t)data_at, SEEK_HOLE);
        uint64_t hole_at = hole < 0 ? size : std::min<uint64_t>((uint64_t)hole, size);
        for (uint64_t x = data_at; x < hole_at && why.empty();) {
            size_t n = (size_t)std::min<uint64_t>(got.size(), hole_at - x);
            if (pread(fd, got.data(), n, (off_t)x) != (ssize_t)n) {
                why = "short read at " + std::to_string(x);
                break;
            }
            size_t diff = c.first_difference(x, got.data(), n);
            if (diff != SIZE_MAX) why = "differs at byte " + std::to_string(x + diff);
            x += n;
        }
        at = hole_at;
    }
    fclose(f);
    return why;
}

// Bytes a host file takes on its disk.
inline uint64_t host_allocated(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_blocks * 512 : UINT64_MAX;
}

// True when the reader gives nothing past the content's end.
inline bool ends_there(const Content& c, const ReadAt& read) {
    uint8_t byte;
    return read(c.size(), &byte, 1) == 0;
}

// A file of the library, read through a handle: positioned reads for the
// comparisons, in pieces below the 32-bit counts' codes.
inline ReadAt library_reader(uint8_t handle) {
    return [handle](uint64_t at, uint8_t* out, size_t n) -> size_t {
        if (fs_seek64(handle, (int64_t)at, 0) != FS_OK) return 0;
        size_t done = 0;
        while (done < n) {
            uint32_t piece = (u32)std::min<size_t>(n - done, 1u << 20);
            if (piece >= FS_SHARED_OR_EMPTY && piece <= FS_HANDLE_NOT_OPEN) piece = FS_SHARED_OR_EMPTY - 1;
            uint32_t got = fs_read(handle, out + done, piece);
            if (got == 0 || (got >= FS_SHARED_OR_EMPTY && got <= FS_HANDLE_NOT_OPEN)) break;
            done += got;
        }
        return done;
    };
}

// What a file of the tests is made of: its length, where its data lies, and
// how it is laid out.
struct FileShape {
    const char* name;
    uint64_t size;
    // Bytes past the last run are left to the valid length's rule: the file
    // ends with a sparse part (ValidDataLength below DataLength).
    bool sparse_tail;
    // Another file's clusters sit between the file's first and the rest:
    // it cannot grow in place and is chained in the FAT.
    bool chained;
};

// The content a shape gets: a head, the bytes around 4 GiB (as far as the
// file reaches), and unless its tail is sparse its last bytes.
inline Content content_of(const FileShape& s, uint32_t seed) {
    Content c;
    c.write(0, fixture::pattern(5000, seed));
    c.resize(s.size);
    uint64_t around = FOUR_GIB - 3000;
    std::vector<uint8_t> middle = fixture::pattern(6000, seed + 1);
    if (around < s.size) c.write(around, middle.data(), (size_t)std::min<uint64_t>(6000, s.size - around));
    if (!s.sparse_tail) c.write(s.size - 700, fixture::pattern(700, seed + 2));
    return c;
}

}  // namespace large
