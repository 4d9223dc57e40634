#include "updpkg/flash_read.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bootimage/mtd/patch.h"
#include "bootimage/mtd/plan.h"
#include "updpkg/output.h"

namespace {

constexpr size_t kRecordSize = sizeof(FisEntry);
// A FIS directory that fills more than this before its end record is no
// directory a flash of these machines holds.
constexpr size_t kLargestDirectory = 1 << 20;
// How far before a record naming the FIS directory its directory may begin.
constexpr size_t kRecordsBefore = 64;

[[nodiscard]] bool Erased(const unsigned char* record) { return record[0] == 0xFF; }

// The records at the start of bytes up to the first erased one; ended tells
// whether one was met.
[[nodiscard]] std::vector<FisEntry> Records(const unsigned char* bytes, size_t length,
                                            bool* ended) {
  std::vector<FisEntry> records;
  *ended = false;
  for (size_t at = 0; at + kRecordSize <= length; at += kRecordSize) {
    if (Erased(bytes + at)) {
      *ended = true;
      break;
    }
    FisEntry entry;
    std::memcpy(&entry, bytes + at, kRecordSize);
    records.push_back(entry);
  }
  return records;
}

// A directory of records that places itself: the record named "FIS
// Directory" lies offset bytes from the base of "RedBoot" (the start of the
// flash, and of the image). Its record, or null.
[[nodiscard]] const FisEntry* SelfPlaced(const std::vector<FisEntry>& records, uint64_t offset) {
  uint32_t boot_base = 0;
  const FisEntry* fis = nullptr;
  for (const FisEntry& record : records) {
    const std::string name = FisEntryName(record);
    if (name == kBootPartition) {
      boot_base = record.flash_base;
    } else if (name == kFisPartition && fis == nullptr) {
      fis = &record;
    }
  }
  if (fis == nullptr || fis->flash_base < boot_base || fis->flash_base - boot_base != offset) {
    return nullptr;
  }
  return fis;
}

[[nodiscard]] uint32_t BootBase(const std::vector<FisEntry>& records) {
  for (const FisEntry& record : records) {
    if (FisEntryName(record) == kBootPartition) {
      return record.flash_base;
    }
  }
  return 0;
}

// Whether a directory that places itself begins at offset of the image.
[[nodiscard]] bool DirectoryAt(int fd, uint64_t offset, size_t span,
                               std::vector<FisEntry>* records) {
  std::vector<unsigned char> bytes(span);
  const ssize_t got = ReadFileAt(fd, bytes.data(), bytes.size(), offset);
  if (got < static_cast<ssize_t>(kRecordSize)) {
    return false;
  }
  bool ended = false;
  std::vector<FisEntry> found = Records(bytes.data(), static_cast<size_t>(got), &ended);
  if (SelfPlaced(found, offset) == nullptr) {
    return false;
  }
  *records = std::move(found);
  return true;
}

// The first directory that places itself anywhere in the image, at a record
// border: where a wrong erase-block size hid it. -1 when there is none.
[[nodiscard]] int64_t DirectoryAnywhere(int fd, uint64_t image_size) {
  constexpr size_t kChunk = 1 << 20;
  std::vector<unsigned char> chunk(kChunk);
  const size_t name_length = sizeof kFisPartition;  // with its terminator
  for (uint64_t base = 0; base < image_size; base += kChunk) {
    const ssize_t got = ReadFileAt(fd, chunk.data(), chunk.size(), base);
    if (got <= 0) {
      return -1;
    }
    for (size_t at = 0; at + kRecordSize <= static_cast<size_t>(got); at += kRecordSize) {
      if (std::memcmp(chunk.data() + at, kFisPartition, name_length) != 0) {
        continue;
      }
      const uint64_t record = base + at;
      for (size_t back = 0; back < kRecordsBefore && back * kRecordSize <= record; ++back) {
        std::vector<FisEntry> records;
        const uint64_t start = record - back * kRecordSize;
        if (DirectoryAt(fd, start, (back + 1 + kRecordsBefore) * kRecordSize, &records)) {
          return static_cast<int64_t>(start);
        }
      }
    }
  }
  return -1;
}

}  // namespace

bool FlashReader::Open(const FlashSource& source, std::string* why) {
  return source.device.empty() ? OpenImage(source, why) : OpenDevices(source, why);
}

