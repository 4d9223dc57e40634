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
  kExitNo = 1,        // the package does not verify, the updater would refuse it
  kExitUsage = 2,     // the command line is wrong
  kExitBadInput = 3,  // a directory, image or device cannot be read, or a file written
};

// How results are shown: text for a person or one JSON object.
struct Output {
  bool json = false;
};

// Prints "updpkg: text" on standard error and, for scripts, {"error": text}
// on standard output; returns status.
int Fail(const Output& output, int status, const std::string& text);

// The message of errno for what.
std::string ErrnoText(const std::string& what);

// JSON members.
void JsonSet(json_object* object, const char* key, const std::string& value);
void JsonSet(json_object* object, const char* key, int64_t value);
void JsonSetBool(json_object* object, const char* key, bool value);

// Prints object on standard output, indented, with a final line feed.
void JsonPrint(const JsonPtr& object);

// "0x" and eight hexadecimal digits.
std::string Hex(uint64_t value);
