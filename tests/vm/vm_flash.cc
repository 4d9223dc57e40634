// vm_flash: the host's side of the VM tests: what the guest gets, and the
// check of the flash it leaves.
//
//   vm_flash seed DIR UPDATER [--zimage-size BYTES] [--ramdisk-size BYTES]
//                 [--model NAME] [--emmc]
//       Writes into DIR the standard 8 MiB flash of release 6.2-7321
//       (flash.img, and flash-seed.img that stays so), its partitions ("windows": "mtdN OFFSET SIZE
//       NAME" per line, in device order), the data volume's files (volume/: the update 6.2-7393 in
//       "upd@te" with the UPDATER given, its VERSION and checksum file) and the system's files
//       (root/: "/etc.defaults" and the stand-ins' partition table). --zimage-size and
//       --ramdisk-size make the new kernel and ramdisk that many bytes; --model builds the update
//       for another model than the system's; --emmc adds the boot
//       partition's files as installed (boot/) and the rd.gz the update
//       carries for it.
//   vm_flash check DIR FLASH old|new
//       Compares FLASH byte for byte with DIR's flash as seeded (old), or as
//       the update leaves it (new: every image of the update written and
//       followed by erased bytes to its partition's end, the FIS directory as
//       before with the images' data lengths). Prints each partition's verdict
//       and the first differing byte; exit status 0 when all match, 1 when
//       not, 2 for a wrong command line or unreadable files.
//   vm_flash boot FLASH BEFORE PACKAGE
//       What the bootloader would load from FLASH: the kernel and ramdisk
//       its FIS directory points at (flash base, data length), each named
//       "old" when it is the one BEFORE's directory points at, "new" when it
//       is the package's (PACKAGE/zImage, PACKAGE/rd.bin), else "broken";
//       one line "zImage WHICH rd.gz WHICH", or "no FIS directory".
//   vm_flash blocks FLASH BEFORE
//       Counts FLASH's erase blocks by its FIS directory: those in no entry,
//       and of those the lost ones (in no kernel's or ramdisk's territory
//       either, which the next update could not use again). Exit status 0,
//       or 1 when FLASH has no FIS directory or more lost blocks than the
//       flash BEFORE the updates had.
//   vm_flash simulate OUT UPDATER PACKAGE...
//       Runs UPDATER (a build for this machine) in the simulated appliance
//       of the project's tests (release 6.2-7321 of the same model on the
//       standard flash) once for each package in turn, each unpacked afresh
//       in "/volume1/upd@te" (UPDATER runs as its "updater"), and writes the
//       flash the last run left to OUT. Exit status 0, or 1 when a run did
//       not end with 0 (its output is shown).
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "tests/appliance/flash_life.h"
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
      "       vm_flash check DIR FLASH old|new\n"
      "       vm_flash boot FLASH BEFORE PACKAGE\n"
      "       vm_flash blocks FLASH BEFORE\n"
      "       vm_flash simulate OUT UPDATER PACKAGE...\n",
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
  size_t ramdisk_size = 0;
  std::string model;
  bool emmc = false;
};

// The boot partition of an eMMC model as installed, and what its update
// carries besides: the partition's rd.gz as its checksum file describes it.
const std::string kBootZImage = appliance::sample_image("boot zImage installed", 0x9000);
const std::string kBootRamdisk = appliance::sample_image("boot rd.gz installed", 0xA000);
const std::string kBootVendor = appliance::sample_image("boot vendor installed", 0x3000);

