/*
 * Builds lists of storage volumes from a volume table of six blank-separated columns and from
 * mount data. volume_table_enum_from turns each valid line into a calloc'ed VOL_TAB row and offers
 * it to an optional filter that can keep, drop, stop or abort. volume_internal_lib turns rows into
 * VOL_INFO records, using volume_path_parse for number and type and fs_info_get for mount state,
 * sizes and file-system type. volume_is_used_by_glusterfs, built on volume_path_parse_root and the
 * local gluster configuration, lets internal volumes holding bricks be left out.
 */
#include "libtarn/volume/volume.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libtarn/error/error.h"
#include "libtarn/error/log.h"
#include "libtarn/file/file_helpers.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/keyvalue.h"
#include "libtarn/file/platform_flags.h"
#include "libtarn/list/szlist.h"
#include "libtarn/volume/fs_info.h"

namespace {

constexpr const char kModule[] = "volume";

constexpr const char kVolumeTab[] = "/run/tarnstorage/volumetab";
constexpr const char kGlusterConf[] = "/var/packages/Fernholt/etc/tarngluster.conf";
// Only rows with one of the internal bits are checked for bricks; the external pair is read
// separately by volume_mount_vol_all_enum.
constexpr int kInternalLocations = VOL_LOC_INTERNAL | VOL_LOC_EUNIT;
constexpr int kExternalLocations = VOL_LOC_USB | VOL_LOC_ESATA;

// Owns a singly linked list of calloc'ed records until it is handed out.
template <typename T, void (*Release)(T*)>
class ListOwner {
 public:
  // Release runs on the head at destruction, so every early return frees what was pushed.
  // release() hands the list out and leaves nothing to free. push_front makes the last item pushed
  // the head.
  explicit ListOwner(T* head = nullptr) : head_(head) {}
  ~ListOwner() { Release(head_); }
  ListOwner(const ListOwner&) = delete;
  ListOwner& operator=(const ListOwner&) = delete;
  void push_front(T* item) {
    item->next = head_;
    head_ = item;
  }
  [[nodiscard]] T* head() const { return head_; }
  [[nodiscard]] T* release() { return std::exchange(head_, nullptr); }

