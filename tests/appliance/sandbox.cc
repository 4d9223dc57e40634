/*
 * Runs the simulated appliance in its own PID and mount namespaces and lets tests run callables
 * inside it. Sandbox::start forks a keeper in a new session; the keeper unshares a PID namespace
 * and forks init, which builds the root, reports 'R' or 'E' on the control socket, and then serves
 * log drains until that socket closes. The keeper returns init's pid over a pipe, waits for init
 * to exit, and then cleans up. enter forks a helper that joins init's namespaces and forks the
 * process running the callable, and that process's value and status come back as fixed-size
 * records. stop closes the control socket first, which ends init and then the keeper.
 */
#include "tests/appliance/sandbox.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "libtarn/file/read_write_all.h"
#include "tests/appliance/syslog_sink.h"

namespace appliance {
namespace {

// Messages between the test process and init: a tag byte, then for 'R'
// (ready) and 'E' (error) a length-prefixed text; 'S' asks init to take in
// the pending log messages and 'K' confirms.
bool send_message(int fd, char tag, const std::string& text = {}) {
  // The length is copied in host byte order, since both ends run on this machine. For example, 'E'
  // with "no" makes a frame of 1 + 4 + 2 = 7 bytes.
  std::string frame(1, tag);
  uint32_t size = static_cast<uint32_t>(text.size());
  frame.append(reinterpret_cast<const char*>(&size), sizeof size);
  frame += text;
  return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

bool read_exact(int fd, void* buffer, size_t size) {
  return ReadAll(fd, buffer, size) == static_cast<ssize_t>(size);
}

bool receive_message(int fd, char* tag, std::string* text) {
  uint32_t size = 0;
  // A frame of size 0, such as 'R' or 'K', needs no further read, and resize(0) clears any earlier
  // text.
  if (!read_exact(fd, tag, 1) || !read_exact(fd, &size, sizeof size)) return false;
  text->resize(size);
  return size == 0 || read_exact(fd, text->data(), size);
}

// Closes every descriptor above 2 except those in keep.
void close_other_fds(std::vector<int> keep) {
  // Sorting lets each gap between kept descriptors close in one close_range call. With keep {5,
  // 7}, it closes 3–4, then 6, then 8 up to ~0u.
  std::sort(keep.begin(), keep.end());
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > from) syscall(SYS_close_range, from, fd - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  syscall(SYS_close_range, from, ~0u, 0);
}

void reap_children(RootHandles* handles) {
  int status;
  pid_t pid;
  // WNOHANG lets init, as process 1, reap every exited child, including re-parented orphans,
  // without blocking its loop. flashsim is marked -1 once its pid is reaped.
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == handles->flashsim) handles->flashsim = -1;
  }
}

// Process 1 of the sandbox's PID namespace.
int init_main(const ApplianceConfig& config, const StatePaths& paths, int control) {
  // Init is killed if the keeper that forked it dies.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  RootHandles handles;
  std::string error;
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    send_message(control, 'E', std::string("private mount namespace: ") + std::strerror(errno));
    return 1;
  }
  bool built = build_root(config, paths, &handles, &error);
  {
    // The loop list is written even when building failed, so clean_up can wait on any devices
    // attached before the failure.
    std::ofstream loops(paths.loops, std::ios::trunc);
    for (size_t i = 0; i < handles.loops.size(); ++i)
      loops << handles.loops[i].number << ' ' << handles.loop_images[i] << '\n';
  }
  if (!built) {
    send_message(control, 'E', error);
    stop_flashsim(&handles);
    return 1;
  }
  send_message(control, 'R');
  while (true) {
    pollfd fds[2] = {{control, POLLIN, 0}, {handles.log_socket, POLLIN, 0}};
    // The 200 ms timeout lets children be reaped even when neither descriptor becomes ready.
    int ready = poll(fds, 2, 200);
    reap_children(&handles);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) syslog_sink_drain(handles.log_socket, handles.log_file);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char tag;
      // A failed or zero-byte read means the test process closed its control end (stop), which
      // ends init's loop.
      if (read(control, &tag, 1) != 1) break;
      if (tag == 'S') {
        syslog_sink_drain(handles.log_socket, handles.log_file);
        send_message(control, 'K');
      }
    }
  }
  // A last drain keeps messages that arrived after the final poll.
  syslog_sink_drain(handles.log_socket, handles.log_file);
  stop_flashsim(&handles);
  return 0;
}

