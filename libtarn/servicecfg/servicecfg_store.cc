/*
 * Stores a service's configuration as up to three JSON layer files, base, override and run-time,
 * each at <dir>/<service>.cfg as formatted by servicecfg_config_path_get. Reads go through
 * servicecfg_root_object_get_by_layer, which is strict with the base (it must exist, be an object
 * and validate) and lenient with upper layers. servicecfg_root_object_get merges the upper layers
 * over the base. Writes go through servicecfg_root_object_set to servicecfg_root_object_write,
 * which replaces the file through a TempFile and rename.
 */
#include "libtarn/servicecfg/servicecfg_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "libtarn/file/file_helpers.h"
#include "libtarn/file/mkdir_p.h"
#include "libtarn/servicecfg/servicecfg_common.h"
#include "libtarn/servicecfg/servicecfg_validate.h"

namespace {

constexpr const char kModulePathGet[] = "servicecfg_config_path_get";
constexpr const char kModuleGetByLayer[] = "servicecfg_root_object_get_by_layer";
constexpr const char kModuleGet[] = "servicecfg_root_object_get";
constexpr const char kModuleWrite[] = "servicecfg_root_object_write";
constexpr const char kModuleSet[] = "servicecfg_root_object_set";

// Indexed directly by layer number, so the order must stay base, override, run-time to match
// SERVICECFG_LAYER_BASE, _OVERRIDE and _RUNTIME (0, 1, 2).
constexpr const char* kLayerDirs[] = {
    SERVICECFG_BASE_DIR,
    "/usr/tarn/etc/tarnservice.override",
    "/run/tarnservice/service",
};
constexpr int kLayerCount = sizeof kLayerDirs / sizeof kLayerDirs[0];

constexpr int kPathSize = 4095;

[[nodiscard]] const char* printable(const char* text) { return text != nullptr ? text : "(null)"; }

// The directory that holds path, as dirname(3) would name it; none for "".
[[nodiscard]] std::optional<std::string> directory_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty()) {
    return std::nullopt;
  }
  // Examples: "/run/x/s.cfg" gives "/run/x", "s.cfg" gives ".", "/s.cfg" gives "/", and "a//s.cfg"
  // gives "a" once the loop below skips the run of slashes.
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return std::string(1, '.');
  }
  while (slash > 0 && path[slash - 1] == '/') {
    --slash;
  }
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

