// updpkg: the release engineer's tool for update packages. It makes a
// package from its parts and shows what one holds, writes and verifies its
// checksum file, shows what the updater would do to a machine's flash and
// runs the updater's checks of the package against an installed system,
// all with the updater's own code, on any build host.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "updpkg/output.h"
#include "updpkg/package_check.h"
#include "updpkg/package_checksum.h"
#include "updpkg/package_create.h"
#include "updpkg/package_plan.h"
#include "updpkg/package_show.h"
#include "updpkg/package_verify.h"

namespace {

constexpr const char kUsage[] =
    "usage: updpkg [--json] create OUTDIR --model UNIQUE --version MAJOR.MINOR --build N\n"
    "              [--phase PHASE] [--product-version TEXT] --system DIR|TARBALL\n"
    "              --updater FILE --zimage FILE --ramdisk FILE [--redboot FILE] [--vendor FILE]\n"
    "              [--packages DIR] [--indexdb FILE] [--hdpack-image FILE] [--random]\n"
    "       updpkg [--json] show DIR\n"
    "       updpkg [--json] checksum DIR [--no-trailer] [--random] [FILE...]\n"
    "       updpkg [--json] verify DIR\n"
    "       updpkg [--json] plan DIR (--flash IMAGE [--erase-block BYTES] | --device /dev/mtdN)\n"
    "       updpkg [--json] check DIR --root ROOT [--network-install]\n"
    "       updpkg --help\n";

constexpr const char kHelp[] =
    "\n"
    "Commands (DIR is an unpacked update package):\n"
    "  create    make the package OUTDIR from its parts: the boot images (zImage,\n"
    "            rd.bin, RedBoot.msys, vendor), the updater, the system (a\n"
    "            directory or a tar archive, packed as the xz hda1.tgz), the\n"
    "            optional payloads and the version fields; writes VERSION with\n"
    "            the sizes computed from the parts and checksum.tarn, then shows it\n"
    "  show      the release, model and build, the files with sizes and CRCs, the\n"
    "            sizes VERSION gives the checks against those of the parts, what\n"
    "            the checks need, and whether checksum.tarn verifies\n"
    "  checksum  write DIR/checksum.tarn for the FILEs (paths relative to DIR;\n"
    "            default: every regular file of DIR), with the \"# Tarncksum\"\n"
    "            totals unless --no-trailer; each sample position derived from\n"
    "            the file's bytes (the same files give the same checksum file),\n"
    "            or random with --random\n"
    "  verify    verify DIR against its checksum.tarn as the updater does, and\n"
    "            tell for every line what matched and what did not\n"
    "  plan      read the FIS directory and the partitions of a whole-flash image\n"
    "            file (erase block default 0x10000) or of the MTD devices, and\n"
    "            show which partitions the updater would write, leave unchanged,\n"
    "            skip or resize, how many erase blocks it erases and programs, or\n"
    "            why it would refuse; the flash is only read. Columns: partition,\n"
    "            file, start/size/data of its FIS entry now, blocks the image\n"
    "            needs, balance (spare blocks, negative when short), erase and\n"
    "            program (blocks the write erases and programs), placement (in\n"
    "            place or switched) and what happens with why (skip: ...,\n"
    "            unchanged, switched to 0x..., in place: no room beside its\n"
    "            image, resized by n blocks taken from ..., gives n blocks to\n"
    "            ...); --device must be the FIS directory's device\n"
    "  check     the package checks against the system installed below ROOT:\n"
    "            version records, upgrade path, model, with the updater's result\n"
    "            codes; writes nothing\n"
    "\n"
    "Options:\n"
    "  --json    one JSON object on standard output instead of text\n"
    "  --help    this text\n"
    "\n"
    "Exit status:\n"
    "  0  done: made, written, verified, the updater would go ahead, every check\n"
    "     passed\n"
    "  1  the package does not verify, or the updater would refuse it (its\n"
    "     VERSION, its flash plan, a check), or it holds no image for the flash\n"
    "  2  wrong command line, or version fields the updater would refuse\n"
    "  3  bad input: a part, directory, image, device or installed system that\n"
    "     cannot be read or used, a missing tool, a file that cannot be written\n";

int Usage(const Output& output, const std::string& problem) {
  Fail(output, kExitUsage, problem);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// An erase block the flash stage can work with: a power of two up to the
// 512 KiB it erases at a time, at least one FIS record.
bool ParseEraseBlock(const std::string& text, uint32_t* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || number < 0x100 || number > 0x80000 ||
      (number & (number - 1)) != 0) {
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
    const std::string word = argv[i];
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
  const char* const commands[] = {"create", "show", "checksum", "verify", "plan", "check"};
  for (const char* known : commands) {
    if (command == known) {
      output.command = command;
    }
  }
  if (output.command.empty()) {
    return Usage(output, "unknown command " + command);
  }

  PackageParts parts;
  FlashSource source;
  ChecksumOptions checksum;
  std::string root;
  std::string erase_block;
  bool network_install = false;
  // Options that take a value, by command.
  const std::map<std::string, std::string*> create_values = {
      {"--model", &parts.model},
      {"--version", &parts.version},
      {"--build", &parts.build},
      {"--phase", &parts.phase},
      {"--product-version", &parts.product_version},
      {"--system", &parts.system},
      {"--updater", &parts.updater},
      {"--zimage", &parts.zimage},
      {"--ramdisk", &parts.ramdisk},
      {"--redboot", &parts.redboot},
      {"--vendor", &parts.vendor},
      {"--packages", &parts.packages},
      {"--indexdb", &parts.indexdb},
      {"--hdpack-image", &parts.hdpack_image},
  };
  const std::map<std::string, std::string*> plan_values = {
      {"--flash", &source.image},
      {"--device", &source.device},
      {"--erase-block", &erase_block},
  };
  const std::map<std::string, std::string*> check_values = {{"--root", &root}};
  const std::map<std::string, std::string*> none;
  const std::map<std::string, std::string*>& values = command == "create"  ? create_values
                                                      : command == "plan"  ? plan_values
                                                      : command == "check" ? check_values
                                                                           : none;
  std::vector<std::string> operands;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (auto option = values.find(word); option != values.end()) {
      if (i + 1 >= words.size()) {
        return Usage(output, word + " needs a value");
      }
      *option->second = words[++i];
    } else if (word == "--no-trailer" && command == "checksum") {
      checksum.trailer = false;
    } else if (word == "--random" && (command == "checksum" || command == "create")) {
      checksum.random = true;
      parts.random = true;
    } else if (word == "--network-install" && command == "check") {
      network_install = true;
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
                                checksum);
  }
  if (operands.size() != 1) {
    return Usage(output, command + " needs one " +
                             (command == "create" ? "directory to make" : "package directory"));
  }
  const std::string& dir = operands[0];
  if (command == "create") {
    for (const char* needed :
         {"--model", "--version", "--build", "--system", "--updater", "--zimage", "--ramdisk"}) {
      if (create_values.at(needed)->empty()) {
        return Usage(output, std::string("create needs ") + needed);
      }
    }
    return PackageCreate(output, dir, parts);
  }
  if (command == "show") {
    return PackageShow(output, dir);
  }
  if (command == "verify") {
    return PackageChecksumVerify(output, dir);
  }
  if (command == "plan") {
    if (source.image.empty() == source.device.empty()) {
      return Usage(output, "plan needs either --flash IMAGE or --device /dev/mtdN");
    }
    if (!erase_block.empty()) {
      if (!source.device.empty()) {
        return Usage(output, "--erase-block is for an image; a device tells its own");
      }
      if (!ParseEraseBlock(erase_block, &source.erase_block)) {
        return Usage(output,
                     "--erase-block needs a size in bytes: a power of two from 0x100 to 0x80000");
      }
    }
    return PackageFlashPlan(output, dir, source);
  }
  if (root.empty()) return Usage(output, "check needs --root ROOT");
  return PackageCheck(output, dir, root, network_install);
}
