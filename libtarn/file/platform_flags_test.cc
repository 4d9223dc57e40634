/*
 * Checks the platform flag functions against files laid down in a private root, one case at a
 * time. Each case writes configuration files and markers with a chosen owner, calls one flag
 * function, and compares its answer and which markers exist afterwards. The cases pin down
 * marker-before-key order, which configuration file each flag reads, that only root's markers
 * count, what is cached per process, and that an unwritable /tmp leaves the answer standing.
 */
#include "libtarn/file/platform_flags.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/appliance/private_root.h"

namespace {

namespace fs = std::filesystem;

constexpr const char kDefaults[] = "/etc.defaults/tarninfo.conf";
constexpr const char kLive[] = "/etc/tarninfo.conf";
// make compares content with this string, so a Made carrying it becomes a directory rather than a
// file holding the text.
constexpr const char kDirectory[] = "<directory>";

struct Made {
  const char* path;
  const char* content;  // kDirectory makes a directory
  // The default of 0 makes root the owner, as the library's own markers are; kOther plants a
  // marker that must be ignored.
  uid_t owner = 0;      // another account's markers do not count
};

// The account that plants markers: nobody.
constexpr uid_t kOther = 65534;

// answer is compared with what flag returns. present and absent are checked with lstat after the
// call, so they tell which markers the call wrote and which it left alone.
struct FlagCase {
  const char* name;
  int (*flag)();
  std::vector<Made> made;
  int answer;
  std::vector<const char*> present;  // files that must exist afterwards
  std::vector<const char*> absent;   // and must not
};

void make(const Made& made) {
  if (std::string(made.content) == kDirectory) {
    fs::create_directories(made.path);
  } else {
    std::ofstream(made.path) << made.content;
  }
  lchown(made.path, made.owner, made.owner);
}

// Whether root left the marker at path (and not another account).
bool root_marker(const char* path) {
  struct stat status {};
  // lstat looks at the entry at path itself, and uid 0 is root.
  return lstat(path, &status) == 0 && status.st_uid == 0;
}

bool exists(const char* path) {
  struct stat status {};
  return lstat(path, &status) == 0;
}

// Each case in a fresh process: nothing cached, fixed paths private.
void run_cases(const std::vector<FlagCase>& cases) {
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_IN_PRIVATE_ROOT([&c] {
      private_root::CheckFailures check;
      for (const Made& made : c.made) {
        make(made);
      }
      check.expect_eq(c.flag(), c.answer, "answer");
      for (const char* path : c.present) {
        check.expect(exists(path), std::string(path) + " missing");
      }
      for (const char* path : c.absent) {
        check.expect(!exists(path), std::string(path) + " written");
      }
      return check.text();
    });
  }
}

// A marker of any kind answers before the defaults are read: a directory at /tmp/.dualhead gives 1
// although the key says no, and with both markers present the positive one wins. Without a marker
// the defaults key answers and its marker is written; a key only in the live file is not read,
// giving 0.
TEST(PlatformFlags, DualHeadMarkersComeFirst) {
  const char* yes = "/tmp/.dualhead";
  const char* no = "/tmp/.not.dualhead";
  run_cases({
      {"yes in the defaults",
       TLIBCConfSupportDualHead,
       {{kDefaults, "support_dual_head=yes\n"}},
       1,
       {yes},
       {no}},
      {"any letter case",
       TLIBCConfSupportDualHead,
       {{kDefaults, "support_dual_head=\"YES\"\n"}},
       1,
       {yes},
       {no}},
      {"no in the defaults",
       TLIBCConfSupportDualHead,
       {{kDefaults, "support_dual_head=no\n"}},
       0,
       {no},
       {yes}},
      {"key absent", TLIBCConfSupportDualHead, {{kDefaults, "other=yes\n"}}, 0, {no}, {yes}},
      {"no configuration", TLIBCConfSupportDualHead, {}, 0, {no}, {yes}},
      {"live file is not asked",
       TLIBCConfSupportDualHead,
       {{kLive, "support_dual_head=yes\n"}},
       0,
       {no},
       {yes}},
      {"negative marker beats yes",
       TLIBCConfSupportDualHead,
       {{no, ""}, {kDefaults, "support_dual_head=yes\n"}},
       0,
       {},
       {yes}},
      {"a directory counts as marker",
       TLIBCConfSupportDualHead,
       {{yes, kDirectory}, {kDefaults, "support_dual_head=no\n"}},
       1,
       {},
       {no}},
      {"positive marker first", TLIBCConfSupportDualHead, {{yes, ""}, {no, ""}}, 1, {}, {}},
  });
}

