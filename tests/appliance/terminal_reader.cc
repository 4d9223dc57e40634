#include "tests/appliance/terminal_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace appliance {

std::unique_ptr<TerminalReader> TerminalReader::Open() {
  int controller = -1;
  int terminal = -1;
  if (openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) return nullptr;
  struct termios settings;
  if (tcgetattr(terminal, &settings) == 0) {
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    (void)tcsetattr(terminal, TCSANOW, &settings);
  }
  // Only the child's standard error (a dup2, which drops the flag) keeps it.
  (void)fcntl(controller, F_SETFD, FD_CLOEXEC);
  (void)fcntl(terminal, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<TerminalReader>(new TerminalReader(controller, terminal));
}

TerminalReader::TerminalReader(int controller, int terminal)
    : controller_(controller), terminal_(terminal) {
  // Read while the program runs: a terminal holds only a few KiB unread.
  reader_ = std::thread([this] { Read(); });
}

TerminalReader::~TerminalReader() {
  (void)Finish();
  close(controller_);
}

void TerminalReader::Read() {
  char buffer[4096];
  for (;;) {
    struct pollfd ready = {controller_, POLLIN, 0};
    // Once the terminal side is closed here, a writer that still holds it
    // (a stray child) must not hold the test: half a second of silence ends.
    const int timeout = closed_ ? 500 : 100;
    const int got = poll(&ready, 1, timeout);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) {
      if (closed_) return;
      continue;
    }
    const ssize_t count = read(controller_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;  // EIO: every writer has closed the terminal
    text_.append(buffer, static_cast<size_t>(count));
  }
}

std::string TerminalReader::Finish() {
  if (terminal_ >= 0) {
    close(terminal_);
    terminal_ = -1;
    closed_ = true;
  }
  if (reader_.joinable()) reader_.join();
  return text_;
}

}  // namespace appliance
