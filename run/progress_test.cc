/*
 * Checks the report writers against real files, mostly inside PRIVATE_ROOT_RUN, whose lambda fills
 * a report map that the test reads back from outcome.report. The progress cases compare the exact
 * bytes left in the file, because each write covers only the start and an older, longer text shows
 * through at the end. UPDTWriteFileLocked is tried with held locks, foreign objects at its path,
 * broken paths and a full file system. The log and message tests check appended and rewritten
 * lines.
 */
#include "run/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "libtarn/error/log.h"
#include "tests/appliance/private_root.h"
#include "tests/appliance/temp_dir.h"

namespace {

struct Step {
  char letter;
  int value;
};

struct ProgressCase {
  const char* name;
  std::vector<Step> steps;
  const char* content;
};

// Each case starts with no file, and its steps run in order. Example: C 100 writes the 12
// characters "C:100:      ", then R 0 writes only 10, so the last two spaces of the earlier text
// remain. Only values above 100 are capped, so -21 and -61 go in as given.
const ProgressCase kProgressCases[] = {
    {"A 10 creates the file", {{'A', 10}}, "A:10:      "},
    {"R 0 after C 100 leaves two spaces", {{'C', 100}, {'R', 0}}, "R:0:        "},
    {"P 150 is capped", {{'P', 150}}, "P:100:      "},
    {"A -21 kept negative", {{'A', -21}}, "A:-21:      "},
    {"failure code after a phase", {{'P', 60}, {'P', -61}}, "P:-61:      "},
};

TEST(SetProgress, WritesLetterAndNumberOverTheStartOfTheFile) {
  PRIVATE_ROOT_RUN(outcome, [](private_root::Report& report) {
    for (const ProgressCase& c : kProgressCases) {
      unlink(kProgressPath);
      for (const Step& step : c.steps) {
        // Appends one result per step, so a case with two successful steps expects "00".
        report[std::string(c.name) + " result"] +=
            std::to_string(UPDTSetProgress(step.letter, step.value));
      }
      report[c.name] = private_root::ReadFile(kProgressPath);
    }
    return 0;
  });
  for (const ProgressCase& c : kProgressCases) {
    EXPECT_EQ(outcome.report[c.name], c.content) << c.name;
    EXPECT_EQ(outcome.report[std::string(c.name) + " result"], std::string(c.steps.size(), '0'))
        << c.name;
  }
}

// A text the process last wrote is not written again; anything else is, also
// the same text after a write that did not happen (here: /tmp read-only for
// a moment). The file is marked between the steps so that each write shows.
TEST(SetProgressOnChange, WritesOnlyWhatTheFileDoesNotShowYet) {
  struct OnChangeStep {
    const char* what;
    char letter;
    int value;
    bool read_only;
    const char* content;  // after the step; "mark" when nothing was written
  };
  // The steps share last_progress in order. The cap is applied before the comparison, so C 150
  // matches the C 100 text and writes nothing. The read-only step fails, which empties
  // last_progress, so the same P 70 is written on the next call.
  static const OnChangeStep kSteps[] = {
      {.what = "first value",
       .letter = 'P',
       .value = 61,
       .read_only = false,
       .content = "P:61:      "},
      {.what = "same value", .letter = 'P', .value = 61, .read_only = false, .content = "mark"},
      {.what = "next value",
       .letter = 'P',
       .value = 62,
       .read_only = false,
       .content = "P:62:      "},
      {.what = "same number, other letter",
       .letter = 'C',
       .value = 62,
       .read_only = false,
       .content = "C:62:      "},
      {.what = "capped like the text it writes",
       .letter = 'C',
       .value = 100,
       .read_only = false,
       .content = "C:100:      "},
      {.what = "150 writes the same text as 100",
       .letter = 'C',
       .value = 150,
       .read_only = false,
       .content = "mark"},
      {.what = "read-only /tmp: not written",
       .letter = 'P',
       .value = 70,
       .read_only = true,
       .content = "mark"},
      {.what = "so written on the next call",
       .letter = 'P',
       .value = 70,
       .read_only = false,
       .content = "P:70:      "},
  };
  PRIVATE_ROOT_RUN(outcome, [](private_root::Report& report) {
    // A fresh small tmpfs at /tmp can be remounted read-only for one step; a nonzero return tells
    // which mount failed.
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k") != 0) return 1;
    for (const OnChangeStep& step : kSteps) {
      // Writing "mark" before every step makes a skipped write show as "mark" instead of the
      // previous text.
      private_root::WriteFile(kProgressPath, "mark");
      if (step.read_only && mount("tmpfs", "/tmp", "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return 2;
      }
      (void)UPDTSetProgressOnChange(step.letter, step.value);
      if (step.read_only && mount("tmpfs", "/tmp", "tmpfs", MS_REMOUNT, "size=64k") != 0) return 3;
      report[step.what] = private_root::ReadFile(kProgressPath);
    }
    return 0;
  });
  ASSERT_EQ(outcome.status, 0);
  for (const OnChangeStep& step : kSteps) {
    EXPECT_EQ(outcome.report[step.what], step.content) << step.what;
  }
}

TEST(WriteFileLocked, WritesAtTheStartWithoutTruncating) {
  TempDir dir;
  std::string path = dir.file("progress");
  // "XY" over "abcdefgh" replaces two bytes and leaves "cdefgh". With no lock holder, wait 0
  // succeeds as well.
  ASSERT_EQ(UPDTWriteFileLocked(path.c_str(), "abcdefgh", 1), 0);
  EXPECT_EQ(private_root::ReadFile(path), "abcdefgh");
  ASSERT_EQ(UPDTWriteFileLocked(path.c_str(), "XY", 0), 0);
  EXPECT_EQ(private_root::ReadFile(path), "XYcdefgh");
}

// Anyone who can read the file can hold its lock: after the bounded wait
// the report goes in all the same; only a write told not to wait gives up.
TEST(WriteFileLocked, HeldLockDelaysTheWriteButCannotSilenceIt) {
  TempDir dir;
  std::string path = dir.file("progress");
  ASSERT_TRUE(private_root::WriteFile(path, "C:70:      "));
  // The second case runs on the file the first one left: "R:0:      " is 10 characters over the 12
  // of "P:100:      ", so two spaces remain.
  struct Case {
    int lock;
    const char* text;
    const char* content;
  } cases[] = {{LOCK_EX, "P:100:      ", "P:100:      "}, {LOCK_SH, "R:0:      ", "R:0:        "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // flock belongs to the open file description: a second open competes.
    int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, c.lock), 0);
    const std::string before = private_root::ReadFile(path);
    EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "A:-21:      ", 0), -2);
    EXPECT_EQ(private_root::ReadFile(path), before) << "nothing written without waiting";
    // With wait 1 the writer tries 21 times, pausing 337 microseconds between tries, then writes
    // without the lock and returns 0.
    EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), c.text, 1), 0);
    EXPECT_EQ(private_root::ReadFile(path), c.content);
    close(holder);
  }
}

