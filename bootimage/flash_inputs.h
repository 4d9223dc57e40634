// What the flash stage and its boot-file and MTD steps are told of the run:
// where the update lies, where the boot-file copies go, and the three flags
// that change what the steps do.
//
// The paths are views: the strings belong to the caller and must outlive
// every step and stage that was given them. A normal run points them at its
// own buffers and may take its update directory anew before the stage runs;
// the steps read the paths when they need them.
#pragma once

struct FlashInputs {
  const char* update_dir = "";   // absolute path of the unpacked update
  const char* volume_path = "";  // "tarnb@ckup" below it keeps the boot-file copies
  bool emmc = false;             // the model also boots from an eMMC partition
  bool group_update = false;     // no backups; the bootloader script gets "-g"
  bool small_update = false;     // the boot partition's checksum file is not rebuilt
};
