// Seeded random operations through the File API on small formatted FAT16 and
// FAT32 volumes, checked against an in-memory model of folders and files, and
// at checkpoints against fsck.fat, mdir and mcopy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "api/fs.h"
#include "disk/core.h"
#include "fat/fat.h"
#include "tests/fat_volume.h"
#include "tests/support.h"

using namespace fixture;

namespace {

// Folds only the ASCII letters a to z, so bytes of multi-byte UTF-8 characters pass through
// unchanged: "ärger.txt" becomes "äRGER.TXT". The model uses this as its map key, so it treats
// names as equal only when they differ in ASCII case.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = (char)(c - 32);
    return s;
}

// Weight of a name for the path length check: one per ASCII unit, two per
// other character.
size_t weight(const std::string& utf8) {
    // Continuation bytes (10xxxxxx) add nothing, so each multi-byte character is counted once, by
    // its lead byte. For example, "a文" is four bytes and weighs 1 + 2 = 3.
    size_t w = 0;
    for (unsigned char c : utf8) {
        if (c < 0x80)
            w += 1;
        else if ((c & 0xC0) != 0x80)
            w += 2;
    }
    return w;
}

// The members of a that b lacks, one a line.
std::string missing(const std::set<std::string>& a, const std::set<std::string>& b) {
    // Keeps a's order, since std::set iterates sorted. It returns an empty string when every
    // member of a is also in b.
    std::string r;
    for (const std::string& x : a)
        if (!b.count(x)) r += "  " + x + "\n";
    return r;
}

// Prints both directions of the difference. For that reason a failure shows extra entries and lost
// entries separately, not just "sets differ".
#define EXPECT_SAME_SET(got, want) \
    EXPECT_TRUE(got == want) << "unexpected:\n" << missing(got, want) << "missing:\n" << missing(want, got)

