// The `layout` file of a simulator state directory: the erase block size and
// one partition window per mtd file. Shared by the simulator and the tests.
//
//   erasesize <bytes>
//   flashbase <address>              optional: flash address of flash.img's first byte
//   mtd<N> <offset> <size> <name>    offset into flash.img; name is the rest of the line
//
// Numbers are decimal or 0x-hex. Blank lines and lines starting with '#' are skipped.
#pragma once

#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace flashsim {

struct Window {
  unsigned number = 0;  // N of mtdN
  uint64_t offset = 0;  // into flash.img
  uint64_t size = 0;
  std::string name;
};

struct Layout {
  uint64_t erasesize = 0;
  uint64_t flash_base = 0;
  std::vector<Window> windows;
};

inline std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Cuts the next blank-separated word off the front of text.
inline std::string_view TakeWord(std::string_view* text) {
  const std::string_view rest = TrimBlanks(*text);
  const auto end = rest.find_first_of(" \t");
  const std::string_view word = rest.substr(0, end);
  *text = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return word;
}

// Decimal, or hex with a 0x prefix; the whole word must be the number.
inline bool ParseNumber(std::string_view word, uint64_t* value) {
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  if (word.empty()) return false;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), *value, base);
  return error == std::errc() && end == word.data() + word.size();
}

// Parses text into layout; on failure returns false with the reason in error.
inline bool ParseLayout(std::string_view text, Layout* layout, std::string* error) {
  Layout parsed;
  unsigned line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_number;
    const std::string bad = "layout line " + std::to_string(line_number) + ": ";
    const std::string_view word = TakeWord(&line);
    if (word.empty() || word[0] == '#') continue;
    if (word == "erasesize" || word == "flashbase") {
      uint64_t value = 0;
      if (!ParseNumber(TakeWord(&line), &value) || !TrimBlanks(line).empty()) {
        *error = bad + "expected one number after " + std::string(word);
        return false;
      }
      (word == "erasesize" ? parsed.erasesize : parsed.flash_base) = value;
      continue;
    }
    Window window;
    uint64_t number = 0;
    if (word.substr(0, 3) != "mtd" || !ParseNumber(word.substr(3), &number) || number > 1000 ||
        !ParseNumber(TakeWord(&line), &window.offset) ||
        !ParseNumber(TakeWord(&line), &window.size) || TrimBlanks(line).empty()) {
      *error = bad + "expected erasesize, flashbase or mtd<N> <offset> <size> <name>";
      return false;
    }
    window.number = static_cast<unsigned>(number);
    window.name = std::string(TrimBlanks(line));
    for (const Window& other : parsed.windows) {
      if (other.number == window.number) {
        *error = bad + "mtd" + std::to_string(number) + " given twice";
        return false;
      }
    }
    parsed.windows.push_back(std::move(window));
  }
  if (parsed.erasesize == 0) {
    *error = "layout: no erasesize";
    return false;
  }
  *layout = std::move(parsed);
  return true;
}

inline std::string FormatLayout(const Layout& layout) {
  char line[128];
  std::snprintf(line, sizeof line, "erasesize 0x%" PRIx64 "\n", layout.erasesize);
  std::string text = line;
  if (layout.flash_base != 0) {
    std::snprintf(line, sizeof line, "flashbase 0x%" PRIx64 "\n", layout.flash_base);
    text += line;
  }
  for (const Window& window : layout.windows) {
    std::snprintf(line, sizeof line, "mtd%u 0x%" PRIx64 " 0x%" PRIx64 " ", window.number,
                  window.offset, window.size);
    text += line + window.name + "\n";
  }
  return text;
}

}  // namespace flashsim
