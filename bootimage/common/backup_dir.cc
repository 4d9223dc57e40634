/*
 * Keeps copies of files in a directory that root owns, with a record of each copy's hash, size and
 * name, so a copy can be checked before it is used. Paths are resolved from "/" one component at a
 * time with O_NOFOLLOW; for a fresh directory, whatever sits at the name is moved aside and
 * removed, then a 0700 directory is made and checked. Copy streams a source into a new file while
 * hashing it with libsodium's generic hash and keeps an Entry in made_, and WriteRecord then
 * writes made_ to the record file once. A kept directory is opened with OpenKept and its copies
 * are checked against the record by RecordMatches or OpenCopy; Remove empties the directory and
 * removes it only while its name still leads to it.
 */
#include "bootimage/common/backup_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "libtarn/error/log.h"
#include "libtarn/file/dir_ptr.h"
#include "libtarn/file/move_aside.h"

namespace {

constexpr const char kModule[] = "backup_dir";
// Names reserved in the directory: the record file, and a mark that no copy may take and that the
// listing check passes over.
constexpr const char kRecordName[] = "record";
constexpr const char kMarkName[] = "begun";
// O_NOFOLLOW with O_DIRECTORY makes each open fail on a symbolic link or non-directory, and
// O_RDONLY is enough for openat, fstat and listing.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
// The hex text of a hash is twice this long, which ReadRecord uses to place the first field.
constexpr size_t kHashBytes = crypto_generichash_BYTES;
// Someone may plant the name again between the rename and the mkdir.
constexpr int kAttempts = 3;
// A tree renamed aside is removed only this deep; the rest is left there.
constexpr int kRemoveDepth = 64;
// The largest record read, 64 KiB.
constexpr size_t kRecordLimit = 1 << 16;

// Root's directory that neither group nor others can write: mode 0775 fails on S_IWGRP, 0755
// passes.
bool RootsOwnDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A single link, so the file is not reachable under another name as well.
bool RootsOwnFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

// The directory holding path's last component, reached from "/" without a
// symbolic link; *name gets that component.
UniqueFd OpenParent(const std::string& path, std::string* name) {
  // Empty and "." parts are dropped, so "/a//./b/" gives parts a and b: the parent /a and the name
  // b.
  std::vector<std::string> parts;
  for (std::string_view rest(path); !rest.empty();) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  // Relative paths, "/" alone with no part, and any ".." are refused with EINVAL.
  if (path.empty() || path[0] != '/' || parts.empty() ||
      std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd dir(open("/", kDirectoryFlags));
  // Stops at the first component that is missing, a link or not a directory, leaving dir invalid
  // with openat's errno.
  for (size_t i = 0; dir.valid() && i + 1 < parts.size(); ++i) {
    dir.reset(openat(dir.get(), parts[i].c_str(), kDirectoryFlags));
  }
  if (dir.valid()) {
    *name = parts.back();
  }
  return dir;
}

// Removes name under parent and everything below it, returning true once it is gone, also when it
// was gone already. A directory on a device other than device, or reached at depth 0, is not
// entered and counts as a failure.
bool RemoveTreeAt(int parent, const char* name, dev_t device, int depth) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (!S_ISDIR(st.st_mode)) {
    return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  }
  if (st.st_dev != device || depth == 0) {
    return false;
  }
  UniqueFd dir(openat(parent, name, kDirectoryFlags));
  if (!dir.valid()) {
    return false;
  }
  DirPtr stream(fdopendir(dir.get()));
  if (!stream) {
    return false;
  }
  (void)dir.release();  // the stream owns it now
  // Names are gathered first so removing entries does not disturb the readdir that lists them.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(stream.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  bool removed = true;
  for (const std::string& entry : names) {
    // The call comes before && so a failure in one entry still lets the rest be removed.
    removed = RemoveTreeAt(dirfd(stream.get()), entry.c_str(), device, depth - 1) && removed;
  }
  return removed && unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// Frees name of parent at once; a tree another account left there may be
// too large or keep changing, so a rest that stays is only logged.
bool ClearName(int parent, const std::string& name, const std::string& path) {
  std::string aside;
  // MoveAside frees the name at once by renaming what is there; ENOENT means nothing was there and
  // the name is free already.
  if (!MoveAside(parent, name, &aside)) {
    return errno == ENOENT;
  }
  // The name is free either way, so a rest that stays is only logged and true is returned.
  if (!RemoveMovedAside(parent, aside)) {
    TLOG(LOG_ERR, kModule, "left what was at %s beside it as %s", path.c_str(), aside.c_str());
  }
  return true;
}

bool IsEmpty(int dir) {
  // A new descriptor of the directory, since fdopendir takes over the one it gets and closes it
  // with the stream, which must not be the caller's.
  UniqueFd listing(openat(dir, ".", kDirectoryFlags));
  DirPtr stream(listing.valid() ? fdopendir(listing.get()) : nullptr);
  if (!stream) {
    return false;
  }
  (void)listing.release();  // the stream owns it now
  while (const dirent* entry = readdir(stream.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      return false;
    }
  }
  return true;
}

// High nibble first: byte 0xA3 gives "a3".
std::string Hex(const unsigned char* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

// Hash and size of everything readable from fd, from where it stands.
bool HashFile(int fd, std::string* hash, uint64_t* size) {
  // Reads on to the end without rewinding; a read error or a failing sodium_init gives false and
  // leaves the outputs as they were.
  if (sodium_init() < 0) {
    return false;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kHashBytes);
  unsigned char buffer[65536];
  uint64_t total = 0;
  ssize_t count = 0;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) {
    crypto_generichash_update(&state, buffer, static_cast<size_t>(count));
    total += static_cast<uint64_t>(count);
  }
  unsigned char digest[kHashBytes];
  if (count < 0 || crypto_generichash_final(&state, digest, sizeof digest) != 0) {
    return false;
  }
  *hash = Hex(digest, sizeof digest);
  *size = total;
  return true;
}

// Writes again after a short write; a result of 0 or an error ends with false, so the loop cannot
// spin.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written <= 0) {
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Fills buffer from fd as far as it goes: a full chunk unless at the end.
ssize_t ReadChunk(int fd, unsigned char* buffer, size_t size) {
  // Returns -1 on a read error even after some bytes came in; otherwise the count read, below size
  // only at the end of the file.
  size_t done = 0;
  while (done < size) {
    ssize_t count = read(fd, buffer + done, size - done);
    if (count < 0) {
      return -1;
    }
    if (count == 0) {
      break;
    }
    done += static_cast<size_t>(count);
  }
  return static_cast<ssize_t>(done);
}

// A copy's name as the record keeps it: one line, one plain file name, not
// the record's or the mark's.
bool PlainName(const std::string& name) {
  // A slash would lead out of the directory and a newline would split a record line; the reserved
  // names would clash with the record and the mark.
  return !name.empty() && name != "." && name != ".." && name != kRecordName && name != kMarkName &&
         name.find_first_of("/\n") == std::string::npos;
}

// A second descriptor of the directory parent, for a BackupDir to own.
UniqueFd HoldParent(int parent) {
  // F_DUPFD_CLOEXEC gives the BackupDir its own descriptor that outlives the caller's; a negative
  // parent gives an invalid one.
  return UniqueFd(parent >= 0 ? fcntl(parent, F_DUPFD_CLOEXEC, 0) : -1);
}

}  // namespace

// Fails with OpenParent's errno when the parent cannot be reached.
bool BackupDir::TakeFresh(const std::string& path, BackupDir* out) {
  std::string name;
  UniqueFd parent = OpenParent(path, &name);
  return parent.valid() && TakeFreshAt(parent.get(), name, path, out);
}

bool BackupDir::OpenKept(const std::string& path, BackupDir* out) {
  std::string name;
  UniqueFd parent = OpenParent(path, &name);
  return parent.valid() && OpenKeptAt(parent.get(), name, path, out);
}

int BackupDir::RemovePath(const std::string& path) {
  std::string name;
  UniqueFd parent = OpenParent(path, &name);
  if (!parent.valid()) {
    // Nothing can lie at a path whose parent is missing.
    return errno == ENOENT ? 0 : -1;
  }
  return RemoveAt(parent.get(), name, path);
}

// Up to kAttempts rounds of clearing the name and making the directory: EEXIST means the name was
// taken again after clearing, and a directory that fails the checks is moved aside in the next
// round. After the last round errno is EPERM; out is set only on success.
bool BackupDir::TakeFreshAt(int parent, const std::string& name, const std::string& path,
                            BackupDir* out) {
  BackupDir taken;
  taken.parent_ = HoldParent(parent);
  taken.name_ = name;
  if (!taken.parent_.valid()) {
    return false;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!ClearName(taken.parent_.get(), taken.name_, path)) {
      return false;
    }
    if (mkdirat(taken.parent_.get(), taken.name_.c_str(), kDirectoryMode) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      return false;
    }
    taken.dir_.reset(openat(taken.parent_.get(), taken.name_.c_str(), kDirectoryFlags));
    struct stat st;
    // The mode asked for, whatever the umask; and the directory just made,
    // not one someone swapped in meanwhile.
    if (taken.dir_.valid() && fchmod(taken.dir_.get(), kDirectoryMode) == 0 &&
        fstat(taken.dir_.get(), &st) == 0 && RootsOwnDirectory(st) &&
        (st.st_mode & 07777) == kDirectoryMode && IsEmpty(taken.dir_.get())) {
      // Device and inode are kept so Remove can tell whether the name still leads to this
      // directory.
      taken.path_ = path;
      taken.device_ = st.st_dev;
      taken.inode_ = st.st_ino;
      *out = std::move(taken);
      return true;
    }
  }
  errno = EPERM;
  return false;
}

