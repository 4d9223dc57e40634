/*
 * Decides whether the update package beside the program can go onto this machine, and answers the
 * user interface through key/value pairs in /tmp/customized_reason and an exit value.
 * CheckPackageSizeFullVolume first clears the reason file and finds the package's texts for the
 * chosen language. It then runs the hard checks in a fixed order: release, iSCSI LUNs on full
 * volumes, the cluster-only LDAP and package checks, then disaster recovery. The first refusal
 * writes can_continue=no and ends the run with Step::kEnd. If none refuses, the soft checks join
 * package, space and document-suite notes into one reason under can_continue=yes. Each finding,
 * and each case that cannot be judged, also leaves one terminal line through UPDTNoteFailure.
 */
#include "checks/full_volume_check.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "checks/space_check.h"
#include "checks/upgrade_path.h"
#include "checks/version_info.h"
#include "libtarn/error/log.h"
#include "libtarn/file/file_helpers.h"
#include "libtarn/file/keyvalue.h"
#include "libtarn/file/open_file_path.h"
#include "libtarn/file/platform_flags.h"
#include "libtarn/file/tmp_path.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/list/szlist.h"
#include "libtarn/memory/malloc_ptr.h"
#include "libtarn/proc/proc.h"
#include "libtarn/servicecfg/servicecfg.h"
#include "libtarn/volume/fs_info.h"
#include "libtarn/volume/volume.h"
#include "run/failure_note.h"
#include "run/result_codes.h"