// Same order as dual head, but the key comes from the live file: runsystemdr=yes in the defaults
// alone answers 0 and leaves /tmp/.systemdr.not.running behind.
TEST(PlatformFlags, SystemdrReadsTheLiveConfiguration) {
  const char* yes = "/tmp/.systemdr.running";
  const char* no = "/tmp/.systemdr.not.running";
  run_cases({
      {"yes in the live file",
       TLIBCConfSystemdrRunning,
       {{kLive, "runsystemdr=yes\n"}},
       1,
       {yes},
       {no}},
      {"defaults are not asked",
       TLIBCConfSystemdrRunning,
       {{kDefaults, "runsystemdr=yes\n"}},
       0,
       {no},
       {yes}},
      {"negative marker beats yes",
       TLIBCConfSystemdrRunning,
       {{no, ""}, {kLive, "runsystemdr=yes\n"}},
       0,
       {},
       {yes}},
      {"a directory counts as marker",
       TLIBCConfSystemdrRunning,
       {{yes, kDirectory}, {kLive, "runsystemdr=no\n"}},
       1,
       {},
       {no}},
  });
}

// Only regular files count here, and the positive marker is never written: with both keys yes the
// answer is 1 and neither marker appears. A directory at either marker name is passed over, so the
// keys decide. One key alone answers 0 and writes the negative marker.
TEST(PlatformFlags, HighAvailabilityMarkersCountOnlyAsRegularFiles) {
  const char* yes = "/tmp/.ha.running";
  const char* no = "/tmp/.ha.not.running";
  const Made both_yes[] = {{kDefaults, "support_ha=yes\n"}, {kLive, "runha=yes\n"}};
  // The role marker only counts on top of a running high availability; with no marker and no keys,
  // TLIBCHAIsRunning answers 0 and writes the negative marker on the way.
  run_cases({
      {"positive marker", TLIBCHAIsRunning, {{yes, ""}}, 1, {}, {no}},
      {"both keys yes, nothing written",
       TLIBCHAIsRunning,
       {both_yes[0], both_yes[1]},
       1,
       {},
       {yes, no}},
      {"directory is no marker, keys decide",
       TLIBCHAIsRunning,
       {{yes, kDirectory}, both_yes[0], both_yes[1]},
       1,
       {},
       {no}},
      {"directory is no marker, no keys", TLIBCHAIsRunning, {{yes, kDirectory}}, 0, {no}, {}},
      {"negative marker beats the keys",
       TLIBCHAIsRunning,
       {{no, ""}, both_yes[0], both_yes[1]},
       0,
       {},
       {yes}},
      {"negative directory is no marker",
       TLIBCHAIsRunning,
       {{no, kDirectory}, both_yes[0], both_yes[1]},
       1,
       {},
       {yes}},
      {"only supported", TLIBCHAIsRunning, {both_yes[0], {kLive, "runha=no\n"}}, 0, {no}, {yes}},
      {"only running", TLIBCHAIsRunning, {both_yes[1]}, 0, {no}, {yes}},
      {"active role", TLIBCHAIsRoleActive, {{yes, ""}, {"/tmp/ha_role_active", ""}}, 1, {}, {}},
      {"role marker must be a file",
       TLIBCHAIsRoleActive,
       {{yes, ""}, {"/tmp/ha_role_active", kDirectory}},
       0,
       {},
       {}},
      {"role without high availability",
       TLIBCHAIsRoleActive,
       {{"/tmp/ha_role_active", ""}},
       0,
       {no},
       {}},
  });
}

// Markers that another account left in /tmp count for nothing: the
// configuration answers, and its answer is recorded in a marker of root's.
TEST(PlatformFlags, MarkersOfAnotherAccountDoNotCount) {
  // Every planted marker here belongs to kOther, and each case answers as if it were absent. Where
  // the configuration gives an answer, its marker is written for root, except the positive
  // high-availability marker, which is never written.
  const char* dual = "/tmp/.dualhead";
  const char* not_dual = "/tmp/.not.dualhead";
  const char* systemdr = "/tmp/.systemdr.running";
  const char* not_systemdr = "/tmp/.systemdr.not.running";
  const char* ha = "/tmp/.ha.running";
  const char* not_ha = "/tmp/.ha.not.running";
  const char* active = "/tmp/ha_role_active";
  const Made ha_keys[] = {{kDefaults, "support_ha=yes\n"}, {kLive, "runha=yes\n"}};
  run_cases({
      {"dual-head marker on a single-head model",
       TLIBCConfSupportDualHead,
       {{dual, "", kOther}},
       0,
       {not_dual},
       {}},
      {"dual-head directory of another account",
       TLIBCConfSupportDualHead,
       {{dual, kDirectory, kOther}},
       0,
       {not_dual},
       {}},
      {"single-head marker on a dual-head model",
       TLIBCConfSupportDualHead,
       {{not_dual, "", kOther}, {kDefaults, "support_dual_head=yes\n"}},
       1,
       {dual},
       {}},
      {"disaster recovery marker",
       TLIBCConfSystemdrRunning,
       {{systemdr, "", kOther}},
       0,
       {not_systemdr},
       {}},
      {"negative disaster recovery marker",
       TLIBCConfSystemdrRunning,
       {{not_systemdr, "", kOther}, {kLive, "runsystemdr=yes\n"}},
       1,
       {systemdr},
       {}},
      {"high-availability marker", TLIBCHAIsRunning, {{ha, "", kOther}}, 0, {not_ha}, {}},
      {"negative high-availability marker",
       TLIBCHAIsRunning,
       {{not_ha, "", kOther}, ha_keys[0], ha_keys[1]},
       1,
       {},
       {}},
      {"active-role marker", TLIBCHAIsRoleActive, {{ha, ""}, {active, "", kOther}}, 0, {}, {}},
  });
  // The recorded answers are root's markers now.
  EXPECT_IN_PRIVATE_ROOT([=] {
    // In a fresh process, the planted negative marker still belongs to kOther and the defaults say
    // yes. The answer 1 lands in a root-owned /tmp/.dualhead, while the planted file stays
    // kOther's.
    private_root::CheckFailures check;
    make({not_dual, "", kOther});
    std::ofstream(kDefaults) << "support_dual_head=yes\n";
    check.expect_eq(TLIBCConfSupportDualHead(), 1, "dual head");
    check.expect(root_marker(dual), "dual-head marker of root's");
    check.expect(!root_marker(not_dual), "the other account's marker answered");
    return check.text();
  });
}

