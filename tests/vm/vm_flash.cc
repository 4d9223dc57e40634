// vm_flash: the host's side of the VM tests: what the guest gets, and the
// check of the flash it leaves.
//
//   vm_flash seed DIR UPDATER [--zimage-size BYTES] [--model NAME]
//       Writes into DIR the standard 8 MiB flash of release 6.2-7321
//       (flash.img), its partition windows ("windows": "mtdN OFFSET SIZE NAME"
//       per line, in device order), the data volume's files (volume/: the
//       update 6.2-7393 in "upd@te" with the UPDATER given, its VERSION and
//       checksum file) and the system's files (root/: "/etc.defaults" and the
//       stand-ins' partition table). --zimage-size makes the new kernel that
//       many bytes, so that it outgrows its partition; --model builds the
//       update for another model than the system's.
//   vm_flash check DIR FLASH old|new
//       Compares FLASH byte for byte with DIR's flash as it was (old), or as
//       the update leaves it (new: every image of the update written and
//       followed by erased bytes to its partition's end, the FIS directory as
//       before with the images' data lengths). Prints each partition's verdict
//       and the first differing byte; exit status 0 when all match, 1 when
//       not, 2 for a wrong command line or unreadable files.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/appliance/checksum_tarn.h"
#include "tests/appliance/file_io.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/flash_image.h"
#include "tests/appliance/flashsim/fis_record.h"
#include "tests/appliance/standin_record.h"

namespace {

using appliance::FlashConfig;
using appliance::UpdatePackage;

// The update's image of each partition that the update writes.
constexpr struct {
  const char* partition;
  const char* file;
} kImages[] = {
    {"RedBoot", "RedBoot.msys"}, {"zImage", "zImage"}, {"rd.gz", "rd.bin"}, {"vendor", "vendor"}};

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(
      stderr,
      "vm_flash: %s\nusage: vm_flash seed DIR UPDATER [--zimage-size BYTES] [--model NAME]\n"
      "       vm_flash check DIR FLASH old|new\n",
      problem.c_str());
  std::exit(2);
}

[[noreturn]] void Fail(const std::string& problem) {
  std::fprintf(stderr, "vm_flash: %s\n", problem.c_str());
  std::exit(2);
}

void MakeDirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    const std::string prefix = path.substr(0, at);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + prefix);
  }
}

void Write(const std::string& path, const std::string& content) {
  MakeDirs(path.substr(0, path.rfind('/')));
  if (!appliance::write_whole_file(path, content)) Fail("cannot write " + path);
}

std::string Read(const std::string& path) {
  std::optional<std::string> content = appliance::read_whole_file(path);
  if (!content) Fail("cannot read " + path);
  return *content;
}

std::string Keys(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string out;
  for (const auto& [key, value] : keys) out += key + "=\"" + value + "\"\n";
  return out;
}

struct SeedOptions {
  size_t zimage_size = 0;
  std::string model;
};

UpdatePackage Package(const SeedOptions& options) {
  UpdatePackage package = appliance::standard_update_package();
  const size_t zimage_size = options.zimage_size;
  if (!options.model.empty()) {
    for (auto& [key, value] : package.version) {
      if (key == "unique") value = options.model;
    }
  }
  if (zimage_size != 0) {
    for (auto& [name, content] : package.files) {
      if (name == "zImage") content = appliance::sample_image("zImage outgrown", zimage_size);
    }
  }
  return package;
}

void Seed(const std::string& dir, const std::string& updater, const SeedOptions& options) {
  const FlashConfig flash = appliance::standard_flash();
  const std::string state = dir + "/flash-state";
  MakeDirs(state);
  std::string error;
  if (!appliance::flash_state_write(flash, state, &error)) Fail(error);
  if (rename((state + "/flash.img").c_str(), (dir + "/flash.img").c_str()) != 0)
    Fail("cannot move flash.img");
  std::string windows;
  for (size_t i = 0; i < flash.partitions.size(); ++i) {
    const appliance::FlashPartition& p = flash.partitions[i];
    windows += "mtd" + std::to_string(i) + " " + std::to_string(p.offset) + " " +
               std::to_string(p.size) + " " + p.name + "\n";
  }
  Write(dir + "/windows", windows);

  const UpdatePackage package = Package(options);
  const std::string update = dir + "/volume/upd@te";
  for (const auto& [name, content] : package.files) Write(update + "/" + name, content);
  Write(update + "/VERSION", Keys(package.version));
  Write(update + "/updater", Read(updater));
  if (chmod((update + "/updater").c_str(), 0755) != 0) Fail("chmod updater");
  std::vector<appliance::ChecksumLine> lines;
  for (const std::string& name : package.checksummed)
    lines.push_back(appliance::checksum_line(Read(update + "/" + name), name));
  Write(update + "/checksum.tarn", appliance::checksum_file(lines, package.checksum_trailer));

  Write(dir + "/root/etc.defaults/VERSION", Keys(appliance::standard_system_version()));
  Write(dir + "/root/etc.defaults/tarninfo.conf", Keys({{"unique", "tarn_test_model"}}));
  std::string table;
  for (const appliance::PartitionRow& row : appliance::default_partitions({})) {
    char line[160];
    std::snprintf(line, sizeof line, "%s %d %llu %llu %x %s\n", row.disk.c_str(), row.number,
                  static_cast<unsigned long long>(row.start),
                  static_cast<unsigned long long>(row.sectors), row.id, row.type.c_str());
    table += line;
  }
  Write(dir + std::string("/root") + appliance::kStandinDir + "/partitions", table);
}

