#include "updpkg/package_checksum.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bootimage/checksum.h"
#include "libtarn/file/dir_ptr.h"
#include "libtarn/file/unique_fd.h"

namespace {

constexpr const char kChecksumFile[] = "checksum.tarn";
// The verifier reads lines of at most 511 characters and paths of at most 255.
constexpr size_t kMaxLine = 511;
constexpr size_t kMaxPath = 255;

struct Line {
  std::string crc;
  std::string size;
  std::string path;
  long key = 0;
  long sum = 0;
};

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every regular file of dir but the checksum file, sorted by name.
bool RegularFiles(const std::string& dir, std::vector<std::string>* names) {
  DirPtr listing(opendir(dir.c_str()));
  if (!listing) {
    return false;
  }
  while (const dirent* entry = readdir(listing.get())) {
    std::string name = entry->d_name;
    struct stat st;
    if (name == kChecksumFile || lstat((dir + "/" + name).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    names->push_back(name);
  }
  std::sort(names->begin(), names->end());
  return true;
}

// A name the verifier can read back: relative, without blanks, short enough.
bool UsableName(const std::string& name, std::string* why) {
  const std::string slashed = "/" + name + "/";
  if (name.empty() || name.front() == '/' || slashed.find("/../") != std::string::npos) {
    *why = "a path relative to the package directory is needed, not [" + name + "]";
  } else if (name.find_first_of(" \t\n") != std::string::npos) {
    *why = "the checksum file cannot list a path with blanks: [" + name + "]";
  } else if (name.size() > kMaxPath) {
    *why = "the checksum file cannot list a path longer than 255 characters: [" + name + "]";
  } else {
    return true;
  }
  return false;
}

// The line of one entry: CRC and size from the cksum run the verifier
// makes, KEY and SUM from a sample at a random position.
bool MakeLine(const std::string& dir, const std::string& name, Line* line, std::string* why) {
  const std::string path = dir + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *why = ErrnoText(path);
    return false;
  }
  std::string first;
  int result = CksumEntryOutput(path.c_str(), st, [&first](std::string_view text) {
    if (first.empty()) {
      first = text;
    }
    return true;
  });
  std::string_view crc;
  std::string_view size;
  if (result != 0 || !CksumWords(first, &crc, &size)) {
    *why = "/usr/bin/cksum -o 3 " + path + " failed (the appliance's cksum is needed)";
    return false;
  }
  long offset = -1;
  long sampled_size = 0;
  result = CksumSample(path.c_str(), &offset, &line->sum, &sampled_size);
  if (result != 0) {
    *why = "cannot sample " + path + " (code " + Hex(static_cast<uint64_t>(result)) + ")";
    return false;
  }
  line->crc = crc;
  line->size = size;
  if (line->size != std::to_string(sampled_size)) {
    *why = path + " changed while it was read";
    return false;
  }
  line->path = name;
  line->key = offset + sampled_size;
  return true;
}

std::string FormatLine(const Line& line) {
  return line.crc + " " + line.size + " " + line.path + " " + std::to_string(line.key) + " " +
         std::to_string(line.sum);
}

// Writes text as dir/checksum.tarn by way of a new file and a rename, so a
// failure leaves the old one in place.
bool WriteChecksumFile(const std::string& dir, const std::string& text, std::string* why) {
  std::string target = dir + "/" + kChecksumFile;
  std::string temporary = dir + "/.checksum.tarn.XXXXXX";
  UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) {
    *why = ErrnoText("cannot create a file in " + dir);
    return false;
  }
  bool written = fchmod(fd.get(), 0644) == 0 &&
                 write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 fsync(fd.get()) == 0;
  if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
    *why = ErrnoText("cannot write " + target);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int PackageChecksumWrite(const Output& output, const std::string& dir,
                         std::vector<std::string> names, bool trailer) {
  if (!IsDirectory(dir)) {
    return Fail(output, kExitBadInput, ErrnoText("not a package directory: " + dir));
  }
  if (names.empty() && !RegularFiles(dir, &names)) {
    return Fail(output, kExitBadInput, ErrnoText("cannot list " + dir));
  }
  if (names.empty()) {
    return Fail(output, kExitBadInput, "no files to list in " + dir);
  }
  std::vector<Line> lines;
  long size_total = 0;
  long key_total = 0;
  long sum_total = 0;
  std::string text;
  for (const std::string& name : names) {
    std::string why;
    Line line;
    if (!UsableName(name, &why)) {
      return Fail(output, kExitUsage, why);
    }
    if (!MakeLine(dir, name, &line, &why)) {
      return Fail(output, kExitBadInput, why);
    }
    std::string formatted = FormatLine(line);
    if (formatted.size() > kMaxLine) {
      return Fail(output, kExitUsage,
                  "the line of " + name + " would be longer than 511 characters");
    }
    text += formatted + "\n";
    size_total += std::stol(line.size);
    key_total += line.key;
    sum_total += line.sum;
    lines.push_back(line);
  }
  std::string trailer_line = "# Tarncksum " + std::to_string(size_total) + " " +
                             std::to_string(key_total) + " " + std::to_string(sum_total);
  if (trailer) {
    text += trailer_line + "\n";
  }
  std::string why;
  if (!WriteChecksumFile(dir, text, &why)) {
    return Fail(output, kExitBadInput, why);
  }
  const std::string target = dir + "/" + kChecksumFile;
  if (output.json) {
    JsonPtr object(json_object_new_object());
    JsonSet(object.get(), "command", std::string("checksum"));
    JsonSet(object.get(), "file", target);
    json_object* entries = json_object_new_array();
    for (const Line& line : lines) {
      json_object* entry = json_object_new_object();
      JsonSet(entry, "path", line.path);
      JsonSet(entry, "crc", line.crc);
      JsonSet(entry, "size", std::stoll(line.size));
      JsonSet(entry, "key", static_cast<int64_t>(line.key));
      JsonSet(entry, "sum", static_cast<int64_t>(line.sum));
      json_object_array_add(entries, entry);
    }
    json_object_object_add(object.get(), "lines", entries);
    if (trailer) {
      JsonSet(object.get(), "trailer", trailer_line);
    }
    JsonPrint(object);
  } else {
    std::printf("%s: %zu files%s\n%s", target.c_str(), lines.size(),
                trailer ? ", with the totals" : "", text.c_str());
  }
  return kExitYes;
}

int PackageChecksumVerify(const Output& output, const std::string& dir) {
  if (!IsDirectory(dir)) {
    return Fail(output, kExitBadInput, ErrnoText("not a package directory: " + dir));
  }
  JsonPtr lines(json_object_new_array());
  int result = CksumFileVerifyLines(dir.c_str(), true, [&](const CksumLineVerdict& verdict) {
    std::string what =
        verdict.trailer ? std::string("# Tarncksum trailer") : std::string(verdict.path);
    std::string problem;
    if (verdict.result == CKSUM_ERR_LSTAT) {
      problem = "missing";
    } else if (verdict.result == CKSUM_ERR_MISMATCH && verdict.mismatch != nullptr) {
      problem = std::string(verdict.mismatch) + " does not match";
    } else if (verdict.result != 0) {
      problem = "cannot be checked";
    }
    if (output.json) {
      json_object* entry = json_object_new_object();
      JsonSet(entry, "line", verdict.number);
      JsonSet(entry, verdict.trailer ? "trailer" : "path", what);
      JsonSetBool(entry, "ok", verdict.result == 0);
      JsonSet(entry, "code", verdict.result);
      if (!problem.empty()) {
        JsonSet(entry, "problem", problem);
      }
      json_object_array_add(lines.get(), entry);
    } else if (verdict.result == 0) {
      std::printf("line %d: ok      %s\n", verdict.number, what.c_str());
    } else {
      std::printf("line %d: FAILED  %s: %s (code 0x%04X)\n", verdict.number,
                  what.empty() ? "(no path)" : what.c_str(), problem.c_str(), verdict.result);
    }
  });
  std::string summary;
  if (result == 0) {
    summary = "verified";
  } else if (result == CKSUM_ERR_OPEN && json_object_array_length(lines.get()) == 0) {
    summary = "cannot open " + dir + "/" + kChecksumFile;
  } else if (json_object_array_length(lines.get()) == 0) {
    summary = "the checksum file lists no file";
  } else {
    summary = "does not verify";
  }
  if (output.json) {
    JsonPtr object(json_object_new_object());
    JsonSet(object.get(), "command", std::string("verify"));
    JsonSet(object.get(), "directory", dir);
    JsonSetBool(object.get(), "verified", result == 0);
    JsonSet(object.get(), "code", result);
    JsonSet(object.get(), "summary", summary);
    json_object_object_add(object.get(), "lines", lines.release());
    JsonPrint(object);
  } else {
    std::printf("%s: %s (code 0x%04X)\n", dir.c_str(), summary.c_str(), result);
  }
  return result == 0 ? kExitYes : kExitNo;
}
