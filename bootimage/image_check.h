// The images a run is about to write to the boot media, checked against
// the update's checksum file before the flash stage touches anything: a
// kernel or ramdisk damaged after its line was made (a short unpack, a bad
// disk) is refused instead of being written, read back against the same
// damaged file and reported as a success.
#pragma once

#include <string>
#include <vector>

#include "bootimage/common/flash_inputs.h"

// The files of the update the flash stage may write: every image of the
// built-in MTD table and, on an eMMC model, of the boot table, that the
// update directory holds, each once, in table order.
[[nodiscard]] std::vector<std::string> TARNBootImagesToWrite(const FlashInputs& inputs);

// Checks those images against their lines in the update's "checksum.tarn".
// 0 when each matches; otherwise the checksum tools' code (checksum.h),
// with *file naming the image (or "checksum.tarn" when it cannot be read)
// and *why saying what did not match. Logs the refusal.
[[nodiscard]] int TARNBootCheckImages(const FlashInputs& inputs, std::string* file,
                                      std::string* why);
