// The handle layer: four open files, whatever the kind of their volume.
//
// A handle's 1 MiB buffer holds the file from buffer_sector on; it is filled
// one transfer per run of consecutive clusters, through the engine's map of
// the file's clusters. Large reads and writes of whole sectors go between
// the caller's memory and the clusters directly. Every write call ends with
// its data on the volume. Bytes past valid_size read as zeros, whatever
// their clusters hold. A file whose clusters end before its size is read as
// far as they go, and the read then ends with a code.
#include "disk/file.h"

#include <cstring>

#include "disk/claims.h"
#include "disk/core.h"
#include "disk/zero_fill.h"

OpenFile open_files[HANDLE_COUNT];

namespace {

// Reads of this many sectors or more ask first whether the medium holds
// them at all: a sparse image's holes are not read.
constexpr u32 HOLE_QUERY_SECTORS = 128;

Volume& volume_of_file(const OpenFile& f) { return volume_of(f.disk); }

bool same_file(const OpenFile& g, const EntryRef& entry, u32 first_cluster) {
    bool same_entry = g.entry.place.lba[0] == entry.place.lba[0] && g.entry.place.offset == entry.place.offset;
    // Every empty file has first cluster 0: only clusters tell files apart.
    bool same_clusters = first_cluster != 0 && g.chain.first_cluster == first_cluster;
    return same_entry || same_clusters;
}

// True when another open handle has the handle's file: decided at each
// call, so that whichever handle came first is held to it as well.
bool shared(u8 handle) {
    const OpenFile& f = open_files[handle];
    for (u8 o = 0; o < HANDLE_COUNT; o++) {
        const OpenFile& g = open_files[o];
        if (o == handle || !g.in_use || g.disk != f.disk) continue;
        if (same_file(g, f.entry, f.chain.first_cluster)) return true;
    }
    return false;
}

// Moves count sectors of the file, from file sector `first` on, between the
// clusters and memory: one transfer per run of consecutive clusters. Returns
// the sectors moved; failure receives why it stopped short (the file's
// clusters end, or the medium failed).
u32 transfer(Volume& v, OpenFile& f, u64 first, u8* data, u32 count, bool write, Result& failure) {
    const u32 spc = v.layout.sectors_per_cluster;
    u32 done = 0;
    failure = FS_OK;
    while (done < count) {
        u64 file_sector = first + done;
        u32 index = (u32)(file_sector / spc);
        u32 s = (u32)(file_sector % spc);
        u32 clusters = (u32)(((u64)s + (count - done) + spc - 1) / spc);
        u32 run_first, run_count;
        failure = v.engine->map(v, f, index, clusters, run_first, run_count);
        if (!failure.ok()) break;
        u64 run_sectors = (u64)run_count * spc - s;
        u32 n = count - done < run_sectors ? count - done : (u32)run_sectors;
        u32 lba = cluster_to_sector(v, run_first) + s;
        u8* at = data + (size_t)done * SECTOR_BYTES;
        if (!write && n >= HOLE_QUERY_SECTORS && disk_sectors_unwritten(lba, v.disk, n)) {
            // A hole of a sparse image reads as zeros without being read.
            memset(at, 0, (size_t)n * SECTOR_BYTES);
            done += n;
            continue;
        }
        failure = write ? disk_write(at, lba, v.disk, n) : disk_read(at, lba, v.disk, n);
        if (!failure.ok()) break;
        done += n;
    }
    return done;
}

// Fills count bytes of destination with the file from byte start (a sector
// boundary) on and zeros the rest of the last sector; returns the bytes
// filled, fewer when the clusters end first.
u32 fill_from(Volume& v, OpenFile& f, u64 start, u8* destination, u32 count) {
    // Only bytes before valid_size come from the clusters.
    u32 readable = f.valid_size > start ? (f.valid_size - start < count ? (u32)(f.valid_size - start) : count) : 0;
    u32 wanted = (readable + SECTOR_BYTES - 1) / SECTOR_BYTES;
    Result failure;
    u32 done = transfer(v, f, start / SECTOR_BYTES, destination, wanted, false, failure);
    // The clusters end before the size: what arrived is all there is.
    if (done < wanted) return done * SECTOR_BYTES;
    // Zeros past valid_size stand for bytes of clusters the file has; a file
    // whose clusters end before its size is read no further than they go.
    if (count > readable) {
        u32 last = (u32)((start + count - 1) / v.layout.cluster_bytes);
        u32 first, n;
        if (!v.engine->map(v, f, last, 1, first, n).ok()) return readable;
    }
    // Past valid_size the file reads as zeros, and so do the bytes past its
    // end in its last sector, so a sector written back carries no stale
    // bytes.
    u32 end = (count + SECTOR_BYTES - 1) / SECTOR_BYTES * SECTOR_BYTES;
    memset(destination + readable, 0, end - readable);
    return count;
}

// Positions the buffer at the handle's position and fills it.
Result load_buffer(Volume& v, OpenFile& f) {
    if (f.dirty) TRY(file_flush(f));
    f.buffer_sector = f.position / SECTOR_BYTES;
    f.loaded = 1;
    f.valid = 0;
    u64 start = f.buffer_sector * SECTOR_BYTES;
    if (f.size <= start) return FS_OK;
    u32 avail = f.size - start < HANDLE_BUFFER_BYTES ? (u32)(f.size - start) : HANDLE_BUFFER_BYTES;
    f.valid = fill_from(v, f, start, f.buffer, avail);
    return FS_OK;
}

bool buffer_holds(const OpenFile& f, u64 position, u64 span) {
    u64 start = f.buffer_sector * SECTOR_BYTES;
    return f.loaded && position >= start && position - start < span;
}

// Stages count bytes from source (zeros when source is null) at the
// position, writing the buffer back as it fills and at the end; runs of
// whole sectors of DIRECT_TRANSFER_BYTES or more skip the buffer. The
// clusters must be reserved.
Result stage(Volume& v, OpenFile& f, const u8* source, u64 count) {
    u64 done = 0;
    while (done < count) {
        if (source && f.position % SECTOR_BYTES == 0 && count - done >= DIRECT_TRANSFER_BYTES) {
            // Whole sectors go straight from the caller's memory; what the
            // buffer held of them is stale after.
            TRY(file_flush(f));
            u64 bytes = count - done < 0x40000000u ? count - done : 0x40000000u;
            u32 sectors = (u32)(bytes / SECTOR_BYTES);
            Result failure;
            u32 moved = transfer(v, f, f.position / SECTOR_BYTES, const_cast<u8*>(source + done), sectors, true, failure);
            f.loaded = 0;
            f.position += (u64)moved * SECTOR_BYTES;
            if (f.position > f.size) f.size = f.position;
            done += (u64)moved * SECTOR_BYTES;
            TRY(failure);
            continue;
        }
        if (!buffer_holds(f, f.position, HANDLE_BUFFER_BYTES)) {
            TRY(load_buffer(v, f));
            continue;
        }
        u32 off = (u32)(f.position - f.buffer_sector * SECTOR_BYTES);
        u32 n = HANDLE_BUFFER_BYTES - off < count - done ? HANDLE_BUFFER_BYTES - off : (u32)(count - done);
        if (source)
            memcpy(f.buffer + off, source + done, n);
        else
            memset(f.buffer + off, 0, n);
        u32 end = off + n;
        if (end > f.valid) {
            // New bytes at the end: the rest of their last sector lies past the
            // file and is written as zeros.
            if (end % SECTOR_BYTES) memset(f.buffer + end, 0, SECTOR_BYTES - end % SECTOR_BYTES);
            f.valid = end;
        }
        u32 lo = off / SECTOR_BYTES, hi = (end + SECTOR_BYTES - 1) / SECTOR_BYTES;
        if (!f.dirty) {
            f.dirty_lo = lo;
            f.dirty_hi = hi;
        } else {
            if (lo < f.dirty_lo) f.dirty_lo = lo;
            if (hi > f.dirty_hi) f.dirty_hi = hi;
        }
        f.dirty = 1;
        f.position += n;
        if (f.position > f.size) f.size = f.position;
        done += n;
    }
    return file_flush(f);
}

// Makes the file's bytes from `from` to `to` read as zeros on the medium
// too, for readers that take the clusters as they stand whatever the valid
// length says. Whole sectors are cleared where they hold anything else (a
// fresh or sparse medium is only read); the sectors at either end, shared
// with bytes that stay, go through the buffer. The clusters must be
// reserved; the position is left where it was.
Result clear_range(Volume& v, OpenFile& f, u64 from, u64 to) {
    if (from >= to) return FS_OK;
    u64 at = f.position;
    u64 first = (from + SECTOR_BYTES - 1) / SECTOR_BYTES, last = to / SECTOR_BYTES;
    Result r = FS_OK;
    if (first >= last) {
        f.position = from;
        r = stage(v, f, nullptr, to - from);
        f.position = at;
        return r;
    }
    if (from < first * SECTOR_BYTES) {
        f.position = from;
        r = stage(v, f, nullptr, first * SECTOR_BYTES - from);
    }
    if (r.ok() && to > last * SECTOR_BYTES) {
        f.position = last * SECTOR_BYTES;
        r = stage(v, f, nullptr, to - last * SECTOR_BYTES);
    }
    f.position = at;
    TRY(r);
    TRY(file_flush(f));
    // What the buffer holds of the sectors between reads as zeros already:
    // they lie past the valid length.
    const u32 spc = v.layout.sectors_per_cluster;
    for (u64 s = first; s < last;) {
        u32 index = (u32)(s / spc), within = (u32)(s % spc);
        u64 left = last - s;
        u32 want = (u32)((within + left + spc - 1) / spc < 0xFFFFFFFFu ? (within + left + spc - 1) / spc : 0xFFFFFFFFu);
        u32 run_first, run_count;
        TRY(v.engine->map(v, f, index, want, run_first, run_count));
        u64 sectors = (u64)run_count * spc - within;
        if (sectors > left) sectors = left;
        // One call per run: the sector layer takes 32-bit counts.
        for (u64 done = 0; done < sectors;) {
            u32 n = sectors - done < 0x40000000u ? (u32)(sectors - done) : 0x40000000u;
            TRY(disk_zero_fill(cluster_to_sector(v, run_first) + within + (u32)done, n, v.disk));
            done += n;
        }
        s += sectors;
    }
    return FS_OK;
}

void free_handle(OpenFile& f) {
    f.in_use = 0;
    f.dirty = 0;
}

}  // namespace

