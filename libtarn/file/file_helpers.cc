/*
 * Implements small file helpers on plain POSIX calls and stdio. The listing helpers take the
 * address of the caller's list handle, append through TLIBCSzListAppend and return the list's
 * whole item count, so items already in the list are counted too. TLIBCFileEnumDir reuses
 * TLIBCFileLineMatch as its name filter. TLIBCFileEnumSection cuts each header down with
 * TLIBCStrTrimSpace before taking its name. Most failures set the error record through ERROR_SET;
 * a few only return -1.
 */
#include "libtarn/file/file_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "libtarn/error/error.h"
#include "libtarn/error/log.h"
#include "libtarn/file/dir_ptr.h"
#include "libtarn/file/keyvalue.h"
#include "libtarn/file/stdio_stream.h"

namespace {

constexpr const char kModuleTouch[] = "file_touch";
constexpr const char kModuleSection[] = "file_enum_section";
constexpr const char kModuleDir[] = "file_enum_dir";
constexpr const char kModuleMatch[] = "file_line_match";
constexpr const char kModuleLines[] = "file_read_lines";

// Longest section header line, line feed included.
constexpr size_t kHeaderLimit = 1023;
// Largest piece of a line that TLIBCFileReadLines stores as one item.
constexpr int kLinePiece = 1024;
// Masks with this bit set are refused as bad parameters; other bits besides the two kind bits are
// ignored.
constexpr unsigned kMaskTopBit = 0x80000000u;

// Both the handle and the list it points at must exist, since appending goes through the handle.
[[nodiscard]] bool valid_list(TLIBSzList** list) { return list != nullptr && *list != nullptr; }

// A header begins with '[' and its last non-blank character is a later ']'.
[[nodiscard]] bool is_section_header(std::string_view line) {
  // The blank set includes '\n', so a line feed after ']' still counts. last > 0 keeps a lone "["
  // from closing on itself, while "[]" passes with last at 1.
  size_t last = line.find_last_not_of(" \t\n\v\f\r");
  return !line.empty() && line[0] == '[' && last != std::string_view::npos && last > 0 &&
         line[last] == ']';
}

}  // namespace

int TLIBCFileIsRegular(const char* path) {
  struct stat status {};
  // stat follows symbolic links, so a link to a regular file gives 1 and a dangling link gives 0.
  return path != nullptr && stat(path, &status) == 0 && S_ISREG(status.st_mode) ? 1 : 0;
}

int TLIBCFileTouch(const char* path) {
  if (path == nullptr) {
    TLOG(LOG_ERR, kModuleTouch, "Bad parameters");
    ERROR_SET(ERR_BAD_PARAMETER, kModuleTouch);
    return -1;
  }
  // An existing regular file, or a link to one, returns before open, so its times and content stay
  // unchanged.
  if (TLIBCFileIsRegular(path)) {
    return 0;
  }
  // Markers live in /tmp: a planted link must not make us create a file
  // elsewhere, and a planted FIFO must not block us.
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  // O_NOFOLLOW makes a symbolic link fail here, O_NONBLOCK makes a FIFO without a reader fail
  // instead of blocking, and O_WRONLY makes a directory fail. This path logs with errno but sets
  // no error record.
  if (fd < 0) {
    TLOG(LOG_ERR, kModuleTouch, "file exist: %s, errno=%m", path);
    return -1;
  }
  (void)close(fd);  // nothing was written through it
  return 0;
}

