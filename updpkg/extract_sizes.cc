/*
 * Measures how much room each of four package parts in dir takes once unpacked, in KiB rounded up,
 * for the sizes "VERSION" lists. The "packages" part is summed over its regular files by
 * PackageTreeBytes. Each other part goes through XzUnpackedSize. A part absent from dir keeps
 * present false and kib 0. The first part that cannot be measured stops the whole computation, and
 * sizes is written only when every present part was measured.
 */
#include "updpkg/extract_sizes.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "libtarn/file/fixed_paths.h"
#include "updpkg/host_tools.h"
#include "updpkg/output.h"

namespace {

// Rounds up to whole KiB: 0 bytes give 0, 1 and 1024 give 1, 1025 gives 2.
[[nodiscard]] int64_t KiB(uint64_t bytes) { return static_cast<int64_t>((bytes + 1023) / 1024); }

// Uses lstat, so a symbolic link at a part's name counts as present even when its target is gone,
// and measuring it then decides.
[[nodiscard]] bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool PackageTreeBytes(const std::string& dir, uint64_t* bytes, std::string* why) {
  std::error_code error;
  uint64_t total = 0;
  std::filesystem::recursive_directory_iterator walk(dir, error);
  // Advancing with an error code ends the walk on an unreadable directory instead of throwing; the
  // check after the loop reports it.
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    struct stat st;
    // Uses lstat, not stat, so a link counts as a link and only regular files add bytes; a link to
    // a large file outside the tree adds nothing.
    if (lstat(walk->path().c_str(), &st) != 0) {
      *why = ErrnoText("cannot read " + walk->path().string());
      return false;
    }
    if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  if (error) {
    *why = "cannot read " + dir + ": " + error.message();
    return false;
  }
  *bytes = total;
  return true;
}

bool ComputeExtractSizes(const std::string& dir, std::vector<ExtractSize>* sizes,
                         std::string* why) {
  std::vector<ExtractSize> found = {
      {"extractsize", kSystemArchive},
      {"packageextractsize", kPackagesPayload},
      {"indexdbextractsize", kIndexDbPayload},
      {"tarnhdpackimgextractsize", kHdPackPayload},
  };
  for (ExtractSize& size : found) {
    const std::string path = dir + "/" + size.part;
    if (!Exists(path)) {
      continue;
    }
    uint64_t bytes = 0;
    // Compares text, not pointers, because part is a const char* that need not share storage with
    // kPackagesPayload.
    const bool measured = std::string(size.part) == kPackagesPayload
                              ? PackageTreeBytes(path, &bytes, why)
                              : XzUnpackedSize(path, &bytes, why);
    if (!measured) {
      return false;
    }
    size.present = true;
    size.kib = KiB(bytes);
  }
  *sizes = std::move(found);
  return true;
}