// Opens a directory that exists already: it must be root's and not writable by group or others,
// but its contents are not checked here, and made_ starts empty.
bool BackupDir::OpenKeptAt(int parent, const std::string& name, const std::string& path,
                           BackupDir* out) {
  BackupDir kept;
  kept.parent_ = HoldParent(parent);
  kept.name_ = name;
  if (!kept.parent_.valid()) {
    return false;
  }
  kept.dir_.reset(openat(kept.parent_.get(), kept.name_.c_str(), kDirectoryFlags));
  struct stat st;
  if (!kept.dir_.valid() || fstat(kept.dir_.get(), &st) != 0 || !RootsOwnDirectory(st)) {
    return false;
  }
  kept.path_ = path;
  kept.device_ = st.st_dev;
  kept.inode_ = st.st_ino;
  *out = std::move(kept);
  return true;
}

// 0 once the name is free, also when nothing was there; -1 otherwise.
int BackupDir::RemoveAt(int parent, const std::string& name, const std::string& path) {
  return ClearName(parent, name, path) ? 0 : -1;
}

// Creates name with O_EXCL, so an existing file is never overwritten, and copies source from its
// current offset to its end in chunks of chunk bytes. On a failed read or write the partial file
// is unlinked and errno restored after logging; made_ gets the entry only when the whole source
// was copied.
bool BackupDir::Copy(int source, const std::string& name, size_t chunk) {
  if (!PlainName(name)) {
    TLOG(LOG_ERR, kModule, "no copy can be named [%s]", name.c_str());
    return false;
  }
  UniqueFd target(openat(dir_.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  // fchmod sets 0600 whatever the umask left.
  if (!target.valid() || fchmod(target.get(), kFileMode) != 0 || sodium_init() < 0) {
    const int error = errno;
    TLOG(LOG_ERR, kModule, "fail to create %s/%s [%m]", path_.c_str(), name.c_str());
    errno = error;  // the caller tells the cause
    return false;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kHashBytes);
  std::vector<unsigned char> buffer(chunk);
  uint64_t total = 0;
  ssize_t count = 0;
  while ((count = ReadChunk(source, buffer.data(), buffer.size())) > 0) {
    crypto_generichash_update(&state, buffer.data(), static_cast<size_t>(count));
    if (!WriteAll(target.get(), reinterpret_cast<const char*>(buffer.data()),
                  static_cast<size_t>(count))) {
      const int error = errno;
      TLOG(LOG_ERR, kModule, "fail to write %s/%s [%m]", path_.c_str(), name.c_str());
      (void)unlinkat(dir_.get(), name.c_str(), 0);
      errno = error;
      return false;
    }
    total += static_cast<uint64_t>(count);
  }
  unsigned char digest[kHashBytes];
  if (count < 0 || crypto_generichash_final(&state, digest, sizeof digest) != 0) {
    const int error = errno;
    TLOG(LOG_ERR, kModule, "fail to read the source of %s/%s [%m]", path_.c_str(), name.c_str());
    (void)unlinkat(dir_.get(), name.c_str(), 0);
    errno = error;
    return false;
  }
  made_.push_back(Entry{name, total, Hex(digest, sizeof digest)});
  return true;
}

// One line per copy in Copy's order: hex hash, space, decimal size, space, name, such as the hash
// followed by " 5000 zImage". O_EXCL lets the record be written only once per directory, and fsync
// puts it on disk before true is returned.
bool BackupDir::WriteRecord() const {
  std::string text;
  for (const Entry& entry : made_) {
    text += entry.hash + " " + std::to_string(entry.size) + " " + entry.name + "\n";
  }
  UniqueFd fd(openat(dir_.get(), kRecordName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kFileMode));
  if (!fd.valid() || fchmod(fd.get(), kFileMode) != 0 ||
      !WriteAll(fd.get(), text.data(), text.size()) || fsync(fd.get()) != 0) {
    TLOG(LOG_ERR, kModule, "fail to write the record of %s [%m]", path_.c_str());
    return false;
  }
  return true;
}

// Parses the record into entries only when all of it is well formed; any bad line rejects the
// whole record and leaves entries as they were. The record must be root's regular file with one
// link and at most 64 KiB, read in full.
bool BackupDir::ReadRecord(std::vector<Entry>* entries) const {
  // O_NONBLOCK keeps the open from waiting if a fifo sits under the record's name; fstat then
  // rejects it.
  UniqueFd fd(openat(dir_.get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !RootsOwnFile(st) ||
      static_cast<size_t>(st.st_size) > kRecordLimit) {
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (ReadChunk(fd.get(), reinterpret_cast<unsigned char*>(text.data()), text.size()) !=
      static_cast<ssize_t>(text.size())) {
    return false;
  }
  std::vector<Entry> read;
  std::string_view rest(text);
  while (!rest.empty()) {
    // A last line without its newline rejects the record, so a record cut short mid-line is not
    // taken as complete.
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      return false;
    }
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // The first space must come right after the hash, two text characters per hash byte, and a
    // second space must follow.
    if (second == std::string_view::npos || first != 2 * kHashBytes) {
      return false;
    }
    Entry entry;
    entry.hash = line.substr(0, first);
    std::string_view size = line.substr(first + 1, second - first - 1);
    auto [end_of_size, error] = std::from_chars(size.data(), size.data() + size.size(), entry.size);
    entry.name = line.substr(second + 1);
    // The size must be a whole decimal with nothing after it, the name a plain one, and no name
    // may appear twice.
    if (error != std::errc() || end_of_size != size.data() + size.size() ||
        !PlainName(entry.name) || std::any_of(read.begin(), read.end(), [&](const Entry& other) {
          return other.name == entry.name;
        })) {
      return false;
    }
    read.push_back(std::move(entry));
  }
  *entries = std::move(read);
  return true;
}

// Compares the file size before hashing, so a copy of the wrong size is never read, then compares
// the hashed size and hash, which also catches a change after fstat. Rewinds to 0 so the caller
// reads from the start; opened is set only on a full match.
bool BackupDir::CopyMatches(const Entry& entry, UniqueFd* opened) const {
  UniqueFd fd(
      openat(dir_.get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  std::string hash;
  uint64_t size = 0;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !RootsOwnFile(st) ||
      static_cast<uint64_t>(st.st_size) != entry.size || !HashFile(fd.get(), &hash, &size) ||
      size != entry.size || hash != entry.hash || lseek(fd.get(), 0, SEEK_SET) != 0) {
    return false;
  }
  *opened = std::move(fd);
  return true;
}

// The record's bytes hashed and turned to hex, or an empty string when the record is missing, not
// root's or too large; pread reads from offset 0 without moving a file offset.
std::string BackupDir::RecordHash() const {
  UniqueFd fd(valid()
                  ? openat(dir_.get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                  : -1);
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !RootsOwnFile(st) ||
      st.st_size > static_cast<off_t>(kRecordLimit)) {
    return {};
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (pread(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return {};
  }
  unsigned char hash[kHashBytes];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  char hex[2 * kHashBytes + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return hex;
}

// True only when every listed copy matches and the directory holds nothing else but the record and
// the mark.
bool BackupDir::RecordMatches() const {
  std::vector<Entry> entries;
  if (!valid() || !ReadRecord(&entries)) {
    TLOG(LOG_ERR, kModule, "the copies in %s have no record of root's", path_.c_str());
    return false;
  }
  for (const Entry& entry : entries) {
    UniqueFd opened;
    if (!CopyMatches(entry, &opened)) {
      TLOG(LOG_ERR, kModule, "the copy %s/%s does not match its record", path_.c_str(),
           entry.name.c_str());
      return false;
    }
  }
  UniqueFd listing(openat(dir_.get(), ".", kDirectoryFlags));
  DirPtr stream(listing.valid() ? fdopendir(listing.get()) : nullptr);
  if (!stream) {
    return false;
  }
  (void)listing.release();  // the stream owns it now
  while (const dirent* found = readdir(stream.get())) {
    const std::string name = found->d_name;
    if (name == "." || name == ".." || name == kRecordName || name == kMarkName) {
      continue;
    }
    if (std::none_of(entries.begin(), entries.end(),
                     [&](const Entry& entry) { return entry.name == name; })) {
      TLOG(LOG_ERR, kModule, "%s/%s is in no record", path_.c_str(), name.c_str());
      return false;
    }
  }
  return true;
}

// Only asks whether the record names the copy; the copy itself is not checked.
bool BackupDir::Lists(const std::string& name) const {
  std::vector<Entry> entries;
  return valid() && ReadRecord(&entries) &&
         std::any_of(entries.begin(), entries.end(),
                     [&](const Entry& entry) { return entry.name == name; });
}

// A descriptor at offset 0 of a copy that the record lists and that matches it; any other case is
// logged and gives an invalid descriptor.
UniqueFd BackupDir::OpenCopy(const std::string& name) const {
  std::vector<Entry> entries;
  UniqueFd opened;
  if (valid() && ReadRecord(&entries)) {
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const Entry& e) { return e.name == name; });
    if (entry != entries.end() && CopyMatches(*entry, &opened)) {
      return opened;
    }
  }
  TLOG(LOG_ERR, kModule, "the copy %s/%s does not match its record: it is not used", path_.c_str(),
       name.c_str());
  return UniqueFd();
}

// Succeeds without doing anything when valid() is false. On any failure the object is kept as it
// was, so Remove can be tried again.
bool BackupDir::Remove() {
  if (!valid()) {
    return true;
  }
  // The contents go through the directory's own descriptor; the directory
  // itself only while its name still leads to it.
  std::vector<std::string> names;
  UniqueFd listing(openat(dir_.get(), ".", kDirectoryFlags));
  DirPtr stream(listing.valid() ? fdopendir(listing.get()) : nullptr);
  bool emptied = static_cast<bool>(stream);
  if (stream) {
    (void)listing.release();  // the stream owns it now
    while (const dirent* entry = readdir(stream.get())) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
  }
  for (const std::string& name : names) {
    // device_ keeps the removal from entering a mount below the directory, and kRemoveDepth bounds
    // the recursion.
    emptied = RemoveTreeAt(dir_.get(), name.c_str(), device_, kRemoveDepth) && emptied;
  }
  struct stat at_name;
  // The name must still lead to the same device and inode; a directory put there in its place is
  // left alone.
  const bool same = fstatat(parent_.get(), name_.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
                    at_name.st_dev == device_ && at_name.st_ino == inode_;
  if (!emptied || !same || unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) != 0) {
    TLOG(LOG_ERR, kModule, "fail to remove %s [%m]", path_.c_str());
    return false;
  }
  // Only once the directory is gone are its descriptor and the list of copies dropped.
  dir_.reset();
  made_.clear();
  return true;
}
