// Test helpers for tests that run library code inside the appliance sandbox.
#pragma once

#include <utility>
#include <vector>

#include "tests/appliance/fixture.h"

namespace sandbox_helpers {

// An appliance with these volumes and no flash simulator.
inline appliance::ApplianceSpec SpecWithoutFlash(
    std::vector<appliance::VolumeSpec> volumes = {{"/volume1"}}) {
  appliance::ApplianceSpec spec;
  spec.flash.reset();
  spec.volumes = std::move(volumes);
  return spec;
}

}  // namespace sandbox_helpers
