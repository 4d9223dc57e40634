// For tests that run the flash simulator: lay out a state directory, run
// flashsim on a mount point and stop it again. Link the `flashsim_harness`
// target to get FLASHSIM_BINARY and the simulator built first.
//
//   flashsim::Layout layout = {0x10000, 0, {{0, 0x0, 0x20000, "RedBoot"}, ...}};
//   flashsim::WriteState(state_dir, 0x100000, layout);
//   flashsim::WriteFisDirectory(state_dir, layout, flashsim::FisRecordsOf(layout));
//   flashsim::Simulator simulator;
//   simulator.Start(state_dir, mountpoint);   // mountpoint/mtd0 ... are served
//   ...
//   simulator.Stop();                         // also done by the destructor
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/appliance/flashsim/fis_record.h"
#include "tests/appliance/flashsim/layout_file.h"

#ifndef FLASHSIM_BINARY
#error "link the flashsim_harness target"
#endif

namespace flashsim {

namespace harness_detail {

inline std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

inline void SleepMilliseconds(long milliseconds) {
  const struct timespec pause = {0, milliseconds * 1000000L};
  nanosleep(&pause, nullptr);
}

inline bool IsFuseMount(const std::string& path) {
  constexpr long kFuseMagic = 0x65735546;
  struct statfs info {};
  return statfs(path.c_str(), &info) == 0 && info.f_type == kFuseMagic;
}

// Whether /proc/self/mounts lists a FUSE file system at path (as given, canonical).
inline bool IsListedFuseMount(const std::string& path) {
  const int fd = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(fd);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    TakeWord(&line);
    const std::string_view target = TakeWord(&line);
    if (target == path && TakeWord(&line).substr(0, 4) == "fuse") return true;
  }
  return false;
}

}  // namespace harness_detail

// Why the simulator cannot run on this machine, or "" when it can.
inline std::string FuseUnavailableReason() {
  if (geteuid() != 0) return "the simulator mounts and must run as root";
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return harness_detail::Errno("/dev/fuse");
  close(fd);
  return "";
}

// Writes bytes into STATE_DIR/flash.img at offset. Returns "" or the error.
inline std::string WriteFlash(const std::string& state_dir, uint64_t offset,
                              const std::string& bytes) {
  const std::string path = state_dir + "/flash.img";
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return harness_detail::Errno(path);
  const bool written = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(bytes.size());
  close(fd);
  return written ? "" : harness_detail::Errno(path);
}

