/*
 * Verifies a package directory line by line through the shared CksumFileVerifyLines verifier. A
 * lambda computes each file's checksum words here with FileCksumOf, and a callback turns each
 * line's verdict into a VerifiedLine with a readable problem. For value mismatches, the raw line,
 * read separately, is parsed again to show what the line gives beside what the file has.
 * Afterwards the listed paths are compared with the files the updater reads (the boot patch
 * tables, a fixed list, the texts) and with the package's other regular files, and a summary and
 * exit status are chosen. PackageChecksumVerify prints that report as text or JSON. Within one
 * VerifyPackage call the two lambdas share unreadable, which first_line fills and the callback
 * reads and then clears.
 */
#include "updpkg/package_verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "bootimage/common/checksum.h"
#include "bootimage/emmc/boot_patch.h"
#include "bootimage/mtd/plan.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/unique_fd.h"
#include "updpkg/file_cksum.h"
#include "updpkg/package_checksum.h"
#include "updpkg/package_texts.h"

namespace {

// What a failed line's code and mismatch say, in the words the text and
// the JSON output share.
[[nodiscard]] std::string Problem(int code, const char* mismatch, const std::string& unreadable) {
  // An lstat failure with no recorded reason means the file is absent, so it reads "missing", as
  // in the test's "rd.bin: missing (code 0x2700)". When the callback recorded an errno other than
  // ENOENT, the case falls through to "cannot be read: <reason>".
  if (code == CKSUM_ERR_LSTAT && unreadable.empty()) {
    return "missing";
  }
  if (code == CKSUM_ERR_MISMATCH && mismatch != nullptr) {
    const std::string what = mismatch;
    // "format" is a line that does not parse as a file line. "empty line" and "no file line before
    // it" already read as sentences. Any other mismatch name, such as "crc", becomes "crc does not
    // match".
    if (what == "format") {
      return "not a checksum line";
    }
    if (what == "empty line" || what == "no file line before it") {
      return what;
    }
    return what + " does not match";
  }
  if (code == CKSUM_ERR_KEY) {
    return "key smaller than the size";
  }
  if (!unreadable.empty()) {
    return "cannot be read: " + unreadable;
  }
  return "cannot be read";
}

// The updater's files besides the boot images and the texts: its version
// record, the system archive, its own program and what it runs, payloads.
constexpr const char* kReadFiles[] = {kPackageVersionFile,  "hda1.tgz",           "updater",
                                      "updater_manutil",    "uboot_do_upd.sh",    "indexdb.txz",
                                      "tarnhdpack_img.txz", "sas_fw_upgrade_tool"};

// The fields of a file line, as the verifier reads them.
struct LineFields {
  // Fields in the order the sscanf format reads them: crc, size, path, key, sum.
  long crc = 0;
  long size = 0;
  std::string path;
  long key = 0;
  long sum = 0;
};

[[nodiscard]] bool ParseLine(const std::string& line, LineFields* fields) {
  // %255s keeps the path within the 256-byte buffer with its terminator. The comma expression
  // assigns fields->path only after all five fields were converted.
  char path[256];
  return std::sscanf(line.c_str(), "%ld %ld %255s %ld %ld", &fields->crc, &fields->size, path,
                     &fields->key, &fields->sum) == 5 &&
         (fields->path = path, true);
}

// The lines of the checksum file as the verifier reads them (511
// characters at most; a longer one is two).
[[nodiscard]] std::vector<std::string> ReadLines(const std::string& list) {
  std::vector<std::string> lines;
  // An open failure returns no lines; callers then simply find no line to give detail or listed
  // paths from.
  FILE* file = std::fopen(list.c_str(), "re");
  if (file == nullptr) {
    return lines;
  }
  // fgets reads at most 511 characters into 512 bytes, so an overlong line becomes two entries.
  // Each entry keeps its newline.
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    lines.emplace_back(buffer);
  }
  std::fclose(file);
  return lines;
}

