// Mount and file-system queries answered from the kernel's mount table and
// statfs, and creation of a directory with its parents.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "libtarn/list/szlist.h"

// File-system type codes of FS_INFO.fstype.
enum : int32_t {
  FSTYPE_FAT = 0,
  FSTYPE_EXT3 = 1,  // also tmpfs
  FSTYPE_EXT4 = 2,
  FSTYPE_BTRFS = 3,
  FSTYPE_NTFS = 5,
  FSTYPE_CIFS = 6,
  FSTYPE_HFSPLUS = 7,
  FSTYPE_ISO9660 = 8,
  FSTYPE_UDF = 9,
  FSTYPE_GLUSTERFS = 10,
  FSTYPE_UBIFS = 11,
  FSTYPE_GVFS = 12,
  FSTYPE_AUFS = 13,
  FSTYPE_NFS = 14,
  FSTYPE_EXFAT = 18,
  FSTYPE_VAULTFS = 20,
};

// FS_INFO.access
enum : int32_t {
  FS_ACCESS_RW = 1,
  FS_ACCESS_RO = 2,  // mounted "ro", or marked "corrupt"
};

// One mounted file system.
struct FS_INFO {
  char path[256];        // the path that was asked for
  char device[256];      // the mount source
  uint64_t avail_bytes;  // available to unprivileged users
  uint64_t total_bytes;
  int32_t access;  // FS_ACCESS_*
  int32_t fstype;  // FSTYPE_*
  uint64_t free_inodes;
  uint64_t total_inodes;
};

// Filter of fs_path_enum: mount points that begin with prefix (null: any),
// and whose options begin with "rw" (flag FS_PATH_RW) or "ro" (FS_PATH_RO);
// flags 0 accepts both.
enum : int {
  FS_PATH_RW = 1,
  FS_PATH_RO = 2,
};
struct FS_PATH_FILTER {
  const char* prefix;
  int flags;
};

// Looks up every path of the list in the mount table. *out gets an array of
// paths->itemCount slots, each a record or null (not a mount point, or of an
// unknown type); release it with fs_info_array_free. Returns the number of
// records, or -1 (*out untouched).
[[nodiscard]] int FSInfoGetAll(const TLIBSzList* paths, FS_INFO*** out);
// 1 with *out set when path is a mount point, 0 with *out null when not, -1
// on error (*out untouched). Release the record with fs_info_free.
[[nodiscard]] int fs_info_get(const char* path, FS_INFO** out);
// Appends the mount points that pass the filter (null: all), in mount-table
// order. 0, or -1.
[[nodiscard]] int fs_path_enum(const FS_PATH_FILTER* filter, TLIBSzList** list);
// Bytes available to unprivileged users on the file system of path; 0 on
// any failure.
[[nodiscard]] uint64_t fs_get_fs_avail_size(const char* path);

void fs_info_free(FS_INFO* info);
void fs_info_array_free(FS_INFO** infos, int count);

// The same queries on another mount table, in the format of /proc/mounts.
[[nodiscard]] int FSInfoGetAllFromTable(const char* table, const TLIBSzList* paths, FS_INFO*** out);
[[nodiscard]] int fs_path_enum_from_table(const char* table, const FS_PATH_FILTER* filter,
                                          TLIBSzList** list);

struct FsInfoFree {
  void operator()(FS_INFO* info) const { fs_info_free(info); }
};
using FsInfoPtr = std::unique_ptr<FS_INFO, FsInfoFree>;
