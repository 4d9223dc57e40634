// What kind of program a package's updater is. The appliance runs it from
// the unpacked update, a 64-bit ARM machine with no loader or library of
// the new release in place: it must be a static aarch64 executable.
#pragma once

#include <string>

// Describes the file at path as a person would ("a static 64-bit ARM
// (aarch64) executable", "a dynamically linked x86-64 executable
// (interpreter /lib64/ld-linux-x86-64.so.2)", "no ELF file") into *kind.
// True when it is one the appliance runs. False with *kind empty and why
// set when it cannot be read.
[[nodiscard]] bool DescribeUpdaterBinary(const std::string& path, std::string* kind,
                                         std::string* why);
