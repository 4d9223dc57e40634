/*
 * Runs the staging, checksum and database-dump routines inside a sandboxed appliance and checks
 * the files, log lines and progress records they leave behind. Stage sets up a run context as the
 * update run does, with the stager's pid left in /tmp/stager.pid, and calls UPDTStagePayloads.
 * PutArchive supplies a real xz-compressed archive, while other tests replace /usr/bin/xz or cksum
 * with scripts to force failures, kills and timing. Each case builds a fresh Appliance, so no
 * state passes between cases. Tests needing progress tracking skip without flash; the rest skip
 * without the sandbox.
 */
#include "updater/staging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bootimage/common/checksum.h"
#include "run/progress.h"
#include "run/run_context.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/other_account.h"
#include "updater/pgdump.h"

namespace {

using appliance::Appliance;
using appliance::ApplianceConfig;
using appliance::kGiB;
using appliance::kMiB;

// Default working directory given to UpdateDir::Take; PutArchive writes hda1.tgz here and the
// staged names appear one level up in /volume1.
constexpr char kUpdateDir[] = "/volume1/upd@te";
constexpr uint64_t kKiB = 1024;
// What the system archive holds once decompressed.
const std::string kArchiveContent = [] {
  std::string text;
  // Stops at the first numbered line that brings the text to 300000 bytes or more. The numbering
  // makes every line distinct, so a misplaced or lost block changes the content the tests compare.
  for (int i = 0; text.size() < 300000; ++i)
    text += "root file system block " + std::to_string(i) + "\n";
  return text;
}();

// Sizes the staging sums to decide whether to decompress; the space-rule cases show they are
// compared as KiB. All other PatchInfo fields stay zero.
PatchInfo Package(int64_t extract, int64_t packages = 0, int64_t indexdb = 0, int64_t hdpack = 0) {
  PatchInfo info{};
  info.extractsize = extract;
  info.packageextractsize = packages;
  info.indexdbextractsize = indexdb;
  info.hdpackimgextractsize = hdpack;
  return info;
}

// Defaults match a plain run: volume /volume1, no -x, and SIGCHLD left at its default.
struct StageOptions {
  std::string work_dir = kUpdateDir;
  std::string volume = "/volume1";
  bool decompress = false;
  bool children_reaped_elsewhere = false;  // SIGCHLD ignored: no child can be waited for
};

// snprintf writes at most size-1 characters and always terminates, so an overlong value is cut
// instead of running past the fixed-size field.
void CopyCut(char* field, size_t size, const std::string& value) {
  std::snprintf(field, size, "%s", value.c_str());
}

// Runs the staging inside the appliance as the update run does: progress
// C 0 first, then the staging. The stager's process id is left in
// /tmp/stager.pid.
int Stage(Appliance& app, const PatchInfo& info, const StageOptions& options = {}) {
  appliance::RunOptions run;
  // Bounds the whole in-appliance call so a hung decompression fails the test instead of blocking
  // it.
  run.timeout = std::chrono::seconds(60);
  return app.run_function(
      [info, options] {
        // Everything is built inside the lambda so it runs in the appliance's process; -100 can't
        // be mistaken for a staging result and marks a failed Take.
        RunContext context;
        UPDTRunContextInit(&context, 0);
        UpdateDir update_dir;
        std::string why;
        if (!UpdateDir::Take(options.work_dir, &update_dir, &why)) return -100;
        CopyCut(context.volume_path, sizeof context.volume_path, options.volume);
        context.decompress = options.decompress ? 1 : 0;
        // With SIGCHLD ignored the kernel reaps children itself, so the staging's own wait on its
        // decompression child fails with ECHILD; the "cannot be waited for" case relies on this.
        if (options.children_reaped_elsewhere) {
          signal(SIGCHLD, SIG_IGN);
        }
        // The "e" flag opens the file close-on-exec, so children of the stager do not inherit it.
        // kKillDecompressionChild reads this pid to find the stager's child.
        if (FILE* pid = std::fopen("/tmp/stager.pid", "we")) {
          std::fprintf(pid, "%d\n", static_cast<int>(getpid()));
          std::fclose(pid);
        }
        (void)UPDTSetProgress(Phase::kPostActions, 0);
        return UPDTStagePayloads(context, UpdatePlace(update_dir, context.volume_path), &info);
      },
      run);
}

// Puts the xz-compressed system archive into dir.
bool PutArchive(Appliance& app, const std::string& dir = kUpdateDir) {
  // The directory reaches the shell only as $1, never spliced into the command text, so names with
  // shell syntax in HostileNamesStayPlainWords reach xz unchanged. The output is named hda1.tgz
  // although it is xz data, as the staging expects.
  if (!app.make_dirs(dir) || !app.write_file("/tmp/archive.content", kArchiveContent)) return false;
  appliance::RunResult made = app.run(
      {"/bin/sh", "-c", "/usr/bin/xz -c /tmp/archive.content > \"$1\"", "sh", dir + "/hda1.tgz"});
  return made.exit_code == 0 && app.remove("/tmp/archive.content");
}

// Brackets keep line boundaries and empty entries visible in failure messages.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "[" + line + "]";
  return text;
}

