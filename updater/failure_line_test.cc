/*
 * Checks the closing standard-error line through UPDTReportExit, capturing standard error with
 * gtest's helper so the exact text can be compared. Notes are made with UPDTNoteFailure before the
 * report, and summaries with UPDTTerminalSummary. Because captured standard error is no terminal,
 * a success must write nothing. The cases cover which note answers which result, that noted text
 * is not formatted twice, and that the listed results' texts are distinct.
 */
#include "updater/failure_line.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "run/result_codes.h"
#include "run/terminal_view.h"

namespace {

// Also asserts that UPDTReportExit returns its argument unchanged.
std::string ReportedLine(int result) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(UPDTReportExit(result), result);
  return testing::internal::GetCapturedStderr();
}

TEST(FailureLine, OneLineForAFailureNoneForSuccess) {
  // The note is formatted once here, so %c with 'q' yields "invalid option -q", and the refusal
  // reports exit 255.
  UPDTNoteFailure(ExitValue(UpdtResult::kRefused), "invalid option -%c", 'q');
  EXPECT_EQ(ReportedLine(ExitValue(UpdtResult::kRefused)),
            "updater: invalid option -q (exit 255)\n");
  EXPECT_EQ(ReportedLine(0), "");
}

TEST(FailureLine, ANoteExplainsOnlyTheResultItWasMadeFor) {
  UPDTNoteFailure(ExitValue(UpdtResult::kStageFailed), "the staging volume %s does not exist",
                  "/volume9");
  EXPECT_STREQ(UPDTNotedFailure(ExitValue(UpdtResult::kStageFailed)),
               "the staging volume /volume9 does not exist");
  // A note for kStageFailed answers no other result, so the line below falls back to the
  // analysis-phase text with exit 23.
  EXPECT_EQ(UPDTNotedFailure(ExitValue(UpdtResult::kFlashStageDriverBuffer)), nullptr);
  // The end of the run failed after the refusal: its result is the one to explain.
  EXPECT_EQ(ReportedLine(ExitValue(UpdtResult::kFlashStageDriverBuffer)),
            std::string("updater: ") +
                UPDTResultText(ExitValue(UpdtResult::kFlashStageDriverBuffer), Phase::kAnalysis) +
                " (exit 23)\n");
}

TEST(FailureLine, OutsideTextIsPrintedAsItIs) {
  // The argument holds format directives, and the expected line shows them verbatim, so the noted
  // text is not formatted a second time.
  UPDTNoteFailure(ExitValue(UpdtResult::kStageFailed), "the staging volume %s does not exist",
                  "/v%s%n%%");
  EXPECT_EQ(ReportedLine(ExitValue(UpdtResult::kStageFailed)),
            "updater: the staging volume /v%s%n%% does not exist (exit 26)\n");
}

TEST(FailureLine, EveryResultHasItsOwnWords) {
  const UpdtResult results[] = {UpdtResult::kRefused,
                                UpdtResult::kNoCurrentDir,
                                UpdtResult::kReturnFailed,
                                UpdtResult::kChdirFailed,
                                UpdtResult::kCheckMountFailed,
                                UpdtResult::kCheckSystemRecord,
                                UpdtResult::kCheckPackageRecord,
                                UpdtResult::kCheckSystemModelMissing,
                                UpdtResult::kCheckPackageModelMissing,
                                UpdtResult::kCheckBuildNotNewer,
                                UpdtResult::kCheckOtherModel,
                                UpdtResult::kCheckMajorTooOld,
                                UpdtResult::kCheckNoSpace,
                                UpdtResult::kCheckIntermediateRelease,
                                UpdtResult::kCheckLookAtReason,
                                UpdtResult::kFlashStageBackupFailed,
                                UpdtResult::kFlashStageFisReadFailed,
                                UpdtResult::kFlashStageInitFailed,
                                UpdtResult::kFlashStageVerifyFailed,
                                UpdtResult::kFlashStageDriverBuffer,
                                UpdtResult::kStageFailed,
                                UpdtResult::kRecoveryPatch};
  // Texts collect in a set. Its size equals the array length plus the two flash-stage readings
  // only if no two of these results share words.
  std::set<std::string> texts;
  for (UpdtResult result : results) {
    texts.insert(UPDTResultText(ExitValue(result), Phase::kAnalysis));
  }
  // 16 and 20 mean one thing among the checks, another in the flash stage.
  texts.insert(UPDTResultText(ExitValue(UpdtResult::kFlashStageInstallFailed), Phase::kFlash));
  texts.insert(UPDTResultText(ExitValue(UpdtResult::kFlashStageWriteFailed), Phase::kFlash));
  EXPECT_EQ(texts.size(), std::size(results) + 2);
  // The default text, reached here with the unknown value 99, must not be among them, so none of
  // the listed results falls through to the default.
  EXPECT_EQ(texts.count(UPDTResultText(99, Phase::kAnalysis)), 0u) << "a result without words";
  // Without a note of the check, nothing says the reason file was written.
  EXPECT_EQ(std::string(UPDTResultText(ExitValue(UpdtResult::kCheckLookAtReason), Phase::kAnalysis))
                .find("customized_reason"),
            std::string::npos);
}

// On a terminal a run that succeeds ends with its summary; elsewhere (here
// standard error is a captured file) a success writes nothing.
TEST(FailureLine, SuccessWritesNothingWhereStandardErrorIsNoTerminal) {
  UPDTTerminalSummary("the update is complete");
  EXPECT_EQ(ReportedLine(0), "");
}

}  // namespace
