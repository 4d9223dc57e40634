// Where the update lies and where the flash stage keeps its copies, as the
// run took them: the update directory (run/update_dir.h) and the volume
// path. Every path made from them is made here, once: the update's images,
// "b@ckup" below the update directory with its copies of the flash
// partitions, "tarnb@ckup" below the volume with the boot files' copies.
//
// The update directory and the volume path are the caller's: they must
// outlive the value and every step given it.
#pragma once

#include <string>
#include <string_view>

class UpdateDir;

constexpr const char kMtdBackupDir[] = "b@ckup";
constexpr const char kBootBackupDir[] = "tarnb@ckup";

// The name of the copy of the partition with this FIS name in "b@ckup".
[[nodiscard]] std::string MtdCopyName(std::string_view fis_name);

class UpdatePlace {
 public:
  UpdatePlace() = default;
  UpdatePlace(const UpdateDir& dir, const char* volume_path)
      : dir_(&dir), volume_path_(volume_path) {}

  [[nodiscard]] const UpdateDir& dir() const { return *dir_; }
  [[nodiscard]] const char* volume_path() const { return volume_path_; }

  // "<update directory>/name": a file of the update as log lines and
  // messages name it.
  [[nodiscard]] std::string Shown(std::string_view name) const;
  // The path by which calls and children read the update's file
  // (UpdateDir::FilePath).
  [[nodiscard]] std::string ImagePath(const char* file) const;
  // "b@ckup" below the update directory, and the copy of the partition with
  // this FIS name in it ("mtd_<name>"); for log lines: the directory itself
  // is reached through the update directory's descriptor.
  [[nodiscard]] std::string MtdBackupDir() const;
  [[nodiscard]] std::string MtdBackupCopy(std::string_view fis_name) const;
  // "tarnb@ckup" below the volume path, and the copy of a boot file in it.
  [[nodiscard]] std::string BootBackupDir() const;
  [[nodiscard]] std::string BootBackupCopy(std::string_view name) const;

 private:
  const UpdateDir* dir_ = nullptr;
  const char* volume_path_ = "";
};
