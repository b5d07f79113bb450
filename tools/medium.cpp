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

bool has_fat_type(const FsPartition& p) {
    if (p.gpt) return memcmp(p.type_guid, GPT_EFI_SYSTEM, 16) == 0 || memcmp(p.type_guid, GPT_BASIC_DATA, 16) == 0;
    for (uint8_t t : FAT_MBR_TYPES)
        if (p.mbr_type == t) return true;
    return false;
}

// Why IMAGE could not be opened as asked.
std::string open_reason(const std::string& image, bool read_only) {
    std::string r = read_only ? "cannot be opened for reading" : "cannot be opened for reading and writing";
    std::string why;
    if (!host_may_access(image, false, !read_only, why)) return r + ": " + why;
    return r + ": it is neither a regular file nor a block device";
}

}  // namespace

bool choose_range(const std::string& image, unsigned partition, MediumRange& out) {
    out = MediumRange{};
    HostStat st = host_stat(image);
    if (st.kind == HostKind::missing || st.kind == HostKind::unknown) return fail(image, st.reason), false;
    if (st.kind == HostKind::folder) return fail(image, "is a folder, not an image or a device"), false;
    image_id = st.id;
    image_known = true;
    noun = st.kind == HostKind::device ? "device" : "image";
    if (fs_attach(0, image.c_str(), FS_ATTACH_READ_ONLY) != FS_OK) return fail(image, open_reason(image, true)), false;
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
    (void)fs_detach(0);
    if (n < 0) return fail(image, "its first sectors cannot be read"), false;
    if (n == 0) {
        if (partition != 0) return fail(image, "holds no partition table, so it has no partition " + std::to_string(partition)), false;
        return true;
    }
    if (chosen == nullptr && partition != 0) {
        std::string have;
        for (int i = 0; i < n; i++) have += (i ? ", " : "") + std::to_string(parts[i].index);
        return fail(image, "has no partition " + std::to_string(partition) + " (its partitions: " + have + ")"), false;
    }
    if (chosen == nullptr)
        return fail(image, "none of its partitions holds a FAT or exFAT volume; choose one with --partition N"), false;
    out.partitioned = true;
    out.index = chosen->index;
    out.first_sector = chosen->first_sector;
    out.sectors = chosen->sector_count;
    return true;
}

bool attach_range(const std::string& image, const MediumRange& range, bool read_only) {
    uint32_t flags = read_only ? FS_ATTACH_READ_ONLY : 0;
    uint8_t r = range.partitioned ? fs_attach_range(0, image.c_str(), flags, range.first_sector, range.sectors)
                                  : fs_attach(0, image.c_str(), flags);
    if (r != FS_OK) return fail(image, open_reason(image, read_only)), false;
    if (range.partitioned) noun = "partition";
    return true;
}

std::string medium_noun() { return noun; }

bool is_the_image(const std::string& host) {
    if (!image_known) return false;
    HostStat st = host_stat(host);
    return st.kind != HostKind::missing && st.kind != HostKind::unknown && st.id == image_id;
}

}  // namespace tool
