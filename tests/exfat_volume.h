// Fixtures for the exFAT tests: volumes made by mkfs.exfat or by the
// library, dump.exfat's view of a volume, and the allocation bitmap read
// straight from the image.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "api/fs.h"
#include "exfat/exfat.h"
#include "tests/support.h"

namespace exvol {

// dump.exfat's report, one field per "Name: value" line.
struct Dump {
    std::string text;
    std::map<std::string, std::string> fields;
    bool has(const std::string& key) const { return fields.count(key) != 0; }
    // A decimal field ("0x..." read as hexadecimal).
    uint64_t num(const std::string& key) const {
        auto it = fields.find(key);
        if (it == fields.end()) return UINT64_MAX;
        return std::stoull(it->second, nullptr, it->second.rfind("0x", 0) == 0 ? 16 : 10);
    }
    // A field dump.exfat prints in hexadecimal without a prefix.
    uint64_t hex(const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? UINT64_MAX : std::stoull(it->second, nullptr, 16);
    }
};

inline Dump dump(const std::string& img) {
    Dump d;
    fixture::run("dump.exfat " + fixture::sh(img), &d.text);
    size_t start = 0;
    while (start < d.text.size()) {
        size_t end = d.text.find('\n', start);
        if (end == std::string::npos) end = d.text.size();
        std::string line = d.text.substr(start, end - start);
        start = end + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto trim = [](std::string s) {
            size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        d.fields[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    return d;
}

// Formats the image with fs_format on disk 0 (attached for the call only).
inline u8 library_format(const std::string& path, u32 sectors) {
    if (disk_attach(0, path.c_str()) != 0) return FS_FAILED;
    u8 r = fs_format('C', FS_KIND_EXFAT, sectors);
    disk_detach(0);
    return r;
}

// mkfs.exfat with the given options on a sparse image of `bytes`.
inline bool mkfs(const std::string& path, uint64_t bytes, const std::string& options) {
    fixture::make_sparse(path, bytes);
    std::string out;
    return fixture::run("mkfs.exfat " + options + " " + fixture::sh(path), &out) == 0;
}

// Bytes of a host file from an offset (fewer at its end).
inline std::vector<uint8_t> read_bytes(const std::string& path, uint64_t offset, size_t bytes) {
    std::vector<uint8_t> data(bytes);
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return {};
    fseeko(f, (off_t)offset, SEEK_SET);
    data.resize(fread(data.data(), 1, bytes, f));
    fclose(f);
    return data;
}

// The bitmap's bytes as the peers read them: in one piece from its first
// cluster, at the places dump.exfat reports.
inline std::vector<uint8_t> raw_bitmap(const std::string& img, const Dump& d) {
    uint64_t spc = 1ull << d.num("Sector per Cluster bits");
    uint64_t offset = (d.num("Cluster Heap Offset (sector offset)") + (d.num("Bitmap start cluster") - 2) * spc) * 512;
    return read_bytes(img, offset, d.num("Bitmap size"));
}

inline bool bit_of(const std::vector<uint8_t>& bitmap, u32 cluster) {
    return (bitmap[(cluster - 2) / 8] >> ((cluster - 2) % 8)) & 1;
}

// Lowest cluster whose bit is clear, 0 when none is.
inline u32 lowest_free(const std::vector<uint8_t>& bitmap, u32 clusters) {
    for (u32 c = 2; c < clusters + 2; c++)
        if (!bit_of(bitmap, c)) return c;
    return 0;
}

}  // namespace exvol