namespace {

// kModule tags every TLOG line; kFunction is handed to PackageVolumeHasRoom, and the tests find it
// in that walk's log lines, for example "[CheckPackageSizeFullVolume] Find [1] internal volume".
constexpr const char kModule[] = "full_volume_check";
constexpr const char kFunction[] = "CheckPackageSizeFullVolume";

// The file the interface reads. It is removed at the start of each judged run and written only
// through set_reason_key.
constexpr const char kReasonFile[] = "/tmp/customized_reason";

// Sizes of the C buffers the texts are measured against. cut and FillPackageText keep at most size
// - 1 characters of each, leaving room for a terminating NUL.
constexpr size_t kTextSize = 512;
constexpr size_t kReasonSize = 8192;
constexpr size_t kShortReasonSize = 512;
constexpr size_t kItemsSize = 2048;

// Volumes with at most this many bytes free cannot hold an iSCSI LUN update.
constexpr uint64_t kIscsiFullBytes = 104857600;
// More than any LUN table of the appliance holds.
constexpr off_t kLunConfLimit = 1 << 20;
// Both places a LUN table may sit, each formatted with a volume's mount point and tried in this
// order. For /volume2 the first gives /volume2/@iSCSITrg/iscsi_lun.conf.
constexpr const char* const kIscsiLunConfs[] = {"%s/@iSCSITrg/iscsi_lun.conf",
                                                "%s/@iSCSI/LUN/iscsi_lun.conf"};
// Up to this installed build an LDAP server cannot run in a cluster.
constexpr int kLastBuildWithLdapConflict = 15016;
// Asked as "<tool> version <id>"; exit status 0 counts as installed.
constexpr const char kPackageTool[] = "/usr/tarn/bin/tarnpkg";
// Asked in this order, and the refusal lists the installed ones in the same order, joined by ", ".
constexpr const char* const kClusterConflicts[] = {"Vantlet", "Afterlight", "Postmere-Server",
                                                   "Vastmoor"};
// A marker that skips the disaster-recovery refusal only when TLIBCTmpMarkerIsRoot answers 1 for
// it.
constexpr const char kSkipDrCheck[] = "/tmp/.skip_dr_upgrade_check";

// id names the directory under /var/packages whose "enabled" file marks presence; name is the text
// shown in the list item.
struct PackageRow {
  const char* id;
  const char* name;
};
// Present packages are listed in table order, not in the order they were enabled: enabling Oxbend
// before Glintcase still lists Glintcase first.
constexpr PackageRow kIncompatible[] = {{"Glintcase", "Glintcase"}, {"Oxbend", "Oxbend"}};
constexpr PackageRow kNeverSupported[] = {{"Bellvane", "Bellvane"},
                                          {"Spindrel", "Spindrel"},
                                          {"ZephyrLog", "Zephyr Log"},
                                          {"KelpStow", "Kelp Stow"},
                                          {"MoatGuard", "Moat Guard"}};

// Quillpad's INFO must exist for the suite part to be considered at all; a regular Driftbay INFO
// only chooses which text is shown.
constexpr const char kQuillInfo[] = "/var/packages/Quillpad/INFO";
constexpr const char kDriftbayInfo[] = "/var/packages/Driftbay/INFO";
// Document suite releases up to this major need the move to release 3.
constexpr long kLastQuillMajorToReplace = 2;

// Deleter that hands the list from volume_mount_vol_all_enum to volume_info_free once, when
// VolumesPtr leaves scope.
struct FreeVolumes {
  void operator()(VOL_INFO* list) const { volume_info_free(list); }
};
using VolumesPtr = std::unique_ptr<VOL_INFO, FreeVolumes>;

// Keeps what a fixed buffer of size bytes would hold.
[[nodiscard]] std::string cut(std::string text, size_t size) {
  // Example: cut("abcdef", 4) keeps "abc". A text of at most size - 1 characters comes back whole.
  if (text.size() >= size) {
    text.resize(size - 1);
  }
  return text;
}

// A copy of the program path, whose directory is the package directory.
[[nodiscard]] MallocPtr<char> copy_program_path(const RunContext& context) {
  // dirname may modify its argument, so callers pass this copy rather than context.program_path. A
  // null result is logged and returned so the caller can report missing memory.
  MallocPtr<char> copy(strdup(context.program_path));
  if (!copy) {
    TLOG(LOG_ERR, kModule, "Failed to strdup, err=%m");
  }
  return copy;
}

// The text of key in the package's strings file; empty when it has none.
[[nodiscard]] std::string package_text(const std::string& strings, const char* key) {
  char value[kTextSize] = {};
  // A missing key or a failed read gives an empty string. Callers take that as "no text":
  // check_release then goes on, and the other parts simply carry less text.
  if (TLIBCFileGetKeyValue(strings.c_str(), key, value, sizeof value) <= 0) {
    TLOG_ERROR_RECORD(LOG_ERR, kModule, "Failed to find key");
    return {};
  }
  return value;
}

// Example: fill("Install %s first.", "Osprey 6.0-7321", 8192) gives "Install Osprey 6.0-7321
// first.". The string starts at size bytes and shrinks to the length FillPackageText returns, so
// it holds at most size - 1 characters.
[[nodiscard]] std::string fill(const std::string& text, const std::string& value, size_t size) {
  std::string out(size, '\0');
  out.resize(FillPackageText(text.c_str(), value.c_str(), out.data(), size));
  return out;
}

// The rewrite keeps the reason file's owner: it must be this program's own
// file, never one another account made at the name in /tmp.
[[nodiscard]] bool set_reason_key(const char* key, const std::string& value) {
  // When TLIBCTmpFileIsOwn does not answer 1, the file is created through TLIBCTmpFileCreate. The
  // temporary UniqueFd closes that descriptor at the end of the expression. If creation fails, no
  // key is set.
  if (TLIBCTmpFileIsOwn(kReasonFile) != 1 &&
      !UniqueFd(TLIBCTmpFileCreate(kReasonFile, O_WRONLY, 0644)).valid()) {
    return false;
  }
  // Only an answer of exactly 1 from TLIBCFileSetKeyValue counts as written.
  return TLIBCFileSetKeyValue(kReasonFile, key, value.c_str(), nullptr) == 1;
}

// Whether both keys were written.
bool write_reason(const char* canContinue, const std::string& reason) {
  // Both keys are attempted even when the first fails, so a reason may land without its
  // can_continue line. The result is false if either write fails.
  bool written = true;
  for (const auto& [key, value] : {std::pair<const char*, std::string>{"can_continue", canContinue},
                                   std::pair<const char*, std::string>{"reason", reason}}) {
    if (!set_reason_key(key, value)) {
      TLOG_ERROR_RECORD(LOG_ERR, kModule, "Failed to set key value");
      written = false;
    }
  }
  return written;
}

// The line on the terminal: the cause, and the reason file only when this
// run wrote it.
void note_cause(const std::string& cause, bool written) {
  // The suffix sends the reader to the reason file only when written is true, which the main test
  // checks on standard error.
  UPDTNoteFailure(ExitValue(UpdtResult::kCheckLookAtReason), "%s%s", cause.c_str(),
                  written ? " (the user interface's text is in /tmp/customized_reason)"
                          : "; /tmp/customized_reason could not be written");
}

// The line on the terminal for a check that could not be made: nothing was
// written to the reason file.
void note_unjudged(const std::string& why) {
  // Nothing reaches the reason file on this path. Because the file was removed at the start, the
  // interface finds none rather than an earlier answer.
  UPDTNoteFailure(ExitValue(UpdtResult::kCheckLookAtReason), "the package could not be judged: %s",
                  why.c_str());
}

// Shared refusal of hard checks 2 to 5: writes can_continue=no with the reason, logs the closing
// line, and yields the look-at-reason exit value (62).
[[nodiscard]] int refuse(const std::string& reason, const char* closing, const std::string& cause) {
  note_cause(cause, write_reason("no", reason));
  TLOG(LOG_ERR, kModule, "%s", closing);
  return ExitValue(UpdtResult::kCheckLookAtReason);
}

// What GetSysInfo or GetPatchInfo noted for err, for a check that needed it.
std::string record_problem(int err, const char* otherwise) {
  // Falls back to otherwise when UPDTNotedFailure has nothing noted for err.
  const char* noted = UPDTNotedFailure(err);
  return noted != nullptr ? noted : otherwise;
}

// kGoOn lets the next check run; kEnd means *result already holds the value the caller must
// return.
enum class Step { kGoOn, kEnd };

// Hard check 1: the installed release must allow a direct update.
[[nodiscard]] Step check_release(const std::string& strings, int* result) {
  SysInfo sys{};
  int err = 0;
  // An unreadable system record ends the run unjudged, before any key is written.
  if (GetSysInfo("/", &sys, &err) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to get system info, errorNum = %d", err);
    TLOG(LOG_ERR, kModule, "Failed to parse version to update");
    note_unjudged(record_problem(err, "the system's version record is unusable"));
    *result = ExitValue(UpdtResult::kCheckLookAtReason);
    return Step::kEnd;
  }
  // Only a build strictly greater than kLastBuildNeedingIntermediate may update directly; the
  // tests see build 7321 pass and build 7320 refused.
  if (sys.buildnumber > kLastBuildNeedingIntermediate) {
    return Step::kGoOn;
  }
  TLOG(LOG_ERR, kModule, "orgOspreyVersion=%d", sys.version);
  const std::string text = package_text(strings, "not_enough_version");
  // Example from the tests: os_name "Osprey" plus RequiredRelease for 6.0 build 7000 gives "Osprey
  // 6.0-7321", kept to 127 characters.
  const std::string release =
      cut(std::string(sys.os_name) + ' ' + RequiredRelease(sys.version, sys.buildnumber), 128);
  const std::string reason = fill(text, release, kReasonSize);
  // Without the text the run goes on; a later step rewrites the file.
  bool written = set_reason_key("can_continue", "no");
  if (!set_reason_key("reason", reason)) {
    TLOG_ERROR_RECORD(LOG_ERR, kModule, "Failed to set key value");
    written = false;
  }
  // The reason is empty only when the text is missing or empty. can_continue=no has already been
  // written and stays unless a later step rewrites it. soft_checks writes "yes", but if it ends
  // unjudged first, the file keeps "no" with an empty reason.
  if (reason.empty()) {
    return Step::kGoOn;
  }
  TLOG(LOG_ERR, kModule, "Version not enough");
  note_cause("the installed build " + std::to_string(sys.buildnumber) +
                 " must first be updated to " + release,
             written);
  *result = ExitValue(UpdtResult::kCheckLookAtReason);
  return Step::kEnd;
}

// The iSCSI LUN configuration at path, when it is root's regular file of a
// sane size: the top of a volume is open to other accounts, and what they
// put there (a link to a root-only file, a FIFO, a file of their own or one
// without an end) must neither steer nor hold this check. Anything else
// counts as absent, logged.
[[nodiscard]] UniqueFd OpenLunConf(const char* path) {
  // O_NOFOLLOW makes a symbolic link fail instead of being followed, and O_NONBLOCK keeps a FIFO
  // from holding the open. O_NOCTTY stops a terminal device becoming the controlling terminal.
  // O_CLOEXEC keeps the descriptor out of programs started later.
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Plain absence is silent; any other open failure, such as a refused link, is logged below as
  // absent.
  if (!fd.valid() && errno == ENOENT) {
    return fd;
  }
  struct stat st;
  // fstat describes the opened file itself. It must be regular, owned by uid 0, have a single
  // link, carry no group or other write bit, and be at most 1 MiB.
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      st.st_nlink != 1 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size > kLunConfLimit) {
    TLOG(LOG_ERR, kModule, "%s is not root's own configuration file: taken as absent", path);
    return UniqueFd();
  }
  return fd;
}

