/*
 * Verifies a directory against its checksum file, and builds the lines of such a file. Each file
 * line carries cksum's CRC and size words, a path, a key and a sampled sum; a last line beginning
 * with '#' carries the word Tarncksum and totals of size, key and sum. CksumFileVerifyLines runs
 * each line through CheckEntry or CheckTrailer, which share one Totals. CheckEntry lstats the
 * entry, gets its cksum line from a callback or by running the cksum program into a fresh work
 * file, and resamples up to four bytes at the position its key gives. CksumVerifyFiles applies
 * CheckEntry to chosen names alone, and CksumFileLine and CksumTrailerLine write the layout the
 * parsers read.
 */
#include "bootimage/common/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/stdio_stream.h"
#include "libtarn/file/tmp_path.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/pipe_stream.h"
#include "libtarn/proc/proc.h"

namespace {

constexpr const char kWorkFile[] = "/tmp/cksum.tmp";
constexpr const char kTrailerWord[] = "Tarncksum";
constexpr size_t kLineBuffer = 512;  // 511 characters and the terminator
// Joined paths are built in buffers of this size; snprintf cuts anything longer.
constexpr size_t kPathBuffer = 256;
// CRC, size, key and sum words are each read as at most this many characters.
constexpr size_t kNumberField = 15;
constexpr size_t kPathField = 255;
constexpr const char kWhatFormat[] = "format";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Takes the next field of at most limit characters from rest. A longer run of
// characters is cut there and its remainder begins the next field.
bool NextField(std::string_view& rest, size_t limit, std::string_view* field) {
  // Leading blanks are skipped; the field ends at a blank, a newline or the limit. The newline
  // stays in rest, so a later call finds an empty field there and fails. Example: "  123 16 k\n"
  // with limit 15 yields "123" and leaves " 16 k\n".
  size_t begin = 0;
  while (begin < rest.size() && IsBlank(rest[begin])) {
    ++begin;
  }
  size_t end = begin;
  while (end < rest.size() && end - begin < limit && !IsBlank(rest[end]) && rest[end] != '\n') {
    ++end;
  }
  if (end == begin) {
    return false;
  }
  *field = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return true;
}

// A decimal number without sign, as the checksum file writes it.
bool ParseNumber(std::string_view text, long* value) {
  // The leading digit check rejects a sign, which from_chars would accept as negative; the end
  // check rejects trailing text such as "16x", and a value beyond long fails through the error
  // code.
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return false;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

bool NextNumber(std::string_view& rest, long* value) {
  std::string_view field;
  return NextField(rest, kNumberField, &field) && ParseNumber(field, value);
}

FilePtr OpenForReading(const char* path, int extra_flags) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | extra_flags));
  if (!fd.valid()) {
    return nullptr;
  }
  FilePtr file(fdopen(fd.get(), "r"));
  // The descriptor is released only once fdopen succeeds; otherwise fd closes it on return.
  if (file != nullptr) {
    (void)fd.release();  // the stream owns it now
  }
  return file;
}

