// Test helpers for tests that run library code inside the appliance sandbox.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/appliance/fixture.h"

// Skips the test when this machine cannot make appliance sandboxes.
#define REQUIRE_SANDBOX()                                 \
  do {                                                    \
    std::string why_no_sandbox;                           \
    if (!appliance::sandbox_available(&why_no_sandbox)) { \
      GTEST_SKIP() << why_no_sandbox;                     \
    }                                                     \
  } while (0)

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
