/*
 * Reads the version record of an installed system (a key file of defaults and a VERSION file under
 * a root) and of an update package (a VERSION file in a directory) into records the caller has
 * zero-filled. Both readers check their arguments, build the paths, then read keys through the
 * key-value reader. A required key that is absent or too long for its buffer stops the read, sets
 * *err, logs and leaves a failure note naming the file and key. Optional keys fall back to a
 * default or stay empty. Text is turned into numbers only once the required keys are in hand, and
 * a last check rejects a record that is no release.
 */
#include "checks/version_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/installed_build.h"
#include "libtarn/file/keyvalue.h"
#include "run/failure_note.h"
#include "run/result_codes.h"

namespace {

constexpr const char kModule[] = "version_info";

constexpr const char kDefaultOsName[] = "Osprey";
// The longest build number a version record takes (a 9-byte buffer).
constexpr int kBuildNumberLength = 8;

// Result of the key-value reader: > 0 found and fitted, 0 absent, < 0 error.
template <size_t N>
[[nodiscard]] int read_key(const char* path, const char* key, char (&value)[N]) {
  // N is passed as the buffer size, so a value fits only with room for its terminator; the tests
  // show a 128-character unique fitting the 129-byte buffer while a 129-character one does not.
  return TLIBCFileGetKeyValue(path, key, value, static_cast<int>(N));
}

[[nodiscard]] int32_t to_int32(const char* text) {
  // With no end pointer, strtol skips leading blanks and stops at the first non-digit, so " 3rc"
  // gives 3, and text with no digits gives 0.
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}
[[nodiscard]] int64_t to_int64(const char* text) {
  return static_cast<int64_t>(std::strtol(text, nullptr, 10));
}

// Only the last two digits of minor count: major 6 with minor 2 gives 602, and minor 123 gives 600
// + 23 = 623.
[[nodiscard]] int32_t compute_version(int32_t major, int32_t minor) {
  return major * 100 + minor % 100;
}

// A key that must be present, its value buffer and what is logged without it.
struct Required {
  const char* key;
  // Caller-owned buffer that the reader fills; nothing here keeps or frees it.
  char* value;
  // Full buffer size in bytes, terminator included.
  int size;
  // In GetSysInfo this is a format with one %s for the file path; in GetPatchInfo it is logged as
  // plain text.
  const char* message;
};

// The first key of keys that path lacks (or whose value does not fit), or null.
[[nodiscard]] const Required* first_missing(const char* path, std::span<const Required> keys) {
  // Keys are read in array order and the scan stops at the first failure, so the order decides
  // which key the note names, and buffers of later keys stay unread.
  for (const Required& r : keys) {
    if (TLIBCFileGetKeyValue(path, r.key, r.value, r.size) <= 0) {
      // Points into the caller's array, so it stays valid only while that array lives.
      return &r;
    }
  }
  return nullptr;
}

// A file of the system below root as a reader would write it.
std::string SystemFile(const char* root, const char* file) {
  const std::string_view top(root);
  // Builds only the name shown in failure notes, never a path that is opened: root "/" gives the
  // file name alone, any other root is prepended directly.
  return top == "/" ? std::string(file) : std::string(top) + file;
}

template <size_t N, size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
  // snprintf cuts to N - 1 bytes and always terminates; every call here copies from a buffer of
  // the same size as its field, so nothing is cut.
  std::snprintf(to, N, "%s", from);
}

}  // namespace

bool IsUsableVersionFile(const char* path) {
  struct stat st {};
  // Masking with file type plus owner-read and comparing with regular-file plus owner-read demands
  // both, ignoring group and other bits; a failed stat or size 0 also gives false.
  return stat(path, &st) == 0 && (st.st_mode & (S_IFMT | S_IRUSR)) == (S_IFREG | S_IRUSR) &&
         st.st_size != 0;
}

