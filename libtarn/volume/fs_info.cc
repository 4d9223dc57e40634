/*
 * Answers mount and file-system queries by reading a table in the /proc/mounts format and calling
 * statfs. MountTable yields decoded entries one line at a time and skips lines that are not
 * entries as well as aufs entries. FSInfoGetAllFromTable matches those entries to the requested
 * paths and has describe_mount build one calloc'ed FS_INFO per match. The record's type comes from
 * the entry's type name first and from the statfs magic number second. fs_path_enum_from_table
 * filters the same entries by mount-point prefix and by option prefix.
 */
#include "libtarn/volume/fs_info.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "libtarn/error/error.h"
#include "libtarn/error/log.h"
#include "libtarn/file/stdio_stream.h"

namespace {

constexpr const char kModuleInfo[] = "fs_info_get";
constexpr const char kModuleEnum[] = "fs_path_enum";
constexpr const char kModuleAvail[] = "fs_get_fs_avail_size";

// Read by FSInfoGetAll and fs_path_enum; the _from_table variants accept any file in the same
// format.
constexpr const char kMountTable[] = "/proc/mounts";

// One line of the mount table, escapes decoded.
struct MountEntry {
  std::string device;
  std::string dir;
  std::string type;
  std::string options;
};

[[nodiscard]] bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes blanks, tabs, line feeds and backslashes in mount
// fields as a backslash and three octal digits (a blank is \040).
[[nodiscard]] std::string decode_field(std::string_view field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash followed by three octal digits becomes one byte, and any other character is
    // copied. Example: "my\040disk" gives 'm', 'y', then 0*64+4*8+0 = 32 (a blank), then "disk".
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// Splits "device dir type options freq passno"; lines with fewer than four
// fields are not entries.
[[nodiscard]] bool parse_mount_line(std::string_view line, MountEntry* entry) {
  std::string_view fields[4];
  size_t count = 0;
  size_t pos = 0;
  constexpr std::string_view kBlanks = " \t\n";
  // Only the first four fields are taken, so freq and passno are ignored. A line that runs out of
  // non-blank text before four fields returns false with entry unchanged.
  while (count < 4) {
    pos = line.find_first_not_of(kBlanks, pos);
    if (pos == std::string_view::npos) {
      return false;
    }
    size_t end = line.find_first_of(kBlanks, pos);
    // For a last field with no trailing blank, end is npos and substr takes the rest of the line.
    // The next search from npos then finds nothing, and the function returns false if fields were
    // still missing.
    fields[count++] = line.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end;
  }
  entry->device = decode_field(fields[0]);
  entry->dir = decode_field(fields[1]);
  entry->type = decode_field(fields[2]);
  entry->options = decode_field(fields[3]);
  return true;
}

class MountTable {
 public:
  // file_ is declared before lines_, so it is opened before lines_ is built from its handle. "re"
  // opens read-only with close-on-exec.
  explicit MountTable(const char* path) : file_(std::fopen(path, "re")), lines_(file_.get()) {}

  [[nodiscard]] bool is_open() const { return file_ != nullptr; }

  // The next entry; aufs mounts are never looked at.
  [[nodiscard]] bool next(MountEntry* entry) {
    std::string_view line;
    while (lines_.next(&line)) {
      if (parse_mount_line(line, entry) && entry->type != "aufs") {
        return true;
      }
    }
    return false;
  }

 private:
  FilePtr file_;
  LineReader lines_;
};

// The type names that decide the code before any magic number is looked at.
[[nodiscard]] std::optional<int32_t> fstype_by_name(std::string_view name) {
  // Names must match exactly. "ext3" is not listed, so an ext3 mount falls through to its magic
  // number, which the Ext3ByMagicNumber test relies on.
  static constexpr struct {
    std::string_view name;
    int32_t code;
  } kNames[] = {
      {"ext4", FSTYPE_EXT4},
      {"fuse.glusterfs", FSTYPE_GLUSTERFS},
      {"fuse.gvfsd-fuse", FSTYPE_GVFS},
      {"fuse.tarnzorvvfs", FSTYPE_VAULTFS},
      {"fuseblk.ntfs", FSTYPE_NTFS},
      {"fuse.ntfs", FSTYPE_NTFS},
  };
  for (const auto& known : kNames) {
    if (known.name == name) {
      return known.code;
    }
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<int32_t> fstype_by_magic(uint32_t magic) {
  // Several magic numbers map to one code. A tmpfs mount also ends at FSTYPE_EXT3 through this
  // table, as the real-mount test expects.
  static constexpr struct {
    uint32_t magic;
    int32_t code;
  } kMagics[] = {
      {0x5346544E, FSTYPE_NTFS}, {0x4D44, FSTYPE_FAT},       {0xEF53, FSTYPE_EXT3},
      {0x01021994, FSTYPE_EXT3}, {0x9123683E, FSTYPE_BTRFS}, {0xFF534D42, FSTYPE_CIFS},
      {0xFE534D42, FSTYPE_CIFS}, {0x482B, FSTYPE_HFSPLUS},   {0x9660, FSTYPE_ISO9660},
      {0x15013346, FSTYPE_UDF},  {0x24051905, FSTYPE_UBIFS}, {0x61756673, FSTYPE_AUFS},
      {0x6969, FSTYPE_NFS},      {0x2011BAB0, FSTYPE_EXFAT},
  };
  for (const auto& known : kMagics) {
    if (known.magic == magic) {
      return known.code;
    }
  }
  return std::nullopt;
}

[[nodiscard]] bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void copy_text(char* target, size_t size, const std::string& text) {
  std::snprintf(target, size, "%s", text.c_str());
}

// A record for one entry, or null when its file system cannot be read or
// is of no known type.
[[nodiscard]] FS_INFO* describe_mount(const char* path, const MountEntry& entry,
                                      bool* out_of_memory) {
  // Only this failure sets out_of_memory. The other null results mean the entry yields no record,
  // and the caller keeps going after those instead of giving up.
  auto* info = static_cast<FS_INFO*>(std::calloc(1, sizeof(FS_INFO)));
  if (info == nullptr) {
    TLOG(LOG_ERR, kModuleInfo, "Failed to calloc for %s", path);
    *out_of_memory = true;
    return nullptr;
  }
  copy_text(info->path, sizeof info->path, path);
  copy_text(info->device, sizeof info->device, entry.device);
  // Example: "rw,corrupt" gives read-only, as does any option string starting with "ro";
  // "rw,relatime" gives read-write.
  bool read_only =
      starts_with(entry.options, "ro") || entry.options.find("corrupt") != std::string::npos;
  info->access = read_only ? FS_ACCESS_RO : FS_ACCESS_RW;
  std::optional<int32_t> fstype = fstype_by_name(entry.type);
  struct statfs stats {};
  if (statfs(path, &stats) != 0) {
    TLOG(LOG_ERR, kModuleInfo, "Failed to statfs %s", path);
    std::free(info);
    return nullptr;
  }
  const uint64_t block = static_cast<uint64_t>(stats.f_bsize);
  // Block counts are multiplied by f_bsize in 64 bits. Example: 4096-byte blocks with 1792
  // available give 7 MiB.
  info->avail_bytes = block * stats.f_bavail;
  info->total_bytes = block * stats.f_blocks;
  info->free_inodes = stats.f_ffree;
  info->total_inodes = stats.f_files;
  if (!fstype) {
    fstype = fstype_by_magic(static_cast<uint32_t>(stats.f_type));
  }
  // A mount known neither by name nor by magic gets no record, so its slot stays null, just like a
  // path that is not mounted.
  if (!fstype) {
    std::free(info);
    return nullptr;
  }
  info->fstype = *fstype;
  return info;
}

}  // namespace

void fs_info_free(FS_INFO* info) { std::free(info); }

void fs_info_array_free(FS_INFO** infos, int count) {
  if (infos == nullptr) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    std::free(infos[i]);
  }
  std::free(infos);
}

int FSInfoGetAllFromTable(const char* table, const TLIBSzList* paths, FS_INFO*** out) {
  if (table == nullptr || paths == nullptr || out == nullptr) {
    TLOG(LOG_ERR, kModuleInfo, "null input found in FSInfoGetAll()");
    ERROR_SET(ERR_BAD_PARAMETER, kModuleInfo);
    return -1;
  }
  MountTable mounts(table);
  if (!mounts.is_open()) {
    TLOG(LOG_ERR, kModuleInfo, "Failed to open %s, errno=%m", table);
    ERROR_SET(ERR_OPEN, kModuleInfo);
    return -1;
  }
  // The array is never zero-sized, so an empty path list still gives a non-null *out and a result
  // of 0.
  const int count = paths->itemCount;
  auto** slots = static_cast<FS_INFO**>(
      std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(FS_INFO*)));
  if (slots == nullptr) {
    TLOG(LOG_ERR, kModuleInfo, "Failed to calloc for FS_INFO pointer array");
    ERROR_SET(ERR_OUT_OF_MEMORY, kModuleInfo);
    return -1;
  }
  int filled = 0;
  int last = 0;
  MountEntry entry;
  while (mounts.next(&entry)) {
    // Start where the last entry matched and wrap around: of several entries
    // for one mount point, the first takes the first empty matching slot.
    int slot = -1;
    // Example with paths {a, b, a} and entries for a, b, a, a: the entries fill slots 0, 1 and 2.
    // The fourth entry starts at slot 2, finds no empty slot for a, and is dropped.
    for (int step = 0; step < count && slot < 0; ++step) {
      int i = (last + step) % count;
      // A slot whose record could not be built stays null, so a later entry for the same mount
      // point can still fill it.
      if (slots[i] == nullptr && entry.dir == TLIBCSzListGet(paths, i)) {
        slot = i;
      }
    }
    if (slot < 0) {
      continue;
    }
    last = slot;
    bool out_of_memory = false;
    slots[slot] = describe_mount(TLIBCSzListGet(paths, slot), entry, &out_of_memory);
    if (out_of_memory) {
      ERROR_SET(ERR_OUT_OF_MEMORY, kModuleInfo);
      fs_info_array_free(slots, count);
      return -1;
    }
    if (slots[slot] != nullptr) {
      ++filled;
    }
  }
  *out = slots;
  return filled;
}

int FSInfoGetAll(const TLIBSzList* paths, FS_INFO*** out) {
  return FSInfoGetAllFromTable(kMountTable, paths, out);
}

int fs_info_get(const char* path, FS_INFO** out) {
  if (path == nullptr || out == nullptr) {
    TLOG(LOG_ERR, kModuleInfo, "bad parameter");
    ERROR_SET(ERR_BAD_PARAMETER, kModuleInfo);
    return -1;
  }
  SzListPtr paths = SzListMake();
  if (!paths || TLIBCSzListAppend(paths.handle(), path) < 0) {
    return -1;
  }
  FS_INFO** infos = nullptr;
  int found = FSInfoGetAll(paths.get(), &infos);
  if (infos == nullptr) {
    TLOG(LOG_ERR, kModuleInfo, "FSInfoGetAll(): rgpFSInfo is NULL");
    return found;
  }
  *out = infos[0];
  // Only the array is freed. Slot 0 passes to the caller; it is null, with a return of 0, when
  // path is not a mount point or its type is unknown.
  std::free(infos);
  return found;
}

int fs_path_enum_from_table(const char* table, const FS_PATH_FILTER* filter, TLIBSzList** list) {
  // *list must already be a list, because matching mount points are appended after whatever it
  // holds.
  if (table == nullptr || list == nullptr || *list == nullptr) {
    TLOG(LOG_DEBUG, kModuleEnum, "bad parameter");
    ERROR_SET(ERR_BAD_PARAMETER, kModuleEnum);
    return -1;
  }
  MountTable mounts(table);
  if (!mounts.is_open()) {
    TLOG(LOG_DEBUG, kModuleEnum, "Failed to open %s, errno=%m", table);
    ERROR_SET(ERR_OPEN, kModuleEnum);
    return -1;
  }
  MountEntry entry;
  while (mounts.next(&entry)) {
    // This is a plain text prefix, so "/volume" also accepts "/volumeUSB1/usbshare".
    if (filter != nullptr && filter->prefix != nullptr && !starts_with(entry.dir, filter->prefix)) {
      continue;
    }
    if (filter != nullptr && filter->flags != 0) {
      // Only the first characters of the options are tested. With both flags set, an entry passes
      // when it starts with either "rw" or "ro".
      bool wanted = ((filter->flags & FS_PATH_RW) != 0 && starts_with(entry.options, "rw")) ||
                    ((filter->flags & FS_PATH_RO) != 0 && starts_with(entry.options, "ro"));
      if (!wanted) {
        continue;
      }
    }
    // A list that cannot hold every mount point would mislead the caller.
    if (TLIBCSzListAppend(list, entry.dir.c_str()) < 0) {
      TLOG(LOG_DEBUG, kModuleEnum, "Failed to append %s", entry.dir.c_str());
      return -1;
    }
  }
  return 0;
}

int fs_path_enum(const FS_PATH_FILTER* filter, TLIBSzList** list) {
  return fs_path_enum_from_table(kMountTable, filter, list);
}

uint64_t fs_get_fs_avail_size(const char* path) {
  if (path == nullptr) {
    TLOG(LOG_ERR, kModuleAvail, "bad parameter");
    ERROR_SET(ERR_BAD_PARAMETER, kModuleAvail);
    return 0;
  }
  struct statfs stats {};
  // A statfs failure returns 0 without an error code, which is the same value a full file system
  // gives.
  if (statfs(path, &stats) != 0) {
    return 0;
  }
  return static_cast<uint64_t>(stats.f_bsize) * stats.f_bavail;
}
