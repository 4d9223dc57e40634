/*
 * Tracks, request by request, whether the bootloader could load a complete image from each watched
 * FIS entry, and keeps the tally in the window file. Start takes the current images as old and
 * writes the first tally. The simulator then reports flash changes to Changed and each request's
 * end, with its chip time, to Account. Each evaluation re-reads the FIS directory from flash and
 * stores the ranges it read in reads_, so Changed can ignore writes elsewhere.
 */
#include "tests/appliance/flashsim/boot_window.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/appliance/flashsim/fis_record.h"

namespace flashsim {
namespace {

bool ReadWhole(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[65536];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, got);
  close(fd);
  // True only when read stopped at end of file; a read error leaves got negative.
  return got == 0;
}

bool ReadFlash(int fd, uint64_t at, size_t length, std::string* bytes) {
  bytes->resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t got =
        pread(fd, bytes->data() + done, length - done, static_cast<off_t>(at + done));
    // Short reads are continued; a read at or past the end of flash.img returns 0 and fails the
    // whole read.
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bool BootWindow::Start(const std::string& state_dir, int flash_fd, const Layout& layout,
                       std::string* error) {
  // All state is reset so that a restart begins a fresh tally.
  watched_.clear();
  reads_.clear();
  tally_ = {};
  bootable_ = true;
  touched_ = in_interval_ = false;
  current_ns_ = 0;
  window_path_ = state_dir + "/window";
  flash_fd_ = flash_fd;
  std::string text;
  if (!ReadWhole(state_dir + "/boot", &text)) {
    // Without a boot file nothing is watched, and any window file left from an earlier run is
    // removed.
    unlink(window_path_.c_str());
    return true;
  }
  std::vector<BootImage> images;
  if (!ParseBootImages(text, &images, error)) return false;
  const auto directory = std::find_if(
      layout.windows.begin(), layout.windows.end(),
      [](const Window& w) { return strcasecmp(w.name.c_str(), kFisDirectoryName) == 0; });
  if (directory == layout.windows.end()) {
    *error = "boot: the layout has no FIS Directory window";
    return false;
  }
  struct stat flash {};
  if (fstat(flash_fd, &flash) != 0) {
    *error = std::string("boot: flash.img: ") + std::strerror(errno);
    return false;
  }
  flash_size_ = static_cast<uint64_t>(flash.st_size);
  flash_base_ = layout.flash_base;
  directory_at_ = directory->offset;
  directory_size_ = directory->size;
  for (const BootImage& image : images) {
    Watched watched;
    watched.name = image.entry;
    if (!ReadWhole(state_dir + "/" + image.file, &watched.new_image)) {
      *error = "boot: " + image.file + ": " + std::strerror(errno);
      return false;
    }
    // The old image is what the entry points at before any request; it is nullopt when it cannot
    // be loaded.
    watched.old_image = Loaded(image.entry, nullptr);
    watched_.push_back(std::move(watched));
  }
  Evaluate();
  return Save();
}

std::optional<std::string> BootWindow::Loaded(const std::string& name,
                                              std::vector<Range>* reads) const {
  // Records are scanned in order up to the end of the directory window or the first record that
  // ends the directory; the name match ignores case.
  for (uint64_t at = 0; at + kFisRecordSize <= directory_size_; at += kFisRecordSize) {
    unsigned char record[kFisRecordSize];
    std::string bytes;
    if (!ReadFlash(flash_fd_, directory_at_ + at, sizeof record, &bytes)) return std::nullopt;
    std::memcpy(record, bytes.data(), sizeof record);
    if (FisRecordEndsDirectory(record)) return std::nullopt;
    if (strcasecmp(FisRecordName(record).c_str(), name.c_str()) != 0) continue;
    // The record range and the image range enter reads before the bounds check, so a change to
    // either still triggers a new evaluation.
    if (reads != nullptr) reads->push_back({directory_at_ + at, kFisRecordSize});
    const FisRecord fis = DecodeFisRecord(record);
    if (fis.flash_base < flash_base_) return std::nullopt;
    const uint64_t start = fis.flash_base - flash_base_;
    if (reads != nullptr) reads->push_back({start, fis.data_length});
    if (start > flash_size_ || fis.data_length > flash_size_ - start) return std::nullopt;
    std::string image;
    if (!ReadFlash(flash_fd_, start, fis.data_length, &image)) return std::nullopt;
    return image;
  }
  return std::nullopt;
}

void BootWindow::Evaluate() {
  reads_.clear();
  bootable_ = true;
  for (Watched& watched : watched_) {
    const std::optional<std::string> loaded = Loaded(watched.name, &reads_);
    // Old is tested first, so when the old and new images are identical the state is "old".
    if (loaded && loaded == watched.old_image) {
      watched.state = "old";
    } else if (loaded && *loaded == watched.new_image) {
      watched.state = "new";
    } else {
      watched.state = "none";
      bootable_ = false;
    }
  }
}

void BootWindow::Changed(uint64_t at, uint64_t length) {
  if (watched_.empty() || length == 0) return;
  // Bytes the bootloader does not read change nothing it would find.
  const bool read = std::any_of(reads_.begin(), reads_.end(), [&](const Range& range) {
    return at < range.at + range.length && range.at < at + length;
  });
  if (!read) return;
  // Counts the request as unbootable even when the image is whole again by its end.
  touched_ = true;
  Evaluate();
}

void BootWindow::Account(uint64_t ns) {
  if (watched_.empty()) return;
  const bool unbootable = touched_ || !bootable_;
  const bool was_in_interval = in_interval_;
  touched_ = false;
  if (unbootable) {
    // Consecutive unbootable requests form one interval, and longest_ns keeps the longest such run
    // of chip time.
    if (!in_interval_) ++tally_.intervals;
    in_interval_ = true;
    current_ns_ += ns;
    tally_.unbootable_ns += ns;
    tally_.longest_ns = std::max(tally_.longest_ns, current_ns_);
  } else {
    in_interval_ = false;
    current_ns_ = 0;
  }
  // The file is rewritten during an interval and once more on the request that ends it, but not on
  // other bootable requests.
  if (unbootable || was_in_interval) Save();
}

bool BootWindow::Save() const {
  BootWindowTally tally = tally_;
  for (const Watched& watched : watched_) tally.entries.emplace_back(watched.name, watched.state);
  const std::string text = FormatBootWindow(tally);
  // Writing a temporary file and renaming it means a reader sees either the old whole text or the
  // new one.
  const std::string temporary = window_path_ + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written && rename(temporary.c_str(), window_path_.c_str()) == 0;
}

}  // namespace flashsim
