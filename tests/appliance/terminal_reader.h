// A pseudo-terminal for a program's standard error: the program sees a
// terminal (isatty), the test reads back everything written to it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace appliance {

class TerminalReader {
 public:
  // A new pseudo-terminal with output processing off ("\n" stays "\n"), or
  // nullptr with errno set.
  static std::unique_ptr<TerminalReader> Open();
  ~TerminalReader();
  TerminalReader(const TerminalReader&) = delete;
  TerminalReader& operator=(const TerminalReader&) = delete;

  // The terminal side, for the child to take as its standard error.
  int terminal() const { return terminal_; }

  // Closes the terminal side and returns what was written to it, once
  // every writer has closed it or nothing came for half a second.
  std::string Finish();

 private:
  TerminalReader(int controller, int terminal);
  void Read();

  int controller_;
  int terminal_;
  std::atomic<bool> closed_{false};  // the terminal side is closed here
  std::string text_;
  std::thread reader_;
};

}  // namespace appliance
