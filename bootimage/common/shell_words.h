// Shell command lines with values from outside (paths from the command line,
// names read from flash).
#pragma once

#include <string>
#include <string_view>

#include "libtarn/proc/shell_quote.h"

// A value that the command line writes in double quotes. Plain values keep
// that form; any other value is single-quoted instead, because double quotes
// still let the shell expand "$", "`" and "\".
[[nodiscard]] inline std::string ShellArgument(std::string_view value) {
  std::string quoted = shell_quote(value);
  if (quoted == value) {
    return "\"" + quoted + "\"";
  }
  return quoted;
}
