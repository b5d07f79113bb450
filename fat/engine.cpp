// The FAT16/FAT32 engine as the kind-neutral layers reach it.
#include "fat/fat.h"

// Fills the Engine table through which the kind-neutral layers reach FAT volumes, one FAT function
// per verb. Aggregate initialization is positional, so each entry must stay in the order of
// Engine's fields.
const Engine FAT_ENGINE = {
    fat_root_folder,
    fat_open_folder,
    fat_next_entry,
    fat_find,
    fat_same_name,
    fat_folder_is_empty,
    fat_entry_info,
    fat_add_entry,
    fat_delete_entry,
    fat_rename_entry,
    fat_set_times,
    fat_set_attributes,
    fat_open_file,
    fat_map,
    fat_check_entry,
    fat_reserve,
    fat_truncated,
    fat_close_file,
    0xFFFFFFFFull,
    fat_each_cluster,
    fat_each_system_cluster,
    fat_count_free,
    fat_volume_label,
    fat_sync_fsinfo,
};
