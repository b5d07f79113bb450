// Fixtures for the exFAT tests: volumes made by mkfs.exfat or by the
// library, dump.exfat's view of a volume, and the allocation bitmap read
// straight from the image.
#pragma once

#include <unistd.h>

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
    if (!disk_attach(0, path.c_str()).ok()) return FS_FAILED;
    u8 r = fs_format('C', FS_KIND_EXFAT, sectors);
    (void)disk_detach(0);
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

// Makes an empty file (or, with attributes 0x10, an entry naming a folder)
// in a folder with the library's own set writer: the folder is looked up,
// room found and the set written with the first cluster and size given, for
// sets the create operations would not make. Paths and names are UTF-8.
inline u8 make_file(const std::string& folder, const std::string& name, u8 attributes = 0x20, u32 first = 0,
                    u32 size = 0) {
    std::u16string parent = fixture::wide(folder), text = fixture::wide(name);
    Resolved found;
    FolderRef where;
    if (!resolve_folder(fixture::p(parent), found, where).ok()) return FS_FAILED;
    Volume& v = volume_of(0);
    u8 buffer[512];
    u32 slots = 2 + (u32)(text.size() + 14) / 15;
    FolderCursor at;
    if (!exfat_find_free_slots(v, where, slots, buffer, at).ok()) return FS_FAILED;
    return exfat_write_set(v, where, at, fixture::p(text), ExfatNewSet{attributes, first, size, 0, nullptr}, buffer);
}

// Looks a file up and reads its set for a change; true when it verifies.
inline bool load_file_set(const std::string& path, ExfatSet& set) {
    Resolved found;
    if (!fixture::resolve(path, Want::file, found).ok() || !found.has_entry) return false;
    return exfat_load_set(volume_of(0), set, found.entry.place).ok();
}

// Deletes a file as other implementations do (its entries marked not in
// use, its clusters freed), to fragment a volume.
inline bool remove_file(const std::string& path) {
    ExfatSet set;
    if (!load_file_set(path, set)) return false;
    const u8* stream = set.entry(1);
    u32 first = get_u32(stream + STREAM_FIRST_CLUSTER), size = get_u32(stream + STREAM_DATA_LENGTH);
    bool contiguous = (stream[STREAM_FLAGS] & STREAM_NO_FAT_CHAIN) != 0;
    for (u32 i = 0; i < set.place.entries; i++) set.entry(i)[0] &= (u8)~EXFAT_TYPE_IN_USE;
    for (u32 k = 0; k < set.place.sectors; k++)
        if (!disk_write(set.sector[k], set.place.lba[k], 0, 1).ok()) return false;
    return first == 0 || exfat_free_file_clusters(volume_of(0), first, size, contiguous).ok();
}

// The Stream Extension of a file as it stands on disk.
struct StreamInfo {
    u32 first;
    u64 size, valid;
    bool contiguous;
};
inline StreamInfo stream_of(const std::string& path) {
    ExfatSet set;
    StreamInfo info{};
    if (!load_file_set(path, set)) return info;
    const u8* s = set.entry(1);
    info.first = get_u32(s + STREAM_FIRST_CLUSTER);
    info.size = get_u32(s + STREAM_DATA_LENGTH) | ((u64)get_u32(s + STREAM_DATA_LENGTH + 4) << 32);
    info.valid = get_u32(s + STREAM_VALID_LENGTH) | ((u64)get_u32(s + STREAM_VALID_LENGTH + 4) << 32);
    info.contiguous = (s[STREAM_FLAGS] & STREAM_NO_FAT_CHAIN) != 0;
    return info;
}

// Regular files sleuthkit lists: path below the root ("dir/name") to inode.
inline std::map<std::string, std::string> sleuthkit_files(const std::string& img) {
    std::map<std::string, std::string> files;
    for (const auto& e : fixture::sleuthkit_tree(img, "exfat"))
        if (!e.second.folder) files[e.first] = e.second.inode;
    return files;
}

// A file's bytes as sleuthkit's icat reads them.
inline std::vector<uint8_t> icat(const std::string& img, const std::string& inode) {
    std::string host = fixture::temp_path("icat.out");
    fixture::run("icat -f exfat " + fixture::sh(img) + " " + inode + " > " + fixture::sh(host));
    std::vector<uint8_t> data = fixture::read_file(host);
    unlink(host.c_str());
    return data;
}

inline bool have_fuse_and_loop() {
    return geteuid() == 0 && fixture::run("losetup -f >/dev/null 2>&1") == 0 && access("/dev/fuse", R_OK | W_OK) == 0 &&
           fixture::run("command -v mount.exfat-fuse >/dev/null") == 0;
}

// An image mounted with exfat-fuse on a loop device for the fixture's life.
struct FuseMount {
    std::string dir, dev, error;
    bool ok = false;
    // read_only: nothing of the volume changes (exfat-fuse rewrites the
    // entries of files it reads when it may: their access times, and a
    // valid length as long as the file).
    explicit FuseMount(const std::string& img, bool read_only = false) : dir(fixture::temp_path("fuse-mnt")) {
        fixture::run("mkdir -p " + fixture::sh(dir));
        if (fixture::run("losetup -f --show " + fixture::sh(img), &dev) != 0) {
            error = dev;
            dev.clear();
            return;
        }
        dev.erase(dev.find_last_not_of("\n") + 1);
        ok = fixture::run("mount.exfat-fuse " + std::string(read_only ? "-o ro " : "") + fixture::sh(dev) + " " +
                              fixture::sh(dir),
                          &error) == 0;
    }
    ~FuseMount() {
        if (ok) fixture::run("umount " + fixture::sh(dir));
        if (!dev.empty()) fixture::run("losetup -d " + fixture::sh(dev));
        fixture::run("rmdir " + fixture::sh(dir));
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    std::string at(const std::string& name) const { return dir + "/" + name; }
    std::vector<uint8_t> read(const std::string& name) const { return fixture::read_file(at(name)); }
    // Writes (or appends) a file through the mount; false when it fails.
    bool write(const std::string& name, const std::vector<uint8_t>& data, bool append = false) const {
        FILE* f = fopen(at(name).c_str(), append ? "ab" : "wb");
        if (!f) return false;
        // An empty vector may hold no buffer at all.
        bool ok_write = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
        return fclose(f) == 0 && ok_write;
    }
};

}  // namespace exvol
