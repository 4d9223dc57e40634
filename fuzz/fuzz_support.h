// Shared pieces of the fuzz targets.
//
// Every target runs in a private root (the test suite's throwaway overlay of
// the host root, with fresh /tmp, /var/log and /etc.defaults): the readers
// under test take the appliance's fixed paths, and whatever a target writes
// there stays in its own mount namespace. The source tree stays visible at
// its own path, so corpora and crash artifacts below it land on the host.
// fuzz_support.cc enters it for every target that has no set-up of its own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/appliance/private_root.h"

namespace fuzz {

// Enters the private root once per process and returns to the working
// directory the fuzzer was started in. Ends the process when that fails: a
// target must never write the host's fixed paths.
inline void EnterPrivateRoot() {
  static bool entered = false;
  if (entered) {
    return;
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    std::perror("getcwd");
    std::exit(1);
  }
  // The fresh tmpfs for the overlay goes over /tmp, which only this mount
  // namespace sees.
  const std::string setup = private_root::detail::EnterPrivateRoot("/tmp", FUZZ_SOURCE_DIR);
  if (!setup.empty()) {
    std::fprintf(stderr, "fuzz: no private root: %s\n", setup.c_str());
    std::exit(1);
  }
  if (chdir(cwd) != 0) {
    std::fprintf(stderr, "fuzz: %s is not below %s\n", cwd, FUZZ_SOURCE_DIR);
    std::exit(1);
  }
  entered = true;
}

// Writes content to path (created with its parent directories), replacing it.
inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  for (size_t done = 0; done < content.size();) {
    ssize_t put = write(fd, content.data() + done, content.size() - done);
    if (put <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    done += static_cast<size_t>(put);
  }
  close(fd);
}

// Inputs that carry several files hold them one after another, each ended
// by this line.
inline constexpr std::string_view kPartEnd = "\n====\n";

// The first count parts of data; missing parts are empty.
inline std::vector<std::string_view> Split(const uint8_t* data, size_t size, size_t count) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const size_t end = rest.find(kPartEnd);
    if (end == std::string_view::npos) {
      break;
    }
    parts.push_back(rest.substr(0, end + 1));
    rest.remove_prefix(end + kPartEnd.size());
  }
  parts.push_back(rest);
  parts.resize(count);
  return parts;
}

// A text for a C string: the bytes up to the first NUL.
inline std::string CText(std::string_view bytes) {
  return std::string(bytes.substr(0, bytes.find('\0')));
}

// A failed property of the code under test: reported like a crash.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

}  // namespace fuzz
