// updpkg: the release engineer's tool for update packages. It writes and
// verifies a package's checksum file, shows the plan the updater would make
// for a machine's flash and runs the updater's checks of the package
// against an installed system, all with the updater's own code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "updpkg/flash_plan.h"
#include "updpkg/output.h"
#include "updpkg/package_check.h"
#include "updpkg/package_checksum.h"

namespace {

constexpr const char kUsage[] =
    "usage: updpkg [--json] checksum DIR [--no-trailer] [FILE...]\n"
    "       updpkg [--json] verify DIR\n"
    "       updpkg [--json] plan DIR (--flash IMAGE [--erase-block BYTES] | --device /dev/mtdN)\n"
    "       updpkg [--json] check DIR --root ROOT [--network-install]\n"
    "       updpkg --help\n";

constexpr const char kHelp[] =
    "\n"
    "Commands (DIR is an unpacked update package):\n"
    "  checksum  write DIR/checksum.tarn for the FILEs (paths relative to DIR;\n"
    "            default: every regular file of DIR), with the \"# Tarncksum\"\n"
    "            totals unless --no-trailer; needs the appliance's /usr/bin/cksum\n"
    "  verify    verify DIR against its checksum.tarn as the updater does, and\n"
    "            tell for every line what matched and what did not\n"
    "  plan      read the FIS directory of a whole-flash image file (erase block\n"
    "            default 0x10000) or of the MTD device holding it, and show which\n"
    "            partitions the updater would rewrite, skip or resize, or why it\n"
    "            would refuse; the flash is only read (with --device the\n"
    "            bootloader image is compared with /dev/mtd0 as the updater does)\n"
    "  check     the package checks against the system installed below ROOT:\n"
    "            version records, upgrade path, model, with the updater's result\n"
    "            codes; writes nothing\n"
    "\n"
    "Options:\n"
    "  --json    one JSON object on standard output instead of text\n"
    "  --help    this text\n"
    "\n"
    "Exit status:\n"
    "  0  done: written, verified, the updater would go ahead, every check passed\n"
    "  1  the package does not verify, the updater would refuse the flash plan,\n"
    "     or a check refused the package\n"
    "  2  wrong command line\n"
    "  3  a directory, image or device cannot be read, an image is truncated or\n"
    "     has no usable FIS directory, or the checksum file cannot be written\n";

int Usage(const Output& output, const std::string& problem) {
  Fail(output, kExitUsage, problem);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

bool ParseSize(const std::string& text, uint32_t* value) {
  char* end = nullptr;
  errno = 0;
  unsigned long long number = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || number == 0 || number > 0x80000000ull) {
    return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Output output;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--json") {
      output.json = true;
    } else if (word == "--help" || word == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return kExitYes;
    } else {
      words.push_back(word);
    }
  }
  if (words.empty()) {
    return Usage(output, "a command is needed");
  }
  const std::string command = words[0];
  std::vector<std::string> operands;
  bool trailer = true;
  bool network_install = false;
  PlanSource source;
  std::string root;
  bool erase_block_given = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= words.size()) {
        return false;
      }
      *into = words[++i];
      return true;
    };
    std::string text;
    if (word == "--no-trailer" && command == "checksum") {
      trailer = false;
    } else if (word == "--network-install" && command == "check") {
      network_install = true;
    } else if (word == "--root" && command == "check") {
      if (!value(&root)) return Usage(output, "--root needs a directory");
    } else if (word == "--flash" && command == "plan") {
      if (!value(&source.image)) return Usage(output, "--flash needs an image file");
    } else if (word == "--device" && command == "plan") {
      if (!value(&source.device)) return Usage(output, "--device needs an MTD device");
    } else if (word == "--erase-block" && command == "plan") {
      if (!value(&text) || !ParseSize(text, &source.erase_block)) {
        return Usage(output, "--erase-block needs a size in bytes");
      }
      erase_block_given = true;
    } else if (word == "--") {
      operands.insert(operands.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    } else if (word.size() > 1 && word[0] == '-') {
      return Usage(output, "unknown option " + word + " for " + command);
    } else {
      operands.push_back(word);
    }
  }
  if (command == "checksum") {
    if (operands.empty()) return Usage(output, "checksum needs a package directory");
    return PackageChecksumWrite(output, operands[0],
                                std::vector<std::string>(operands.begin() + 1, operands.end()),
                                trailer);
  }
  if (command == "verify") {
    if (operands.size() != 1) return Usage(output, "verify needs one package directory");
    return PackageChecksumVerify(output, operands[0]);
  }
  if (command == "plan") {
    if (operands.size() != 1) return Usage(output, "plan needs one package directory");
    if (source.image.empty() == source.device.empty()) {
      return Usage(output, "plan needs either --flash IMAGE or --device /dev/mtdN");
    }
    if (erase_block_given && !source.device.empty()) {
      return Usage(output, "--erase-block is for an image; a device tells its own");
    }
    return PackageFlashPlan(output, operands[0], source);
  }
  if (command == "check") {
    if (operands.size() != 1) return Usage(output, "check needs one package directory");
    if (root.empty()) return Usage(output, "check needs --root ROOT");
    return PackageCheck(output, operands[0], root, network_install);
  }
  return Usage(output, "unknown command " + command);
}