 private:
  T* head_;
};

// Copies from into to, cut to fit.
template <size_t N>
void copy_cut(char (&to)[N], const char* from) {
  // strnlen stops at N - 1, so the text and its terminator always fit; longer text is cut.
  const size_t length = strnlen(from, N - 1);
  std::memcpy(to, from, length);
  to[length] = '\0';
}

struct Keyword {
  std::string_view text;
  int code;
};

constexpr Keyword kLocations[] = {
    {"loc-internal", VOL_LOC_INTERNAL},
    {"loc-eunit", VOL_LOC_EUNIT},
    {"loc-usb", VOL_LOC_USB},
    {"loc-esata", VOL_LOC_ESATA},
};

constexpr Keyword kContainers[] = {
    {"cnr-cross", VOL_CNR_CROSS},
    {"cnr-internal", VOL_CNR_INTERNAL},
    {"cnr-eunit", VOL_CNR_EUNIT},
};

// Matching is exact on the whole field. An unmatched field gives fallback, which parse_row uses as
// 0 for an invalid location and VOL_CNR_OTHER for containers.
[[nodiscard]] int keyword_code(std::span<const Keyword> table, std::string_view text,
                               int fallback) {
  for (const Keyword& k : table) {
    if (k.text == text) {
      return k.code;
    }
  }
  return fallback;
}

// Fills row from the six fields of one table line. false when the row is unusable.
[[nodiscard]] bool parse_row(const TLIBSzList* fields, const char* line, VOL_TAB* row) {
  static constexpr const char* kFieldNames[6] = {"dev path", "mount point", "status",
                                                 "task",     "location",    "container type"};
  const char* field[6];
  for (int i = 0; i < 6; ++i) {
    field[i] = TLIBCSzListGet(fields, i);
    if (field[i] == nullptr) {
      TLOG(LOG_DEBUG, kModule, "Fail to get %s from volumetab column", kFieldNames[i]);
      return false;
    }
  }
  // Location is the only column whose unknown value rejects the line, and it sets
  // ERR_VOLUME_TABLE.
  const int location = keyword_code(kLocations, field[4], 0);
  if (location == 0) {
    TLOG(LOG_DEBUG, kModule, "Invalid location [%s] in volumetab column", field[4]);
    TLOG(LOG_DEBUG, kModule, "Fail to parse volume table column from [%s]", line);
    ERROR_SET(ERR_VOLUME_TABLE, kModule);
    return false;
  }
  copy_cut(row->dev_path, field[0]);
  copy_cut(row->mount_point, field[1]);
  // Only the exact words "crashed" and "building" are recognised; any other status counts as
  // normal and any other task as none.
  row->status = std::strcmp(field[2], "crashed") == 0 ? VOL_STATUS_CRASHED : VOL_STATUS_NORMAL;
  row->task = std::strcmp(field[3], "building") == 0 ? VOL_TASK_BUILDING : VOL_TASK_NONE;
  row->location = location;
  row->container = keyword_code(kContainers, field[5], VOL_CNR_OTHER);
  return true;
}

// Keeps the rows whose location shares a bit with the mask in user.
[[nodiscard]] int location_filter(const VOL_TAB* row, void* user) {
  // A null row aborts the whole enumeration rather than being dropped.
  if (row == nullptr) {
    return VOL_TAB_FILTER_ABORT;
  }
  const int mask = *static_cast<const int*>(user);
  return (row->location & mask) != 0 ? VOL_TAB_FILTER_KEEP : VOL_TAB_FILTER_DROP;
}

// Converts rows into volumes and appends them, in table order, to *out.
[[nodiscard]] int volume_internal_lib(VOL_INFO** out, const VOL_TAB* rows, int firstOnly,
                                      int includeGlusterBricks) {
  // push_front reverses the rows' order. volume_table_enum_from also builds its rows in reverse,
  // so the two reversals restore file order.
  ListOwner<VOL_INFO, volume_info_free> built;
  for (const VOL_TAB* row = rows; row != nullptr; row = row->next) {
    // The record is allocated before the brick check, and the unique_ptr frees it on each continue
    // and early return.
    std::unique_ptr<VOL_INFO, void (*)(VOL_INFO*)> vol(
        static_cast<VOL_INFO*>(std::calloc(1, sizeof(VOL_INFO))), volume_info_free);
    if (!vol) {
      TLOG(LOG_ERR, kModule, "Fail to allocate. errno=%m");
      ERROR_SET(ERR_OUT_OF_MEMORY, kModule);
      return -1;
    }
    // Only a result of exactly 1 skips the row; a check error of -1 keeps it.
    if ((row->location & kInternalLocations) != 0 && includeGlusterBricks == 0 &&
        volume_is_used_by_glusterfs(row->mount_point) == 1) {
      continue;
    }
    int number = 0;
    int type = 0;
    // A mount point the parser rejects fails the whole call: records built so far are freed with
    // built and *out is left unchanged.
    if (volume_path_parse(row->mount_point, &number, &type) <= 0) {
      TLOG(LOG_ERR, kModule, "Failed to parse volume path: %s", row->mount_point);
      return -1;
    }
    FS_INFO* rawFsInfo = nullptr;
    const int found = fs_info_get(row->mount_point, &rawFsInfo);
    const FsInfoPtr fsInfo(rawFsInfo);
    // A failed lookup is only logged, and the volume is still listed. calloc leaves mounted,
    // usable, avail and total at 0, and fstype becomes -1.
    if (found < 0) {
      TLOG(LOG_ERR, kModule, "Failed to get file system information: %s", row->mount_point);
    }
    vol->number = number;
    vol->type = type;
    vol->container = row->container;
    copy_cut(vol->device, row->dev_path);
    copy_cut(vol->mountpoint, row->mount_point);
    if (found == 1 && fsInfo) {
      vol->mounted = 1;
      // Usable needs both a table status other than crashed and a mount that is not read-only.
      vol->usable = row->status != VOL_STATUS_CRASHED && fsInfo->access != FS_ACCESS_RO ? 1 : 0;
      vol->avail = fsInfo->avail_bytes;
      vol->total = fsInfo->total_bytes;
      vol->fstype = fsInfo->fstype;
    } else {
      vol->fstype = -1;
    }
    built.push_front(vol.release());
    // firstOnly stops after the first row that produced a record; rows skipped as bricks do not
    // count.
    if (firstOnly != 0) {
      break;
    }
  }
  // Walks to the end of the existing list so new records are appended; *out must hold a valid list
  // or null.
  VOL_INFO** tail = out;
  while (*tail != nullptr) {
    tail = &(*tail)->next;
  }
  *tail = built.release();
  return 0;
}

void sort_by_number(VOL_INFO** list) {
  std::vector<VOL_INFO*> items;
  for (VOL_INFO* v = *list; v != nullptr; v = v->next) {
    items.push_back(v);
  }
  // stable_sort keeps the incoming order among equal numbers. The links are then rebuilt from the
  // back so the last item ends with a null next.
  std::stable_sort(items.begin(), items.end(),
                   [](const VOL_INFO* a, const VOL_INFO* b) { return a->number < b->number; });
  VOL_INFO* next = nullptr;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    (*it)->next = next;
    next = *it;
  }
  *list = next;
}

