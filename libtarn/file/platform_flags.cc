#include "libtarn/file/platform_flags.h"

#include "libtarn/error/log.h"
#include "libtarn/file/file_helpers.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/keyvalue.h"
#include "libtarn/file/tmp_path.h"

namespace {

constexpr const char kModuleDualHead[] = "conf_support_dual_head";
constexpr const char kModuleSystemdr[] = "conf_systemdr_running";

constexpr const char kDualHeadMarker[] = "/tmp/.dualhead";
constexpr const char kNotDualHeadMarker[] = "/tmp/.not.dualhead";
constexpr const char kSystemdrMarker[] = "/tmp/.systemdr.running";
constexpr const char kNotSystemdrMarker[] = "/tmp/.systemdr.not.running";
constexpr const char kHaMarker[] = "/tmp/.ha.running";
constexpr const char kNotHaMarker[] = "/tmp/.ha.not.running";
constexpr const char kHaRoleActive[] = "/tmp/ha_role_active";

struct CachedFlag {
  bool computed = false;
  int value = 0;
};
CachedFlag usb_station;
CachedFlag support_raid;
int dual_head = -1;

[[nodiscard]] int cached_yes(CachedFlag& flag, const char* key) {
  if (!flag.computed) {
    flag.value = TLIBCConfIsYes(key);
    flag.computed = true;
  }
  return flag.value;
}

// Any kind of file counts as a marker here, but only one root left:
// everyone may write to /tmp.
[[nodiscard]] bool marker_exists(const char* path) { return TLIBCTmpMarkerIsRoot(path, 0) == 1; }

// A marker must be a regular file.
[[nodiscard]] bool marker_is_file(const char* path) { return TLIBCTmpMarkerIsRoot(path, 1) == 1; }

// Records an answer: what someone else left at the name is no marker and
// makes way for root's.
[[nodiscard]] int touch_marker(const char* path) {
  if (!marker_exists(path)) {
    (void)TLIBCTmpPathRemove(path);  // whatever stays makes the touch below fail
  }
  return TLIBCFileTouch(path);
}

[[nodiscard]] bool key_is_yes(const char* conf, const char* key) {
  return TLIBCFileCheckKeyValue(conf, key, "yes", 0) == 1;
}

// The first marker that exists answers; otherwise the key does, and its
// answer is recorded in the matching marker for later processes.
[[nodiscard]] int marker_or_key(const char* yes_marker, const char* no_marker, const char* conf,
                                const char* key, const char* module) {
  if (marker_exists(yes_marker)) {
    return 1;
  }
  if (marker_exists(no_marker)) {
    return 0;
  }
  int answer = key_is_yes(conf, key) ? 1 : 0;
  const char* marker = answer ? yes_marker : no_marker;
  if (touch_marker(marker) != 0) {
    TLOG(LOG_ERR, module, "Failed to touch '%s'", marker);
  }
  return answer;
}

}  // namespace

int TLIBCConfUsbStation(void) { return cached_yes(usb_station, "usbstation"); }

int TLIBCConfSupportRaid(void) { return cached_yes(support_raid, "supportraid"); }

int TLIBCConfSupportDualHead(void) {
  if (dual_head == -1) {
    dual_head = marker_or_key(kDualHeadMarker, kNotDualHeadMarker, kDefaultsConf,
                              "support_dual_head", kModuleDualHead);
  }
  return dual_head;
}

int TLIBCConfSystemdrRunning(void) {
  return marker_or_key(kSystemdrMarker, kNotSystemdrMarker, kLiveConf, "runsystemdr",
                       kModuleSystemdr);
}

int TLIBCHAIsRunning(void) {
  if (marker_is_file(kHaMarker)) {
    return 1;
  }
  if (marker_is_file(kNotHaMarker)) {
    return 0;
  }
  // The positive marker is written elsewhere in the system, never here.
  if (key_is_yes(kDefaultsConf, "support_ha") && key_is_yes(kLiveConf, "runha")) {
    return 1;
  }
  (void)touch_marker(kNotHaMarker);  // without the marker the key is asked again next time
  return 0;
}

int TLIBCHAIsRoleActive(void) {
  return TLIBCHAIsRunning() == 1 && marker_is_file(kHaRoleActive) ? 1 : 0;
}
