// The reader of partition-table lines ("sfdisk -l -uS -N<n> <disk>").
#include <string>

#include "checks/space_check.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The query reads one line of at most 255 characters.
  std::string line = fuzz::CText(std::string_view(reinterpret_cast<const char*>(data), size));
  line = line.substr(0, 255);
  uint64_t start = 7;
  unsigned id = 7;
  const long long sectors = DiskPartitionParseLine(line.c_str(), &start, &id);
  if (sectors == -1 && line.find_first_not_of(" \t") == std::string::npos) {
    FUZZ_CHECK(start == 7 && id == 7);
  }
  (void)DiskPartitionParseLine(line.c_str(), nullptr, nullptr);
  return 0;
}
