// The light form of the simulated appliance, for library tests that need
// only its fixed paths, not its disks, flash or stand-ins (those take the
// full appliance, fixture.h): runs a piece of test code in a forked child
// whose root is a throwaway copy of the host's, so that the code may write
// the appliance's fixed paths ("/tmp/update.progress",
// "/etc.defaults/tarninfo.conf", "/var/log/tarnupdate.log", "/initrd", ...)
// without touching the host.
//
// The child gets its own mount namespace; its root is an overlay of the host
// root with a tmpfs upper layer, with fresh tmpfs over /tmp, /var/log and
// /etc.defaults, the host's /proc and /sys and a few device nodes bound in,
// loop device nodes of its own (so a test can mount an image file), and one
// chosen directory (say, the one holding the program under test) bound at
// its own path. Results come back as named texts, or as one failure text
// from a check (EXPECT_IN_PRIVATE_ROOT).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libtarn/file/unique_fd.h"
#include "tests/appliance/bind_target.h"
#include "tests/appliance/program_under_test.h"
#include "tests/appliance/temp_dir.h"

namespace private_root {

using Report = std::map<std::string, std::string>;

struct Outcome {
  bool ran = false;    // false: no private namespace here; reason tells why
  std::string reason;  // set when !ran, or when the set-up failed
  int status = -1;     // exit status of the body, -1 when it died
  Report report;
};

inline bool WriteFile(const std::string& path, const std::string& content) {
  return WriteTestFile(path, content);
}

// The whole file, or "<missing>" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "<missing>";
  }
  std::string content;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return content;
}

using ::SplitLines;

// For a line "YYYY/MM/DD hh:mm:ss<tab>text" of the update log: true, with the
// text after the tab.
inline bool StampedText(const std::string& line, std::string* text) {
  const std::string shape = "dddd/dd/dd dd:dd:dd\t";
  if (line.size() < shape.size()) {
    return false;
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) {
      return false;
    }
  }
  *text = line.substr(shape.size());
  return true;
}

struct SyslogMessage {
  int priority = -1;  // 0 (emergency) to 7 (debug); -1 when unreadable
  std::string text;   // the message without the syslog header
};

// Takes apart "<facility*8+priority>Mmm dd hh:mm:ss ident: text".
inline SyslogMessage ParseSyslog(const std::string& datagram) {
  SyslogMessage message;
  message.text = datagram;
  size_t close = datagram.find('>');
  if (datagram.empty() || datagram[0] != '<' || close == std::string::npos) {
    return message;
  }
  message.priority = std::atoi(datagram.c_str() + 1) & 7;
  constexpr size_t kStampLength = 16;
  size_t ident_end = datagram.find(": ", close + 1 + kStampLength);
  if (ident_end != std::string::npos) {
    message.text = datagram.substr(ident_end + 2);
  }
  return message;
}

// Inside the private root: a datagram socket bound at /dev/log that keeps
// what this process and its children send to the system log.
class SyslogCapture {
 public:
  SyslogCapture() {
    unlink("/dev/log");
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
    // This process's next message connects afresh, to this socket.
    closelog();
  }
  ~SyslogCapture() {
    if (fd_ >= 0) {
      close(fd_);
      unlink("/dev/log");
    }
  }
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Appends the messages that have arrived so far.
  void Drain(std::vector<SyslogMessage>& messages) {
    char datagram[8192];
    ssize_t got;
    while (fd_ >= 0 && (got = recv(fd_, datagram, sizeof datagram, 0)) > 0) {
      messages.push_back(ParseSyslog(std::string(datagram, static_cast<size_t>(got))));
    }
  }

 private:
  int fd_ = -1;
};

struct ProgramRun {
  int status = -1;                    // exit status, -1 when killed by a signal or not started
  std::string out;                    // standard output
  std::string err;                    // standard error
  std::vector<SyslogMessage> syslog;  // messages sent to /dev/log
};

// Inside the private root: runs argv (the program argv[0], or program with
// argv[0] as its name) with standard output and error captured, while a
// datagram socket bound at /dev/log collects the system-log messages.
inline ProgramRun RunProgram(const std::vector<std::string>& argv,
                             const std::string& program = {}) {
  ProgramRun run;
  SyslogCapture log;
  if (!log.ok()) {
    return run;
  }
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    program_under_test::ExecProgram(program.empty() ? argv[0] : program, args.data(), environ);
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  // The program may block on a full /dev/log queue: keep reading it while
  // its output pipes are open.
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {log.fd(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    poll(fds, 3, 100);
    log.Drain(run.syslog);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[8192];
        ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(got));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
    }
  }
  int wait_status = 0;
  if (pid > 0 && waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
    run.status = WEXITSTATUS(wait_status);
  }
  log.Drain(run.syslog);
  return run;
}

