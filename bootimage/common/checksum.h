// The checksum file "checksum.tarn" and the tools that write and check it.
//
// A checksum file lists one entry per line: CRC, SIZE, PATH, KEY and SUM,
// separated by blanks. CRC and SIZE are what "/usr/bin/cksum -o 3" prints for
// the file; KEY is the sample position plus SIZE and SUM the sum of four bytes
// read there (see CksumSample). An optional trailer line
// "# Tarncksum <sizes> <keys> <sums>" holds the totals and ends the file.
//
// The tools never log; they return 0 or one of the result codes below.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum : int {
  CKSUM_ERR_OPEN = 0x0900,         // a file could not be opened
  CKSUM_ERR_SHORT_READ = 0x0A00,   // fewer sample bytes read than asked for
  CKSUM_ERR_SHORT_WRITE = 0x0B00,  // cksum output not fully written to the work file
  CKSUM_ERR_SEEK = 0x2600,         // seeking to the sample position failed
  CKSUM_ERR_LSTAT = 0x2700,        // the listed entry does not exist
  CKSUM_ERR_NO_DIR = 0x3100,       // no directory given
  CKSUM_ERR_KEY = 0x3200,          // the KEY field is smaller than the file's size
  CKSUM_ERR_MISMATCH = 0x3800,     // format error or mismatch
  CKSUM_ERR_SYSCALL = 0x8100,      // the work file or the cksum run failed
};

// Verifies every entry listed in directory/checksum.tarn.
[[nodiscard]] int CksumFileVerify(const char* directory);

// How the verifier judged one line of a checksum file.
struct CksumLineVerdict {
  int number;             // from 1
  std::string_view path;  // PATH of a file line (empty when the line has none)
  bool trailer;           // the "#" line
  int result;             // 0, or the code the verifier returns for it
  // With CKSUM_ERR_MISMATCH what did not match: "format", "empty line",
  // "size", "sampled sum", "crc", "totals" or "no file line before it".
  const char* mismatch;
};
using CksumLineReport = std::function<void(const CksumLineVerdict&)>;

// The line a listed entry's CRC and size are compared with, made by the
// caller instead of the cksum run: "CRC SIZE" as "/usr/bin/cksum -o 3" would
// print them. 0, or the result code of the line's failure.
using CksumFirstLineSource =
    std::function<int(const char* path, const struct stat& st, std::string* line)>;

// CksumFileVerify, telling report each line's verdict as it is reached.
// The verifier stops at the first failure; with keep_going the later lines
// are judged too (the trailer's totals then count only what was read). The
// result is the code of the first failure, as CksumFileVerify's. With
// first_line the CRC and size come from it, and neither the cksum program
// nor the work file is used.
[[nodiscard]] int CksumFileVerifyLines(const char* directory, bool keep_going,
                                       const CksumLineReport& report,
                                       const CksumFirstLineSource& first_line = {});

// Verifies only the files named (paths relative to directory, as the lines
// list them) against their lines in directory/checksum.tarn, each line as
// CksumFileVerify checks it; the lines of other files are not looked at and
// no trailer is asked for (none is read past one). 0, or the code of the
// first failure in the order of names, with *failed naming the file (or
// "checksum.tarn" when that cannot be read) and
// *what, for CKSUM_ERR_MISMATCH, what did not match (as in CksumLineVerdict,
// or "no line" when no file line lists it).
[[nodiscard]] int CksumVerifyFiles(const char* directory, const std::vector<std::string>& names,
                                   std::string* failed, const char** what);

// Samples four bytes of path. With *offset negative a random position is
// chosen (writers); otherwise *offset is the KEY of a checksum line and the
// writer's position is found again. On success stores the position used in
// *offset, the sampled sum in *sum and the entry's size in *size.
[[nodiscard]] int CksumSample(const char* path, long* offset, long* sum, long* size);
// The same for the file open at fd, as it is, whatever its name leads to.
[[nodiscard]] int CksumSampleOpen(int fd, long* offset, long* sum, long* size);

// Compares the first line of the cksum work file with crc and size.
[[nodiscard]] int CksumCompareFirstLine(const char* crc, const char* size);
// The same on the cksum output held in work_file (which must be this
// process's own file, as the work file is).
[[nodiscard]] int CksumCompareFirstLineOf(const char* work_file, const char* crc, const char* size);

// The PATH field of a file line of a checksum file, read as the verifier
// reads it. False for a trailer or any other line that is no file line.
[[nodiscard]] bool CksumLinePath(std::string_view line, std::string_view* path);

// What the verifier compares an entry's CRC and size with, line by line:
// "0 0" for devices and FIFOs, "0 <length of the link text>" for a symbolic
// link, otherwise the output of "/usr/bin/cksum -o 3 path". 0;
// CKSUM_ERR_SYSCALL when cksum cannot be started or fails. When line answers
// false the output ends: CKSUM_ERR_SHORT_WRITE for cksum's lines,
// CKSUM_ERR_SYSCALL for the fixed ones.
[[nodiscard]] int CksumEntryOutput(const char* path, const struct stat& st,
                                   const std::function<bool(std::string_view line)>& line);

// The CRC and size words that begin a cksum output line, as the verifier
// reads them. False when the line has fewer than two.
[[nodiscard]] bool CksumWords(std::string_view line, std::string_view* crc, std::string_view* size);

// A file line of a checksum file, without its line feed: cksum_line is what
// "/usr/bin/cksum -o 3" prints for the entry under the path the line lists
// ("CRC SIZE PATH"), key and sum what CksumSample gave the writer (its
// position plus the size, and the sum).
[[nodiscard]] std::string CksumFileLine(std::string_view cksum_line, long key, long sum);

// The trailer line with the totals of the file lines before it, without its
// line feed.
[[nodiscard]] std::string CksumTrailerLine(long size_total, long key_total, long sum_total);
