#include "updater/update_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/appliance/fixture.h"

namespace {

using appliance::Appliance;
using appliance::ApplianceSpec;

constexpr const char kUpdater[] = "/volume1/upd@te/updater";
constexpr const char kCongratulations[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// An appliance of the previous release with the standard package unpacked.
bool PrepareStandard(Appliance& app) {
  if (!app.ok()) return false;
  bool ok = app.write_keys("/etc.defaults/VERSION", appliance::standard_system_version());
  ok = ok && app.set_tarninfo("unique", "tarn_test_model");
  ok = ok && appliance::install_update_package(app);
  return ok;
}

// The progress history reduced to "letter:value" items.
std::vector<std::string> Steps(Appliance& app) {
  std::vector<std::string> steps;
  for (const std::string& text : app.progress_history()) {
    size_t second = text.find(':', 2);
    steps.push_back(text.substr(0, second));
  }
  return steps;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(UpdateSequence, StandardUpdateOnMtdModel) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  Appliance app;
  ASSERT_TRUE(PrepareStandard(app)) << app.error();
  auto result = app.run({kUpdater});
  for (auto& s : Steps(app)) std::cerr << s << "\n";
  for (auto& s : app.syslog_messages()) std::cerr << s << "\n";
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(Contains(app.update_log(), kCongratulations));
}

}  // namespace
