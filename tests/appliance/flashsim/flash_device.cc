/*
 * Simulates a NOR flash chip stored in flash.img inside a state directory and exposes it as
 * numbered windows (mtdN) that serve reads, writes, erases, locks, info queries and two platform
 * requests. Open must succeed first: it checks the image against the layout and locks files,
 * optionally loads timing, starts the boot window, and opens ops.log and the counters file. Most
 * requests reread the faults file (which first applies any pending reload), count themselves per
 * window and in per-kind totals, and are then served, failed with EIO, or cut short with the
 * caller killed. Finish then adds the work done to the counters, rewrites the counters file,
 * charges modelled time to the boot window and sleeps when a timing model is loaded. Resizes and
 * lock changes are written back to the layout and locks files.
 */
#include "tests/appliance/flashsim/flash_device.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

#include "tests/appliance/flashsim/fis_record.h"

namespace flashsim {
namespace {

// Sizes in MEMGETINFO are 32 bits wide.
constexpr uint64_t kMaxFlashSize = uint64_t{1} << 32;
// FillErased writes 0xFF in pieces of at most this size, so its buffer stays bounded however long
// the erase is.
constexpr size_t kEraseChunk = 64 * 1024;

// Returns true only when reading reached end of file; a failed open leaves text untouched, and a
// failed read leaves partial text and returns false. Callers treat false as "the file is absent"
// for optional files such as timing, locks and faults.
bool ReadWholeFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, got);
  close(fd);
  // got is 0 only at end of file; -1 means a read error.
  return got == 0;
}

// Writes path by way of a temporary file and a rename, so readers never see half a file.
bool ReplaceFile(const std::string& path, const std::string& text) {
  // The temporary sits in the same directory, so the rename replaces the file in one step on the
  // same filesystem.
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write is counted as a failure and is not retried.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close is checked too because write errors can surface there; on any failure the temporary is
  // removed and the old file is left as it was.
  if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Loops because pread may return fewer bytes than asked; end of file (0) or an error (-1) makes it
// fail, so reading past the end of flash.img is reported as failure, not as short data.
bool PreadFull(int fd, void* buffer, size_t length, uint64_t offset) {
  auto* at = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t got = pread(fd, at, length, static_cast<off_t>(offset));
    if (got <= 0) return false;
    at += got;
    length -= got;
    offset += got;
  }
  return true;
}

// Same loop for writing: a partial pwrite continues from where it stopped; 0 or -1 fails.
bool PwriteFull(int fd, const void* buffer, size_t length, uint64_t offset) {
  const auto* at = static_cast<const char*>(buffer);
  while (length > 0) {
    const ssize_t put = pwrite(fd, at, length, static_cast<off_t>(offset));
    if (put <= 0) return false;
    at += put;
    length -= put;
    offset += put;
  }
  return true;
}

// snprintf cuts output at 255 characters; this formats log lines and lines of the locks file.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char line[256];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

// Folds CLOCK_MONOTONIC into one nanosecond count, e.g. 2 s and 5 ns gives 2000000005.
int64_t MonotonicNs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Note added to the log line of any request or progress text the faults file kills.
constexpr const char kKilled[] = "killed";

// A request kind in the faults file, or "request": either platform request.
constexpr size_t kAnyPlatformRequest = kRequestKinds;

// The kinds a "stock" line names, and the request each stands for.
constexpr std::array<std::string_view, 4> kStockKinds = {"lock", "unlock", "resize", "fisentry"};
// Any name other than lock, unlock or resize maps to kFisEntry; callers pass only names already
// found in kStockKinds.
Request StockRequest(std::string_view kind) {
  if (kind == "lock") return Request::kLock;
  if (kind == "unlock") return Request::kUnlock;
  return kind == "resize" ? Request::kResize : Request::kFisEntry;
}

}  // namespace

// The faults file parsed afresh for each request. Call numbers are matched against totals_, which
// keeps counting across reloads, so "write 3" means the third write since Open.
struct FlashDevice::Faults {
  std::vector<std::pair<size_t, uint64_t>> fail;  // kind (or kAnyPlatformRequest), call
  std::vector<std::pair<size_t, uint64_t>> kill;  // kind, call
  std::vector<std::string> kill_progress;         // starts of progress texts
  // Writes and erases that fail again: kind, call, times in all.
  std::vector<std::tuple<size_t, uint64_t, uint64_t>> repeat;
  // Write call numbers whose data is inverted before being programmed.
  std::vector<uint64_t> corrupt;
  // Erase size reported by MEMGETINFO instead of the layout's; 0 means no override.
  uint32_t erasesize = 0;
  // When set, every MEMGETINFO fails with EIO after being counted.
  bool getinfo_always = false;
  // Requests answered as a stock MTD driver does: kinds lock, unlock
  // (EOPNOTSUPP), resize and fisentry (ENOTTY: the platform's own).
  std::array<bool, kRequestKinds> stock{};

