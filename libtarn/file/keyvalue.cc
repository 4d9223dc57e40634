#include "libtarn/file/keyvalue.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "libtarn/error/error.h"
#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/stdio_stream.h"

namespace {

constexpr const char kGetModule[] = "file_get_key_value";
constexpr const char kSetModule[] = "file_set_key_value";
constexpr const char kMatchModule[] = "file_line_key_match";
constexpr const char kCheckModule[] = "file_check_key_value";
constexpr const char kTrimModule[] = "string_trim_space";

constexpr const char kDefaultFormat[] = "%s=%s\n";
constexpr std::string_view kBlanks = " \t\r\n";
// A file this program writes anew: others may read it, never write it.
constexpr mode_t kNewFileMode = 0644;

// Removes a temporary file unless it has been renamed into place.
class TempName {
 public:
  explicit TempName(std::string name) : name_(std::move(name)) {}
  ~TempName() {
    if (!name_.empty()) {
      (void)unlink(name_.c_str());
    }
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  void keep() { name_.clear(); }

 private:
  std::string name_;
};

[[nodiscard]] std::string_view trim(std::string_view text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  size_t last = text.find_last_not_of(kBlanks);
  text = text.substr(first, last - first + 1);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

// One line of a key-value file taken apart without changing it.
struct KeyLine {
  bool comment = false;
  std::string_view key;                    // trimmed and unquoted
  size_t equals = std::string_view::npos;  // the '=' that ends the key
  std::string_view rest;                   // raw text after that '='

  [[nodiscard]] bool matches(std::string_view wanted) const { return !comment && key == wanted; }

  // "key=" (nothing after the '=' but the line feed) and "key" have no value.
  [[nodiscard]] bool has_value() const {
    if (equals == std::string_view::npos) {
      return false;
    }
    std::string_view text = rest;
    if (!text.empty() && text.back() == '\n') {
      text.remove_suffix(1);
    }
    return !text.empty();
  }
};

[[nodiscard]] KeyLine split_line(std::string_view line) {
  KeyLine parts;
  // A NUL ends the line's text, as it ends the value handed to the caller.
  line = line.substr(0, line.find('\0'));
  if (!line.empty() && (line.front() == ';' || line.front() == '#')) {
    parts.comment = true;
    return parts;
  }
  // A line that starts with '=' takes its first non-empty piece as the key.
  size_t start = line.find_first_not_of('=');
  if (start == std::string_view::npos) {
    start = line.size();
  }
  parts.equals = line.find('=', start);
  if (parts.equals == std::string_view::npos) {
    parts.key = trim(line.substr(start));
  } else {
    parts.key = trim(line.substr(start, parts.equals - start));
    parts.rest = line.substr(parts.equals + 1);
  }
  return parts;
}

// The key text a rewritten line keeps: what stood before its '=', as it stood.
// A line without '=' keeps its text without the line feed, so that the
// rewritten line still reads back as the key.
[[nodiscard]] std::string kept_key_text(std::string_view line, const KeyLine& parts) {
  if (parts.equals != std::string_view::npos) {
    return std::string(line.substr(0, parts.equals));
  }
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  return std::string(line);
}

[[nodiscard]] bool write_pair(FILE* out, const char* format, const char* key, const char* value) {
  return std::fprintf(out, format, key, value) >= 0;
}

// Writes a key-value file on fd, which it takes over: write_lines fills it
// (recording its own failure), then it is flushed and synced, given the
// owner, group and permission bits of keep when there is one, and closed.
// 1, or -1 with the error recorded.
[[nodiscard]] int write_file(int fd, const std::function<bool(FILE*)>& write_lines,
                             const struct stat* keep) {
  FILE* raw = fdopen(fd, "w");
  if (raw == nullptr) {
    (void)close(fd);
    ERROR_SET(ERR_OPEN, kSetModule);
    return -1;
  }
  FilePtr out(raw);
  if (!write_lines(out.get())) {
    return -1;
  }
  // Owner before mode: a change of owner may clear the set-id bits.
  if (std::fflush(out.get()) != 0 || fsync(fd) != 0 ||
      (keep != nullptr &&
       (fchown(fd, keep->st_uid, keep->st_gid) != 0 || fchmod(fd, keep->st_mode & 07777) != 0))) {
    ERROR_SET(ERR_WRITE, kSetModule);
    return -1;
  }
  if (std::fclose(out.release()) != 0) {
    ERROR_SET(ERR_WRITE, kSetModule);
    return -1;
  }
  return 1;
}

// The target does not exist yet: write it directly. O_EXCL keeps a planted
// symlink from redirecting the write; the mode is the same whatever the
// caller's umask.
[[nodiscard]] int create_directly(const char* path, const char* key, const char* value,
                                  const char* format) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
  if (fd >= 0 && fchmod(fd, kNewFileMode) != 0) {
    (void)close(fd);
    (void)unlink(path);
    fd = -1;
  }
  if (fd < 0) {
    ERROR_SET(ERR_OPEN, kSetModule);
    return -1;
  }
  return write_file(
      fd,
      [&](FILE* out) {
        if (!write_pair(out, format, key, value)) {
          ERROR_SET(ERR_WRITE, kSetModule);
          return false;
        }
        return true;
      },
      nullptr);
}

// Copies old to out with the key set; false on a read or write failure.
[[nodiscard]] bool copy_with_key(FILE* old, FILE* out, const char* key, const char* value,
                                 const char* format) {
  LineReader reader(old);
  std::string_view line;
  bool replaced = false;
  bool last_line_open = false;
  while (reader.next(&line)) {
    last_line_open = line.back() != '\n';
    KeyLine parts = split_line(line);
    if (!parts.matches(key)) {
      if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
        ERROR_SET(ERR_WRITE, kSetModule);
        return false;
      }
      continue;
    }
    if (replaced) {
      continue;
    }
    replaced = true;
    if (!write_pair(out, format, kept_key_text(line, parts).c_str(), value)) {
      ERROR_SET(ERR_WRITE, kSetModule);
      return false;
    }
  }
  if (reader.failed()) {
    ERROR_SET(ERR_WRITE, kSetModule);
    return false;
  }
  if (!replaced) {
    if ((last_line_open && std::fputc('\n', out) == EOF) || !write_pair(out, format, key, value)) {
      ERROR_SET(ERR_WRITE, kSetModule);
      return false;
    }
  }
  return true;
}

}  // namespace

