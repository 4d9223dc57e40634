// Test support for the service configuration store. Its fixed paths exist
// only inside a private root (tests/appliance/private_root.h), where each test
// body sets up the files, calls the store and reports what it saw.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "libtarn/error/error.h"
#include "libtarn/list/szlist.h"
#include "libtarn/servicecfg/servicecfg_common.h"
#include "tests/appliance/private_root.h"

namespace servicecfg_test {

using private_root::Report;

// Writes text to path, creating its directories.
inline void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  private_root::WriteFile(path, text);
}

inline bool Exists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// The error record as "0x%04X module".
inline std::string ErrorText() {
  char text[80];
  const char* file = error_file_get();
  std::snprintf(text, sizeof text, "0x%04X %s", error_code_get(), file != nullptr ? file : "-");
  return text;
}

// The object as compact JSON text, or "(none)"; releases the object.
inline std::string JsonText(json_object* object) {
  if (object == nullptr) {
    return "(none)";
  }
  JsonPtr owner(object);
  return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
}

// The JSON in the file as compact text, "(none)" without the file or
// "(unparsable)".
inline std::string FileJson(const std::string& path) {
  if (!Exists(path)) {
    return "(none)";
  }
  json_object* object = json_tokener_parse(private_root::ReadFile(path).c_str());
  return object != nullptr ? JsonText(object) : "(unparsable)";
}

// The permission bits of path in octal, or "(missing)".
inline std::string ModeText(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    return "(missing)";
  }
  char text[16];
  std::snprintf(text, sizeof text, "%04o", status.st_mode & 07777);
  return text;
}

// The items of a list joined with ",".
inline std::string ListText(const TLIBSzList* list) {
  std::string text;
  for (int i = 0; i < list->itemCount; ++i) {
    text += (i == 0 ? "" : ",");
    text += TLIBCSzListGet(list, i);
  }
  return text;
}

// Success when the log holds want, or is empty when want is.
inline ::testing::AssertionResult LogMatches(const std::string& log, const std::string& want) {
  if (want.empty() ? log.empty() : log.find(want) != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "log lacks [" << want << "]; it holds:\n" << log;
}

// Wraps a test body for private_root::Run: the messages the body sends to the
// system log are collected in report["log"], and under the sanitizers a leak
// makes the run fail with status 4.
inline std::function<int(Report&)> WithLog(std::function<void(Report&)> body) {
  return [body = std::move(body)](Report& report) {
    constexpr char kLogCopy[] = "/tmp/servicecfg_test.log";
    // Nothing listens on /dev/log in here; LOG_PERROR copies every message
    // to standard error, which goes to a file for the duration of the body.
    unlink("/dev/log");
    int saved = dup(STDERR_FILENO);
    int copy = open(kLogCopy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(copy, STDERR_FILENO);
    close(copy);
    closelog();
    openlog(nullptr, LOG_PERROR, LOG_USER);
    body(report);
    closelog();
    dup2(saved, STDERR_FILENO);
    close(saved);
    report["log"] = private_root::ReadFile(kLogCopy);
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0) {
      return 4;
    }
#endif
    return 0;
  };
}

}  // namespace servicecfg_test

// Runs a test body in a private root with its system log collected; the test
// fails when the run crashed or leaked.
#define SERVICECFG_RUN(outcome, ...)                                \
  PRIVATE_ROOT_RUN(outcome, servicecfg_test::WithLog(__VA_ARGS__)); \
  ASSERT_EQ(outcome.status, 0) << "the run crashed or leaked"
