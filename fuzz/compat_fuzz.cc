// The compatibility check's package texts: the package's strings file (its
// texts fill placeholders and go into the reason file), the installed
// system's "VERSION" and the document suite's "INFO", in a machine with two
// packages that the check reports.
#include <unistd.h>

#include <cstring>
#include <string>

#include "checks/full_volume_check.h"
#include "fuzz/fuzz_support.h"
#include "libtarn/file/keyvalue.h"
#include "run/run_context.h"

namespace {

constexpr char kPackageDir[] = "/tmp/upd@te";
constexpr char kReasonFile[] = "/tmp/customized_reason";
RunContext context;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterPrivateRoot();
  const std::string package = kPackageDir;
  fuzz::WriteFile("/etc.defaults/tarninfo.conf",
                  "unique=\"tarn_x86_64_ds7\"\nos_name=\"Osprey\"\n");
  fuzz::WriteFile(package + "/VERSION",
                  "unique=\"tarn_x86_64_ds7\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
                  "buildphase=\"GM\"\nbuildnumber=\"7393\"\nproductversion=\"6.2\"\n"
                  "extractsize=1000\npackageextractsize=100\nindexdbextractsize=10\n"
                  "tarnhdpackimgextractsize=10\n");
  fuzz::WriteFile("/var/packages/Glintcase/enabled", "");
  fuzz::WriteFile("/var/packages/ZephyrLog/enabled", "");
  fuzz::WriteFile("/var/packages/Driftbay/INFO", "version=\"1.0\"\n");
  UPDTRunContextInit(&context, 0);
  std::snprintf(context.program_path, sizeof context.program_path, "%s/updater", kPackageDir);
  std::snprintf(context.language, sizeof context.language, "enu");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Split(data, size, 3);
  fuzz::WriteFile(std::string(kPackageDir) + "/texts/enu/strings", parts[0]);
  fuzz::WriteFile("/etc.defaults/VERSION", parts[1]);
  fuzz::WriteFile("/var/packages/Quillpad/INFO", parts[2]);

  const int result = CheckPackageSizeFullVolume(context);
  FUZZ_CHECK(result == 0 || result == 62);
  char answer[8] = {};
  const int found = TLIBCFileGetKeyValue(kReasonFile, "can_continue", answer, sizeof answer);
  if (found > 0) {
    FUZZ_CHECK(std::strcmp(answer, "yes") == 0 || std::strcmp(answer, "no") == 0);
    // Every text stays on its own line of the reason file.
    static char reason[16384];
    FUZZ_CHECK(TLIBCFileGetKeyValue(kReasonFile, "reason", reason, sizeof reason) >= 0);
  }

  // A text used as a template, whatever its '%' signs.
  const std::string text = fuzz::CText(parts[0]);
  for (size_t out_size : {1ul, 2ul, 16ul, 512ul, 8192ul}) {
    std::string out(out_size, 'x');
    const size_t length = FillPackageText(text.c_str(), "Osprey 6.0-7321", out.data(), out_size);
    FUZZ_CHECK(length < out_size && out[length] == '\0');
  }
  return 0;
}
