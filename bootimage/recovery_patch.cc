#include "bootimage/recovery_patch.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bootimage/common/checksum.h"
#include "bootimage/emmc/boot_patch.h"
#include "libtarn/error/log.h"
#include "libtarn/file/dir_ptr.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/platform_flags.h"
#include "libtarn/file/stdio_stream.h"
#include "libtarn/file/tmp_path.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/child.h"
#include "libtarn/proc/execute.h"
#include "libtarn/proc/proc.h"
#include "libtarn/proc/shell_quote.h"
#include "libtarn/volume/disk_path.h"
#include "run/result_codes.h"

namespace {

constexpr const char kModule[] = "recovery_patch";
constexpr const char kChecksumWorkFile[] = "/tmp/checksum.tarn.recover";
constexpr mode_t kChecksumFileMode = 0644;

// The package archives, the checksum file, the signature and the bootloader
// image are no system patch files.
constexpr const char* kExcludedNames[] = {
    kSystemArchive, kIndexDbPayload, kHdPackPayload, kChecksumFile, "Tarnwerk.sig", "RedBoot.msys",
};

bool IsExcluded(const char* name) {
  for (const char* excluded : kExcludedNames) {
    if (std::strcmp(name, excluded) == 0) {
      return true;
    }
  }
  return false;
}

// Free space of the system partition after the copies, for the log only.
bool TallySpace(const std::string& root, char (*names)[kPatchNameSlot], int count) {
  struct statfs fs;
  if (statfs(root.c_str(), &fs) != 0) {
    TLOG(LOG_ERR, kModule, "failed to statfs %s", root.c_str());
    TLOG(LOG_ERR, kModule, "not enough space for backup tarn image.");
    return false;
  }
  int64_t free_bytes = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (stat(names[i], &st) != 0) {
      TLOG(LOG_ERR, kModule, "can't stat file %s", names[i]);
      break;
    }
    free_bytes -= static_cast<int64_t>(st.st_blocks) * 512;
  }
  if (free_bytes < 0) {
    TLOG(LOG_ERR, kModule, "not enough space.");
  }
  return true;
}

bool ClearTarget(const std::string& target) {
  std::string command = "/bin/rm -rf " + shell_quote(target);
  ChildEnd end = proc_run_shell(command.c_str());
  if (!end.succeeded()) {
    TLOG(LOG_ERR, kModule, "fail to clear tarn boot folder (%s). WEXITSTATUS()=%d", target.c_str(),
         end.status_byte());
  }
  command = "/bin/mkdir -p -m 0755 " + shell_quote(target);
  errno = 0;
  end = proc_run_shell(command.c_str());
  if (!end.succeeded() && errno != EEXIST) {
    TLOG(LOG_ERR, kModule, "fail to create tarn boot folder (%s). WEXITSTATUS()=%d", target.c_str(),
         end.status_byte());
    TLOG(LOG_ERR, kModule, "fail to make tarn boot folder (%s).", target.c_str());
    return false;
  }
  return true;
}

// The update's checksum lines in the order of its file.
bool ReadChecksumLines(std::vector<std::string>* lines) {
  FilePtr file(std::fopen(kChecksumFile, "re"));
  if (!file) {
    return false;
  }
  LineReader reader(file.get());
  for (std::string_view line; reader.next(&line);) {
    lines->emplace_back(line);
  }
  return !reader.failed();
}

