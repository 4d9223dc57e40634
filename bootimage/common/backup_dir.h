// The directory that holds the backup copies of one boot medium ("b@ckup" of
// the update directory for the MTD flash, "tarnb@ckup" of the volume for the
// eMMC boot partition) and the record of those copies.
//
// Other accounts may be able to write where these directories lie (the top
// of a data volume, "/tmp" under a group update). A directory therefore
// counts only as root's own (owned by root, writable by neither group nor
// others) reached from "/" without a symbolic link, and this run uses it
// only through the descriptor it took: renaming the directory, or planting
// something at its name afterwards, changes nothing the run reads or writes.
//
// Beside the copies lies their record, "record": one line per copy with the
// hex BLAKE2b-256 hash of its bytes, its size and its name. A copy is read
// back only when the record is root's regular file with one link and the
// copy matches it; the whole directory matches only when every copy does and
// nothing but the copies, the record and the stage mark is there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libtarn/file/open_file_path.h"
#include "libtarn/file/unique_fd.h"

class BackupDir {
 public:
  BackupDir() = default;
  BackupDir(BackupDir&&) = default;
  BackupDir& operator=(BackupDir&&) = default;

  // Makes path anew as an empty directory of root's, mode 0700: whatever
  // was at the name is first renamed aside and removed as far as it can be
  // (what cannot be removed is logged and left under its new name). False
  // (errno set) when a symbolic link or a non-directory lies on the way to
  // it, or the directory cannot be made.
  [[nodiscard]] static bool TakeFresh(const std::string& path, BackupDir* out);

  // Opens the directory at path as an earlier run left it, when it is root's
  // own as above. Changes nothing; false when it is not there or not such.
  [[nodiscard]] static bool OpenKept(const std::string& path, BackupDir* out);

  // Renames whatever lies at path aside and removes it (a tree through
  // descriptors, never following a link). 0 when nothing is left at the
  // name, also when what was renamed aside could not all be removed (that
  // is logged); -1 (logged) when the name could not be cleared.
  [[nodiscard]] static int RemovePath(const std::string& path);

  // The same for the entry name of the directory open at parent (path
  // names it in log lines): for a directory the run already holds, such as
  // the update directory.
  [[nodiscard]] static bool TakeFreshAt(int parent, const std::string& name,
                                        const std::string& path, BackupDir* out);
  [[nodiscard]] static bool OpenKeptAt(int parent, const std::string& name, const std::string& path,
                                       BackupDir* out);
  [[nodiscard]] static int RemoveAt(int parent, const std::string& name, const std::string& path);

  [[nodiscard]] bool valid() const { return dir_.valid(); }
  [[nodiscard]] int fd() const { return dir_.get(); }
  // The path the directory was taken at; for log lines.
  [[nodiscard]] const std::string& path() const { return path_; }

  // Copies everything read from source into the new file name of the
  // directory (O_EXCL, mode 0600), in reads of chunk bytes, and notes its
  // size and hash for the record. False (logged) when name is not a plain
  // file name or a read or write fails.
  [[nodiscard]] bool Copy(int source, const std::string& name, size_t chunk);

  // Writes the record of the copies made by Copy, synced. False (logged)
  // on failure.
  [[nodiscard]] bool WriteRecord() const;

  // Whether the directory matches its record as described above; a
  // mismatch is logged.
  [[nodiscard]] bool RecordMatches() const;

  // The hex BLAKE2b-256 hash of the record file as it is, which stands for
  // every copy it lists; empty when there is no such record.
  [[nodiscard]] std::string RecordHash() const;

  // Whether the record names a copy of that name (whether it matches or
  // not).
  [[nodiscard]] bool Lists(const std::string& name) const;

  // The copy of that name, opened for reading at its start, when the record
  // lists it and its bytes match; invalid (logged) otherwise.
  [[nodiscard]] UniqueFd OpenCopy(const std::string& name) const;

  // Removes the whole directory, the contents first. False (logged) when
  // something stays.
  [[nodiscard]] bool Remove();

 private:
  struct Entry {
    std::string name;
    uint64_t size = 0;
    std::string hash;  // hex
  };

  [[nodiscard]] bool ReadRecord(std::vector<Entry>* entries) const;
  [[nodiscard]] bool CopyMatches(const Entry& entry, UniqueFd* opened) const;

  UniqueFd parent_;
  std::string name_;
  UniqueFd dir_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::vector<Entry> made_;
};