// Hard check 2: iSCSI LUNs on a volume too full to take their update.
[[nodiscard]] Step check_iscsi_volumes(const std::string& strings, int* result) {
  constexpr const char kClosing[] =
      "Failed to pass free volume space hard check for iSCSI LUN updater.";
  // The flags select internal and expansion-unit volumes; the tests see USB volumes, and volumes
  // missing from the volume table, left out. A null list leaves the loop unrun.
  VolumesPtr volumes(volume_mount_vol_all_enum(0, VOL_LOC_INTERNAL | VOL_LOC_EUNIT, 0));
  for (const VOL_INFO* volume = volumes.get(); volume != nullptr; volume = volume->next) {
    // Boundary: a volume with exactly 100 MiB free (104857600 bytes) is examined, while one with a
    // 4096-byte page more is skipped.
    if (fs_get_fs_avail_size(volume->mountpoint) > kIscsiFullBytes) {
      continue;
    }
    for (const char* pattern : kIscsiLunConfs) {
      char conf[1024];
      std::snprintf(conf, sizeof conf, pattern, volume->mountpoint);
      UniqueFd opened = OpenLunConf(conf);
      if (!opened.valid()) {
        continue;
      }
      // A fresh list for each file. A failed allocation ends the run unjudged, because the volume
      // cannot be cleared.
      SzListPtr sections = SzListMake(1024);
      if (!sections) {
        TLOG_ERROR_RECORD(LOG_ERR, kModule, "Failed to allocate memory for list.");
        TLOG(LOG_ERR, kModule, "%s", kClosing);
        note_unjudged("no memory to read the iSCSI LUN configuration");
        *result = ExitValue(UpdtResult::kCheckLookAtReason);
        return Step::kEnd;
      }
      // Sections are read through a path made from the descriptor that passed OpenLunConf, not
      // from conf again. A file with no section (0) or a read error (negative) is not a LUN table,
      // and the next pattern is tried.
      if (TLIBCFileEnumSection(OpenFilePath(opened.get()).c_str(), sections.handle()) <= 0) {
        continue;
      }
      TLOG(LOG_ERR, kModule, "Out of free space for iSCSI LUN updater. root path: %s",
           volume->mountpoint);
      // Example: "Volume nearly full." with /volume2 gives "Volume nearly full.<br>[/volume2]",
      // kept to 511 characters.
      const std::string reason =
          cut(package_text(strings, "full_volume_desc") + "<br>[" + volume->mountpoint + "]",
              kShortReasonSize);
      *result = refuse(reason, kClosing,
                       std::string("the volume ") + volume->mountpoint +
                           " holds iSCSI LUNs and has 100 MiB or less free to update them");
      // The first volume and pattern with sections decides; later volumes are not looked at.
      return Step::kEnd;
    }
  }
  return Step::kGoOn;
}