int GetSysInfo(const char* root, SysInfo* info, int* err) {
  // Returns before touching *err or *info, as the tests check.
  if (root == nullptr || info == nullptr || err == nullptr) {
    TLOG(LOG_ERR, kModule, "bad parameters");
    return -1;
  }
  char confPath[128];
  char versionPath[128];
  std::snprintf(confPath, sizeof confPath, "%s/%s", root, kDefaultsConf);
  std::snprintf(versionPath, sizeof versionPath, "%s/%s", root, kVersionFile);

  // Each buffer is one byte longer than the longest value accepted, so major takes at most four
  // digits; text buffers match the sizes of the SysInfo fields.
  char unique[129] = {};
  char osName[9] = {};
  char major[5] = {};
  char minor[5] = {};
  char buildphase[17] = {};
  char productversion[33] = {};

  // Read first, so a root with no defaults file at all is reported as a missing model.
  if (read_key(confPath, "unique", unique) <= 0) {
    TLOG(LOG_ERR, kModule, "fail to read company in %s", confPath);
    *err = ExitValue(UpdtResult::kCheckSystemModelMissing);
    UPDTNoteFailure(*err, "the system's %s names no model (no key unique)",
                    SystemFile(root, kDefaultsConf).c_str());
    return -1;
  }
  if (read_key(confPath, "os_name", osName) <= 0) {
    // Taken when os_name is absent or does not fit; the tests show a nine-character name giving
    // way to the default.
    copy_text(osName, kDefaultOsName);
  }
  const Required required[] = {
      {"majorversion", major, sizeof major, "fail to read major version in %s"},
      {"minorversion", minor, sizeof minor, "fail to read minor version in %s"},
      {"buildphase", buildphase, sizeof buildphase, "fail to read buildphase in %s"},
  };
  // major, minor and buildphase are all required; the first one absent or too long is the one
  // reported.
  if (const Required* missing = first_missing(versionPath, required)) {
    TLOG(LOG_ERR, kModule, missing->message, versionPath);
    *err = ExitValue(UpdtResult::kCheckSystemRecord);
    UPDTNoteFailure(*err, "the system's %s has no usable %s",
                    SystemFile(root, kVersionFile).c_str(), missing->key);
    return -1;
  }
  // Not required: only a reader error is logged, and the tests show an absent or 33-character
  // value leaving the field empty.
  if (read_key(versionPath, "productversion", productversion) < 0) {
    TLOG(LOG_ERR, kModule, "fail to read porduct version in %s", versionPath);
  }
  const InstalledBuild build = ReadInstalledBuild(versionPath, kBuildNumberLength);
  // The tests show a nine-character build number failing here, past the eight-character limit.
  if (build.found <= 0) {
    TLOG(LOG_ERR, kModule, "fail to read buildnumber in %s", versionPath);
    *err = ExitValue(UpdtResult::kCheckSystemRecord);
    UPDTNoteFailure(*err, "the system's %s has no usable buildnumber",
                    SystemFile(root, kVersionFile).c_str());
    return -1;
  }

  // Nothing is written into *info before this point, so every earlier failure leaves the record
  // untouched.
  info->major = to_int32(major);
  info->minor = to_int32(minor);
  info->buildnumber = static_cast<int32_t>(build.number());
  info->buildphase = to_int32(buildphase);
  info->version = compute_version(info->major, info->minor);
  copy_text(info->unique, unique);
  copy_text(info->os_name, osName);
  copy_text(info->productversion, productversion);

  // A release needs a non-zero build and major of at least 1: major 0 and minor 2 give 2 and fail,
  // yet the record stays filled.
  if (info->buildnumber != 0 && info->version >= 100) {
    return 0;
  }
  TLOG(LOG_ERR, kModule, "bad buildnumber or version of system in [%s]: %s, %s, %s", root,
       build.text.c_str(), major, minor);
  *err = ExitValue(UpdtResult::kCheckSystemRecord);
  UPDTNoteFailure(*err,
                  "the system's %s gives buildnumber \"%s\", majorversion \"%s\" and "
                  "minorversion \"%s\": no release (a build above 0, a version of 1.0 or later)",
                  SystemFile(root, kVersionFile).c_str(), build.text.c_str(), major, minor);
  return -1;
}

