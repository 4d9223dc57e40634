// The whole updater against another local account that can write the top of
// the data volume (and, as every account, /tmp): what it plants at the names
// of the boot files' backup directory, swaps in during a run or moves away
// and back between runs must never put its bytes on the boot partition,
// make root write through its links, take away the mark that keeps the only
// good copies, or make a failed run report success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/appliance/fixture.h"
#include "tests/appliance/other_account.h"
#include "updater/update_testutil.h"

namespace {

using appliance::Appliance;
using appliance::Disk;
using appliance::RunResult;
using appliance::UpdatePackage;
using update_test::kAttackerKernel;
using update_test::kAttackerRamdisk;
using update_test::kAttackerVendor;
using update_test::kBootRamdisk;
using update_test::kBootVendor;
using update_test::kBootZImage;
using update_test::kCongratulations;
using update_test::kUpdateDir;
using update_test::kUpdater;
using update_test::PackageFile;

const char kVictim[] = "/etc/victim";
const char kVolumeBackup[] = "/volume1/tarnb@ckup";

// Shell text, run as the other account, that puts its boot files in place
// of whatever copies the backup directory holds; it fails quietly where it
// cannot.
const char kReplaceCopies[] =
    "cd /volume1/tarnb@ckup 2>/dev/null && rm -f zImage rd.gz vendor 2>/dev/null &&"
    " cp /tmp/.src/zImage /tmp/.src/rd.gz /tmp/.src/vendor . 2>/dev/null; true";

// A stand-in for /bin/grep, which the boot partition step runs once its
// copies are made and marked: the other account acts there, once.
std::vector<std::pair<std::string, std::string>> OnceAfterTheBackup(const std::string& script) {
  return {{"/bin/grep", "if [ ! -e /tmp/.acted ]; then\n  touch /tmp/.acted\n  " +
                            appliance::as_other_account(script) + "\nfi\nexec \"$REAL\" \"$@\"\n"}};
}

void ExpectNoAttackerFiles(Appliance& app) {
  for (const char* name : {"/zImage", "/rd.gz", "/rd.bin", "/vendor"}) {
    std::optional<std::string> content = app.read_disk_file(Disk::boot, name);
    EXPECT_FALSE(content == kAttackerKernel || content == kAttackerRamdisk ||
                 content == kAttackerVendor)
        << name << " on /dev/sda4 holds the other account's file";
  }
}

// Whether a file of the boot partition holds content; said as text,
// without the bytes.
::testing::AssertionResult BootHolds(Appliance& app, const std::string& path,
                                     const std::string& content) {
  std::optional<std::string> found = app.read_disk_file(Disk::boot, path);
  if (found == content) return ::testing::AssertionSuccess();
  if (!found) return ::testing::AssertionFailure() << path << " is missing";
  return ::testing::AssertionFailure()
         << path << " holds other bytes (" << found->size() << " bytes)";
}

void ExpectFailed(Appliance& app, const RunResult& result, int code) {
  EXPECT_EQ(result.exit_code, code) << result.err;
  EXPECT_FALSE(update_test::Contains(app.update_log(), kCongratulations));
  EXPECT_EQ(update_test::Phases(app).back(), "P:-" + std::to_string(code));
}

struct Case {
  const char* name;
  std::vector<std::string> options;         // after the program
  std::function<bool(Appliance&)> prepare;  // as root, before the other account
  std::string plant;                        // as the other account, before the run
  std::vector<std::pair<std::string, std::string>> stand_ins;
  // When set: a first, good run, then this as the other account, then the
  // run under test.
  std::optional<std::string> between_runs;
  bool install_fails = false;  // in the run under test
  std::function<void(Appliance&, const RunResult&, const UpdatePackage&)> expect;
};

TEST(VolumeBackup, AnotherAccountOnTheVolumeChangesNothingOnTheBootMedia) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  const Case cases[] = {
      {"a link planted in the backup directory: root's file must not be overwritten, the run "
       "still completes",
       {},
       nullptr,
       "mkdir -m 777 /volume1/tarnb@ckup && ln -s /etc/victim /volume1/tarnb@ckup/zImage",
       {},
       std::nullopt,
       false,
       [](Appliance& app, const RunResult& result, const UpdatePackage& package) {
         EXPECT_TRUE(app.read_file(kVictim) == "root's own\n") << "root's file was written through";
         EXPECT_EQ(result.exit_code, 0) << result.err;
         EXPECT_TRUE(BootHolds(app, "/zImage", PackageFile(package, "zImage")));
       }},
      {"copies swapped before a failing run's restore: none of them may reach /dev/sda4",
       {},
       nullptr,
       "mkdir -m 777 /volume1/tarnb@ckup",
       OnceAfterTheBackup(kReplaceCopies),
       std::nullopt,
       true,
       [](Appliance& app, const RunResult& result, const UpdatePackage&) {
         ExpectFailed(app, result, 16);
         ExpectNoAttackerFiles(app);
         EXPECT_TRUE(BootHolds(app, "/zImage", kBootZImage));
         EXPECT_TRUE(BootHolds(app, "/rd.gz", kBootRamdisk));
         EXPECT_TRUE(BootHolds(app, "/vendor", kBootVendor));
       }},
      {"the mark moved away during a good run, back after it, copies planted: the next failing "
       "run must not keep them nor restore them",
       {},
       nullptr,
       "mkdir -m 777 /volume1/tarnb@ckup",
       OnceAfterTheBackup("mv /volume1/tarnb@ckup/begun /volume1/.begun 2>/dev/null ||"
                          " mv /volume1/tarnb@ckup /volume1/.kept; true"),
       std::string("if [ -e /volume1/.begun ]; then mv /volume1/.begun /volume1/tarnb@ckup/begun;"
                   " else mv /volume1/.kept /volume1/tarnb@ckup; fi; ") +
           kReplaceCopies,
       true,
       [](Appliance& app, const RunResult& result, const UpdatePackage& package) {
         ExpectFailed(app, result, 16);
         EXPECT_FALSE(app.logged("the boot partition step of an earlier run did not end"));
         ExpectNoAttackerFiles(app);
         // As the good run left it.
         EXPECT_TRUE(BootHolds(app, "/zImage", PackageFile(package, "zImage")));
         EXPECT_TRUE(BootHolds(app, "/rd.gz", kBootRamdisk));
         EXPECT_TRUE(BootHolds(app, "/vendor", PackageFile(package, "vendor")));
       }},
      {"group update with /tmp/tarnb@ckup a link to the volume's kept backup: its mark must "
       "stay",
       {"-g"},
       [](Appliance& app) {
         return app.make_dirs(kVolumeBackup, 0700) &&
                app.write_file(std::string(kVolumeBackup) + "/zImage", kBootZImage, 0600) &&
                app.write_file(std::string(kVolumeBackup) + "/begun", "being written\n", 0600);
       },
       "ln -s /volume1/tarnb@ckup /tmp/tarnb@ckup",
       {},
       std::nullopt,
       false,
       [](Appliance& app, const RunResult& result, const UpdatePackage&) {
         EXPECT_EQ(result.exit_code, 0) << result.err;
         EXPECT_TRUE(app.exists(std::string(kVolumeBackup) + "/begun"))
             << "the mark that keeps the good boot files was removed";
         EXPECT_TRUE(app.read_file(std::string(kVolumeBackup) + "/zImage") == kBootZImage);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app(update_test::EmmcModel());
    UpdatePackage package = appliance::standard_update_package();
    ASSERT_TRUE(update_test::Prepare(app, package));
    ASSERT_TRUE(app.write_file("/tmp/.src/zImage", kAttackerKernel));
    ASSERT_TRUE(app.write_file("/tmp/.src/rd.gz", kAttackerRamdisk));
    ASSERT_TRUE(app.write_file("/tmp/.src/vendor", kAttackerVendor));
    ASSERT_TRUE(app.write_file(kVictim, "root's own\n"));
    // The other account may write the top of the volume.
    ASSERT_EQ(app.run_function([] { return chmod("/volume1", 0777); }), 0);
    if (c.prepare) {
      ASSERT_TRUE(c.prepare(app));
    }
    RunResult planted = appliance::run_as_other_account(app, c.plant);
    ASSERT_EQ(planted.exit_code, 0) << planted.err;
    for (const auto& [program, script] : c.stand_ins) {
      ASSERT_TRUE(appliance::interpose(app, program, script));
    }
    std::vector<std::string> argv = {kUpdater};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    if (c.between_runs) {
      RunResult first = app.run(argv);
      ASSERT_EQ(first.exit_code, 0) << first.err;
      RunResult moved = appliance::run_as_other_account(app, *c.between_runs);
      ASSERT_EQ(moved.exit_code, 0) << moved.err;
      // The run under test's own report only.
      ASSERT_TRUE(app.remove("/var/log/tarnupdate.log"));
    }
    if (c.install_fails) {
      ASSERT_TRUE(update_test::DropChecksumLine(app, "rd.gz"));
    }

    RunResult result = app.run(argv);

    c.expect(app, result, package);
  }
}

}  // namespace