// Both flags read only the defaults file and write no marker; supportraid=Yes answering 1 shows
// the comparison ignores letter case.
TEST(PlatformFlags, YesNoKeysOfTheDefaults) {
  run_cases({
      {"usbstation yes", TLIBCConfUsbStation, {{kDefaults, "usbstation=yes\n"}}, 1, {}, {}},
      {"usbstation no", TLIBCConfUsbStation, {{kDefaults, "usbstation=no\n"}}, 0, {}, {}},
      {"usbstation in the live file",
       TLIBCConfUsbStation,
       {{kLive, "usbstation=yes\n"}},
       0,
       {},
       {}},
      {"supportraid Yes", TLIBCConfSupportRaid, {{kDefaults, "supportraid=Yes\n"}}, 1, {}, {}},
      {"supportraid absent", TLIBCConfSupportRaid, {{kDefaults, "x=yes\n"}}, 0, {}, {}},
  });
}

// All four flags first answer 1; then every key says no and the markers change. The three flags
// held in process variables keep answering 1. TLIBCConfSystemdrRunning has no such cache: it finds
// no marker, reads runsystemdr=no and answers 0.
TEST(PlatformFlags, CachedFlagsAreComputedOncePerProcess) {
  EXPECT_IN_PRIVATE_ROOT([] {
    private_root::CheckFailures check;
    std::ofstream(kDefaults) << "usbstation=yes\nsupportraid=yes\nsupport_dual_head=yes\n";
    std::ofstream(kLive) << "runsystemdr=yes\n";
    check.expect_eq(TLIBCConfUsbStation(), 1, "usbstation first");
    check.expect_eq(TLIBCConfSupportRaid(), 1, "supportraid first");
    check.expect_eq(TLIBCConfSupportDualHead(), 1, "dual head first");
    check.expect_eq(TLIBCConfSystemdrRunning(), 1, "systemdr first");

    std::ofstream(kDefaults) << "usbstation=no\nsupportraid=no\nsupport_dual_head=no\n";
    std::ofstream(kLive) << "runsystemdr=no\n";
    fs::remove("/tmp/.dualhead");
    std::ofstream("/tmp/.not.dualhead").close();
    fs::remove("/tmp/.systemdr.running");
    check.expect_eq(TLIBCConfUsbStation(), 1, "usbstation kept");
    check.expect_eq(TLIBCConfSupportRaid(), 1, "supportraid kept");
    check.expect_eq(TLIBCConfSupportDualHead(), 1, "dual head kept");
    check.expect_eq(TLIBCConfSystemdrRunning(), 0, "systemdr asked again");
    return check.text();
  });
}

// A read-only tmpfs over /tmp makes every marker write fail. The dual-head answer still comes from
// its key, and high availability, with no keys set, answers 0 although its negative marker cannot
// be recorded.
TEST(PlatformFlags, AnswerStandsWhenTheMarkerCannotBeWritten) {
  EXPECT_IN_PRIVATE_ROOT([] {
    private_root::CheckFailures check;
    std::ofstream(kDefaults) << "support_dual_head=yes\n";
    check.expect(mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr) == 0, "read-only /tmp");
    check.expect_eq(TLIBCConfSupportDualHead(), 1, "dual head");
    check.expect(!exists("/tmp/.dualhead"), "marker written on a read-only /tmp");
    check.expect_eq(TLIBCHAIsRunning(), 0, "high availability");
    return check.text();
  });
}

}  // namespace
