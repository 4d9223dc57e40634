// Stand-in for the appliance's /sbin/sfdisk. "-l -uS -N<n> <disk>" prints the
// line of partition n from the test's partition table in the old listing
// format: device, start, end, sectors, hexadecimal id, type name.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "tests/appliance/file_io.h"
#include "tests/appliance/standin_record.h"

namespace {

constexpr const char kTool[] = "sfdisk";

// Table rows: "<disk> <n> <start> <sectors> <hex id> <type name...>".
bool print_partition(const std::string& table, const std::string& disk, int number) {
  std::istringstream rows(table);
  std::string row;
  while (std::getline(rows, row)) {
    std::istringstream fields(row);
    std::string row_disk, type;
    int row_number = 0;
    uint64_t start = 0, sectors = 0;
    unsigned id = 0;
    if (!(fields >> row_disk >> row_number >> start >> sectors >> std::hex >> id)) continue;
    std::getline(fields >> std::ws, type);
    if (row_disk != disk || row_number != number) continue;
    uint64_t end = sectors == 0 ? start : start + sectors - 1;
    std::printf("%s%d %11" PRIu64 " %10" PRIu64 " %10" PRIu64 "  %2x  %s\n", disk.c_str(), number,
                start, end, sectors, id, type.c_str());
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> answered = appliance::standin_begin(kTool, argc, argv)) return *answered;

  bool list = false;
  int number = 0;
  std::string disk;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-l") == 0) {
      list = true;
    } else if (std::strncmp(argv[i], "-N", 2) == 0) {
      number = std::atoi(argv[i] + 2);
    } else if (argv[i][0] != '-') {
      disk = argv[i];
    }
  }
  if (!list || number < 1 || disk.empty()) {
    std::fprintf(stderr, "sfdisk: only -l -uS -N<n> <disk> is simulated\n");
    return 1;
  }
  auto table = appliance::read_whole_file(std::string(appliance::kStandinDir) + "/partitions");
  if (!table || !print_partition(*table, disk, number)) {
    std::fprintf(stderr, "sfdisk: %s: no partition %d\n", disk.c_str(), number);
    return 1;
  }
  return 0;
}
