// Another local account of the appliance and what it can do to a run: plant
// files, directories and links in the shared /tmp before a run, or at a
// chosen moment during one, through a stand-in that the run calls then.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/appliance/fixture.h"

namespace appliance {

// The account that plants things: nobody.
inline constexpr uid_t kOtherAccount = 65534;

// A shell command line that runs script with /bin/sh as the other account
// (user and group nobody, no supplementary groups).
std::string as_other_account(const std::string& script);

// Runs script with /bin/sh as the other account inside the appliance.
RunResult run_as_other_account(Appliance& app, const std::string& script);

// From now on the appliance runs script (with /bin/sh, as the caller of
// program, with program's arguments) wherever it runs program; "$REAL" in
// the script names the program it replaced. Works for stand-ins too.
bool interpose(Appliance& app, const std::string& program, const std::string& script);

}  // namespace appliance