namespace detail {

// Setting up the private root is allowed to fail only on the first step; any
// later failure is a broken test environment.
inline std::string EnterPrivateRoot(const std::string& base, const std::string& keep_dir) {
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("SKIP:unshare(CLONE_NEWNS) not permitted: ") + std::strerror(errno);
  }
  auto fail = [](const std::string& what) { return what + ": " + std::strerror(errno); };
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail("making mounts private");
  }
  // Held open from before the tmpfs goes over base: the kept directory may
  // lie below base (a checkout in /tmp, with base "/tmp").
  UniqueFd keep_fd;
  if (!keep_dir.empty()) {
    keep_fd.reset(open(keep_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!keep_fd.valid()) {
      return fail("opening " + keep_dir);
    }
  }
  if (mount("private_root", base.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return fail("tmpfs on " + base);
  }
  std::string upper = base + "/upper", work = base + "/work", root = base + "/root";
  for (const std::string& dir : {upper, work, root}) {
    if (mkdir(dir.c_str(), 0755) != 0) {
      return fail("mkdir " + dir);
    }
  }
  std::string options = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
  if (mount("private_root", root.c_str(), "overlay", 0, options.c_str()) != 0) {
    return fail("overlay root");
  }
  if (mount("/proc", (root + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return fail("binding /proc");
  }
  if (mount("/sys", (root + "/sys").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return fail("binding /sys");
  }
  // The root's /dev is the on-disk directory below the host's devtmpfs,
  // empty on most machines but holding device nodes on some. Loop devices
  // appear on demand in the host's /dev only: make the nodes here, in place
  // of any left on disk, so that mount -o loop finds the device the kernel
  // hands out.
  auto make_node = [](const std::string& node, mode_t mode, dev_t device) {
    return (unlink(node.c_str()) == 0 || errno == ENOENT) && mknod(node.c_str(), mode, device) == 0;
  };
  if (!make_node(root + "/dev/loop-control", S_IFCHR | 0660, makedev(10, 237))) {
    return fail("mknod loop-control");
  }
  for (unsigned number = 0; number < 64; ++number) {
    std::string node = root + "/dev/loop" + std::to_string(number);
    if (!make_node(node, S_IFBLK | 0660, makedev(7, number))) {
      return fail("mknod " + node);
    }
  }
  for (const char* node : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"}) {
    std::string target = root + node;
    if (!bind_target::Make(target) || mount(node, target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return fail(std::string("binding ") + node);
    }
  }
  for (const char* dir : {"/tmp", "/var/log", "/etc.defaults"}) {
    std::string target = root + dir;
    mkdir(target.c_str(), 0755);
    const char* mode = std::strcmp(dir, "/tmp") == 0 ? "mode=1777" : "mode=0755";
    if (mount("private_root", target.c_str(), "tmpfs", 0, mode) != 0) {
      return fail(std::string("tmpfs on ") + dir);
    }
  }
  // The program under test may live anywhere, even below one of the fresh
  // directories: make its directory visible at the same path.
  if (!keep_dir.empty()) {
    std::string target = root + keep_dir;
    for (size_t slash = root.size() + 1; slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
      mkdir(target.substr(0, slash).c_str(), 0755);
    }
    mkdir(target.c_str(), 0755);
    const std::string source = "/proc/self/fd/" + std::to_string(keep_fd.get());
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return fail("binding " + keep_dir);
    }
  }
  if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
    return fail("chroot");
  }
  return "";
}

inline void PutRecord(std::string& wire, const std::string& text) {
  wire += std::to_string(text.size());
  wire += ':';
  wire += text;
}

inline bool TakeRecord(const std::string& wire, size_t& at, std::string& text) {
  size_t colon = wire.find(':', at);
  if (colon == std::string::npos) {
    return false;
  }
  size_t length = std::strtoul(wire.substr(at, colon - at).c_str(), nullptr, 10);
  if (colon + 1 + length > wire.size()) {
    return false;
  }
  text = wire.substr(colon + 1, length);
  at = colon + 1 + length;
  return true;
}

}  // namespace detail

// Runs body in the private root. keep_dir (absolute, may be empty) stays
// visible at its own path.
inline Outcome Run(const std::function<int(Report&)>& body, const std::string& keep_dir = "") {
  Outcome outcome;
  char pattern[] = "/tmp/private_root.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    outcome.reason = "mkdtemp failed";
    return outcome;
  }
  std::string base = pattern;
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    rmdir(base.c_str());
    outcome.reason = "pipe failed";
    return outcome;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    std::string setup = detail::EnterPrivateRoot(base, keep_dir);
    std::string wire;
    int code = 0;
    if (setup.empty()) {
      Report report;
      code = body(report);
      for (const auto& [name, value] : report) {
        detail::PutRecord(wire, name);
        detail::PutRecord(wire, value);
      }
      std::fflush(nullptr);
    } else {
      detail::PutRecord(wire, "!setup");
      detail::PutRecord(wire, setup);
    }
    for (size_t done = 0; done < wire.size();) {
      ssize_t put = write(channel[1], wire.data() + done, wire.size() - done);
      if (put <= 0) {
        break;
      }
      done += static_cast<size_t>(put);
    }
    _exit(code);
  }
  close(channel[1]);
  std::string wire;
  char buffer[8192];
  ssize_t got;
  while ((got = read(channel[0], buffer, sizeof buffer)) > 0) {
    wire.append(buffer, static_cast<size_t>(got));
  }
  close(channel[0]);
  int wait_status = 0;
  if (pid > 0) {
    waitpid(pid, &wait_status, 0);
  }
  rmdir(base.c_str());
  if (pid < 0) {
    outcome.reason = "fork failed";
    return outcome;
  }
  size_t at = 0;
  std::string name, value;
  while (detail::TakeRecord(wire, at, name) && detail::TakeRecord(wire, at, value)) {
    outcome.report[name] = value;
  }
  auto setup = outcome.report.find("!setup");
  if (setup != outcome.report.end()) {
    outcome.reason = setup->second;
    outcome.ran = false;
    if (outcome.reason.rfind("SKIP:", 0) == 0) {
      outcome.reason.erase(0, 5);
    } else {
      outcome.reason = "private root set-up failed: " + outcome.reason;
      outcome.ran = true;
    }
    return outcome;
  }
  outcome.ran = true;
  if (WIFEXITED(wait_status)) {
    outcome.status = WEXITSTATUS(wait_status);
  }
  return outcome;
}

