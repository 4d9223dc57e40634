/*
 * Decides whether a package may be applied to a system by comparing their version records, and
 * checks that both are built for the same model. UpgradePathDecide makes the decision and only
 * fills a note. CheckUpgradePath reports that note: it appends it to the update log on acceptance,
 * or writes it as advice into the message file on a refusal that produced one. Refusals also
 * record their result code and a reason through UPDTNoteFailure. CheckPatchUnique reads the
 * installed record from "/" but only the unique key of the package's VERSION file.
 */
#include "checks/upgrade_path.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "checks/advice.h"
#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/keyvalue.h"
#include "run/failure_note.h"
#include "run/progress.h"
#include "run/result_codes.h"

namespace {

constexpr const char kModule[] = "upgrade_path";

// A 5.x system older than the 5.2 release build 5565 goes there first.
constexpr int kLastBuildBefore52Release = 5564;
// Both unique fields take 128 characters plus a terminator, so strncmp over 128 covers all of them
// and treats values that differ only after character 128 as equal.
constexpr size_t kUniqueCompareLength = 128;

[[nodiscard]] bool same_model(const char* installed, const char* package) {
  if (std::strncmp(installed, package, kUniqueCompareLength) == 0) {
    return true;
  }
  TLOG(LOG_ERR, kModule, "Org Unique = [%s], New Unique=[%s]", installed, package);
  // %.128s bounds the printed values even when a field fills all its bytes without a terminator.
  UPDTNoteFailure(ExitValue(UpdtResult::kCheckOtherModel),
                  "the package is built for the model \"%.128s\", this machine is \"%.128s\"",
                  package, installed);
  return false;
}

[[nodiscard]] std::string upgrade_line(const SysInfo& sys, const PatchInfo& patch) {
  char line[1024];
  // With a productversion the line reads e.g. "6.2.23739"; without one it falls back to the
  // numeric form with the build phase, e.g. "6.2.3.23739".
  if (sys.productversion[0] != '\0') {
    std::snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d",
                  sys.productversion, sys.buildnumber, patch.productversion, patch.buildnumber);
  } else {
    std::snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", sys.major,
                  sys.minor, sys.buildphase, sys.buildnumber, patch.productversion,
                  patch.buildnumber);
  }
  return line;
}

}  // namespace

// version is major * 100 + minor: 200 and below need 2.1, 201 to 402 need 4.3, 403 to 499 need
// 5.0. Above that the build decides, so 5.2 (502) with build 5564 needs "5.2-5565" and with build
// 5565 needs "6.0-7321".
const char* RequiredRelease(int version, int buildnumber) {
  if (version <= 200) {
    return "2.1";
  }
  if (version <= 402) {
    return "4.3";
  }
  if (version <= 499) {
    return "5.0";
  }
  return buildnumber <= kLastBuildBefore52Release ? "5.2-5565" : "6.0-7321";
}

int CheckUpgradePath(const SysInfo* sys, const PatchInfo* patch, int networkInstall, int diskCheck,
                     int* err) {
  std::string note;
  int result = UpgradePathDecide(sys, patch, networkInstall, diskCheck, err, &note);
  // On refusal only the intermediate-release case fills note, so only result 20 writes advice;
  // other refusals leave the message file as it was.
  if (result == 0) {
    UPDTWriteLog(note.c_str());
  } else if (!note.empty()) {
    WriteUserAdvice(note.c_str());
  }
  return result;
}

