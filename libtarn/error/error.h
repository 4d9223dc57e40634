// Per-thread error record of the support library and the log-file appender.
#pragma once

#include <cstdint>

// Error codes: the high byte names the kind of failure.
enum : uint32_t {
  ERR_BUFFER_TOO_SMALL = 0x0100,
  ERR_OUT_OF_MEMORY = 0x0200,
  ERR_NOT_FOUND = 0x0700,
  ERR_NOT_A_DIRECTORY = 0x0800,
  ERR_OPEN = 0x0900,
  ERR_WRITE = 0x0B00,
  ERR_BAD_PARAMETER = 0x0D00,
  ERR_KEY_ABSENT = 0x2000,
  ERR_STAT = 0x2700,
  ERR_RENAME = 0x2800,
  ERR_EXEC = 0x2A00,
  ERR_MKDIR = 0x3C00,
  ERR_BAD_JSON = 0x4000,
  ERR_SYSCALL = 0x8100,
  ERR_VOLUME_INFO = 0x8300,
  ERR_FORK = 0x9700,
  ERR_PATH_COMPONENT = 0xA100,
  ERR_JOIN_TOO_LONG = 0xBF00,
  ERR_NOT_OUR_STREAM = 0xE300,
  ERR_VOLUME_TABLE = 0xF100,
};

// Overwrites the calling thread's record. `file` must be a static string.
void error_set(uint32_t code, const char* file, int line);
[[nodiscard]] uint32_t error_code_get();
[[nodiscard]] const char* error_file_get();
[[nodiscard]] int error_line_get();

// Appends text and a line feed to path. 0, or -1 with the record set.
[[nodiscard]] int error_log_set(const char* path, const char* text);

// Records a failure at the current line of the named module.
#define ERROR_SET(code, module) error_set((code), (module), __LINE__)