// Runs a check that returns "" when all held, or what failed, under the
// report name "failures".
inline Outcome RunCheck(const std::function<std::string()>& check) {
  return Run([&check](Report& report) {
    report["failures"] = check();
    return 0;
  });
}

// Collects what a check found wrong; text() is what the check returns.
class CheckFailures {
 public:
  void expect(bool ok, const std::string& what) {
    if (!ok) {
      text_ += what + "; ";
    }
  }
  template <typename Got, typename Want>
  void expect_eq(const Got& got, const Want& want, const std::string& what) {
    if (!(got == want)) {
      std::ostringstream line;
      line << what << ": got [" << got << "], want [" << want << "]";
      expect(false, line.str());
    }
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Inside a check: makes dir and mounts a tmpfs with the options there.
inline bool MountTmpfs(const std::string& dir, const char* options, CheckFailures& failures) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  bool ok = mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  failures.expect(ok, "mount tmpfs on " + dir + ": " + std::strerror(errno));
  return ok;
}

}  // namespace private_root

// Runs body in a private root, skipping the test when mount namespaces are
// not permitted and failing it when the set-up broke.
#define PRIVATE_ROOT_RUN(outcome, ...)                            \
  private_root::Outcome outcome = private_root::Run(__VA_ARGS__); \
  if (!outcome.ran) {                                             \
    GTEST_SKIP() << outcome.reason;                               \
  }                                                               \
  ASSERT_TRUE(outcome.reason.empty()) << outcome.reason

// Runs a check (see RunCheck) in a private root and turns its outcome into
// test results.
#define EXPECT_IN_PRIVATE_ROOT(...)                                              \
  do {                                                                           \
    private_root::Outcome private_outcome = private_root::RunCheck(__VA_ARGS__); \
    if (!private_outcome.ran) {                                                  \
      GTEST_SKIP() << private_outcome.reason;                                    \
    }                                                                            \
    ASSERT_TRUE(private_outcome.reason.empty()) << private_outcome.reason;       \
    EXPECT_EQ(private_outcome.status, 0) << "the check did not finish";          \
    EXPECT_EQ(private_outcome.report["failures"], "");                           \
  } while (0)