// One progress record as the history reports it, e.g. Progress(70) is "C:70:" followed by six
// blanks.
std::string Progress(int value) { return "C:" + std::to_string(value) + ":      "; }

// Splits on any run of whitespace, so the checksum line's field count doesn't depend on how many
// blanks separate the fields.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// Free space of a volume at the edge of what decompressing 1 GiB of
// payloads needs: need + 10240 KiB.
constexpr uint64_t kNeedKiB = 1048576;
// 1048576 + 10240 = 1058816 KiB, the free space at which the first case still decompresses.
constexpr uint64_t kRequireKiB = kNeedKiB + 10240;

TEST(StagePayloadsTest, SpaceRuleChoosesBetweenMovingAndDecompressing) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  // decompressed means the archive must end up as TarnUpgrade.tar, otherwise moved as
  // TarnUpgrade.tar.gz.
  struct Case {
    const char* name;
    uint64_t free_bytes;
    PatchInfo info;
    bool decompress_option;
    bool decompressed;
    const char* message;  // logged on the way, or empty
  } cases[] = {
      {.name = "exactly need + 10240 KiB free",
       .free_bytes = kRequireKiB * kKiB,
       .info = Package(kNeedKiB - 3, 1, 1, 1),
       .decompress_option = false,
       .decompressed = true,
       .message = ""},
      {.name = "one page less",
       .free_bytes = (kRequireKiB - 4) * kKiB,
       .info = Package(kNeedKiB - 3, 1, 1, 1),
       .decompress_option = false,
       .decompressed = false,
       .message = "Require 1058816 KB > free space 1058812 KB"},
      {.name = "sizes summing to 0",
       .free_bytes = kGiB,
       .info = Package(0),
       .decompress_option = false,
       .decompressed = false,
       .message = "Bad parameters 0"},
      {.name = "negative sizes",
       .free_bytes = kGiB,
       .info = Package(5, -10),
       .decompress_option = false,
       .decompressed = false,
       .message = "Bad parameters -5"},
      {.name = "-x on a small volume",
       .free_bytes = 16 * kMiB,
       .info = Package(kNeedKiB),
       .decompress_option = true,
       .decompressed = true,
       .message = ""},
  };
  // Worked cases: kNeedKiB - 3 + 1 + 1 + 1 sums to 1048576, so exactly 1058816 KiB free
  // decompresses, while 4 KiB less logs 1058816 > 1058812 and moves. Sums of 0 and 5 + (-10) = -5
  // are rejected as bad parameters and the archive is moved. With -x the archive of about 300 KB
  // is decompressed even though 16 MiB is far below the need.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplianceConfig config;
    // Each case gets its own appliance whose /volume1 has exactly the case's free bytes.
    config.volumes = {{"/volume1", c.free_bytes}};
    Appliance app(config);
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(PutArchive(app));
    StageOptions options;
    options.decompress = c.decompress_option;
    EXPECT_EQ(Stage(app, c.info, options), 0) << app.error();

    const std::string staged = c.decompressed ? "TarnUpgrade.tar" : "TarnUpgrade.tar.gz";
    const std::string other = c.decompressed ? "TarnUpgrade.tar.gz" : "TarnUpgrade.tar";
    EXPECT_TRUE(app.exists("/volume1/" + staged));
    EXPECT_FALSE(app.exists("/volume1/" + other));
    // Moving takes the archive away; decompressing leaves it.
    EXPECT_EQ(app.exists("/volume1/upd@te/hda1.tgz"), c.decompressed);
    if (c.decompressed) {
      EXPECT_EQ(app.read_file("/volume1/TarnUpgrade.tar"), kArchiveContent);
      EXPECT_TRUE(app.logged("Decompress hda1.tgz to TarnUpgrade.tar"));
    } else {
      EXPECT_TRUE(app.logged("Move hda1.tgz to TarnUpgrade.tar.gz"));
    }
    // An empty message means the case checks for no particular log line.
    if (*c.message != '\0') {
      EXPECT_TRUE(app.logged(c.message)) << Joined(app.syslog_messages());
    }

    // The checksum file beside the archive names it by its bare name and
    // verifies.
    std::optional<std::string> checksum = app.read_file("/volume1/checksum.tarn");
    ASSERT_TRUE(checksum.has_value());
    std::vector<std::string> fields = Fields(*checksum);
    // Five fields on one line; the third is the staged archive's bare name, whichever form was
    // staged.
    ASSERT_EQ(fields.size(), 5u) << *checksum;
    EXPECT_EQ(fields[2], staged);
    EXPECT_EQ(checksum->back(), '\n');
    EXPECT_EQ(std::count(checksum->begin(), checksum->end(), '\n'), 1);
    // Verifying on the volume directory checks checksum.tarn against the file it names there.
    EXPECT_EQ(app.run_function([] { return CksumFileVerify("/volume1"); }), 0) << *checksum;
    // Progress is checked only where the appliance records it; the last record must be the staged
    // mark 70.
    if (app.progress_tracked()) {
      EXPECT_EQ(app.progress_history().back(), Progress(70));
    }
  }
}

