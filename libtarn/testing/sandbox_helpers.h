// Test helpers for tests that run library code inside the appliance sandbox.
#pragma once

#include <utility>
#include <vector>

#include "tests/appliance/fixture.h"

namespace sandbox_helpers {

// An appliance with these volumes and no flash simulator.
inline appliance::ApplianceConfig ConfigWithoutFlash(
    std::vector<appliance::VolumeConfig> volumes = {{"/volume1"}}) {
  appliance::ApplianceConfig config;
  config.flash.reset();
  config.volumes = std::move(volumes);
  return config;
}

}  // namespace sandbox_helpers
