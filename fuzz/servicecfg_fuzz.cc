// The service configuration reader: a service's base, override and run-time
// JSON files at their fixed places, read, validated, merged, queried, and
// the run-time list rewritten the way the failed-run reset does it.
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libtarn/list/szlist.h"
#include "libtarn/servicecfg/servicecfg_info.h"
#include "libtarn/servicecfg/servicecfg_store.h"
#include "libtarn/servicecfg/servicecfg_validate.h"

namespace {

constexpr char kService[] = "svc";
constexpr unsigned kSelectors[] = {
    SERVICECFG_INFO_VOLUME,           SERVICECFG_INFO_SHARE,
    SERVICECFG_INFO_UPSTART,          SERVICECFG_INFO_SYSV,
    SERVICECFG_INFO_REQUIRED_SERVICE, SERVICECFG_INFO_CONFLICT_SERVICE,
    SERVICECFG_INFO_FIREWALL_SECTION, SERVICECFG_INFO_CUSTOM,
    SERVICECFG_INFO_REQUEST_SERVICE,
};

std::vector<std::string> Items(const TLIBSzList* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->itemCount; ++i) {
    const char* item = TLIBCSzListGet(list, i);
    FUZZ_CHECK(item != nullptr);
    items.emplace_back(item);
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Split(data, size, 3);
  char paths[3][4096];
  for (int layer = 0; layer < 3; ++layer) {
    FUZZ_CHECK(servicecfg_config_path_get(layer, kService, paths[layer], sizeof paths[layer]) == 0);
    fuzz::WriteFile(paths[layer], parts[layer]);
  }
  unlink(SERVICECFG_ERROR_DIR "/svc.cfg");

  const int valid = servicecfg_validate(paths[0]);
  FUZZ_CHECK(valid == 0 || valid == -1);
  if (json_object* merged = servicecfg_root_object_get(kService)) {
    FUZZ_CHECK(valid == 0 && json_object_is_type(merged, json_type_object));
    json_object_put(merged);
  }
  int mode = 0;
  if (servicecfg_service_runkey_get(kService, &mode) == 0) {
    FUZZ_CHECK(mode >= SERVICE_START_ENABLED && mode <= SERVICE_START_PAUSED);
  }
  FUZZ_CHECK(service_is_enabled(kService) ==
             (mode == SERVICE_START_ENABLED || mode == SERVICE_START_PAUSED));
  (void)service_is_package(kService);
  char value[8];
  (void)servicecfg_string_value_get(kService, "auto_start", value, sizeof value);
  for (unsigned selector : kSelectors) {
    SzListPtr list = SzListMake(8);
    (void)servicecfg_config_info_get(kService, selector, list.handle());
  }

  // The reset of a failed run: drop one entry of the run-time list and read
  // the list back.
  SzListPtr custom = SzListMake(8);
  if (servicecfg_config_info_get(kService, SERVICECFG_INFO_CUSTOM, custom.handle()) == 0) {
    std::vector<std::string> items = Items(custom.get());
    if (!items.empty()) {
      items.erase(items.begin());
      (void)TLIBCSzListRemove(custom.get(), 0);
    }
    // An empty list removes the run-time member, which lets a lower layer's
    // list show through: only a list left standing must read back.
    if (servicecfg_config_info_set(kService, SERVICECFG_INFO_CUSTOM, custom.get()) == 0 &&
        !items.empty()) {
      SzListPtr again = SzListMake(8);
      FUZZ_CHECK(servicecfg_config_info_get(kService, SERVICECFG_INFO_CUSTOM, again.handle()) == 0);
      FUZZ_CHECK(Items(again.get()) == items);
    }
  }
  SzListPtr services = SzListMake(8);
  FUZZ_CHECK(service_enum(services.handle()) == 0);
  FUZZ_CHECK(services->itemCount == (valid == 0 ? 1 : 0));
  return 0;
}
