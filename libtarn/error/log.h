// The one way this program writes to the system log.
//
// Every message starts with "<module>:<line> ". The format may use "%m" for
// the text of errno as it was when the macro was reached.
#pragma once

#include <syslog.h>

void log_write(int priority, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// As log_write, with the error record appended as " [0x%04X %s:%d]".
void log_write_error(int priority, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Formats the error record as "[0x%04X %s:%d]" into buffer (at least 64 bytes
// leave room for any module name of this program). Returns buffer.
[[nodiscard]] char* error_suffix(char* buffer, unsigned size);

// Where the messages go instead of the system log: a tool that runs on a
// build host (the package tool) shows them itself or drops them. nullptr,
// the default, is the system log.
using LogSink = void (*)(int priority, const char* text);
void log_set_sink(LogSink sink);

#define TLOG(priority, module, ...) log_write((priority), (module), __LINE__, __VA_ARGS__)
#define TLOG_ERROR_RECORD(priority, module, ...) \
  log_write_error((priority), (module), __LINE__, __VA_ARGS__)