int UpgradePathDecide(const SysInfo* sys, const PatchInfo* patch, int networkInstall, int diskCheck,
                      int* err, std::string* note) {
  // Returns -1 without touching *err, since err itself may be the absent argument.
  if (sys == nullptr || patch == nullptr || err == nullptr) {
    TLOG(LOG_ERR, kModule, "bad parameters");
    return -1;
  }
  // Checked before the network flag, so major versions below 2 are refused in the installation
  // environment too.
  if (sys->major < 2 || patch->major < 2) {
    TLOG(LOG_ERR, kModule, "orgMajorVersion=%d, patch version: %d", sys->major, patch->major);
    *err = ExitValue(UpdtResult::kCheckMajorTooOld);
    UPDTNoteFailure(*err,
                    "the %s's major version is %d, below 2 (system: %d, package: %d): no "
                    "direct update",
                    sys->major < 2 ? "system" : "package",
                    sys->major < 2 ? sys->major : patch->major, sys->major, patch->major);
    return -1;
  }
  // The ladder is skipped only by networkInstall; a disk check alone still refuses builds up to
  // 7320.
  if (networkInstall == 0 && sys->buildnumber <= kLastBuildNeedingIntermediate) {
    TLOG(LOG_ERR, kModule, "orgOspreyVersion=%d", sys->version);
    char advice[128];
    std::snprintf(advice, sizeof advice, "Please upgrade to Osprey %s first.",
                  RequiredRelease(sys->version, sys->buildnumber));
    *note = advice;
    *err = ExitValue(UpdtResult::kCheckIntermediateRelease);
    UPDTNoteFailure(*err,
                    "the installed build %d is too old for this update: install Osprey %s first",
                    sys->buildnumber, RequiredRelease(sys->version, sys->buildnumber));
    return -1;
  }
  // A reinstall of the installed build is allowed only from the installation
  // environment or when examining a disk.
  const bool reinstallAllowed = networkInstall != 0 || diskCheck != 0;
  // For example 7321 to 7321 is refused in a normal run but accepted with either flag, while 7322
  // to 7321 is refused in every case.
  const bool accepted = reinstallAllowed ? patch->buildnumber >= sys->buildnumber
                                         : patch->buildnumber > sys->buildnumber;
  TLOG(LOG_ERR, kModule, "orgBuildNumber = %d, newBuildNumber=%d", sys->buildnumber,
       patch->buildnumber);
  if (!accepted) {
    *err = ExitValue(UpdtResult::kCheckBuildNotNewer);
    UPDTNoteFailure(*err, "the package's build %d is %s the system's build %d", patch->buildnumber,
                    reinstallAllowed ? "older than" : "not newer than", sys->buildnumber);
    return -1;
  }
  *note = upgrade_line(*sys, *patch);
  return 0;
}

int CheckUnique(const SysInfo* sys, const PatchInfo* patch) {
  if (sys == nullptr || patch == nullptr) {
    TLOG(LOG_ERR, kModule, "bad parameters");
    // A missing record counts as another model (12), not as -1.
    return ExitValue(UpdtResult::kCheckOtherModel);
  }
  return same_model(sys->unique, patch->unique) ? 0 : ExitValue(UpdtResult::kCheckOtherModel);
}

int CheckPatchUnique(const char* dir) {
  if (dir == nullptr) {
    TLOG(LOG_ERR, kModule, "bad parameters");
    return -1;
  }
  // Every refusal here ends the run with 12: its words say which.
  constexpr int kRefused = ExitValue(UpdtResult::kCheckOtherModel);
  SysInfo sys{};
  int err = 0;
  // Prefers the reason GetSysInfo recorded under err, falling back to a generic wording when it
  // recorded none.
  if (GetSysInfo("/", &sys, &err) != 0) {
    const char* why = UPDTNotedFailure(err);
    UPDTNoteFailure(kRefused, "the model cannot be compared: %s",
                    why != nullptr ? why : "the system's version record is unusable");
    return -1;
  }
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%s", dir, kPackageVersionFile);
  if (!IsUsableVersionFile(path)) {
    TLOG(LOG_ERR, kModule, "the file [%s] is not exist", path);
    UPDTNoteFailure(kRefused,
                    "the model cannot be compared: the package's VERSION is missing, empty or "
                    "not readable");
    return -1;
  }
  // A value needing more than 128 characters does not fit; a read result of 0 or less, as for a
  // missing key, is refused as naming no model.
  char unique[129] = {};
  if (TLIBCFileGetKeyValue(path, "unique", unique, sizeof unique) <= 0) {
    TLOG(LOG_ERR, kModule, "Fail to Read Patch Unique");
    UPDTNoteFailure(kRefused,
                    "the model cannot be compared: the package's VERSION names no model (no key "
                    "unique)");
    return -1;
  }
  // Only the package's unique is compared; the rest of its VERSION file is never read.
  return same_model(sys.unique, unique) ? 0 : -1;
}
