/*
 * Output helpers shared by updpkg's commands: error and warning lines on standard error,
 * errno-based messages, a directory test, and thin wrappers that add members to json-c objects and
 * print them. Fail writes the text line and, under --json, also prints one object with command,
 * error and status. A script thus gets a JSON object on failure as well as on success.
 */
#include "updpkg/output.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int Fail(const Output& output, int status, const std::string& text) {
  std::fprintf(stderr, "updpkg: %s\n", text.c_str());
  if (output.json) {
    JsonPtr object(json_object_new_object());
    // An empty command, from a failure before the command word was accepted, becomes JSON null.
    if (output.command.empty()) {
      JsonSetNull(object.get(), "command");
    } else {
      JsonSet(object.get(), "command", output.command);
    }
    JsonSet(object.get(), "error", text);
    JsonSet(object.get(), "status", status);
    JsonPrint(object);
  }
  return status;
}

void Warn(const std::string& text) { std::fprintf(stderr, "updpkg: warning: %s\n", text.c_str()); }

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool IsDirectory(const std::string& path, const std::string& what, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return true;
    }
    // A path that exists but is not a directory is reported with ENOTDIR, so both failures use the
    // same ErrnoText form.
    errno = ENOTDIR;
  }
  *why = ErrnoText(what + ": " + path);
  return false;
}

void JsonSet(json_object* object, const char* key, const std::string& value) {
  // The length is passed explicitly, so a value containing null bytes is kept whole.
  json_object_object_add(object, key,
                         json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

void JsonSet(json_object* object, const char* key, int64_t value) {
  json_object_object_add(object, key, json_object_new_int64(value));
}

void JsonSetBool(json_object* object, const char* key, bool value) {
  json_object_object_add(object, key, json_object_new_boolean(value ? 1 : 0));
}

void JsonSetNull(json_object* object, const char* key) {
  // Adding a null json_object pointer is how json-c stores a JSON null.
  json_object_object_add(object, key, nullptr);
}

void JsonSetText(json_object* object, const char* key, const std::string* value) {
  if (value == nullptr) {
    JsonSetNull(object, key);
  } else {
    JsonSet(object, key, *value);
  }
}

void JsonPrint(const JsonPtr& object) {
  std::printf("%s\n", json_object_to_json_string_ext(
                          object.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
}

JsonPtr JsonResult(const Output& output) {
  JsonPtr object(json_object_new_object());
  JsonSet(object.get(), "command", output.command);
  return object;
}

std::string Hex(uint64_t value) {
  char text[24];
  // Pads to at least eight uppercase digits; larger values print in full, for example 0x100000000.
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}
