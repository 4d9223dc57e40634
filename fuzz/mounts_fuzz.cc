// The mount table reader ("/proc/mounts" format): file-system records of a
// few paths and the filtered list of mount points.
#include <string>

#include "fuzz/fuzz_support.h"
#include "libtarn/list/szlist.h"
#include "libtarn/volume/fs_info.h"

namespace {

constexpr char kTable[] = "/tmp/mounts";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteFile(kTable, std::string_view(reinterpret_cast<const char*>(data), size));
  SzListPtr paths = SzListMake(8);
  for (const char* path : {"/", "/tmp", "/volume1", "/volumeUSB1/usbshare", "/tmpRoot", "/proc"}) {
    (void)TLIBCSzListAppend(paths.handle(), path);
  }
  FS_INFO** infos = nullptr;
  // Gives -1 or the number of paths that got a record; infos then has one slot per path, in path
  // order, null where the table had none, which the loop below counts against found.
  const int found = FSInfoGetAllFromTable(kTable, paths.get(), &infos);
  FUZZ_CHECK(found >= -1 && found <= paths->itemCount);
  if (found >= 0) {
    int records = 0;
    for (int i = 0; i < paths->itemCount; ++i) {
      if (infos[i] != nullptr) {
        ++records;
        FUZZ_CHECK(infos[i]->access == FS_ACCESS_RW || infos[i]->access == FS_ACCESS_RO);
      }
    }
    FUZZ_CHECK(records == found);
    // Freed with the path count, since the array has one slot per path, record or not.
    fs_info_array_free(infos, paths->itemCount);
  }
  // Each filter runs on its own: a prefix with a read-write flag, no prefix with a read-only flag,
  // and the root prefix with no flag.
  const FS_PATH_FILTER filters[] = {{"/volume", FS_PATH_RW}, {nullptr, FS_PATH_RO}, {"/", 0}};
  for (const FS_PATH_FILTER& filter : filters) {
    SzListPtr list = SzListMake(16);
    (void)fs_path_enum_from_table(kTable, &filter, list.handle());
  }
  // The enumeration also runs with no filter at all.
  SzListPtr all = SzListMake(16);
  (void)fs_path_enum_from_table(kTable, nullptr, all.handle());
  return 0;
}