TEST(StagePayloadsTest, ChecksumOfAChangedArchiveNoLongerVerifies) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(PutArchive(app));
  // A 1000 KiB need fits the default volume, so the archive is decompressed and TarnUpgrade.tar is
  // the file checksummed.
  ASSERT_EQ(Stage(app, Package(1000)), 0) << app.error();
  ASSERT_EQ(app.run_function([] { return CksumFileVerify("/volume1"); }), 0);
  std::optional<std::string> archive = app.read_file("/volume1/TarnUpgrade.tar");
  ASSERT_TRUE(archive.has_value());
  (*archive)[archive->size() / 2] ^= 0x01;
  ASSERT_TRUE(app.write_file("/volume1/TarnUpgrade.tar", *archive));
  EXPECT_EQ(app.run_function([] { return CksumFileVerify("/volume1"); }), CKSUM_ERR_MISMATCH);
}

TEST(WriteArchiveChecksumTest, WritesOnlyAChecksumThatCanVerify) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    bool archive;
    int cksum_exit;  // -1: the cksum stand-in computes the sum
    bool written;
    const char* message;
  } cases[] = {
      {.name = "archive present",
       .archive = true,
       .cksum_exit = -1,
       .written = true,
       .message = "checksum of /volume1/archive.tar is written"},
      {.name = "archive missing",
       .archive = false,
       .cksum_exit = -1,
       .written = false,
       .message = "/volume1/archive.tar not exists!"},
      {.name = "cksum fails",
       .archive = true,
       .cksum_exit = 1,
       .written = false,
       .message = "cksum of /volume1/archive.tar failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    if (c.archive) {
      ASSERT_TRUE(app.write_file("/volume1/archive.tar", kArchiveContent));
    }
    if (c.cksum_exit >= 0) {
      // Only the failure case replaces cksum, making it exit with status 1; otherwise the real
      // tool computes the sum.
      ASSERT_TRUE(app.answer_any("cksum", "", c.cksum_exit));
    }
    // 1 when written and the working directory is back where it was.
    int written = app.run_function([] {
      // Changing to /tmp first lets the test see whether the function leaves the working directory
      // where it found it; 2 marks a written checksum with a moved directory.
      if (chdir("/tmp") != 0 || !UPDTWriteArchiveChecksum("/volume1/archive.tar")) return 0;
      char* cwd = getcwd(nullptr, 0);
      int back = cwd != nullptr && std::strcmp(cwd, "/tmp") == 0 ? 1 : 2;
      std::free(cwd);
      return back;
    });
    EXPECT_EQ(written, c.written ? 1 : 0);
    EXPECT_TRUE(app.logged(c.message)) << Joined(app.syslog_messages());
    EXPECT_EQ(app.exists("/volume1/checksum.tarn"), c.written);
    if (c.written) {
      std::vector<std::string> fields =
          Fields(app.read_file("/volume1/checksum.tarn").value_or(""));
      ASSERT_EQ(fields.size(), 5u);
      // The full path was passed, yet the checksum line names the archive by its bare name.
      EXPECT_EQ(fields[2], "archive.tar");
      EXPECT_EQ(app.run_function([] { return CksumFileVerify("/volume1"); }), 0);
    }
  }
}

