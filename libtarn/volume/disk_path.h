// The device of the system partition.
#pragma once

#include <cstddef>

// Writes "/dev/md0" on RAID platforms, else "/dev/sda1", cut to length.
// 0, or -1 when path is missing or length is 0.
[[nodiscard]] int disk_sys_device_path_get(char* path, size_t length);