// What the line gives and what the file has, for a mismatch of what.
[[nodiscard]] std::string MismatchDetail(const std::string& dir, const std::string& line,
                                         const std::string& what) {
  // Detail stays empty when the line does not parse, or the file cannot be statted or summed; the
  // problem text is then shown alone.
  LineFields fields;
  if (!ParseLine(line, &fields)) {
    return "";
  }
  const std::string path = dir + "/" + fields.path;
  struct stat st;
  FileCksum sum;
  std::string why;
  if (lstat(path.c_str(), &st) != 0 || !FileCksumOf(path, st, &sum, &why)) {
    return "";
  }
  if (what == "size") {
    return ": the line gives " + std::to_string(fields.size) + " bytes, the file has " +
           std::to_string(sum.size);
  }
  if (what == "crc") {
    return ": the line gives " + std::to_string(fields.crc) + ", the file's is " +
           std::to_string(sum.crc);
  }
  if (what == "sampled sum") {
    // The sample starts at the line's key; the position printed is the one CksumSample leaves in
    // position.
    long position = fields.key;
    long sampled = 0;
    long size = 0;
    if (CksumSample(path.c_str(), &position, &sampled, &size) == 0) {
      return ": the line gives " + std::to_string(fields.sum) + ", the file's bytes at " +
             std::to_string(position) + " sum to " + std::to_string(sampled);
    }
  }
  return "";
}

// These codes count as failures to read. A line with one of them makes the summary "cannot be
// read" (status kExitBadInput) rather than "does not verify", unless some other line mismatched.
[[nodiscard]] bool IsReadFailure(int code) {
  return code == CKSUM_ERR_OPEN || code == CKSUM_ERR_SEEK || code == CKSUM_ERR_SHORT_READ ||
         code == CKSUM_ERR_SYSCALL || code == CKSUM_ERR_SHORT_WRITE;
}

}  // namespace

std::vector<std::string> UpdaterReadFiles(const std::string& dir) {
  std::vector<std::string> files;
  // Adds a name only when it exists as a regular file (lstat, so symlinks are skipped) and is not
  // already present, since a file may appear in more than one table. The resulting order is the
  // MTD table, the boot table, kReadFiles, then the texts.
  auto add = [&](const std::string& file) {
    struct stat st;
    if (lstat((dir + "/" + file).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        std::find(files.begin(), files.end(), file) == files.end()) {
      files.push_back(file);
    }
  };
  for (const PatchInfoEntry& entry : kMtdPatchTable) {
    add(entry.file);
  }
  for (const PatchInfoEntry& entry : kBootPatchTable) {
    add(entry.file);
  }
  for (const char* file : kReadFiles) {
    add(file);
  }
  // Each language found contributes "texts/<language>/strings", relative to dir like the other
  // names.
  for (const std::string& language : TextLanguages(dir + "/texts")) {
    add(TextsFile(language));
  }
  return files;
}

bool IsBootImage(const std::string& file) {
  // An exact match of the relative name against either patch table; a path with a leading "./"
  // would not match.
  auto named = [&file](const PatchInfoEntry& entry) { return file == entry.file; };
  return std::any_of(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), named) ||
         std::any_of(std::begin(kBootPatchTable), std::end(kBootPatchTable), named);
}

namespace {

// The files no line lists: those the updater reads, then the package's
// others.
void FindUncovered(const std::string& dir, const std::vector<std::string>& texts,
                   VerifyReport* report) {
  std::vector<std::string> listed;
  for (const std::string& text : texts) {
    std::string_view path;
    // Stops at the first line starting with '#', so no path after the trailer counts as listed.
    if (!text.empty() && text[0] == '#') {
      break;  // the trailer ends the file for the verifier
    }
    // Lines from which CksumLinePath gets no path, such as malformed ones, add nothing to listed.
    if (CksumLinePath(text, &path)) {
      listed.emplace_back(path);
    }
  }
  auto is_listed = [&listed](const std::string& file) {
    return std::find(listed.begin(), listed.end(), file) != listed.end();
  };
  // read is kept for the second pass, so a file the updater reads appears only under uncovered,
  // never also under unlisted.
  const std::vector<std::string> read = UpdaterReadFiles(dir);
  for (const std::string& file : read) {
    if (!is_listed(file)) {
      report->uncovered.push_back({file, IsBootImage(file)});
    }
  }
  std::vector<std::string> all;
  std::string why;
  // If the package's files cannot be listed, unlisted stays empty and the failure is not reported.
  if (PackageRegularFiles(dir, &all, &why)) {
    for (const std::string& file : all) {
      if (!is_listed(file) && std::find(read.begin(), read.end(), file) == read.end()) {
        report->unlisted.push_back(file);
      }
    }
  }
}

}  // namespace