bool WriteAll(int fd, const char* data, size_t length) {
  // Retries on EINTR and resumes after partial writes; a write of zero bytes counts as failure, so
  // the loop cannot spin.
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Puts the cksum line of the entry at path into the work file, a new file of
// this run each time: one someone else owns could be rewritten before the
// comparison reads it.
int WriteCksumOutput(const char* path, const struct stat& st) {
  // Each line passed on keeps cksum's newline; CksumCompareFirstLine later reads back the first
  // line.
  UniqueFd work(TLIBCTmpFileCreate(kWorkFile, O_WRONLY, 0600));
  if (!work.valid()) {
    return CKSUM_ERR_SYSCALL;
  }
  return CksumEntryOutput(path, st, [&work](std::string_view line) {
    return WriteAll(work.get(), line.data(), line.size());
  });
}

// The running totals of a checksum file. A total that leaves the range of
// long stays at its largest value: no trailer (15 digits at most) can match
// it then.
struct Totals {
  long size = 0;
  long key = 0;
  long sum = 0;
};

void AddSaturating(long* total, long value) {
  // On overflow the builtin leaves the wrapped value, which is replaced by the limit on the side
  // of value's sign: LONG_MAX - 1 plus 5 gives LONG_MAX.
  if (__builtin_add_overflow(*total, value, total)) {
    *total = value < 0 ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
  }
}

// line begins with '#', dropped first. *what names the stage reached, so a mismatch is reported as
// format, totals, or no verified file line before the trailer; the totals compared are those
// CheckEntry carried over the earlier lines.
int CheckTrailer(std::string_view line, const Totals& totals, bool verified, const char** what) {
  line.remove_prefix(1);
  std::string_view word;
  *what = kWhatFormat;
  if (!NextField(line, kNumberField, &word) || word != kTrailerWord) {
    return CKSUM_ERR_MISMATCH;
  }
  long size = 0;
  long key = 0;
  long sum = 0;
  if (!NextNumber(line, &size) || !NextNumber(line, &key) || !NextNumber(line, &sum)) {
    return CKSUM_ERR_MISMATCH;
  }
  *what = "totals";
  if (size != totals.size || key != totals.key || sum != totals.sum) {
    return CKSUM_ERR_MISMATCH;
  }
  *what = "no file line before it";
  return verified ? 0 : CKSUM_ERR_MISMATCH;
}

// Whether the CRC and size words that begin line are crc and size (each
// compared as at most 15 characters).
bool SameWords(std::string_view line, std::string_view crc, std::string_view size) {
  std::string_view first;
  std::string_view second;
  // Expected words are cut at 15 characters because NextField cut the words read there too, so a
  // longer word equals its first 15 characters.
  return CksumWords(line, &first, &second) && first == crc.substr(0, kNumberField) &&
         second == size.substr(0, kNumberField);
}

int CheckEntry(const char* directory, std::string_view line, Totals* totals, std::string_view* path,
               const char** what, const CksumFirstLineSource& first_line) {
  std::string_view crc;
  std::string_view size_text;
  std::string_view key_text;
  std::string_view sum_text;
  *what = kWhatFormat;
  // The five fields are CRC, size, path, key and sum, in that order; a line with fewer fails as
  // format.
  if (!NextField(line, kNumberField, &crc) || !NextField(line, kNumberField, &size_text) ||
      !NextField(line, kPathField, path) || !NextField(line, kNumberField, &key_text) ||
      !NextField(line, kNumberField, &sum_text)) {
    return CKSUM_ERR_MISMATCH;
  }
  char full_path[kPathBuffer];
  std::snprintf(full_path, sizeof full_path, "%s/%.*s", directory, static_cast<int>(path->size()),
                path->data());
  struct stat st;
  // lstat, so a link is judged as itself, as CksumEntryOutput and the sampler also treat it.
  if (lstat(full_path, &st) != 0) {
    return CKSUM_ERR_LSTAT;
  }
  std::string computed;
  // A supplied first_line gives the cksum line in memory; without one the line goes through the
  // work file and is compared by CksumCompareFirstLine below.
  if (int result =
          first_line ? first_line(full_path, st, &computed) : WriteCksumOutput(full_path, st);
      result != 0) {
    return result;
  }
  long key = 0;
  long sum = 0;
  long listed_size = 0;
  if (!ParseNumber(key_text, &key) || !ParseNumber(sum_text, &sum) ||
      !ParseNumber(size_text, &listed_size)) {
    return CKSUM_ERR_MISMATCH;
  }
  // The key joins the totals before sampling, the sum after the sample matches, and the size only
  // after the CRC matches, so a failing line can leave some of its values counted.
  AddSaturating(&totals->key, key);
  long position = key;
  long sampled_sum = 0;
  long sampled_size = 0;
  // position starts as the key; the sampler derives the offset from it and the size. Example: a
  // 16-byte file with key 29 gives offset 13, too near the end for four bytes, so bytes 9 to 12
  // are summed.
  if (int result = CksumSample(full_path, &position, &sampled_sum, &sampled_size); result != 0) {
    return result;
  }
  if (sampled_sum != sum || sampled_size != listed_size) {
    *what = sampled_size != listed_size ? "size" : "sampled sum";
    return CKSUM_ERR_MISMATCH;
  }
  AddSaturating(&totals->sum, sampled_sum);
  std::string crc_text(crc);
  std::string size_copy(size_text);
  // With first_line the words compare in memory; without it, copies are made because the
  // comparison takes C strings and the views are not terminated.
  if (int result = first_line ? (SameWords(computed, crc, size_text) ? 0 : CKSUM_ERR_MISMATCH)
                              : CksumCompareFirstLine(crc_text.c_str(), size_copy.c_str());
      result != 0) {
    *what = "crc";
    return result;
  }
  AddSaturating(&totals->size, sampled_size);
  return 0;
}

// The checksum file of directory, open for reading; nullptr with *code
// CKSUM_ERR_NO_DIR or CKSUM_ERR_OPEN.
FilePtr OpenChecksumFile(const char* directory, int* code) {
  // A null or empty directory is refused with its own code before any path is built.
  if (directory == nullptr || directory[0] == '\0') {
    *code = CKSUM_ERR_NO_DIR;
    return nullptr;
  }
  char list_path[kPathBuffer];
  std::snprintf(list_path, sizeof list_path, "%s/%s", directory, kChecksumFile);
  FilePtr list = OpenForReading(list_path, 0);
  *code = list == nullptr ? CKSUM_ERR_OPEN : 0;
  return list;
}

// One generator per thread, seeded once from random_device. bound is at least 1 where this is
// called: entries of size 0 take fixed values earlier.
long RandomBelow(long bound) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<long>(0, bound - 1)(generator);
}

}  // namespace

