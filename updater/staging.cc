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

#include "bootimage/common/checksum.h"
#include "libtarn/error/log.h"
#include "libtarn/file/file_helpers.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/move_aside.h"
#include "libtarn/file/open_dir.h"
#include "libtarn/file/open_file_path.h"
#include "libtarn/file/read_write_all.h"
#include "libtarn/file/stdio_stream.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/memory/malloc_ptr.h"
#include "libtarn/proc/child.h"
#include "libtarn/proc/execute.h"
#include "libtarn/proc/pipe_stream.h"
#include "libtarn/proc/proc.h"
#include "libtarn/proc/shell_quote.h"
#include "run/failure_note.h"
#include "run/progress.h"
#include "run/result_codes.h"
#include "run/terminal_view.h"

namespace {

constexpr const char kModule[] = "staging";
constexpr const char kXzProgram[] = "/usr/bin/xz";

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

[[nodiscard]] std::string JoinPath(const char* directory, const char* name) {
  return std::string(directory) + "/" + name;
}

[[nodiscard]] std::string MoveCommand(const std::string& source, const std::string& target) {
  return "/bin/mv -f " + shell_quote(source) + " " + shell_quote(target);
}

// The staged names below the volume, in the order the removal takes them;
// the checksum file lies beside the system archive.
struct StagedName {
  const char* name;
  bool removed;  // by UPDTRemoveStagedFiles
};
constexpr StagedName kStagedNames[] = {
    {kDecompressedArchive, true},
    {kMovedArchive, true},
    {"TarnUpgradePackages", true},
    {"TarnUpgradeIndexdb.txz", true},
    {"TarnUpgradeTarnhdpackImg.txz", true},
    {kFirmwareTool, true},
    {kChecksumFile, false},
};

// The volume the payloads are staged on, reached without a link.
[[nodiscard]] UniqueFd OpenVolume(const char* volume) {
  UniqueFd fd = OpenDirectoryNoFollow(volume);
  if (!fd.valid()) {
    TLOG(LOG_ERR, kModule, "Failed to open the volume %s [%m]", volume);
  }
  return fd;
}

// Frees the staged name of the volume for this run: whatever another
// account (or an earlier run) left there, a file, a link, a FIFO or a tree,
// is moved aside and removed without being followed or opened. False
// (logged) when the name cannot be freed.
[[nodiscard]] bool FreeStagedName(int volume, const char* name, const char* volume_path) {
  std::string aside;
  if (!MoveAside(volume, name, &aside)) {
    if (errno == ENOENT) {
      return true;
    }
    TLOG(LOG_ERR, kModule, "Failed to clear %s/%s [%m]", volume_path, name);
    return false;
  }
  if (!RemoveMovedAside(volume, aside)) {
    TLOG(LOG_ERR, kModule, "left what was at %s/%s beside it as %s", volume_path, name,
         aside.c_str());
  }
  return true;
}

// A staged file made new as root's with this mode, whatever the caller's
// umask and whatever was at its name: the next boot takes the system from
// it.
[[nodiscard]] UniqueFd CreateStagedFile(int volume, const char* name, const char* volume_path) {
  // Someone may plant the name again between the clearing and the create.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!FreeStagedName(volume, name, volume_path)) {
      return UniqueFd();
    }
    UniqueFd fd(
        openat(volume, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStagedFileMode));
    if (fd.valid()) {
      if (fchmod(fd.get(), kStagedFileMode) != 0) {
        return UniqueFd();
      }
      return fd;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  TLOG(LOG_ERR, kModule, "Failed to create %s/%s [%m]", volume_path, name);
  return UniqueFd();
}

// Copies everything from source to target; false (errno) on a failure.
[[nodiscard]] bool CopyAll(int source, int target) {
  char buffer[65536];
  while (true) {
    const ssize_t got = ReadAll(source, buffer, sizeof buffer);
    if (got <= 0) {
      return got == 0;
    }
    if (!WriteAll(target, buffer, static_cast<size_t>(got))) {
      return false;
    }
  }
}

// Moves the entry name of the update directory to staged on the volume:
// renamed when both lie on one file system, else a regular file is copied
// into a new staged file and a directory moved by mv into a name this run
// just freed. Never onto what someone put at staged meanwhile, never through
// a link.
[[nodiscard]] bool MoveToVolume(const UpdateDir& update_dir, const char* name, int volume,
                                const char* staged, const char* volume_path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!FreeStagedName(volume, staged, volume_path)) {
      return false;
    }
    if (renameat2(update_dir.fd(), name, volume, staged, RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  if (errno != EXDEV) {
    return false;
  }
  struct stat st;
  if (fstatat(update_dir.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    UniqueFd source = update_dir.OpenRegular(name);
    UniqueFd target = CreateStagedFile(volume, staged, volume_path);
    return source.valid() && target.valid() && CopyAll(source.get(), target.get()) &&
           fsync(target.get()) == 0 && unlinkat(update_dir.fd(), name, 0) == 0;
  }
  if (!S_ISDIR(st.st_mode) || !FreeStagedName(volume, staged, volume_path)) {
    return false;
  }
  // -T: a link planted at the name meanwhile is replaced, never entered.
  const std::string target = OpenFilePath(volume) + "/" + staged;
  return proc_exec("/bin/mv", "-fT", update_dir.Reach(name).c_str(), target.c_str(), nullptr) == 0;
}

// The sum of the package's sizes in KiB, held at the int64 range when the
// package states absurd sizes.
[[nodiscard]] int64_t NeededKiB(const PatchInfo& info) {
  int64_t need = 0;
  for (int64_t size : PatchInfoSizes(info)) {
    if (__builtin_add_overflow(need, size, &need)) {
      return size > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  return need;
}

[[nodiscard]] std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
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
[[nodiscard]] unsigned long long FreeKiB(const struct statfs& st) {
  return static_cast<unsigned long long>(st.f_bsize) *
         static_cast<unsigned long long>(st.f_bavail) / 1024;
}

// Decompressing needs the payloads' size plus a spare on the volume; when
// that is not known to be there, the archive is moved as it is.
[[nodiscard]] bool ShouldDecompress(const RunContext& context, const PatchInfo& info) {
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
void ReportDecompression(int target, const std::string& shown, int64_t expected_kib,
                         int64_t* last_size) {
  struct stat st;
  if (fstat(target, &st) == 0) {
    *last_size = st.st_size;
  } else {
    TLOG(LOG_ERR, kModule, "failed to stat %s, err=%m", shown.c_str());
  }
  int64_t percent = expected_kib > 0 ? ((*last_size / 1024) * 100) / expected_kib : 0;
  auto percent32 =
      static_cast<int32_t>(std::min<int64_t>(percent, std::numeric_limits<int32_t>::max()));
  (void)UPDTSetProgress(Phase::kPostActions, static_cast<int>(percent32 * kDecompressionShare));
}

// Waits for the decompression child, writing progress once per tick. True
// when it exited with status 0; a child ended by a signal, or one that can
// no longer be waited for, has failed.
[[nodiscard]] bool WaitForDecompression(pid_t child, int target, const std::string& shown,
                                        int64_t expected_kib) {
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
        TLOG(LOG_ERR, kModule, "decompression of %s ended by signal %d", shown.c_str(),
             end.signal());
      } else {
        TLOG(LOG_ERR, kModule, "failed to wait for the decompression of %s [%m]", shown.c_str());
      }
      return false;
    }
    Clock::time_point now = Clock::now();
    if (now >= next_report) {
      ReportDecompression(target, shown, expected_kib, &last_size);
      now = Clock::now();
      next_report = now + kProgressTick;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kWaitStep, next_report - now));
  }
}

// Writes "checksum.tarn" on the volume beside the archive open at archive
// (its name there, shown in log lines): the line describes the bytes of that
// open file, whatever is at its name by then.
[[nodiscard]] bool WriteArchiveChecksum(int volume, int archive, const char* name,
                                        const std::string& shown) {
  struct stat st;
  if (archive < 0 || fstat(archive, &st) != 0 || !S_ISREG(st.st_mode)) {
    TLOG(LOG_ERR, kModule, "%s not exists!", shown.c_str());
    return false;
  }
  // cksum reads the open file; the line names it by its bare name.
  const std::string reach = OpenFilePath(archive);
  PipePtr cksum(proc_popenl(kCksumProgram, "r", "-o", "3", reach.c_str(), nullptr));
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
  const size_t first = cksum_line.find(' ');
  const size_t second = first == std::string::npos ? first : cksum_line.find(' ', first + 1);
  if (second == std::string::npos || !cksum_end.succeeded()) {
    TLOG(LOG_ERR, kModule, "cksum of %s failed", shown.c_str());
    return false;
  }
  cksum_line = cksum_line.substr(0, second + 1) + name;

  long offset = -1;
  long sum = 0;
  long size = 0;
  if (CksumSampleOpen(archive, &offset, &sum, &size) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to calculate checksum of %s", shown.c_str());
    return false;
  }

  std::string volume_shown = shown.substr(0, shown.rfind('/'));
  UniqueFd checksum_fd = CreateStagedFile(volume, kChecksumFile, volume_shown.c_str());
  const std::string checksum_path = volume_shown + "/" + kChecksumFile;
  if (!checksum_fd.valid()) {
    TLOG(LOG_ERR, kModule, "Failed to open file %s", checksum_path.c_str());
    return false;
  }
  std::string line = CksumFileLine(cksum_line, offset + size, sum) + "\n";
  // The line as the fixed-size line buffer of the format holds it.
  line.resize(std::min(line.size(), kNameBufferSize - 1));
  // A checksum file that is not wholly on the disk (a full volume, say)
  // describes nothing: the staging has failed.
  if (write(checksum_fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    TLOG(LOG_ERR, kModule, "writing unequal bytes to file");
    return false;
  }
  if (fsync(checksum_fd.get()) != 0 || close(checksum_fd.release()) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to write file %s [%m]", checksum_path.c_str());
    return false;
  }
  TLOG(LOG_ERR, kModule, "checksum of %s is written", shown.c_str());
  return true;
}

// xz reads the archive the run opened and writes into the file the run
// made: no name is opened again by anyone but this run.
[[nodiscard]] bool DecompressArchive(int source, int target, const std::string& source_shown,
                                     const std::string& target_shown, int64_t expected_kib) {
  TLOG(LOG_ERR, kModule, "Decompress %s to %s", kSystemArchive, kDecompressedArchive);
  const std::string command =
      "/usr/bin/xz -cd " + shell_quote(source_shown) + " > " + shell_quote(target_shown);
  pid_t child = proc_fork_close_io();
  if (child < 0) {
    char record[64];
    TLOG(LOG_ERR, kModule, "TLIBCProcFork fail%s", error_suffix(record, sizeof record));
    return false;
  }
  if (child == 0) {
    if (dup2(source, STDIN_FILENO) == STDIN_FILENO &&
        dup2(target, STDOUT_FILENO) == STDOUT_FILENO && lseek(STDIN_FILENO, 0, SEEK_SET) == 0) {
      execl(kXzProgram, kXzProgram, "-cd", static_cast<char*>(nullptr));
    }
    TLOG(LOG_ERR, kModule, "UPDTExecute(%s) fail.", command.c_str());
    _exit(1);
  }
  const bool done = WaitForDecompression(child, target, target_shown, expected_kib);
  if (!done) {
    TLOG(LOG_ERR, kModule, "UPDTExecute(%s) fail.", command.c_str());
  }
  return done;
}

// Stages hda1.tgz below the volume, moved or decompressed, with its checksum
// file. False when any of that failed.
[[nodiscard]] bool StageSystemArchive(const RunContext& context, const UpdatePlace& place,
                                      int volume, const PatchInfo& info) {
  const UpdateDir& update_dir = place.dir();
  const char* volume_path = context.volume_path;
  const std::string source_shown = place.Shown(kSystemArchive);
  const char* name = nullptr;
  // The staged archive as this run wrote or moved it: the checksum
  // describes those bytes, whatever is at the name by then.
  UniqueFd archive;
  UniqueFd source = update_dir.OpenRegular(kSystemArchive);
  constexpr int kFailed = ExitValue(UpdtResult::kStageFailed);
  if (!source.valid()) {
    const int error = errno;
    TLOG(LOG_ERR, kModule, "Failed to open %s [%m]", source_shown.c_str());
    UPDTNoteFailure(kFailed, "the system archive %s could not be opened: %s", source_shown.c_str(),
                    std::strerror(error));
    return false;
  }
  if (ShouldDecompress(context, info)) {
    name = kDecompressedArchive;
    const std::string target_shown = JoinPath(volume_path, name);
    UPDTTerminalDoing("decompressing %s to %s", kSystemArchive, target_shown.c_str());
    archive = CreateStagedFile(volume, name, volume_path);
    if (!archive.valid() || !DecompressArchive(source.get(), archive.get(), source_shown,
                                               target_shown, info.extractsize)) {
      UPDTNoteFailure(kFailed, "%s could not be decompressed to %s", source_shown.c_str(),
                      target_shown.c_str());
      return false;
    }
  } else {
    name = kMovedArchive;
    TLOG(LOG_ERR, kModule, "Move %s to %s", kSystemArchive, kMovedArchive);
    if (!MoveToVolume(update_dir, kSystemArchive, volume, name, volume_path)) {
      TLOG(LOG_ERR, kModule, "UPDTExecute(%s) fail.",
           MoveCommand(source_shown, JoinPath(volume_path, name)).c_str());
      UPDTNoteFailure(kFailed, "%s could not be moved to %s", source_shown.c_str(),
                      JoinPath(volume_path, name).c_str());
      return false;
    }
    // Renamed, the file opened before is the staged one; copied to another
    // file system, the copy is.
    archive = std::move(source);
    struct stat opened;
    struct stat staged;
    if (fstat(archive.get(), &opened) != 0 ||
        fstatat(volume, name, &staged, AT_SYMLINK_NOFOLLOW) != 0 ||
        opened.st_ino != staged.st_ino || opened.st_dev != staged.st_dev) {
      archive.reset(openat(volume, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
  }
  const std::string archive_shown = JoinPath(volume_path, name);
  if (!WriteArchiveChecksum(volume, archive.get(), name, archive_shown)) {
    TLOG(LOG_ERR, kModule, "Failed to write checksum of %s under %s", archive_shown.c_str(),
         volume_path);
    UPDTNoteFailure(kFailed, "the checksum file of %s could not be written under %s",
                    archive_shown.c_str(), volume_path);
    return false;
  }
  // The next boot relies on the staged archive: it must be on the disk, not
  // only in the page cache, before the update reports success.
  if (fsync(archive.get()) != 0 || fsync(volume) != 0) {
    const int error = errno;
    TLOG(LOG_ERR, kModule, "Failed to sync %s [%m]", archive_shown.c_str());
    UPDTNoteFailure(kFailed, "%s could not be written to the disk: %s", archive_shown.c_str(),
                    std::strerror(error));
    return false;
  }
  return true;
}

// Replaces the staged firmware tool with the update's, when the update's
// is executable.
void StageFirmwareTool(const UpdatePlace& place, int volume, const char* volume_path) {
  const UpdateDir& update_dir = place.dir();
  struct stat st;
  if (fstatat(update_dir.fd(), kFirmwareTool, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      faccessat(update_dir.fd(), kFirmwareTool, X_OK, AT_EACCESS) != 0) {
    return;
  }
  const std::string staged = JoinPath(volume_path, kFirmwareTool);
  if (!MoveToVolume(update_dir, kFirmwareTool, volume, kFirmwareTool, volume_path)) {
    TLOG(LOG_ERR, kModule, "%s fail.", MoveCommand(place.Shown(kFirmwareTool), staged).c_str());
  }
}

// Moves the payloads other than the system archive; each one's failure is
// only logged.
void StageOtherPayloads(const UpdatePlace& place, int volume, const char* volume_path) {
  const UpdateDir& update_dir = place.dir();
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
    if (!update_dir.Has(payload.source)) {
      continue;
    }
    if (!MoveToVolume(update_dir, payload.source, volume, payload.staged, volume_path)) {
      TLOG(LOG_ERR, kModule, "mv %s to %s/%s fail.", payload.source, volume_path, payload.staged);
    }
  }
  StageFirmwareTool(place, volume, volume_path);
}

}  // namespace

int UPDTStagePayloads(const RunContext& context, const UpdatePlace& place, const PatchInfo* info) {
  const UpdateDir& update_dir = place.dir();
  const char* volume_path = context.volume_path;
  UniqueFd volume = OpenVolume(volume_path);
  if (update_dir.Has(kSystemArchive) &&
      (info == nullptr || !volume.valid() ||
       !StageSystemArchive(context, place, volume.get(), *info))) {
    UPDTRemoveStagedFiles(context);
    TLOG(LOG_ERR, kModule, "Fail to move/extract hda1 and packages!!");
    return ExitValue(UpdtResult::kStageFailed);
  }
  UPDTTerminalDoing("moving the other payloads to %s", volume_path);
  (void)UPDTSetProgress(Phase::kPostActions, kProgressArchiveStaged);
  if (volume.valid()) {
    StageOtherPayloads(place, volume.get(), volume_path);
  }
  return 0;
}

int UPDTCheckStagingVolume(const RunContext& context, const UpdatePlace& place,
                           const PatchInfo& info, std::string* why, StagingRoom* staging) {
  const UpdateDir& update_dir = place.dir();
  const char* volume = context.volume_path;
  if (!update_dir.Has(kSystemArchive)) {
    return 0;
  }
  std::string problem;
  struct stat volume_st;
  struct statfs fs;
  UniqueFd volume_fd = OpenDirectoryNoFollow(volume);
  if (!volume_fd.valid()) {
    const int error = errno;
    problem = error == ENOENT  ? Printf("the staging volume %s does not exist", volume)
              : error == ELOOP ? Printf(
                                     "the staging volume %s is reached through a symbolic "
                                     "link",
                                     volume)
              : error == ENOTDIR ? Printf("the staging volume %s is not a directory", volume)
                                 : Printf("the staging volume %s cannot be examined: %s", volume,
                                          std::strerror(error));
  } else if (fstat(volume_fd.get(), &volume_st) != 0 || fstatfs(volume_fd.get(), &fs) != 0) {
    problem = Printf("the staging volume %s cannot be examined: %s", volume, std::strerror(errno));
  } else if ((fs.f_flags & ST_RDONLY) != 0) {
    problem = Printf("the staging volume %s is on a file system mounted read-only", volume);
  } else {
    // Whatever lies at a staged name is taken over when the staging comes;
    // only another file system mounted there cannot be, and that is known
    // now, before the flash is written.
    for (const StagedName& staged : kStagedNames) {
      struct stat st;
      if (fstatat(volume_fd.get(), staged.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          st.st_dev != volume_st.st_dev) {
        problem = Printf("%s/%s is another file system, which the staging cannot replace", volume,
                         staged.name);
        break;
      }
    }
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
    if (fstatat(update_dir.fd(), kSystemArchive, &archive, AT_SYMLINK_NOFOLLOW) == 0 &&
        archive.st_dev != volume_st.st_dev) {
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

int UPDTCheckBackupRoom(const UpdatePlace& place, uint64_t backup_bytes, const StagingRoom& staging,
                        std::string* why) {
  const UpdateDir& update_dir = place.dir();
  const char* dir = update_dir.path().c_str();
  struct stat dir_st;
  struct statfs fs;
  if (fstat(update_dir.fd(), &dir_st) != 0 || fstatfs(update_dir.fd(), &fs) != 0) {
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
  if (archive == nullptr || std::strrchr(archive, '/') == nullptr) {
    TLOG(LOG_ERR, kModule, "Failed to chdir [%m]");
    return false;
  }
  const char* slash = std::strrchr(archive, '/');
  const std::string directory(archive, slash == archive ? 1 : static_cast<size_t>(slash - archive));
  UniqueFd dir = OpenDirectoryNoFollow(directory);
  if (!dir.valid()) {
    TLOG(LOG_ERR, kModule, "Failed to chdir [%m]");
    return false;
  }
  UniqueFd file(openat(dir.get(), slash + 1, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return WriteArchiveChecksum(dir.get(), file.get(), slash + 1, archive);
}

void UPDTRemoveStagedFiles(const RunContext& context) {
  const char* volume_path = context.volume_path;
  UniqueFd volume = OpenDirectoryNoFollow(volume_path);
  if (!volume.valid()) {
    TLOG(LOG_ERR, kModule, "remove %s fail [%m]", volume_path);
    return;
  }
  for (const StagedName& staged : kStagedNames) {
    struct stat st;
    if (!staged.removed || fstatat(volume.get(), staged.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    // Moved aside first: nothing at the name is followed or descended into.
    if (!FreeStagedName(volume.get(), staged.name, volume_path)) {
      TLOG(LOG_ERR, kModule, "%s %s fail [%m]", S_ISDIR(st.st_mode) ? "remove" : "unlink",
           JoinPath(volume_path, staged.name).c_str());
    }
  }
}
