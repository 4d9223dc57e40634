/*
 * Decides whether an unpacked update package may be installed and returns 0 or an error code.
 * check_package reads the package's patch info and checks, in this order: the system partition can
 * hold extractsize plus a reserve, the upgrade path and unique key against the running system,
 * and, on installed builds up to 7277, a data volume for twice packageextractsize. On network
 * installs it then repeats the upgrade-path check against the disk's system mounted at kRootMount,
 * and CheckPackageSize unmounts it afterwards. The system partition size comes from BLKGETSIZE64
 * on the RAID device or from an sfdisk listing parsed by DiskPartitionParseLine.
 */
#include "checks/space_check.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "checks/advice.h"
#include "checks/upgrade_path.h"
#include "libtarn/error/error.h"
#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/platform_flags.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/list/szlist.h"
#include "libtarn/proc/execute.h"
#include "libtarn/proc/proc.h"
#include "libtarn/volume/disk_path.h"
#include "libtarn/volume/fs_info.h"
#include "libtarn/volume/volume.h"
#include "run/failure_note.h"
#include "run/result_codes.h"

namespace {

constexpr const char kModule[] = "space_check";
// Passed as the caller name to PackageVolumeHasRoom, so it appears in that function's log lines.
constexpr const char kFunction[] = "CheckPackageSize";

constexpr const char kSystemDisk[] = "/dev/sda";
// Run through proc_popenl by DiskPartitionQuery.
constexpr const char kPartitionTool[] = "/sbin/sfdisk";

// KiB kept free on the system partition beyond the unpacked system archive.
constexpr int64_t kSystemReserve = 10240;
// The legacy layout: a system partition of one of these sizes (sectors),
// followed by partition 3 starting after kLegacyDataStart, holds this many KiB.
constexpr int64_t kLegacySizes[] = {530082, 273042};
// Partition 3 must start strictly after this sector for the legacy layout to be recognised.
constexpr uint64_t kLegacyDataStart = 1333331;
// Reported as the system partition's KiB in place of sectors / 2 once the legacy layout is
// recognised.
constexpr uint64_t kLegacyAvailable = 361431;
// From this installed build on the data volume is not examined.
constexpr int kLastBuildWithVolumeCheck = 7277;

// Given to the user when CheckSystemPartitionSize returns 0.
constexpr const char kSystemVolumeAdvice[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";

// Package sizes come from the package's own text: a sum or a double that
// does not fit stays at the largest value, which no disk satisfies.
[[nodiscard]] int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  // Signed overflow needs both operands of one sign, so b's sign picks the limit; INT64_MAX +
  // 10240 stays INT64_MAX.
  return __builtin_add_overflow(a, b, &sum) ? (b < 0 ? INT64_MIN : INT64_MAX) : sum;
}

// Size of the system partition in KiB, or -1.
[[nodiscard]] int64_t system_partition_kib() {
  // With RAID support the whole RAID device is measured in bytes and truncated to KiB.
  if (TLIBCConfSupportRaid() == 1) {
    UniqueFd device(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
    if (!device.valid()) {
      TLOG(LOG_ERR, kModule, "Failed to open [%s]", kRaidDevice);
      return -1;
    }
    uint64_t bytes = 0;
    if (ioctl(device.get(), BLKGETSIZE64, &bytes) != 0) {
      TLOG(LOG_ERR, kModule, "Failed to ioctl get size [BLKGETSIZE64]");
      return -1;
    }
    return static_cast<int64_t>(bytes / 1024);
  }
  // Without RAID the sector count of /dev/sda1 is used; halving turns 512-byte sectors into KiB,
  // so 4980480 sectors give 2490240 KiB.
  const long long sectors = DiskPartitionQuery(1, kSystemDisk, nullptr, nullptr);
  if (sectors < 0) {
    TLOG(LOG_ERR, kModule, "RCPartitionConfigs(/dev/sda1) failed");
    return -1;
  }
  // If partition 3 cannot be queried, the layout counts as not legacy and the halved sector count
  // is used.
  if (IsSystemPartitionResizable(sectors) == 1) {
    return static_cast<int64_t>(kLegacyAvailable);
  }
  return sectors / 2;
}

// Whether one internal volume has more than need KiB free; logs the walk.
[[nodiscard]] bool data_volume_has_room(int64_t need, const char* caller, bool advise) {
  SzListPtr mounts = SzListMake(1024);
  if (!mounts) {
    return false;
  }
  // Only read-write file system paths under "/volume" are listed.
  FS_PATH_FILTER filter{"/volume", FS_PATH_RW};
  if (fs_path_enum(&filter, mounts.handle()) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to enumerate file system path, errno=%d \n", error_code_get());
    return false;
  }
  const int count = mounts->itemCount;
  int external = 0;
  bool found = false;
  // Stops at the first internal volume with strictly more than need KiB free; null, unparsable or
  // non-internal paths are counted as external.
  for (int i = 0; i < count && !found; ++i) {
    const char* path = TLIBCSzListGet(mounts.get(), i);
    int number = 0;
    int type = 0;
    if (path == nullptr || volume_path_parse(path, &number, &type) != 1 ||
        type != VOL_PATH_INTERNAL) {
      ++external;
      continue;
    }
    const uint64_t freeKiB = fs_get_fs_avail_size(path) / 1024;
    found = static_cast<int64_t>(freeKiB) > need;
  }
  // This also holds when no path was listed at all (0 == 0), and it returns without logging or
  // noting a failure.
  if (!found && external == count) {
    // Only USB and other external volumes: nothing to compare against.
    return true;
  }
  TLOG(LOG_ERR, kModule, "[%s] Find [%d] internal volume, external volume count= [%d]", caller,
       count, external);
  if (!found) {
    UPDTNoteFailure(ExitValue(UpdtResult::kCheckNoSpace),
                    "no internal data volume has more than %lld KiB free for the packages",
                    static_cast<long long>(need));
  }
  if (!found && advise) {
    // need / 1024 is integer division before the cast, so need 2048 KiB is shown as 3.00 MB.
    char advice[256];
    std::snprintf(advice, sizeof advice,
                  "Insufficient capacity for update. Please make sure the volume has at least "
                  "%.2f MB available.",
                  static_cast<double>(need / 1024 + 1));
    WriteUserAdvice(advice);
  }
  return found;
}

}  // namespace

bool PackageVolumeHasRoom(int64_t packageextractsize, const char* caller, bool advise) {
  // Room for twice the package: 1024 KiB asks for more than 2048 KiB free on one internal volume.
  const int64_t need = saturating_add(packageextractsize, packageextractsize);
  const bool room = data_volume_has_room(need, caller, advise);
  TLOG(LOG_ERR, kModule, "%s, err=%d", caller, room ? 0 : -1);
  return room;
}

namespace {

// The gate again, against the system on the disk mounted at "/tmpRoot".
[[nodiscard]] int check_disk_system(const PatchInfo& patch, int networkInstall) {
  // Zeroed so that "not found" is reported when no device path could be obtained.
  char device[32] = {};
  if (disk_sys_device_path_get(device, sizeof device) != 0 || UPDTMountRootPartition(device) != 0) {
    TLOG(LOG_ERR, kModule, "fail to mount root partition at %s", kRootMount);
    UPDTNoteFailure(ExitValue(UpdtResult::kCheckMountFailed),
                    "the system partition of the disk (%s) could not be mounted at %s",
                    device[0] != '\0' ? device : "not found", kRootMount);
    return ExitValue(UpdtResult::kCheckMountFailed);
  }
  SysInfo disk{};
  int err = 0;
  if (GetSysInfo(kRootMount, &disk, &err) != 0) {
    // No readable system on the disk: nothing to compare with.
    return 0;
  }
  // The same check as for the running system, but with the disk's SysInfo and 1 as the fourth
  // argument; its err is returned.
  if (CheckUpgradePath(&disk, &patch, networkInstall, 1, &err) != 0) {
    return err;
  }
  return 0;
}

[[nodiscard]] int check_package(const RunContext& context, const char* package_dir,
                                PatchInfo& patch) {
  const int networkInstall = context.network_install;
  // The caller's patch is overwritten even when reading the package fails.
  std::memset(&patch, 0, sizeof patch);
  int err = 0;
  if (GetPatchInfo(package_dir, &patch, &err) != 0) {
    return err;
  }
  // The system partition is checked before the running system is even read, so a package too large
  // for it fails with kCheckNoSpace whatever its upgrade path.
  if (CheckSystemPartitionSize(patch.extractsize) == 0) {
    WriteUserAdvice(kSystemVolumeAdvice);
    return ExitValue(UpdtResult::kCheckNoSpace);
  }
  SysInfo sys{};
  if (GetSysInfo("/", &sys, &err) != 0) {
    return err;
  }
  if (CheckUpgradePath(&sys, &patch, networkInstall, 0, &err) != 0) {
    return err;
  }
  if (const int unique = CheckUnique(&sys, &patch); unique != 0) {
    return unique;
  }
  // The data volume is checked only on installed builds up to 7277 inclusive.
  if (sys.buildnumber <= kLastBuildWithVolumeCheck) {
    if (!PackageVolumeHasRoom(patch.packageextractsize, kFunction, true)) {
      return ExitValue(UpdtResult::kCheckNoSpace);
    }
  }
  return networkInstall != 0 ? check_disk_system(patch, networkInstall) : 0;
}

}  // namespace

int CheckPackageSize(const RunContext& context, const char* package_dir, PatchInfo* patch) {
  // Returns before check_package, so no unmount is attempted.
  if (package_dir == nullptr || patch == nullptr) {
    TLOG(LOG_ERR, kModule, "bad parameters");
    return -1;
  }
  const int result = check_package(context, package_dir, *patch);
  // Runs on every network install, including those that failed before check_disk_system mounted
  // anything.
  if (context.network_install != 0) {
    (void)UPDTUmount(kRootMount);  // the result stands either way
  }
  return result;
}

// Returns 1 when the partition holds extractsize plus kSystemReserve, else 0, including when its
// size cannot be read; extractsize 20480 needs 30720 KiB, and exactly 30720 passes.
int CheckSystemPartitionSize(int64_t extractsize) {
  const int64_t need = saturating_add(extractsize, kSystemReserve);
  const int64_t available = system_partition_kib();
  if (available < 0) {
    UPDTNoteFailure(ExitValue(UpdtResult::kCheckNoSpace),
                    "the size of the system partition could not be read, so it cannot be known "
                    "to hold the update's %lld KiB",
                    static_cast<long long>(need));
    return 0;
  }
  // available is non-negative here, and a negative need becomes a huge unsigned value, so that
  // check fails.
  if (static_cast<uint64_t>(available) >= static_cast<uint64_t>(need)) {
    return 1;
  }
  TLOG(LOG_ERR, kModule, "System Partition is not sufficient. (%lu < %lld)",
       static_cast<unsigned long>(available), static_cast<long long>(need));
  UPDTNoteFailure(ExitValue(UpdtResult::kCheckNoSpace),
                  "the system partition holds %lld KiB, the update needs %lld KiB (extractsize "
                  "and a spare of %lld KiB)",
                  static_cast<long long>(available), static_cast<long long>(need),
                  static_cast<long long>(kSystemReserve));
  return 0;
}

// Returns 1 only when partition 3 starts after kLegacyDataStart and size1 equals one of
// kLegacySizes; a failed query gives 0.
int IsSystemPartitionResizable(int64_t size1) {
  uint64_t start = 0;
  if (DiskPartitionQuery(3, kSystemDisk, &start, nullptr) < 0) {
    TLOG(LOG_ERR, kModule, "RCPartitionConfigs(/dev/sda3) failed");
    return 0;
  }
  if (start <= kLegacyDataStart) {
    TLOG(LOG_ERR, kModule, "System Partition is not resizeable. (%llu)",
         static_cast<unsigned long long>(start));
    return 0;
  }
  for (int64_t legacy : kLegacySizes) {
    if (size1 == legacy) {
      return 1;
    }
  }
  return 0;
}

// Runs sfdisk -l -uS -N<n> on the disk and parses only its first output line; "sda" and "/dev/sda"
// both name /dev/sda. Returns the partition's size in sectors, or -1.
long long DiskPartitionQuery(int n, const char* disk, uint64_t* start, unsigned* id) {
  if (n < 1 || disk == nullptr) {
    return -1;
  }
  std::string_view name(disk);
  if (name.starts_with("/dev/")) {
    name.remove_prefix(5);
  }
  char device[64];
  // A name longer than 58 characters is cut off by snprintf.
  std::snprintf(device, sizeof device, "/dev/%.*s", static_cast<int>(name.size()), name.data());
  char partition[16];
  std::snprintf(partition, sizeof partition, "-N%d", n);

  FILE* out = proc_popenl(kPartitionTool, "r", "-l", "-uS", partition, device, nullptr);
  if (out == nullptr) {
    return -1;
  }
  char line[256] = {};
  const bool gotLine = proc_fgets(line, sizeof line, out) != nullptr;
  (void)proc_pclose(out);  // the line is judged by its parse, not by the tool's status
  if (!gotLine) {
    return -1;
  }
  return DiskPartitionParseLine(line, start, id);
}

// For "/dev/sda1 2048 4982527 4980480 83 Linux" it sets start to 2048 and id to 0x83 and returns
// 4980480. Fewer than five fields, or nothing after the fifth, gives -1.
long long DiskPartitionParseLine(const char* line, uint64_t* start, unsigned* id) {
  if (line == nullptr) {
    return -1;
  }
  // Fields: device, start, end, size, id, then the type name.
  constexpr std::string_view kBlanks = " \t";
  std::string_view rest(line);
  std::string_view fields[5];
  for (std::string_view& field : fields) {
    const size_t begin = rest.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) {
      return -1;
    }
    rest.remove_prefix(begin);
    field = rest.substr(0, rest.find_first_of(kBlanks));
    rest.remove_prefix(field.size());
  }
  if (rest.empty()) {
    // The id must be followed by the partition type name.
    return -1;
  }
  // Each field ends at a blank, so strtoull and friends stop inside it.
  const uint64_t startSector = std::strtoull(fields[1].data(), nullptr, 10);
  // A field that is not a number parses as 0 and is returned as a size of 0, not as an error.
  const long long size = std::strtoll(fields[3].data(), nullptr, 10);
  // The id column is read as hexadecimal.
  const unsigned long partitionId = std::strtoul(fields[4].data(), nullptr, 16);
  if (start != nullptr) {
    *start = startSector;
  }
  if (id != nullptr) {
    *id = static_cast<unsigned>(partitionId);
  }
  return size;
}
