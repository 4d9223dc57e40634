// Key-value files: a random file, then reads, checks and writes of a random
// key. A write followed by a read of the same key gives the value written.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libtarn/file/keyvalue.h"

namespace {

constexpr char kFile[] = "/tmp/kv/tarninfo.conf";

std::string Trimmed(const std::string& text) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  std::vector<char> out(copy.size());
  const int length = TLIBCStrTrimSpace(copy.data(), out.data());
  FUZZ_CHECK(length >= 0 && static_cast<size_t>(length) == std::strlen(out.data()));
  // In place gives the same.
  FUZZ_CHECK(TLIBCStrTrimSpace(copy.data(), nullptr) == length);
  FUZZ_CHECK(std::strcmp(copy.data(), out.data()) == 0);
  return out.data();
}

// A key that a line of its own can carry: the reader finds it again.
bool WritableKey(const std::string& key) {
  return !key.empty() && key.find_first_of("=\n") == std::string::npos && key[0] != '#' &&
         key[0] != ';' && Trimmed(key) == key;
}

// A value that reads back as written.
bool WritableValue(const std::string& value) {
  return !value.empty() && value.find('\n') == std::string::npos && Trimmed(value) == value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Split(data, size, 3);
  fuzz::WriteFile(kFile, parts[0]);
  std::string key = fuzz::CText(parts[1]);
  std::string value = fuzz::CText(parts[2]);
  if (!key.empty() && key.back() == '\n') {
    key.pop_back();
  }

  for (int buffer_size : {1, 5, 17, 512, 8192}) {
    std::vector<char> buffer(static_cast<size_t>(buffer_size), 'x');
    buffer.back() = '\0';
    const std::vector<char> before = buffer;
    const int got = TLIBCFileGetKeyValue(kFile, key.c_str(), buffer.data(), buffer_size);
    FUZZ_CHECK(got >= -1 && got <= buffer_size);
    if (got > 0) {
      FUZZ_CHECK(std::strlen(buffer.data()) + 1 == static_cast<size_t>(got));
    } else {
      FUZZ_CHECK(buffer == before);
    }
  }
  const int check = TLIBCFileCheckKeyValue(kFile, key.c_str(), value.c_str(), 7);
  FUZZ_CHECK(check == 0 || check == 1 || check == 7);

  // Each line of the file against the key, on a private copy as the reader does.
  std::string_view rest = parts[0];
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    line = fuzz::CText(line);
    (void)TLIBCFileLineKeyMatch(line.data(), key.c_str());
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }

  const int set = TLIBCFileSetKeyValue(kFile, key.c_str(), value.c_str(), nullptr);
  if (!WritableKey(key) || !WritableValue(value)) {
    return 0;
  }
  FUZZ_CHECK(set == 1);
  std::vector<char> read_back(value.size() + 1, '\0');
  const int got = TLIBCFileGetKeyValue(kFile, key.c_str(), read_back.data(),
                                       static_cast<int>(read_back.size()));
  if (got != static_cast<int>(value.size() + 1) || value != read_back.data()) {
    std::fprintf(stderr, "set [%s]=[%s], read back %d [%s]\n", key.c_str(), value.c_str(), got,
                 read_back.data());
    std::abort();
  }
  // Quoted values read back without their quotes.
  FUZZ_CHECK(TLIBCFileSetKeyValue(kFile, key.c_str(), value.c_str(), "%s=\"%s\"\n") == 1);
  FUZZ_CHECK(TLIBCFileGetKeyValue(kFile, key.c_str(), read_back.data(),
                                  static_cast<int>(read_back.size())) == got);
  FUZZ_CHECK(value == read_back.data());
  return 0;
}
