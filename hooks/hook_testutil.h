// Helpers for running the hooks inside the simulated appliance: a machine
// with the key vault's identity files, and its system log in a form tests
// can compare.
#pragma once

#include <gtest/gtest.h>
#include <sys/auxv.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "hooks/vault_hook.h"
#include "hooks/vault_identity_testutil.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/program_under_test.h"

namespace hook_appliance {

constexpr const char kVaultPath[] = "/.system_info/Sone.9";

// A running appliance without flash, with /initrd (a running system, not
// the installation environment).
inline appliance::ApplianceConfig Config() {
  appliance::ApplianceConfig config;
  config.flash.reset();
  return config;
}

// The configuration of a model that supports high availability, with high
// availability switched off.
inline bool WriteConfiguration(appliance::Appliance& app) {
  return app.set_tarninfo("support_ha", "yes") && app.set_key("/etc/tarninfo.conf", "runha", "no");
}

// Writes the identity of vault_identity into the appliance's /proc files
// and the package library copies that a re-key removes.
inline bool WriteIdentity(appliance::Appliance& app) {
  bool ok =
      app.write_file("/proc/sys/kernel/tarn_serial", std::string(vault_identity::kSerial) + "\n") &&
      app.write_file("/proc/sys/kernel/tarn_internal_netif_num", "2\n") &&
      app.write_file("/proc/sys/kernel/tarn_mac_addresses", vault_identity::kMacLines) &&
      app.write_file("/proc/cpuinfo", vault_identity::kCpuinfo);
  for (const char* library : kPackageLibraries) ok = ok && app.write_file(library, "ELF");
  return ok;
}

inline bool WriteVault(appliance::Appliance& app, const vault_identity::Bytes& sealed) {
  return app.write_file(kVaultPath, std::string(sealed.begin(), sealed.end()), 0644);
}

inline vault_identity::Bytes ReadVault(appliance::Appliance& app) {
  std::optional<std::string> content = app.read_file(kVaultPath);
  return content ? vault_identity::Bytes(content->begin(), content->end())
                 : vault_identity::Bytes{};
}

// The new key of this machine: the appliance shares the test's kernel and so
// its capability word.
inline vault_identity::Bytes MachineNewKey() {
  return vault_identity::NewKey(static_cast<uint32_t>(getauxval(AT_HWCAP)));
}

// The new key the updater under test makes: the same, unless it runs under
// the emulator, whose model processor has a capability word of its own.
inline vault_identity::Bytes UpdaterNewKey() {
  uint32_t hwcap = program_under_test::UpdaterHwcap();
  EXPECT_NE(hwcap, 0u) << "cannot read the processor capability word of the updater under test";
  return vault_identity::NewKey(hwcap);
}

inline int LibrariesLeft(appliance::Appliance& app) {
  int left = 0;
  for (const char* library : kPackageLibraries) left += app.exists(library) ? 1 : 0;
  return left;
}

// "module:line text" as "module: text"; any other message as it is.
inline std::string DropLineNumber(const std::string& message) {
  size_t colon = message.find(':');
  size_t blank = message.find(' ');
  if (colon == std::string::npos || colon == 0 || blank == std::string::npos ||
      blank <= colon + 1) {
    return message;
  }
  for (size_t i = 0; i < colon; ++i) {
    char c = message[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return message;
  }
  for (size_t i = colon + 1; i < blank; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(message[i]))) return message;
  }
  return message.substr(0, colon) + ": " + message.substr(blank + 1);
}

// The system log as "<severity> <module>: <text>", the line number dropped;
// messages without a module prefix as "<severity> <text>".
inline std::vector<std::string> Log(appliance::Appliance& app) {
  std::vector<std::string> lines;
  for (const appliance::SyslogRecord& record : app.syslog()) {
    lines.push_back(std::to_string(record.severity) + " " + DropLineNumber(record.message));
  }
  return lines;
}

}  // namespace hook_appliance
