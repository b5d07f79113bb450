// Test fixtures: image files, the peer tools that make and check them, and a
// few conversions between host text and library text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/fs.h"
#include "disk/core.h"
#include "disk/file.h"
#include "names/names.h"

namespace fixture {

// A file path in the temporary folder, unique to this process and tag.
std::string temp_path(const std::string& tag);

// True where the peer tools (and the shell that runs them) are at hand: the
// Linux build. The Windows build checks its images from the Linux side.
bool peers_here();
#define SKIP_WITHOUT_PEERS() \
    if (!fixture::peers_here()) GTEST_SKIP() << "the peer tools run on the Linux side"

// Runs a shell command; returns its exit status and, when out is given, its
// standard output and error together.
int run(const std::string& command, std::string* out = nullptr);
// Quotes a text for the shell.
std::string sh(const std::string& text);

// Creates (or truncates) a sparse file of the given size.
void make_sparse(const std::string& path, uint64_t bytes);

// An image file that is deleted when the fixture goes away.
struct Image {
    std::string path;
    explicit Image(const std::string& tag, uint64_t bytes = 0);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
};

// Attaches the image to disk 0 and mounts it; true when the volume mounted.
bool attach_and_mount(const std::string& path);
// Detaches disk 0 (syncing the image).
void detach();

// fsck.fat -n / fsck.exfat -n: true when the volume is clean. report
// receives the tool's whole output.
bool fsck_fat_clean(const std::string& path, std::string* report = nullptr);
bool fsck_exfat_clean(const std::string& path, std::string* report = nullptr);
// What an interruption at any moment may leave, and nothing else: clusters
// that nothing owns, a free count to correct, the clean-shutdown mark, and
// FAT copies that differ while the first (which every reader takes) holds
// the newer state. True when fsck.fat -n / fsck.exfat -n and the library's
// own check report no other finding; report receives what they said. The
// image must not be attached (the check attaches it to disk 0 read-only).
bool only_cut_findings(const std::string& path, bool exfat, std::string* report = nullptr);

// What sleuthkit's fls -r -p lists of a volume ("fat" or "exfat"): every
// regular file and folder in use below the root, by path ("dir/name"), with
// its inode. Its own $ entries are left out, and so are deleted entries and
// what deleted folders held, which it lists too.
struct PeerEntry {
    std::string inode;
    bool folder;
};
std::map<std::string, PeerEntry> sleuthkit_tree(const std::string& img, const std::string& type);

// Library text from UTF-8, and back.
std::u16string wide(const std::string& utf8);
std::string utf8(const uint16_t* text);
// A library path as a pointer the API takes.
inline const uint16_t* p(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

// The volume of disk 0, the one tests attach.
inline Volume& vol() { return volume_of(0); }

// What a path names on the mounted volume (a UTF-8 path); the result of the
// lookup, with the entry in found.
inline Result resolve(const std::string& path, Want want, Resolved& found) {
    std::u16string text = wide(path);
    return resolve_path(reinterpret_cast<const uint16_t*>(text.c_str()), want, found);
}
// The entry a path names, which must exist.
inline EntryRef entry_of(const std::string& path, Want want = Want::file) {
    Resolved found{};
    Result r = resolve(path, want, found);
    return r.ok() && found.has_entry ? found.entry : EntryRef{};
}

// Reads a whole host file.
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& data);
// Deterministic pseudo-random bytes.
std::vector<uint8_t> pattern(size_t bytes, uint32_t seed);

}  // namespace fixture