bool handle_is_open(u8 handle) { return handle < HANDLE_COUNT && open_files[handle].in_use == 1; }

void free_all_handles() {
    for (OpenFile& f : open_files) free_handle(f);
}

bool entry_open_elsewhere(u8 disk, const EntryRef& entry, u8 self) {
    for (u8 o = 0; o < HANDLE_COUNT; o++) {
        const OpenFile& g = open_files[o];
        if (o == self || !g.in_use || g.disk != disk) continue;
        if (same_file(g, entry, entry.first_cluster)) return true;
    }
    return false;
}

bool cluster_reserved_by_handle(u8 disk, u32 cluster) {
    for (const OpenFile& f : open_files) {
        const FileChain& c = f.chain;
        if (!f.in_use || f.disk != disk || c.run_last == c.run_first) continue;
        if (cluster > c.run_first && cluster <= c.run_last) return true;
    }
    return false;
}

bool disk_has_pending_changes(u8 disk) {
    for (const OpenFile& f : open_files)
        if (f.in_use && f.disk == disk && f.modified) return true;
    return false;
}

Result file_flush(OpenFile& f) {
    if (!f.dirty) return FS_OK;
    u32 lo = f.dirty_lo, count = f.dirty_hi - f.dirty_lo;
    Result failure;
    u32 done = transfer(volume_of_file(f), f, f.buffer_sector + lo, f.buffer + (size_t)lo * SECTOR_BYTES, count, true,
                        failure);
    if (done < count) return failure.ok() ? Result(FS_IO_ERROR) : failure;
    f.dirty = 0;
    f.dirty_lo = f.dirty_hi = 0;
    return FS_OK;
}

