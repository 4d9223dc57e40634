// The directory of the unpacked update, taken once by the normal run and
// from then on used through its descriptor: the working directory is that
// directory, and every file of the update is opened relative to it without
// following a link. A rename of the directory or of one of its parents
// afterwards changes nothing the run reads, runs or writes.
//
// The run takes it only as root's own: reached without a symbolic link,
// owned by root and writable by neither group nor others, so that nobody
// but root can change what it holds. Its path is kept as text for log
// lines and for the programs that are told where the update lies.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "libtarn/file/unique_fd.h"

class UpdateDir {
 public:
  UpdateDir() = default;
  UpdateDir(UpdateDir&&) = default;
  UpdateDir& operator=(UpdateDir&&) = default;

  // Takes path, absolute or relative to the current directory, as root's
  // own directory (see above) and makes it the working directory. False,
  // with *why in words and errno set, when a component is a symbolic link
  // or no directory (ELOOP, ENOTDIR, ENOENT, ...) or when the directory is
  // not root's own (EPERM); nothing is changed then.
  [[nodiscard]] static bool Take(std::string_view path, UpdateDir* out, std::string* why);

  // Opens path as a directory whoever owns it, without following a link on
  // the way: for tools that read a package as their own user. The working
  // directory stays as it is.
  [[nodiscard]] static bool Open(std::string_view path, UpdateDir* out, std::string* why);

  [[nodiscard]] bool valid() const { return dir_.valid(); }
  [[nodiscard]] int fd() const { return dir_.get(); }
  // The absolute path the directory had when it was taken; for log lines.
  [[nodiscard]] const std::string& path() const { return path_; }

  // Makes the directory the working directory again. 0, or -1 (errno).
  [[nodiscard]] int Enter() const;

  // Whether an entry of that name is there, of whatever kind (not followed).
  [[nodiscard]] bool Has(const char* name) const;

  // Opens name as a regular file of the directory: never through a link,
  // never blocking on a FIFO or a device. Invalid with errno ENOENT when
  // nothing is there, ELOOP for a link, EINVAL for anything else that is
  // not a regular file.
  [[nodiscard]] UniqueFd OpenRegular(const char* name, int flags = 0) const;

  // A path that reaches name through the directory's descriptor
  // ("/proc/<pid>/fd/<n>/<name>"), for calls and children that take paths.
  [[nodiscard]] std::string Reach(std::string_view name) const;

  // The path by which calls and children read the update file name: the
  // regular file opened once (OpenRegular) and kept open for the life of
  // this value. When nothing is there, a path through the directory's
  // descriptor at which stat finds nothing (Reach); when something other
  // than a regular file is there, an empty path, which nothing can open.
  [[nodiscard]] std::string FilePath(const char* name) const;

 private:
  [[nodiscard]] static bool Walk(std::string_view path, UpdateDir* out, std::string* why);

  UniqueFd dir_;
  std::string path_;
  mutable std::map<std::string, UniqueFd, std::less<>> files_;
};
