/*
 * Reads the "buildnumber" key through TLIBCFileGetKeyValue into a buffer sized from max_length,
 * and converts the text with strtol.
 */
#include "libtarn/file/installed_build.h"

#include <cstdlib>
#include <vector>

#include "libtarn/file/keyvalue.h"

long InstalledBuild::number() const { return std::strtol(text.c_str(), nullptr, 10); }

InstalledBuild ReadInstalledBuild(const char* version_path, int max_length) {
  // One byte beyond max_length leaves room for the NUL, so a value of exactly max_length bytes
  // fits.
  std::vector<char> buffer(static_cast<size_t>(max_length) + 1, '\0');
  InstalledBuild build;
  build.found = TLIBCFileGetKeyValue(version_path, "buildnumber", buffer.data(),
                                     static_cast<int>(buffer.size()));
  if (build.found > 0) {
    build.text = buffer.data();
  }
  return build;
}