// Appends to the work file every checksum line whose PATH field is name,
// exactly; false when there is none or writing failed.
bool AppendChecksumLines(int work, const std::vector<std::string>& lines, const char* name) {
  bool found = false;
  for (const std::string& line : lines) {
    std::string_view path;
    if (!CksumLinePath(line, &path) || path != name) {
      continue;
    }
    std::string text = line.back() == '\n' ? line : line + '\n';
    if (write(work, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return false;
    }
    found = true;
  }
  return found;
}

bool CopyFiles(const std::string& target, char (*names)[kPatchNameSlot], int count) {
  // With nothing to copy, an old work file left in place would be copied as
  // this run's checksum file.
  if (TLIBCTmpPathRemove(kChecksumWorkFile) != 0) {
    TLOG(LOG_ERR, kModule, "fail to remove %s [%m]", kChecksumWorkFile);
    return false;
  }
  std::vector<std::string> lines;
  const bool have_lines = ReadChecksumLines(&lines);
  // Made after the first copy: with no file listed there is no work file,
  // and the copy of the checksum file fails. A new file of this run, so
  // that no one else can add lines to it.
  UniqueFd work;
  for (int i = 0; i < count; ++i) {
    const char* name = names[i];
    // "--": a name from the update is never read as an option.
    if (proc_execl("/bin/cp", PROC_EXEC_DETACHED, "-f", "--", name, target.c_str(), nullptr) != 0) {
      TLOG(LOG_ERR, kModule, "fail to backup image files. file(%s), to path(%s)", name,
           target.c_str());
      TLOG(LOG_ERR, kModule, "fail to back up image to %s", target.c_str());
      return false;
    }
    if (i == 0) {
      work.reset(TLIBCTmpFileCreate(kChecksumWorkFile, O_WRONLY, 0600));
      if (!work.valid()) {
        TLOG(LOG_ERR, kModule, "fail to create %s [%m]", kChecksumWorkFile);
        TLOG(LOG_ERR, kModule, "fail to back up image to %s", target.c_str());
        return false;
      }
    }
    // Lines are chosen by their path, never by a pattern made of the name.
    if (!have_lines || !AppendChecksumLines(work.get(), lines, name)) {
      TLOG(LOG_ERR, kModule, "failed to get checksum, file(%s), Error[%d]", name,
           have_lines ? 1 : 2);
      TLOG(LOG_ERR, kModule, "fail to back up image to %s", target.c_str());
      return false;
    }
  }
  // "cp -a" keeps the mode: the copy gets the mode it always had.
  std::string checksum = target + "/" + kChecksumFile;
  if ((work.valid() && fchmod(work.get(), kChecksumFileMode) != 0) ||
      proc_execl("/bin/cp", PROC_EXEC_DETACHED, "-af", kChecksumWorkFile, checksum.c_str(),
                 nullptr) != 0) {
    TLOG(LOG_ERR, kModule, "failed to update recover patch checksum");
    TLOG(LOG_ERR, kModule, "fail to back up image to %s", target.c_str());
    return false;
  }
  return true;
}

void RemoveTree(const std::string& path) {
  if (proc_execl("/bin/rm", PROC_EXEC_DETACHED, "-rf", "--", path.c_str(), nullptr) != 0) {
    TLOG(LOG_ERR, kModule, "fail to remove %s", path.c_str());
  }
}

// Puts the complete patch built at building in place of target in one
// step; what was at target ends at building, for the caller to remove.
bool SwapIn(const std::string& building, const std::string& target) {
  if (renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    RemoveTree(building);
    return true;
  }
  const int exchange_error = errno;
  if (exchange_error == ENOENT &&
      renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // A file system without the exchange: the old patch goes aside first and
  // comes back when the new one cannot take its place.
  const std::string old = target + ".old";
  RemoveTree(old);
  if (exchange_error == EINVAL && rename(target.c_str(), old.c_str()) == 0) {
    if (rename(building.c_str(), target.c_str()) == 0) {
      RemoveTree(old);
      return true;
    }
    (void)rename(old.c_str(), target.c_str());  // the old patch back; the failure is logged below
  }
  TLOG(LOG_ERR, kModule, "fail to put %s in place of %s [%m]", building.c_str(), target.c_str());
  return false;
}

bool CreateOnMountedRoot() {
  char names[kRecoveryPatchNames][kPatchNameSlot];
  int count = 0;
  if (system_patch_file_get(".", names, sizeof names, &count) != 0) {
    TLOG(LOG_ERR, kModule, "fail to get system patch file names");
    return false;
  }
  char device[32];
  if (disk_sys_device_path_get(device, sizeof device) != 0 || UPDTMountRootPartition(device) != 0) {
    TLOG(LOG_ERR, kModule, "fail to mount root partition at %s", kRootMount);
    return false;
  }
  // Built beside the patch in place and swapped in only when complete, its
  // checksum file included: a failure (a full /tmp, a full partition)
  // leaves the old patch whole.
  const std::string target = std::string(kRootMount) + kRecoveryPatchDir;
  const std::string building = target + ".new";
  if (!TallySpace(kRootMount, names, count) || !ClearTarget(building) ||
      !CopyFiles(building, names, count) || !SwapIn(building, target)) {
    RemoveTree(building);
    return false;
  }
  TLOG(LOG_ERR, kModule, "successfully backup image for System Migration in path (%s).",
       target.c_str());
  return true;
}

}  // namespace

int system_patch_file_get(const char* directory, char (*slots)[kPatchNameSlot], size_t capacity,
                          int* count) {
  if (directory == nullptr || slots == nullptr || count == nullptr || capacity == 0) {
    TLOG(LOG_ERR, kModule, "parameter cannot be NULL");
    return -1;
  }
  DirPtr dir(opendir(directory));
  if (!dir) {
    TLOG(LOG_ERR, kModule, "failed to open %s directory", directory);
    return -5;
  }
  *count = 0;
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_type != DT_REG || IsExcluded(entry->d_name)) {
      continue;
    }
    if (std::strlen(entry->d_name) >= kPatchNameSlot) {
      TLOG(LOG_ERR, kModule, "skip %s: name too long", entry->d_name);
      continue;
    }
    if (static_cast<size_t>(*count) * kPatchNameSlot >= capacity) {
      TLOG(LOG_ERR, kModule, "not enough space for rgszPathInfo[][]");
      return -7;
    }
    std::memcpy(slots[*count], entry->d_name, std::strlen(entry->d_name) + 1);
    ++*count;
  }
  return 0;
}

int TARNBootCreateRecoveryPatch() {
  bool created = CreateOnMountedRoot();
  (void)UPDTUmount(kRootMount);  // the result stands either way
  if (created) {
    return 0;
  }
  if (TLIBCConfSupportDualHead() == 1) {
    TLOG(LOG_ERR, kModule, "Failed to backup image");
    return ExitValue(UpdtResult::kRecoveryPatch);
  }
  return 0;
}

int TARNBootCheckRecoveryPatch(const char* root) {
  char path[64];
  std::snprintf(path, sizeof path, "%s%s", root, kRecoveryPatchDir);
  if (TARNBootVerifyPatch(path) != 0) {
    TLOG(LOG_ERR, kModule, "fail to verify recover patch at %s", path);
    return -1;
  }
  return 0;
}