// Decimal value of the digits at the start of text (0 when none).
[[nodiscard]] int leading_number(const char* text) {
  // This check keeps strtol from skipping leading blanks or taking a sign. Example: "12/x" gives
  // 12 and "x1" gives 0.
  if (!std::isdigit(static_cast<unsigned char>(*text))) {
    return 0;
  }
  return static_cast<int>(std::strtol(text, nullptr, 10));
}

// 1 when this node serves GlusterFS storage, 0 when not, < 0 on error.
[[nodiscard]] int gluster_storage_node() {
  // The node counts as storage only if the key check passes, the gluster configuration file is
  // regular and gluster_id is found; a negative lookup result is passed on.
  if (TLIBCFileCheckKeyValue(kLiveConf, "join_osprey_cms", "yes", 0) != 1) {
    return 0;
  }
  if (TLIBCFileIsRegular(kGlusterConf) == 0) {
    return 0;
  }
  char id[64] = {};
  const int found = TLIBCFileGetKeyValue(kGlusterConf, "gluster_id", id, sizeof id);
  if (found <= 0) {
    return found;
  }
  char roleText[8] = {};
  long role = 0;
  if (TLIBCFileGetKeyValue(kGlusterConf, "role", roleText, sizeof roleText) > 0) {
    role = std::strtol(roleText, nullptr, 10);
  }
  // A missing role, or one outside 1 to 15, counts as 0. Example: "3" gives 1, while "4" and "17"
  // give 0.
  if (role < 1 || role > 15) {
    role = 0;
  }
  // Odd roles carry the storage bit.
  return static_cast<int>(role & 1);
}

}  // namespace

int volume_table_enum(VOL_TAB** out, VOL_TAB_FILTER filter, void* user) {
  return volume_table_enum_from(kVolumeTab, out, filter, user);
}