TEST(StagePayloadsTest, ArchiveWithoutChecksumIsNotStaged) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  // The content is not valid xz, but sizes summing to 0 make the staging move it, so it is never
  // decompressed.
  ASSERT_TRUE(app.write_file("/volume1/upd@te/hda1.tgz", "compressed"));
  // cksum exiting 1 makes the checksum write fail after the move, which must fail the whole
  // staging.
  ASSERT_TRUE(app.answer_any("cksum", "", 1));
  EXPECT_EQ(Stage(app, Package(0)), ExitValue(UpdtResult::kStageFailed)) << app.error();
  // The archive moved before the checksum failure is removed again.
  EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar.gz"));
  EXPECT_TRUE(app.logged("Failed to write checksum of /volume1/TarnUpgrade.tar.gz under /volume1"));
  EXPECT_TRUE(app.logged("Fail to move/extract hda1 and packages!!"));
}

TEST(StagePayloadsTest, WithoutSystemArchiveProgressGoesFromZeroToSeventy) {
  // Needs the flash environment because the test compares the exact progress history.
  APPLIANCE_SKIP_WITHOUT_FLASH();
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  // The update directory exists but holds no hda1.tgz, so the staging goes straight from 0 to 70.
  ASSERT_TRUE(app.make_dirs(kUpdateDir));
  EXPECT_EQ(Stage(app, Package(1000)), 0) << app.error();
  EXPECT_EQ(app.progress_history(), (std::vector<std::string>{Progress(0), Progress(70)}));
  for (const char* name : {"TarnUpgrade.tar", "TarnUpgrade.tar.gz", "checksum.tarn"}) {
    EXPECT_FALSE(app.exists(std::string("/volume1/") + name)) << name;
  }
}

TEST(StagePayloadsTest, OtherPayloadsAreMovedUnderTheirStagedNames) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.write_file("/volume1/upd@te/packages/base.spk", "package"));
  ASSERT_TRUE(app.write_file("/volume1/upd@te/indexdb.txz", "index"));
  ASSERT_TRUE(app.write_file("/volume1/upd@te/tarnhdpack_img.txz", "hdpack"));
  ASSERT_TRUE(app.write_file("/volume1/upd@te/sas_fw_upgrade_tool", "#!/bin/sh\n# new\n", 0755));
  // The older tool is a directory with a file in it, so replacing it means removing the whole
  // tree.
  ASSERT_TRUE(app.write_file("/volume1/sas_fw_upgrade_tool/old", "older tool"));
  EXPECT_EQ(Stage(app, Package(1000)), 0) << app.error();
  EXPECT_EQ(app.read_file("/volume1/TarnUpgradePackages/base.spk"), "package");
  EXPECT_EQ(app.read_file("/volume1/TarnUpgradeIndexdb.txz"), "index");
  EXPECT_EQ(app.read_file("/volume1/TarnUpgradeTarnhdpackImg.txz"), "hdpack");
  // The older tool (here a directory) is replaced as a whole.
  EXPECT_EQ(app.read_file("/volume1/sas_fw_upgrade_tool"), "#!/bin/sh\n# new\n");
  // Every payload was moved out, leaving the update directory empty.
  EXPECT_EQ(app.list_dir(kUpdateDir), std::vector<std::string>{});
}

TEST(StagePayloadsTest, FirmwareToolWithoutExecutePermissionIsLeftAlone) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  // Mode 0644 lacks execute permission; neither copy may be touched.
  ASSERT_TRUE(app.write_file("/volume1/upd@te/sas_fw_upgrade_tool", "new tool", 0644));
  ASSERT_TRUE(app.write_file("/volume1/sas_fw_upgrade_tool", "older tool", 0755));
  EXPECT_EQ(Stage(app, Package(1000)), 0) << app.error();
  EXPECT_EQ(app.read_file("/volume1/sas_fw_upgrade_tool"), "older tool");
  EXPECT_EQ(app.read_file("/volume1/upd@te/sas_fw_upgrade_tool"), "new tool");
}

