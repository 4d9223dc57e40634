// The first MTD step: reads what the plan needs from the machine (the erase
// block of the FIS directory's device, the update's image files, the
// installed bootloader, the kernel's window request) and makes the plan
// (mtd/patch.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "bootimage/common/backup_dir.h"
#include "bootimage/mtd/device.h"
#include "bootimage/mtd/patch.h"

class UpdatePlace;

// CRC and size words of "/usr/bin/cksum path" into crc and size (16 bytes
// each). -1 when cksum cannot be started.
[[nodiscard]] int UPDTGetCksum(const char* path, char* crc, char* size);
// The CRC and size words of cksum output into crc and size (16 bytes each);
// a missing word is logged and leaves its buffer as it was.
void UPDTReadCksum(FILE* output, char* crc, char* size);

// The updater's planning: reads the erase-block size of the FIS directory's
// device, puts every partition that can move where its FIS entry says
// (unless kept copies stand for the flash), and plans the flash from the
// FIS image and the update's files (MtdPlanFlash with the machine's
// answers, UPDTUpdateAnswers) into *plan. The images are read in the
// update directory of place; kept, when given, holds the copies of an earlier run's flash
// stage that did not end, which stand for the flash as it was. 0, or -1
// when the device cannot be asked or the plan is refused.
[[nodiscard]] int UPDTInitPatchInfo(const UpdatePlace& place, const BackupDir* kept,
                                    const FisEntry* fis, int count, MtdPlan* plan);

// The machine's answers about the update's images: their sizes in the
// update directory; the bootloader image is written only when it differs
// from the installed "/dev/mtd0" (or kept's copy of it). They refer to
// their arguments, which must outlive them.
[[nodiscard]] MtdImages UPDTUpdateImages(const UpdatePlace& place, const BackupDir* kept);

// All the answers UPDTInitPatchInfo plans with: UPDTUpdateImages; an image
// is in place when its partition (or kept's copy) holds it; the kernel is
// asked whether it can move windows.
[[nodiscard]] MtdPlanAnswers UPDTUpdateAnswers(const UpdatePlace& place, const BackupDir* kept,
                                               const FisEntry* fis, int count,
                                               uint32_t erase_block);
