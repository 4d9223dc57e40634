// What every command of the package tool shares: its exit statuses, its
// messages to the person at the terminal and its JSON output for scripts.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>

#include "libtarn/servicecfg/servicecfg_common.h"

// Exit statuses of updpkg.
enum : int {
  kExitYes = 0,       // done: written, verified, the updater would go ahead, checks passed
  kExitNo = 1,        // the package does not verify, or the updater would refuse it
  kExitUsage = 2,     // the command line is wrong
  kExitBadInput = 3,  // a part, directory, image or device cannot be read, or a file written
};

// How results are shown: text for a person or one JSON object, and the
// command that shows them.
struct Output {
  bool json = false;
  std::string command;
};

// Prints "updpkg: text" on standard error and, for scripts,
// {"command", "error", "status"} on standard output; returns status.
[[nodiscard]] int Fail(const Output& output, int status, const std::string& text);

// Prints "updpkg: warning: text" on standard error.
void Warn(const std::string& text);

// "what: " and the message of errno.
[[nodiscard]] std::string ErrnoText(const std::string& what);

// True when path is a directory; otherwise why says so, naming it as what
// ("not a package directory: pkg/VERSION: Not a directory").
[[nodiscard]] bool IsDirectory(const std::string& path, const std::string& what, std::string* why);

// JSON members; a null value is written as JSON null.
void JsonSet(json_object* object, const char* key, const std::string& value);
void JsonSet(json_object* object, const char* key, int64_t value);
void JsonSetBool(json_object* object, const char* key, bool value);
void JsonSetNull(json_object* object, const char* key);
void JsonSetText(json_object* object, const char* key, const std::string* value);

// Prints object on standard output, indented, with a final line feed.
void JsonPrint(const JsonPtr& object);

// A new object with "command" set to the output's command.
[[nodiscard]] JsonPtr JsonResult(const Output& output);

// "0x" and eight hexadecimal digits.
[[nodiscard]] std::string Hex(uint64_t value);