VerifyReport VerifyPackage(const std::string& dir) {
  VerifyReport report;
  const std::string list = dir + "/" + kChecksumFile;
  // This probe tells an absent list (ENOENT: "no checksum.tarn", kExitNo) apart from one that
  // cannot be opened (errno text as cause, kExitBadInput) before the verifier runs. errno is read
  // right after open fails so nothing else overwrites it.
  UniqueFd probe(open(list.c_str(), O_RDONLY | O_CLOEXEC));
  if (!probe.valid()) {
    report.code = CKSUM_ERR_OPEN;
    if (errno == ENOENT) {
      report.summary = "no checksum.tarn";
      report.status = kExitNo;
    } else {
      report.summary = "cannot be read";
      report.cause = ErrnoText(list);
      report.status = kExitBadInput;
    }
    return report;
  }
  // Closed here because only the open result was needed; ReadLines and the verifier open the file
  // themselves.
  probe.reset();
  // Raw lines kept so that verdict.number - 1 indexes the line for mismatch detail, and so
  // FindUncovered can collect the listed paths.
  const std::vector<std::string> texts = ReadLines(list);
  // Why the last entry could not be read, for its verdict.
  std::string unreadable;
  bool read_failed = false;
  bool mismatched = false;
  // Produces the checksum line for a path here. When the file cannot be summed, the reason is left
  // in unreadable and CKSUM_ERR_OPEN is returned, so the verdict is a read failure whose cause the
  // callback can name.
  auto first_line = [&unreadable](const char* path, const struct stat& st,
                                  std::string* line) -> int {
    FileCksum sum;
    unreadable.clear();
    if (!FileCksumOf(path, st, &sum, &unreadable)) {
      return CKSUM_ERR_OPEN;
    }
    *line = FileCksumWords(sum) + "\n";
    return 0;
  };
  report.code = CksumFileVerifyLines(
      dir.c_str(), true,
      [&](const CksumLineVerdict& verdict) {
        VerifiedLine line;
        line.number = verdict.number;
        line.entry = verdict.trailer        ? std::string("# Tarncksum trailer")
                     : verdict.path.empty() ? std::string("(no path)")
                                            : std::string(verdict.path);
        line.code = verdict.result;
        struct stat st;
        // For an lstat failure, lstat is repeated to learn errno. ENOENT leaves unreadable empty,
        // so Problem says "missing". Any other errno, such as EACCES, is recorded with the path.
        if (verdict.result == CKSUM_ERR_LSTAT &&
            lstat((dir + "/" + line.entry).c_str(), &st) != 0 && errno != ENOENT) {
          unreadable = ErrnoText(dir + "/" + line.entry);
        }
        // Once an earlier line could not be read, a failing trailer is reported as unverifiable
        // totals instead of a mismatch.
        if (verdict.trailer && verdict.result != 0 && read_failed) {
          // The totals then lack what could not be read.
          line.problem = "totals cannot be checked: a line before it could not be read";
        } else if (verdict.result != 0) {
          line.problem = Problem(verdict.result, verdict.mismatch, unreadable);
          // verdict.number is 1-based; the check keeps texts[number - 1] in range.
          if (verdict.result == CKSUM_ERR_MISMATCH && verdict.mismatch != nullptr &&
              static_cast<size_t>(verdict.number) <= texts.size()) {
            line.problem += MismatchDetail(dir, texts[verdict.number - 1], verdict.mismatch);
          }
          // A line counts as mismatched only when its code is not a read failure and no reason was
          // recorded. Otherwise it is a read failure, and the first such reason becomes
          // report.cause.
          if (!IsReadFailure(verdict.result) && unreadable.empty()) {
            mismatched = true;
          } else {
            read_failed = true;
            if (report.cause.empty()) {
              report.cause = unreadable.empty() ? line.entry + ": " + line.problem : unreadable;
            }
          }
        }
        // Cleared after every verdict so a reason never carries over to the next line.
        unreadable.clear();
        report.lines.push_back(line);
      },
      first_line);
  FindUncovered(dir, texts, &report);
  const bool image_uncovered =
      std::any_of(report.uncovered.begin(), report.uncovered.end(),
                  [](const VerifyReport::Uncovered& file) { return file.image; });
  // Even when every line verified, an uncovered boot image still fails with kExitNo. Read failures
  // alone give "cannot be read" (kExitBadInput). A nonzero code with no lines, as for an empty
  // checksum file, gives "lists no file". Anything else, including a mix of read failures and
  // mismatches, gives "does not verify". A plain "verified" keeps the default kExitYes.
  if (report.code == 0 && image_uncovered) {
    report.summary = "does not cover every image";
    report.status = kExitNo;
  } else if (report.code == 0) {
    report.summary = "verified";
  } else if (read_failed && !mismatched) {
    report.summary = "cannot be read";
    report.status = kExitBadInput;
  } else if (report.lines.empty()) {
    report.summary = "checksum.tarn lists no file";
    report.status = kExitNo;
  } else {
    report.summary = "does not verify";
    report.status = kExitNo;
  }
  return report;
}

