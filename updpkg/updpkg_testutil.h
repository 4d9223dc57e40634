// Test helper for the package tool: the real updpkg run on this host or
// installed in a simulated appliance and run there, its JSON output read
// back and held against the schemas the release engineers' manual
// (docs/release-engineering.md) gives.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libtarn/servicecfg/servicecfg_common.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/program_under_test.h"

namespace updpkg_test {

inline constexpr char kTool[] = "/usr/local/bin/updpkg";
inline constexpr char kPackageDir[] = "/volume1/upd@te";

// Compatibility texts with every key the -p check reads.
inline constexpr char kTexts[] =
    "not_enough_version=\"Install %s first.\"\nfull_volume_desc=\"Volume full.\"\n"
    "ldap_with_pwx_desc=\"LDAP server on.\"\nnot_supported_pkg_for_pwx=\"Not in a cluster: %s\"\n"
    "block_new_osprey_dr_desc=\"Disaster recovery on.\"\nincompatible_desc=\"Incompatible:\"\n"
    "never_support_desc=\"Unsupported:\"\nupdate_to_quill3=\"Suite 3.\"\n"
    "update_to_quill3_and_replace_cloud=\"Suite 3, cloud replaced.\"\n";

// The standard package with what every model's updater asks of it: texts
// for the -p check, the ramdisk as the eMMC boot partition names it, a line
// for every image (and VERSION; the updater is not installed here).
inline appliance::UpdatePackage CheckablePackage() {
  appliance::UpdatePackage package = appliance::standard_update_package();
  package.files.emplace_back("texts/enu/strings", kTexts);
  package.files.emplace_back("rd.gz", appliance::sample_image("boot rd.gz installed", 0xA000));
  package.checksummed = {"RedBoot.msys", "zImage", "rd.bin", "rd.gz", "vendor", "VERSION"};
  return package;
}

inline bool InstallTool(appliance::Appliance& app) {
  return app.install_program(UPDPKG_BINARY, kTool);
}

// Runs updpkg with arguments inside the appliance.
inline appliance::RunResult Run(appliance::Appliance& app, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), kTool);
  return app.run(arguments);
}

struct HostRun {
  int status = -1;  // exit status, -1 when it did not exit
  std::string out;
  std::string err;
};

