// The medium of IMAGE: its partition table, the run of sectors a command
// works on, and whether a host file is the medium itself.
#include <cstring>

#include "tools/host.h"
#include "tools/tool.h"

namespace tool {

namespace {

// A GPT holds 128 entries as a rule.
constexpr int PARTITIONS_MAX = 128;

// MBR types of FAT and exFAT partitions (0x07 is exFAT's, shared with NTFS;
// 0xEF the EFI system partition).
const uint8_t FAT_MBR_TYPES[] = {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0xEF};
// GPT types as stored on disk: the EFI system partition and basic data.
const uint8_t GPT_EFI_SYSTEM[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                    0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
const uint8_t GPT_BASIC_DATA[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

HostId image_id;
bool image_known = false;
std::string noun = "image";
// IMAGE is attached at disk 0 with the command's lock.
bool held = false;

bool has_fat_type(const FsPartition& p) {
    if (p.gpt) return memcmp(p.type_guid, GPT_EFI_SYSTEM, 16) == 0 || memcmp(p.type_guid, GPT_BASIC_DATA, 16) == 0;
    for (uint8_t t : FAT_MBR_TYPES)
        if (p.mbr_type == t) return true;
    return false;
}

// Why IMAGE could not be attached as asked.
std::string attach_reason(uint8_t result, bool read_only) {
    const char* later = "; try again later or give --wait SECONDS";
    if (result == FS_LOCKED_BY_WRITER)
        return std::string("another program is writing it (it holds an exclusive lock)") + later;
    if (result == FS_LOCKED_BY_READERS) return std::string("another program is reading it (it holds a shared lock)") + later;
    char why[256];
    fs_attach_failure_text(why, sizeof why);
    return std::string(read_only ? "cannot be opened for reading: " : "cannot be opened for reading and writing: ") + why;
}

// Attaches the whole of IMAGE at disk 0 with the access's lock: shared for
// reading, exclusive for writing.
bool attach_whole(const std::string& image, const Access& access) {
    // A volume the system serves from the medium would be damaged by writes
    // behind its back; the lock does not reach such programs.
    std::string why;
    if (access.write && host_medium_in_use(image, why)) return fail(image, why), false;
    uint32_t flags = (access.write ? FS_ATTACH_LOCK_EXCLUSIVE : FS_ATTACH_READ_ONLY | FS_ATTACH_LOCK_SHARED) |
                     FS_ATTACH_LOCK_WAIT(access.wait_seconds);
    if (uint8_t r = fs_attach(0, image.c_str(), flags); r != FS_OK)
        return fail(image, attach_reason(r, !access.write)), false;
    held = true;
    return true;
}

// Narrows disk 0 to the chosen run.
bool narrow_to(const std::string& image, const MediumRange& range) {
    if (!range.partitioned || fs_narrow(0, range.first_sector, range.sectors) == FS_OK) return true;
    release_medium();
    return fail(image, "its partition " + std::to_string(range.index) + " passes the end of the " + noun), false;
}

}  // namespace

bool choose_range(const std::string& image, unsigned partition, const Access& access, MediumRange& out) {
    out = MediumRange{};
    HostStat st = host_stat(image);
    if (st.kind == HostKind::missing || st.kind == HostKind::unknown) return fail(image, st.reason), false;
    if (st.kind == HostKind::folder) return fail(image, "is a folder, not an image or a device"), false;
    image_id = st.id;
    image_known = true;
    noun = st.kind == HostKind::device ? "device" : "image";
    if (!attach_whole(image, access)) return false;
    FsPartition parts[PARTITIONS_MAX];
    int n = fs_read_partitions(0, parts, PARTITIONS_MAX);
    const FsPartition* chosen = nullptr;
    if (n > 0 && partition != 0) {
        for (int i = 0; i < n && !chosen; i++)
            if (parts[i].index == partition) chosen = &parts[i];
    } else if (n > 0) {
        for (int i = 0; i < n && !chosen; i++)
            if (parts[i].holds_volume) chosen = &parts[i];
        for (int i = 0; i < n && !chosen; i++)
            if (has_fat_type(parts[i])) chosen = &parts[i];
    }
    auto refuse = [](const std::string& what, const std::string& why) {
        release_medium();
        return fail(what, why), false;
    };
    if (n < 0) return refuse(image, "its first sectors cannot be read");
    if (n == 0) {
        if (partition != 0)
            return refuse(image, "holds no partition table, so it has no partition " + std::to_string(partition));
        return true;
    }
    if (chosen == nullptr && partition != 0) {
        std::string have;
        for (int i = 0; i < n; i++) have += (i ? ", " : "") + std::to_string(parts[i].index);
        return refuse(image, "has no partition " + std::to_string(partition) + " (its partitions: " + have + ")");
    }
    if (chosen == nullptr)
        return refuse(image, "none of its partitions holds a FAT or exFAT volume; choose one with --partition N");
    out.partitioned = true;
    out.index = chosen->index;
    out.first_sector = chosen->first_sector;
    out.sectors = chosen->sector_count;
    if (!narrow_to(image, out)) return false;
    noun = "partition";
    return true;
}

bool attach_range(const std::string& image, const MediumRange& range, const Access& access) {
    if (!held) {
        if (!attach_whole(image, access) || !narrow_to(image, range)) return false;
    }
    if (range.partitioned) noun = "partition";
    return true;
}

void release_medium() {
    (void)fs_detach(0);
    held = false;
}

std::string medium_noun() { return noun; }

bool is_the_image(const std::string& host) { return image_known && is_the_image(host_stat(host)); }

bool is_the_image(const HostStat& st) {
    return image_known && st.kind != HostKind::missing && st.kind != HostKind::unknown && st.id == image_id;
}

}  // namespace tool