int GetPatchInfo(const char* dir, PatchInfo* info, int* err) {
  if (dir == nullptr || info == nullptr || err == nullptr) {
    TLOG(LOG_ERR, kModule, "bad parameters");
    return -1;
  }
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s", dir, kPackageVersionFile);

  // Checked before any key is read, so a missing, empty, non-regular or owner-unreadable file
  // fails with *info untouched.
  if (!IsUsableVersionFile(path)) {
    TLOG(LOG_ERR, kModule, "the file [%s]", path);
    *err = ExitValue(UpdtResult::kCheckPackageRecord);
    UPDTNoteFailure(*err, "the package's VERSION is missing, empty or not readable");
    return -1;
  }

  char unique[129] = {};
  char major[5] = {};
  char minor[5] = {};
  char buildphase[17] = {};
  char productversion[33] = {};
  char buildnumber[kBuildNumberLength + 1] = {};
  // 128 bytes each, so a size takes at most 127 characters; a 128-digit value does not fit and
  // counts as missing.
  char sizes[4][128] = {};

  if (read_key(path, "unique", unique) <= 0) {
    *err = ExitValue(UpdtResult::kCheckPackageModelMissing);
    UPDTNoteFailure(*err, "the package's VERSION names no model (no key unique)");
    return -1;
  }
  // The required keys are split around productversion, which is read between them.
  const Required beforeProduct[] = {
      {"majorversion", major, sizeof major, "Fail to read new major version"},
      {"minorversion", minor, sizeof minor, "Fail to read new minor version"},
      {"buildphase", buildphase, sizeof buildphase, "Fail to read new build phase"},
  };
  const Required afterProduct[] = {
      {"buildnumber", buildnumber, sizeof buildnumber, "Fail to read new build number"},
      {"extractsize", sizes[0], sizeof sizes[0], "Fail to get patch size"},
      {"packageextractsize", sizes[1], sizeof sizes[1], "Fail to get package size"},
      {"indexdbextractsize", sizes[2], sizeof sizes[2], "Fail to get indexdb size"},
      {"tarnhdpackimgextractsize", sizes[3], sizeof sizes[3], "Fail to get tarnhdpack size"},
  };
  if (const Required* missing = first_missing(path, beforeProduct)) {
    TLOG(LOG_ERR, kModule, "%s", missing->message);
    *err = ExitValue(UpdtResult::kCheckPackageRecord);
    UPDTNoteFailure(*err, "the package's VERSION has no usable %s", missing->key);
    return -1;
  }
  if (read_key(path, "productversion", productversion) < 0) {
    TLOG(LOG_ERR, kModule, "Fail to read new product version");
  }
  if (const Required* missing = first_missing(path, afterProduct)) {
    TLOG(LOG_ERR, kModule, "%s", missing->message);
    *err = ExitValue(UpdtResult::kCheckPackageRecord);
    UPDTNoteFailure(*err, "the package's VERSION has no usable %s", missing->key);
    return -1;
  }

  // These fields are written before the size check below, so a bad size leaves a partly filled
  // record.
  copy_text(info->unique, unique);
  copy_text(info->productversion, productversion);
  info->major = to_int32(major);
  info->minor = to_int32(minor);
  info->buildphase = to_int32(buildphase);
  info->buildnumber = to_int32(buildnumber);
  // A size is KiB of room: a negative one, or one past the 64-bit range,
  // is no size that can be read, whatever strtol would make of it.
  for (size_t i = 0; i < std::size(afterProduct) - 1; ++i) {
    // Index shifted by one to skip buildnumber, so i = 0..3 visits the four size keys in
    // sizes[0..3].
    const Required& size = afterProduct[i + 1];
    // Cleared first so ERANGE reflects only this strtoll call.
    errno = 0;
    const long long value = std::strtoll(size.value, nullptr, 10);
    // "-5" fails on sign and a 20-digit value on ERANGE; text with no digits reads as 0 and
    // passes.
    if (value < 0 || errno == ERANGE) {
      TLOG(LOG_ERR, kModule, "%s: [%s]", size.message, size.value);
      *err = ExitValue(UpdtResult::kCheckPackageRecord);
      UPDTNoteFailure(*err, "the package's VERSION gives %s as \"%s\", not a size in KiB", size.key,
                      size.value);
      return -1;
    }
  }
  // Values here are already range-checked by strtoll above.
  info->extractsize = to_int64(sizes[0]);
  info->packageextractsize = to_int64(sizes[1]);
  info->indexdbextractsize = to_int64(sizes[2]);
  info->hdpackimgextractsize = to_int64(sizes[3]);
  info->version = compute_version(info->major, info->minor);

  // Same release rule as the system: major 1 with minor 1 gives 101 and passes.
  if (info->buildnumber != 0 && info->version >= 100) {
    return 0;
  }
  TLOG(LOG_ERR, kModule, "bad buildnumber or version of patch in [%s]: %s, %s, %s", path,
       buildnumber, major, minor);
  *err = ExitValue(UpdtResult::kCheckPackageRecord);
  UPDTNoteFailure(*err,
                  "the package's VERSION gives buildnumber \"%s\", majorversion \"%s\" and "
                  "minorversion \"%s\": no release (a build above 0, a version of 1.0 or later)",
                  buildnumber, major, minor);
  return -1;
}