// Hard check 3: an LDAP server of an older system in a running cluster.
[[nodiscard]] Step check_cluster_ldap(const std::string& strings, int* result) {
  constexpr const char kClosing[] = "Failed to check ldap server enable state.";
  SysInfo sys{};
  int err = 0;
  if (GetSysInfo("/", &sys, &err) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to get system info, errorNum = %d", err);
    TLOG(LOG_ERR, kModule, "%s", kClosing);
    note_unjudged(record_problem(err, "the system's version record is unusable"));
    *result = ExitValue(UpdtResult::kCheckLookAtReason);
    return Step::kEnd;
  }
  // Refuses only for builds up to 15016 when service_is_enabled answers 1. The tests show a paused
  // service counts as enabled, while a run-time "auto_start":"no" does not.
  if (sys.buildnumber > kLastBuildWithLdapConflict || service_is_enabled("ldap-server") != 1) {
    return Step::kGoOn;
  }
  *result = refuse(cut(package_text(strings, "ldap_with_pwx_desc") + "<br>", kReasonSize), kClosing,
                   "the LDAP server is enabled on a cluster node of build " +
                       std::to_string(sys.buildnumber) + ", which cannot keep it in the update");
  return Step::kEnd;
}

// Hard check 4: packages that cannot run in a cluster.
[[nodiscard]] Step check_cluster_packages(const std::string& strings, int* result) {
  std::string installed;
  for (const char* id : kClusterConflicts) {
    if (proc_exec(kPackageTool, "version", id, nullptr, nullptr) == 0) {
      // Example: Vantlet and Vastmoor answering 0 give "Vantlet, Vastmoor", which fills to "Remove
      // Vantlet, Vastmoor from the cluster.".
      installed += installed.empty() ? id : std::string(", ") + id;
    }
  }
  if (installed.empty()) {
    return Step::kGoOn;
  }
  const std::string reason = fill(package_text(strings, "not_supported_pkg_for_pwx"),
                                  cut(installed, kShortReasonSize), kShortReasonSize);
  *result = refuse(reason, "Failed to check if any conflict pkg exists.",
                   "packages that cannot run in a cluster are installed: " + installed);
  return Step::kEnd;
}

