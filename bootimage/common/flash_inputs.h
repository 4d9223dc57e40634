// What the flash stage and its boot-file and MTD steps are told of the run:
// where the update lies, where the boot-file copies go, and the three flags
// that change what the steps do.
//
// The update directory and the volume path are the caller's: they must
// outlive every step and stage that was given them. The steps reach the
// update's files only through the update directory (run/update_dir.h).
#pragma once

class UpdateDir;

struct FlashInputs {
  const UpdateDir* update_dir = nullptr;  // the unpacked update, taken by the run
  const char* volume_path = "";           // "tarnb@ckup" below it keeps the boot-file copies
  bool emmc = false;                      // the model also boots from an eMMC partition
  bool group_update = false;              // no backups; the bootloader script gets "-g"
  bool small_update = false;              // the boot partition's checksum file is not rebuilt
};
