/*
 * Turns a directory or a tar archive (plain, gzip or xz) into an xz-compressed tar at target. A
 * directory is packed by tar with a fixed order, root ownership and times clamped to the archive
 * time. A gzip source is unpacked by Gunzip and a plain tar is copied, both to "target.tar". xz
 * then compresses that file into "target.tar.xz", which is made 0644 and renamed onto target. An
 * xz source is only tested and copied. ArchiveTime supplies the clamp time from SOURCE_DATE_EPOCH.
 */
#include "updpkg/system_archive.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libtarn/file/unique_fd.h"
#include "updpkg/file_copy.h"
#include "updpkg/host_tools.h"
#include "updpkg/output.h"

namespace {

// Standard tar layout: 512-byte blocks, with the "ustar" magic at offset 257 of a header.
constexpr size_t kTarBlock = 512;
constexpr size_t kTarMagicAt = 257;
constexpr unsigned char kGzipMagic[] = {0x1F, 0x8B};
// xz's blocks: each compressed on its own core; fixed so that the bytes
// do not depend on how many there are.
constexpr char kXzBlockSize[] = "--block-size=8MiB";

// Every core of the build host; "+1" keeps xz's multi-threaded format (and
// so the same bytes) on a host with one.
[[nodiscard]] std::string XzThreads() {
  // Counts the CPUs this process may run on, falling back to 1 if sched_getaffinity fails. For
  // example, 8 gives "--threads=8" and 1 gives "--threads=+1".
  cpu_set_t set;
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return "--threads=" + (cores > 1 ? std::to_string(cores) : std::string("+1"));
}

// Lets GzPtr call gzclose on every return path of Gunzip.
struct GzCloser {
  void operator()(gzFile file) const { gzclose(file); }
};
using GzPtr = std::unique_ptr<gzFile_s, GzCloser>;

// Whether a tar header block (POSIX or GNU) begins block.
[[nodiscard]] bool IsTarHeader(const unsigned char* block, size_t length) {
  // A block shorter than 262 bytes never counts as a tar header.
  return length >= kTarMagicAt + 5 && std::memcmp(block + kTarMagicAt, "ustar", 5) == 0;
}

// Unpacks the gzip file source into target (created anew). False with why.
[[nodiscard]] bool Gunzip(const std::string& source, const std::string& target, std::string* why) {
  // The descriptor is released to the gz stream only after gzdopen succeeds; until then UniqueFd
  // closes it on failure.
  UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    *why = ErrnoText("cannot read " + source);
    return false;
  }
  GzPtr gz(gzdopen(in.get(), "rb"));
  if (gz == nullptr) {
    *why = ErrnoText("cannot read " + source);
    return false;
  }
  (void)in.release();  // the stream owns it now
  // O_EXCL and O_NOFOLLOW make this fail if target already exists, including as a symlink. The
  // file is created with mode 0600.
  UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) {
    *why = ErrnoText("cannot create " + target);
    return false;
  }
  std::vector<unsigned char> buffer(1 << 16);
  bool first = true;
  for (;;) {
    const int got = gzread(gz.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
    if (got < 0) {
      int code = 0;
      const char* message = gzerror(gz.get(), &code);
      *why = source + ": damaged gzip data (" + (message != nullptr ? message : "") + ")";
      return false;
    }
    if (got == 0) {
      break;
    }
    // Only the first chunk read is checked for a tar header; later chunks are written as they
    // come.
    if (first && !IsTarHeader(buffer.data(), static_cast<size_t>(got))) {
      *why = source + " holds no tar archive";
      return false;
    }
    first = false;
    // A short write counts as a failure, like an error.
    if (write(out.get(), buffer.data(), static_cast<size_t>(got)) != got) {
      *why = ErrnoText("cannot write " + target);
      return false;
    }
  }
  // A gzip stream that unpacks to nothing is reported as holding no tar archive.
  if (first) {
    *why = source + " holds no tar archive";
    return false;
  }
  return true;
}

// What a file source is, by its first bytes.
enum class Kind { kXz, kGzip, kTar, kOther };

