#include "bootimage/stage_mark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "libtarn/error/log.h"
#include "libtarn/file/dir_ptr.h"
#include "libtarn/file/open_dir.h"
#include "libtarn/file/unique_fd.h"

namespace {

constexpr const char kModule[] = "stage_mark";
constexpr const char kMarkName[] = "begun";
constexpr const char kRecordParent[] = "/var/lib";
constexpr const char kRecordDir[] = "/var/lib/updater";
constexpr const char kRecordName[] = "pending-run";
constexpr const char kRecordNew[] = "pending-run.new";
constexpr size_t kRecordLimit = 4096;

using Fields = std::map<std::string, std::string>;

const char* MediumKey(StageMedium medium) {
  return medium == StageMedium::kFlash ? "flash" : "boot";
}

// This process's run: made at its first use, or taken over from the
// pending run it goes on with.
std::string& RunId() {
  static std::string id;
  if (id.empty()) {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[2 * sizeof bytes + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    id = hex;
  }
  return id;
}

// A power cut must never leave the mark without the copies it speaks of.
bool SyncFiles(const BackupDir& dir) {
  UniqueFd listing(openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  DirPtr entries(listing.valid() ? fdopendir(listing.get()) : nullptr);
  if (!entries) {
    return false;
  }
  (void)listing.release();  // the stream owns it now
  while (const struct dirent* entry = readdir(entries.get())) {
    UniqueFd fd(openat(dir.fd(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && fsync(fd.get()) != 0) {
      return false;
    }
  }
  return true;
}

bool RootsOwn(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directory of the pending run's record: root's own, made when missing
// (made only when make is set).
UniqueFd RecordDir(bool make) {
  UniqueFd dir = OpenDirectoryNoFollow(kRecordDir);
  if (!dir.valid() && errno == ENOENT && make) {
    // Its parent as a system without one would have it.
    if ((mkdir(kRecordParent, 0755) != 0 && errno != EEXIST) ||
        (mkdir(kRecordDir, 0700) != 0 && errno != EEXIST)) {
      return UniqueFd();
    }
    dir = OpenDirectoryNoFollow(kRecordDir);
  }
  struct stat st;
  if (!dir.valid() || fstat(dir.get(), &st) != 0 || !RootsOwn(st)) {
    return UniqueFd();
  }
  return dir;
}

// Reads "key=value" lines of a root's regular file with one name, bounded.
bool ReadFields(int dir, const char* name, Fields* fields) {
  UniqueFd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !RootsOwn(st) ||
      st.st_nlink != 1 || st.st_size > static_cast<off_t>(kRecordLimit)) {
    return false;
  }
  char text[kRecordLimit + 1];
  ssize_t got = pread(fd.get(), text, kRecordLimit, 0);
  if (got < 0) {
    return false;
  }
  std::string_view rest(text, static_cast<size_t>(got));
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      (*fields)[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    }
  }
  return true;
}

// Replaces the pending run's record with fields, synced before it counts.
bool WriteRecord(int dir, const Fields& fields) {
  std::string text;
  for (const auto& [key, value] : fields) {
    text += key + "=" + value + "\n";
  }
  if (unlinkat(dir, kRecordNew, 0) != 0 && errno != ENOENT) {
    return false;
  }
  UniqueFd fd(openat(dir, kRecordNew, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fd.valid() && fchmod(fd.get(), 0600) == 0 &&
         write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
         fsync(fd.get()) == 0 && renameat(dir, kRecordNew, dir, kRecordName) == 0 &&
         fsync(dir) == 0;
}

// What a mark or record line says of the update: no newline can split it.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n') {
      c = ' ';
    }
  }
  return text;
}

}  // namespace

bool StageMarked(const BackupDir& dir) {
  struct stat st;
  return dir.valid() && fstatat(dir.fd(), kMarkName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

int MarkStage(const BackupDir& dir, StageMedium medium, const std::string& update) {
  if (!dir.valid() || !SyncFiles(dir)) {
    TLOG(LOG_ERR, kModule, "fail to sync the copies in %s: %s", dir.path().c_str(),
         std::strerror(errno));
    return -1;
  }
  // The record first: a mark never names a run the record does not know.
  UniqueFd record_dir = RecordDir(true);
  Fields fields;
  if (record_dir.valid() &&
      (!ReadFields(record_dir.get(), kRecordName, &fields) || fields["run"] != RunId())) {
    fields.clear();
  }
  fields["run"] = RunId();
  fields["update"] = OneLine(update);
  fields[MediumKey(medium)] = dir.RecordHash();
  if (!record_dir.valid() || !WriteRecord(record_dir.get(), fields)) {
    TLOG(LOG_ERR, kModule, "fail to write the pending run's record in %s: %s", kRecordDir,
         std::strerror(errno));
    return -1;
  }
  const std::string mark = "run=" + RunId() + "\n";
  UniqueFd fd(
      openat(dir.fd(), kMarkName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || fchmod(fd.get(), 0600) != 0 ||
      write(fd.get(), mark.data(), mark.size()) != static_cast<ssize_t>(mark.size()) ||
      fsync(fd.get()) != 0 || fsync(dir.fd()) != 0) {
    TLOG(LOG_ERR, kModule, "fail to mark %s/%s: %s", dir.path().c_str(), kMarkName,
         std::strerror(errno));
    return -1;
  }
  return 0;
}

bool StageOfPendingRun(const BackupDir& dir, StageMedium medium, const std::string& update) {
  if (!StageMarked(dir)) {
    return false;
  }
  Fields mark;
  Fields record;
  UniqueFd record_dir = RecordDir(false);
  const bool read = ReadFields(dir.fd(), kMarkName, &mark) && record_dir.valid() &&
                    ReadFields(record_dir.get(), kRecordName, &record);
  const std::string hash = dir.RecordHash();
  if (!read || mark["run"].empty() || mark["run"] != record["run"] || hash.empty() ||
      record[MediumKey(medium)] != hash) {
    TLOG(LOG_ERR, kModule,
         "the marked copies in %s are not the pending run's for this update: not used",
         dir.path().c_str());
    return false;
  }
  // The copies hold the medium as it was before that run, whichever update
  // it was applying: this run goes on from them.
  if (record["update"] != OneLine(update)) {
    TLOG(LOG_ERR, kModule, "the pending run was applying %s; going on from its copies in %s",
         record["update"].c_str(), dir.path().c_str());
  }
  RunId() = mark["run"];
  return true;
}

void UnmarkStage(const BackupDir& dir) {
  if (dir.valid() && unlinkat(dir.fd(), kMarkName, 0) != 0 && errno != ENOENT) {
    TLOG(LOG_ERR, kModule, "fail to remove %s/%s: %s", dir.path().c_str(), kMarkName,
         std::strerror(errno));
  }
}

void ClearPendingRun() {
  UniqueFd record_dir = RecordDir(false);
  Fields record;
  if (record_dir.valid() && ReadFields(record_dir.get(), kRecordName, &record) &&
      record["run"] == RunId() && unlinkat(record_dir.get(), kRecordName, 0) != 0) {
    TLOG(LOG_ERR, kModule, "fail to clear the pending run's record in %s: %s", kRecordDir,
         std::strerror(errno));
  }
}