// Only a regular file of this program's own, with one name and writable by
// nobody else, is written in place; anything else someone left at the name
// is replaced, and what it pointed to stays as it was.
TEST(WriteFileLocked, AnythingButOurOwnFileIsReplaced) {
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir, const std::string& path)> make;
    const char* content;  // afterwards
  } cases[] = {
      {"own file, kept and not truncated",
       [](const TempDir&, const std::string& path) {
         // Only this case is written in place: 11 characters over 12 keep the last space of
         // "C:100:      ".
         private_root::WriteFile(path, "C:100:      ");
       },
       "A:10:       "},
      {"file of another account with a fake end",
       [](const TempDir&, const std::string& path) {
         // The longer text would show through at the end if the file were written in place, so the
         // exact 11-character result shows it was replaced.
         private_root::WriteFile(path, "R:0:          ");
         chown(path.c_str(), kOther, kOther);
       },
       "A:10:      "},
      {"own file anyone may write",
       [](const TempDir&, const std::string& path) {
         private_root::WriteFile(path, "R:0:          ");
         chmod(path.c_str(), 0666);
       },
       "A:10:      "},
      {"link to a root file",
       [](const TempDir& dir, const std::string& path) {
         // The target must still hold "keep": following the link would overwrite a file elsewhere.
         symlink(dir.file("target").c_str(), path.c_str());
       },
       "A:10:      "},
      {"dangling link",
       [](const TempDir& dir, const std::string& path) {
         // The later check on "nowhere" shows that the write never creates the file a dangling
         // link names.
         symlink(dir.file("nowhere").c_str(), path.c_str());
       },
       "A:10:      "},
      {"second name of a root file",
       [](const TempDir& dir, const std::string& path) {
         // A hard link is a second name of the target. An st_nlink of 1 afterwards shows the name
         // got a file of its own.
         link(dir.file("target").c_str(), path.c_str());
       },
       "A:10:      "},
      {"directory with files",
       [](const TempDir&, const std::string& path) {
         // A directory that is not empty and is owned by another uid must still end as a regular
         // file at the name.
         mkdir(path.c_str(), 0777);
         private_root::WriteFile(path + "/inside", "x");
         chown(path.c_str(), kOther, kOther);
       },
       "A:10:      "},
      {"FIFO", [](const TempDir&, const std::string& path) { mkfifo(path.c_str(), 0666); },
       "A:10:      "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(private_root::WriteFile(dir.file("target"), "keep"));
    const std::string path = dir.file("progress");
    c.make(dir, path);
    EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "A:10:      ", 1), 0);
    EXPECT_EQ(private_root::ReadFile(path), c.content);
    // Whatever stood at the name, it must end as a regular file owned by this process, with mode
    // 0644 and one link.
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(private_root::ReadFile(dir.file("target")), "keep");
    EXPECT_NE(access(dir.file("nowhere").c_str(), F_OK), 0);
  }
}