// Stand-in for /usr/bin/xz: what it does before it exits.
std::string XzStandIn(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

// Kills the process that the stager forked for the decompression: the
// ancestor of this script whose parent is the stager.
constexpr char kKillDecompressionChild[] =
    "stager=$(cat /tmp/stager.pid)\n"
    "pid=$$\n"
    "while [ \"$pid\" -gt 1 ]; do\n"
    "  set -- $(cat /proc/$pid/stat)\n"
    "  if [ \"$4\" = \"$stager\" ]; then kill -KILL \"$pid\"; sleep 1; exit 0; fi\n"
    "  pid=$4\n"
    "done\n"
    "exit 0";

TEST(StagePayloadsTest, FailedDecompressionRemovesWhatWasStaged) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    std::string xz;
    const char* message;
    bool children_reaped_elsewhere = false;
  } cases[] = {
      {.name = "xz fails",
       .xz = XzStandIn("printf partial; exit 1"),
       .message = "UPDTExecute(/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > "
                  "/volume1/TarnUpgrade.tar) fail."},
      {.name = "xz is killed",
       .xz = XzStandIn("printf partial; kill -KILL $$"),
       .message = "UPDTExecute("},
      {.name = "the decompression child is killed",
       .xz = XzStandIn(std::string("printf partial\n") + kKillDecompressionChild),
       .message = "ended by signal 9"},
      {.name = "the decompression child cannot be waited for",
       .xz = XzStandIn("sleep 0.3; printf partial"),
       .message =
           "failed to wait for the decompression of /volume1/TarnUpgrade.tar [No child processes]",
       .children_reaped_elsewhere = true},
  };
  // Four ways the decompression ends badly: xz exits 1 after partial output; xz kills itself with
  // $$; the script climbs parent pids via field 4 of /proc/<pid>/stat until it finds the process
  // whose parent is the stager and kills that child; and, with SIGCHLD ignored, the child finishes
  // but cannot be waited for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.write_file("/volume1/upd@te/hda1.tgz", "compressed"));
    ASSERT_TRUE(app.write_file("/volume1/upd@te/indexdb.txz", "index"));
    // A leftover from an earlier run must be removed too, so removal goes by staged name, not by
    // what this run staged.
    ASSERT_TRUE(app.write_file("/volume1/TarnUpgradePackages/left", "from an earlier run"));
    // The case's script replaces xz, executable so the stager can run it.
    ASSERT_TRUE(app.write_file("/usr/bin/xz", c.xz, 0755));
    StageOptions options;
    options.children_reaped_elsewhere = c.children_reaped_elsewhere;
    EXPECT_EQ(Stage(app, Package(1000), options), ExitValue(UpdtResult::kStageFailed))
        << app.error();
    // The partial output written before the failure must not be left as a staged archive.
    EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar"));
    EXPECT_FALSE(app.exists("/volume1/TarnUpgradePackages"));
    EXPECT_FALSE(app.exists("/volume1/checksum.tarn"));
    // The other payloads are not staged after the archive failed.
    EXPECT_TRUE(app.exists("/volume1/upd@te/indexdb.txz"));
    EXPECT_TRUE(app.logged(c.message)) << Joined(app.syslog_messages());
    EXPECT_TRUE(app.logged("Fail to move/extract hda1 and packages!!"));
    if (app.progress_tracked()) {
      std::vector<std::string> history = app.progress_history();
      // 70 marks a staged archive and must not appear after a failure.
      EXPECT_EQ(std::count(history.begin(), history.end(), Progress(70)), 0) << Joined(history);
    }
  }
}

