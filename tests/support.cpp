/*
 * Holds the shared helpers the tests call: unique temporary paths, a shell runner for the peer
 * tools, shell quoting, image files that remove themselves, attaching and mounting disk 0, fsck
 * verdicts, UTF-8 and UTF-16 conversion, a parser for fls listings, whole-file I/O and repeatable
 * test bytes. Most helpers act on disk 0 only, so an Image's destructor, detach and
 * attach_and_mount all work on the one attached image. On Windows the runner is a stub that fails
 * every command, and peers_here tells the tests to skip.
 */
#include "tests/support.h"

#ifdef _WIN32
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fixture {

#ifdef _WIN32
// The Windows build runs no peers: every command fails, and the tests that
// need one skip there (SKIP_WITHOUT_PEERS).
bool peers_here() { return false; }

// The process id together with the tag keeps test processes that run side by side from sharing an
// image file.
std::string temp_path(const std::string& tag) {
    return (std::filesystem::temp_directory_path() / ("trifat-" + std::to_string(_getpid()) + "-" + tag)).string();
}

// Returns -1 for every command, so any result that depends on a peer tool fails unless the test
// skips first.
int run(const std::string&, std::string* out) {
    if (out) *out = "no peer tools in this build";
    return -1;
}
#else
bool peers_here() { return true; }

std::string temp_path(const std::string& tag) {
    // TMPDIR is used only when it is set and not empty; otherwise the path falls back to /tmp.
    const char* dir = getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    return base + "/trifat-" + std::to_string(getpid()) + "-" + tag;
}

int run(const std::string& command, std::string* out) {
    // The fsck tools often live in the sbin folders, which a user's PATH may lack; 2>&1 puts error
    // text into the same stream, so out receives both.
    std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\"; " + command + " 2>&1";
    FILE* f = popen(full.c_str(), "r");
    if (!f) return -1;
    char buf[4096];
    size_t n;
    std::string text;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // pclose gives a wait status, not an exit code: a command killed by a signal reports -1, just
    // as a failed popen does.
    int status = pclose(f);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// Wraps the text in single quotes and turns each quote inside it into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string sh(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

void make_sparse(const std::string& path, uint64_t bytes) {
    // Opening with "wb" first cuts any existing file to zero, so resize_file grows it to the full
    // size with zero bytes and no old content left.
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    fclose(f);
    std::error_code error;
    std::filesystem::resize_file(path, bytes, error);
    if (error) throw std::runtime_error("cannot size " + path);
}

Image::Image(const std::string& tag, uint64_t bytes) : path(temp_path(tag + ".img")) {
    // With zero bytes no file is made; the path is only reserved, and a later copy can fill it, as
    // the replace test does with its base image.
    if (bytes) make_sparse(path, bytes);
}

Image::~Image() {
    (void)disk_detach(0);
    std::error_code error;
    std::filesystem::remove(path, error);
}

bool attach_and_mount(const std::string& path) {
    // Fails when the attach fails or when fs_mount_all leaves volume 0 unmounted.
    if (!disk_attach(0, path.c_str()).ok()) return false;
    fs_mount_all();
    return volume_of(0).mounted == 1;
}

void detach() { (void)disk_detach(0); }

bool fsck_fat_clean(const std::string& path, std::string* report) {
    std::string out;
    int rc = run("fsck.fat -n " + sh(path), &out);
    if (report) *report = out;
    // A clean check prints its version and the summary line, nothing else.
    int lines = 0;
    // Counts newline characters: a clean run needs exit status 0 and exactly two lines.
    for (char c : out) lines += c == '\n';
    return rc == 0 && lines == 2;
}

bool fsck_exfat_clean(const std::string& path, std::string* report) {
    std::string out;
    int rc = run("fsck.exfat -n " + sh(path), &out);
    if (report) *report = out;
    // Any occurrence of "clean" in the output counts, as long as the exit status is 0.
    return rc == 0 && out.find("clean") != std::string::npos;
}

std::u16string wide(const std::string& utf8) {
    std::u16string r;
    size_t i = 0;
    while (i < utf8.size()) {
        unsigned char c = (unsigned char)utf8[i];
        uint32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0F;
            extra = 2;
        } else {
            cp = c & 0x07;
            extra = 3;
        }
        i++;
        for (int k = 0; k < extra && i < utf8.size(); k++, i++) cp = (cp << 6) | ((unsigned char)utf8[i] & 0x3F);
        // Code points above the basic plane become surrogate pairs: U+1F600 minus 0x10000 is
        // 0xF600, which gives 0xD83D then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            r += (char16_t)(0xD800 + (cp >> 10));
            r += (char16_t)(0xDC00 + (cp & 0x3FF));
        } else {
            r += (char16_t)cp;
        }
    }
    return r;
}