int volume_table_enum_from(const char* table, VOL_TAB** out, VOL_TAB_FILTER filter, void* user) {
  if (table == nullptr || out == nullptr) {
    TLOG(LOG_ERR, kModule, "Bad parameters");
    ERROR_SET(ERR_BAD_PARAMETER, kModule);
    return -1;
  }
  // A missing or non-regular table gives an empty list, not an error.
  if (TLIBCFileIsRegular(table) == 0) {
    *out = nullptr;
    return 0;
  }
  SzListPtr lines = SzListMake(4096);
  if (!lines || TLIBCFileReadLines(table, lines.handle()) != 0) {
    TLOG(LOG_ERR, kModule, "Fail to open [%s]", table);
    return -1;
  }
  SzListPtr fields = SzListMake(1024);
  if (!fields) {
    TLOG(LOG_ERR, kModule, "Fail to open [%s]", table);
    return -1;
  }

  ListOwner<VOL_TAB, volume_table_free> kept;
  const int count = lines->itemCount;
  for (int i = 0; i < count; ++i) {
    const char* line = TLIBCSzListGet(lines.get(), i);
    if (line == nullptr) {
      TLOG(LOG_DEBUG, kModule, "Null volume table row");
      continue;
    }
    TLIBCSzListReset(fields.get());
    // Lines that do not split into exactly six fields are skipped without setting an error.
    const int pieces = TLIBCStrTok(line, " \t\n", fields.handle());
    if (pieces != 6) {
      TLOG(LOG_DEBUG, kModule, "Wrong volume table row format [%s]", line);
      continue;
    }
    std::unique_ptr<VOL_TAB, void (*)(VOL_TAB*)> row(
        static_cast<VOL_TAB*>(std::calloc(1, sizeof(VOL_TAB))), volume_table_free);
    if (!row) {
      TLOG(LOG_ERR, kModule, "Fail to allocate. errno=%m");
      ERROR_SET(ERR_OUT_OF_MEMORY, kModule);
      return -1;
    }
    if (!parse_row(fields.get(), line, row.get())) {
      continue;
    }
    // Without a filter every parsed row is kept; any answer other than drop, abort or
    // keep-and-stop also keeps the row.
    const int answer = filter != nullptr ? filter(row.get(), user) : VOL_TAB_FILTER_KEEP;
    if (answer == VOL_TAB_FILTER_DROP) {
      continue;
    }
    if (answer == VOL_TAB_FILTER_ABORT) {
      // An abort returns -1 with *out unchanged, and kept frees the rows gathered so far.
      return -1;
    }
    kept.push_front(row.release());
    // Keep-and-stop keeps this row and ends the scan. *out lists the kept rows last line first.
    if (answer == VOL_TAB_FILTER_KEEP_AND_STOP) {
      break;
    }
  }
  *out = kept.release();
  return 0;
}

void volume_table_free(VOL_TAB* list) {
  while (list != nullptr) {
    VOL_TAB* next = list->next;
    std::free(list);
    list = next;
  }
}

void volume_info_free(VOL_INFO* list) {
  while (list != nullptr) {
    VOL_INFO* next = list->next;
    std::free(list);
    list = next;
  }
}

VOL_INFO* volume_mount_vol_info_enum(int firstOnly, int includeGlusterBricks) {
  // The rows are filtered to the internal locations, and the records are sorted by volume number.
  int mask = kInternalLocations;
  VOL_TAB* rawRows = nullptr;
  if (volume_table_enum(&rawRows, location_filter, &mask) != 0) {
    TLOG(LOG_ERR, kModule, "Fail to enum volume table");
    ERROR_SET(ERR_VOLUME_TABLE, kModule);
    return nullptr;
  }
  ListOwner<VOL_TAB, volume_table_free> rows(rawRows);
  VOL_INFO* list = nullptr;
  if (volume_internal_lib(&list, rows.head(), firstOnly, includeGlusterBricks) != 0) {
    TLOG(LOG_ERR, kModule, "Fail to get vol info list by vol tab list");
    ERROR_SET(ERR_VOLUME_INFO, kModule);
    return nullptr;
  }
  sort_by_number(&list);
  // Clears the error state so that a success leaves no code set by skipped lines or failed
  // lookups.
  error_set(0, nullptr, 0);
  return list;
}