// Reads length bytes of STATE_DIR/flash.img at offset; fewer past its end.
inline std::string ReadFlash(const std::string& state_dir, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  const int fd = open((state_dir + "/flash.img").c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? 0 : pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  if (fd >= 0) close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

// Reads a whole text file of the state directory ("layout", "ops.log", ...);
// "" when it is missing.
inline std::string ReadStateFile(const std::string& state_dir, const std::string& name) {
  std::string text;
  const int fd = open((state_dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(fd);
  return text;
}

// Writes STATE_DIR/flash.img (flash_size bytes, all erased) and STATE_DIR/layout,
// and removes what an earlier run left. Returns "" or the error.
inline std::string WriteState(const std::string& state_dir, uint64_t flash_size,
                              const Layout& layout) {
  for (const char* name : {"faults", "locks", "ops.log", "progress", "progress.history", "timing",
                           "counters", "boot", "window"}) {
    unlink((state_dir + "/" + name).c_str());
  }
  const std::string image = state_dir + "/flash.img";
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return harness_detail::Errno(image);
  const std::string erased(64 * 1024, '\xFF');
  bool written = true;
  for (uint64_t at = 0; written && at < flash_size; at += erased.size()) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(erased.size(), flash_size - at));
    written = write(fd, erased.data(), count) == static_cast<ssize_t>(count);
  }
  close(fd);
  if (!written) return harness_detail::Errno(image);

  const std::string path = state_dir + "/layout";
  const std::string text = FormatLayout(layout);
  const int layout_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (layout_fd < 0) return harness_detail::Errno(path);
  written = write(layout_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(layout_fd);
  return written ? "" : harness_detail::Errno(path);
}

// Reads STATE_DIR/layout as the simulator left it. Returns "" or the error.
inline std::string ReadLayout(const std::string& state_dir, Layout* layout) {
  std::string error;
  return ParseLayout(ReadStateFile(state_dir, "layout"), layout, &error) ? "" : error;
}

// One FIS record per window, in layout order: its flash address and size, with
// the whole window as data length.
inline std::vector<FisRecord> FisRecordsOf(const Layout& layout) {
  std::vector<FisRecord> records;
  for (const Window& window : layout.windows) {
    records.push_back({window.name, static_cast<uint32_t>(layout.flash_base + window.offset),
                       static_cast<uint32_t>(window.size), static_cast<uint32_t>(window.size)});
  }
  return records;
}

inline const Window* FindFisDirectoryWindow(const Layout& layout) {
  for (const Window& window : layout.windows) {
    if (strcasecmp(window.name.c_str(), kFisDirectoryName) == 0) return &window;
  }
  return nullptr;
}

// Writes records into the "FIS Directory" window of the flash, the rest of the
// window erased. Returns "" or the error.
inline std::string WriteFisDirectory(const std::string& state_dir, const Layout& layout,
                                     const std::vector<FisRecord>& records) {
  const Window* directory = FindFisDirectoryWindow(layout);
  if (directory == nullptr) return "the layout has no FIS Directory window";
  if (records.size() * kFisRecordSize > directory->size) return "too many FIS records";
  std::string bytes(directory->size, '\xFF');
  for (size_t i = 0; i < records.size(); ++i) {
    EncodeFisRecord(records[i], reinterpret_cast<unsigned char*>(&bytes[i * kFisRecordSize]));
  }
  return WriteFlash(state_dir, directory->offset, bytes);
}

// The records of the FIS directory now in the flash, up to the first erased one.
inline std::vector<FisRecord> ReadFisDirectory(const std::string& state_dir) {
  std::vector<FisRecord> records;
  Layout layout;
  if (!ReadLayout(state_dir, &layout).empty()) return records;
  const Window* directory = FindFisDirectoryWindow(layout);
  if (directory == nullptr) return records;
  const std::string bytes = ReadFlash(state_dir, directory->offset, directory->size);
  for (size_t at = 0; at + kFisRecordSize <= bytes.size(); at += kFisRecordSize) {
    const auto* record = reinterpret_cast<const unsigned char*>(&bytes[at]);
    if (FisRecordEndsDirectory(record)) break;
    records.push_back(DecodeFisRecord(record));
  }
  return records;
}

// A running flashsim process. It is ended with SIGTERM (it unmounts itself on
// the way out), also when the process that started it dies.
class Simulator {
 public:
  Simulator() = default;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator() { Stop(); }

  // Starts the simulator and waits (10 s at most) until mountpoint, an existing
  // directory, serves the files. Returns "" or the error.
  std::string Start(const std::string& state_dir, const std::string& mountpoint,
                    const std::string& binary = FLASHSIM_BINARY) {
    if (pid_ > 0) return "the simulator is already running";
    if (harness_detail::IsFuseMount(mountpoint)) return mountpoint + " is already mounted";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return harness_detail::Errno("fork");
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      execl(binary.c_str(), "flashsim", state_dir.c_str(), mountpoint.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    pid_ = pid;
    char canonical[PATH_MAX];
    mountpoint_ = realpath(mountpoint.c_str(), canonical) != nullptr ? canonical : mountpoint;
    for (int waited = 0; waited < 10000; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "flashsim ended before serving, wait status " + std::to_string(status);
      }
      if (harness_detail::IsFuseMount(mountpoint)) return "";
      harness_detail::SleepMilliseconds(10);
    }
    Stop();
    return "flashsim did not mount " + mountpoint + " within 10 s";
  }

  // Ends the simulator and waits for it; nothing to do when it does not run.
  // Returns "" or the error.
  std::string Stop() {
    if (pid_ <= 0) return "";
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; ended == 0 && waited < 10000; waited += 10) {
      ended = waitpid(pid_, &status, WNOHANG);
      if (ended == 0) harness_detail::SleepMilliseconds(10);
    }
    std::string error;
    if (ended == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      error = "flashsim did not stop on SIGTERM";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error = "flashsim ended with wait status " + std::to_string(status);
    }
    pid_ = -1;
    if (harness_detail::IsListedFuseMount(mountpoint_)) {
      umount2(mountpoint_.c_str(), MNT_DETACH);
      if (error.empty()) error = "flashsim left " + mountpoint_ + " mounted";
    }
    return error;
  }

  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::string mountpoint_;
};

}  // namespace flashsim