TEST(WriteFileLocked, FailuresByKind) {
  PRIVATE_ROOT_RUN(outcome, [](private_root::Report& report) {
    report["missing directory"] =
        std::to_string(UPDTWriteFileLocked("/tmp/none/progress", "A:10:      ", 1));
    // A link in the way is never followed, not even to make a file.
    mkdir("/tmp/real", 0755);
    // Because a directory on the path is a symlink, the write returns -1, and access on the real
    // directory returns -1 because no file was made there.
    symlink("/tmp/real", "/tmp/link");
    report["link on the way"] =
        std::to_string(UPDTWriteFileLocked("/tmp/link/progress", "A:10:      ", 1));
    report["made through the link"] = std::to_string(access("/tmp/real/progress", F_OK));
    // A full file system.
    mkdir("/tmp/full", 0755);
    // A 4k tmpfs filled with 4096 bytes lets the file be opened or created but not written, so the
    // result is -3 and not -1.
    mount("tmpfs", "/tmp/full", "tmpfs", 0, "size=4k");
    private_root::WriteFile("/tmp/full/filler", std::string(4096, 'x'));
    report["file system full"] =
        std::to_string(UPDTWriteFileLocked("/tmp/full/progress", "A:10:      ", 1));
    return 0;
  });
  EXPECT_EQ(outcome.report["missing directory"], "-1");
  EXPECT_EQ(outcome.report["link on the way"], "-1");
  EXPECT_EQ(outcome.report["made through the link"], "-1");
  EXPECT_EQ(outcome.report["file system full"], "-3");
}

TEST(WriteLog, AppendsTimeStampedLines) {
  PRIVATE_ROOT_RUN(outcome, [](private_root::Report& report) {
    private_root::WriteFile(kUpdateLogPath, "earlier line\n");
    UPDTWriteLog("Start of the update...");
    // A null text writes nothing, so three lines are expected: the earlier one and two stamped
    // ones.
    UPDTWriteLog(nullptr);
    UPDTWriteLog("Failed to accomplish the update! (errno = 23)");
    report["log"] = private_root::ReadFile(kUpdateLogPath);
    return 0;
  });
  std::vector<std::string> lines = private_root::SplitLines(outcome.report["log"]);
  ASSERT_EQ(lines.size(), 3u) << outcome.report["log"];
  EXPECT_EQ(outcome.report["log"].back(), '\n');
  EXPECT_EQ(lines[0], "earlier line");
  std::string text;
  ASSERT_TRUE(private_root::StampedText(lines[1], &text)) << lines[1];
  EXPECT_EQ(text, "Start of the update...");
  ASSERT_TRUE(private_root::StampedText(lines[2], &text)) << lines[2];
  EXPECT_EQ(text, "Failed to accomplish the update! (errno = 23)");
}

// A line the update log cannot take is not lost without a word: the system
// log says so, and the run goes on.
TEST(WriteLog, ALineTheLogCannotTakeIsReportedToTheSystemLog) {
  PRIVATE_ROOT_RUN(outcome, [](private_root::Report& report) {
    // said is static so that the sink lambda, which captures nothing, can still reach it.
    static std::string said;
    log_set_sink([](int, const char* text) { said += std::string(text) + "\n"; });
    // A directory at the log path makes the following log line fail.
    report["made"] = std::to_string(mkdir(kUpdateLogPath, 0755));
    UPDTWriteLog("Start of the update...");
    log_set_sink(nullptr);
    report["said"] = said;
    return 0;
  });
  ASSERT_EQ(outcome.report["made"], "0") << outcome.reason;
  EXPECT_NE(outcome.report["said"].find("Fail to write the update log /var/log/tarnupdate.log"),
            std::string::npos)
      << outcome.report["said"];
  // Besides the module's own message, the error record of error_log_set must reach the sink.
  EXPECT_NE(outcome.report["said"].find("[0x0900 error_log_set:"), std::string::npos)
      << outcome.report["said"];
}

TEST(SetExtraMessage, KeepsOneQuotedExtraMessageLine) {
  PRIVATE_ROOT_RUN(outcome, [](private_root::Report& report) {
    report["first"] = std::to_string(UPDTSetExtraMessage("Please upgrade to Osprey 2.1 first."));
    report["created"] = private_root::ReadFile(kMessagePath);
    // A file with another key and an old extramsg checks that only the extramsg value changes and
    // the title line stays.
    private_root::WriteFile(kMessagePath, "title=\"Update\"\nextramsg=\"old\"\n");
    report["second"] =
        std::to_string(UPDTSetExtraMessage("Please reboot the system and upgrade immediately."));
    report["replaced"] = private_root::ReadFile(kMessagePath);
    return 0;
  });
  EXPECT_EQ(outcome.report["first"], "1");
  EXPECT_EQ(outcome.report["created"], "extramsg=\"Please upgrade to Osprey 2.1 first.\"\n");
  EXPECT_EQ(outcome.report["second"], "1");
  EXPECT_EQ(outcome.report["replaced"],
            "title=\"Update\"\nextramsg=\"Please reboot the system and upgrade immediately.\"\n");
}

}  // namespace
