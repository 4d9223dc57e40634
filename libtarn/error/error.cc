/*
 * Keeps one error record per thread, which ERROR_SET overwrites with a code, a module and a line.
 * Also appends single lines to a log file, setting that record when the append fails.
 */
#include "libtarn/error/error.h"

#include <unistd.h>

#include <cstdio>

namespace {
constexpr const char kModule[] = "error_log_set";

struct ErrorRecord {
  uint32_t code = 0;
  const char* file = nullptr;
  int line = 0;
};

thread_local ErrorRecord record;
}  // namespace

void error_set(uint32_t code, const char* file, int line) {
  record.code = code;
  record.file = file;
  record.line = line;
}

uint32_t error_code_get() { return record.code; }
const char* error_file_get() { return record.file; }
int error_line_get() { return record.line; }

int error_log_set(const char* path, const char* text) {
  if (path == nullptr || text == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModule);
    return -1;
  }
  // "a" creates the file if needed and writes at its end, and "e" asks glibc for close-on-exec. A
  // missing directory fails here with ERR_OPEN.
  FILE* file = std::fopen(path, "ae+");
  if (file == nullptr) {
    ERROR_SET(ERR_OPEN, kModule);
    return -1;
  }
  if (std::fprintf(file, "%s", text) < 0 || std::fputc('\n', file) == EOF) {
    ERROR_SET(ERR_WRITE, kModule);
    (void)std::fclose(file);
    return -1;
  }
  // Flush, sync and close are best effort: the line is already handed over.
  (void)std::fflush(file);
  (void)fsync(fileno(file));
  (void)std::fclose(file);
  return 0;
}
