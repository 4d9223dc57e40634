// Runs a check where the library's fixed paths (/proc/mounts, /tmp markers,
// /etc.defaults, /etc/tarninfo.conf, /volume1, ...) can be set up freely
// without touching the host.
//
// The check runs in a forked child with its own mount namespace, chrooted
// into a fresh tmpfs that holds read-only binds of the host's program
// directories, binds of /dev, /proc and /sys, copies of the few /etc files
// programs read, and empty writable /etc, /etc.defaults and /tmp. Mounts and
// files made there vanish with the child. The check returns "" when all held,
// or a description of what failed.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

struct PrivateRootRun {
  bool skipped = false;  // namespaces are not permitted here; text says why
  std::string text;      // what failed, or the reason for the skip
};

namespace private_root_detail {

constexpr int kSkipStatus = 77;
constexpr char kRoot[] = "/tmp";  // the tmpfs mounted over it is the new root

inline void report(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) {
      return;
    }
    done += static_cast<size_t>(wrote);
  }
}

inline std::string why(const std::string& step) { return step + ": " + std::strerror(errno); }

// Builds the new root; returns "" or what went wrong.
inline std::string build_root() {
  namespace fs = std::filesystem;
  const std::string root = kRoot;
  if (mount("none", kRoot, "tmpfs", 0, "mode=0755") != 0) {
    return why("mount tmpfs root");
  }
  const char* shared[] = {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"};
  for (const char* name : shared) {
    const std::string host = std::string("/") + name;
    const std::string inside = root + host;
    std::error_code error;
    fs::file_status status = fs::symlink_status(host, error);
    if (error || !fs::exists(status)) {
      continue;
    }
    if (fs::is_symlink(status)) {
      fs::create_symlink(fs::read_symlink(host), inside, error);
      if (error) {
        return "symlink " + inside + ": " + error.message();
      }
      continue;
    }
    if (mkdir(inside.c_str(), 0755) != 0 ||
        mount(host.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount(nullptr, inside.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return why("bind " + host);
    }
  }
  for (const char* name : {"dev", "proc", "sys"}) {
    const std::string host = std::string("/") + name;
    const std::string inside = root + host;
    if (mkdir(inside.c_str(), 0755) != 0 ||
        mount(host.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return why("bind " + host);
    }
  }
  for (const char* name : {"/etc", "/etc.defaults", "/tmp", "/run", "/var", "/var/log"}) {
    if (mkdir((root + name).c_str(), 0755) != 0) {
      return why(std::string("mkdir ") + name);
    }
  }
  chmod((root + "/tmp").c_str(), 01777);
  for (const char* name : {"passwd", "group", "nsswitch.conf", "ld.so.cache", "mke2fs.conf"}) {
    std::error_code ignored;
    fs::copy_file(std::string("/etc/") + name, root + "/etc/" + name, ignored);
  }
  if (chroot(kRoot) != 0 || chdir("/") != 0) {
    return why("chroot");
  }
  return "";
}

}  // namespace private_root_detail

inline PrivateRootRun run_in_private_root(const std::function<std::string()>& check) {
  using namespace private_root_detail;
  PrivateRootRun run;
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    run.text = why("pipe");
    return run;
  }
  pid_t child = fork();
  if (child < 0) {
    run.text = why("fork");
    close(channel[0]);
    close(channel[1]);
    return run;
  }
  if (child == 0) {
    close(channel[0]);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report(channel[1], why("private mount namespace"));
      _exit(kSkipStatus);
    }
    std::string text = build_root();
    if (text.empty()) {
      try {
        text = check();
      } catch (const std::exception& error) {
        text = std::string("exception: ") + error.what();
      }
    }
    report(channel[1], text);
    _exit(text.empty() ? 0 : 1);
  }
  close(channel[1]);
  char buffer[512];
  ssize_t got;
  while ((got = read(channel[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) {
      run.text.append(buffer, static_cast<size_t>(got));
    }
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    run.text += " [check killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  } else if (WEXITSTATUS(status) == kSkipStatus) {
    run.skipped = true;
  } else if (WEXITSTATUS(status) != 0 && run.text.empty()) {
    run.text = "check exited with " + std::to_string(WEXITSTATUS(status));
  }
  return run;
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
inline bool private_mount_tmpfs(const std::string& dir, const char* options,
                                CheckFailures& failures) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  bool ok = mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  failures.expect(ok, private_root_detail::why("mount tmpfs on " + dir));
  return ok;
}

// Runs the check in a private root and turns its outcome into test results.
#define EXPECT_IN_PRIVATE_ROOT(...)                                 \
  do {                                                              \
    PrivateRootRun private_run = run_in_private_root(__VA_ARGS__);  \
    if (private_run.skipped) {                                      \
      GTEST_SKIP() << private_run.text;                             \
    }                                                               \
    EXPECT_EQ(private_run.text, "");                                \
  } while (0)