int CksumFileVerify(const char* directory) { return CksumFileVerifyLines(directory, false, {}); }

int CksumFileVerifyLines(const char* directory, bool keep_going, const CksumLineReport& report,
                         const CksumFirstLineSource& first_line) {
  int opened = 0;
  FilePtr list = OpenChecksumFile(directory, &opened);
  if (list == nullptr) {
    return opened;
  }
  Totals totals;
  bool verified = false;
  int first_failure = 0;
  char buffer[kLineBuffer];
  // fgets reads at most 511 characters, so a longer line arrives in pieces, each taken and
  // numbered as a line of its own.
  for (int number = 1; std::fgets(buffer, sizeof buffer, list.get()) != nullptr; ++number) {
    std::string_view line(buffer);
    CksumLineVerdict verdict{number, {}, false, 0, nullptr};
    if (line.empty() || line.front() == '\n') {
      verdict.result = CKSUM_ERR_MISMATCH;
      verdict.mismatch = "empty line";
    } else if (line.front() == '#') {
      verdict.trailer = true;
      verdict.result = CheckTrailer(line, totals, verified, &verdict.mismatch);
    } else {
      verdict.result =
          CheckEntry(directory, line, &totals, &verdict.path, &verdict.mismatch, first_line);
    }
    // The reason text is kept only for mismatches; other codes carry their own meaning.
    if (verdict.result != CKSUM_ERR_MISMATCH) {
      verdict.mismatch = nullptr;
    }
    if (report) {
      report(verdict);
    }
    // With keep_going every line is still reported, but the code returned is that of the first
    // failure.
    if (verdict.result != 0 && first_failure == 0) {
      first_failure = verdict.result;
    }
    // The trailer ends the file; the verifier stops at the first failure.
    if (verdict.trailer || (verdict.result != 0 && !keep_going)) {
      return first_failure;
    }
    // verified notes that some file line passed, which both the trailer and the end of file
    // require.
    verified = verified || verdict.result == 0;
  }
  if (first_failure != 0) {
    return first_failure;
  }
  // Ending without a trailer passes when no line failed and one passed; an empty file is a
  // mismatch.
  return verified ? 0 : CKSUM_ERR_MISMATCH;
}