// Hard check 5: disaster recovery blocks the update unless told to skip.
[[nodiscard]] Step check_disaster_recovery(const std::string& strings, int* result) {
  // Goes on unless TLIBCConfSystemdrRunning answers exactly 1. A skip marker counts only when
  // TLIBCTmpMarkerIsRoot answers 1; the tests see another account's marker ignored.
  if (TLIBCConfSystemdrRunning() != 1 || TLIBCTmpMarkerIsRoot(kSkipDrCheck, 0) == 1) {
    return Step::kGoOn;
  }
  *result = refuse(cut(package_text(strings, "block_new_osprey_dr_desc") + "<br>", kReasonSize),
                   "Failed to upgrade due to some reason in Q7DR.",
                   "disaster recovery is running on this machine");
  return Step::kEnd;
}

// The list items of the present packages of table, appended to list.
template <size_t N>
void list_present(const PackageRow (&table)[N], SzListPtr& list) {
  for (const PackageRow& row : table) {
    char enabled[256];
    std::snprintf(enabled, sizeof enabled, "/var/packages/%s/enabled", row.id);
    // Presence is a regular file at /var/packages/<id>/enabled, for example
    // /var/packages/ZephyrLog/enabled.
    if (TLIBCFileIsRegular(enabled) != 1) {
      continue;
    }
    const std::string item =
        std::string("<li style=\"list-style-position: inside;\">") + row.name + "</li>";
    // A failed append is logged and the item dropped, so itemCount does not include it.
    if (TLIBCSzListAppend(list.handle(), item.c_str()) < 0) {
      TLOG(LOG_ERR, kModule, "Failed to append %s to list", row.name);
    }
  }
}

[[nodiscard]] std::string list_items(const SzListPtr& list, const char* failure) {
  char items[kItemsSize];
  // The empty separator concatenates the items, giving "<li ...>Glintcase</li><li
  // ...>Oxbend</li>".
  if (TLIBCSzListDump2Str(list.get(), "", items, sizeof items) < 0) {
    TLOG(LOG_ERR, kModule, "%s", failure);
  }
  return items;
}

// Soft part S1: installed packages the new release drops.
[[nodiscard]] std::string packages_part(const std::string& strings, SzListPtr& incompatible,
                                        SzListPtr& neverSupported) {
  list_present(kIncompatible, incompatible);
  list_present(kNeverSupported, neverSupported);
  // With neither table present, no text is read and the part is empty.
  if (incompatible->itemCount == 0 && neverSupported->itemCount == 0) {
    return {};
  }
  const std::string incompatibleText = package_text(strings, "incompatible_desc");
  const std::string neverSupportText = package_text(strings, "never_support_desc");
  const std::string incompatibleItems =
      list_items(incompatible, "Failed to dump incompatible list to string");
  const std::string neverSupportItems =
      list_items(neverSupported, "Failed to dump never_support list to string");
  std::string part;
  // Incompatible packages come first, then never-supported ones, each followed by "<br>". Example:
  // "Incompatible:<li>..Glintcase..<li>..Oxbend..<br>No longer supported:<li>..Zephyr Log..<br>".
  if (incompatible->itemCount > 0) {
    part += incompatibleText + incompatibleItems + "<br>";
  }
  if (neverSupported->itemCount > 0) {
    part += neverSupportText + neverSupportItems + "<br>";
  }
  return cut(part, kReasonSize);
}