TEST(StagePayloadsTest, ProgressFollowsTheDecompressedSizeOncePerSecond) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  struct Case {
    const char* name;
    int64_t extractsize;
    std::vector<std::string> history;
  } cases[] = {
      // 90 KiB of 100 KiB: 90 % of 0.7 is 62.99999..., cut to 62.
      {.name = "expected size known",
       .extractsize = 100,
       .history = {Progress(0), Progress(0), Progress(62), Progress(70)}},
      {.name = "expected size 0",
       .extractsize = 0,
       .history = {Progress(0), Progress(0), Progress(0), Progress(70)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.write_file("/volume1/upd@te/hda1.tgz", "compressed"));
    // Polled at about 0 s (empty target) and 1 s (90 KiB); done at 1.5 s.
    ASSERT_TRUE(app.write_file(
        "/usr/bin/xz",
        XzStandIn("sleep 0.5; head -c 92160 /dev/zero; sleep 1; head -c 10240 /dev/zero"), 0755));
    StageOptions options;
    // Forces decompression so the small default sizes can't switch the staging to a move.
    options.decompress = true;
    EXPECT_EQ(Stage(app, Package(c.extractsize), options), 0) << app.error();
    EXPECT_EQ(app.progress_history(), c.history);
    std::optional<struct stat> staged = app.lstat("/volume1/TarnUpgrade.tar");
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(staged->st_size, 102400);
  }
}

TEST(StagePayloadsTest, StagingGoesOnAsSoonAsTheDecompressionEnds) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.write_file("/volume1/upd@te/hda1.tgz", "compressed"));
  // Writes 10 of the 100 KiB expected and ends as soon as the stager has
  // reported them (C 7). The stager's next report is a whole tick later: the
  // archive must be staged (C 70) before it, so C 7 is written once.
  ASSERT_TRUE(
      app.write_file("/usr/bin/xz",
                     XzStandIn("head -c 10240 /dev/zero; "
                               "until grep -q '^C:7:' /tmp/update.progress; do sleep 0.01; done"),
                     0755));
  StageOptions options;
  options.decompress = true;
  // 10 KiB of 100 KiB is 10 % of the 70 span, giving the C 7 the script waits for.
  ASSERT_EQ(Stage(app, Package(100), options), 0) << app.error();
  const std::vector<std::string> history = app.progress_history();
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(std::count(history.begin(), history.end(), Progress(7)), 1) << Joined(history);
  // C 7 must sit directly before C 70, with no later poll repeating it.
  EXPECT_EQ(history[history.size() - 2], Progress(7)) << Joined(history);
  EXPECT_EQ(history.back(), Progress(70)) << Joined(history);
  std::optional<struct stat> staged = app.lstat("/volume1/TarnUpgrade.tar");
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->st_size, 10240);
}

TEST(StagePayloadsTest, HostileNamesStayPlainWords) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  struct Case {
    std::string work_dir;
    std::string volume;
    bool decompress;
  } cases[] = {
      {.work_dir = "/volume1/x;touch /tmp/pwned;y", .volume = "/volume1", .decompress = false},
      {.work_dir = "/volume1/$(touch /tmp/pwned)", .volume = "/volume1", .decompress = true},
      {.work_dir = "/volume1/it's `touch /tmp/pwned`", .volume = "/volume1", .decompress = true},
      {.work_dir = kUpdateDir, .volume = "/volume1/v;touch /tmp/pwned;y", .decompress = false},
      {.work_dir = kUpdateDir, .volume = "/volume1/$(touch /tmp/pwned)", .decompress = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work_dir + " -> " + c.volume);
    Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.make_dirs(c.work_dir));
    ASSERT_TRUE(app.make_dirs(c.volume));
    ASSERT_TRUE(PutArchive(app, c.work_dir));
    // Package names carrying shell syntax must arrive as file names, not be run.
    ASSERT_TRUE(app.write_file(c.work_dir + "/packages/x;touch pwned", "package"));
    ASSERT_TRUE(app.write_file(c.work_dir + "/packages/$(touch pwned)", "package"));
    ASSERT_TRUE(app.write_file(c.work_dir + "/indexdb.txz", "index"));
    ASSERT_TRUE(app.write_file(c.work_dir + "/sas_fw_upgrade_tool", "tool", 0755));
    StageOptions options;
    options.work_dir = c.work_dir;
    options.volume = c.volume;
    options.decompress = c.decompress;
    // Sizes of 0 make the staging move the archive instead.
    EXPECT_EQ(Stage(app, Package(c.decompress ? 1000 : 0), options), 0) << app.error();
    EXPECT_FALSE(app.exists("/tmp/pwned"));
    // /pwned would come from the relative "touch pwned" in the package names if a shell ran them
    // in the root directory.
    EXPECT_FALSE(app.exists("/pwned"));
    EXPECT_TRUE(app.exists(c.volume + (c.decompress ? "/TarnUpgrade.tar" : "/TarnUpgrade.tar.gz")));
    // Both names arrive byte for byte unchanged, listed in byte order.
    EXPECT_EQ(app.list_dir(c.volume + "/TarnUpgradePackages"),
              (std::vector<std::string>{"$(touch pwned)", "x;touch pwned"}));
    EXPECT_EQ(app.read_file(c.volume + "/TarnUpgradeIndexdb.txz"), "index");
    EXPECT_EQ(app.read_file(c.volume + "/sas_fw_upgrade_tool"), "tool");
  }
}