int remove_entry(const char* path, const struct stat*, int, FTW*) {
  remove(path);
  return 0;
}

// After init ended: wait until the loop devices let go of the images, then
// delete the state directory (kept when APPLIANCE_KEEP is set, for
// debugging).
void clean_up(const StatePaths& paths) {
  std::ifstream loops(paths.loops);
  int number;
  std::string image;
  while (loops >> number >> image) {
    // Waits up to 1000 rounds of 10 ms, about 10 s per device, and then moves on either way.
    for (int waited = 0; waited < 10000 && !loop_released(number, image); waited += 10)
      usleep(10000);
  }
  // FTW_DEPTH removes contents before their directory, FTW_PHYS avoids following links, and
  // FTW_MOUNT keeps the walk on one file system.
  if (std::getenv("APPLIANCE_KEEP") == nullptr)
    nftw(paths.dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Sent in one write and read back whole with read_exact, so both ends rely on this fixed layout.
struct Record {
  char tag;  // 'V' value of the callable, 'S' final status, 'E' could not enter
  int first;
  int second;
};

void send_record(int fd, char tag, int first, int second = 0) {
  Record record{tag, first, second};
  ssize_t ignored = write(fd, &record, sizeof record);
  (void)ignored;
}

[[noreturn]] void run_entered(const std::function<int()>& fn, const EnterOptions& options,
                              const StatePaths& paths, int out) {
  // Giving the callable its own process group lets a timeout kill everything it started with
  // kill(-pid).
  setpgid(0, 0);
  sigset_t all;
  sigemptyset(&all);
  // Clears the signal mask and dispositions inherited from the test process, then sets SIGCHLD as
  // the options ask.
  sigprocmask(SIG_SETMASK, &all, nullptr);
  signal(SIGPIPE, SIG_DFL);
  struct sigaction child {};
  child.sa_handler = options.child_signal == ChildSignal::kIgnored ? SIG_IGN : SIG_DFL;
  child.sa_flags = options.child_signal == ChildSignal::kNoChildWait ? SA_NOCLDWAIT : 0;
  sigemptyset(&child.sa_mask);
  sigaction(SIGCHLD, &child, nullptr);
  umask(022);
  if (options.chroot && (chroot(paths.root.c_str()) != 0 || chdir(options.cwd.c_str()) != 0)) {
    send_record(out, 'E', errno);
    _exit(1);
  }
  // Closing the log connection makes the next syslog call connect afresh, so it resolves /dev/log
  // inside the new root.
  closelog();
  if (options.driver_buffer && !install_driver_buffer_filter(*options.driver_buffer)) {
    send_record(out, 'E', errno);
    _exit(1);
  }
  int value = fn();
  // 'V' is sent only if fn returns. A callable that exits or dies by itself leaves
  // result->returned false.
  send_record(out, 'V', value);
  _exit(0);
}

}  // namespace

Sandbox::~Sandbox() { stop(); }

bool Sandbox::start(const ApplianceConfig& config, std::string* error) {
  char dir[] = "/tmp/appliance.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  paths_.emplace(dir);
  int control[2], pid_pipe[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    rmdir(dir);
    return false;
  }
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(control[0]);
    close(control[1]);
    rmdir(dir);
    return false;
  }
  pid_t keeper = fork();
  if (keeper < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    for (int fd : {control[0], control[1], pid_pipe[0], pid_pipe[1]}) close(fd);
    rmdir(dir);
    return false;
  }
  if (keeper == 0) {
    // Dropping control[0] here matters: otherwise, when stop closes the test's copy, init would
    // never see end of file.
    close_other_fds({control[1], pid_pipe[1]});
    setsid();
    pid_t init = -1;
    // unshare(CLONE_NEWPID) affects only later children, so init becomes process 1 of the new
    // namespace. If either step fails, init stays -1 and nothing is written on pid_pipe.
    if (unshare(CLONE_NEWPID) == 0) init = fork();
    if (init == 0) {
      close(pid_pipe[1]);
      _exit(init_main(config, *paths_, control[1]));
    }
    close(control[1]);
    if (init > 0) {
      ssize_t ignored = write(pid_pipe[1], &init, sizeof init);
      (void)ignored;
    }
    close(pid_pipe[1]);
    // The keeper waits for init so that clean_up runs only after init has exited.
    if (init > 0) waitpid(init, nullptr, 0);
    clean_up(*paths_);
    _exit(0);
  }
  keeper_ = keeper;
  control_ = control[0];
  close(control[1]);
  close(pid_pipe[1]);
  // A short read means the keeper wrote no pid, that is, it could not create the PID namespace.
  bool have_init = read_exact(pid_pipe[0], &init_, sizeof init_);
  close(pid_pipe[0]);
  char tag = 0;
  std::string text;
  // A missing 'R' with empty text means init's end closed without sending an error frame.
  if (!have_init || !receive_message(control_, &tag, &text) || tag != 'R') {
    *error = have_init ? (text.empty() ? "the sandbox ended while starting" : text)
                       : std::string("cannot create a PID namespace");
    stop();
    return false;
  }
  // Opening the root through init's /proc entry reaches the directory as init's mount namespace
  // sees it, which this process's own namespace does not show.
  std::string root = "/proc/" + std::to_string(init_) + "/root" + paths_->root;
  root_fd_ = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) {
    *error = "cannot open " + root + ": " + std::strerror(errno);
    stop();
    return false;
  }
  return true;
}

