// The description of a simulated appliance: what its disks, volumes, flash
// and model look like. The sandbox builds a root from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/appliance/flash_image.h"

namespace appliance {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kGiB = uint64_t{1} << 30;

struct VolumeConfig {
  std::string mountpoint;        // "/volume1", "/volumeUSB1", ...
  uint64_t free_bytes = kGiB;    // what statfs reports free when a run starts (whole pages)
  bool read_only = false;        // mounted read-only while runs are going on
  std::string device = "tmpfs";  // mount source shown in /proc/mounts
};

// One row of the partition table that /sbin/sfdisk lists.
struct PartitionRow {
  std::string disk = "/dev/sda";
  int number = 1;
  uint64_t start = 0;  // sectors
  uint64_t sectors = 0;
  unsigned id = 0x83;
  std::string type = "Linux";
};

struct ApplianceConfig {
  std::vector<VolumeConfig> volumes{{"/volume1"}};
  uint64_t tmp_free_bytes = kGiB;  // free space of /tmp when a run starts

  // The system partition is an ext4 image on /dev/md0 on RAID models, else
  // on /dev/sda1. eMMC models also have the boot partition /dev/sda4.
  bool raid = false;
  bool emmc = false;
  uint64_t system_partition_bytes = 64 * kMiB;
  uint64_t boot_partition_bytes = 16 * kMiB;

  // What sfdisk lists; when unset, a table whose partition 1 matches the
  // system partition image.
  std::optional<std::vector<PartitionRow>> partitions;

  // The MTD flash (needs the flash simulator; without it there are no
  // /dev/mtd* devices and no progress history).
  std::optional<FlashConfig> flash = standard_flash();

  // The flash simulator serves /tmp/update.progress and records every write
  // to it (the progress history). False: a plain file on /tmp's tmpfs, as on
  // the appliance, without a history.
  bool track_progress = true;

  // A prepared host directory whose tree is copied into the root (volumes
  // and /tmp included) once everything is mounted. Empty: none.
  std::string prepared_root;
};

// An appliance with these volumes and no flash simulator.
inline ApplianceConfig ConfigWithoutFlash(std::vector<VolumeConfig> volumes = {{"/volume1"}}) {
  ApplianceConfig config;
  config.flash.reset();
  config.volumes = std::move(volumes);
  return config;
}

// The partition table used when the config sets none.
std::vector<PartitionRow> default_partitions(const ApplianceConfig& config);

// Device path of the system partition inside the appliance.
inline std::string system_device(const ApplianceConfig& config) {
  return config.raid ? "/dev/md0" : "/dev/sda1";
}
inline constexpr const char kBootDevice[] = "/dev/sda4";

}  // namespace appliance