TEST(RemoveStagedFilesTest, RemovesEveryStagedPayloadButTheChecksumFile) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  for (const char* name : {"TarnUpgrade.tar", "TarnUpgrade.tar.gz", "TarnUpgradeIndexdb.txz",
                           "TarnUpgradeTarnhdpackImg.txz", "checksum.tarn", "unrelated"}) {
    ASSERT_TRUE(app.write_file(std::string("/volume1/") + name, "x"));
  }
  ASSERT_TRUE(app.write_file("/volume1/TarnUpgradePackages/a/b", "x"));
  ASSERT_TRUE(app.write_file("/volume1/sas_fw_upgrade_tool", "x", 0755));
  ASSERT_EQ(app.run_function([] {
    RunContext context;
    // The initialised context's volume path is taken to be /volume1, the directory listed below.
    UPDTRunContextInit(&context, 0);
    UPDTRemoveStagedFiles(context);
    return 0;
  }),
            0);
  // Only checksum.tarn and the unrelated file remain, so removal touches just the staged names.
  EXPECT_EQ(app.list_dir("/volume1"), (std::vector<std::string>{"checksum.tarn", "unrelated"}));
}

// The dump script as it must be written: eleven lines, each ending with a
// blank and a line feed.
std::string ExpectedDumpScript() {
  const char* lines[] = {
      "#!/bin/sh",
      "_PGDATA=/var/services/pgsql",
      "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\"",
      "if [ -f /usr/tarn/etc.defaults/rc.sysv/S20pgsql.sh ]; then",
      "\tPGSQL_SCRIPT=\"/usr/tarn/etc.defaults/rc.sysv/S20pgsql.sh\"",
      "else",
      "\tPGSQL_SCRIPT=\"/usr/tarn/etc.defaults/rc.sysv/pgsql.sh\"",
      "fi",
      "${PGSQL_SCRIPT} start",
      "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
      "${PGDATA}/pg_upgrade_dump.log 2>&1",
      "${PGSQL_SCRIPT} stop",
  };
  std::string script;
  // Each line gets a trailing blank before its line feed, as the dump writes them.
  for (const char* line : lines) script += std::string(line) + " \n";
  return script;
}