void Sandbox::stop() {
  if (root_fd_ >= 0) close(root_fd_);
  root_fd_ = -1;
  if (control_ >= 0) close(control_);
  control_ = -1;
  if (keeper_ > 0) {
    // stop relies on closing control_ first. Init then leaves its loop, the keeper reaps it and
    // cleans up, and only then does this wait return.
    while (waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  keeper_ = -1;
  init_ = -1;
}

bool Sandbox::sync_log(std::string* error) const {
  char tag = 0;
  std::string text;
  // After 'K', the messages already queued at the sandbox's /dev/log have been written to the log
  // file.
  if (!running() || write(control_, "S", 1) != 1 || !receive_message(control_, &tag, &text) ||
      tag != 'K') {
    *error = "the sandbox does not answer";
    return false;
  }
  return true;
}

bool Sandbox::enter(const std::function<int()>& fn, const EnterOptions& options,
                    EnterResult* result, std::string* error) const {
  *result = EnterResult{};
  if (!running()) {
    *error = "the sandbox is not running";
    return false;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  pid_t child = fork();
  if (child == 0) {
    // The helper dies with the test process. It joins init's namespaces through their paths under
    // /proc.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(pipe_fds[0]);
    close(control_);
    std::string ns = "/proc/" + std::to_string(init_) + "/ns/";
    int mnt = open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    int pid = open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (mnt < 0 || pid < 0 || setns(mnt, CLONE_NEWNS) != 0 || setns(pid, CLONE_NEWPID) != 0) {
      send_record(pipe_fds[1], 'E', errno);
      _exit(1);
    }
    close(mnt);
    close(pid);
    // setns with CLONE_NEWPID applies only to children, so a further fork is needed for fn to run
    // inside the sandbox's PID namespace.
    pid_t entered = fork();
    if (entered == 0) run_entered(fn, options, *paths_, pipe_fds[1]);
    if (entered < 0) {
      send_record(pipe_fds[1], 'E', errno);
      _exit(1);
    }
    // A pidfd becomes readable when the entered process exits, which gives a wait with a timeout.
    // Without a pidfd, the helper waits with no timeout.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, entered, 0));
    bool timed_out = false;
    if (pidfd >= 0) {
      pollfd wait_for{pidfd, POLLIN, 0};
      int ready;
      while ((ready = poll(&wait_for, 1, static_cast<int>(options.timeout.count()))) < 0 &&
             errno == EINTR) {
      }
      if (ready == 0) {
        timed_out = true;
        // Kills the group for the children fn started, and the pid on its own in case it moved to
        // another group.
        kill(-entered, SIGKILL);
        kill(entered, SIGKILL);
      }
    }
    int status = 0;
    while (waitpid(entered, &status, 0) < 0 && errno == EINTR) {
    }
    // The raw wait status goes back with timed_out as the second field.
    send_record(pipe_fds[1], 'S', status, timed_out);
    _exit(0);
  }
  close(pipe_fds[1]);
  if (child < 0) {
    close(pipe_fds[0]);
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  bool finished = false;
  int enter_errno = 0;
  while (!finished) {
    pollfd readable{pipe_fds[0], POLLIN, 0};
    // Every 100 ms without a record, while_waiting is called, so the test can act while the
    // callable runs.
    int ready = poll(&readable, 1, 100);
    if (ready == 0) {
      if (options.while_waiting) options.while_waiting();
      continue;
    }
    if (ready < 0 && errno == EINTR) continue;
    Record record;
    // End of file before an 'S' record leaves finished false. An 'E' errno seen earlier then names
    // the cause; otherwise EIO is reported.
    if (ready < 0 || !read_exact(pipe_fds[0], &record, sizeof record)) break;
    if (record.tag == 'V') {
      result->returned = true;
      result->value = record.first;
    } else if (record.tag == 'S') {
      result->wait_status = record.first;
      result->timed_out = record.second != 0;
      finished = true;
    } else if (record.tag == 'E') {
      enter_errno = record.first;
    }
  }
  close(pipe_fds[0]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!finished) {
    *error =
        std::string("cannot enter the sandbox: ") + std::strerror(enter_errno ? enter_errno : EIO);
    return false;
  }
  // An 'E' from run_entered comes before the 'S' for its exit, so finished is true even though the
  // set-up failed.
  if (enter_errno != 0) {
    *error = std::string("cannot set up the sandboxed process: ") + std::strerror(enter_errno);
    return false;
  }
  return true;
}

bool sandbox_available(std::string* why) {
#ifdef APPLIANCE_CROSS_BUILT
  if (why) {
    *why =
        "cross-built test program: the appliance sandbox is host tooling, where the native tests "
        "run the "
        "cross-built updater";
  }
  return false;
#else
  // The first call's reason, empty when the sandbox is usable, answers every later call in this
  // process.
  static std::optional<std::string> cached;
  if (!cached) {
    std::string reason;
    if (const char* disabled = std::getenv("APPLIANCE_SANDBOX_DISABLE")) {
      reason = std::string("appliance sandbox disabled: ") + disabled;
    } else if (geteuid() != 0) {
      reason = "the appliance sandbox needs root (mount namespaces, loop devices, FUSE)";
    } else if (int fd = open("/dev/loop-control", O_RDWR | O_CLOEXEC); fd < 0) {
      reason = std::string("no loop devices: /dev/loop-control: ") + std::strerror(errno);
    } else if (close(fd), (fd = open("/dev/fuse", O_RDWR | O_CLOEXEC)) < 0) {
      reason = std::string("no FUSE: /dev/fuse: ") + std::strerror(errno);
    } else {
      close(fd);
      std::ifstream filesystems("/proc/filesystems");
      std::stringstream known;
      known << filesystems.rdbuf();
      if (known.str().find("\toverlay\n") == std::string::npos)
        reason = "the kernel has no overlay file system";
      // This check runs after the overlay check, so its reason replaces that one when both fail.
      if (access("/usr/sbin/mkfs.ext4", X_OK) != 0 && access("/sbin/mkfs.ext4", X_OK) != 0) {
        reason = "mkfs.ext4 is missing (e2fsprogs)";
      }
    }
    if (reason.empty()) {
      // Trying the namespaces in a throwaway child leaves this process's own namespaces untouched.
      pid_t child = fork();
      if (child == 0) {
        bool ok = unshare(CLONE_NEWNS | CLONE_NEWPID) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        _exit(ok ? 0 : 1);
      }
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        reason = "cannot create private mount and PID namespaces";
      }
    }
    cached = reason;
  }
  if (why) *why = *cached;
  return cached->empty();
#endif
}

}  // namespace appliance
