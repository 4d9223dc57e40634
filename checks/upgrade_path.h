// The upgrade path gate: may this package be applied to this system?
#pragma once

#include <string>

#include "checks/version_info.h"

// Compares versions and builds. networkInstall is set in the installation
// environment; diskCheck when sys was read from a disk mounted at "/tmpRoot".
// 0 when the update may go on; -1 with *err set to 10 (build not newer),
// 13 (major version below 2) or 20 (an intermediate release is needed, the
// advice is in the message file).
[[nodiscard]] int CheckUpgradePath(const SysInfo* sys, const PatchInfo* patch, int networkInstall,
                                   int diskCheck, int* err);

// The decision of CheckUpgradePath without its reports, for tools that
// must leave the files alone. On acceptance *note gets the update-log line
// CheckUpgradePath appends; on result 20 the advice it puts into the message
// file; otherwise it is left alone.
[[nodiscard]] int UpgradePathDecide(const SysInfo* sys, const PatchInfo* patch, int networkInstall,
                                    int diskCheck, int* err, std::string* note);

// Up to this installed build the system must first install an intermediate
// release (RequiredRelease); from the next build on the build comparison
// alone decides.
constexpr int kLastBuildNeedingIntermediate = 7320;

// The release a system of this version and build must install before a
// direct update ("2.1", "4.3", "5.0", "5.2-5565" or "6.0-7321").
[[nodiscard]] const char* RequiredRelease(int version, int buildnumber);

// 0 when both records name the same model, else 12.
[[nodiscard]] int CheckUnique(const SysInfo* sys, const PatchInfo* patch);

// Whether the package in dir is built for this machine: 0 or -1 (the caller
// reports result 12).
[[nodiscard]] int CheckPatchUnique(const char* dir);