TEST(PgsqlDumpTest, DumpsOnBuildsUpTo5873Only) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  // 431 bytes pins the exact expected text before any case compares against it.
  ASSERT_EQ(ExpectedDumpScript().size(), 431u);
  // What sits at the dump script's path before the dump: nothing, an old executable script, a link
  // to /etc/victim, or another account's non-empty directory.
  enum class Planted { nothing, leftover, link, directory };
  struct Case {
    const char* name;
    const char* build;  // null: no VERSION file
    Planted planted;
    bool dumps;
  } cases[] = {
      {.name = "build 5873", .build = "5873", .planted = Planted::nothing, .dumps = true},
      {.name = "build 5873 with a leftover script",
       .build = "5873",
       .planted = Planted::leftover,
       .dumps = true},
      {.name = "build 5873 with a link planted at the script's path",
       .build = "5873",
       .planted = Planted::link,
       .dumps = true},
      {.name = "build 5873 with another account's directory at the script's path",
       .build = "5873",
       .planted = Planted::directory,
       .dumps = true},
      {.name = "build 5874", .build = "5874", .planted = Planted::leftover, .dumps = false},
      {.name = "build 5874 with another account's directory at the script's path",
       .build = "5874",
       .planted = Planted::directory,
       .dumps = false},
      {.name = "no VERSION", .build = nullptr, .planted = Planted::leftover, .dumps = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    if (c.build != nullptr) {
      ASSERT_TRUE(app.set_key("/etc.defaults/VERSION", "buildnumber", c.build));
    } else {
      ASSERT_TRUE(app.remove("/etc.defaults/VERSION"));
    }
    // Target of the planted link; its content must survive the dump.
    ASSERT_TRUE(app.write_file("/etc/victim", "keep me"));
    if (c.planted == Planted::leftover) {
      ASSERT_TRUE(app.write_file(kPgDumpScriptPath, "exit 0\n", 0755));
    } else if (c.planted == Planted::link) {
      ASSERT_TRUE(app.make_symlink("/etc/victim", kPgDumpScriptPath));
    } else if (c.planted == Planted::directory) {
      // A directory with a subdirectory, created by another account, so the dump can't just write
      // over the path.
      appliance::RunResult planted = appliance::run_as_other_account(
          app, std::string("mkdir -p '") + kPgDumpScriptPath + "/sub'");
      ASSERT_EQ(planted.exit_code, 0) << planted.err;
    }
    ASSERT_TRUE(app.make_dirs("/volume1/@database/pgsql"));
    ASSERT_TRUE(app.make_dirs("/var/services"));
    // readlink on /var/services/pgsql resolves to the database directory, which shows up in
    // pg_dumpall's arguments.
    ASSERT_TRUE(app.make_symlink("/volume1/@database/pgsql", "/var/services/pgsql"));
    // The service script notes its calls and what the dump script looked
    // like while it ran; the dump tool notes its arguments.
    ASSERT_TRUE(app.write_file(
        "/usr/tarn/etc.defaults/rc.sysv/S20pgsql.sh",
        "#!/bin/sh\n"
        "echo \"$1\" >> /tmp/pgsql.calls\n"
        "if [ \"$1\" = start ]; then\n"
        "  cp /tmp/.@DDPGDUMP.sh /tmp/script.seen\n"
        "  if [ -L /tmp/.@DDPGDUMP.sh ]; then echo link; else stat -c %a /tmp/.@DDPGDUMP.sh; fi"
        " > /tmp/script.mode\n"
        "fi\n",
        0755));
    ASSERT_TRUE(app.write_file("/usr/bin/pg_dumpall",
                               "#!/bin/sh\necho \"$@\" > /tmp/pg_dumpall.args\n", 0755));

    ASSERT_EQ(app.run_function([] {
      UPDTDumpPgsqlDatabase();
      return 0;
    }),
              0)
        << app.error();

    // In every case nothing is left at the script path afterwards, and the link target keeps its
    // content.
    EXPECT_FALSE(app.lstat(kPgDumpScriptPath).has_value());
    EXPECT_EQ(app.read_file("/etc/victim"), "keep me");
    if (c.dumps) {
      EXPECT_EQ(app.read_file("/tmp/pgsql.calls"), "start\nstop\n");
      EXPECT_EQ(app.read_file("/tmp/script.seen"), ExpectedDumpScript());
      // The dump script runs with mode 700.
      EXPECT_EQ(app.read_file("/tmp/script.mode"), "700\n");
      EXPECT_EQ(app.read_file("/tmp/pg_dumpall.args"),
                "-U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql\n");
      EXPECT_TRUE(app.exists("/volume1/@database/pgsql/pg_upgrade_dump.log"));
      EXPECT_FALSE(app.logged("Failed to dump pgsql database."));
    } else {
      // Without a dump the service script is never called, so no calls file exists.
      EXPECT_FALSE(app.exists("/tmp/pgsql.calls"));
    }
    // A missing VERSION file is logged both as a lost build number and as a failed dump.
    if (c.build == nullptr) {
      EXPECT_TRUE(app.logged("Failed to get build number"));
      EXPECT_TRUE(app.logged("Failed to dump pgsql database."));
    }
  }
}

TEST(PgsqlDumpTest, FailingDumpIsLoggedAndTheScriptRemoved) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  // Build 5000 is at most 5873, so the dump is attempted and fails because neither the service
  // script nor pg_dumpall exists.
  ASSERT_TRUE(app.set_key("/etc.defaults/VERSION", "buildnumber", "5000"));
  // No service script and no dump tool: the script's last command fails.
  ASSERT_EQ(app.run_function([] {
    UPDTDumpPgsqlDatabase();
    return 0;
  }),
            0);
  EXPECT_FALSE(app.lstat(kPgDumpScriptPath).has_value());
  EXPECT_TRUE(app.logged("failed to dump database["));
  EXPECT_TRUE(app.logged("Failed to dump pgsql database."));
}

}  // namespace