  // Whether the request just counted fails; totals hold the counts with it.
  bool Fails(Request kind, const std::array<uint64_t, kRequestKinds>& totals) const {
    // totals has already been incremented, so totals[index] is this call's own number. A "request
    // N" entry counts resizes and FIS updates together: after 2 resizes and 1 FIS update, that
    // update is platform call 3.
    const auto index = static_cast<size_t>(kind);
    const uint64_t platform = totals[static_cast<size_t>(Request::kResize)] +
                              totals[static_cast<size_t>(Request::kFisEntry)];
    const bool is_platform = kind == Request::kResize || kind == Request::kFisEntry;
    return std::any_of(fail.begin(), fail.end(), [&](const std::pair<size_t, uint64_t>& at) {
      return (at.first == index && at.second == totals[index]) ||
             (at.first == kAnyPlatformRequest && is_platform && at.second == platform);
    });
  }
  // How often the request just counted fails in all, its own failure
  // included: 1 unless the faults file repeats it.
  uint64_t Times(Request kind, uint64_t call) const {
    // The first repeat entry for this kind and call number wins.
    for (const auto& [repeated_kind, repeated_call, times] : repeat) {
      if (repeated_kind == static_cast<size_t>(kind) && repeated_call == call) return times;
    }
    return 1;
  }
  // Matches only the kind's own call number; kills on progress texts are handled in NoteProgress.
  bool Kills(Request kind, const std::array<uint64_t, kRequestKinds>& totals) const {
    const auto index = static_cast<size_t>(kind);
    return std::find(kill.begin(), kill.end(), std::make_pair(index, totals[index])) != kill.end();
  }
};

