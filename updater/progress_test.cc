/*
 * Checks the report writers of progress.h by calling them and reading the files back. Tests that
 * use the fixed report paths run their calls inside PRIVATE_ROOT_RUN, record results as strings in
 * a report keyed by name, and check that report afterwards through outcome.report. Tests of
 * UPDTWriteFileLocked use paths in a TempDir instead. A held lock is made with a second open of
 * the file and flock, so the writer's lock request is refused.
 */
#include "updater/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libtarn/testing/private_root.h"
#include "libtarn/testing/temp_dir.h"

namespace {

struct Step {
  char letter;
  int value;
};

// Steps are applied in order to a file that does not exist yet; content is the whole file
// afterwards.
struct ProgressCase {
  const char* name;
  std::vector<Step> steps;
  const char* content;
};

// Writes do not truncate: "C:100:" plus six spaces is 12 bytes, "R:0:" plus six is 10, so the old
// file's last two spaces stay and the file ends in eight spaces.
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
      // Each case starts without the file, so its first call must create it.
      unlink(kProgressPath);
      for (const Step& step : c.steps) {
        // One digit per call is appended; every call is expected to return 0, so two steps give
        // "00".
        report[std::string(c.name) + " result"] += std::to_string(UPDTSetProgress(step.letter, step.value));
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
// the same text after a write that did not happen. The file is marked between
// the steps so that each write shows.
TEST(SetProgressOnChange, WritesOnlyWhatTheFileDoesNotShowYet) {
  // lock_held means another descriptor holds an exclusive flock on the file while the call runs.
  struct OnChangeStep {
    const char* what;
    char letter;
    int value;
    bool lock_held;
    const char* content;  // after the step; "mark" when nothing was written
  };
  // The order matters: what was last written successfully carries over between steps, so each step
  // is judged against the one before it that wrote.
  static const OnChangeStep kSteps[] = {
      {"first value", 'P', 61, false, "P:61:      "},
      {"same value", 'P', 61, false, "mark"},
      {"next value", 'P', 62, false, "P:62:      "},
      {"same number, other letter", 'C', 62, false, "C:62:      "},
      {"capped like the text it writes", 'C', 100, false, "C:100:      "},
      {"150 writes the same text as 100", 'C', 150, false, "mark"},
      {"lock held: not written", 'P', 70, true, "mark"},
      {"so written on the next call", 'P', 70, false, "P:70:      "},
  };
  PRIVATE_ROOT_RUN(outcome, [](private_root::Report& report) {
    for (const OnChangeStep& step : kSteps) {
      // "mark" is 4 bytes and every progress text is longer, so a write covers it fully and "mark"
      // is left only when nothing was written.
      private_root::WriteFile(kProgressPath, "mark");
      int holder = -1;
      if (step.lock_held) {
        holder = open(kProgressPath, O_RDONLY | O_CLOEXEC);
        flock(holder, LOCK_EX);
      }
      UPDTSetProgressOnChange(step.letter, step.value);
      // Closing the holder's descriptor releases its lock before the file is read.
      if (holder >= 0) close(holder);
      report[step.what] = private_root::ReadFile(kProgressPath);
    }
    return 0;
  });
  for (const OnChangeStep& step : kSteps) {
    EXPECT_EQ(outcome.report[step.what], step.content) << step.what;
  }
}

TEST(WriteFileLocked, WritesAtTheStartWithoutTruncating) {
  TempDir dir;
  std::string path = dir.file("progress");
  ASSERT_EQ(UPDTWriteFileLocked(path.c_str(), "abcdefgh", 1), 0);
  EXPECT_EQ(private_root::ReadFile(path), "abcdefgh");
  // Only the first two bytes change: "abcdefgh" becomes "XYcdefgh".
  ASSERT_EQ(UPDTWriteFileLocked(path.c_str(), "XY", 0), 0);
  EXPECT_EQ(private_root::ReadFile(path), "XYcdefgh");
}

TEST(WriteFileLocked, HeldLockSkipsTheWrite) {
  TempDir dir;
  std::string path = dir.file("progress");
  ASSERT_TRUE(private_root::WriteFile(path, "C:70:      "));
  // flock belongs to the open file description: a second open competes.
  int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  // Retrying with wait set still fails while the holder keeps the lock.
  EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "P:100:      ", 1), -2);
  EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "P:100:      ", 0), -2);
  EXPECT_EQ(private_root::ReadFile(path), "C:70:      ");
  close(holder);
  // After the holder closes, the same write succeeds and replaces all 11 bytes.
  EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "P:100:      ", 0), 0);
  EXPECT_EQ(private_root::ReadFile(path), "P:100:      ");
}

// Symbolic links are refused even when dangling; the checks after the loop prove the target keeps
// its text and the dangling link's target is never created.
TEST(WriteFileLocked, FailuresByKind) {
  TempDir dir;
  std::string missing_dir = dir.file("none/progress");
  std::string link = dir.file("link");
  std::string target = dir.file("target");
  ASSERT_TRUE(private_root::WriteFile(target, "keep"));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string dangling = dir.file("dangling");
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
  struct Case {
    const char* name;
    const char* path;
    int result;
  } cases[] = {
      {"missing directory", missing_dir.c_str(), -1},
      {"symlink to a file", link.c_str(), -1},
      {"dangling symlink", dangling.c_str(), -1},
      {"device that is always full", "/dev/full", -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UPDTWriteFileLocked(c.path, "A:10:      ", 1), c.result) << c.name;
  }
  EXPECT_EQ(private_root::ReadFile(target), "keep");
  EXPECT_NE(access(dir.file("nowhere").c_str(), F_OK), 0);
}

TEST(WriteLog, AppendsTimeStampedLines) {
  PRIVATE_ROOT_RUN(outcome, [](private_root::Report& report) {
    private_root::WriteFile(kUpdateLogPath, "earlier line\n");
    UPDTWriteLog("Start of the update...");
    // A null text adds no line: the log ends with exactly three lines.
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

TEST(SetExtraMessage, KeepsOneQuotedExtraMessageLine) {
  PRIVATE_ROOT_RUN(outcome, [](private_root::Report& report) {
    report["first"] = std::to_string(UPDTSetExtraMessage("Please upgrade to Osprey 2.1 first."));
    report["created"] = private_root::ReadFile(kMessagePath);
    // A file with another key shows that only the extramsg line is replaced and the title line is
    // kept.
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
