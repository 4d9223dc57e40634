// The FIS directory: records read from a random 64 KiB flash image, then the
// patch plan built on them (which partitions are written, whether the new
// images fit, the partition borders moved by whole erase blocks).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bootimage/mtd_device.h"
#include "bootimage/mtd_patch.h"
#include "fuzz/fuzz_support.h"
#include "updater/run_context.h"

namespace {

constexpr char kImage[] = "/tmp/fis.img";
constexpr size_t kImageSize = 64 * 1024;
constexpr char kUpdateDir[] = "/tmp/upd@te";

void SparseFile(const std::string& path, off_t size) {
  fuzz::WriteFile(path, "");
  FUZZ_CHECK(truncate(path.c_str(), size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterPrivateRoot();
  // The update's images, except the bootloader (whose comparison copies the
  // flash with a shell command).
  SparseFile(std::string(kUpdateDir) + "/zImage", 0x1a0000);
  SparseFile(std::string(kUpdateDir) + "/rd.bin", 0x220000);
  SparseFile(std::string(kUpdateDir) + "/vendor", 0x8000);
  std::snprintf(UPDTRunContext()->work_dir, sizeof UPDTRunContext()->work_dir, "%s", kUpdateDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteFile(kImage, std::string_view(reinterpret_cast<const char*>(data),
                                           size < kImageSize ? size : kImageSize));
  size_t bytes = 0;
  const int counted = TARNMTDGetPartitionInfo(kImage, nullptr, 0, &bytes);
  if (counted < 0) {
    return 0;
  }
  FUZZ_CHECK(bytes == static_cast<size_t>(counted) * sizeof(FisEntry));
  if (counted == 0) {
    return 0;
  }
  std::unique_ptr<FisEntry[]> fis(new FisEntry[counted + 1]);
  size_t used = 0;
  FUZZ_CHECK(TARNMTDGetPartitionInfo(kImage, fis.get(), bytes, &used) == counted);
  FUZZ_CHECK(used == bytes);
  // Less room than the records take is refused.
  FUZZ_CHECK(TARNMTDGetPartitionInfo(kImage, fis.get(), bytes - 1, &used) == -1);
  for (const char* name : {"RedBoot", "zImage", "rd.gz", "vendor", "FIS Directory"}) {
    const int index = GetIdxByName(name, fis.get(), counted);
    FUZZ_CHECK(index >= -1 && index < counted);
  }
  for (uint32_t erase_block : {0x10000u, 0x20000u, 0x1000u}) {
    UPDTPrepareMtdTables();
    if (UPDTPlanPatch(fis.get(), counted, erase_block) == 0) {
      ErrUPDTAdjustPartitionSize(gMtdPatchTable, gMtdPatchCount);
    }
  }
  return 0;
}
