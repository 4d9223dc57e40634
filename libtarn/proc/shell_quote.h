// Quoting of one word for a /bin/sh command line.
//
// Every value that goes into a command line run through the shell is passed
// through shell_quote, so that a name read from outside can never add a
// command, a redirection or a word of its own.
#pragma once

#include <string>
#include <string_view>

// Plain words (letters, digits and @%+=:,./-_) come back unchanged, so common
// paths such as /volume1/upd@te read as before. Anything else is put in single
// quotes, each embedded ' written as '\''. The empty word becomes ''.
[[nodiscard]] std::string shell_quote(std::string_view word);