// Checks only the named entries, each against the first file line listing it; the trailer and its
// totals play no part.
int CksumVerifyFiles(const char* directory, const std::vector<std::string>& names,
                     std::string* failed, const char** what) {
  *what = nullptr;
  int opened = 0;
  FilePtr list = OpenChecksumFile(directory, &opened);
  if (list == nullptr) {
    *failed = kChecksumFile;
    return opened;
  }
  // Each name's line: the first file line that lists it.
  std::vector<std::string> lines(names.size());
  std::vector<bool> found(names.size(), false);
  char buffer[kLineBuffer];
  // Scanning stops at the first '#' line; lines whose path field cannot be read are passed over,
  // and a name given twice takes the same line.
  while (std::fgets(buffer, sizeof buffer, list.get()) != nullptr && buffer[0] != '#') {
    std::string_view path;
    if (!CksumLinePath(buffer, &path)) {
      continue;
    }
    for (size_t i = 0; i < names.size(); ++i) {
      if (!found[i] && path == names[i]) {
        found[i] = true;
        lines[i] = buffer;
      }
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    *failed = names[i];
    if (!found[i]) {
      *what = "no line";
      return CKSUM_ERR_MISMATCH;
    }
    Totals unused;
    std::string_view path;
    if (int result = CheckEntry(directory, lines[i], &unused, &path, what, {}); result != 0) {
      if (result != CKSUM_ERR_MISMATCH) {
        *what = nullptr;
      }
      return result;
    }
  }
  failed->clear();
  *what = nullptr;
  return 0;
}

namespace {

// Samples the entry of status st: the open file opened, or else path.
int SampleEntry(const struct stat& st, int opened, const char* path, long* offset, long* sum,
                long* size) {
  // Entries without readable data carry fixed values.
  struct Fixed {
    long position;
    long sum;
  };
  const Fixed* fixed = nullptr;
  // Block and character devices, FIFOs and empty files are never read; each kind returns its
  // constant position and sum with a size of 0.
  static constexpr Fixed kBlock{117, 2552};
  static constexpr Fixed kCharacter{130, 1814};
  static constexpr Fixed kFifo{51, 1824};
  static constexpr Fixed kEmpty{0, 2767};
  if (S_ISBLK(st.st_mode)) {
    fixed = &kBlock;
  } else if (S_ISCHR(st.st_mode)) {
    fixed = &kCharacter;
  } else if (S_ISFIFO(st.st_mode)) {
    fixed = &kFifo;
  } else if (st.st_size == 0) {
    fixed = &kEmpty;
  }
  if (fixed != nullptr) {
    *size = 0;
    *offset = fixed->position;
    *sum = fixed->sum;
    return 0;
  }

  const long file_size = static_cast<long>(st.st_size);
  // A negative *offset picks a random position below the size; any other is taken as a key, giving
  // the key less the size. Example: key 10 for a 16-byte file gives -6, hence CKSUM_ERR_KEY.
  const long off = *offset < 0 ? RandomBelow(file_size) : *offset - file_size;
  if (off < 0) {
    return CKSUM_ERR_KEY;
  }
  // A link is not opened: its sum is the position itself and its size the one from its status.
  if (S_ISLNK(st.st_mode)) {
    *size = file_size;
    *offset = off;
    *sum = off;
    return 0;
  }

  UniqueFd own;
  // Given no open descriptor, the path is opened here and closed when own leaves scope.
  if (opened < 0) {
    own.reset(open(path, O_RDONLY | O_CLOEXEC));
    if (!own.valid()) {
      return CKSUM_ERR_OPEN;
    }
  }
  const int fd = opened < 0 ? own.get() : opened;
  // Near the end the position steps back so that four bytes fit; fed its own
  // result the rule gives the same position again.
  long position = off;
  // Example: size 3 with off 1 gives position 0 and a read of three bytes; size 16 with off 13
  // gives position 9.
  if (off + 3 >= file_size) {
    if (off < 4) {
      position = file_size < 4 ? 0 : file_size - 4;
    } else {
      position = off - 4;
    }
  }
  if (lseek(fd, position, SEEK_SET) < 0) {
    return CKSUM_ERR_SEEK;
  }
  unsigned char bytes[4] = {0, 0, 0, 0};
  const size_t wanted = file_size < 4 ? static_cast<size_t>(file_size) : 4;
  size_t got = 0;
  // Retries on EINTR; end of file before the wanted bytes ends the loop and yields
  // CKSUM_ERR_SHORT_READ.
  while (got < wanted) {
    ssize_t count = read(fd, bytes + got, wanted - got);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    got += static_cast<size_t>(count);
  }
  if (got < wanted) {
    return CKSUM_ERR_SHORT_READ;
  }
  *size = file_size;
  *offset = position;
  *sum = static_cast<long>(bytes[0]) + bytes[1] + bytes[2] + bytes[3];
  return 0;
}

}  // namespace

int CksumSample(const char* path, long* offset, long* sum, long* size) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    return CKSUM_ERR_LSTAT;
  }
  return SampleEntry(st, -1, path, offset, sum, size);
}

