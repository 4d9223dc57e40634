/*
 * Walks path one component at a time from "/" or ".", opening each non-empty component other than
 * "." relative to the descriptor before it. The walk stops as soon as an open leaves the
 * descriptor invalid.
 */
#include "libtarn/file/open_dir.h"

#include <fcntl.h>

#include <string>

UniqueFd OpenDirectoryNoFollow(std::string_view path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd dir(open(!path.empty() && path.front() == '/' ? "/" : ".", kFlags));
  for (std::string_view rest = path; dir.valid() && !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (!part.empty() && part != ".") {
      dir.reset(openat(dir.get(), part.c_str(), kFlags));
    }
  }
  return dir;
}
