// The appliance's fixed paths and names that more than one module uses.
// Each is read and written as it stands: tests that need them run in the
// simulated appliance, never with a prefix.
#pragma once

// The installed system's version file (key "buildnumber" and the release).
constexpr const char kVersionFile[] = "/etc.defaults/VERSION";
// An update package's version record, by its name in the package.
constexpr const char kPackageVersionFile[] = "VERSION";
// The configuration the system was built with, and the one it runs with.
constexpr const char kDefaultsConf[] = "/etc.defaults/tarninfo.conf";
constexpr const char kLiveConf[] = "/etc/tarninfo.conf";
// Where the system partition of the disks is mounted for a while.
constexpr const char kRootMount[] = "/tmpRoot";
// The system partition's device on a model that keeps it on RAID.
constexpr const char kRaidDevice[] = "/dev/md0";
// The checksum file of an update, a boot partition, a recovery patch and a
// staged system archive, by its name in its directory.
constexpr const char kChecksumFile[] = "checksum.tarn";
// The appliance's checksum program; "-o 3" makes it print the CRC and size
// that checksum lines list.
constexpr const char kCksumProgram[] = "/usr/bin/cksum";
// The payloads of an update package, by their names in its directory, in
// the order of the package's extract sizes.
constexpr const char kSystemArchive[] = "hda1.tgz";
constexpr const char kPackagesPayload[] = "packages";
constexpr const char kIndexDbPayload[] = "indexdb.txz";
constexpr const char kHdPackPayload[] = "tarnhdpack_img.txz";
