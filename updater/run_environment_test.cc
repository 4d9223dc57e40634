/*
 * Checks UPDTIsSteeringVariable over a table of names: the loader, malloc and shell-function
 * prefixes and the listed names give 1, and other names give 0.
 */
#include "updater/run_environment.h"

#include <gtest/gtest.h>

namespace {

TEST(RunEnvironment, OnlyTheLoadersAndTheShellsSteeringVariablesAreRemoved) {
  struct Case {
    const char* name;
    int steering;
  } cases[] = {
      {"LD_PRELOAD", 1},
      {"LD_LIBRARY_PATH", 1},
      {"LD_AUDIT", 1},
      {"MALLOC_CHECK_", 1},
      {"GLIBC_TUNABLES", 1},
      {"GCONV_PATH", 1},
      {"IFS", 1},
      {"ENV", 1},
      {"BASH_ENV", 1},
      {"CDPATH", 1},
      {"TMPDIR", 1},
      {"BASH_FUNC_cp%%", 1},
      {"PATH", 0},
      {"LANG", 0},
      {"HOME", 0},
      {"ASAN_OPTIONS", 0},
      {"LDPRELOAD", 0},
      {"ENVIRONMENT", 0},
      {"ld_preload", 0},
      {"", 0},
  };
  // LDPRELOAD, ENVIRONMENT and ld_preload give 0 because prefixes match exactly and
  // case-sensitively, and listed names such as ENV match only whole.
  for (const Case& c : cases) {
    EXPECT_EQ(UPDTIsSteeringVariable(c.name), c.steering) << c.name;
  }
  EXPECT_EQ(UPDTIsSteeringVariable(nullptr), 0);
}

}  // namespace