// The major number of the installed document suite, or 0 when unknown.
[[nodiscard]] long quill_major() {
  char version[32] = {};
  if (TLIBCFileGetKeyValue(kQuillInfo, "version", version, sizeof version) <= 0) {
    TLOG_ERROR_RECORD(LOG_ERR, kModule, "Failed to get Quill version");
    return 0;
  }
  SzListPtr tokens = SzListMake(32);
  if (!tokens) {
    TLOG_ERROR_RECORD(LOG_ERR, kModule, "Failed to allocate memory");
    return 0;
  }
  // Example: "2.4.1" splits into "2", "4" and "1"; the first token gives 2.
  const int count = TLIBCStrTok(version, ".", tokens.handle());
  if (count < 0) {
    TLOG_ERROR_RECORD(LOG_ERR, kModule, "Failed to get Quill token from %s.", version);
    return 0;
  }
  if (count == 0) {
    TLOG(LOG_ERR, kModule, "Failed to get Quill version from %s", version);
    return 0;
  }
  // strtol of a non-numeric first token gives 0, which callers take as unknown.
  return std::strtol(TLIBCSzListGet(tokens.get(), 0), nullptr, 10);
}

// Soft part S3: a document suite that must move to release 3.
[[nodiscard]] std::string document_suite_part(const std::string& strings) {
  if (access(kQuillInfo, F_OK) != 0) {
    return {};
  }
  const long major = quill_major();
  // Zero counts as unknown, so "0.9" adds nothing. Majors 1 and 2 get the move text; 3 and above
  // add nothing.
  if (major == 0 || major > kLastQuillMajorToReplace) {
    return {};
  }
  // A regular Driftbay INFO switches to the text that also asks for Driftbay's replacement.
  const char* key = TLIBCFileIsRegular(kDriftbayInfo) == 1 ? "update_to_quill3_and_replace_cloud"
                                                           : "update_to_quill3";
  return cut(package_text(strings, key) + "<br>", kReasonSize);
}

// Soft checks run in order: package tables, then the package record, free space and the document
// suite. can_continue=yes is written even with nothing to say, so the interface always finds this
// run's answer. Returns 0 when the reason is empty, otherwise 62 with a cause line.
[[nodiscard]] int soft_checks(const RunContext& context, const std::string& strings) {
  constexpr const char kFailed[] = "soft check failed";
  SzListPtr incompatible = SzListMake(512);
  SzListPtr neverSupported = SzListMake(512);
  if (!incompatible || !neverSupported) {
    TLOG(LOG_ERR, kModule, "Failed to allocate list");
    TLOG(LOG_ERR, kModule, "%s", kFailed);
    note_unjudged("no memory for the package lists");
    return ExitValue(UpdtResult::kCheckLookAtReason);
  }
  // The package lists are built before the package record is read; if that read fails, nothing is
  // written at all.
  const std::string packages = packages_part(strings, incompatible, neverSupported);

  MallocPtr<char> path = copy_program_path(context);
  if (!path) {
    TLOG(LOG_ERR, kModule, "%s", kFailed);
    note_unjudged("no memory for the program path");
    return ExitValue(UpdtResult::kCheckLookAtReason);
  }
  PatchInfo patch{};
  int err = 0;
  // dirname of the copy gives the package directory, where GetPatchInfo looks for the package's
  // record.
  if (GetPatchInfo(dirname(path.get()), &patch, &err) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to get patch info, errorNum = %d", err);
    TLOG(LOG_ERR, kModule, "%s", kFailed);
    note_unjudged(record_problem(err, "the package's VERSION is unusable"));
    return ExitValue(UpdtResult::kCheckLookAtReason);
  }
  std::string space;
  // A false answer adds the space text. In the tests an extract size of 262144 KiB needs more than
  // 512 MiB free: exactly 512 MiB is refused, and one page more passes.
  if (!PackageVolumeHasRoom(patch.packageextractsize, kFunction, false)) {
    space = cut(package_text(strings, "full_volume_desc") + "<br>", kReasonSize);
  }
  const std::string suite = document_suite_part(strings);
  // Joined as packages, then space, then suite, for example "No longer
  // supported:<li>..Bellvane..<br>Volume nearly full.<br>Update Quillpad to 3.<br>".
  const std::string reason = cut(packages + space + suite, kReasonSize);
  const bool written = write_reason("yes", reason);
  if (reason.empty()) {
    return 0;
  }
  TLOG(LOG_ERR, kModule, "Inform user or block update flow");
  std::string cause = "the update may go on, but the user must know first:";
  if (!packages.empty()) {
    cause += " installed packages that the new release drops or does not support;";
  }
  if (!space.empty()) {
    cause += " no data volume has twice the packages' " + std::to_string(patch.packageextractsize) +
             " KiB free;";
  }
  if (!suite.empty()) {
    cause += " the document suite must move to release 3;";
  }
  // The reason is non-empty here, so at least one segment was appended, and this drops its final
  // ';'.
  cause.pop_back();
  note_cause(cause, written);
  // Even with can_continue=yes, the non-zero value tells the interface to show the reason before
  // the user goes on.
  return ExitValue(UpdtResult::kCheckLookAtReason);
}

}  // namespace

