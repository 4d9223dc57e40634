// Volume inventory: the storage service's volume table, the volumes built on
// it with their mount state and sizes, the volume path grammar and the
// GlusterFS brick test.
#pragma once

#include <cstdint>

// Status and task codes of a volume-table row.
enum : int {
  VOL_STATUS_NORMAL = 1,
  VOL_STATUS_CRASHED = 2,
  VOL_TASK_NONE = 1,
  VOL_TASK_BUILDING = 2,
};

// Location bits of a volume-table row; a location mask combines them.
enum : int {
  VOL_LOC_INTERNAL = 0x01,
  VOL_LOC_EUNIT = 0x02,
  VOL_LOC_USB = 0x04,
  VOL_LOC_ESATA = 0x08,
};

// Container type codes of a volume-table row.
enum : int {
  VOL_CNR_CROSS = 1,
  VOL_CNR_INTERNAL = 2,
  VOL_CNR_EUNIT = 4,
  VOL_CNR_OTHER = 8,
};

// Volume path types (also usable as a mask).
enum : int {
  VOL_PATH_INTERNAL = 1,  // /volume<n>
  VOL_PATH_X = 2,         // /volumeX<n>
  VOL_PATH_USB = 4,       // /volumeUSB<n>
  VOL_PATH_SATA = 8,      // /volumeSATA<n>
  VOL_PATH_GLUSTER = 64,  // /volumeGluster<n>
};

// One row of "/run/tarnstorage/volumetab".
struct VOL_TAB {
  char dev_path[128];
  char mount_point[128];
  int status;
  int task;
  int container;
  int location;
  VOL_TAB* next;
};

// One volume of the inventory.
struct VOL_INFO {
  int32_t number;
  int32_t type;
  int32_t container;
  int32_t fstype;  // -1 when not mounted
  char device[32];
  int32_t mounted;
  char mountpoint[32];
  uint64_t avail;  // bytes available to unprivileged users
  uint64_t total;
  int32_t usable;  // mounted, not crashed, not read-only or corrupt
  VOL_INFO* next;
};

// Filter answers for volume_table_enum.
enum : int {
  VOL_TAB_FILTER_KEEP = 0,
  VOL_TAB_FILTER_DROP = 1,
  VOL_TAB_FILTER_KEEP_AND_STOP = 2,
  VOL_TAB_FILTER_ABORT = 3,
};

// Called with each parsed row; answers one of the filter codes above (any
// code other than 1, 2 and 3 keeps the row).
using VOL_TAB_FILTER = int (*)(const VOL_TAB* row, void* user);

// Reads the volume table into *out, kept rows in reverse file order. A missing
// filter keeps every row. No table gives 0 and an empty list. 0 or -1.
[[nodiscard]] int volume_table_enum(VOL_TAB** out, VOL_TAB_FILTER filter, void* user);
// The same on another table file in the format of the volume table.
[[nodiscard]] int volume_table_enum_from(const char* table, VOL_TAB** out, VOL_TAB_FILTER filter,
                                         void* user);
void volume_table_free(VOL_TAB* list);

// The internal and expansion-unit volumes, sorted by number; no list when there
// are none or on failure (the error record tells). includeGlusterBricks keeps
// volumes that serve as GlusterFS bricks.
[[nodiscard]] VOL_INFO* volume_mount_vol_info_enum(int firstOnly, int includeGlusterBricks);

// The volumes of the locations in mask (0 means internal): internal and
// expansion-unit volumes sorted by number, then USB and eSATA in table order.
[[nodiscard]] VOL_INFO* volume_mount_vol_all_enum(int firstOnly, int mask,
                                                  int includeGlusterBricks);
void volume_info_free(VOL_INFO* list);

// 1 with number and type set when path lies on a volume, 0 when it does not,
// -1 on missing arguments.
[[nodiscard]] int volume_path_parse(const char* path, int* number, int* type);

// Reduces path to the root of its volume or share (root holds 128 bytes).
// 0, or -1 when path is not on a volume.
[[nodiscard]] int volume_path_parse_root(const char* path, char* root, int* type);

// 1 when the volume of mountPoint holds a GlusterFS brick of this node, 0 when
// not, -1 on error.
[[nodiscard]] int volume_is_used_by_glusterfs(const char* mountPoint);
