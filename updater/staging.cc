#include "updater/staging.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "bootimage/checksum.h"
#include "libtarn/error/log.h"
#include "libtarn/file/file_helpers.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/malloc_ptr.h"
#include "libtarn/file/stdio_stream.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/child.h"
#include "libtarn/proc/execute.h"
#include "libtarn/proc/pipe_stream.h"
#include "libtarn/proc/proc.h"
#include "libtarn/proc/shell_quote.h"
#include "run/progress.h"

namespace {

constexpr const char kModule[] = "staging";

constexpr char kMovedArchive[] = "TarnUpgrade.tar.gz";
constexpr char kDecompressedArchive[] = "TarnUpgrade.tar";
constexpr char kFirmwareTool[] = "sas_fw_upgrade_tool";

// Room beyond the payloads' own size that decompressing must leave free.
constexpr uint64_t kSpareKiB = 10240;
constexpr int kProgressArchiveStaged = 70;
// Share of the progress scale that the decompression covers.
constexpr double kDecompressionShare = 0.7;

// Progress is written once per tick while xz runs; the child is polled in
// much shorter steps so that the staging goes on as soon as it has ended.
constexpr std::chrono::seconds kProgressTick{1};
constexpr std::chrono::milliseconds kWaitStep{20};

constexpr mode_t kStagedFileMode = 0644;

// Size of the archive's directory and name texts and of the checksum line.
constexpr std::size_t kNameBufferSize = 256;

std::string JoinPath(const char* directory, const char* name) {
  return std::string(directory) + "/" + name;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string MoveCommand(const std::string& source, const std::string& target) {
  return "/bin/mv -f " + shell_quote(source) + " " + shell_quote(target);
}

// The sum of the package's sizes in KiB, held at the int64 range when the
// package states absurd sizes.
int64_t NeededKiB(const PatchInfo& info) {
  int64_t need = 0;
  for (int64_t size : PatchInfoSizes(info)) {
    if (__builtin_add_overflow(need, size, &need)) {
      return size > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  return need;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

// Free space as the staging counts it: what unprivileged users may still
// use, in KiB.
unsigned long long FreeKiB(const struct statfs& st) {
  return static_cast<unsigned long long>(st.f_bsize) *
         static_cast<unsigned long long>(st.f_bavail) / 1024;
}

// Decompressing needs the payloads' size plus a spare on the volume; when
// that is not known to be there, the archive is moved as it is.
bool ShouldDecompress(const RunContext& context, const PatchInfo& info) {
  const char* volume = context.volume_path;
  if (context.decompress) {
    return true;
  }
  int64_t need = NeededKiB(info);
  if (need < 1) {
    TLOG(LOG_ERR, kModule, "Bad parameters %lld", static_cast<long long>(need));
    return false;
  }
  struct statfs st;
  if (statfs(volume, &st) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to statfs %s [%m]", volume);
    return false;
  }
  unsigned long long free_kib = FreeKiB(st);
  unsigned long long require = static_cast<unsigned long long>(need) + kSpareKiB;
  if (free_kib >= require) {
    return true;
  }
  TLOG(LOG_ERR, kModule, "Require %llu KB > free space %llu KB", require, free_kib);
  return false;
}

// Progress C for a target of *last_size bytes out of expected_kib KiB; the
// size is refreshed from the file when it can be read.
void ReportDecompression(const std::string& target, int64_t expected_kib, int64_t* last_size) {
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {
    *last_size = st.st_size;
  } else if (errno != ENOENT) {
    TLOG(LOG_ERR, kModule, "failed to stat %s, err=%m", target.c_str());
  }
  int64_t percent = expected_kib > 0 ? ((*last_size / 1024) * 100) / expected_kib : 0;
  auto percent32 =
      static_cast<int32_t>(std::min<int64_t>(percent, std::numeric_limits<int32_t>::max()));
  (void)UPDTSetProgress(Phase::kPostActions, static_cast<int>(percent32 * kDecompressionShare));
}

// Waits for the decompression child, writing progress once per tick. True
// when it exited with status 0; a child ended by a signal, or one that can
// no longer be waited for, has failed.
bool WaitForDecompression(pid_t child, const std::string& target, int64_t expected_kib) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_report = Clock::now();
  int64_t last_size = 0;
  while (true) {
    ChildEnd end = ChildEnd::NotRun();
    if (proc_poll(child, &end)) {
      if (end.exited()) {
        return end.exit_status() == 0;
      }
      if (end.signaled()) {
        TLOG(LOG_ERR, kModule, "decompression of %s ended by signal %d", target.c_str(),
             end.signal());
      } else {
        TLOG(LOG_ERR, kModule, "failed to wait for the decompression of %s [%m]", target.c_str());
      }
      return false;
    }
    Clock::time_point now = Clock::now();
    if (now >= next_report) {
      ReportDecompression(target, expected_kib, &last_size);
      now = Clock::now();
      next_report = now + kProgressTick;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kWaitStep, next_report - now));
  }
}

bool SyncPath(const char* path, int flags) {
  UniqueFd fd(open(path, flags | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to sync %s [%m]", path);
    return false;
  }
  return true;
}

// A staged file has this mode whatever the caller's umask: the next boot
// takes the system from it.
bool CreateStagedFile(const std::string& path, UniqueFd* fd) {
  fd->reset(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kStagedFileMode));
  return fd->valid() && fchmod(fd->get(), kStagedFileMode) == 0;
}

bool DecompressArchive(const std::string& source, const std::string& target, int64_t expected_kib) {
  TLOG(LOG_ERR, kModule, "Decompress %s to %s", kSystemArchive, kDecompressedArchive);
  std::string command = "/usr/bin/xz -cd " + shell_quote(source) + " > " + shell_quote(target);
  // The shell's redirection keeps the mode of the file it truncates.
  UniqueFd staged;
  if (!CreateStagedFile(target, &staged)) {
    TLOG(LOG_ERR, kModule, "Failed to create %s [%m]", target.c_str());
    return false;
  }
  staged.reset();
  pid_t child = proc_fork_close_io();
  if (child < 0) {
    char record[64];
    TLOG(LOG_ERR, kModule, "TLIBCProcFork fail%s", error_suffix(record, sizeof record));
    return false;
  }
  if (child == 0) {
    if (UPDTExecute(command.c_str()) == 0) {
      _exit(0);
    }
    TLOG(LOG_ERR, kModule, "UPDTExecute(%s) fail.", command.c_str());
    _exit(1);
  }
  return WaitForDecompression(child, target, expected_kib);
}

// Stages hda1.tgz below the volume, moved or decompressed, with its checksum
// file. False when any of that failed.
bool StageSystemArchive(const RunContext& context, const PatchInfo& info,
                        const std::string& source) {
  const char* volume = context.volume_path;
  std::string archive;
  if (ShouldDecompress(context, info)) {
    archive = JoinPath(volume, kDecompressedArchive);
    if (!DecompressArchive(source, archive, info.extractsize)) {
      return false;
    }
  } else {
    TLOG(LOG_ERR, kModule, "Move %s to %s", kSystemArchive, kMovedArchive);
    archive = JoinPath(volume, kMovedArchive);
    std::string command = MoveCommand(source, archive);
    if (UPDTExecute(command.c_str()) != 0) {
      TLOG(LOG_ERR, kModule, "UPDTExecute(%s) fail.", command.c_str());
      return false;
    }
  }
  if (!UPDTWriteArchiveChecksum(archive.c_str())) {
    TLOG(LOG_ERR, kModule, "Failed to write checksum of %s under %s", archive.c_str(), volume);
    return false;
  }
  // The next boot relies on the staged archive: it must be on the disk, not
  // only in the page cache, before the update reports success.
  return SyncPath(archive.c_str(), O_RDONLY) && SyncPath(volume, O_RDONLY | O_DIRECTORY);
}

// Replaces the staged firmware tool with the update's, when the update's
// is executable.
void StageFirmwareTool(const char* work_dir, const char* volume) {
  std::string source = JoinPath(work_dir, kFirmwareTool);
  if (access(source.c_str(), X_OK) != 0) {
    return;
  }
  std::string staged = JoinPath(volume, kFirmwareTool);
  if (PathExists(staged) && proc_exec("/bin/rm", "-rf", staged.c_str(), nullptr, nullptr) != 0) {
    TLOG(LOG_ERR, kModule, "remove %s fail [%m]", staged.c_str());
  }
  std::string command = MoveCommand(source, staged);
  if (UPDTExecute(command.c_str()) != 0) {
    TLOG(LOG_ERR, kModule, "%s fail.", command.c_str());
  }
}

// Moves the payloads other than the system archive; each one's failure is
// only logged.
void StageOtherPayloads(const char* work_dir, const char* volume) {
  struct Payload {
    const char* source;
    const char* staged;
  };
  static constexpr Payload kPayloads[] = {
      {kPackagesPayload, "TarnUpgradePackages"},
      {kIndexDbPayload, "TarnUpgradeIndexdb.txz"},
      {kHdPackPayload, "TarnUpgradeTarnhdpackImg.txz"},
  };
  for (const Payload& payload : kPayloads) {
    std::string source = JoinPath(work_dir, payload.source);
    if (!PathExists(source)) {
      continue;
    }
    if (UPDTExecute(MoveCommand(source, JoinPath(volume, payload.staged)).c_str()) != 0) {
      TLOG(LOG_ERR, kModule, "mv %s to %s/%s fail.", payload.source, volume, payload.staged);
    }
  }
  StageFirmwareTool(work_dir, volume);
}

}  // namespace

int UPDTStagePayloads(const RunContext& context, const PatchInfo* info) {
  const char* volume = context.volume_path;
  std::string source = JoinPath(context.work_dir, kSystemArchive);
  if (PathExists(source) && (info == nullptr || !StageSystemArchive(context, *info, source))) {
    UPDTRemoveStagedFiles(context);
    TLOG(LOG_ERR, kModule, "Fail to move/extract hda1 and packages!!");
    return ExitValue(UpdtResult::kStageFailed);
  }
  (void)UPDTSetProgress(Phase::kPostActions, kProgressArchiveStaged);
  StageOtherPayloads(context.work_dir, volume);
  return 0;
}

int UPDTCheckStagingVolume(const RunContext& context, const PatchInfo& info, std::string* why,
                           StagingRoom* staging) {
  const char* volume = context.volume_path;
  const std::string source = JoinPath(context.work_dir, kSystemArchive);
  if (!PathExists(source)) {
    return 0;
  }
  std::string problem;
  struct stat volume_st;
  struct statfs fs;
  if (stat(volume, &volume_st) != 0) {
    const int error = errno;
    problem = error == ENOENT ? Printf("the staging volume %s does not exist", volume)
                              : Printf("the staging volume %s cannot be examined: %s", volume,
                                       std::strerror(error));
  } else if (!S_ISDIR(volume_st.st_mode)) {
    problem = Printf("the staging volume %s is not a directory", volume);
  } else if (statfs(volume, &fs) != 0) {
    problem = Printf("the staging volume %s cannot be examined: %s", volume, std::strerror(errno));
  } else if ((fs.f_flags & ST_RDONLY) != 0) {
    problem = Printf("the staging volume %s is on a file system mounted read-only", volume);
  }
  if (!problem.empty()) {
    TLOG(LOG_ERR, kModule, "%s", problem.c_str());
    *why = problem;
    return ExitValue(UpdtResult::kStageFailed);
  }

  // The room the staging will ask, by the same rule it decides with.
  const unsigned long long free_kib = FreeKiB(fs);
  const int64_t payloads_kib = NeededKiB(info);
  unsigned long long need_kib = 0;
  const char* step = nullptr;
  if (context.decompress) {
    // Decompressed whatever the room: a short volume fails the staging.
  } else if (payloads_kib >= 1 &&
             free_kib >= static_cast<unsigned long long>(payloads_kib) + kSpareKiB) {
    need_kib = static_cast<unsigned long long>(payloads_kib) + kSpareKiB;
    step = "decompressing the system archive there";
  } else {
    // A move within the file system is a rename; to another one, a copy.
    struct stat archive;
    const unsigned long long block = fs.f_bsize > 0 ? fs.f_bsize : 1;
    unsigned long long blocks = 1;  // the checksum file
    if (stat(source.c_str(), &archive) == 0 && archive.st_dev != volume_st.st_dev) {
      blocks += (static_cast<unsigned long long>(archive.st_size) + block - 1) / block;
    }
    need_kib = blocks * block / 1024;
    step = "moving the system archive there";
  }
  if (staging != nullptr) {
    staging->need_kib = need_kib;
    staging->device = volume_st.st_dev;
    staging->known = true;
  }
  if (step == nullptr || free_kib >= need_kib) {
    return 0;
  }
  *why = Printf("the staging volume %s has %llu KiB free, %s needs %llu KiB", volume, free_kib,
                step, need_kib);
  TLOG(LOG_ERR, kModule, "%s", why->c_str());
  return ExitValue(UpdtResult::kCheckNoSpace);
}

int UPDTCheckBackupRoom(const RunContext& context, uint64_t backup_bytes,
                        const StagingRoom& staging, std::string* why) {
  const char* dir = context.work_dir;
  struct stat dir_st;
  struct statfs fs;
  if (stat(dir, &dir_st) != 0 || statfs(dir, &fs) != 0) {
    // The backup itself reports what is wrong with the directory.
    return 0;
  }
  const unsigned long long free_kib = FreeKiB(fs);
  unsigned long long need_kib = (backup_bytes + 1023) / 1024;
  const bool shared = staging.known && staging.device == dir_st.st_dev;
  if (shared) {
    need_kib += staging.need_kib;
  }
  if (free_kib >= need_kib) {
    return 0;
  }
  *why = shared ? Printf(
                      "the update directory %s has %llu KiB free, the copies of the flash "
                      "need %llu KiB and the staging %llu KiB",
                      dir, free_kib, need_kib - staging.need_kib, staging.need_kib)
                : Printf(
                      "the update directory %s has %llu KiB free, the copies of the flash "
                      "need %llu KiB",
                      dir, free_kib, need_kib);
  TLOG(LOG_ERR, kModule, "%s", why->c_str());
  return ExitValue(UpdtResult::kCheckNoSpace);
}

bool UPDTWriteArchiveChecksum(const char* archive) {
  MallocPtr<char> home(getcwd(nullptr, 0));
  if (!home) {
    TLOG(LOG_ERR, kModule, "Failed to getcwd [%m]");
    return false;
  }
  char directory[kNameBufferSize];
  char name[kNameBufferSize];
  for (bool want_directory : {true, false}) {
    MallocPtr<char> copy(strdup(archive));
    if (!copy) {
      TLOG(LOG_ERR, kModule, "Failed to strdup [%m]");
      return false;
    }
    if (want_directory) {
      std::snprintf(directory, sizeof directory, "%s", dirname(copy.get()));
    } else {
      std::snprintf(name, sizeof name, "%s", basename(copy.get()));
    }
  }
  if (chdir(directory) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to chdir [%m]");
    return false;
  }
  if (TLIBCFileIsRegular(archive) == 0) {
    TLOG(LOG_ERR, kModule, "%s not exists!", archive);
    return false;
  }

  PipePtr cksum(proc_popenl(kCksumProgram, "r", "-o", "3", name, nullptr));
  if (!cksum) {
    TLOG(LOG_ERR, kModule, "cksum popen failed!");
    return false;
  }
  std::string cksum_line;
  {
    LineReader reader(cksum.get());
    for (std::string_view line; reader.next(&line);) {
      cksum_line = line;
    }
  }
  if (!cksum_line.empty() && cksum_line.back() == '\n') {
    cksum_line.pop_back();
  }
  // A checksum line without cksum's fields could never verify.
  ChildEnd cksum_end = ClosePipe(std::move(cksum));
  if (cksum_line.empty() || !cksum_end.succeeded()) {
    TLOG(LOG_ERR, kModule, "cksum of %s failed", archive);
    return false;
  }

  long offset = -1;
  long sum = 0;
  long size = 0;
  if (CksumSample(archive, &offset, &sum, &size) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to calculate checksum of %s", archive);
    return false;
  }

  std::string checksum_path = JoinPath(directory, kChecksumFile);
  UniqueFd checksum_fd;
  FilePtr file;
  if (CreateStagedFile(checksum_path, &checksum_fd)) {
    file.reset(fdopen(checksum_fd.get(), "w"));
  }
  if (!file) {
    TLOG(LOG_ERR, kModule, "Failed to open file %s", checksum_path.c_str());
    return false;
  }
  (void)checksum_fd.release();  // the stream owns it now
  std::string line = CksumFileLine(cksum_line, offset + size, sum) + "\n";
  // The line as the fixed-size line buffer of the format holds it.
  line.resize(std::min(line.size(), kNameBufferSize - 1));
  // A checksum file that is not wholly on the disk (a full volume, say)
  // describes nothing: the staging has failed.
  if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size()) {
    TLOG(LOG_ERR, kModule, "writing unequal bytes to file");
    return false;
  }
  if (std::fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0 ||
      std::fclose(file.release()) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to write file %s [%m]", checksum_path.c_str());
    return false;
  }

  if (chdir(home.get()) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to chdir back to %s [%m]", home.get());
    return false;
  }
  TLOG(LOG_ERR, kModule, "checksum of %s is written", archive);
  return true;
}

void UPDTRemoveStagedFiles(const RunContext& context) {
  struct Staged {
    const char* name;
    bool tree;  // removed with rm -rf rather than unlink
  };
  static constexpr Staged kStaged[] = {
      {kDecompressedArchive, false},           {kMovedArchive, false},
      {"TarnUpgradePackages", true},           {"TarnUpgradeIndexdb.txz", false},
      {"TarnUpgradeTarnhdpackImg.txz", false}, {kFirmwareTool, true},
  };
  const char* volume = context.volume_path;
  for (const Staged& staged : kStaged) {
    std::string path = JoinPath(volume, staged.name);
    if (!PathExists(path)) {
      continue;
    }
    if (!staged.tree) {
      if (unlink(path.c_str()) != 0) {
        TLOG(LOG_ERR, kModule, "unlink %s fail [%m]", path.c_str());
      }
    } else if (proc_exec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) != 0) {
      TLOG(LOG_ERR, kModule, "remove %s fail [%m]", path.c_str());
    }
  }
}
