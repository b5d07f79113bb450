// The exFAT engine as the kind-neutral layers reach it.
#include "exfat/exfat.h"

// exFAT keeps no on-disk summary to bring up to date at the end of an
// operation.
static void nothing_to_finish(Volume&) {}

const Engine EXFAT_ENGINE = {
    exfat_root_folder,
    exfat_open_folder,
    exfat_next_entry,
    exfat_find,
    exfat_same_name,
    exfat_folder_is_empty,
    exfat_entry_info,
    exfat_add_entry,
    exfat_delete_entry,
    exfat_rename_entry,
    exfat_set_times,
    exfat_set_attributes,
    exfat_open_file,
    exfat_map,
    exfat_check_entry,
    exfat_reserve,
    exfat_truncated,
    exfat_close_file,
    EXFAT_MAX_FILE_BYTES,
    1,
    exfat_each_cluster,
    exfat_each_system_cluster,
    exfat_count_free_clusters,
    exfat_volume_label,
    nothing_to_finish,
};
