// The space check run before an update touches anything.
#pragma once

#include <cstdint>

#include "checks/version_info.h"
#include "run/run_context.h"

// Reads the package of package_dir into patch, checks
// the system partition, the upgrade path and the model, a data volume for
// the package payload and, in the installation environment (the context's
// network-install flag), the system on the disk. 0 when the update may go
// on, else the result code (5 to 20).
[[nodiscard]] int CheckPackageSize(const RunContext& context, const char* package_dir,
                                   PatchInfo* patch);

// Looks for an internal data volume with more than twice packageextractsize
// KiB free among the read-write mount points under "/volume"; having no
// internal volume at all passes. The walk is logged under caller's name; with
// advise set, a refusal after the walk leaves its advice in the message file.
// Whether the package fits.
[[nodiscard]] bool PackageVolumeHasRoom(int64_t packageextractsize, const char* caller,
                                        bool advise);

// 1 when the system partition can take extractsize KiB plus a reserve, else 0.
[[nodiscard]] int CheckSystemPartitionSize(int64_t extractsize);

// 1 when "/dev/sda" has the legacy layout whose system partition of size1
// sectors counts as larger than it is, else 0.
[[nodiscard]] int IsSystemPartitionResizable(int64_t size1);

// Size in 512-byte sectors of partition n of disk as the partition tool lists
// it, with its start sector and partition id; -1 on failure.
[[nodiscard]] long long DiskPartitionQuery(int n, const char* disk, uint64_t* start, unsigned* id);

// The same from one line of "sfdisk -l -uS" output: device, start, end,
// size, id and type name. The size, or -1 when the line lacks a field.
[[nodiscard]] long long DiskPartitionParseLine(const char* line, uint64_t* start, unsigned* id);
