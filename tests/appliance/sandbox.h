// The sandbox process machinery: a keeper process outside and an init
// process inside a private mount and PID namespace that holds the appliance
// root, and children that enter it to run programs or test callables.
//
// Nothing is visible outside the namespaces. When the test process ends in
// any way, init sees its control socket close and exits; the kernel then
// drops every mount and process of the sandbox, the loop devices detach
// themselves, and the keeper removes the state directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/appliance/appliance_config.h"
#include "tests/appliance/appliance_root.h"
#include "tests/appliance/syscall_filter.h"

namespace appliance {

// How SIGCHLD is set up in the entered process, as a parent may hand it on
// through exec: its default action, ignored, or with SA_NOCLDWAIT.
enum class ChildSignal { kDefault, kIgnored, kNoChildWait };

struct EnterOptions {
  bool chroot = true;                               // into the appliance root
  std::string cwd = "/";                            // inside the root
  std::optional<DriverBufferAnswer> driver_buffer;  // seccomp filter for call 405
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
  std::function<void()> while_waiting;  // called about every 100 ms
  ChildSignal child_signal = ChildSignal::kDefault;
};

struct EnterResult {
  int wait_status = 0;     // of the process that ran the callable
  bool timed_out = false;  // it was killed after the timeout
  bool returned = false;   // the callable returned (it did not exec or die)
  int value = 0;           // what it returned
};

class Sandbox {
 public:
  Sandbox() = default;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  // Builds the appliance described by config. False with *error set.
  bool start(const ApplianceConfig& config, std::string* error);

  // Ends the sandbox and waits until its mounts, loop devices and state
  // directory are gone.
  void stop();

  bool running() const { return control_ >= 0; }
  const StatePaths& paths() const { return *paths_; }

  // Directory descriptor of the appliance root, for file access from the
  // test process (with RESOLVE_IN_ROOT).
  int root_fd() const { return root_fd_; }

  // Runs fn in a new process inside the namespaces (and the root, unless
  // options.chroot is false). False with *error set when that process could
  // not be started.
  bool enter(const std::function<int()>& fn, const EnterOptions& options, EnterResult* result,
             std::string* error) const;

  // Returns once every message sent to /dev/log so far is in the log file.
  bool sync_log(std::string* error) const;

 private:
  std::optional<StatePaths> paths_;
  pid_t keeper_ = -1;
  pid_t init_ = -1;
  int control_ = -1;
  int root_fd_ = -1;
};

// Whether sandboxes can be made here; *why tells what is missing.
bool sandbox_available(std::string* why);

}  // namespace appliance
