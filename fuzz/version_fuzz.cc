// The version records and the upgrade gate: the system's "tarninfo.conf" and
// "VERSION" and the package's "VERSION", read, compared and judged.
#include <unistd.h>

#include <string>

#include "checks/upgrade_path.h"
#include "checks/version_info.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kSystemRoot[] = "/tmp/disk";
constexpr char kPackageDir[] = "/tmp/upd@te";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Split(data, size, 3);
  // The same system on the running root and on a disk mounted elsewhere.
  for (const std::string& root : {std::string(), std::string(kSystemRoot)}) {
    fuzz::WriteFile(root + "/etc.defaults/tarninfo.conf", parts[0]);
    fuzz::WriteFile(root + "/etc.defaults/VERSION", parts[1]);
  }
  fuzz::WriteFile(std::string(kPackageDir) + "/VERSION", parts[2]);
  // The gate appends to the update log; it must not grow over a long run.
  unlink("/var/log/tarnupdate.log");

  SysInfo sys{};
  int sys_err = 0;
  const int sys_read = GetSysInfo(kSystemRoot, &sys, &sys_err);
  FUZZ_CHECK(sys_read == 0 ? sys_err == 0 : sys_err == 6 || sys_err == 8);
  SysInfo running{};
  int running_err = 0;
  FUZZ_CHECK(GetSysInfo("/", &running, &running_err) == sys_read && running_err == sys_err);
  PatchInfo patch{};
  int patch_err = 0;
  const int patch_read = GetPatchInfo(kPackageDir, &patch, &patch_err);
  FUZZ_CHECK(patch_read == 0 ? patch_err == 0 : patch_err == 7 || patch_err == 9);

  const int unique = CheckPatchUnique(kPackageDir);
  FUZZ_CHECK(unique == 0 || unique == -1);
  if (sys_read != 0 || patch_read != 0) {
    return 0;
  }
  FUZZ_CHECK(sys.version >= 100 && patch.version >= 100);
  FUZZ_CHECK(sys.buildnumber != 0 && patch.buildnumber != 0);
  const int same_model = CheckUnique(&sys, &patch);
  FUZZ_CHECK(same_model == 0 || same_model == 12);
  for (int network_install : {0, 1}) {
    for (int disk_check : {0, 1}) {
      int err = 0;
      const int gate = CheckUpgradePath(&sys, &patch, network_install, disk_check, &err);
      FUZZ_CHECK(gate == 0 ? err == 0 : err == 10 || err == 13 || err == 20);
    }
  }
  return 0;
}