// Each failure returns nullptr with error set; descriptors opened so far are closed by the
// destructor when the unique_ptr drops the device.
std::unique_ptr<FlashDevice> FlashDevice::Open(const std::string& state_dir, std::string* error) {
  std::unique_ptr<FlashDevice> device(new FlashDevice);
  device->state_dir_ = state_dir;
  const std::string image = state_dir + "/flash.img";
  // flash.img is never created here; it must already exist with its final size.
  device->flash_fd_ = open(image.c_str(), O_RDWR | O_CLOEXEC);
  struct stat image_stat {};
  if (device->flash_fd_ < 0 || fstat(device->flash_fd_, &image_stat) != 0) {
    *error = image + ": " + std::strerror(errno);
    return nullptr;
  }
  device->flash_size_ = static_cast<uint64_t>(image_stat.st_size);
  // The 4 GiB limit comes from the 32-bit sizes in MEMGETINFO.
  if (device->flash_size_ == 0 || device->flash_size_ > kMaxFlashSize) {
    *error = image + ": size must be above 0 and at most 4 GiB";
    return nullptr;
  }

  // LoadLayout checks windows and erase size against flash_size_, so the size must be known first.
  if (!device->LoadLayout(error)) return nullptr;

  std::string text;
  // The timing file is optional; without it timing_ stays empty and no request sleeps.
  if (ReadWholeFile(state_dir + "/timing", &text)) {
    TimingModel model;
    if (!ParseTiming(text, &model, error)) return nullptr;
    device->timing_ = model;
    // Delays are short and many: served as asked, not rounded up by the timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }

  // The boot window starts after the layout is loaded, so it sees the windows and the flash as
  // they stand at open.
  if (!device->boot_window_.Start(state_dir, device->flash_fd_, device->layout_, error)) {
    return nullptr;
  }

  const std::string log = state_dir + "/ops.log";
  // O_APPEND makes every log line land at the current end of the file.
  device->log_fd_ = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (device->log_fd_ < 0) {
    *error = log + ": " + std::strerror(errno);
    return nullptr;
  }
  const std::string counters = state_dir + "/counters";
  // O_TRUNC restarts the counters from zero on every Open; one counter set per window is sized
  // here and written at once so the file exists before any request.
  device->counters_fd_ = open(counters.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  device->counters_.resize(device->layout_.windows.size());
  if (device->counters_fd_ < 0 || !device->SaveCounters()) {
    *error = counters + ": " + std::strerror(errno);
    return nullptr;
  }
  return device;
}

// Parses into locals and commits layout and locks together only at the end, so a failed reload
// keeps the previous layout and locks. The window count is fixed after the first load because
// counters_ holds one entry per window.
bool FlashDevice::LoadLayout(std::string* error) {
  std::string text;
  if (!ReadWholeFile(state_dir_ + "/layout", &text)) {
    *error = state_dir_ + "/layout: " + std::strerror(errno);
    return false;
  }
  Layout layout;
  if (!ParseLayout(text, &layout, error)) return false;
  if (layout.erasesize > kMaxFlashSize || flash_size_ % layout.erasesize != 0) {
    *error = "flash.img size is not a multiple of the erase block size";
    return false;
  }
  for (const Window& window : layout.windows) {
    // Compares size with the room left after offset, so offset plus size cannot wrap.
    if (window.size == 0 || window.offset > flash_size_ ||
        window.size > flash_size_ - window.offset) {
      *error = "mtd" + std::to_string(window.number) + " lies outside the flash";
      return false;
    }
  }
  // An empty layout_ means this is the first load, called from Open.
  if (!layout_.windows.empty() && layout.windows.size() != layout_.windows.size()) {
    *error = "the number of windows cannot change";
    return false;
  }

  // One flag per erase block, e.g. a 1 MiB image with 64 KiB blocks gives 16 flags.
  std::vector<bool> locked(flash_size_ / layout.erasesize, false);
  // A missing locks file means no block is locked.
  if (ReadWholeFile(state_dir_ + "/locks", &text)) {
    std::string_view rest = text;
    while (!TrimBlanks(rest).empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      uint64_t offset = 0;
      uint64_t length = 0;
      if (TrimBlanks(line).empty()) continue;
      if (!ParseNumber(TakeWord(&line), &offset) || !ParseNumber(TakeWord(&line), &length) ||
          length == 0 || offset >= flash_size_ || length > flash_size_ - offset) {
        *error = "locks: expected <offset> <length> inside the flash on each line";
        return false;
      }
      // Every block the run touches is locked: offset 0x10000 and length 0x10001 with 64 KiB
      // blocks locks blocks 1 and 2.
      for (uint64_t block = offset / layout.erasesize;
           block <= (offset + length - 1) / layout.erasesize; ++block) {
        locked[block] = true;
      }
    }
  }
  layout_ = std::move(layout);
  locked_ = std::move(locked);
  return true;
}

// A test puts the flash back between runs by rewriting flash.img, layout and
// locks and then creating the file "reload": the next request takes the
// layout and the locks in again. Counters and the faults numbering go on.
void FlashDevice::ReloadIfAsked() {
  // Only the existence of the trigger matters; its contents are ignored.
  const std::string trigger = state_dir_ + "/reload";
  if (access(trigger.c_str(), F_OK) != 0) return;
  std::string error;
  // A failed reload keeps the old layout but still restarts the boot window and removes the
  // trigger, so it is reported once.
  if (!LoadLayout(&error)) {
    std::fprintf(stderr, "flashsim: reload: %s\n", error.c_str());
  }
  // Drops leftover delay debt or credit so the previous run does not shift the next run's delays.
  owed_ns_ = 0;
  // The flash put back is the one whose images count as old from now on.
  if (!boot_window_.Start(state_dir_, flash_fd_, layout_, &error)) {
    std::fprintf(stderr, "flashsim: reload: %s\n", error.c_str());
  }
  // Removed after loading so the following request does not reload again.
  unlink(trigger.c_str());
  Log("reload", 0);
}

FlashDevice::~FlashDevice() {
  // Descriptors below zero were never opened and are skipped.
  if (flash_fd_ >= 0) close(flash_fd_);
  if (log_fd_ >= 0) close(log_fd_);
  if (counters_fd_ >= 0) close(counters_fd_);
}

// Compares the device file name against "mtd<number>" for each window; -1 when none matches.
int FlashDevice::FindWindow(const std::string& file_name) const {
  for (size_t i = 0; i < layout_.windows.size(); ++i) {
    if (FileName(i) == file_name) return static_cast<int>(i);
  }
  return -1;
}

std::string FlashDevice::FileName(size_t window) const {
  return "mtd" + std::to_string(layout_.windows[window].number);
}

FlashDevice::Faults FlashDevice::LoadFaults() {
  // Reloading first means the faults below are read against the layout the test just put back.
  ReloadIfAsked();
  std::string text;
  // A missing faults file counts as empty, which also clears repeats if a file existed before.
  if (!ReadWholeFile(state_dir_ + "/faults", &text)) text.clear();
  // Unknown lines are reported only when the file's text changed, so a file is warned about once,
  // not on every request.
  const bool warn = text != faults_text_;
  faults_text_ = text;

  // Repeats belong to the faults file that asked for them.
  if (warn) repeats_.clear();
  Faults faults;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Kept before TakeWord consumes the line, for the warning message.
    const std::string whole(TrimBlanks(line));
    const std::string_view word = TakeWord(&line);
    const std::string_view argument = TakeWord(&line);
    // Blank lines and lines starting with # are skipped without warning.
    if (word.empty() || word[0] == '#') continue;
    uint64_t number = 0;
    // True only when the argument is a number and nothing follows; shared by corrupt, erasesize,
    // request and per-kind lines.
    const bool numeric = ParseNumber(argument, &number) && TrimBlanks(line).empty();
    bool known = false;
    if (word == "getinfo" && argument == "always" && TrimBlanks(line).empty()) {
      faults.getinfo_always = known = true;
    } else if (word == "stock") {
      known = !argument.empty();
      // Each further word must be a stock kind; the first unknown one stops the loop and the line
      // is warned about, though kinds before it stay set, e.g. "stock lock bogus" still sets lock.
      for (std::string_view kind = argument; known && !kind.empty(); kind = TakeWord(&line)) {
        const auto* named = std::find(kStockKinds.begin(), kStockKinds.end(), kind);
        known = named != kStockKinds.end();
        if (known) faults.stock[static_cast<size_t>(StockRequest(*named))] = true;
      }
    } else if (word == "corrupt" && numeric) {
      faults.corrupt.push_back(number);
      known = true;
    } else if (word == "erasesize" && numeric && number > 0 && number < kMaxFlashSize) {
      faults.erasesize = static_cast<uint32_t>(number);
      known = true;
    } else if (word == "kill" && argument == "progress") {
      const std::string_view text = TakeWord(&line);
      if (!text.empty() && TrimBlanks(line).empty()) {
        faults.kill_progress.emplace_back(text);
        known = true;
      }
    } else if (word == "kill") {
      const std::string_view kind_name = argument;
      const bool counted = ParseNumber(TakeWord(&line), &number) && TrimBlanks(line).empty();
      for (size_t kind = 0; counted && kind < kRequestKinds; ++kind) {
        if (kind_name == kRequestNames[kind]) {
          faults.kill.emplace_back(kind, number);
          known = true;
        }
      }
    } else if (numeric && word == "request") {
      faults.fail.emplace_back(kAnyPlatformRequest, number);
      known = true;
    } else if (numeric) {
      for (size_t kind = 0; kind < kRequestKinds; ++kind) {
        if (word == kRequestNames[kind]) {
          faults.fail.emplace_back(kind, number);
          known = true;
        }
      }
    } else if ((word == "write" || word == "erase") && ParseNumber(argument, &number)) {
      uint64_t times = 0;
      if (ParseNumber(TakeWord(&line), &times) && times > 0 && TrimBlanks(line).empty()) {
        const size_t kind =
            static_cast<size_t>(word == "write" ? Request::kWrite : Request::kErase);
        faults.fail.emplace_back(kind, number);
        faults.repeat.emplace_back(kind, number, times);
        known = true;
      }
    }
    if (!known && warn)
      std::fprintf(stderr, "flashsim: faults: ignored line \"%s\"\n", whole.c_str());
  }
  return faults;
}

FlashDevice::Fate FlashDevice::CountAndCheck(Request kind, size_t window, const Faults& faults,
                                             uint64_t* call, uint64_t at, uint64_t length) {
  // Counting comes before the fault checks, so failed and killed requests are counted too.
  ++counters_[window][kind];
  *call = ++totals_[static_cast<size_t>(kind)];
  // A kill takes precedence over a fail entry for the same call.
  if (faults.Kills(kind, totals_)) return Fate::kKill;
  if (faults.Fails(kind, totals_)) {
    const uint64_t times = faults.Times(kind, *call);
    // Repeats are kept only for requests with a range; the failing call itself uses up one of the
    // times.
    if (times > 1 && length > 0) repeats_.push_back({kind, at, length, times - 1});
    return Fate::kFail;
  }
  // Checked only when no fault line matched this call. Overlap uses half-open ranges: a repeat at
  // 0x1000 of length 0x1000 catches a write at 0x1FFF of length 1 but not one at 0x2000.
  for (Repeat& repeat : repeats_) {
    if (repeat.kind == kind && repeat.left > 0 && at < repeat.at + repeat.length &&
        repeat.at < at + length) {
      --repeat.left;
      return Fate::kFail;
    }
  }
  return Fate::kServe;
}

// The caller's process group is the run that made the request (a child such
// as dd included); it dies as a whole, as when the job is killed. The
// simulator's own group is never hit.
void FlashDevice::KillCaller() {
  if (caller_ <= 0) return;
  // When getpgid fails or the caller shares the simulator's group, only the caller's own process
  // is killed.
  const pid_t group = getpgid(caller_);
  if (group > 0 && group != getpgrp()) {
    kill(-group, SIGKILL);
  } else {
    kill(caller_, SIGKILL);
  }
}

// Runs after every counted request, with empty work for requests that move no data, so the
// counters file always reflects the latest counts.
void FlashDevice::Finish(size_t window, const PartitionCounters& work) {
  PartitionCounters& counters = counters_[window];
  counters.erased_blocks += work.erased_blocks;
  counters.programmed_bytes += work.programmed_bytes;
  counters.read_bytes += work.read_bytes;
  if (!SaveCounters()) {
    std::fprintf(stderr, "flashsim: cannot write counters: %s\n", std::strerror(errno));
  }
  // The boot window is charged even without a timing file, using a default TimingModel.
  boot_window_.Account(ModelledNanoseconds(work, timing_.value_or(TimingModel{})));
  if (!timing_) return;
  // What a delay overshoots is taken off the next ones, so that the delays
  // add up to the modelled time however short each one is.
  owed_ns_ += static_cast<int64_t>(static_cast<double>(ModelledNanoseconds(work, *timing_)) *
                                   timing_->scale);
  // A non-positive balance means earlier overshoot still covers this request. Example: 300 µs
  // owed, sleep takes 350 µs, balance -50 µs; a next request modelled at 30 µs leaves -20 µs and
  // does not sleep.
  if (owed_ns_ <= 0) return;
  const int64_t start = MonotonicNs();
  const int64_t until = start + owed_ns_;
  const struct timespec deadline = {static_cast<time_t>(until / 1'000'000'000),
                                    static_cast<long>(until % 1'000'000'000)};
  // An absolute deadline lets an interrupted sleep resume without lengthening the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  // Subtracts the time actually slept, overshoot included.
  owed_ns_ -= MonotonicNs() - start;
}

bool FlashDevice::SaveCounters() const {
  FlashCounters all;
  for (size_t i = 0; i < counters_.size(); ++i) {
    // Counters are keyed by window number, not by position in the layout.
    all.partitions[layout_.windows[i].number] = counters_[i];
  }
  const std::string text = FormatCounters(all);
  // Truncating first means a shorter text leaves no tail of the previous one.
  return ftruncate(counters_fd_, 0) == 0 && PwriteFull(counters_fd_, text.data(), text.size(), 0);
}

void FlashDevice::Log(const std::string& line, long result, const char* note) {
  std::string text = line;
  // A note takes the place of the error name; a non-negative result without a note logs the bare
  // line, e.g. "read mtd2 0x0 512 -> EIO" for a failed read.
  if (note != nullptr) {
    text += std::string(" -> ") + note;
  } else if (result < 0) {
    const char* name = strerrorname_np(static_cast<int>(-result));
    text += std::string(" -> ") + (name != nullptr ? name : "error");
  }
  text += '\n';
  // One write call per line, with O_APPEND, adds the whole line at the end.
  if (write(log_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "flashsim: cannot append to ops.log: %s\n", std::strerror(errno));
  }
}

// Progress texts are not counted as requests; the first faults entry that prefixes the text logs,
// kills the caller's group and stops.
void FlashDevice::NoteProgress(const std::string& text) {
  const Faults faults = LoadFaults();
  for (const std::string& start : faults.kill_progress) {
    if (text.compare(0, start.size(), start) == 0) {
      Log("progress " + start, 0, kKilled);
      KillCaller();
      return;
    }
  }
}

void FlashDevice::NoteOpen(size_t window) { Log("open " + FileName(window), 0); }

ssize_t FlashDevice::Read(size_t window, char* buffer, size_t length, uint64_t offset) {
  const Faults faults = LoadFaults();
  uint64_t call = 0;
  ssize_t result = 0;
  const Window& place = layout_.windows[window];
  // A failed or killed read returns EIO without reading; an offset at or past the window's end
  // returns 0 as end of file.
  const Fate fate = CountAndCheck(Request::kRead, window, faults, &call);
  if (fate != Fate::kServe) {
    result = -EIO;
  } else if (offset < place.size) {
    // Clipped to the window's end: window size 0x10000, offset 0xFF00 and length 0x1000 read 0x100
    // bytes.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(length, place.size - offset));
    result = PreadFull(flash_fd_, buffer, count, place.offset + offset) ? count : -EIO;
  }
  Log(Format("read %s 0x%" PRIx64 " %zu", FileName(window).c_str(), offset, length), result,
      fate == Fate::kKill ? kKilled : nullptr);
  PartitionCounters work;
  // Only bytes actually returned count as read.
  work.read_bytes = result > 0 ? static_cast<uint64_t>(result) : 0;
  Finish(window, work);
  if (fate == Fate::kKill) KillCaller();
  return result;
}

// NOR flash can only clear bits: programmed bytes are ANDed into what the cells hold,
// so data written over unerased bytes reads back as the AND of old and new.
ssize_t FlashDevice::Write(size_t window, const char* buffer, size_t length, uint64_t offset) {
  const Faults faults = LoadFaults();
  uint64_t call = 0;
  ssize_t result = 0;
  bool corrupted = false;
  const Window& place = layout_.windows[window];
  const Fate fate =
      CountAndCheck(Request::kWrite, window, faults, &call, place.offset + offset, length);
  if (fate == Fate::kFail) {
    result = -EIO;
  } else if (offset >= place.size) {
    result = -ENOSPC;
  } else {
    // A killed write programs the first half of its bytes.
    size_t count = static_cast<size_t>(std::min<uint64_t>(length, place.size - offset));
    // E.g. a killed write of 100 bytes programs 50; the caller gets EIO either way.
    if (fate == Fate::kKill) count /= 2;
    const uint64_t at = place.offset + offset;
    // Matched by the write's own call number; the data is inverted before being ANDed into the
    // cells.
    corrupted =
        std::find(faults.corrupt.begin(), faults.corrupt.end(), call) != faults.corrupt.end();
    // The current cells are read first because programming ANDs into them.
    std::vector<unsigned char> cells(count);
    // Any locked block in the range rejects the whole write with nothing programmed; a zero count
    // skips the check, whose last-block arithmetic needs a length of at least 1.
    if (count > 0 && RangeLocked(at, count)) {
      result = -EROFS;
    } else if (!PreadFull(flash_fd_, cells.data(), count, at)) {
      result = -EIO;
    } else {
      for (size_t i = 0; i < count; ++i) {
        const auto data = static_cast<unsigned char>(buffer[i]);
        cells[i] &= corrupted ? static_cast<unsigned char>(~data) : data;
      }
      result = PwriteFull(flash_fd_, cells.data(), count, at) ? count : -EIO;
      // The boot window hears only of bytes really programmed.
      if (result > 0) boot_window_.Changed(at, count);
    }
  }
  // "killed" outranks "corrupted", and "corrupted" appears only when the write did not fail.
  const char* note = fate == Fate::kKill        ? kKilled
                     : corrupted && result >= 0 ? "corrupted"
                                                : nullptr;
  Log(Format("write %s 0x%" PRIx64 " %zu", FileName(window).c_str(), offset, length), result, note);
  PartitionCounters work;
  // Includes the half programmed by a killed write, even though the caller is told EIO.
  work.programmed_bytes = result > 0 ? static_cast<uint64_t>(result) : 0;
  Finish(window, work);
  if (fate == Fate::kKill) {
    KillCaller();
    return -EIO;
  }
  return result;
}

int FlashDevice::Control(size_t window, uint32_t request, void* data) {
  EraseInfoUser range{};
  // Stock answers are given before dispatch and are logged but not counted.
  if (const int stock = StockAnswer(window, request, data); stock != 0) return stock;
  switch (request) {
    case kMemGetInfo:
      return GetInfo(window, static_cast<MtdInfoUser*>(data));
    case kMemErase:
      // Request data is copied into a local struct before use.
      std::memcpy(&range, data, sizeof range);
      return Erase(window, range);
    case kMemLock:
    case kMemUnlock:
      std::memcpy(&range, data, sizeof range);
      return SetLock(window, range, request == kMemLock);
    case kMemGetRegionCount: {
      // A uniform NOR device has no erase regions.
      const Faults faults = LoadFaults();
      uint64_t call = 0;
      int result = 0;
      // Counted and open to faults like any other request; on success the region count written
      // back is 0.
      const Fate fate = CountAndCheck(Request::kRegionCount, window, faults, &call);
      if (fate != Fate::kServe) {
        result = -EIO;
      } else {
        const int32_t regions = 0;
        std::memcpy(data, &regions, sizeof regions);
      }
      Log("regioncount " + FileName(window), result, fate == Fate::kKill ? kKilled : nullptr);
      // Finish with no work still rewrites the counters file, so this request's count shows there.
      Finish(window, {});
      if (fate == Fate::kKill) KillCaller();
      return result;
    }
    case kSetPartitionWindow: {
      PartitionWindow place{};
      std::memcpy(&place, data, sizeof place);
      return SetPartitionWindow(window, place);
    }
    case kUpdateFisEntry: {
      FisEntryUpdate update{};
      std::memcpy(&update, data, sizeof update);
      return UpdateFisEntry(window, update);
    }
    default:
      // Unknown requests are logged with ENOTTY but neither counted nor passed to Finish.
      Log(Format("ioctl 0x%08" PRIX32 " %s", request, FileName(window).c_str()), -ENOTTY);
      return -ENOTTY;
  }
}

// Returns 0 when the request is not lock, unlock, resize or FIS update, or when the faults file
// does not name it under "stock"; otherwise returns the stock error.
int FlashDevice::StockAnswer(size_t window, uint32_t request, const void* data) {
  Request kind;
  switch (request) {
    case kMemLock:
      kind = Request::kLock;
      break;
    case kMemUnlock:
      kind = Request::kUnlock;
      break;
    case kSetPartitionWindow:
      kind = Request::kResize;
      break;
    case kUpdateFisEntry:
      kind = Request::kFisEntry;
      break;
    default:
      return 0;
  }
  if (!LoadFaults().stock[static_cast<size_t>(kind)]) return 0;
  if (kind == Request::kLock || kind == Request::kUnlock) {
    EraseInfoUser range{};
    std::memcpy(&range, data, sizeof range);
    // Logged in the same form SetLock uses, so stock and served lock lines read alike.
    Log(Format("%s %s 0x%" PRIx32 " 0x%" PRIx32, kRequestNames[static_cast<size_t>(kind)],
               FileName(window).c_str(), range.start, range.length),
        -EOPNOTSUPP);
    return -EOPNOTSUPP;
  }
  Log(Format("ioctl 0x%08" PRIX32 " %s", request, FileName(window).c_str()), -ENOTTY);
  return -ENOTTY;
}

int FlashDevice::GetInfo(size_t window, MtdInfoUser* info) {
  const Faults faults = LoadFaults();
  uint64_t call = 0;
  int result = 0;
  const Fate fate = CountAndCheck(Request::kGetInfo, window, faults, &call);
  // A failed or killed call, or a "getinfo always" line, answers EIO after the call has been
  // counted.
  if (fate != Fate::kServe || faults.getinfo_always) {
    result = -EIO;
  } else {
    *info = MtdInfoUser{};
    info->type = kMtdNorFlash;
    info->flags = kMtdCapNorFlash;
    info->size = static_cast<uint32_t>(layout_.windows[window].size);
    info->erasesize =
        faults.erasesize != 0 ? faults.erasesize : static_cast<uint32_t>(layout_.erasesize);
    // NOR programs single bytes, so the write size is 1.
    info->writesize = 1;
  }
  Log("getinfo " + FileName(window), result, fate == Fate::kKill ? kKilled : nullptr);
  Finish(window, {});
  if (fate == Fate::kKill) KillCaller();
  return result;
}

int FlashDevice::Erase(size_t window, const EraseInfoUser& range) {
  const Faults faults = LoadFaults();
  uint64_t call = 0;
  const Window& place = layout_.windows[window];
  int result = 0;
  const Fate fate = CountAndCheck(Request::kErase, window, faults, &call,
                                  place.offset + range.start, range.length);
  if (fate == Fate::kFail) {
    result = -EIO;
  } else if (range.start >= place.size || range.length > place.size - range.start) {
    result = -EINVAL;
  } else if (range.length > 0) {
    const uint64_t at = place.offset + range.start;
    // A killed erase clears the first half of the range: a single block is
    // left half erased.
    const uint64_t length = fate == Fate::kKill ? range.length / 2 : range.length;
    // Alignment is checked on the flash offset and the full length, even for a killed erase. With
    // 64 KiB blocks a killed erase of 0x20000 clears one block, and a killed single-block erase
    // clears half of it.
    if (at % layout_.erasesize != 0 || range.length % layout_.erasesize != 0 ||
        RangeLocked(at, range.length)) {
      result = -EINVAL;
    } else if (!FillErased(at, length)) {
      result = -EIO;
    } else {
      boot_window_.Changed(at, length);
    }
  }
  Log(Format("erase %s 0x%" PRIx32 " 0x%" PRIx32, FileName(window).c_str(), range.start,
             range.length),
      result, fate == Fate::kKill ? kKilled : nullptr);
  PartitionCounters work;
  // Erased blocks count only when the erase was fully served; a killed erase counts none even
  // though it cleared bytes.
  work.erased_blocks = result == 0 && fate == Fate::kServe ? range.length / layout_.erasesize : 0;
  Finish(window, work);
  if (fate == Fate::kKill) {
    KillCaller();
    // A killed erase reports EIO to the caller whatever it cleared.
    return -EIO;
  }
  return result;
}

// Locks and unlocks every erase block the range touches, as NOR chips lock by block.
int FlashDevice::SetLock(size_t window, const EraseInfoUser& range, bool lock) {
  const Faults faults = LoadFaults();
  uint64_t call = 0;
  const Window& place = layout_.windows[window];
  int result = 0;
  const Fate fate = CountAndCheck(lock ? Request::kLock : Request::kUnlock, window, faults, &call);
  // Failed and killed lock requests change no block.
  if (fate != Fate::kServe) {
    result = -EIO;
  } else if (range.start >= place.size || range.length > place.size - range.start) {
    result = -EINVAL;
  } else if (range.length > 0) {
    const uint64_t at = place.offset + range.start;
    // Any block the range touches changes, e.g. start 0x8000 and length 0x10 with 64 KiB blocks
    // locks block 0.
    for (uint64_t block = at / layout_.erasesize;
         block <= (at + range.length - 1) / layout_.erasesize; ++block) {
      locked_[block] = lock;
    }
    if (!SaveLocks()) result = -EIO;
  }
  Log(Format("%s %s 0x%" PRIx32 " 0x%" PRIx32, lock ? "lock" : "unlock", FileName(window).c_str(),
             range.start, range.length),
      result, fate == Fate::kKill ? kKilled : nullptr);
  Finish(window, {});
  if (fate == Fate::kKill) KillCaller();
  return result;
}

int FlashDevice::SetPartitionWindow(size_t window, const PartitionWindow& place) {
  const Faults faults = LoadFaults();
  uint64_t call = 0;
  int result = 0;
  // place.flash_base is an absolute address; e.g. layout base 0x50000000 and flash_base 0x50040000
  // give offset 0x40000. The check below rejects a base under the layout's before offset is used.
  const uint64_t offset = uint64_t{place.flash_base} - layout_.flash_base;
  const Fate fate = CountAndCheck(Request::kResize, window, faults, &call);
  if (fate != Fate::kServe) {
    result = -EIO;
  } else if (place.flash_base < layout_.flash_base || offset % layout_.erasesize != 0 ||
             place.size == 0 || place.size % layout_.erasesize != 0 ||
             offset + place.size > flash_size_) {
    result = -EINVAL;
  } else {
    Window& target = layout_.windows[window];
    const Window before = target;
    target.offset = offset;
    target.size = place.size;
    // The new window is written to the layout file so a later reload keeps it; if writing fails,
    // the in-memory window is put back.
    if (!ReplaceFile(state_dir_ + "/layout", FormatLayout(layout_))) {
      target = before;
      result = -EIO;
    }
  }
  Log(Format("request 0x%08" PRIX32 " %s 0x%" PRIx32 " 0x%" PRIx32, kSetPartitionWindow,
             FileName(window).c_str(), place.flash_base, place.size),
      result, fate == Fate::kKill ? kKilled : nullptr);
  Finish(window, {});
  if (fate == Fate::kKill) KillCaller();
  return result;
}

// The directory lives in the window named "FIS Directory", whichever device the
// request came through. The driver works as on NOR: a record whose new bytes
// only clear bits is programmed over; otherwise the directory's erase block is
// erased and programmed again with the new record. A record that already holds
// the values costs nothing.
int FlashDevice::UpdateFisEntry(size_t window, const FisEntryUpdate& update) {
  const Faults faults = LoadFaults();
  uint64_t call = 0;
  // The name must end with a NUL inside the array; an empty name or one filling all bytes without
  // NUL gets EINVAL.
  const size_t name_length = strnlen(update.name, sizeof update.name);
  const std::string name(update.name, name_length);
  // The directory window is found by a case-insensitive match on window names.
  const auto directory = std::find_if(
      layout_.windows.begin(), layout_.windows.end(),
      [](const Window& w) { return strcasecmp(w.name.c_str(), kFisDirectoryName) == 0; });
  PartitionCounters work;
  // Stays ENOENT when no record matches before the end marker or the directory's end.
  int result = -ENOENT;
  const Fate fate = CountAndCheck(Request::kFisEntry, window, faults, &call);
  if (fate != Fate::kServe) {
    result = -EIO;
  } else if (name_length == 0 || name_length == sizeof update.name) {
    result = -EINVAL;
  } else if (directory == layout_.windows.end()) {
    result = -ENODEV;
  } else {
    // Steps through whole 256-byte records; a partial record at the window's end is not read.
    for (uint64_t at = 0; at + kFisRecordSize <= directory->size; at += kFisRecordSize) {
      unsigned char record[kFisRecordSize];
      if (!PreadFull(flash_fd_, record, sizeof record, directory->offset + at)) {
        result = -EIO;
        break;
      }
      if (FisRecordEndsDirectory(record)) break;
      if (strcasecmp(FisRecordName(record).c_str(), name.c_str()) != 0) continue;
      unsigned char updated[kFisRecordSize];
      std::memcpy(updated, record, sizeof record);
      // Only flash_base, size and data_length change; the other bytes of the record, its name
      // included, stay as they were.
      SetFisRecordFields(updated, update.flash_base, update.size, update.data_length);
      // The new record is written directly either way; the cost of programming over or erasing and
      // reprogramming is worked out afterwards.
      result = PwriteFull(flash_fd_, updated, sizeof updated, directory->offset + at) ? 0 : -EIO;
      if (result == 0) {
        work = FisRewriteWork(directory->offset + at, record, updated);
        // An erase of the directory's block leaves every record in between
        // until it is programmed again.
        const uint64_t block = (directory->offset + at) / layout_.erasesize * layout_.erasesize;
        if (work.erased_blocks > 0) {
          boot_window_.Changed(block, layout_.erasesize);
        } else if (work.programmed_bytes > 0) {
          boot_window_.Changed(directory->offset + at, kFisRecordSize);
        }
      }
      // Only the first matching record is updated.
      break;
    }
  }
  Log(Format("request 0x%08" PRIX32 " %s 0x%" PRIx32 " 0x%" PRIx32 " 0x%" PRIx32 " %s",
             kUpdateFisEntry, FileName(window).c_str(), update.flash_base, update.size,
             update.data_length, name.c_str()),
      result, fate == Fate::kKill ? kKilled : nullptr);
  // The request counts on the device it came through, the work on the directory.
  Finish(directory == layout_.windows.end()
             ? window
             : static_cast<size_t>(directory - layout_.windows.begin()),
         work);
  if (fate == Fate::kKill) KillCaller();
  return result;
}

PartitionCounters FlashDevice::FisRewriteWork(uint64_t at, const unsigned char* before,
                                              const unsigned char* after) const {
  // Three outcomes: identical records cost nothing; a record whose new bits only clear costs 256
  // programmed bytes; otherwise one erased block plus its non-0xFF bytes.
  PartitionCounters work;
  bool only_clears = true;
  bool same = true;
  for (size_t i = 0; i < kFisRecordSize; ++i) {
    same = same && before[i] == after[i];
    // E.g. old 0xF0 and new 0x30: 0xF0 & 0x30 is 0x30, only clears; old 0x30 and new 0xF0: 0x30 &
    // 0xF0 is 0x30, not 0xF0, so an erase is needed.
    only_clears = only_clears && (before[i] & after[i]) == after[i];
  }
  if (same) return work;
  if (only_clears) {
    work.programmed_bytes = kFisRecordSize;
    return work;
  }
  // The whole block, as it now is, is programmed again after the erase;
  // erased bytes need no programming.
  const uint64_t block = at - at % layout_.erasesize;
  std::vector<unsigned char> bytes(layout_.erasesize);
  work.erased_blocks = 1;
  // The block is read after the new record was written, so its bytes are counted; if the read
  // fails, one erased block is still counted with no programmed bytes.
  if (PreadFull(flash_fd_, bytes.data(), bytes.size(), block)) {
    work.programmed_bytes = static_cast<uint64_t>(
        std::count_if(bytes.begin(), bytes.end(), [](unsigned char byte) { return byte != 0xFF; }));
  }
  return work;
}

// Callers pass a length of at least 1; the last block is included, so a range ending exactly on a
// boundary does not reach the next block.
bool FlashDevice::RangeLocked(uint64_t offset, uint64_t length) const {
  for (uint64_t block = offset / layout_.erasesize;
       block <= (offset + length - 1) / layout_.erasesize; ++block) {
    if (locked_[block]) return true;
  }
  return false;
}

// The locks file lists the locked runs of erase blocks as flash offset and length.
bool FlashDevice::SaveLocks() const {
  std::string text;
  // Runs of adjacent locked blocks become one line, e.g. blocks 2 and 3 locked with 64 KiB blocks
  // give "0x20000 0x20000".
  for (size_t block = 0; block < locked_.size();) {
    if (!locked_[block]) {
      ++block;
      continue;
    }
    size_t end = block;
    while (end < locked_.size() && locked_[end]) ++end;
    text += Format("0x%" PRIx64 " 0x%" PRIx64 "\n", block * layout_.erasesize,
                   (end - block) * layout_.erasesize);
    block = end;
  }
  return ReplaceFile(state_dir_ + "/locks", text);
}

bool FlashDevice::FillErased(uint64_t offset, uint64_t length) {
  // Erased NOR reads as 0xFF; the buffer is no larger than the erase itself, so small erases
  // allocate only their length.
  const std::vector<unsigned char> erased(std::min<uint64_t>(length, kEraseChunk), 0xFF);
  while (length > 0) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(length, erased.size()));
    // On failure, earlier chunks stay erased and the rest keeps its old contents.
    if (!PwriteFull(flash_fd_, erased.data(), count, offset)) return false;
    offset += count;
    length -= count;
  }
  return true;
}

}  // namespace flashsim
