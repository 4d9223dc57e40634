/*
 * Decides for each word whether every character is a letter, a digit or one of @%+=:,./-_; such a
 * word is returned as it is, and any other word is copied inside single quotes.
 */
#include "libtarn/proc/shell_quote.h"

namespace {

[[nodiscard]] bool is_plain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view word) {
  // Starting false makes the empty word non-plain, so it is quoted instead of dropping out of the
  // command line as no argument at all.
  bool plain = !word.empty();
  for (char c : word) {
    plain = plain && is_plain(c);
  }
  if (plain) {
    return std::string(word);
  }
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}