size_t FillPackageText(const char* text, const char* value, char* out, size_t size) {
  // A null out or a size of 0 writes nothing and returns 0.
  if (out == nullptr || size == 0) {
    return 0;
  }
  std::string filled;
  bool valueUsed = false;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    // "%%" becomes one '%'. The extra ++c plus the loop step moves past both characters.
    if (c[0] == '%' && c[1] == '%') {
      filled += '%';
      ++c;
    } else if (c[0] == '%' && c[1] == 's' && !valueUsed) {
      filled += value != nullptr ? value : "";
      valueUsed = true;
      ++c;
    } else {
      // A lone '%', including a trailing one where c[1] is the terminating NUL, is copied as it
      // stands.
      filled += *c;
    }
  }
  // Example: "Install v first." with size 8 gives length 7, "Install", then the NUL at out[7].
  const size_t length = filled.size() < size ? filled.size() : size - 1;
  std::memcpy(out, filled.data(), length);
  out[length] = '\0';
  return length;
}

int CheckPackageSizeFullVolume(const RunContext& context) {
  // On a passive node of a running cluster the run returns 0 before clearing the reason file, so
  // an earlier file stays untouched and nothing goes to the terminal.
  if (TLIBCHAIsRunning() == 1 && TLIBCHAIsRoleActive() == 0) {
    // The active node answers for the cluster.
    return 0;
  }
  MallocPtr<char> path = copy_program_path(context);
  if (!path) {
    note_unjudged("no memory for the program path");
    return ExitValue(UpdtResult::kCheckLookAtReason);
  }
  char strings[1024];
  // The path becomes "<package directory>/texts/<language>/strings", for example
  // /volume1/upd@te/texts/enu/strings for language "enu".
  std::snprintf(strings, sizeof strings, "%s/texts/%s/strings", dirname(path.get()),
                context.language);
  // An earlier run's reasons left in place would be read as this run's.
  if (TLIBCTmpPathRemove(kReasonFile) != 0) {
    // A failed removal is only logged. Removal comes before the strings test, so a missing text
    // file ends the run with no reason file.
    TLOG(LOG_ERR, kModule, "%s could not be cleared [%m]", kReasonFile);
  }
  // Without the text file no answer can be worded, so the run ends unjudged.
  if (TLIBCFileIsRegular(strings) != 1) {
    char record[64];
    TLOG(LOG_ERR, kModule, "Failed to get strings! %s%s", strings,
         error_suffix(record, sizeof record));
    note_unjudged(std::string("the package has no message texts ") + strings);
    return ExitValue(UpdtResult::kCheckLookAtReason);
  }
  const std::string text_file = strings;
  int result = 0;
  // Release comes before iSCSI, and a refusal by one leaves every later check unrun.
  if (check_release(text_file, &result) == Step::kEnd ||
      check_iscsi_volumes(text_file, &result) == Step::kEnd) {
    return result;
  }
  // Cluster checks run only while the cluster runs. LDAP comes first, so the package tool is not
  // asked when LDAP refuses.
  if (TLIBCHAIsRunning() == 1 && (check_cluster_ldap(text_file, &result) == Step::kEnd ||
                                  check_cluster_packages(text_file, &result) == Step::kEnd)) {
    return result;
  }
  if (check_disaster_recovery(text_file, &result) == Step::kEnd) {
    return result;
  }
  // Reached only when every hard check let the run go on.
  return soft_checks(context, text_file);
}
