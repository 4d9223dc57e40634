// The system archive of a package, "hda1.tgz": despite its name an
// xz-compressed tar archive, which the updater stages as it is or unpacks
// with "/usr/bin/xz -cd". Made from a directory (packed by tar, names
// sorted, owners by number) or from a tar archive, plain, gzip- or
// xz-compressed; an xz one is taken as it is once xz has tested it.
#pragma once

#include <string>

// Writes target (which must not exist) from source. False with why naming
// the cause: the errno text, the missing tool, a source that is no tar
// archive, damaged data.
bool MakeSystemArchive(const std::string& source, const std::string& target, std::string* why);