Result file_claim_clusters(Volume& v, const OpenFile& f, u32 needed, const ClusterSteps& steps) {
    const FileChain& c = f.chain;
    // The clusters are claimed for the file the first time it is opened: a
    // cluster another file claimed is shared, which no sound volume holds.
    ClaimedBy by = claims_file(v.disk, c.first_cluster, f.entry.place.lba[0], f.entry.place.offset);
    // Two entries naming one first cluster share every cluster.
    if (by == ClaimedBy::other_entry) return FS_DAMAGED;
    bool claim = by == ClaimedBy::nobody && claims_room(v.disk);
    auto next = [&](u32 x) { return c.contiguous ? x + 1 : steps.next(v, x); };
    u32 x = c.first_cluster, claimed = 0;
    Result r = FS_OK;
    // An empty file with a first cluster (what a cut leaves once the
    // cluster is taken and named, before the size) owns that one cluster.
    for (u32 i = 0; i < (needed != 0 ? needed : 1) && r.ok(); i++) {
        if (i > 0) x = next(x);
        if (!steps.owned(v, x)) r = FS_DAMAGED;
        else if (claim && !claims_take(v.disk, x)) r = FS_DAMAGED;
        else if (claim) claimed++;
    }
    // A chain longer than the size is what a cut leaves while a file grows
    // (its clusters are linked before the size names them): the clusters
    // past the size hold none of its bytes, but they are the file's (freed
    // with it, reused as it grows), so they must be sound too.
    for (u32 n = 0; r.ok() && !c.contiguous; n++) {
        u32 after = steps.next(v, x);
        if (steps.is_end(v, after)) break;
        if (n >= v.layout.cluster_count || !steps.owned(v, after)) r = FS_DAMAGED;
        else if (x = after; claim && !claims_take(v.disk, x)) r = FS_DAMAGED;
        else if (claim) claimed++;
    }
    if (r.ok()) {
        if (claim) claims_file_done(v.disk, c.first_cluster, f.entry.place.lba[0], f.entry.place.offset);
        return FS_OK;
    }
    // Nothing of a damaged file stays claimed.
    x = c.first_cluster;
    for (u32 i = 0; i < claimed; i++, x = next(x)) claims_release(v.disk, x, x);
    return r;
}

