/*
 * Checks the boot images an update would write against the update's checksum file before anything
 * is written. TARNBootImagesToWrite takes the files named in the MTD patch table, and also the
 * boot patch table on eMMC, keeping those present in the update directory, each only once.
 * TARNBootCheckImages verifies that list with CksumVerifyFiles. On failure it turns the code into
 * a reason, logs it and returns the code.
 */
#include "bootimage/image_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "bootimage/common/checksum.h"
#include "bootimage/emmc/boot_patch.h"
#include "bootimage/mtd/plan.h"
#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "run/update_dir.h"

namespace {

constexpr const char kModule[] = "image_check";

// With a mismatch, what names the detail: "no line", "format", or the property that differs. For
// example, "size" gives "its size does not match its line in" followed by the checksum file name.
std::string Why(int code, const char* what) {
  if (code == CKSUM_ERR_MISMATCH && what != nullptr) {
    const std::string mismatch = what;
    if (mismatch == "no line") {
      return std::string("no line of ") + kChecksumFile + " lists it";
    }
    if (mismatch == "format") {
      return std::string("its line in ") + kChecksumFile + " is no checksum line";
    }
    return "its " + mismatch + " does not match its line in " + kChecksumFile;
  }
  switch (code) {
    case CKSUM_ERR_OPEN:
      return "it cannot be read";
    case CKSUM_ERR_LSTAT:
      return "it cannot be found";
    case CKSUM_ERR_KEY:
      return std::string("its line in ") + kChecksumFile + " has a key smaller than its size";
    case CKSUM_ERR_SYSCALL:
    case CKSUM_ERR_SHORT_WRITE:
      return "its CRC could not be computed";
    default:
      return "it could not be read whole";
  }
}

}  // namespace

std::vector<std::string> TARNBootImagesToWrite(const FlashInputs& inputs) {
  std::vector<std::string> names;
  auto add = [&](const PatchInfoEntry& entry) {
    const std::string path = inputs.place.dir().Reach(entry.file);
    struct stat st;
    // lstat also counts a symbolic link as present. The find skips a file that both tables name.
    if (lstat(path.c_str(), &st) == 0 &&
        std::find(names.begin(), names.end(), entry.file) == names.end()) {
      names.emplace_back(entry.file);
    }
  };
  std::for_each(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), add);
  if (inputs.emmc) {
    std::for_each(std::begin(kBootPatchTable), std::end(kBootPatchTable), add);
  }
  return names;
}

int TARNBootCheckImages(const FlashInputs& inputs, std::string* file, std::string* why) {
  const std::vector<std::string> images = TARNBootImagesToWrite(inputs);
  const char* what = nullptr;
  const int code =
      images.empty() ? 0
                     : CksumVerifyFiles(inputs.place.dir().Reach("").c_str(), images, file, &what);
  if (code == 0) {
    return 0;
  }
  // When the failing file is the checksum file itself, the reason is always that it cannot be
  // read.
  if (*file == kChecksumFile) {
    *why = "it cannot be read";
  } else {
    *why = Why(code, what);
  }
  TLOG(LOG_ERR, kModule, "%s/%s: %s (code 0x%04X): nothing is written",
       inputs.place.dir().path().c_str(), file->c_str(), why->c_str(), code);
  return code;
}