// The flash as the update leaves it, from the flash before it.
std::string UpdatedFlash(const std::string& dir, const std::string& old) {
  const FlashConfig flash = appliance::standard_flash();
  std::string expected = old;
  const appliance::FlashPartition* directory = nullptr;
  for (const appliance::FlashPartition& p : flash.partitions) {
    if (p.name == flashsim::kFisDirectoryName) directory = &p;
  }
  if (directory == nullptr) Fail("the standard flash has no FIS directory");
  for (const auto& image : kImages) {
    const std::string content = Read(dir + "/volume/upd@te/" + image.file);
    for (const appliance::FlashPartition& p : flash.partitions) {
      if (p.name != image.partition) continue;
      if (content.size() > p.size) Fail(std::string(image.file) + " outgrows its partition");
      expected.replace(p.offset, p.size, content + std::string(p.size - content.size(), '\xFF'));
      for (size_t at = directory->offset; at < directory->offset + directory->size;
           at += flashsim::kFisRecordSize) {
        auto* record = reinterpret_cast<unsigned char*>(&expected[at]);
        if (flashsim::FisRecordEndsDirectory(record)) break;
        if (flashsim::FisRecordName(record) == p.name) {
          flashsim::SetFisRecordFields(record, p.offset, p.size,
                                       static_cast<uint32_t>(content.size()));
        }
      }
    }
  }
  return expected;
}

int Check(const std::string& dir, const std::string& flash_path, const std::string& state) {
  const std::string old = Read(dir + "/flash.img");
  const std::string flash = Read(flash_path);
  if (state != "old" && state != "new") Usage("the state is old or new");
  const std::string expected = state == "old" ? old : UpdatedFlash(dir, old);
  if (flash.size() != expected.size()) {
    std::printf("flash: %zu bytes, %zu expected\n", flash.size(), expected.size());
    return 1;
  }
  bool all = true;
  for (const appliance::FlashPartition& p : appliance::standard_flash().partitions) {
    size_t at = p.offset;
    while (at < p.offset + p.size && flash[at] == expected[at]) ++at;
    const bool same = at == p.offset + p.size;
    const bool was_old = flash.compare(p.offset, p.size, old, p.offset, p.size) == 0;
    if (same) {
      std::printf("%-14s %s\n", p.name.c_str(), state.c_str());
    } else {
      std::printf("%-14s NOT %s (%s): first difference at flash 0x%zX: 0x%02X, 0x%02X expected\n",
                  p.name.c_str(), state.c_str(), was_old ? "as before" : "neither old nor new", at,
                  static_cast<unsigned char>(flash[at]), static_cast<unsigned char>(expected[at]));
    }
    all = all && same;
  }
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Usage("no command");
  const std::string command = argv[1];
  if (command == "seed" && argc >= 4) {
    SeedOptions options;
    for (int i = 4; i < argc; i += 2) {
      const std::string option = argv[i];
      if (i + 1 >= argc) Usage(option + " lacks its value");
      if (option == "--zimage-size") {
        options.zimage_size = std::strtoul(argv[i + 1], nullptr, 0);
        if (options.zimage_size == 0) Usage("--zimage-size takes a number of bytes");
      } else if (option == "--model") {
        options.model = argv[i + 1];
      } else {
        Usage("unknown option " + option);
      }
    }
    Seed(argv[2], argv[3], options);
    return 0;
  }
  if (command == "check" && argc == 5) return Check(argv[2], argv[3], argv[4]);
  Usage("wrong arguments");
}
