/*
 * Lets tests act inside the appliance as the unprivileged account kOtherAccount by wrapping a
 * script in setpriv, and lets them replace a program with a shell wrapper through bind mounts.
 * interpose writes the wrapper under kStandinDir. Then, inside the appliance, it binds the
 * original program to real/<name> before binding the wrapper over the program's own path, so the
 * wrapper can still reach the original through REAL.
 */
#include "tests/appliance/other_account.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "tests/appliance/standin_record.h"

namespace appliance {
namespace {

std::string single_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    // Each embedded quote becomes '\'' (close the quote, an escaped quote, reopen). For example,
    // it's becomes 'it'\''s', and /bin/sh -c receives the original text.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Binds source over target inside the appliance; a missing target is made
// first as an empty file.
int bind_file(const std::string& source, const std::string& target) {
  // A bind mount needs an existing target. O_EXCL makes creation fail rather than reuse a file
  // made in the meantime. The result is 0 or the errno of the step that failed.
  if (access(target.c_str(), F_OK) != 0) {
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return errno;
    close(fd);
  }
  return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0 : errno;
}

}  // namespace

std::string as_other_account(const std::string& script) {
  const std::string id = std::to_string(kOtherAccount);
  return "/usr/bin/setpriv --reuid=" + id + " --regid=" + id + " --clear-groups /bin/sh -c " +
         single_quoted(script);
}

RunResult run_as_other_account(Appliance& app, const std::string& script) {
  const std::string id = std::to_string(kOtherAccount);
  RunOptions options;
  options.cwd = "/tmp";
  // The script goes in as its own argument, so it needs none of the quoting that as_other_account
  // does.
  return app.run({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/sh",
                  "-c", script},
                 options);
}

bool interpose(Appliance& app, const std::string& program, const std::string& script) {
  // For a path with no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole of program
  // becomes the name.
  const std::string name = program.substr(program.rfind('/') + 1);
  const std::string real = std::string(kStandinDir) + "/real/" + name;
  const std::string wrapper = std::string(kStandinDir) + "/wrappers/" + name;
  if (!app.make_dirs(std::string(kStandinDir) + "/real") ||
      !app.write_file(wrapper, "#!/bin/sh\nREAL=" + real + "\n" + script, 0755)) {
    return false;
  }
  // The order matters. The original is bound to real first; binding the wrapper over program first
  // would make real point at the wrapper.
  int error = app.run_function([&] {
    int result = bind_file(program, real);
    return result != 0 ? result : bind_file(wrapper, program);
  });
  return error == 0;
}

}  // namespace appliance
