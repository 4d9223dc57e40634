#include "updpkg/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int Fail(const Output& output, int status, const std::string& text) {
  std::fprintf(stderr, "updpkg: %s\n", text.c_str());
  if (output.json) {
    JsonPtr object(json_object_new_object());
    JsonSet(object.get(), "error", text);
    JsonSet(object.get(), "status", status);
    JsonPrint(object);
  }
  return status;
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void JsonSet(json_object* object, const char* key, const std::string& value) {
  json_object_object_add(object, key,
                         json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

void JsonSet(json_object* object, const char* key, int64_t value) {
  json_object_object_add(object, key, json_object_new_int64(value));
}

void JsonSetBool(json_object* object, const char* key, bool value) {
  json_object_object_add(object, key, json_object_new_boolean(value ? 1 : 0));
}

void JsonPrint(const JsonPtr& object) {
  std::printf("%s\n", json_object_to_json_string_ext(
                          object.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}
