/*
 * Writes a package's checksum.tarn in the line format the updater verifies. WriteChecksumFile
 * takes each name, either given or found by PackageRegularFiles, through UsableName and then
 * MakeLine. MakeLine stats the entry, takes its CRC and size from FileCksumOf, and takes a sample
 * from CksumSample at the key SampleKey chooses. Each formatted line adds to the totals that an
 * optional trailer carries. ReplaceChecksumFile puts the text in place only after every line is
 * made, so any refusal leaves the old file. PackageChecksumWrite checks the directory, lists it
 * when no names are given, and prints the result as JSON or text.
 */
#include "updpkg/package_checksum.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "bootimage/common/checksum.h"
#include "libtarn/file/dir_ptr.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/unique_fd.h"
#include "updpkg/file_cksum.h"
#include "updpkg/package_texts.h"

namespace {

// The verifier reads lines of at most 511 characters and paths of at most 255.
constexpr size_t kMaxLine = 511;
// Going over either limit is a usage error, found before anything is written.
constexpr size_t kMaxPath = 255;

// A name the verifier can read back: relative, without blanks, short enough.
[[nodiscard]] bool UsableName(const std::string& name, std::string* why) {
  // Wrapping the name in slashes lets one search find ".." as a whole component anywhere. For
  // example, "../etc/passwd" becomes "/../etc/passwd/" and "a/.." becomes "/a/../", while "a..b"
  // has no "/../" and passes.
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

// The KEY the sampling is asked with: a negative one makes it choose at
// random; otherwise the position is the CRC of the entry's bytes modulo its
// size, given as a verifier gives it (position + size).
[[nodiscard]] long SampleKey(const FileCksum& sum, const struct stat& st, bool random) {
  // Only regular files and links of positive size get a derived position. An empty file, or any
  // other kind of entry, gets -1, which also keeps the modulo below from dividing by zero.
  const bool has_bytes = (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_size > 0;
  if (random || !has_bytes) {
    return -1;
  }
  const long size = static_cast<long>(st.st_size);
  // For example, a 3-byte file whose CRC is 10 has position 10 % 3 = 1 and key 1 + 3 = 4.
  return static_cast<long>(sum.bytes_crc % static_cast<uint64_t>(size)) + size;
}

// The line of one entry: CRC and size as cksum -o 3 gives them, KEY and SUM
// from the sample the verifier takes again.
[[nodiscard]] bool MakeLine(const std::string& dir, const std::string& name, bool random,
                            PackageChecksumLine* line, std::string* why) {
  const std::string path = dir + "/" + name;
  struct stat st;
  // lstat, so a link's own entry is described rather than its target; the same st goes to
  // FileCksumOf and SampleKey.
  if (lstat(path.c_str(), &st) != 0) {
    *why = ErrnoText("cannot read " + path);
    return false;
  }
  FileCksum sum;
  if (!FileCksumOf(path, st, &sum, why)) {
    *why = "cannot read " + *why;
    return false;
  }
  long offset = SampleKey(sum, st, random);
  long sampled_size = 0;
  // offset is passed by pointer and read back below: the line's key is rebuilt from what
  // CksumSample leaves in it plus the sampled size, which is how a random choice (-1 passed in)
  // gets recorded.
  int result = CksumSample(path.c_str(), &offset, &line->sum, &sampled_size);
  if (result == CKSUM_ERR_OPEN || result == CKSUM_ERR_SEEK || result == CKSUM_ERR_SHORT_READ) {
    *why = ErrnoText("cannot sample " + path);
    return false;
  }
  // Any other nonzero result, or a sample size unlike the size the CRC pass measured, means the
  // two reads saw different contents.
  if (result != 0 || static_cast<uint64_t>(sampled_size) != sum.size) {
    *why = path + " changed while it was read";
    return false;
  }
  line->path = name;
  line->crc = sum.crc;
  line->size = sampled_size;
  line->key = offset + sampled_size;
  return true;
}

// The line as the appliance's writers make it, with what cksum would print.
[[nodiscard]] std::string FormatLine(const PackageChecksumLine& line) {
  // The first three fields (CRC, size and path) are the ones cksum prints; CksumFileLine adds the
  // key and the sum.
  return CksumFileLine(std::to_string(line.crc) + " " + std::to_string(line.size) + " " + line.path,
                       line.key, line.sum);
}

// Writes text as dir/checksum.tarn by way of a new file and a rename, so a
// failure leaves the old one in place.
[[nodiscard]] bool ReplaceChecksumFile(const std::string& dir, const std::string& text,
                                       std::string* why) {
  std::string target = dir + "/" + kChecksumFile;
  // The temporary file is in the same directory, so the rename stays on one filesystem and
  // replaces the target in one step. mkostemp rewrites the XXXXXX in this buffer in place.
  std::string temporary = dir + "/.checksum.tarn.XXXXXX";
  UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) {
    *why = ErrnoText("cannot create a file in " + dir);
    return false;
  }
  // mkostemp creates the file with mode 0600, so it is widened to 0644. A short write counts as a
  // failure, and fsync puts the data on disk before the rename makes it the checksum file.
  bool written = fchmod(fd.get(), 0644) == 0 &&
                 write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 fsync(fd.get()) == 0;
  // On any failure the temporary file is removed and checksum.tarn keeps its old content.
  if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
    *why = ErrnoText("cannot write " + target);
    (void)unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool PackageRegularFiles(const std::string& dir, std::vector<std::string>* names,
                         std::string* why) {
  DirPtr listing(opendir(dir.c_str()));
  if (!listing) {
    *why = ErrnoText("cannot list " + dir);
    return false;
  }
  std::vector<std::string> found;
  // readdir also yields "." and "..". Those entries, subdirectories and links all fail the S_ISREG
  // test on lstat's result and are skipped, as is the checksum file, which never lists itself.
  while (const dirent* entry = readdir(listing.get())) {
    std::string name = entry->d_name;
    struct stat st;
    if (name == kChecksumFile || lstat((dir + "/" + name).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    found.push_back(name);
  }
  // The compatibility check reads the text files below "texts".
  for (const std::string& language : TextLanguages(dir + "/texts")) {
    found.push_back(TextsFile(language));
  }
  // Sorted byte-wise, so readdir's order does not matter and uppercase names come first:
  // RedBoot.msys, VERSION, empty, tiny, zImage.
  std::sort(found.begin(), found.end());
  *names = std::move(found);
  return true;
}

int WriteChecksumFile(const std::string& dir, const std::vector<std::string>& names,
                      const ChecksumOptions& options, ChecksumWritten* written, std::string* why) {
  // Built in a local and moved to *written only after the file is replaced, so a failure leaves
  // *written untouched.
  ChecksumWritten made;
  made.file = dir + "/" + kChecksumFile;
  for (const std::string& name : names) {
    PackageChecksumLine line;
    // A name the format cannot hold is a usage error, and a file that cannot be read is bad input.
    // Either one stops the loop before the file is touched.
    if (!UsableName(name, why)) {
      return kExitUsage;
    }
    if (!MakeLine(dir, name, options.random, &line, why)) {
      return kExitBadInput;
    }
    std::string formatted = FormatLine(line);
    // Checked on the formatted line, since the key and the sum add to the path's length.
    if (formatted.size() > kMaxLine) {
      *why = "the line of " + name + " would be longer than 511 characters";
      return kExitUsage;
    }
    made.text += formatted + "\n";
    made.size_total += line.size;
    made.key_total += line.key;
    made.sum_total += line.sum;
    made.lines.push_back(line);
  }
  if (options.trailer) {
    made.text += CksumTrailerLine(made.size_total, made.key_total, made.sum_total) + "\n";
  }
  if (!ReplaceChecksumFile(dir, made.text, why)) {
    return kExitBadInput;
  }
  *written = std::move(made);
  return kExitYes;
}

int PackageChecksumWrite(const Output& output, const std::string& dir,
                         std::vector<std::string> names, const ChecksumOptions& options) {
  std::string why;
  if (!IsDirectory(dir, "not a package directory", &why)) {
    return Fail(output, kExitBadInput, why);
  }
  if (names.empty() && !PackageRegularFiles(dir, &names, &why)) {
    return Fail(output, kExitBadInput, why);
  }
  if (names.empty()) {
    return Fail(output, kExitBadInput, "no files to list in " + dir);
  }
  ChecksumWritten written;
  if (int status = WriteChecksumFile(dir, names, options, &written, &why); status != kExitYes) {
    return Fail(output, status, why);
  }
  const char* positions = options.random ? "random" : "derived";
  if (output.json) {
    JsonPtr object = JsonResult(output);
    JsonSet(object.get(), "directory", dir);
    JsonSet(object.get(), "file", written.file);
    JsonSet(object.get(), "positions", std::string(positions));
    JsonSetBool(object.get(), "trailer", options.trailer);
    json_object* lines = json_object_new_array();
    for (const PackageChecksumLine& line : written.lines) {
      json_object* entry = json_object_new_object();
      JsonSet(entry, "path", line.path);
      // Each field is widened to int64_t, so the uint32_t CRC stays non-negative in the JSON.
      JsonSet(entry, "crc", static_cast<int64_t>(line.crc));
      JsonSet(entry, "size", static_cast<int64_t>(line.size));
      JsonSet(entry, "key", static_cast<int64_t>(line.key));
      JsonSet(entry, "sum", static_cast<int64_t>(line.sum));
      json_object_array_add(lines, entry);
    }
    json_object_object_add(object.get(), "lines", lines);
    json_object* totals = json_object_new_object();
    JsonSet(totals, "size", static_cast<int64_t>(written.size_total));
    JsonSet(totals, "key", static_cast<int64_t>(written.key_total));
    JsonSet(totals, "sum", static_cast<int64_t>(written.sum_total));
    json_object_object_add(object.get(), "totals", totals);
    JsonPrint(object);
  } else {
    // The text form prints a summary line, then the checksum file's content exactly as written.
    std::printf("%s: %zu files, sample positions %s%s\n%s", written.file.c_str(),
                written.lines.size(), positions, options.trailer ? ", with the totals" : "",
                written.text.c_str());
  }
  return kExitYes;
}