// Runs updpkg with arguments on this host, as a release engineer does.
inline HostRun RunOnHost(const std::vector<std::string>& arguments) {
  HostRun run;
  std::vector<std::string> argv = {UPDPKG_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    program_under_test::ExecProgram(argv[0], words.data(), environ);
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[8192];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

inline JsonPtr Parse(const std::string& text) { return JsonPtr(json_tokener_parse(text.c_str())); }

// The member key of object (null when absent).
inline json_object* Member(json_object* object, const char* key) {
  json_object* value = nullptr;
  return object != nullptr && json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

inline std::string Text(json_object* object, const char* key) {
  json_object* value = Member(object, key);
  return value != nullptr ? json_object_get_string(value) : "";
}

inline int64_t Number(json_object* object, const char* key) {
  return json_object_get_int64(Member(object, key));
}

// The JSON schemas of the manual: its indented blocks (between blank lines)
// that are JSON objects with a "command" key. A schema's leaves name a type ("string", "integer",
// "boolean") or the words allowed ("one of: a, b"), with " or null" where
// null may stand; an array holds the schema of its items.
inline std::vector<JsonPtr> ReadmeSchemas() {
  std::ifstream in(std::string(SOURCE_DIR) + "/docs/release-engineering.md");
  std::vector<JsonPtr> schemas;
  std::string line;
  std::string block;
  auto close_block = [&] {
    JsonPtr parsed(json_tokener_parse(block.c_str()));
    if (parsed != nullptr && json_object_is_type(parsed.get(), json_type_object) &&
        Member(parsed.get(), "command") != nullptr) {
      schemas.push_back(std::move(parsed));
    }
    block.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("    ", 0) == 0) {
      block += line + "\n";
    } else {
      close_block();
    }
  }
  close_block();
  return schemas;
}

// The words of an enumeration leaf ("one of: a, b"), empty for a type.
inline std::vector<std::string> Words(std::string leaf) {
  const std::string prefix = "one of: ";
  std::vector<std::string> words;
  if (leaf.rfind(prefix, 0) != 0) return words;
  leaf = leaf.substr(prefix.size());
  for (size_t at = 0; at <= leaf.size();) {
    const size_t comma = std::min(leaf.find(", ", at), leaf.size());
    words.push_back(leaf.substr(at, comma - at));
    at = comma + 2;
  }
  return words;
}

// What in value departs from schema, one line per finding, below where.
inline void SchemaFindings(json_object* value, json_object* schema, const std::string& where,
                           std::vector<std::string>* findings) {
  if (json_object_is_type(schema, json_type_object)) {
    if (!json_object_is_type(value, json_type_object)) {
      findings->push_back(where + ": not an object");
      return;
    }
    json_object_object_foreach(schema, key, item) {
      json_object* member = nullptr;
      if (!json_object_object_get_ex(value, key, &member)) {
        findings->push_back(where + "." + key + ": missing");
      } else {
        SchemaFindings(member, item, where + "." + key, findings);
      }
    }
    json_object_object_foreach(value, own_key, own_item) {
      (void)own_item;
      if (!json_object_object_get_ex(schema, own_key, nullptr)) {
        findings->push_back(where + "." + own_key + ": not in the schema");
      }
    }
    return;
  }
  if (json_object_is_type(schema, json_type_array)) {
    if (!json_object_is_type(value, json_type_array)) {
      findings->push_back(where + ": not an array");
      return;
    }
    for (size_t i = 0; i < json_object_array_length(value); ++i) {
      SchemaFindings(json_object_array_get_idx(value, i), json_object_array_get_idx(schema, 0),
                     where + "[" + std::to_string(i) + "]", findings);
    }
    return;
  }
  std::string leaf = json_object_get_string(schema);
  const std::string nullable = " or null";
  const bool may_be_null =
      leaf.size() > nullable.size() &&
      leaf.compare(leaf.size() - nullable.size(), nullable.size(), nullable) == 0;
  if (may_be_null) leaf.resize(leaf.size() - nullable.size());
  if (value == nullptr) {
    if (!may_be_null) findings->push_back(where + ": null, schema " + leaf);
    return;
  }
  const std::vector<std::string> words = Words(leaf);
  bool fits = false;
  if (!words.empty()) {
    fits = json_object_is_type(value, json_type_string) &&
           std::find(words.begin(), words.end(), json_object_get_string(value)) != words.end();
  } else if (leaf == "string") {
    fits = json_object_is_type(value, json_type_string);
  } else if (leaf == "integer") {
    fits = json_object_is_type(value, json_type_int);
  } else if (leaf == "boolean") {
    fits = json_object_is_type(value, json_type_boolean);
  }
  if (!fits) {
    findings->push_back(where + ": " + json_object_to_json_string(value) + " is not " + leaf);
  }
}

// Whether the JSON text output follows the README's schema of its command
// (or of an error); the findings name what does not.
inline ::testing::AssertionResult FollowsReadme(const std::string& output) {
  JsonPtr value = Parse(output);
  if (value == nullptr) return ::testing::AssertionFailure() << "no JSON: " << output;
  const bool error = Member(value.get(), "error") != nullptr;
  const std::string command = Text(value.get(), "command");
  for (const JsonPtr& schema : ReadmeSchemas()) {
    const bool error_schema = Member(schema.get(), "error") != nullptr;
    const std::vector<std::string> commands = Words(Text(schema.get(), "command"));
    if (error_schema != error ||
        (!error && std::find(commands.begin(), commands.end(), command) == commands.end())) {
      continue;
    }
    std::vector<std::string> findings;
    SchemaFindings(value.get(), schema.get(), "", &findings);
    if (findings.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    for (const std::string& finding : findings) failure << finding << "\n";
    return failure << "in\n" << output;
  }
  return ::testing::AssertionFailure() << "the manual has no schema for " << command;
}

}  // namespace updpkg_test
