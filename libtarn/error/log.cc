/*
 * Formats log messages as "module:line " followed by the printf-style body, and hands them to the
 * installed sink or, when none is set, to syslog. log_write_error also appends the calling
 * thread's error record as a suffix such as "[0x0900 file_get_key_value:42]".
 */
#include "libtarn/error/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "libtarn/error/error.h"

namespace {

// Formats in two passes: the first measures the body from a va_copy, since a va_list can be walked
// only once; the second writes into a buffer one byte longer, for the terminator, which is then
// trimmed. errno is restored before each pass so that %m names the caller's error.
[[nodiscard]] std::string format_message(int saved_errno, const char* module, int line,
                                         const char* format, va_list args) {
  char prefix[256];
  // A module name that, with the line, passes 255 characters is cut short.
  std::snprintf(prefix, sizeof prefix, "%s:%d ", module != nullptr ? module : "", line);
  va_list copy;
  va_copy(copy, args);
  errno = saved_errno;
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(prefix);
  // With an empty body, or a format error (negative length), the text is only the prefix.
  if (length > 0) {
    std::string body(static_cast<size_t>(length) + 1, '\0');
    errno = saved_errno;
    std::vsnprintf(body.data(), body.size(), format, args);
    body.resize(static_cast<size_t>(length));
    text += body;
  }
  return text;
}

LogSink g_sink = nullptr;

void emit(int priority, const std::string& text) {
  if (g_sink != nullptr) {
    g_sink(priority, text.c_str());
  } else {
    syslog(priority, "%s", text.c_str());
  }
}

}  // namespace

void log_set_sink(LogSink sink) { g_sink = sink; }

char* error_suffix(char* buffer, unsigned size) {
  const char* file = error_file_get();
  // A null file prints as "(null)"; the buffer is cut to size by snprintf.
  std::snprintf(buffer, size, "[0x%04X %s:%d]", error_code_get(), file != nullptr ? file : "(null)",
                error_line_get());
  return buffer;
}

void log_write(int priority, const char* module, int line, const char* format, ...) {
  // glibc's printf expands %m from errno, as syslog would.
  int saved = errno;
  va_list args;
  va_start(args, format);
  std::string text = format_message(saved, module, line, format, args);
  va_end(args);
  emit(priority, text);
  // errno is restored so that logging never changes what the caller sees afterwards.
  errno = saved;
}

void log_write_error(int priority, const char* module, int line, const char* format, ...) {
  int saved = errno;
  va_list args;
  va_start(args, format);
  std::string text = format_message(saved, module, line, format, args);
  va_end(args);
  char suffix[128];
  text += ' ';
  text += error_suffix(suffix, sizeof suffix);
  emit(priority, text);
  errno = saved;
}
