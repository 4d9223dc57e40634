// The simulator's side of the unbootable window (window_file.h): what the
// bootloader would load now from each named FIS entry, and the tally of the
// requests during which it would find no complete image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/appliance/flashsim/layout_file.h"
#include "tests/appliance/flashsim/window_file.h"

namespace flashsim {

class BootWindow {
 public:
  // Reads STATE_DIR/boot and its images, takes what the flash holds now as
  // the old images and starts the tally at zero. Without a boot file the
  // window is not watched. False with the reason in error on a bad file.
  bool Start(const std::string& state_dir, int flash_fd, const Layout& layout, std::string* error);

  // The request under way changed the flash at [at, at + length).
  void Changed(uint64_t at, uint64_t length);

  // The request ended; its chip time was ns.
  void Account(uint64_t ns);

 private:
  struct Watched {
    std::string name;
    std::string new_image;
    std::optional<std::string> old_image;  // none when the entry was missing or out of the flash
    std::string state = "none";
  };
  struct Range {
    uint64_t at;
    uint64_t length;
  };

  // What entry's FIS record points at, or nothing.
  std::optional<std::string> Loaded(const std::string& name, std::vector<Range>* reads) const;
  void Evaluate();
  bool Save() const;

  std::string window_path_;
  int flash_fd_ = -1;
  uint64_t flash_base_ = 0;
  uint64_t flash_size_ = 0;
  uint64_t directory_at_ = 0;  // the FIS directory's window in flash.img
  uint64_t directory_size_ = 0;
  std::vector<Watched> watched_;
  std::vector<Range> reads_;  // the bytes the bootloader reads
  bool bootable_ = true;
  bool touched_ = false;  // the request under way changed bytes the bootloader reads
  bool in_interval_ = false;
  uint64_t current_ns_ = 0;
  BootWindowTally tally_;
};

}  // namespace flashsim