UpdatePackage Package(const SeedOptions& options) {
  UpdatePackage package = appliance::standard_update_package();
  const size_t zimage_size = options.zimage_size;
  if (!options.model.empty()) {
    for (auto& [key, value] : package.version) {
      if (key == "unique") value = options.model;
    }
  }
  for (auto& [name, content] : package.files) {
    if (name == "zImage" && zimage_size != 0)
      content = appliance::sample_image("zImage sized", zimage_size);
    if (name == "rd.bin" && options.ramdisk_size != 0)
      content = appliance::sample_image("rd.bin sized", options.ramdisk_size);
  }
  if (options.emmc) {
    package.files.emplace_back("rd.gz", kBootRamdisk);
    package.checksummed.push_back("rd.gz");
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
  // The flash the VM writes is flash.img; this copy stays as it was.
  Write(dir + "/flash-seed.img", Read(dir + "/flash.img"));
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

  if (options.emmc) {
    Write(dir + "/boot/zImage", kBootZImage);
    Write(dir + "/boot/rd.gz", kBootRamdisk);
    Write(dir + "/boot/vendor", kBootVendor);
    Write(dir + "/boot/checksum.tarn", "installed\n");
  }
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
  const std::string old = Read(dir + "/flash-seed.img");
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

// The records of the FIS directory at the standard flash's FIS partition.
std::vector<flashsim::FisRecord> FisDirectory(const std::string& flash) {
  for (const appliance::FlashPartition& p : appliance::standard_flash().partitions) {
    if (p.name == flashsim::kFisDirectoryName && p.offset + p.size <= flash.size())
      return appliance::fis_decode(std::string_view(flash).substr(p.offset, p.size));
  }
  return {};
}

// The image the bootloader loads for a partition: its data length from its
// flash base. Empty when the directory lacks it or it reaches past the end.
std::string LoadedImage(const std::string& flash, const std::vector<flashsim::FisRecord>& fis,
                        const char* name) {
  for (const flashsim::FisRecord& record : fis) {
    if (strcasecmp(record.name.c_str(), name) == 0 && record.data_length <= record.size &&
        uint64_t{record.flash_base} + record.data_length <= flash.size())
      return flash.substr(record.flash_base, record.data_length);
  }
  return {};
}

int Boot(const std::string& flash_path, const std::string& before_path,
         const std::string& package) {
  const std::string flash = Read(flash_path);
  const std::string before = Read(before_path);
  const std::vector<flashsim::FisRecord> fis = FisDirectory(flash);
  const std::vector<flashsim::FisRecord> fis_before = FisDirectory(before);
  if (fis.empty()) {
    std::printf("no FIS directory\n");
    return 0;
  }
  const struct {
    const char* partition;
    const char* file;
  } kBooted[] = {{"zImage", "zImage"}, {"rd.gz", "rd.bin"}};
  std::string line;
  for (const auto& booted : kBooted) {
    const std::string loaded = LoadedImage(flash, fis, booted.partition);
    const std::string old = LoadedImage(before, fis_before, booted.partition);
    const std::string which = loaded.empty()                                ? "broken"
                              : loaded == old                               ? "old"
                              : loaded == Read(package + "/" + booted.file) ? "new"
                                                                            : "broken";
    line += std::string(line.empty() ? "" : " ") + booted.partition + " " + which;
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

// The standard flash's FIS entries name absolute flash addresses from 0.
appliance::FlashBlocks CountBlocks(const std::string& flash,
                                   const std::vector<flashsim::FisRecord>& fis) {
  return appliance::count_flash_blocks(fis, 0, flash.size(), appliance::standard_flash().erasesize);
}

int Blocks(const std::string& flash_path, const std::string& before_path) {
  const std::string flash = Read(flash_path);
  const std::string before = Read(before_path);
  const std::vector<flashsim::FisRecord> fis = FisDirectory(flash);
  if (fis.empty()) {
    std::printf("no FIS directory\n");
    return 1;
  }
  const appliance::FlashBlocks now = CountBlocks(flash, fis);
  const appliance::FlashBlocks was = CountBlocks(before, FisDirectory(before));
  std::printf("%llu erase blocks, %llu in no FIS entry, %llu lost (%llu before)\n",
              static_cast<unsigned long long>(now.total),
              static_cast<unsigned long long>(now.in_no_entry),
              static_cast<unsigned long long>(now.lost), static_cast<unsigned long long>(was.lost));
  return now.lost > was.lost ? 1 : 0;
}

std::vector<std::string> DirFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) Fail("cannot read " + dir);
  while (const struct dirent* entry = readdir(d)) {
    struct stat st {};
    const std::string name = entry->d_name;
    if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int Simulate(const std::string& out, const std::string& updater,
             const std::vector<std::string>& packages) {
  std::string why;
  if (!appliance::flash_available(&why)) Fail("no simulated appliance: " + why);
  appliance::Appliance app;
  constexpr char kDir[] = "/volume1/upd@te";
  constexpr char kSimulated[] = "/usr/local/sbin/updater-under-simulation";
  if (!app.ok() || !app.write_keys("/etc.defaults/VERSION", appliance::standard_system_version()) ||
      !app.set_tarninfo("unique", "tarn_test_model") || !app.install_program(updater, kSimulated)) {
    Fail("cannot make the simulated appliance: " + app.error());
  }
  for (const std::string& package : packages) {
    if (!app.remove(kDir)) Fail("cannot remove the update directory: " + app.error());
    for (const std::string& name : DirFiles(package)) {
      struct stat st {};
      if (stat((package + "/" + name).c_str(), &st) != 0 ||
          !app.write_file(std::string(kDir) + "/" + name, Read(package + "/" + name),
                          st.st_mode & 07777))
        Fail("cannot copy " + package + "/" + name + ": " + app.error());
    }
    appliance::RunOptions run;
    run.exec_path = kSimulated;
    run.cwd = kDir;
    const appliance::RunResult result = app.run({std::string(kDir) + "/updater"}, run);
    if (result.exit_code != 0) {
      std::fprintf(stderr, "vm_flash: the simulated run of %s ended with %d\n%s%s", package.c_str(),
                   result.exit_code, result.out.c_str(), result.err.c_str());
      return 1;
    }
  }
  const std::optional<appliance::FlashState> state = app.flash_state();
  if (!state) Fail("cannot read the simulated flash: " + app.error());
  Write(out, state->image);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Usage("no command");
  const std::string command = argv[1];
  if (command == "seed" && argc >= 4) {
    SeedOptions options;
    for (int i = 4; i < argc; ++i) {
      const std::string option = argv[i];
      if (option == "--emmc") {
        options.emmc = true;
        continue;
      }
      if (i + 1 >= argc) Usage(option + " lacks its value");
      const char* value = argv[++i];
      if (option == "--zimage-size" || option == "--ramdisk-size") {
        size_t& size = option == "--zimage-size" ? options.zimage_size : options.ramdisk_size;
        size = std::strtoul(value, nullptr, 0);
        if (size == 0) Usage(option + " takes a number of bytes");
      } else if (option == "--model") {
        options.model = value;
      } else {
        Usage("unknown option " + option);
      }
    }
    Seed(argv[2], argv[3], options);
    return 0;
  }
  if (command == "check" && argc == 5) return Check(argv[2], argv[3], argv[4]);
  if (command == "boot" && argc == 5) return Boot(argv[2], argv[3], argv[4]);
  if (command == "blocks" && argc == 4) return Blocks(argv[2], argv[3]);
  if (command == "simulate" && argc >= 5)
    return Simulate(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  Usage("wrong arguments");
}
