// The simulated NOR flash behind the mtd files: one flash image split into
// partition windows, with erase-block locks, fault injection, an operation
// log, request and work counters and an optional timing model, all kept in
// the state directory.
//
// Operations return a count or 0 on success and a negative errno on failure,
// as the FUSE callbacks hand them to the kernel. Not thread-safe: the file
// system is served by one thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/appliance/flashsim/boot_window.h"
#include "tests/appliance/flashsim/counters_file.h"
#include "tests/appliance/flashsim/layout_file.h"
#include "tests/appliance/flashsim/mtd_abi.h"
#include "tests/appliance/flashsim/timing_file.h"

namespace flashsim {

class FlashDevice {
 public:
  // Loads STATE_DIR/flash.img, layout and the optional locks, timing and
  // boot files, and starts STATE_DIR/counters (and window) at zero. On failure returns nothing
  // and the reason in error.
  static std::unique_ptr<FlashDevice> Open(const std::string& state_dir, std::string* error);

  FlashDevice(const FlashDevice&) = delete;
  FlashDevice& operator=(const FlashDevice&) = delete;
  ~FlashDevice();

  size_t WindowCount() const { return layout_.windows.size(); }
  // Index of the window served as file_name ("mtd3"), or -1.
  int FindWindow(const std::string& file_name) const;
  std::string FileName(size_t window) const;
  uint64_t WindowSize(size_t window) const { return layout_.windows[window].size; }
  bool Timed() const { return timing_.has_value(); }

  void NoteOpen(size_t window);
  // The process whose request comes next (as FUSE tells it); a kill in the
  // faults file ends its process group.
  void NoteCaller(pid_t pid) { caller_ = pid; }
  // After the caller wrote text to the progress file: a "kill progress"
  // line of the faults file that text starts with kills it.
  void NoteProgress(const std::string& text);
  ssize_t Read(size_t window, char* buffer, size_t length, uint64_t offset);
  ssize_t Write(size_t window, const char* buffer, size_t length, uint64_t offset);
  // An ioctl on the window's file; data holds the argument as the request encodes it.
  int Control(size_t window, uint32_t request, void* data);

 private:
  struct Faults;
  // What the faults file makes of a request: served, failed with EIO, or
  // half done and its caller killed.
  enum class Fate { kServe, kFail, kKill };

  FlashDevice() = default;
  // Reads layout and locks of the state directory into the device.
  bool LoadLayout(std::string* error);
  void ReloadIfAsked();
  Faults LoadFaults();
  // Counts a request of this kind on the window and tells what the faults
  // file does with it; call is its number over all windows. A write or an
  // erase gives the flash range it touches, for the repeated failures.
  Fate CountAndCheck(Request kind, size_t window, const Faults& faults, uint64_t* call,
                     uint64_t at = 0, uint64_t length = 0);
  void KillCaller();
  // Appends line to ops.log, with " -> note" or, failed, " -> ERRNAME".
  void Log(const std::string& line, long result, const char* note = nullptr);
  // Ends an operation: adds the flash work it did to the window's counters,
  // saves them and, with a timing model, holds the caller for that work.
  void Finish(size_t window, const PartitionCounters& work);

  // The answer of a stock MTD driver where the faults file asks for it
  // (EOPNOTSUPP or ENOTTY, negated), else 0: the request is served.
  int StockAnswer(size_t window, uint32_t request, const void* data);
  int GetInfo(size_t window, MtdInfoUser* info);
  int Erase(size_t window, const EraseInfoUser& range);
  int SetLock(size_t window, const EraseInfoUser& range, bool lock);
  int SetPartitionWindow(size_t window, const PartitionWindow& place);
  int UpdateFisEntry(size_t window, const FisEntryUpdate& update);
  // Flash work of rewriting the FIS record at flash offset at from before to after.
  PartitionCounters FisRewriteWork(uint64_t at, const unsigned char* before,
                                   const unsigned char* after) const;

  bool RangeLocked(uint64_t offset, uint64_t length) const;
  bool SaveLocks() const;
  bool SaveCounters() const;
  bool FillErased(uint64_t offset, uint64_t length);

  std::string state_dir_;
  int flash_fd_ = -1;
  int log_fd_ = -1;
  uint64_t flash_size_ = 0;
  Layout layout_;
  std::vector<bool> locked_;                      // one flag per erase block of the flash
  std::vector<PartitionCounters> counters_;       // one per window
  std::array<uint64_t, kRequestKinds> totals_{};  // requests of each kind over all windows
  int counters_fd_ = -1;
  std::optional<TimingModel> timing_;
  BootWindow boot_window_;
  int64_t owed_ns_ = 0;      // delay of the model not yet served (negative: served ahead)
  std::string faults_text_;  // last faults file seen, to warn about bad lines once
  pid_t caller_ = 0;
  // A failed write or erase that fails again for the next requests of its
  // kind that touch its flash range, as a bad spot does.
  struct Repeat {
    Request kind;
    uint64_t at;
    uint64_t length;
    uint64_t left;
  };
  std::vector<Repeat> repeats_;
};

}  // namespace flashsim
