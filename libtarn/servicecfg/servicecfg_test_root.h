// Test support: a private root file system for the service configuration
// tests. The code under test uses fixed absolute paths, so each call runs in
// a forked child chrooted into a temporary directory; the child's system log
// lands on a socket at <root>/dev/log that the test reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "libtarn/list/szlist.h"

class ServiceRoot {
 public:
  ServiceRoot() {
    char pattern[] = "/tmp/servicecfg_test.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/usr/tarn/etc/tarnservice.d");
    std::filesystem::create_directories(root_ + "/dev");
    std::filesystem::create_directories(root_ + "/proc");
    log_socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string log_path = root_ + "/dev/log";
    std::strncpy(address.sun_path, log_path.c_str(), sizeof address.sun_path - 1);
    if (log_socket_ < 0 ||
        bind(log_socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + log_path);
    }
  }
  ~ServiceRoot() {
    close(log_socket_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ServiceRoot(const ServiceRoot&) = delete;
  ServiceRoot& operator=(const ServiceRoot&) = delete;

  // Host path of a path inside the root.
  std::string host(const std::string& path) const { return root_ + path; }

  void write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(host(path)).parent_path());
    std::ofstream(host(path), std::ios::trunc) << text;
  }
  std::string read(const std::string& path) const {
    std::ifstream in(host(path));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool exists(const std::string& path) const {
    return std::filesystem::exists(std::filesystem::symlink_status(host(path)));
  }

  // Runs body inside the root and returns the text it produced. A child that
  // crashes, or leaks under the sanitizers, yields a text saying so.
  std::string run(const std::function<std::string()>& body) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
      return "pipe failed";
    }
    pid_t child = fork();
    if (child == 0) {
      close(channel[0]);
      _exit(child_main(channel[1], body));
    }
    close(channel[1]);
    std::string output = collect(channel[0]);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    drain_log();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return output + " [child failed, status " + std::to_string(status) + "]";
    }
    return output;
  }

  // Every system log line written inside the root so far.
  const std::string& log() {
    drain_log();
    return log_;
  }

 private:
  int child_main(int out, const std::function<std::string()>& body) {
    closelog();
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("/proc", host("/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        chroot(root_.c_str()) != 0 || chdir("/") != 0) {
      return 2;
    }
    std::string text = body();
    closelog();
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(out, text.data() + done, text.size() - done);
      if (n <= 0) {
        return 3;
      }
      done += static_cast<size_t>(n);
    }
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0) {
      return 4;
    }
#endif
    return 0;
  }

  // Reads the child's text while keeping its log socket drained, so that a
  // child logging much never blocks on a full socket queue.
  std::string collect(int in) {
    std::string output;
    pollfd fds[2] = {{in, POLLIN, 0}, {log_socket_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        break;
      }
      drain_log();
      if (fds[0].revents != 0) {
        char buffer[4096];
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n <= 0) {
          break;
        }
        output.append(buffer, static_cast<size_t>(n));
      }
    }
    return output;
  }

  void drain_log() {
    char buffer[8192];
    for (;;) {
      ssize_t n = recv(log_socket_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return;
      }
      log_.append(buffer, static_cast<size_t>(n));
      log_ += '\n';
    }
  }

  std::string root_;
  int log_socket_ = -1;
  std::string log_;
};

// The items of a list joined with ",", or "(none)" for no list.
inline std::string list_text(const TLIBSzList* list) {
  if (list == nullptr) {
    return "(none)";
  }
  std::string text;
  for (int i = 0; i < list->itemCount; ++i) {
    text += (i == 0 ? "" : ",");
    text += TLIBCSzListGet(list, i);
  }
  return text;
}