std::string utf8(const uint16_t* text) {
    std::string r;
    for (size_t i = 0; text[i]; i++) {
        uint32_t cp = text[i];
        // Reading text[i + 1] stays in range because a high surrogate is never the terminator; a
        // surrogate without its partner is encoded as a three-byte sequence.
        if (cp >= 0xD800 && cp < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        }
        if (cp < 0x80) {
            r += (char)cp;
        } else if (cp < 0x800) {
            r += (char)(0xC0 | (cp >> 6));
            r += (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            r += (char)(0xE0 | (cp >> 12));
            r += (char)(0x80 | ((cp >> 6) & 0x3F));
            r += (char)(0x80 | (cp & 0x3F));
        } else {
            r += (char)(0xF0 | (cp >> 18));
            r += (char)(0x80 | ((cp >> 12) & 0x3F));
            r += (char)(0x80 | ((cp >> 6) & 0x3F));
            r += (char)(0x80 | (cp & 0x3F));
        }
    }
    return r;
}

std::map<std::string, PeerEntry> sleuthkit_tree(const std::string& img, const std::string& type) {
    std::string out;
    // The exit status is ignored: if fls fails or prints nothing, the map is empty.
    run("fls -r -p -f " + type + " " + sh(img), &out);
    std::map<std::string, PeerEntry> tree;
    std::string gone;  // "path/" of the deleted folder being listed
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        // "r/r 12345:\tdir/name", "d/d 12:\tdir", "r/r * 345:\tgone" (deleted)
        size_t tab = line.find('\t'), colon = line.rfind(':', tab);
        // Skips lines that lack the "x/y ... :\t" shape.
        if (tab == std::string::npos || colon == std::string::npos || line.size() < 5 || line[1] != '/') continue;
        std::string path = line.substr(tab + 1);
        // A deleted folder is followed by what it held (fls goes into it),
        // listed as in use: all of that is gone too.
        if (!gone.empty() && path.compare(0, gone.size(), gone) == 0) continue;
        // The first path outside the deleted folder ends the skip.
        gone.clear();
        if (line.find('*') < tab) {
            // The trailing slash makes the prefix test match only what the folder held, so "dir2"
            // does not match "dir/".
            if (line[0] == 'd') gone = path + "/";
            continue;
        }
        if ((line[0] != 'r' && line[0] != 'd') || path.empty() || path[0] == '$') continue;  // $ entries: the root's
        // The inode is the text between "r/r " (four characters) and the colon; if a path repeats,
        // the later line wins.
        tree[path] = PeerEntry{line.substr(4, colon - 4), line[0] == 'd'};
    }
    return tree;
}

std::vector<uint8_t> read_file(const std::string& path) {
    // Read in large pieces: images of hundreds of MiB are compared, and a
    // byte at a time through a stream iterator takes minutes in a sanitizer
    // build. Files of /proc give no size, so the pieces go on to the end.
    std::vector<uint8_t> data;
    std::ifstream f(path, std::ios::binary);
    const size_t piece = 1u << 20;
    while (f) {
        size_t at = data.size();
        data.resize(at + piece);
        f.read((char*)data.data() + at, (std::streamsize)piece);
        // The vector is cut back to what the read delivered; a file that cannot be opened gives an
        // empty vector.
        data.resize(at + (size_t)f.gcount());
    }
    return data;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    // Truncates any existing file; write errors are not reported.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char*)data.data(), (std::streamsize)data.size());
}

std::vector<uint8_t> pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> v(bytes);
    // Equal seeds always give equal bytes; each byte is the low byte of the state after one
    // xorshift step with shifts of 13, 17 and 5.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = (uint8_t)x;
    }
    return v;
}

}  // namespace fixture
