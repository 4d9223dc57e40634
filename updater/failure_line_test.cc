#include "updater/failure_line.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "run/result_codes.h"

namespace {

std::string ReportedLine(int result) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(UPDTReportExit(result), result);
  return testing::internal::GetCapturedStderr();
}

TEST(FailureLine, OneLineForAFailureNoneForSuccess) {
  UPDTNoteFailure(UPDT_RESULT_REFUSED, "invalid option -%c", 'q');
  EXPECT_EQ(ReportedLine(UPDT_RESULT_REFUSED), "updater: invalid option -q (exit 255)\n");
  EXPECT_EQ(ReportedLine(0), "");
}

TEST(FailureLine, ANoteExplainsOnlyTheResultItWasMadeFor) {
  UPDTNoteFailure(UPDT_RESULT_STAGE_FAILED, "the staging volume %s does not exist", "/volume9");
  EXPECT_STREQ(UPDTNotedFailure(UPDT_RESULT_STAGE_FAILED),
               "the staging volume /volume9 does not exist");
  EXPECT_EQ(UPDTNotedFailure(FLASH_STAGE_DRIVER_BUFFER), nullptr);
  // The end of the run failed after the refusal: its result is the one to explain.
  EXPECT_EQ(ReportedLine(FLASH_STAGE_DRIVER_BUFFER),
            std::string("updater: ") + UPDTResultText(FLASH_STAGE_DRIVER_BUFFER, Phase::kAnalysis) +
                " (exit 23)\n");
}

TEST(FailureLine, OutsideTextIsPrintedAsItIs) {
  UPDTNoteFailure(UPDT_RESULT_STAGE_FAILED, "the staging volume %s does not exist", "/v%s%n%%");
  EXPECT_EQ(ReportedLine(UPDT_RESULT_STAGE_FAILED),
            "updater: the staging volume /v%s%n%% does not exist (exit 26)\n");
}

TEST(FailureLine, EveryResultHasItsOwnWords) {
  const int results[] = {UPDT_RESULT_REFUSED,
                         UPDT_RESULT_NO_CURRENT_DIR,
                         UPDT_RESULT_RETURN_FAILED,
                         UPDT_RESULT_CHDIR_FAILED,
                         CHECK_MOUNT_FAILED,
                         CHECK_SYSTEM_RECORD,
                         CHECK_PACKAGE_RECORD,
                         CHECK_SYSTEM_MODEL_MISSING,
                         CHECK_PACKAGE_MODEL_MISSING,
                         CHECK_BUILD_NOT_NEWER,
                         CHECK_OTHER_MODEL,
                         CHECK_MAJOR_TOO_OLD,
                         CHECK_NO_SPACE,
                         CHECK_INTERMEDIATE_RELEASE,
                         CHECK_LOOK_AT_REASON,
                         FLASH_STAGE_BACKUP_FAILED,
                         FLASH_STAGE_FIS_READ_FAILED,
                         FLASH_STAGE_INIT_FAILED,
                         FLASH_STAGE_VERIFY_FAILED,
                         FLASH_STAGE_DRIVER_BUFFER,
                         UPDT_RESULT_STAGE_FAILED,
                         UPDT_RESULT_RECOVERY_PATCH};
  std::set<std::string> texts;
  for (int result : results) {
    texts.insert(UPDTResultText(result, Phase::kAnalysis));
  }
  // 16 and 20 mean one thing among the checks, another in the flash stage.
  texts.insert(UPDTResultText(FLASH_STAGE_INSTALL_FAILED, Phase::kFlash));
  texts.insert(UPDTResultText(FLASH_STAGE_WRITE_FAILED, Phase::kFlash));
  EXPECT_EQ(texts.size(), std::size(results) + 2);
  EXPECT_EQ(texts.count(UPDTResultText(99, Phase::kAnalysis)), 0u) << "a result without words";
}

}  // namespace