// A whole host file, read in one piece (large files, sanitizer builds).
std::vector<uint8_t> slurp(const std::string& path) {
    // Returns an empty vector when the file cannot be opened or a full read fails. A host file
    // that mcopy never produced therefore compares equal to an empty model file.
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return data;
    fseek(f, 0, SEEK_END);
    data.resize((size_t)ftell(f));
    fseek(f, 0, SEEK_SET);
    if (!data.empty() && fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
    fclose(f);
    return data;
}

// One file or folder of the model tree. It is owned by its parent's children map, and the root is
// a member of ModelRun with a null parent.
struct Node {
    // The spelling last given at create or rename; the map key is only its upper() form.
    std::string name;
    bool folder = false;
    std::vector<uint8_t> data;
    // Keyed by upper(name), so inserting a name that differs only in ASCII case replaces the
    // existing entry. The ops check find() first for this reason.
    std::map<std::string, std::unique_ptr<Node>> children;  // by upper(name)
    Node* parent = nullptr;
};

// The model's view of one of the four library handles. Its index in handles_ is the handle number
// the library returns.
struct Handle {
    bool open = false;
    Node* file = nullptr;
    bool shared = false;  // another handle had the file open at open time
    bool stale = false;   // another handle changed the file since
    bool wrote = false;
    // The position the model expects the library's handle to be at; seek_to and the read and write
    // ops keep it in step.
    uint32_t pos = 0;
};

using Path = std::vector<std::string>;

// Fifteen characters, indexed by pick(15) in random_name.
const char* const CHINESE[] = {"文", "件", "夹", "测", "试", "数", "据", "中", "国", "长", "名", "字", "目", "录", "表"};

// Runs seeded random steps against the library and predicts each step's result code from the Node
// tree. After a success it applies the same change to the tree. It checks the whole volume at
// checkpoints.
class ModelRun {
public:
    ModelRun(uint32_t seed, bool fat16, int steps) : rng_(seed), fat16_(fat16), steps_(steps) {}

    // The image is sized in 512-byte sectors, and the same count is passed to fs_format. Any
    // failure stops the run at the next HasFatalFailure check, because FAIL inside a helper
    // returns only from that helper.
    void run() {
        Image img(fat16_ ? "model16" : "model32", (fat16_ ? 262200ull : 133200ull) * 512);
        img_ = img.path;
        ASSERT_EQ(disk_attach(0, img_.c_str()), 0);
        ASSERT_EQ(fs_format('C', fat16_ ? FS_KIND_FAT16 : FS_KIND_FAT32, fat16_ ? 262200u : 133200u), FS_OK);
        fs_mount_all();
        ASSERT_EQ(CORE[0].mounted, 1);
        u32 cap = 0, free_sectors = 0;
        ASSERT_EQ(fs_volume_info('C', &cap, &free_sectors), FS_OK);
        // Cluster size in sectors as the library laid it out; random_length and nearly_full derive
        // byte sizes from it.
        spc_ = geometry[0].sectors_per_cluster;
        // find() refuses to descend through a node that is not a folder, so the root must be
        // marked as one.
        root_.folder = true;
        for (int step = 0; step < steps_; step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            last_op_.clear();
            one_step();
            // Setting the environment variable prints each step's operation text, so a failing
            // seed can be replayed and read.
            if (getenv("TRIFAT_MODEL_TRACE") && !last_op_.empty()) printf("%d: %s\n", step, last_op_.c_str());
            if (::testing::Test::HasFatalFailure()) return;
            // With 400 steps, checkpoints run after steps 149 and 299, and once more at the end.
            if (step % 150 == 149) {
                checkpoint();
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
        checkpoint();
    }

private:
    // Seeded from the test case, so every choice, and so every run of a seed, repeats exactly.
    std::mt19937 rng_;
    bool fat16_;
    int steps_;
    std::string img_;
    u32 spc_ = 1;
    Node root_;
    // Components of the current folder as the model knows it; empty means the root.
    Path cwd_;
    Handle handles_[4];
    std::string last_op_;

    // The n == 0 guard keeps a modulo by zero out of pick(size + 1)-style calls on empty inputs:
    // pick(0) returns 0.
    u32 pick(u32 n) { return n == 0 ? 0 : (u32)(rng_() % n); }

    // Seven name families: upper-case and lower-case 8.3-like names, punctuation with spaces
    // framed by L and z, Chinese runs, long names of 62 to 131 characters framed by R and 9, mixed
    // case with ".Tx", and F0 to F39. The last family is small enough that duplicate names come up
    // often.
    std::string random_name() {
        std::string s;
        auto from = [&](const char* set, size_t n) {
            size_t len = strlen(set);
            for (size_t i = 0; i < n; i++) s += set[pick((u32)len)];
        };
        switch (pick(7)) {
            case 0:
                from("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", 1 + pick(8));
                if (pick(2)) {
                    s += '.';
                    from("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1 + pick(3));
                }
                break;
            case 1:
                from("abcdefghijklmnopqrstuvwxyz0123456789", 1 + pick(8));
                if (pick(2)) {
                    s += '.';
                    from("abcdefghijklmnopqrstuvwxyz", 1 + pick(3));
                }
                break;
            case 2:
                from("abcXYZdefUVW0123 _-+,;=[].", 10 + pick(30));
                s = "L" + s + "z";
                break;
            case 3:
                for (u32 i = 0, n = 1 + pick(12); i < n; i++) s += CHINESE[pick(15)];
                if (pick(2)) s += ".txt";
                break;
            case 4:
                from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ", 60 + pick(70));
                s = "R" + s + "9";
                break;
            case 5:
                from("AbCdEfGh", 2 + pick(6));
                s += ".Tx";
                break;
            default:
                s = std::string("F") + std::to_string(pick(40));
                break;
        }
        return s;
    }

    // An empty path yields the root. A path through a file, or through a missing component, yields
    // nullptr.
    Node* find(const Path& path) {
        Node* n = &root_;
        for (const std::string& c : path) {
            if (!n->folder) return nullptr;
            auto it = n->children.find(upper(c));
            if (it == n->children.end()) return nullptr;
            n = it->second.get();
        }
        return n;
    }

    // Builds the path from the node upward. The root yields an empty path, so path_of(find(p))
    // round-trips the stored spellings.
    Path path_of(const Node* n) {
        Path p;
        for (; n && n != &root_; n = n->parent) p.insert(p.begin(), n->name);
        return p;
    }

    // Pre-order, and excludes n itself, so the root never appears in the output.
    void all_nodes(Node* n, std::vector<Node*>& out) {
        for (auto& [k, c] : n->children) {
            out.push_back(c.get());
            all_nodes(c.get(), out);
        }
    }

    // The library text of a path: absolute, rooted, or relative to the
    // current folder when it lies below it.
    std::u16string text(const Path& path) {
        // pick(4) selects the form. 0 gives a relative path, only when the path lies strictly
        // below cwd_; 1 gives a rooted path starting with a backslash; 2 and 3 give a drive path.
        // For example, with cwd_ {A} and path {a,b}, form 0 gives "b", since the prefix matches
        // case-insensitively.
        std::string s = "C:\\";
        bool below = path.size() > cwd_.size();
        for (size_t i = 0; below && i < cwd_.size(); i++) below = upper(path[i]) == upper(cwd_[i]);
        u32 form = pick(4);
        size_t from = 0;
        if (below && form == 0) {
            s.clear();
            from = cwd_.size();
        } else if (form == 1) {
            s = "\\";
        }
        for (size_t i = from; i < path.size(); i++) {
            if (i > from) s += '\\';
            s += path[i];
        }
        last_op_ += " " + s;
        return wide(s);
    }

    // Adds one per component for its separator. For example, {"ab","文"} weighs (2+1) + (2+1) = 6.
    // The ops skip a path over 250 before calling the library.
    size_t path_weight(const Path& path) {
        size_t w = 0;
        for (const std::string& c : path) w += weight(c) + 1;
        return w;
    }

    // A folder for a new entry: an existing one, now and then a missing one.
    Path random_folder(bool& exists) {
        // One call in twelve returns a child named NOPEn of a random folder. exists is false
        // unless that name already happens to be a folder, so a NOPEn file makes it false as well.
        std::vector<Node*> nodes;
        all_nodes(&root_, nodes);
        std::vector<Node*> folders{&root_};
        for (Node* n : nodes)
            if (n->folder) folders.push_back(n);
        exists = true;
        if (pick(12) == 0) {
            exists = false;
            Path p = path_of(folders[pick((u32)folders.size())]);
            p.push_back("NOPE" + std::to_string(pick(100)));
            if (find(p)) exists = find(p)->folder;
            return p;
        }
        return path_of(folders[pick((u32)folders.size())]);
    }

    // An existing entry of the kind, or now and then a missing path.
    Path random_entry(bool folder, Node*& node) {
        // Returns a missing path one time in ten, or always when no entry of this kind exists. In
        // that case node is set only when the random name hits an existing entry of the requested
        // kind.
        std::vector<Node*> nodes, kind;
        all_nodes(&root_, nodes);
        for (Node* n : nodes)
            if (n->folder == folder) kind.push_back(n);
        if (kind.empty() || pick(10) == 0) {
            bool e;
            Path p = random_folder(e);
            p.push_back(random_name());
            node = find(p);
            if (node && node->folder != folder) node = nullptr;
            return p;
        }
        node = kind[pick((u32)kind.size())];
        Path p = path_of(node);
        // Other spellings of ASCII case name the same entry.
        if (pick(3) == 0) p.back() = pick(2) ? upper(p.back()) : p.back();
        // Half of the one-in-three respellings keep the stored name, so only a sixth of picks are
        // upper-cased.
        return p;
    }

    // Free sectors times 512. Both image sizes keep this well within u32.
    u32 free_bytes() {
        u32 cap = 0, free_sectors = 0;
        fs_volume_info('C', &cap, &free_sectors);
        return free_sectors * 512u;
    }

    // True when a request of `need` bytes may fairly fail for want of room:
    // clusters reserved by growing handles still count as free.
    bool nearly_full(u64 need) {
        // cb is one cluster in bytes. Each handle that wrote counts its file size plus a cluster
        // as possibly held. For example, with spc 1, one writing handle on a 1000-byte file and
        // need 100, the threshold is 100 + 1024 + 1512 = 2636 bytes free.
        u64 cb = spc_ * 512ull, held = 0;
        for (const Handle& h : handles_)
            if (h.open && h.wrote) held += h.file->data.size() + cb;
        return free_bytes() < need + 2 * cb + held;
    }

    // A file open on two handles counts 2; the delete and rename ops only test this for non-zero.
    int open_count(const Node* n) {
        int k = 0;
        for (const Handle& h : handles_) k += h.open && h.file == n;
        return k;
    }

    bool subtree_open(const Node* n) {
        if (!n->folder) return open_count(n) > 0;
        for (auto& [k, c] : n->children)
            if (subtree_open(c.get())) return true;
        return false;
    }

    // Walks from the current folder up through the root, so it is true for the root as well. It is
    // false if cwd_ no longer resolves.
    bool is_cwd_or_above(const Node* n) {
        Node* c = find(cwd_);
        for (; c; c = c->parent)
            if (c == n) return true;
        return false;
    }

    // FAIL returns only from this helper. Callers either return right after it or test
    // HasFatalFailure before going on.
    void code(u32 got, u32 want) {
        if (got != want) FAIL() << last_op_ << ": got " << got << ", want " << want;
    }

    // The predicted code depends only on whether the parent folder exists and whether the name is
    // taken in any ASCII case. Its kind does not matter, so a file can block a folder of the same
    // name.
    void op_create(bool folder) {
        bool parent_ok;
        Path p = random_folder(parent_ok);
        std::string name = random_name();
        p.push_back(name);
        // Too-long paths are skipped before anything is called, so the model never has to predict
        // the library's length limit.
        if (path_weight(p) > 250) return;
        last_op_ = folder ? "make folder" : "create file";
        std::u16string t = text(p);
        u8 got = folder ? fs_make_folder(fixture::p(t)) : fs_create_file(fixture::p(t));
        u8 want;
        if (!parent_ok)
            want = FS_NO_PARENT;
        else if (find(p))
            want = folder ? FS_FOLDER_EXISTS : FS_FILE_EXISTS;
        else
            want = FS_OK;
        // A create that needs a new folder cluster may fail on an almost full volume; the step is
        // then skipped without touching the model.
        if (want == FS_OK && got == FS_FAILED && nearly_full(0)) return;
        // The FAT16 root has a fixed number of slots, and long names take several each. Past 400
        // root entries, FS_FOLDER_FULL is accepted.
        if (want == FS_OK && got == FS_FOLDER_FULL && fat16_ && p.size() == 1 && root_.children.size() > 400) return;
        code((u32)got, want);
        if (want != FS_OK) return;
        // The parent must exist here, because want was FS_OK only when parent_ok was true.
        Node* parent = find(Path(p.begin(), p.end() - 1));
        auto n = std::make_unique<Node>();
        n->name = name;
        n->folder = folder;
        n->parent = parent;
        parent->children[upper(name)] = std::move(n);
    }

    // The model expects the lowest closed slot as the handle number. A missing file gives
    // FS_FAILED even when all four slots are busy, because the missing-file check comes first.
    void op_open() {
        Node* n;
        Path p = random_entry(false, n);
        if (path_weight(p) > 250) return;
        last_op_ = "open";
        u8 got = fs_open(fixture::p(text(p)));
        int free_slot = -1;
        for (int i = 0; i < 4 && free_slot < 0; i++)
            if (!handles_[i].open) free_slot = i;
        if (!n) return code((u32)got, FS_FAILED);
        if (free_slot < 0) return code((u32)got, FS_NO_HANDLE);
        code((u32)got, free_slot);
        last_op_ += " -> h" + std::to_string(free_slot);
        Handle& h = handles_[free_slot];
        h = Handle{};
        h.open = true;
        h.file = n;
        // A second handle on an already open file is shared and may not write. It becomes stale at
        // once if an earlier handle has written, since the entry it read does not yet hold those
        // bytes.
        for (const Handle& o : handles_) {
            if (&o == &h || !o.open || o.file != n) continue;
            h.shared = true;
            // Bytes another handle wrote reach the entry only at its close.
            if (o.wrote) h.stale = true;
        }
    }

    // index is left untouched when nothing is open, so callers test the pointer first.
    Handle* random_handle(int& index) {
        std::vector<int> open;
        for (int i = 0; i < 4; i++)
            if (handles_[i].open) open.push_back(i);
        if (open.empty()) return nullptr;
        index = open[pick((u32)open.size())];
        return &handles_[index];
    }

    // Seeks a handle to pos (the end included); returns false on a failure.
    void seek_to(int i, uint32_t pos) {
        Handle& h = handles_[i];
        uint32_t size = (uint32_t)h.file->data.size();
        last_op_ = "seek " + std::to_string(pos) + " of " + std::to_string(size);
        if (pos == size) {
            code((u32)fs_seek((u8)i, 0, 2), FS_OK);
        } else if (pick(2)) {
            last_op_ += " from start";
            code((u32)fs_seek((u8)i, (int32_t)pos, 0), FS_OK);
        } else {
            last_op_ += " from " + std::to_string(h.pos) + " (lib " + std::to_string(open_files[i].position) + ", size " + std::to_string(open_files[i].file_size) + ")";
            code((u32)fs_seek((u8)i, (int32_t)pos - (int32_t)h.pos, 1), FS_OK);
        }
        h.pos = pos;
    }

    // Covers tiny writes, sub-kilobyte writes, whole sectors, and lengths within five bytes of a
    // cluster end. For example, with 8 sectors per cluster, case 2 yields 4091 to 4101. It also
    // covers writes of up to 300000 bytes that span many clusters.
    uint32_t random_length() {
        switch (pick(6)) {
            case 0:
                return 1 + pick(20);
            case 1:
                return 1 + pick(600);
            case 2:
                return spc_ * 512 - 5 + pick(11);
            case 3:
                return 1 + pick(40000);
            case 4:
                return 1 + pick(300000);
            default:
                return 512 * (1 + pick(8));
        }
    }

    // One write in three appends, and the rest land anywhere up to the end. Stale handles are
    // skipped, because the model cannot say what they see.
    void op_write() {
        int i;
        Handle* h = random_handle(i);
        if (!h || h->stale) return;
        std::vector<uint8_t>& data = h->file->data;
        uint32_t size = (uint32_t)data.size();
        uint32_t pos = pick(3) == 0 ? size : pick(size + 1);
        seek_to(i, pos);
        if (::testing::Test::HasFatalFailure()) return;
        uint32_t len = random_length();
        std::vector<uint8_t> bytes = pattern(len, rng_());
        last_op_ = "h" + std::to_string(i) + " write " + std::to_string(len) + " at " + std::to_string(pos) + " of " + std::to_string(size);
        uint32_t got = fs_write((u8)i, bytes.data(), len);
        // A shared handle's write is refused, and the model's data and position stay as they were.
        if (h->shared) return code((u32)got, FS_SHARED_OR_EMPTY);
        // FS_NO_ROOM is accepted only when the write extends the file and the volume is nearly
        // full by the amount it grows.
        if (got == FS_NO_ROOM && pos + len > size && nearly_full(pos + len - size)) return;
        code((u32)got, len);
        if (pos + len > data.size()) data.resize(pos + len);
        memcpy(data.data() + pos, bytes.data(), len);
        h->pos = pos + len;
        h->wrote = true;
        // Every other open handle on the file is now stale, so later reads and writes through them
        // are skipped.
        for (Handle& o : handles_)
            if (&o != h && o.open && o.file == h->file) o.stale = true;
    }

    // pos never exceeds the size, so size - pos cannot wrap. A read at the end expects 0 bytes.
    void op_read() {
        int i;
        Handle* h = random_handle(i);
        if (!h || h->stale) return;
        const std::vector<uint8_t>& data = h->file->data;
        uint32_t size = (uint32_t)data.size();
        uint32_t pos = pick(size + 1);
        seek_to(i, pos);
        if (::testing::Test::HasFatalFailure()) return;
        uint32_t len = random_length();
        std::vector<uint8_t> got(len);
        last_op_ = "read " + std::to_string(len) + " at " + std::to_string(pos) + " of " + std::to_string(size);
        uint32_t n = fs_read((u8)i, got.data(), len);
        uint32_t want = std::min(len, size - pos);
        code((u32)n, want);
        got.resize(n);
        if (!std::equal(got.begin(), got.end(), data.begin() + pos)) FAIL() << last_op_ << ": bytes differ";
        h->pos = pos + n;
    }

    // With no handle open, closing any of the four numbers must report FS_NOT_OPEN.
    void op_close(bool release) {
        int i;
        Handle* h = random_handle(i);
        if (!h) {
            last_op_ = "close a closed handle";
            return code((u32)fs_close((u8)pick(4)), FS_NOT_OPEN);
        }
        // Releasing a handle that wrote drops its size update by design.
        if (h->wrote) release = false;
        last_op_ = (release ? "release h" : "close h") + std::to_string(i);
        // The cast binds to release, and the conditional then picks which call's code is checked.
        code((u32)release ? fs_release((u8)i) : fs_close((u8)i), FS_OK);
        // The model keeps no flag on other handles here; their stale mark, if any, stays until
        // they are closed.
        h->open = false;
        // A later handle that had the file open before this one wrote sees it
        // only on a fresh open.
    }

    // An open file must be refused before it is removed. Erasing the map entry frees the Node,
    // which is safe because no handle points at it.
    void op_delete_file() {
        Node* n;
        Path p = random_entry(false, n);
        if (path_weight(p) > 250) return;
        last_op_ = "delete file";
        u8 got = fs_delete_file(fixture::p(text(p)));
        if (!n) return code((u32)got, FS_DELETE_NO_FILE);
        if (open_count(n)) return code((u32)got, FS_DELETE_FILE_OPEN);
        code((u32)got, FS_OK);
        n->parent->children.erase(upper(n->name));
    }

    // The current folder and its ancestors are never offered, so the model need not predict that
    // result. random_entry never returns the root.
    void op_delete_folder() {
        Node* n;
        Path p = random_entry(true, n);
        if (path_weight(p) > 250) return;
        if (n && is_cwd_or_above(n)) return;
        last_op_ = "delete folder";
        u8 got = fs_delete_folder(fixture::p(text(p)));
        if (!n) return code((u32)got, FS_DELETE_NO_FOLDER);
        if (!n->children.empty()) return code((u32)got, FS_FOLDER_NOT_EMPTY);
        code((u32)got, FS_OK);
        n->parent->children.erase(upper(n->name));
    }

    // One rename in six reuses the entry's own name or its upper-case form. That hits the "exists"
    // case, because the map key equals the entry's own.
    void op_rename(bool folder) {
        Node* n;
        Path p = random_entry(folder, n);
        std::string name = random_name();
        if (pick(6) == 0 && n) name = pick(2) ? upper(n->name) : n->name;
        Path target = p;
        target.back() = name;
        if (path_weight(p) > 250 || path_weight(target) > 250) return;
        last_op_ = folder ? "rename folder" : "rename file";
        std::u16string from = text(p);
        // The target is either a bare name or a path under a folder that may not exist. The model
        // predicts the same result for both, so only its last component is taken as the new name.
        std::u16string to = pick(2) ? wide(name) : wide("C:\\SOMEWHERE\\" + name);
        last_op_ += " -> " + name;
        u8 got = folder ? fs_rename_folder(fixture::p(from), fixture::p(to)) : fs_rename_file(fixture::p(from), fixture::p(to));
        if (!n) return code((u32)got, folder ? FS_RENAME_NO_FOLDER : FS_RENAME_NO_FILE);
        if (!folder && open_count(n)) return code((u32)got, FS_RENAME_FILE_OPEN);
        // This covers every name in the parent, including the entry itself. After it, the new key
        // differs from the old one, so the move below cannot overwrite the entry being moved.
        if (n->parent->children.count(upper(name))) return code((u32)got, folder ? FS_RENAME_FOLDER_EXISTS : FS_RENAME_FILE_EXISTS);
        if (got == FS_FAILED && nearly_full(0)) return;
        if (got == FS_FOLDER_FULL && fat16_ && p.size() == 1 && root_.children.size() > 400) return;
        code((u32)got, FS_OK);
        Node* parent = n->parent;
        // The current folder's text follows a renamed folder on its path.
        std::vector<Node*> chain;
        // The chain is collected before the rename, so cwd_ can be rebuilt from the nodes with
        // their new spellings afterwards.
        for (Node* c = find(cwd_); c && c != &root_; c = c->parent) chain.insert(chain.begin(), c);
        // Moves ownership out before erasing the old key, so the Node and its subtree survive
        // under the new key.
        auto owned = std::move(parent->children[upper(n->name)]);
        parent->children.erase(upper(n->name));
        owned->name = name;
        parent->children[upper(name)] = std::move(owned);
        cwd_.clear();
        for (Node* c : chain) cwd_.push_back(c->name);
        // A current folder whose text would no longer fit moves to the root.
        if (wide(listed(cwd_)).size() >= FOLDER_TEXT_UNITS) cwd_.clear();
    }

    // One call in four goes up, with empty text and mode 1; at the root the model expects
    // FS_AT_ROOT. Of the rest, one in eight targets the root itself.
    void op_change_folder() {
        last_op_ = "change folder";
        if (pick(4) == 0) {
            last_op_ += " up";
            u8 got = fs_change_folder(fixture::p(wide("")), 1);
            if (cwd_.empty()) return code((u32)got, FS_AT_ROOT);
            code((u32)got, FS_OK);
            cwd_.pop_back();
            return;
        }
        Node* n;
        Path p = random_entry(true, n);
        if (pick(8) == 0) p.clear(), n = &root_;
        if (path_weight(p) > 250) return;
        std::u16string t = p.empty() ? wide("C:\\") : text(p);
        u8 got = fs_change_folder(fixture::p(t), 0);
        if (!n) return code((u32)got, FS_NO_FOLDER);
        code((u32)got, FS_OK);
        // cwd_ takes the stored spellings, not the case variant used in the text, so text() and
        // listed() stay consistent.
        cwd_ = path_of(n);
    }

    // The path in upper case, matching the form in which the listing's results are compared.
    std::string listed(const Path& p) {
        std::string s = "C:\\";
        for (size_t i = 0; i < p.size(); i++) s += (i ? "\\" : "") + p[i];
        return upper(s);
    }

    // Uses multisets, so a name listed twice is caught. The dot entries are dropped, and the 5000
    // cap ends a listing that would otherwise never finish.
    void op_list_current() {
        last_op_ = "list current";
        Node* here = find(cwd_);
        std::multiset<std::string> want, got;
        for (auto& [k, c] : here->children) {
            Path p = cwd_;
            p.push_back(c->name);
            // Paths that do not fit the listing's path text are reported by
            // their own name ("!" here).
            if (wide(listed(p)).size() < PATH_UNITS)
                want.insert(listed(p));
            else
                want.insert("!" + upper(c->name));
        }
        u16 name[600];
        EntryInfo info;
        for (u8 first = 0;; first = 1) {
            // first is 0 on the first call and 1 after it, which continues the same listing.
            u8 r = fs_list_current(name, first, &info);
            if (r == FS_PATH_TOO_LONG) {
                got.insert("!" + upper(utf8(name)));
                continue;
            }
            if (r != FS_OK) break;
            std::string s = utf8(name);
            if (s.size() >= 2 && (s.substr(s.size() - 2) == "\\." || (s.size() >= 3 && s.substr(s.size() - 3) == "\\.."))) continue;
            got.insert(upper(s));
            if (got.size() > 5000) break;
        }
        if (got != want) {
            std::ostringstream o;
            for (auto& s : got) o << " [" << s << "]";
            o << " want";
            for (auto& s : want) o << " [" << s << "]";
            FAIL() << "list current:" << o.str();
        }
    }

    // Mode 0 looks for a folder and 1 for a file. The size is checked only when no handle is open,
    // because written bytes reach the entry at close.
    void op_file_info() {
        bool folder = pick(3) == 0;
        Node* n;
        Path p = random_entry(folder, n);
        if (path_weight(p) > 250) return;
        last_op_ = "file info";
        EntryInfo info{};
        u8 got = fs_file_info(fixture::p(text(p)), folder ? 0 : 1, &info);
        if (!n) return code((u32)got, FS_NO_ENTRY);
        code((u32)got, FS_OK);
        if (!folder && open_count(n) == 0) code((u32)info.size, n->data.size());
        // 0x10 is the FAT folder attribute bit; it must be set exactly for folders.
        code((u32)info.attr & 0x10, folder ? 0x10 : 0);
    }

    // The Node is added right after the create succeeds, so the model holds the file even if the
    // open fails. The handle is marked as having written, so nearly_full counts its clusters.
    void op_fill() {
        // A large file written until the volume is full, then deleted again
        // (or kept, half the time).
        bool e;
        Path p = random_folder(e);
        if (!e) return;
        p.push_back("FILL" + std::to_string(pick(1000)) + ".BIN");
        if (find(p) || path_weight(p) > 250) return;
        last_op_ = "fill";
        u8 made = fs_create_file(fixture::p(text(p)));
        if (made == FS_FAILED && nearly_full(0)) return;
        code((u32)made, FS_OK);
        if (::testing::Test::HasFatalFailure()) return;
        Node* parent = find(Path(p.begin(), p.end() - 1));
        auto owned = std::make_unique<Node>();
        Node* n = owned.get();
        n->name = p.back();
        n->parent = parent;
        parent->children[upper(n->name)] = std::move(owned);
        u8 h = fs_open(fixture::p(text(p)));
        if (h >= 4) return;  // all handles busy: the file stays empty
        handles_[h] = Handle{};
        handles_[h].open = true;
        handles_[h].file = n;
        handles_[h].wrote = true;
        std::vector<uint8_t> chunk = pattern(1 << 20, rng_());
        // Halving pieces once a piece no longer fits fills the last cluster.
        u32 piece = (u32)chunk.size();
        // Writes stop once piece drops below 100. Halving from 1 MiB, the last piece tried is 128
        // bytes, and the next halving gives 64. The 2000 limit bounds the loop on a volume that
        // never reports no room.
        for (int k = 0; k < 2000 && piece >= 100; k++) {
            u32 got = fs_write(h, chunk.data(), piece);
            if (got == FS_NO_ROOM) {
                piece /= 2;
                continue;
            }
            code(got, piece);
            if (::testing::Test::HasFatalFailure()) return;
            n->data.insert(n->data.end(), chunk.begin(), chunk.begin() + piece);
        }
        code((u32)fs_close(h), FS_OK);
        handles_[h].open = false;
        // Other handles may still hold reserved clusters.
        bool others = false;
        // Clusters held by other writing handles would leave free space, so the full-volume check
        // is made only when none exist.
        for (const Handle& o : handles_) others |= o.open && o.wrote;
        if (!others && free_bytes() >= spc_ * 512 * 2) FAIL() << "fill: the volume still has " << free_bytes() << " bytes free";
    }

    // r out of 100 sets the weights: create file 12, make folder 8, open 10, write 15, read 10,
    // close 8, delete file 6, delete folder 4, file rename 6, folder rename 4, change folder 5,
    // list 4, and file info 5. A fill happens only for r = 97 with one chance in four, and 98 and
    // 99 do nothing.
    void one_step() {
        u32 r = pick(100);
        if (r < 12)
            op_create(false);
        else if (r < 20)
            op_create(true);
        else if (r < 30)
            op_open();
        else if (r < 45)
            op_write();
        else if (r < 55)
            op_read();
        else if (r < 63)
            op_close(pick(3) == 0);
        else if (r < 69)
            op_delete_file();
        else if (r < 73)
            op_delete_folder();
        else if (r < 79)
            op_rename(false);
        else if (r < 83)
            op_rename(true);
        else if (r < 88)
            op_change_folder();
        else if (r < 92)
            op_list_current();
        else if (r < 97)
            op_file_info();
        else if (r < 98 && pick(4) == 0)
            op_fill();
    }

    // Folder paths as mdir -/ -b prints them, and as the walk does.
    std::set<std::string> dropped;
    // Every entry appears in the mdir set. Entries below a folder whose path is too long still go
    // to mdir, but their walk lines go to dropped and are never compared.
    void expected_paths(Node* n, const std::string& prefix, std::set<std::string>& mdir, std::set<std::string>& walk) {
        for (auto& [k, c] : n->children) {
            std::string p = prefix + c->name;
            mdir.insert("::/" + p + (c->folder ? "/" : ""));
            std::string w = "C:\\" + p;
            for (char& ch : w)
                if (ch == '/') ch = '\\';
            // The walk reports paths that do not fit its path text (a rename
            // of a folder above can make them that long) by their own name,
            // and does not enter such a folder.
            bool fits = wide(w).size() < PATH_UNITS;
            walk.insert((fits ? upper(w) : "!" + upper(c->name)) + (c->folder ? " <dir>" : ""));
            if (c->folder) expected_paths(c.get(), p + "/", mdir, fits ? walk : dropped);
        }
    }

    // Host paths use the model's spelling. slurp returns empty data for a file mcopy did not
    // produce, so a lost empty file is not reported.
    void compare_files(Node* n, const std::string& host_root, const std::string& prefix) {
        for (auto& [k, c] : n->children) {
            std::string p = prefix + c->name;
            if (c->folder) {
                compare_files(c.get(), host_root, p + "/");
                continue;
            }
            std::vector<uint8_t> got = slurp(host_root + "/" + p);
            if (got != c->data) ADD_FAILURE() << "mcopy of " << p << ": " << got.size() << " bytes, model " << c->data.size();
        }
    }

    // All handles are closed first, so every size reaches its entry before the walk, fsck and
    // mtools read the volume.
    void checkpoint() {
        SCOPED_TRACE("checkpoint");
        for (int i = 0; i < 4; i++) {
            if (!handles_[i].open) continue;
            last_op_ = "checkpoint close";
            code((u32)fs_close((u8)i), FS_OK);
            handles_[i].open = false;
        }
        // The library's own walk.
        std::set<std::string> want_mdir, want_walk, got_walk;
        expected_paths(&root_, "", want_mdir, want_walk);
        u16 name[600];
        u8 attr = 0;
        for (u8 first = 0;; first = 1) {
            // Uses the same first-then-continue protocol as the listing. Entries with paths too
            // long to report are recorded by name with a "!" prefix.
            u8 r = fs_read_dir(0, name, first, &attr);
            if (r != FS_OK && r != FS_PATH_TOO_LONG) break;
            std::string s = (r == FS_OK ? "" : "!") + utf8(name);
            if (s.size() >= 2 && (s.substr(s.size() - 2) == "\\." || s.substr(s.size() - 3) == "\\..")) continue;
            got_walk.insert(upper(s) + ((attr & 0x10) ? " <dir>" : ""));
            if (got_walk.size() > 10000) break;
        }
        EXPECT_SAME_SET(got_walk, want_walk);
        u32 cap = 0, free_sectors = 0;
        EXPECT_EQ(fs_volume_info('C', &cap, &free_sectors), FS_OK);

        // current_disk is set to 0 before detach, for the image attached as disk 0.
        current_disk = 0;
        detach();
        std::string report;
        EXPECT_TRUE(fsck_fat_clean(img_, &report)) << report;
        // fsck's summary: "N files, used/total clusters".
        size_t slash = report.rfind('/');
        size_t comma = report.rfind(", ");
        if (slash != std::string::npos && comma != std::string::npos && comma < slash) {
            u32 used = (u32)std::stoul(report.substr(comma + 2, slash - comma - 2));
            u32 total = (u32)std::stoul(report.substr(slash + 1));
            EXPECT_EQ(free_sectors, (total - used) * spc_) << report;
        }
        std::vector<std::string> lines = fatvol::mdir_paths(img_);
        std::set<std::string> got_mdir(lines.begin(), lines.end());
        got_mdir.erase("::/");
        EXPECT_SAME_SET(got_mdir, want_mdir);
        std::string out = temp_path("model-out");
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        std::string log;
        // Copies the whole volume to the host, so compare_files can read each file back through
        // mtools.
        fixture::run("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -s -n -i " + sh(img_) + " '::/*' " + sh(out) + "/", &log);
        compare_files(&root_, out, "");
        std::filesystem::remove_all(out);

        // After the remount the model takes the root as the current folder, which is why cwd_ is
        // cleared.
        ASSERT_EQ(disk_attach(0, img_.c_str()), 0);
        fs_mount_all();
        ASSERT_EQ(CORE[0].mounted, 1);
        cwd_.clear();
    }
};

// One run: its seed, whether the volume is FAT16 (otherwise FAT32), and the number of steps.
struct ModelCase {
    uint32_t seed;
    bool fat16;
    int steps;
};

}  // namespace

class FatModelSeed : public ::testing::TestWithParam<ModelCase> {};

TEST_P(FatModelSeed, RandomOperationsMatchTheModel) {
    const ModelCase& c = GetParam();
    SCOPED_TRACE("seed " + std::to_string(c.seed) + (c.fat16 ? " FAT16" : " FAT32"));
    // A fixed clock makes entry timestamps, and so each seed's image, repeat. The host clock is
    // restored once run returns, even after a failure.
    fs_set_clock(1700000000);
    ModelRun(c.seed, c.fat16, c.steps).run();
    fs_use_host_clock();
}

INSTANTIATE_TEST_SUITE_P(Seeds, FatModelSeed,
                         ::testing::Values(ModelCase{1, false, 400}, ModelCase{2, true, 400}, ModelCase{3, false, 400},
                                           ModelCase{4, true, 400}, ModelCase{5, false, 400}, ModelCase{6, true, 400},
                                           ModelCase{7, false, 400}, ModelCase{8, true, 400}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                             // For example, seed 2 is named seed2_fat16.
                             return "seed" + std::to_string(info.param.seed) + (info.param.fat16 ? "_fat16" : "_fat32");
                         });

namespace {

// A fresh FAT32 volume formatted by the library, attached as disk 0.
struct SmallVolume {
    // A FAT32 image of 133200 sectors, the same size the random runs use.
    Image img{"model-small", 133200ull * 512};
    SmallVolume() {
        EXPECT_EQ(disk_attach(0, img.path.c_str()), 0);
        EXPECT_EQ(fs_format('C', FS_KIND_FAT32, 133200u), FS_OK);
        fs_mount_all();
    }
    // Detaches without asserting; callers count the report's lines, and a sound volume gives two.
    std::string check() {
        current_disk = 0;
        detach();
        std::string report;
        fsck_fat_clean(img.path, &report);
        return report;
    }
};

}  // namespace

// Closing a handle that only read the file must not put back the size it saw
// at open over the size a writing handle stored at its close.
TEST(FatModel, ReadingHandleClosedLastKeepsTheWrittenSize) {
    SmallVolume v;
    const auto f = wide("C:\\F.TXT");
    // Each pass ends by deleting F.TXT, so the next pass can create it again.
    for (bool empty_first : {true, false}) {
        SCOPED_TRACE(empty_first ? "empty file" : "file with data");
        ASSERT_EQ(fs_create_file(p(f)), FS_OK);
        if (!empty_first) {
            u8 h = fs_open(p(f));
            ASSERT_EQ(fs_write(h, "abc", 3), 3u);
            ASSERT_EQ(fs_close(h), FS_OK);
        }
        // The writer must be opened first: a handle opened while another has the file open may not
        // write.
        u8 writer = fs_open(p(f));
        u8 reader = fs_open(p(f));
        ASSERT_LT(writer, 4);
        ASSERT_LT(reader, 4);
        ASSERT_EQ(fs_seek(writer, 0, 2), FS_OK);
        std::vector<uint8_t> data = pattern(5000, 3);
        ASSERT_EQ(fs_write(writer, data.data(), 5000), 5000u);
        EXPECT_EQ(fs_close(writer), FS_OK);
        EXPECT_EQ(fs_close(reader), FS_OK);
        EntryInfo info{};
        ASSERT_EQ(fs_file_info(p(f), 1, &info), FS_OK);
        // The write went to the end after a seek, so the file holds 3 + 5000 bytes when it started
        // with data.
        EXPECT_EQ(info.size, empty_first ? 5000u : 5003u);
        ASSERT_EQ(fs_delete_file(p(f)), FS_OK);
    }
    std::string report = v.check();
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
}
// A write into an empty file that does not fit leaves the file as it was:
// no first cluster in its entry, whether the handle is then closed or
// released.
TEST(FatModel, WriteThatDoesNotFitLeavesAnEmptyFileEmpty) {
    // Each pass builds a new volume, so close and release start from the same state.
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "closed");
        SmallVolume v;
        const auto big = wide("C:\\BIG.BIN"), e = wide("C:\\EMPTY.TXT"), spare = wide("C:\\SPARE.BIN");
        ASSERT_EQ(fs_create_file(p(big)), FS_OK);
        ASSERT_EQ(fs_create_file(p(e)), FS_OK);
        ASSERT_EQ(fs_create_file(p(spare)), FS_OK);
        std::vector<uint8_t> chunk(1 << 20, 0x5A);
        // A few clusters stay free: fewer than the write needs.
        u8 h = fs_open(p(spare));
        ASSERT_EQ(fs_write(h, chunk.data(), 8192), 8192u);
        ASSERT_EQ(fs_close(h), FS_OK);
        h = fs_open(p(big));
        // Successful writes keep the piece size, and only FS_NO_ROOM halves it. The loop ends
        // after a 512-byte write fails, leaving the volume full.
        for (u32 piece = (u32)chunk.size(); piece >= 512;)
            if (fs_write(h, chunk.data(), piece) == FS_NO_ROOM) piece /= 2;
        ASSERT_EQ(fs_close(h), FS_OK);
        // Frees SPARE's 8192 bytes, far fewer than the 1 MiB write that follows.
        ASSERT_EQ(fs_delete_file(p(spare)), FS_OK);
        u32 cap = 0, free_before = 0, free_after = 0;
        ASSERT_EQ(fs_volume_info('C', &cap, &free_before), FS_OK);
        h = fs_open(p(e));
        ASSERT_LT(h, 4);
        EXPECT_EQ(fs_write(h, chunk.data(), (u32)chunk.size()), (u32)FS_NO_ROOM);
        EXPECT_EQ(release ? fs_release(h) : fs_close(h), FS_OK);
        ASSERT_EQ(fs_volume_info('C', &cap, &free_after), FS_OK);
        // An unchanged free count shows the failed write kept no clusters, whether the handle was
        // closed or released.
        EXPECT_EQ(free_after, free_before);
        std::string report = v.check();
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
    }
}
// Clusters freed below a file that then grows in place stay usable: the
// volume fills up completely before a write reports no room.
TEST(FatModel, FreedClustersBelowAGrowingFileAreUsedBeforeNoRoom) {
    // HOLE takes the first 64 KiB. After BIG is written and HOLE is deleted, those freed clusters
    // sit below BIG's chain.
    SmallVolume v;
    const auto hole = wide("C:\\HOLE.BIN"), big = wide("C:\\BIG.BIN"), last = wide("C:\\LAST.BIN");
    std::vector<uint8_t> chunk(1 << 20, 0x3C);
    for (const auto& f : {hole, big, last}) ASSERT_EQ(fs_create_file(p(f)), FS_OK);
    u8 h = fs_open(p(hole));
    ASSERT_EQ(fs_write(h, chunk.data(), 65536), 65536u);
    ASSERT_EQ(fs_close(h), FS_OK);
    h = fs_open(p(big));
    ASSERT_EQ(fs_write(h, chunk.data(), (u32)chunk.size()), (u32)chunk.size());
    ASSERT_EQ(fs_close(h), FS_OK);
    ASSERT_EQ(fs_delete_file(p(hole)), FS_OK);
    // BIG grows in place, past the freed clusters.
    h = fs_open(p(big));
    ASSERT_EQ(fs_seek(h, 0, 2), FS_OK);
    ASSERT_EQ(fs_write(h, chunk.data(), (u32)chunk.size()), (u32)chunk.size());
    ASSERT_EQ(fs_close(h), FS_OK);
    h = fs_open(p(last));
    for (u32 piece = (u32)chunk.size(); piece >= 512;)
        if (fs_write(h, chunk.data(), piece) == FS_NO_ROOM) piece /= 2;
    ASSERT_EQ(fs_close(h), FS_OK);
    u32 cap = 0, free_sectors = 0;
    ASSERT_EQ(fs_volume_info('C', &cap, &free_sectors), FS_OK);
    // Less than two clusters free shows that the freed hole was used by BIG or LAST before no room
    // was reported.
    EXPECT_LT(free_sectors, geometry[0].sectors_per_cluster * 2u);
    std::string report = v.check();
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
}

// Renames whose new long-name runs need room past the folder's end (growing
// it by a cluster) leave a sound volume after every whole operation, with
// exactly one of the two names.
TEST(FatModel, RenamesThatGrowTheFolderLeaveOneNameAfterEachStep) {
    // Uses an image from make_volume, not fs_format, and covers both FAT kinds. Thirty long names
    // in D make renames to longer names need slots past the folder's current end.
    for (bool fat16 : {true, false}) {
        SCOPED_TRACE(fat16 ? "FAT16" : "FAT32");
        Image img(fat16 ? "rename-steps16" : "rename-steps32");
        ASSERT_TRUE(fatvol::make_volume(img.path, fat16));
        ASSERT_TRUE(attach_and_mount(img.path));
        ASSERT_EQ(fs_make_folder(p(wide("C:\\D"))), FS_OK);
        std::vector<std::string> names;
        for (int i = 0; i < 30; i++) {
            names.push_back("a long file name of some length " + std::to_string(i) + ".txt");
            ASSERT_EQ(fs_create_file(p(wide("C:\\D\\" + names.back()))), FS_OK);
        }
        // Detaches for fsck and mdir and mounts again after them, so every check sees only whole
        // operations.
        auto check = [&](const std::string& gone, const std::string& there) {
            current_disk = 0;
            fatvol::detach();
            std::string report;
            EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
            std::vector<std::string> listed = fatvol::mdir_paths(img.path);
            EXPECT_EQ(std::count(listed.begin(), listed.end(), gone), 0) << gone;
            EXPECT_EQ(std::count(listed.begin(), listed.end(), there), 1) << there;
            ASSERT_TRUE(attach_and_mount(img.path));
        };
        // Renames entries 0, 7, 14, 21 and 28.
        for (int i = 0; i < 30; i += 7) {
            // 150 x's, " renamed ", the number, and 30 y's: 190 characters for one-digit i. At 13
            // units per long-name entry, that is 15 long entries plus the short entry.
            std::string longer = std::string(150, 'x') + " renamed " + std::to_string(i) + std::string(30, 'y');
            ASSERT_EQ(fs_rename_file(p(wide("C:\\D\\" + names[i])), p(wide(longer))), FS_OK);
            check("::/D/" + names[i], "::/D/" + longer);
            ASSERT_EQ(fs_rename_file(p(wide("C:\\D\\" + longer)), p(wide("SHORT" + std::to_string(i)))), FS_OK);
            check("::/D/" + longer, "::/D/SHORT" + std::to_string(i));
        }
        const std::string folder = "a folder with a long name " + std::string(100, 'z');
        ASSERT_EQ(fs_rename_folder(p(wide("C:\\D")), p(wide(folder))), FS_OK);
        check("::/D/", "::/" + folder + "/");
        // Leaves no image attached for the next test.
        detach();
    }
}
