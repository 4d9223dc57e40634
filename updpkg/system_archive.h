// The system archive of a package, "hda1.tgz": despite its name an
// xz-compressed tar archive, which the updater stages as it is or unpacks
// with "/usr/bin/xz -cd". Made from a directory or from a tar archive,
// plain, gzip- or xz-compressed; an xz one is taken as it is once xz has
// tested it.
//
// The same parts give the same bytes on any build host: a directory is
// packed with its names sorted, every entry root's (uid and gid 0, no
// names) and no time later than the archive time; xz compresses on every
// core in blocks of a fixed size, so the number of cores changes the time
// it takes and not the bytes.
#pragma once

#include <ctime>
#include <string>

// The archive time when SOURCE_DATE_EPOCH is not set: 2020-01-01 00:00 UTC.
inline constexpr time_t kDefaultArchiveTime = 1577836800;

// The archive time: SOURCE_DATE_EPOCH when set, else kDefaultArchiveTime.
// False with why when it is set to no number of seconds.
[[nodiscard]] bool ArchiveTime(time_t* time, std::string* why);

// Writes target (which must not exist) from source, file times after time
// clamped to it. False with why naming the cause: the errno text, the
// missing tool, a source that is no tar archive, damaged data.
[[nodiscard]] bool MakeSystemArchive(const std::string& source, const std::string& target,
                                     time_t time, std::string* why);
