// The build number of the installed system: key "buildnumber" of its
// version file, read the one way every caller reads it.
#pragma once

#include <string>

#include "libtarn/file/fixed_paths.h"

// The longest build number text most readers take (a 16-byte buffer).
constexpr int kBuildTextLength = 15;

struct InstalledBuild {
  // What the key read answered: above 0 read, 0 absent (or without a
  // value), below 0 the file could not be read or the value is longer than
  // the reader takes; the error record then says which.
  int found = 0;
  // The value as read; empty unless found is above 0.
  std::string text;

  // The text as a decimal number, converted as strtol converts it (leading
  // blanks and a sign allowed, up to the first non-digit); 0 when empty.
  [[nodiscard]] long number() const;
};

// Reads key "buildnumber" of version_path, taking a value of at most
// max_length bytes. Never logs.
[[nodiscard]] InstalledBuild ReadInstalledBuild(const char* version_path = kVersionFile,
                                                int max_length = kBuildTextLength);
