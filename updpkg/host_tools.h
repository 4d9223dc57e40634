// The programs of the build host the package tool runs to make a package:
// tar packs a system tree, xz compresses, tests and measures archives as
// the updater's "/usr/bin/xz -cd" unpacks them. A missing tool is named
// with the Debian package that installs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr char kTarProgram[] = "/bin/tar";
inline constexpr char kXzProgram[] = "/usr/bin/xz";

// False with why when the program at path cannot be run here.
[[nodiscard]] bool ToolPresent(const char* path, std::string* why);

// Runs argv[0] with its arguments, its standard output and error this
// process's (so its own messages name what it could not do). False with why
// naming the command's end when it fails.
[[nodiscard]] bool RunTool(const std::vector<std::string>& argv, std::string* why);

// Whether the file begins as an xz file does. False with why when it cannot
// be read or does not.
[[nodiscard]] bool IsXzFile(const std::string& path, std::string* why);

// The bytes the xz file at path unpacks to, from its index
// ("xz --robot --list"). False with why.
[[nodiscard]] bool XzUnpackedSize(const std::string& path, uint64_t* bytes, std::string* why);
