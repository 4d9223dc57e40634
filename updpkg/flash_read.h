// Reading the flash an update would write, for planning: a whole-flash
// image file (a dump of the flash) or the machine's MTD devices. Its FIS
// directory is found and read as the flash stage reads it, and any range
// of the flash can be read by flash address, block by block. Only reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bootimage/mtd/device.h"
#include "libtarn/file/read_at.h"
#include "libtarn/file/unique_fd.h"

// The FIS directory's name of the bootloader partition, the first of the flash.
constexpr const char kBootPartition[] = "RedBoot";

// What the command line names.
struct FlashSource {
  std::string image;               // a whole-flash image file, or
  std::string device;              // the MTD device of the FIS directory
  uint32_t erase_block = 0x10000;  // of the flash in the image
};

class FlashReader {
 public:
  // Opens the flash of source and reads its FIS directory. False with why
  // naming the cause: the errno text, a truncated image, no FIS directory
  // (and where one lies instead), no end record.
  [[nodiscard]] bool Open(const FlashSource& source, std::string* why);

  [[nodiscard]] bool on_device() const { return !device_.empty(); }
  [[nodiscard]] const std::string& name() const { return on_device() ? device_ : image_; }
  [[nodiscard]] const std::vector<FisEntry>& fis() const { return fis_; }
  // Offset of the FIS directory in the image file (0 on a device).
  [[nodiscard]] uint64_t fis_offset() const { return fis_offset_; }
  [[nodiscard]] uint32_t erase_block() const { return erase_block_; }

  // Reads up to length bytes of the flash at a flash address (as the FIS
  // directory gives them): the count read, short only at the end of what
  // can be read, or -1 with errno set.
  [[nodiscard]] ssize_t Read(unsigned char* buffer, size_t length, uint64_t address) const;

 private:
  // A stretch of the flash, read from the start of a file.
  struct Window {
    uint64_t address = 0;
    uint64_t size = 0;
    int fd = -1;
  };

  [[nodiscard]] bool OpenImage(const FlashSource& source, std::string* why);
  [[nodiscard]] bool OpenDevices(const FlashSource& source, std::string* why);

  std::string image_;
  std::string device_;
  std::vector<FisEntry> fis_;
  uint64_t fis_offset_ = 0;
  uint32_t erase_block_ = 0;
  std::vector<UniqueFd> files_;
  std::vector<Window> windows_;
};
