/*
 * Checks for and runs the build host's programs that package making depends on, and reads results
 * back from them. ToolPresent tests that a path is executable and, when it is not, builds a
 * message naming the Debian package that installs it. RunTool and XzUnpackedSize both call
 * ToolPresent before starting anything. RunTool turns an argument list into the nullptr-terminated
 * array that proc_run_argv takes, and describes how the child ended. XzUnpackedSize first checks
 * the file's leading bytes with IsXzFile, then parses the totals line of xz's robot listing for
 * the unpacked size.
 */
#include "updpkg/host_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/child.h"
#include "libtarn/proc/pipe_stream.h"
#include "libtarn/proc/proc.h"
#include "updpkg/output.h"

namespace {

// The leading bytes IsXzFile compares a file against. Its sizeof is also the number of bytes read,
// so the table must hold exactly the bytes to compare.
constexpr unsigned char kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// Any path other than kXzProgram is reported as belonging to tar, so a further tool needs its own
// case here.
[[nodiscard]] const char* DebianPackage(const char* path) {
  return std::strcmp(path, kXzProgram) == 0 ? "xz-utils" : "tar";
}

// The tab-separated field number index (from 0) of line.
[[nodiscard]] std::string_view Field(std::string_view line, size_t index) {
  // Skips index tab-separated prefixes. For example, with "totals\t1\t2" and index 2 it drops two
  // prefixes and returns "2". Too few tabs give an empty view, which never equals a wanted field.
  for (size_t i = 0; i < index; ++i) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      return {};
    }
    line.remove_prefix(tab + 1);
  }
  // The field ends at the next tab, at the line feed fgets keeps, or at the end of the line when
  // neither is present.
  return line.substr(0, line.find_first_of("\t\n"));
}

}  // namespace

bool ToolPresent(const char* path, std::string* why) {
  // On failure access sets errno, which ErrnoText below appends to the message.
  if (access(path, X_OK) == 0) {
    return true;
  }
  *why = ErrnoText(std::string("needs ") + path + " (Debian package " + DebianPackage(path) + ")");
  return false;
}

bool RunTool(const std::vector<std::string>& argv, std::string* why) {
  if (argv.empty() || !ToolPresent(argv[0].c_str(), why)) {
    return false;
  }
  // proc_run_argv takes mutable char pointers ending in nullptr. The pointers point into argv's
  // strings, which are not changed while the call runs.
  std::vector<char*> words;
  for (const std::string& word : argv) {
    words.push_back(const_cast<char*>(word.c_str()));
  }
  words.push_back(nullptr);
  // The program is started by the path in argv[0], which ToolPresent has already checked.
  const ChildEnd end = proc_run_argv(words[0], 0, words.data());
  if (end.succeeded()) {
    return true;
  }
  // The command is rebuilt only for the message, its words joined by single spaces without
  // quoting.
  std::string command;
  for (const std::string& word : argv) {
    command += (command.empty() ? "" : " ") + word;
  }
  // Three endings are told apart: the child never started, it was ended by a signal, or it exited
  // with a failing status.
  if (!end.started()) {
    *why = command + " could not be started";
  } else if (end.signaled()) {
    *why = command + " was ended by signal " + std::to_string(end.signal());
  } else {
    *why = command + " failed with exit status " + std::to_string(end.exit_status());
  }
  return false;
}

bool IsXzFile(const std::string& path, std::string* why) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *why = ErrnoText("cannot read " + path);
    return false;
  }
  // Zero-filled, so a short read leaves nothing uninitialized. A file shorter than the magic fails
  // the length test of pread.
  unsigned char start[sizeof kXzMagic] = {};
  // pread at offset 0 reads the start without using or moving the descriptor's position.
  if (pread(fd.get(), start, sizeof start, 0) != static_cast<ssize_t>(sizeof start) ||
      std::memcmp(start, kXzMagic, sizeof start) != 0) {
    *why = path + " is no xz file";
    return false;
  }
  return true;
}

bool XzUnpackedSize(const std::string& path, uint64_t* bytes, std::string* why) {
  // IsXzFile comes first, so a file that is not xz gets its own message instead of xz's failure.
  // why holds whichever test failed.
  if (!IsXzFile(path, why) || !ToolPresent(kXzProgram, why)) {
    return false;
  }
  // The variadic list must end in a null char pointer. The "--" keeps a path that starts with '-'
  // from being read as an option.
  PipePtr pipe(proc_popenl(kXzProgram, "r", "--robot", "--list", "--", path.c_str(),
                           static_cast<char*>(nullptr)));
  if (pipe == nullptr) {
    *why = ErrnoText(std::string("cannot start ") + kXzProgram);
    return false;
  }
  char line[512];
  bool found = false;
  uint64_t total = 0;
  // Every line is read until the end, so the pipe is drained before it is closed. If several
  // totals lines appear, the last one decides found and total.
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string_view text(line);
    if (Field(text, 0) != "totals") {
      continue;
    }
    const std::string_view field = Field(text, 4);
    // found requires the whole field to be digits. For example, a field "12345" parses to 12345,
    // while "12k" leaves end short of the field's end and is refused.
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), total);
    found = error == std::errc() && end == field.data() + field.size() && !field.empty();
  }
  // A failing xz exit and a missing or unparsable totals line both give the same message.
  if (!ClosePipe(std::move(pipe)).succeeded() || !found) {
    *why = path + " is a damaged xz file (xz --list cannot read its index)";
    return false;
  }
  *bytes = total;
  return true;
}