// A temporary file made beside its target from a mkstemp pattern; it is
// removed unless it was renamed into place.
class TempFile {
 public:
  // mkostemp replaces the trailing XXXXXX of path_ in place; on failure the path is cleared so the
  // destructor unlinks nothing.
  explicit TempFile(std::string pattern)
      : path_(std::move(pattern)), fd_(mkostemp(path_.data(), O_CLOEXEC)) {
    if (fd_ < 0) {
      path_.clear();
    }
  }
  ~TempFile() {
    if (fd_ >= 0) {
      (void)close(fd_);
    }
    if (!path_.empty()) {
      (void)unlink(path_.c_str());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const char* path() const { return path_.c_str(); }
  // Called after the rename: clearing the path keeps the destructor from unlinking the target,
  // while the descriptor stays open and is still closed by the destructor.
  void keep() { path_.clear(); }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

int servicecfg_config_path_get(int layer, const char* service, char* buffer, int size) {
  if (SERVICECFG_ARG_INVALID(kModulePathGet,
                             service == nullptr || buffer == nullptr || size <= 0) ||
      SERVICECFG_ARG_INVALID(kModulePathGet, layer < 0 || layer >= kLayerCount)) {
    return -1;
  }
  // The result is truncated to size and still reported as success; with size 10, layer 2 gives
  // "/run/tarn", nine characters and the terminator.
  std::snprintf(buffer, static_cast<size_t>(size), "%s/%s.cfg", kLayerDirs[layer], service);
  return 0;
}

json_object* servicecfg_root_object_get_by_layer(const char* service, int layer) {
  char path[kPathSize];
  if (servicecfg_config_path_get(layer, service, path, sizeof path) != 0) {
    TLOG(LOG_ERR, kModuleGetByLayer, "Fail to get config for service [%s]", printable(service));
    return nullptr;
  }
  bool regular = TLIBCFileIsRegular(path) == 1;
  if (layer == SERVICECFG_LAYER_BASE && !regular) {
    TLOG(LOG_ERR, kModuleGetByLayer, "service config for service [%s] is not exist", service);
    ERROR_SET(ERR_NOT_FOUND, kModuleGetByLayer);
    return nullptr;
  }
  JsonPtr object;
  if (regular) {
    object = servicecfg_json_read(path);
  }
  if (!object) {
    // A missing or unparsable override or run-time layer adds nothing.
    object.reset(json_object_new_object());
    if (!object) {
      TLOG(LOG_ERR, kModuleGetByLayer, "Failed to create json object for service [%s]", service);
      ERROR_SET(ERR_OUT_OF_MEMORY, kModuleGetByLayer);
      return nullptr;
    }
  }
  bool is_object = json_object_is_type(object.get(), json_type_object);
  // An upper-layer file that parses but is not an object is deleted, so later reads of that layer
  // yield an empty object.
  if (layer != SERVICECFG_LAYER_BASE) {
    if (!is_object) {
      TLOG(LOG_ERR, kModuleGetByLayer,
           "Incorrect object format on service [%s] type [%d] config, remove file [%s]", service,
           layer, path);
      (void)unlink(path);
      ERROR_SET(ERR_BAD_JSON, kModuleGetByLayer);
      return nullptr;
    }
    return object.release();
  }
  if (!is_object) {
    TLOG(LOG_ERR, kModuleGetByLayer, "Incorrect object format on service [%s]", service);
    ERROR_SET(ERR_BAD_JSON, kModuleGetByLayer);
    return nullptr;
  }
  // Validation reads the file again by path, so a base that fails to parse arrives here as an
  // empty object and is rejected by this check, not the type check.
  if (servicecfg_validate(path) != 0) {
    TLOG(LOG_ERR, kModuleGetByLayer, "Failed to validate service file [%s]", path);
    return nullptr;
  }
  return object.release();
}

json_object* servicecfg_root_object_get(const char* service) {
  JsonPtr merged(servicecfg_root_object_get_by_layer(service, SERVICECFG_LAYER_BASE));
  if (!merged) {
    return nullptr;
  }
  // The run-time layer is applied last, so its members win over the override's; an upper layer
  // that fails to load is skipped.
  for (int layer : {SERVICECFG_LAYER_OVERRIDE, SERVICECFG_LAYER_RUNTIME}) {
    JsonPtr upper(servicecfg_root_object_get_by_layer(service, layer));
    if (!upper) {
      continue;
    }
    // Each replaced key is deleted and re-added, so it moves to the end: base {a,b,c} with
    // override {a} ends as {b,c,a}.
    json_object_object_foreach(upper.get(), key, value) {
      // Shallow: a member of the upper layer replaces the whole member below.
      json_object_object_del(merged.get(), key);
      if (!servicecfg_json_add(merged.get(), key, JsonPtr(json_object_get(value)))) {
        ERROR_SET(ERR_OUT_OF_MEMORY, kModuleGet);
        return nullptr;
      }
    }
  }
  return merged.release();
}

int servicecfg_root_object_write(const char* path, json_object* object) {
  if (SERVICECFG_ARG_INVALID(kModuleWrite, path == nullptr || object == nullptr)) {
    return -1;
  }
  std::optional<std::string> directory = directory_of(path);
  if (!directory) {
    TLOG(LOG_ERR, kModuleWrite, "faild to get dir path [%s]", path);
    ERROR_SET(ERR_BAD_PARAMETER, kModuleWrite);
    return -1;
  }
  // EEXIST is tolerated so an existing directory does not fail the write; new directories get mode
  // 0755.
  if (TARNFSMkdirP(directory->c_str(), nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
    char record[128];
    TLOG(LOG_ERR, kModuleWrite, "TARNFSMkdirP(%s) failed. %s (%m)", directory->c_str(),
         error_suffix(record, sizeof record));
    return -1;
  }
  // The temporary sits beside the target so the rename stays on one file system and replaces the
  // target atomically; any early return removes it.
  TempFile temp(std::string(path) + ".XXXXXX");
  if (temp.fd() < 0) {
    ERROR_SET(ERR_OPEN, kModuleWrite);
    return -1;
  }
  if (json_object_to_fd(temp.fd(), object, JSON_C_TO_STRING_PRETTY) != 0) {
    ERROR_SET(ERR_WRITE, kModuleWrite);
    return -1;
  }
  if (rename(temp.path(), path) != 0) {
    ERROR_SET(ERR_RENAME, kModuleWrite);
    return -1;
  }
  temp.keep();
  // The mode is set through the still-open descriptor after the rename, so it applies to the file
  // now at path; a failure here leaves the new content in place.
  if (fchmod(temp.fd(), 0644) != 0) {
    TLOG(LOG_ERR, kModuleWrite, "Fail to chmod [%s]. errno=%m", path);
    ERROR_SET(ERR_SYSCALL, kModuleWrite);
    return -1;
  }
  return 0;
}

int servicecfg_root_object_set(const char* service, json_object* object, int layer) {
  if (SERVICECFG_ARG_INVALID(kModuleSet, service == nullptr || object == nullptr)) {
    return -1;
  }
  char path[kPathSize];
  if (servicecfg_config_path_get(layer, service, path, sizeof path) != 0) {
    return -1;
  }
  return servicecfg_root_object_write(path, object);
}
