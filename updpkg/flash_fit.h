// Whether a package's images fit the flash of the model they are made for,
// told by its layout (a whole-flash image, whose FIS directory is planned
// as the flash stage plans it, partition resizes included) or by its size
// alone (the images' erase blocks and one for the FIS directory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FlashFit {
  std::string layout;              // a whole-flash image file, or
  uint64_t size = 0;               // the flash's size in bytes
  uint32_t erase_block = 0x10000;  // of the flash
};

struct PackageImage {
  std::string file;  // name in the package
  uint64_t size = 0;
};

// 0 when the images fit, kExitNo with why naming what they need and what
// the flash has, kExitBadInput with why when the layout cannot be read.
[[nodiscard]] int ImagesFitFlash(const FlashFit& flash, const std::vector<PackageImage>& images,
                                 std::string* why);

// A size in bytes: decimal or 0x hexadecimal, optionally followed by K or M
// (binary multiples). False when text is none.
[[nodiscard]] bool ParseByteSize(const std::string& text, uint64_t* bytes);