Result seek_target(const OpenFile& f, i64 offset, u8 origin, u64& target) {
    i64 at;
    switch (origin) {
        case 0:
            at = offset;
            break;
        case 1:
            // Positions lie below 2^63: the sum stays a signed value.
            if (offset > 0 && (u64)offset >= f.size - f.position) return FS_OUTSIDE_FILE;
            at = (i64)f.position + offset;
            break;
        case 2:
            // From the end the file's last byte and the end itself can be reached.
            if (offset > 0 || (u64)0 - (u64)offset > f.size) return FS_OUTSIDE_FILE;
            target = f.size - ((u64)0 - (u64)offset);
            return FS_OK;
        default:
            return FS_FAILED;
    }
    if (at < 0 || (u64)at >= f.size) return FS_OUTSIDE_FILE;
    target = (u64)at;
    return FS_OK;
}

u8 file_open(Volume& v, const EntryRef& entry) {
    // A size the whole heap cannot hold is damage, whatever else it is.
    if (entry.size > (u64)v.layout.cluster_count * v.layout.cluster_bytes) return FS_DAMAGED;
    if (entry.size > v.engine->max_file_bytes) return FS_TOO_LARGE;
    u8 h = 0;
    while (h < HANDLE_COUNT && open_files[h].in_use) h++;
    if (h == HANDLE_COUNT) return FS_NO_HANDLE;
    OpenFile& f = open_files[h];
    f.in_use = 1;
    f.disk = v.disk;
    f.entry = entry;
    f.size = entry.size;
    f.valid_size = entry.valid_size < entry.size ? entry.valid_size : entry.size;
    f.cleared_to = f.valid_size;
    f.opened_size = entry.size;
    f.position = 0;
    f.modified = 0;
    f.dirty = 0;
    f.loaded = 0;
    f.buffer_sector = 0;
    f.valid = 0;
    FileChain& c = f.chain;
    c = FileChain{};
    c.first_cluster = c.cursor_cluster = entry.first_cluster;
    c.run_anchor = c.run_first = c.run_last = entry.first_cluster;
    // A file another handle has open may be growing: its clusters run ahead
    // of the size its entry holds until that handle is closed.
    Result r = v.engine->open_file(v, f, !entry_open_elsewhere(v.disk, entry, h));
    if (!r.ok()) {
        free_handle(f);
        return r;
    }
    (void)load_buffer(v, f);
    return h;
}

u32 file_read(u8 handle, void* destination, u32 count) {
    if (!handle_is_open(handle)) return FS_HANDLE_NOT_OPEN;
    OpenFile& f = open_files[handle];
    Volume& v = volume_of_file(f);
    if (f.position >= f.size) return 0;
    if (count > f.size - f.position) count = (u32)(f.size - f.position);
    if (f.dirty && !file_flush(f).ok()) return FS_READ_FAILED;
    u8* out = (u8*)destination;
    u32 total = 0;
    bool fresh = false;
    while (total < count) {
        bool inside = buffer_holds(f, f.position, f.valid);
        if (!inside && f.position % SECTOR_BYTES == 0 && count - total >= DIRECT_TRANSFER_BYTES) {
            // Whole sectors go straight into the caller's memory.
            u32 wanted = (count - total) / SECTOR_BYTES * SECTOR_BYTES;
            u32 done = fill_from(v, f, f.position, out + total, wanted);
            total += done;
            f.position += done;
            if (done < wanted) break;  // the clusters end before the size does
            continue;
        }
        if (!inside) {
            if (fresh) break;  // the clusters end before the size does
            if (!load_buffer(v, f).ok()) break;
            fresh = true;
            continue;
        }
        u32 off = (u32)(f.position - f.buffer_sector * SECTOR_BYTES);
        u32 n = f.valid - off < count - total ? f.valid - off : count - total;
        memcpy(out + total, f.buffer + off, n);
        total += n;
        f.position += n;
        fresh = false;
    }
    if (total == 0 && count > 0) return FS_READ_FAILED;
    return total;
}

