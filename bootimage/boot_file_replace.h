// Replacing a file on the mounted eMMC boot partition so that a cut at any
// moment leaves it whole, old or new: the new bytes go to a new name beside
// it (root's own, made afresh), are synced, renamed over the old file, and
// the directory is synced, so the bootloader never finds a partial kernel
// or ramdisk.
#pragma once

#include <string>

// The name beside dir/name that its new bytes are written under first.
[[nodiscard]] std::string BootFileNewName(const std::string& name);

// Replaces directory/name with the bytes of source_fd from its current
// offset to its end. 0, or -1 with errno set; on failure directory/name is
// as it was and no new name is left behind.
[[nodiscard]] int BootFileReplaceFrom(int source_fd, const std::string& directory,
                                      const std::string& name);

// The same with the bytes of the file at source.
[[nodiscard]] int BootFileReplace(const char* source, const std::string& directory,
                                  const std::string& name);