int TLIBCFileLineKeyMatch(char* line, const char* key) {
  if (line == nullptr || key == nullptr || *key == '\0') {
    ERROR_SET(ERR_BAD_PARAMETER, kMatchModule);
    return 0;
  }
  KeyLine parts = split_line(line);
  if (parts.equals != std::string_view::npos) {
    line[parts.equals] = '\0';
  }
  return parts.matches(key) ? 1 : 0;
}

int TLIBCFileGetKeyValue(const char* path, const char* key, char* value, int size) {
  if (path == nullptr || key == nullptr || *key == '\0' || value == nullptr || size <= 0) {
    ERROR_SET(ERR_BAD_PARAMETER, kGetModule);
    return -1;
  }
  FilePtr file(std::fopen(path, "re"));
  if (!file) {
    ERROR_SET(ERR_OPEN, kGetModule);
    return -1;
  }
  LineReader reader(file.get());
  std::string_view line;
  while (reader.next(&line)) {
    KeyLine parts = split_line(line);
    if (!parts.matches(key)) {
      continue;
    }
    if (!parts.has_value()) {
      break;
    }
    std::string_view text = trim(parts.rest);
    if (text.size() >= static_cast<size_t>(size)) {
      ERROR_SET(ERR_BUFFER_TOO_SMALL, kGetModule);
      return -1;
    }
    text.copy(value, text.size());
    value[text.size()] = '\0';
    return static_cast<int>(text.size()) + 1;
  }
  if (reader.failed()) {
    ERROR_SET(ERR_WRITE, kGetModule);
    return -1;
  }
  ERROR_SET(ERR_KEY_ABSENT, kGetModule);
  return 0;
}

int TLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format) {
  if (path == nullptr || key == nullptr || *key == '\0' || value == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kSetModule);
    return -1;
  }
  if (format == nullptr) {
    format = kDefaultFormat;
  }
  // The rewrite replaces the name, so the old text is read from the name
  // itself: never through a link, and never waiting on a FIFO.
  int old_fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (old_fd < 0) {
    // Only a file that is not there is written from scratch; one that merely
    // cannot be read must not be truncated.
    if (errno != ENOENT) {
      ERROR_SET(ERR_OPEN, kSetModule);
      return -1;
    }
    return create_directly(path, key, value, format);
  }
  FilePtr old(fdopen(old_fd, "r"));
  if (!old) {
    (void)close(old_fd);
    ERROR_SET(ERR_OPEN, kSetModule);
    return -1;
  }
  struct stat status;
  if (fstat(old_fd, &status) != 0) {
    ERROR_SET(ERR_STAT, kSetModule);
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    ERROR_SET(ERR_OPEN, kSetModule);
    return -1;
  }
  // Someone else's file keeps neither its owner nor its mode: the new file
  // is this program's own and only it may write it.
  if (status.st_uid != geteuid()) {
    status.st_uid = geteuid();
    status.st_gid = getegid();
    status.st_mode = kNewFileMode;
  }

  std::string temp_path = std::string(path) + ".XXXXXX";
  int fd = mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) {
    ERROR_SET(ERR_OPEN, kSetModule);
    return -1;
  }
  TempName temp(temp_path);
  if (write_file(
          fd, [&](FILE* out) { return copy_with_key(old.get(), out, key, value, format); },
          &status) != 1) {
    return -1;
  }
  if (std::rename(temp_path.c_str(), path) != 0) {
    ERROR_SET(ERR_RENAME, kSetModule);
    return -1;
  }
  temp.keep();
  return 1;
}

int TLIBCFileCheckKeyValue(const char* path, const char* key, const char* word, int default_value) {
  if (path == nullptr || key == nullptr || word == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kCheckModule);
    return 0;
  }
  char value[512] = {};
  int found = TLIBCFileGetKeyValue(path, key, value, sizeof value);
  if (found < 0) {
    TLOG_ERROR_RECORD(LOG_DEBUG, kCheckModule, "TLIBCFileGetKeyValue(%s) failed", key);
    return 0;
  }
  if (found == 0) {
    return default_value;
  }
  return strcasecmp(value, word) == 0 ? 1 : 0;
}

int TLIBCConfIsYes(const char* key) {
  char value[5] = {};
  if (TLIBCFileGetKeyValue(kDefaultsConf, key, value, sizeof value) <= 0) {
    return 0;
  }
  return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int TLIBCStrTrimSpace(char* source, char* destination) {
  if (source == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kTrimModule);
    return -1;
  }
  size_t length = std::strlen(source);
  auto start = reinterpret_cast<uintptr_t>(source);
  auto target = reinterpret_cast<uintptr_t>(destination);
  // Writing from the start of the source into a later part of it would
  // overwrite text before it is read.
  if (destination != nullptr && target > start && target <= start + length) {
    ERROR_SET(ERR_BAD_PARAMETER, kTrimModule);
    return -1;
  }
  char* out = destination != nullptr ? destination : source;
  std::string_view kept = trim(std::string_view(source, length));
  if (!kept.empty()) {
    std::memmove(out, kept.data(), kept.size());
  }
  out[kept.size()] = '\0';
  return static_cast<int>(kept.size());
}

namespace {

// Banner texts are kept out of the binary's plain strings: each character is
// stored moved by its text's own offset and restored while printing.
template <size_t N>
struct ScrambledText {
  uint32_t chars[N - 1];
  uint32_t offset;
};

template <size_t N>
[[nodiscard]] consteval ScrambledText<N> scramble(const char (&text)[N], uint32_t offset) {
  ScrambledText<N> result{};
  for (size_t i = 0; i + 1 < N; ++i) {
    result.chars[i] = static_cast<unsigned char>(text[i]) + offset;
  }
  result.offset = offset;
  return result;
}

constexpr auto kBannerPrefix = scramble("Copyright (c) 2000-", 0x1D);
constexpr auto kBannerSuffix = scramble(" The Tarn team. All rights reserved.", 0x2B);
static_assert(std::size(kBannerPrefix.chars) == 19);
static_assert(std::size(kBannerSuffix.chars) == 36);

template <size_t N>
void put_scrambled(const ScrambledText<N>& text) {
  for (uint32_t stored : text.chars) {
    std::putchar(static_cast<int>(stored - text.offset));
  }
}

}  // namespace

void TLIBCPrintBanner() {
  char date[16] = {};
  std::strncpy(date, __DATE__, sizeof date - 1);
  const char* blank = std::strrchr(date, ' ');
  if (blank == nullptr) {
    return;
  }
  put_scrambled(kBannerPrefix);
  for (const char* year = blank + 1; *year != '\0'; ++year) {
    std::putchar(*year);
  }
  put_scrambled(kBannerSuffix);
  std::putchar('\n');
}