u32 file_write(u8 handle, const void* source, u32 count) {
    if (!handle_is_open(handle)) return FS_HANDLE_NOT_OPEN;
    OpenFile& f = open_files[handle];
    Volume& v = volume_of_file(f);
    if (shared(handle) || count == 0) return FS_SHARED_OR_EMPTY;
    if (f.position + count > v.engine->max_file_bytes) return FS_NO_ROOM;
    if (!v.engine->check_entry(v, f).ok()) return FS_NO_ROOM;
    if (!v.engine->reserve(v, f, f.position + count).ok()) return FS_NO_ROOM;
    f.modified = 1;
    // Bytes between valid_size and the position hold whatever the clusters
    // held before; they are cleared before it moves past them.
    if (f.position > f.valid_size) {
        u64 from = f.cleared_to > f.valid_size ? f.cleared_to : f.valid_size;
        if (!clear_range(v, f, from, f.position).ok()) return FS_NO_ROOM;
        f.valid_size = f.position;
        if (f.cleared_to < f.valid_size) f.cleared_to = f.valid_size;
    }
    if (!stage(v, f, (const u8*)source, count).ok()) return FS_NO_ROOM;
    if (f.position > f.valid_size) f.valid_size = f.position;
    return count;
}

Result file_seek(u8 handle, i64 offset, u8 origin) {
    if (!handle_is_open(handle)) return FS_FAILED;
    OpenFile& f = open_files[handle];
    u64 target;
    TRY(seek_target(f, offset, origin, target));
    f.position = target;
    if (buffer_holds(f, f.position, HANDLE_BUFFER_BYTES)) return FS_OK;
    return load_buffer(volume_of_file(f), f);
}

Result file_truncate(u8 handle, u64 length) {
    if (!handle_is_open(handle)) return FS_NOT_OPEN;
    OpenFile& f = open_files[handle];
    Volume& v = volume_of_file(f);
    if (shared(handle)) return FS_FILE_SHARED;
    TRY(v.engine->check_entry(v, f));
    if (f.dirty && !file_flush(f).ok()) return FS_IO_ERROR;
    if (length == f.size) return FS_OK;
    bool shorter = length < f.size;
    if (!shorter) {
        // Every cluster of the growth is had before a byte is written, so a
        // volume too full leaves the file as it was.
        if (length > v.engine->max_file_bytes) return FS_TOO_LARGE;
        u64 at = f.position;
        f.position = f.size;
        Result r = v.engine->reserve(v, f, length);
        f.position = at;
        if (!r.ok()) return r == FS_IO_ERROR ? r : Result(FS_VOLUME_FULL);
        f.modified = 1;
        // The growth reads as zeros on the medium too: readers that take
        // the clusters as they stand would show whatever they held before.
        // A kind with a valid length keeps it where the data ends, as a
        // sparse file's; the other stores zeros up to the new end.
        u64 from = f.cleared_to > f.valid_size ? f.cleared_to : f.valid_size;
        if (!clear_range(v, f, from, length).ok()) return FS_IO_ERROR;
        f.cleared_to = length;
        if (!v.engine->keeps_valid_length) f.valid_size = length;
    } else {
        if (f.valid_size > length) f.valid_size = length;
        if (f.cleared_to > length) f.cleared_to = length;
        if (f.position > length) f.position = length;
    }
    f.size = length;
    f.modified = 1;
    Result r = v.engine->truncated(v, f, shorter);
    f.loaded = 0;
    return r;
}

Result file_close(u8 handle) {
    if (!handle_is_open(handle)) return FS_NOT_OPEN;
    OpenFile& f = open_files[handle];
    Volume& v = volume_of_file(f);
    // What the buffer failed to write is lost; what the file holds is still
    // committed, so that no cluster it took is left unaccounted.
    Result flushed = f.dirty ? file_flush(f) : Result(FS_OK);
    Result r = v.engine->close_file(v, f);
    free_handle(f);
    return flushed.ok() ? r : flushed;
}

Result file_release(u8 handle) {
    if (!handle_is_open(handle)) return FS_NOT_OPEN;
    OpenFile& f = open_files[handle];
    // A handle that changed its file commits as close does: its data is on
    // the volume already, and the clusters and size that name it must be too.
    if (f.modified) return file_close(handle);
    free_handle(f);
    return FS_OK;
}
