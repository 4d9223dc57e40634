// The first MTD step: reads what the plan needs from the machine (the erase
// block of the FIS directory's device, the update's image files, the
// installed bootloader) and plans the working MTD table with mtd_plan.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bootimage/mtd/device.h"
#include "bootimage/mtd/patch.h"
#include "bootimage/mtd/plan.h"

// CRC and size words of "/usr/bin/cksum path" into crc and size (16 bytes
// each). -1 when cksum cannot be started.
[[nodiscard]] int UPDTGetCksum(const char* path, char* crc, char* size);
// The CRC and size words of cksum output into crc and size (16 bytes each);
// a missing word is logged and leaves its buffer as it was.
void UPDTReadCksum(FILE* output, char* crc, char* size);

// Reads the erase-block size of the FIS directory's device and plans the
// working MTD table from the FIS image and the update's files (the
// bootloader image is written only when it differs from the installed one).
// Then plans which kernels and ramdisks are written beside their images and
// switched to (mtd/switch.h; into patch->switches and the table), on a
// kernel that can move partition windows. 0, or -1 when the device cannot
// be asked or the plan is refused.
[[nodiscard]] int UPDTInitPatchInfo(MtdPatch* patch, const FisEntry* fis, int count);

// The answers UPDTInitPatchInfo plans with: image sizes from the update
// directory; the bootloader image is written only when it differs from the
// installed "/dev/mtd0". They refer to patch, which must outlive them.
[[nodiscard]] MtdImages UPDTUpdateImages(const MtdPatch& patch);

// UPDTInitPatchInfo with the answers given (a package tool wraps the
// updater's own to tell why a partition is kept) and, when outcome is
// given, why a plan was refused. 0 or -1.
[[nodiscard]] int UPDTInitPatchInfoWith(MtdPatch* patch, const FisEntry* fis, int count,
                                        const MtdImages& images, MtdPlanOutcome* outcome);