int TLIBCFileEnumSection(const char* path, TLIBSzList** list) {
  if (path == nullptr || !valid_list(list)) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleSection);
    return -1;
  }
  FilePtr file(std::fopen(path, "re"));
  if (file == nullptr) {
    ERROR_SET(ERR_OPEN, kModuleSection);
    return -1;
  }
  LineReader lines(file.get());
  std::string_view line;
  while (lines.next(&line)) {
    if (!is_section_header(line)) {
      continue;
    }
    // A header of 1024 bytes or more stops the walk with -1 and no error record; names appended
    // before it stay in the list.
    if (line.size() > kHeaderLimit) {
      return -1;
    }
    // The buffer is zeroed and one byte longer than the limit, so the copied header always ends
    // with a NUL.
    char header[kHeaderLimit + 1] = {};
    std::memcpy(header, line.data(), line.size());
    (void)TLIBCStrTrimSpace(header, nullptr);  // trims in place; fails only on null
    std::string_view trimmed(header);
    // Trimming kept the leading '[' and the last ']', so the name is what lies between them. Using
    // rfind keeps inner brackets: "[with]inner]" gives "with]inner".
    size_t open = trimmed.find('[');
    size_t close = trimmed.rfind(']');
    std::string name(trimmed.substr(open + 1, close - open - 1));
    if (TLIBCSzListAppend(list, name.c_str()) < 0) {
      return -1;
    }
  }
  return (*list)->itemCount;
}

int TLIBCFileEnumDir(const char* dir, const char* pattern, TLIBSzList** list, unsigned mask) {
  if (dir == nullptr || !valid_list(list) || (mask & kMaskTopBit) != 0) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleDir);
    return -1;
  }
  DirPtr entries(opendir(dir));
  if (entries == nullptr) {
    ERROR_SET(ERR_OPEN, kModuleDir);
    return -1;
  }
  // A mask with neither kind bit accepts both kinds, so 0 acts as FILE_ENUM_DIRECTORIES |
  // FILE_ENUM_REGULAR_FILES.
  const bool any_kind = (mask & (FILE_ENUM_DIRECTORIES | FILE_ENUM_REGULAR_FILES)) == 0;
  const bool directories = any_kind || (mask & FILE_ENUM_DIRECTORIES) != 0;
  const bool regular_files = any_kind || (mask & FILE_ENUM_REGULAR_FILES) != 0;
  while (const dirent* entry = readdir(entries.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
    struct stat status {};
    // stat judges a link by its target. A dangling link, or an entry gone since readdir, is
    // skipped.
    if (stat(path, &status) != 0) {
      continue;
    }
    bool kind_ok =
        (directories && S_ISDIR(status.st_mode)) || (regular_files && S_ISREG(status.st_mode));
    // With a pattern, names starting with ';' or '#' are also dropped by TLIBCFileLineMatch; names
    // are appended in readdir order.
    if (!kind_ok || (pattern != nullptr && TLIBCFileLineMatch(entry->d_name, pattern) != 1)) {
      continue;
    }
    // A name that could not be kept would leave a list that looks complete.
    if (TLIBCSzListAppend(list, entry->d_name) < 0) {
      return -1;
    }
  }
  return (*list)->itemCount;
}

int TLIBCFileLineMatch(const char* name, const char* pattern) {
  if (name == nullptr || pattern == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleMatch);
    return 0;
  }
  // Only the first character is checked, so " #abc" can still match.
  if (name[0] == ';' || name[0] == '#') {
    return 0;
  }
  // An empty pattern is found in every name that passed the check above.
  return std::strstr(name, pattern) != nullptr ? 1 : 0;
}

int TLIBCFileReadLines(const char* path, TLIBSzList** list) {
  if (path == nullptr || !valid_list(list)) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleLines);
    return -1;
  }
  FilePtr file(std::fopen(path, "re"));
  if (file == nullptr) {
    ERROR_SET(ERR_OPEN, kModuleLines);
    return -1;
  }
  char piece[kLinePiece];
  // fgets stores at most 1023 bytes, so a 2000-byte line becomes items of 1023 and 977 bytes, the
  // line feed going with the second.
  while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
    if (TLIBCSzListAppend(list, piece) < 0) {
      return -1;
    }
  }
  // ferror separates a read failure (a directory, for one) from the end of the file. Neither this
  // nor a failed append sets an error record.
  return std::ferror(file.get()) != 0 ? -1 : 0;
}
