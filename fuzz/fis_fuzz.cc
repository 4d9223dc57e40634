// The FIS directory: records read from a random 64 KiB flash image, then the
// patch plan built on them (which partitions are written, whether the new
// images fit, the partition borders moved by whole erase blocks).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "bootimage/mtd/device.h"
#include "bootimage/mtd/plan.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kImage[] = "/tmp/fis.img";
constexpr size_t kImageSize = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterPrivateRoot();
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
  // The update's images, except the bootloader, whose comparison reads the
  // installed flash.
  MtdImages images;
  images.size = [](const char* file, int64_t* size) {
    const std::string name = file;
    *size = name == "zImage" ? 0x1a0000 : name == "rd.bin" ? 0x220000 : 0x8000;
    return name == "zImage" || name == "rd.bin" || name == "vendor";
  };
  images.bootloader_changed = [](const char*, int64_t) { return true; };
  for (uint32_t erase_block : {0x10000u, 0x20000u, 0x1000u}) {
    PatchInfoEntry table[kMtdTableCapacity] = {};
    std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), table);
    // Only that planning stays within the tables matters, not whether it refuses.
    (void)MtdPlanLayout(table, kMtdPatchCount, fis.get(), counted, erase_block, images);
  }
  return 0;
}