int CksumSampleOpen(int fd, long* offset, long* sum, long* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return CKSUM_ERR_LSTAT;
  }
  return SampleEntry(st, fd, nullptr, offset, sum, size);
}

int CksumCompareFirstLine(const char* crc, const char* size) {
  return CksumCompareFirstLineOf(kWorkFile, crc, size);
}

int CksumCompareFirstLineOf(const char* work_file, const char* crc, const char* size) {
  if (work_file == nullptr) {
    return CKSUM_ERR_OPEN;
  }
  // Only the work file this run wrote counts.
  UniqueFd fd(TLIBCTmpFileOpenOwn(work_file, O_RDONLY));
  FilePtr work(fd.valid() ? fdopen(fd.get(), "r") : nullptr);
  if (work == nullptr) {
    return CKSUM_ERR_OPEN;
  }
  (void)fd.release();  // the stream owns it now
  char buffer[kLineBuffer];
  if (std::fgets(buffer, sizeof buffer, work.get()) == nullptr) {
    return CKSUM_ERR_MISMATCH;
  }
  // A null word becomes empty, which never equals a word CksumWords reads, so it always
  // mismatches.
  std::string_view want_crc = crc != nullptr ? std::string_view(crc) : std::string_view();
  std::string_view want_size = size != nullptr ? std::string_view(size) : std::string_view();
  return SameWords(buffer, want_crc, want_size) ? 0 : CKSUM_ERR_MISMATCH;
}

int CksumEntryOutput(const char* path, const struct stat& st,
                     const std::function<bool(std::string_view line)>& line) {
  // Devices and FIFOs get the line "0 0", and links "0" and their length, without running the
  // program.
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    return line("0 0\n") ? 0 : CKSUM_ERR_SYSCALL;
  }
  if (S_ISLNK(st.st_mode)) {
    char text[64];
    int length = std::snprintf(text, sizeof text, "0 %ld\n", static_cast<long>(st.st_size));
    return line(std::string_view(text, static_cast<size_t>(length))) ? 0 : CKSUM_ERR_SYSCALL;
  }
  // Other entries run kCksumProgram with "-o 3" on the path; each output line goes to line, a
  // refusal stops with CKSUM_ERR_SHORT_WRITE, and the program's exit decides success.
  PipePtr pipe(proc_popenl(kCksumProgram, "r", "-o", "3", path, static_cast<char*>(nullptr)));
  if (pipe == nullptr) {
    return CKSUM_ERR_SYSCALL;
  }
  char buffer[kLineBuffer];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    if (!line(buffer)) {
      return CKSUM_ERR_SHORT_WRITE;
    }
  }
  return ClosePipe(std::move(pipe)).succeeded() ? 0 : CKSUM_ERR_SYSCALL;
}

bool CksumWords(std::string_view line, std::string_view* crc, std::string_view* size) {
  if (line.empty() || line.front() == '\n') {
    return false;
  }
  return NextField(line, kNumberField, crc) && NextField(line, kNumberField, size);
}

bool CksumLinePath(std::string_view line, std::string_view* path) {
  if (line.empty() || line.front() == '#') {
    return false;
  }
  std::string_view field;
  // The first two fields, CRC and size, are skipped to reach the path.
  return NextField(line, kNumberField, &field) && NextField(line, kNumberField, &field) &&
         NextField(line, kPathField, path);
}

std::string CksumFileLine(std::string_view cksum_line, long key, long sum) {
  // Example: "123 16 kernel" with key 29 and sum 400 gives "123 16 kernel 29 400"; no newline is
  // added.
  return std::string(cksum_line) + " " + std::to_string(key) + " " + std::to_string(sum);
}

std::string CksumTrailerLine(long size_total, long key_total, long sum_total) {
  // Example: totals 16, 29 and 400 give "# Tarncksum 16 29 400", the form CheckTrailer reads.
  return std::string("# ") + kTrailerWord + " " + std::to_string(size_total) + " " +
         std::to_string(key_total) + " " + std::to_string(sum_total);
}
