#include "bootimage/mtd/patch.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "libtarn/error/log.h"
#include "run/progress.h"
#include "run/update_dir.h"

const MtdDeviceRow kMtdDeviceTable[kMtdDeviceRows] = {
    {"RedBoot", "/dev/mtd0"}, {"zImage", "/dev/mtd1"},        {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},  {"FIS Directory", "/dev/mtd4"}, {nullptr, nullptr},
};

namespace {

constexpr const char kModule[] = "mtd_patch";

}  // namespace

void MtdProgress::Write() const {
  int value = 60;
  if (total_weight != 0) {
    value = 60 + static_cast<int>(static_cast<uint64_t>(position) * 40 / total_weight);
  }
  // Written only when the value changes: erase, write and verify advance the
  // position far more often than the percentage moves.
  (void)UPDTSetProgressOnChange(Phase::kFlash, value);
}

void MtdProgress::Advance(int64_t count) {
  position += count;
  Write();
}

void UPDTPrepareMtdTables(MtdPatch* patch, const FlashInputs& inputs) {
  *patch = MtdPatch{};
  patch->inputs = &inputs;
  std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), patch->table);
  patch->count = kMtdPatchCount;
  std::copy(std::begin(kMtdDeviceTable), std::end(kMtdDeviceTable), patch->devices);
  std::snprintf(patch->fis_device, sizeof patch->fis_device, "%s", "/dev/mtd4");
}

const char* SzUPDTGetDeviceByName(const MtdPatch& patch, const char* name) {
  if (name == nullptr) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error", __func__, __LINE__);
    return nullptr;
  }
  for (const MtdDeviceRow* row = patch.devices;
       row < std::end(patch.devices) && row->name != nullptr; ++row) {
    if (strcasecmp(row->name, name) == 0) {
      return row->device;
    }
  }
  TLOG(LOG_ERR, kModule, "%s(%d): unknown partition name [%s]", __func__, __LINE__, name);
  return nullptr;
}

std::string MtdImagePath(const MtdPatch& patch, const char* file) {
  return patch.inputs->update_dir->FilePath(file);
}
