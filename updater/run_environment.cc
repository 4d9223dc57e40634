#include "updater/run_environment.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libtarn/file/dir_ptr.h"

extern char** environ;

namespace {

// Variables that make the dynamic loader, the C library or a shell load,
// run or read something of the caller's choice, or change how a command
// line splits.
constexpr std::string_view kSteeringPrefixes[] = {"LD_", "MALLOC_", "BASH_FUNC_"};
constexpr std::string_view kSteeringNames[] = {
    "IFS",      "ENV",        "BASH_ENV",    "CDPATH",         "SHELLOPTS",
    "BASHOPTS", "GLOBIGNORE", "PS4",         "GCONV_PATH",     "GETCONF_DIR",
    "LOCPATH",  "NLSPATH",    "HOSTALIASES", "LOCALDOMAIN",    "RES_OPTIONS",
    "NIS_PATH", "TMPDIR",     "TZDIR",       "GLIBC_TUNABLES", "RESOLV_HOST_CONF",
};

void RemoveSteeringVariables() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (UPDTIsSteeringVariable(name.c_str())) {
      names.push_back(std::move(name));
    }
  }
  for (const std::string& name : names) {
    (void)unsetenv(name.c_str());  // fails only for a malformed name
  }
}

// Kernels before 5.9 have no close_range: the descriptors are then found in
// /proc.
void CloseInheritedDescriptors() {
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
    return;
  }
  DirPtr fds(opendir("/proc/self/fd"));
  if (!fds) {
    return;
  }
  std::vector<int> open_fds;
  while (const dirent* entry = readdir(fds.get())) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd > 2 && fd != dirfd(fds.get())) {
      open_fds.push_back(static_cast<int>(fd));
    }
  }
  for (int fd : open_fds) {
    (void)close(fd);
  }
}

// A parent may start us with SIGCHLD ignored or with SA_NOCLDWAIT; the
// kernel would then reap every child itself and no exit status would reach
// the waits that judge each step.
void ResetChildSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGCHLD, &action, nullptr);  // fails only for a bad signal number
}

}  // namespace

int UPDTIsSteeringVariable(const char* name) {
  if (name == nullptr) {
    return 0;
  }
  const std::string_view text(name);
  for (std::string_view prefix : kSteeringPrefixes) {
    if (text.starts_with(prefix)) {
      return 1;
    }
  }
  for (std::string_view steering : kSteeringNames) {
    if (text == steering) {
      return 1;
    }
  }
  return 0;
}

void UPDTPrepareRunEnvironment() {
  // Every file and directory the run makes is root's, readable by others at
  // most.
  umask(022);
  CloseInheritedDescriptors();
  RemoveSteeringVariables();
  (void)setenv("PATH", kRunSearchPath, 1);
  ResetChildSignal();
}
