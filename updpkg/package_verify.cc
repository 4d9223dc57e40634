#include "updpkg/package_verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "bootimage/checksum.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/unique_fd.h"
#include "updpkg/file_cksum.h"

namespace {

// What a failed line's code and mismatch say, in the words the text and
// the JSON output share.
std::string Problem(int code, const char* mismatch, const std::string& unreadable) {
  if (code == CKSUM_ERR_LSTAT && unreadable.empty()) {
    return "missing";
  }
  if (code == CKSUM_ERR_MISMATCH && mismatch != nullptr) {
    const std::string what = mismatch;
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

bool IsReadFailure(int code) {
  return code == CKSUM_ERR_OPEN || code == CKSUM_ERR_SEEK || code == CKSUM_ERR_SHORT_READ ||
         code == CKSUM_ERR_SYSCALL || code == CKSUM_ERR_SHORT_WRITE;
}

}  // namespace

VerifyReport VerifyPackage(const std::string& dir) {
  VerifyReport report;
  const std::string list = dir + "/" + kChecksumFile;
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
  probe.reset();
  // Why the last entry could not be read, for its verdict.
  std::string unreadable;
  bool read_failed = false;
  bool mismatched = false;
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
        if (verdict.result == CKSUM_ERR_LSTAT &&
            lstat((dir + "/" + line.entry).c_str(), &st) != 0 && errno != ENOENT) {
          unreadable = ErrnoText(dir + "/" + line.entry);
        }
        if (verdict.trailer && verdict.result != 0 && read_failed) {
          // The totals then lack what could not be read.
          line.problem = "totals cannot be checked: a line before it could not be read";
        } else if (verdict.result != 0) {
          line.problem = Problem(verdict.result, verdict.mismatch, unreadable);
          if (!IsReadFailure(verdict.result) && unreadable.empty()) {
            mismatched = true;
          } else {
            read_failed = true;
            if (report.cause.empty()) {
              report.cause = unreadable.empty() ? line.entry + ": " + line.problem : unreadable;
            }
          }
        }
        unreadable.clear();
        report.lines.push_back(line);
      },
      first_line);
  if (report.code == 0) {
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
    JsonPrint(object);
  } else {
    for (const VerifiedLine& line : report.lines) {
      if (line.code == 0) {
        std::printf("line %d: ok      %s\n", line.number, line.entry.c_str());
      } else {
        std::printf("line %d: FAILED  %s: %s (code 0x%04X)\n", line.number, line.entry.c_str(),
                    line.problem.c_str(), line.code);
      }
    }
    const std::string cause = report.cause.empty() ? "" : ": " + report.cause;
    std::printf("%s: %s%s (code 0x%04X)\n", dir.c_str(), report.summary.c_str(), cause.c_str(),
                report.code);
  }
  return report.status;
}
