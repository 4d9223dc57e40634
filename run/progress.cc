#include "run/progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "libtarn/error/error.h"
#include "libtarn/error/log.h"
#include "libtarn/file/keyvalue.h"
#include "libtarn/file/tmp_path.h"
#include "libtarn/file/unique_fd.h"
#include "run/terminal_view.h"

namespace {

constexpr const char kMessageModule[] = "set_extra_message";
constexpr const char kLogModule[] = "write_log";
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPause = 337;
// Others may read the report files, never write them.
constexpr mode_t kReportFileMode = 0644;

// The progress text this process last wrote successfully.
std::string last_progress;

[[nodiscard]] std::string ProgressText(char letter, int value) {
  if (value > 100) {
    value = 100;
  }
  // Room for any int, so the trailing spaces are never cut.
  char text[24];
  std::snprintf(text, sizeof text, "%c:%d:      ", letter, value);
  return text;
}

[[nodiscard]] bool lock_exclusive(int fd, int wait) {
  for (int attempt = 0;; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    if (wait == 0 || attempt == kLockRetries) {
      return false;
    }
    usleep(kLockRetryPause);
  }
}

}  // namespace

int UPDTWriteFileLocked(const char* path, const char* text, int wait) {
  if (path == nullptr || text == nullptr) {
    return -1;
  }
  // The report files live in /tmp: only a file of this program's own is
  // written in place; anything else someone put there is replaced.
  UniqueFd file(TLIBCTmpFileOpenOwn(path, O_RDWR));
  if (!file.valid()) {
    file.reset(TLIBCTmpFileCreate(path, O_RDWR, kReportFileMode));
  }
  if (!file.valid()) {
    return -1;
  }
  // A reader may keep the lock, and anyone may take it on a descriptor of
  // their own: after the bounded wait the text goes in without it, so that
  // the report never falls silent.
  const bool locked = lock_exclusive(file.get(), wait);
  if (!locked && wait == 0) {
    return -2;
  }
  size_t length = std::strlen(text);
  int result = pwrite(file.get(), text, length, 0) == static_cast<ssize_t>(length) ? 0 : -3;
  if (locked) {
    (void)flock(file.get(), LOCK_UN);  // closing the file lets go of it anyway
  }
  return result;
}

int UPDTSetProgress(char letter, int value) {
  const std::string text = ProgressText(letter, value);
  int result = UPDTWriteFileLocked(kProgressPath, text.c_str(), 1);
  last_progress = result == 0 ? text : "";
  UPDTTerminalProgress(letter, value);
  return result;
}

int UPDTSetProgressOnChange(char letter, int value) {
  return ProgressText(letter, value) == last_progress ? 0 : UPDTSetProgress(letter, value);
}

void UPDTWriteLog(const char* text) {
  if (text == nullptr) {
    return;
  }
  char stamp[64] = {};
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  }
  std::string line = std::string(stamp) + "\t" + text;
  if (error_log_set(kUpdateLogPath, line.c_str()) != 0) {  // the run goes on without its line
    TLOG_ERROR_RECORD(LOG_ERR, kLogModule, "Fail to write the update log %s", kUpdateLogPath);
  }
}

int UPDTSetExtraMessage(const char* text) {
  // The message file is rewritten only when it is this program's own;
  // whatever else someone left at its name goes first, so that the rewrite
  // neither reads through it nor keeps its owner and mode.
  UniqueFd own(TLIBCTmpFileOpenOwn(kMessagePath, O_RDONLY));
  if (!own.valid() && errno != ENOENT && TLIBCTmpPathRemove(kMessagePath) != 0) {
    ERROR_SET(ERR_OPEN, kMessageModule);
    return -1;
  }
  return TLIBCFileSetKeyValue(kMessagePath, "extramsg", text, "%s=\"%s\"\n");
}