bool FlashReader::OpenImage(const FlashSource& source, std::string* why) {
  image_ = source.image;
  erase_block_ = source.erase_block;
  UniqueFd fd(open(image_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    *why = ErrnoText("cannot read the flash image " + image_);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = image_ + " is not a flash image file";
    return false;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  bool found = false;
  for (uint64_t offset = 0; offset + kRecordSize <= size; offset += erase_block_) {
    const uint64_t span = std::min<uint64_t>({erase_block_, size - offset, kLargestDirectory});
    if (DirectoryAt(fd.get(), offset, static_cast<size_t>(span), &fis_)) {
      fis_offset_ = offset;
      found = true;
      break;
    }
  }
  if (!found) {
    const int64_t elsewhere = DirectoryAnywhere(fd.get(), size);
    if (elsewhere >= 0) {
      *why = image_ + ": the FIS directory lies at " + Hex(static_cast<uint64_t>(elsewhere)) +
             ", which is no border of erase blocks of " + Hex(erase_block_) +
             " bytes: give the flash's erase block with --erase-block";
    } else {
      *why = image_ + ": no FIS directory in the image's " + std::to_string(size) +
             " bytes: RedBoot keeps it at the end of the flash, so an image cut short (or no "
             "whole-flash image) has none";
    }
    return false;
  }
  const uint32_t boot_base = BootBase(fis_);
  const FisEntry directory = *SelfPlaced(fis_, fis_offset_);
  const uint64_t flash_end = uint64_t{directory.flash_base} + directory.size - boot_base;
  if (flash_end > size) {
    *why = image_ + ": the image is truncated: it holds " + std::to_string(size) +
           " bytes, its FIS directory describes a flash of " + std::to_string(flash_end);
    return false;
  }
  // The directory must end inside its own partition, as reading the device
  // stops at the partition's end.
  std::vector<unsigned char> bytes(std::min<size_t>(directory.size, kLargestDirectory));
  const ssize_t got = ReadFileAt(fd.get(), bytes.data(), bytes.size(), fis_offset_);
  if (got < 0) {
    *why = ErrnoText("cannot read the flash image " + image_);
    return false;
  }
  bool ended = false;
  fis_ = Records(bytes.data(), static_cast<size_t>(got), &ended);
  if (!ended) {
    *why = image_ + ": the FIS directory at " + Hex(fis_offset_) +
           " has no end record (erased record) in its partition";
    return false;
  }
  windows_.push_back({boot_base, size, fd.get()});
  files_.push_back(std::move(fd));
  return true;
}

bool FlashReader::OpenDevices(const FlashSource& source, std::string* why) {
  device_ = source.device;
  // Another partition's device would be read as a FIS directory: its bytes
  // would make a plan of nothing the updater reads.
  for (const MtdDeviceRow& row : kMtdDeviceTable) {
    struct stat given;
    struct stat directory;
    if (row.name == nullptr || strcasecmp(row.name, kFisPartition) != 0 ||
        stat(row.device, &directory) != 0 || stat(device_.c_str(), &given) != 0) {
      continue;
    }
    const bool same_node = given.st_dev == directory.st_dev && given.st_ino == directory.st_ino;
    const bool same_device =
        S_ISCHR(given.st_mode) && S_ISCHR(directory.st_mode) && given.st_rdev == directory.st_rdev;
    if (!same_node && !same_device) {
      *why = device_ + " is not the FIS directory's device (" + row.device + ")";
      return false;
    }
  }
  UniqueFd fd(open(device_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *why = ErrnoText("cannot open the FIS directory's device " + device_);
    return false;
  }
  MtdInfoUser info;
  if (TARNMTDGetDeviceInfo(device_.c_str(), &info, sizeof info) != 0) {
    *why = ErrnoText("cannot get the MTD device information of " + device_);
    return false;
  }
  erase_block_ = info.erasesize;
  // Read as the flash stage reads it: record by record up to the first
  // erased one.
  for (uint64_t offset = 0;; offset += kRecordSize) {
    unsigned char record[kRecordSize];
    const ssize_t got = ReadFileAt(fd.get(), record, sizeof record, offset);
    if (got < 0) {
      *why = ErrnoText("cannot read the FIS directory from " + device_);
      return false;
    }
    if (got < static_cast<ssize_t>(sizeof record) || offset >= kLargestDirectory) {
      *why = "the FIS directory on " + device_ +
             " has no end record (erased record) before the end of the partition";
      return false;
    }
    if (Erased(record)) {
      break;
    }
    FisEntry entry;
    std::memcpy(&entry, record, sizeof entry);
    fis_.push_back(entry);
  }
  // Each partition is read through its own device, the FIS directory's
  // through the one given.
  for (const FisEntry& entry : fis_) {
    const std::string name = FisEntryName(entry);
    const char* path = nullptr;
    for (const MtdDeviceRow& row : kMtdDeviceTable) {
      if (row.name != nullptr && strcasecmp(row.name, name.c_str()) == 0) {
        path = strcasecmp(row.name, kFisPartition) == 0 ? device_.c_str() : row.device;
      }
    }
    if (path == nullptr) {
      continue;
    }
    UniqueFd partition(open(path, O_RDONLY | O_CLOEXEC));
    if (!partition.valid()) {
      *why = ErrnoText("cannot open " + std::string(path) + ", the device of partition " + name);
      return false;
    }
    windows_.push_back({entry.flash_base, entry.size, partition.get()});
    files_.push_back(std::move(partition));
  }
  return true;
}

ssize_t FlashReader::Read(unsigned char* buffer, size_t length, uint64_t address) const {
  size_t done = 0;
  while (done < length) {
    const uint64_t at = address + done;
    auto window = std::find_if(windows_.begin(), windows_.end(), [at](const Window& w) {
      return at >= w.address && at < w.address + w.size;
    });
    if (window == windows_.end()) {
      break;
    }
    const size_t piece =
        static_cast<size_t>(std::min<uint64_t>(length - done, window->address + window->size - at));
    const ssize_t got = ReadFileAt(window->fd, buffer + done, piece, at - window->address);
    if (got < 0) {
      return -1;
    }
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < piece) {
      break;
    }
  }
  if (done == 0 && length > 0) {
    errno = ENXIO;
    return -1;
  }
  return static_cast<ssize_t>(done);
}