// Sorts a file by its first bytes in a fixed order: xz by IsXzFile (whose reason is discarded),
// then the gzip magic, then a tar header. A file shorter than 512 bytes is matched on what was
// read.
[[nodiscard]] bool KindOf(const std::string& path, Kind* kind, std::string* why) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *why = ErrnoText("cannot read " + path);
    return false;
  }
  unsigned char start[kTarBlock] = {};
  const ssize_t got = pread(fd.get(), start, sizeof start, 0);
  if (got < 0) {
    *why = ErrnoText("cannot read " + path);
    return false;
  }
  std::string not_xz;
  if (IsXzFile(path, &not_xz)) {
    *kind = Kind::kXz;
  } else if (got >= 2 && std::memcmp(start, kGzipMagic, sizeof kGzipMagic) == 0) {
    *kind = Kind::kGzip;
  } else if (IsTarHeader(start, static_cast<size_t>(got))) {
    *kind = Kind::kTar;
  } else {
    *kind = Kind::kOther;
  }
  return true;
}

}  // namespace

bool ArchiveTime(time_t* time, std::string* why) {
  // Returns kDefaultArchiveTime when the variable is unset.
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr) {
    *time = kDefaultArchiveTime;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  const long long seconds = std::strtoll(text, &end, 10);
  // Rejects overflow (errno), text without digits, trailing characters and negative values. For
  // example, "1700000000" passes, while "12abc" and "-5" fail.
  if (errno != 0 || end == text || *end != '\0' || seconds < 0) {
    *why = std::string("SOURCE_DATE_EPOCH [") + text + "] is no number of seconds since 1970";
    return false;
  }
  *time = static_cast<time_t>(seconds);
  return true;
}

bool MakeSystemArchive(const std::string& source, const std::string& target, time_t time,
                       std::string* why) {
  struct stat st;
  // stat follows symlinks, so a link to a directory is packed as that directory.
  if (stat(source.c_str(), &st) != 0) {
    *why = ErrnoText("cannot read the system " + source);
    return false;
  }
  // xz is checked first because every path below runs it, the xz-source test included.
  if (!ToolPresent(kXzProgram, why)) {
    return false;
  }
  // The tar archive is made beside the target, and xz replaces it by
  // "<name>.xz".
  const std::string tar = target + ".tar";
  // xz -z replaces "target.tar" with "target.tar.xz", which is the file renamed onto target at the
  // end.
  const std::string packed = tar + ".xz";
  if (S_ISDIR(st.st_mode)) {
    // Sorted names, GNU format, uid and gid 0 without names, and mtimes clamped to time make the
    // output independent of the build host.
    if (!RunTool({kTarProgram, "--sort=name", "--format=gnu", "--owner=0", "--group=0",
                  "--numeric-owner", "--mtime=@" + std::to_string(time), "--clamp-mtime", "-C",
                  source, "-cf", tar, "."},
                 why)) {
      return false;
    }
  } else {
    if (!S_ISREG(st.st_mode)) {
      *why = source + " is neither a directory nor a regular file";
      return false;
    }
    Kind kind = Kind::kOther;
    if (!KindOf(source, &kind, why)) {
      return false;
    }
    switch (kind) {
      case Kind::kXz:
        // An xz source is only tested and copied, not recompressed, and the function returns here.
        return RunTool({kXzProgram, "-t", "-q", "--", source}, why) &&
               CopyFileTo(source, target, 0644, why);
      case Kind::kGzip:
        // A partly written "target.tar" is removed when unpacking fails.
        if (!Gunzip(source, tar, why)) {
          (void)unlink(tar.c_str());
          return false;
        }
        break;
      case Kind::kTar:
        if (!CopyFileTo(source, tar, 0600, why)) {
          return false;
        }
        break;
      case Kind::kOther:
        *why = source + " is no tar archive (plain, gzip or xz) and no directory";
        return false;
    }
  }
  // When xz fails, both the tar and any partial ".xz" are removed.
  if (!RunTool({kXzProgram, "-z", "-q", XzThreads(), kXzBlockSize, "--", tar}, why)) {
    (void)unlink(tar.c_str());
    (void)unlink(packed.c_str());
    return false;
  }
  // Permissions are set before the rename, so target appears only once it is complete and 0644.
  if (chmod(packed.c_str(), 0644) != 0 || rename(packed.c_str(), target.c_str()) != 0) {
    *why = ErrnoText("cannot write " + target);
    (void)unlink(packed.c_str());
    return false;
  }
  return true;
}
