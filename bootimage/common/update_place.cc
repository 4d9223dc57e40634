/*
 * Builds the paths UpdatePlace hands out: shown names and the "b@ckup" copies are built on the
 * update directory's path, images come from UpdateDir::FilePath, and boot-file copies are built on
 * the volume path.
 */
#include "bootimage/common/update_place.h"

#include "run/update_dir.h"

// A FIS name "kernel" becomes "mtd_kernel".
std::string MtdCopyName(std::string_view fis_name) { return "mtd_" + std::string(fis_name); }

std::string UpdatePlace::Shown(std::string_view name) const {
  return dir_->path() + "/" + std::string(name);
}

std::string UpdatePlace::ImagePath(const char* file) const { return dir_->FilePath(file); }

std::string UpdatePlace::MtdBackupDir() const { return Shown(kMtdBackupDir); }

std::string UpdatePlace::MtdBackupCopy(std::string_view fis_name) const {
  return MtdBackupDir() + "/" + MtdCopyName(fis_name);
}

std::string UpdatePlace::BootBackupDir() const {
  return std::string(volume_path_) + "/" + kBootBackupDir;
}

std::string UpdatePlace::BootBackupCopy(std::string_view name) const {
  return BootBackupDir() + "/" + std::string(name);
}