VOL_INFO* volume_mount_vol_all_enum(int firstOnly, int mask, int includeGlusterBricks) {
  // A mask of 0 means internal volumes only.
  if (mask == 0) {
    mask = VOL_LOC_INTERNAL;
  }
  VOL_INFO* list = nullptr;
  if ((mask & kInternalLocations) != 0) {
    // Internal records come first, sorted. External records are appended after them in table order
    // and are not sorted.
    list = volume_mount_vol_info_enum(firstOnly, includeGlusterBricks);
  }
  if ((mask & kExternalLocations) != 0) {
    int externalMask = mask & kExternalLocations;
    VOL_TAB* rows = nullptr;
    // External failures are only logged; the internal records already gathered are still returned.
    if (volume_table_enum(&rows, location_filter, &externalMask) != 0) {
      TLOG(LOG_ERR, kModule, "Fail to enum volume table");
      TLOG(LOG_ERR, kModule, "Fail to enum external volume");
    } else {
      if (volume_internal_lib(&list, rows, firstOnly, includeGlusterBricks) != 0) {
        TLOG(LOG_ERR, kModule, "Fail to get vol info list by vol tab list");
        TLOG(LOG_ERR, kModule, "Fail to enum external volume");
      }
      volume_table_free(rows);
    }
  }
  return list;
}

int volume_path_parse(const char* path, int* number, int* type) {
  if (path == nullptr || number == nullptr || type == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModule);
    return -1;
  }
  struct Prefix {
    std::string_view text;
    int type;
    bool digitsOnly;  // only digits may follow, up to the next "/"
  };
  // Each specific prefix is tried before "/volume", which all of them start with. A digits-only
  // prefix whose rest is not all digits ends the search with 0. Example: "/volume12/share" gives
  // 12 and internal, while "/volumeX1a" gives 0.
  static constexpr Prefix kPrefixes[] = {
      {"/volumeX", VOL_PATH_X, true},        {"/volumeUSB", VOL_PATH_USB, false},
      {"/volumeSATA", VOL_PATH_SATA, false}, {"/volumeGluster", VOL_PATH_GLUSTER, false},
      {"/volume", VOL_PATH_INTERNAL, true},
  };
  const std::string_view text(path);
  for (const Prefix& p : kPrefixes) {
    if (!text.starts_with(p.text)) {
      continue;
    }
    const std::string_view rest = text.substr(p.text.size());
    if (p.digitsOnly) {
      // The part runs up to the first slash. An empty part passes all_of, so "/volume" alone is
      // accepted with number 0.
      const std::string_view number_part = rest.substr(0, rest.find('/'));
      if (!std::all_of(number_part.begin(), number_part.end(),
                       [](char c) { return c >= '0' && c <= '9'; })) {
        break;
      }
    }
    *number = leading_number(path + p.text.size());
    *type = p.type;
    return 1;
  }
  TLOG(LOG_DEBUG, kModule, "NOT supported volume path: %s", path);
  return 0;
}

