// What the flash stage and its boot-file and MTD steps are told of the run:
// where the update lies and where the copies go (common/update_place.h),
// and the three flags that change what the steps do. The steps reach the
// update's files only through the update directory (run/update_dir.h).
#pragma once

#include "bootimage/common/update_place.h"

struct FlashInputs {
  UpdatePlace place;          // the unpacked update, taken by the run, and the volume
  bool emmc = false;          // the model also boots from an eMMC partition
  bool group_update = false;  // no backups; the bootloader script gets "-g"
  bool small_update = false;  // the boot partition's checksum file is not rebuilt
};
