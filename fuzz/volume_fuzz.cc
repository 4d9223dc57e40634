// The volume inventory and the space check's inputs: the storage service's
// volume table, the volume path grammar applied to its mount points and to
// the read-write mount points under "/volume" of a mount table.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libtarn/list/szlist.h"
#include "libtarn/volume/fs_info.h"
#include "libtarn/volume/volume.h"

namespace {

constexpr char kVolumeTab[] = "/run/tarnstorage/volumetab";
constexpr char kMountTable[] = "/tmp/mounts";

// Keeps, drops, stops or aborts by the row's status and task.
int MixedFilter(const VOL_TAB* row, void*) { return (row->status + row->task + row->location) % 5; }

void ParsePath(const char* path) {
  int number = -1;
  int type = -1;
  const int parsed = volume_path_parse(path, &number, &type);
  FUZZ_CHECK(parsed == 0 || parsed == 1);
  char root[128];
  int root_type = -1;
  if (volume_path_parse_root(path, root, &root_type) == 0) {
    FUZZ_CHECK(std::strlen(root) < sizeof root);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Split(data, size, 2);
  fuzz::WriteFile(kVolumeTab, parts[0]);
  fuzz::WriteFile(kMountTable, parts[1]);

  VOL_TAB* rows = nullptr;
  if (volume_table_enum_from(kVolumeTab, &rows, nullptr, nullptr) == 0) {
    for (const VOL_TAB* row = rows; row != nullptr; row = row->next) {
      FUZZ_CHECK(std::strlen(row->dev_path) < sizeof row->dev_path);
      FUZZ_CHECK(std::strlen(row->mount_point) < sizeof row->mount_point);
      ParsePath(row->mount_point);
      ParsePath(row->dev_path);
    }
    volume_table_free(rows);
  }
  rows = nullptr;
  if (volume_table_enum_from(kVolumeTab, &rows, MixedFilter, nullptr) == 0) {
    volume_table_free(rows);
  }
  // The inventory over the fixed table path, with the host's mounts.
  volume_info_free(volume_mount_vol_all_enum(
      0, VOL_LOC_INTERNAL | VOL_LOC_EUNIT | VOL_LOC_USB | VOL_LOC_ESATA, 1));
  volume_info_free(volume_mount_vol_all_enum(1, 0, 0));

  // The space check's walk: read-write mount points under "/volume".
  SzListPtr mounts = SzListMake(64);
  FS_PATH_FILTER filter{"/volume", FS_PATH_RW};
  if (fs_path_enum_from_table(kMountTable, &filter, mounts.handle()) == 0) {
    for (int i = 0; i < mounts->itemCount; ++i) {
      const char* path = TLIBCSzListGet(mounts.get(), i);
      FUZZ_CHECK(path != nullptr);
      ParsePath(path);
    }
  }
  return 0;
}
