// Replacing a file on the mounted eMMC boot partition so that a cut at any
// moment leaves it whole, old or new: the new bytes go to a new name beside
// it (root's own, made afresh), are synced, renamed over the old file, and
// the directory is synced, so the bootloader never finds a partial kernel
// or ramdisk.
#pragma once

#include <string>
#include <vector>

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

// Removes what a cut left at the new name of each of names in directory (a
// run that died while it wrote a boot file), whether or not this run
// writes that file. Removals are logged; a leftover that cannot be removed
// only is.
void BootFileRemoveLeftovers(const std::string& directory, const std::vector<std::string>& names);
