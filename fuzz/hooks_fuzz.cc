// The hook table's input: the installed build number from "VERSION". The
// rows that run are the ones of build 0 and those whose build is not below
// the installed one; a failed hard row ends a pre run with its status.
#include <string>

#include "fuzz/fuzz_support.h"
#include "hooks/hook_runner.h"

namespace {

constexpr char kVersion[] = "/tmp/VERSION";

int Fails(void) { return 9; }

// Rows limited to a build, with failing hooks: whether a row ran shows in
// the result. (Each row that runs costs a child process, so rows for every
// system are left out.)
constexpr UPDTHookEntry kProbe[] = {
    {23722, Fails, UPDT_HOOK_SOFT},
    {7320, Fails, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteFile(kVersion, std::string_view(reinterpret_cast<const char*>(data), size));
  const unsigned build = UPDTInstalledBuild(kVersion);
  FUZZ_CHECK(UPDTInstalledBuild(kVersion) == build);
  // A build of 0 (none readable) runs every row; the tests cover that.
  if (build > 23722) {
    FUZZ_CHECK(UPDTRunPreHooks(kProbe, build) == 0);
    FUZZ_CHECK(UPDTRunPostHooks(kProbe, build) == 0);
  } else if (build > 7320 && (build & 0xff) == 0) {
    // The soft row runs (and fails) without ending the run.
    FUZZ_CHECK(UPDTRunPreHooks(kProbe, build) == 0);
  } else if (build != 0 && (build & 0xff) == 0) {
    FUZZ_CHECK(UPDTRunPreHooks(kProbe, build) == 9);
  }
  return 0;
}