int volume_path_parse_root(const char* path, char* root, int* type) {
  if (path == nullptr || root == nullptr || type == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModule);
    return -1;
  }
  // root must hold 128 bytes; snprintf cuts longer roots.
  constexpr size_t kRootSize = 128;
  constexpr const char kSataShare[] = "/volumeSATA/satashare";
  int a = 0;
  int b = 0;
  int c = 0;
  // The share name may be as long as the path itself.
  std::string share(std::max<size_t>(4096, std::strlen(path) + 1), '\0');
  const std::string_view text(path);

  // sscanf counts only assigned conversions, so "/volume1" and "/volume1/share/x" both give root
  // "/volume1". The snapshot pattern comes first because "/volume1.snap_2/x" would otherwise match
  // the plain one with a = 1.
  if (std::sscanf(path, "/volume%d.snap_%d/%*s", &a, &b) == 2) {
    std::snprintf(root, kRootSize, "%s%d.snap_%d", "/volume", a, b);
    *type = VOL_PATH_INTERNAL;
  } else if (std::sscanf(path, "/volume%d/%*s", &a) == 1) {
    std::snprintf(root, kRootSize, "%s%d", "/volume", a);
    *type = VOL_PATH_INTERNAL;
  } else if (std::sscanf(path, "/volumeGluster%d/%*s", &a) == 1) {
    std::snprintf(root, kRootSize, "%s%d", "/volumeGluster", a);
    *type = VOL_PATH_GLUSTER;
  } else if (std::sscanf(path, "/volumeX%d/%*s", &a) == 1) {
    std::snprintf(root, kRootSize, "%s%d", "/volumeX", a);
    *type = VOL_PATH_X;
  } else if (std::sscanf(path, "/volumeUSB%d/usbshare%d-%d/%*s", &a, &b, &c) == 3) {
    std::snprintf(root, kRootSize, "%s%d/%s%d-%d", "/volumeUSB", a, "usbshare", b, c);
    *type = VOL_PATH_USB;
  } else if (std::sscanf(path, "/volumeUSB%d/%[^/]*/%*s", &a, share.data()) == 2 &&
             std::string_view(share.c_str()).starts_with("usbshare")) {
    // The numbered usbshareN-M form is tried before this one; a bare share name is accepted only
    // when it starts with usbshare.
    std::snprintf(root, kRootSize, "%s%d/%s", "/volumeUSB", a, share.c_str());
    *type = VOL_PATH_USB;
  } else if (std::sscanf(path, "/volumeSATA%d/satashare%d-%d/%*s", &a, &b, &c) == 3) {
    std::snprintf(root, kRootSize, "%s%d/%s%d-%d", "/volumeSATA", a, "satashare", b, c);
    *type = VOL_PATH_SATA;
  } else if (std::sscanf(path, "/volumeSATA%d/%[^/]*/%*s", &a, share.data()) == 2 &&
             std::strcmp(share.c_str(), "satashare") == 0) {
    std::snprintf(root, kRootSize, "%s%d/%s", "/volumeSATA", a, "satashare");
    *type = VOL_PATH_SATA;
  } else if (std::sscanf(path, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2 &&
             text.starts_with(kSataShare)) {
    // Example: "/volumeSATA/satashare1-2/x" gives root "/volumeSATA/satashare1-2", and the
    // fallback below gives "/volumeSATA/satashare".
    std::snprintf(root, kRootSize, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
    *type = VOL_PATH_SATA;
  } else if (text.starts_with(kSataShare)) {
    std::snprintf(root, kRootSize, "%s/%s", "/volumeSATA", "satashare");
    *type = VOL_PATH_SATA;
  } else {
    // Other paths return -1 with root and type untouched.
    return -1;
  }
  return 0;
}

int volume_is_used_by_glusterfs(const char* mountPoint) {
  if (mountPoint == nullptr) {
    TLOG(LOG_ERR, kModule, "Bad Parameter.");
    return -1;
  }
  // A node that is not a storage node holds no bricks, so no path parsing is done for it; a
  // negative result is passed on.
  const int storageNode = gluster_storage_node();
  if (storageNode < 0) {
    TLOG(LOG_ERR, kModule, "Failed to check storage node of glusterservice.");
    return storageNode;
  }
  if (storageNode == 0) {
    return 0;
  }
  char root[128];
  int type = 0;
  if (volume_path_parse_root(mountPoint, root, &type) != 0) {
    return -1;
  }
  // Bricks are looked for only under internal roots, and under /volumeX roots when
  // TLIBCConfSupportDualHead returns 1.
  const bool canHoldBricks =
      type == VOL_PATH_INTERNAL || (type == VOL_PATH_X && TLIBCConfSupportDualHead() == 1);
  if (!canHoldBricks) {
    return 0;
  }
  SzListPtr names = SzListMake(1024);
  if (!names) {
    TLOG(LOG_ERR, kModule, "Failed to alloc list.");
    return -1;
  }
  const int bricks = TLIBCFileEnumDir(root, "@brick", names.handle(), 0);
  // The result is 1 when the "@brick" enumeration under root reports entries; otherwise the
  // enumeration's own 0 or negative result is returned.
  return bricks > 0 ? 1 : bricks;
}