int PackageChecksumVerify(const Output& output, const std::string& dir) {
  std::string why;
  // A path that is not a directory fails with kExitBadInput before anything is read; the test
  // expects exit 3 and "not a package directory: <path>: Not a directory".
  if (!IsDirectory(dir, "not a package directory", &why)) {
    return Fail(output, kExitBadInput, why);
  }
  const VerifyReport report = VerifyPackage(dir);
  if (output.json) {
    JsonPtr object = JsonResult(output);
    JsonSet(object.get(), "directory", dir);
    JsonSetBool(object.get(), "verified", report.code == 0);
    JsonSet(object.get(), "code", report.code);
    JsonSet(object.get(), "summary", report.summary);
    // An empty cause is passed as nullptr rather than as an empty string; the same is done for the
    // problem of a line that verified.
    JsonSetText(object.get(), "cause", report.cause.empty() ? nullptr : &report.cause);
    json_object* lines = json_object_new_array();
    for (const VerifiedLine& line : report.lines) {
      json_object* entry = json_object_new_object();
      JsonSet(entry, "line", line.number);
      JsonSet(entry, "entry", line.entry);
      JsonSetBool(entry, "ok", line.code == 0);
      JsonSet(entry, "code", line.code);
      JsonSetText(entry, "problem", line.code == 0 ? nullptr : &line.problem);
      json_object_array_add(lines, entry);
    }
    json_object_object_add(object.get(), "lines", lines);
    json_object* uncovered = json_object_new_array();
    for (const VerifyReport::Uncovered& file : report.uncovered) {
      json_object* entry = json_object_new_object();
      JsonSet(entry, "file", file.file);
      JsonSetBool(entry, "image", file.image);
      json_object_array_add(uncovered, entry);
    }
    json_object_object_add(object.get(), "uncovered", uncovered);
    json_object* unlisted = json_object_new_array();
    for (const std::string& file : report.unlisted) {
      json_object* entry = json_object_new_object();
      JsonSet(entry, "file", file);
      json_object_array_add(unlisted, entry);
    }
    json_object_object_add(object.get(), "unlisted", unlisted);
    JsonPrint(object);
  } else {
    for (const VerifiedLine& line : report.lines) {
      if (line.code == 0) {
        std::printf("line %d: ok      %s\n", line.number, line.entry.c_str());
      } else {
        // The verifier code is printed as four hex digits, for example "(code 0x3800)" for a crc
        // mismatch.
        std::printf("line %d: FAILED  %s: %s (code 0x%04X)\n", line.number, line.entry.c_str(),
                    line.problem.c_str(), line.code);
      }
    }
    for (const VerifyReport::Uncovered& file : report.uncovered) {
      std::printf("not covered: %s (%s the updater %s)\n", file.file.c_str(),
                  file.image ? "an image" : "a file", file.image ? "writes" : "reads");
    }
    for (const std::string& file : report.unlisted) {
      std::printf("not listed: %s\n", file.c_str());
    }
    // The cause, when there is one, follows the summary after ": ", as in "<dir>: cannot be read:
    // <path>: Permission denied".
    const std::string cause = report.cause.empty() ? "" : ": " + report.cause;
    std::printf("%s: %s%s (code 0x%04X)\n", dir.c_str(), report.summary.c_str(), cause.c_str(),
                report.code);
  }
  // The exit status is the one VerifyPackage chose with the summary, in text and JSON mode alike.
  return report.status;
}
