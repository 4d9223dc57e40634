/*
 * Fills a caller's buffer with the system device path: kRaidDevice when TLIBCConfSupportRaid()
 * returns 1, else "/dev/sda1".
 */
#include "libtarn/volume/disk_path.h"

#include <cstdio>

#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/platform_flags.h"

namespace {
constexpr const char kModule[] = "disk_path";
}  // namespace

int disk_sys_device_path_get(char* path, size_t length) {
  if (path == nullptr || length == 0) {
    TLOG(LOG_ERR, kModule, "out put szDevPath can not be NULL and path length can't be zero");
    return -1;
  }
  if (TLIBCConfSupportRaid() == 1) {
    // snprintf cuts a longer path to length - 1 characters, and 0 is still returned.
    std::snprintf(path, length, "%s", kRaidDevice);
  } else {
    std::snprintf(path, length, "%s/%sa1", "/dev", "sd");
  }
  return 0;
}
