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

#include "libtarn/error/log.h"
#include "updpkg/output.h"
#include "updpkg/package_check.h"
#include "updpkg/package_checksum.h"
#include "updpkg/package_create.h"
#include "updpkg/package_plan.h"
#include "updpkg/package_show.h"
#include "updpkg/package_verify.h"

namespace {

constexpr char kVersion[] = "updpkg 1.1";

// One line of a command's help: the option as typed, with any value placeholder, and its
// description. An empty name continues the previous option's text on the next line.
struct Option {
  const char* name;  // with its value's placeholder
  const char* text;
};

// A command: its usage, what it does, and its options, a line each.
struct Command {
  // The word after the global options that selects the command, matched exactly by FindCommand.
  const char* name;
  // Printed after "updpkg [-v] [--json] " in the usage lines and in the command's own help.
  const char* usage;
  // Only the part before the first line feed appears in the general help; PrintCommandHelp prints
  // all of it.
  const char* text;
  std::vector<Option> options;
};

// Built on the first call and kept for the process's life, so FindCommand can return pointers into
// it. The usage and help texts list the commands in this order.
[[nodiscard]] const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"create",
       "create OUTDIR --model UNIQUE --version MAJOR.MINOR --build N --system DIR|TARBALL\n"
       "       --updater FILE --zimage FILE --ramdisk FILE [OPTION...]",
       "make the package OUTDIR from its parts: the boot images (zImage, rd.bin,\n"
       "RedBoot.msys, vendor, and the ramdisk as an eMMC boot partition names it,\n"
       "rd.gz), the updater, the system (a directory or a tar archive, packed as\n"
       "the xz hda1.tgz), the optional payloads, the compatibility texts and the\n"
       "version fields; writes VERSION with the sizes computed from the parts\n"
       "and checksum.tarn over every file the updater reads, then shows it. The\n"
       "same parts give the same bytes (SOURCE_DATE_EPOCH sets the archive time)",
       {{"--model UNIQUE", "the model the package is for (VERSION's unique)"},
        {"--version MAJOR.MINOR", "the release's version"},
        {"--build N", "its build number"},
        {"--phase PHASE", "its build phase (default 0)"},
        {"--product-version TEXT", "the version shown to users (default MAJOR.MINOR)"},
        {"--system DIR|TARBALL", "the system: a directory, or a tar archive (plain, gzip, xz)"},
        {"--updater FILE", "the updater: a static 64-bit ARM (aarch64) executable"},
        {"--test-build", "take an updater that is not (a build for tests)"},
        {"--zimage FILE", "the kernel"},
        {"--ramdisk FILE", "the ramdisk (rd.bin)"},
        {"--boot-ramdisk FILE", "the ramdisk the model's eMMC boot partition keeps as rd.gz"},
        {"", "(default: the --ramdisk image)"},
        {"--redboot FILE", "the bootloader image (RedBoot.msys)"},
        {"--vendor FILE", "the vendor blob"},
        {"--packages DIR", "the packages payload"},
        {"--indexdb FILE", "the index database (xz)"},
        {"--hdpack-image FILE", "the disk pack image (xz)"},
        {"--texts DIR", "the compatibility texts: DIR/<language>/strings, enu among them"},
        {"", "(default: English texts for enu)"},
        {"--flash IMAGE", "refuse images that do not fit the flash laid out as in IMAGE"},
        {"--flash-size BYTES", "refuse images that do not fit a flash of that size"},
        {"--erase-block BYTES", "the flash's erase block (default 0x10000)"},
        {"--random", "random sample positions in checksum.tarn"}}},
      {"show",
       "show DIR",
       "the release, model and build, the files with sizes and CRCs, the sizes\n"
       "VERSION gives the checks against those of the parts, what the checks\n"
       "need, and whether checksum.tarn verifies",
       {}},
      {"checksum",
       "checksum DIR [--no-trailer] [--random] [FILE...]",
       "write DIR/checksum.tarn for the FILEs (paths relative to DIR; default:\n"
       "every regular file of DIR and its texts/<language>/strings), each\n"
       "sample position derived from the file's bytes (the same files give the\n"
       "same checksum file)",
       {{"--no-trailer", "without the \"# Tarncksum\" totals"},
        {"--random", "random sample positions, as the appliance's own writers choose them"}}},
      {"verify",
       "verify DIR",
       "verify DIR against its checksum.tarn as the updater does, tell for every\n"
       "line what matched and what did not, and name the files the updater reads\n"
       "that no line covers and the package's files that no line lists; a\n"
       "package whose boot images are not all covered does not verify",
       {}},
      {"plan",
       "plan DIR (--flash IMAGE [--erase-block BYTES] | --device /dev/mtdN)",
       "read the FIS directory and the partitions of a whole-flash image file or\n"
       "of the MTD devices, and show which partitions the updater would write,\n"
       "leave unchanged, skip or resize, how many erase blocks it erases and\n"
       "programs, or why it would refuse; the flash is only read. Columns:\n"
       "partition, file, start/size/data of its FIS entry now, blocks the image\n"
       "needs, balance (spare blocks, negative when short), erase and program\n"
       "(blocks the write erases and programs), placement (in place or\n"
       "switched) and what happens, with why (skip: ..., unchanged, switched to\n"
       "0x..., in place: no room beside its image, resized by n blocks taken\n"
       "from ..., gives n blocks to ...)",
       {{"--flash IMAGE", "a whole-flash image file (a dump of the flash)"},
        {"--erase-block BYTES", "the image's erase block (default 0x10000)"},
        {"--device /dev/mtdN", "the MTD device that holds the FIS directory; another is refused"}}},
      {"check",
       "check DIR --root ROOT [--network-install]",
       "the package checks against the system installed below ROOT: version\n"
       "records, upgrade path, model, with the updater's result codes; what the\n"
       "compatibility check (-p) and the eMMC boot-file steps would refuse of\n"
       "the package; writes nothing",
       {{"--root ROOT", "the installed system (its etc.defaults)"},
        {"--network-install", "as from the installation environment"}}},
  };
  return commands;
}

// A linear search that returns nullptr for an unknown word, which lets main choose between a
// command's help and the general help.
[[nodiscard]] const Command* FindCommand(const std::string& name) {
  for (const Command& command : Commands()) {
    if (name == command.name) {
      return &command;
    }
  }
  return nullptr;
}

void PrintUsage(FILE* out) {
  bool first = true;
  for (const Command& command : Commands()) {
    // The first usage line starts with "usage:" and later ones with spaces of the same width, so
    // the commands line up under each other.
    std::fprintf(out, "%s updpkg [-v] [--json] %s\n", first ? "usage:" : "      ", command.usage);
    first = false;
  }
  std::fputs("       updpkg COMMAND --help\n       updpkg --help | --version\n", out);
}

void PrintHelp() {
  PrintUsage(stdout);
  std::puts("\nCommands (DIR is an unpacked update package):");
  for (const Command& command : Commands()) {
    // Names are padded to nine columns, and only the text up to its first line feed is printed, so
    // multi-line descriptions show just their summary here.
    std::printf("  %-9s %s\n", command.name,
                std::string(command.text).substr(0, std::string(command.text).find('\n')).c_str());
  }
  // The statuses listed are those of kExitYes through kExitBadInput in output.h.
  std::puts(
      "\nOptions of every command:\n"
      "  -v, --verbose  show the log lines of the updater's code that updpkg runs\n"
      "                 (on standard error; they never go to the system log)\n"
      "  --json         one JSON object on standard output instead of text\n"
      "  --help         this text; after a command, that command's options\n"
      "  --version      the version of updpkg\n"
      "\n"
      "Exit status:\n"
      "  0  done: made, written, verified, the updater would go ahead, every check\n"
      "     passed\n"
      "  1  the package does not verify, or the updater would refuse it (its\n"
      "     VERSION, its flash plan, a check), or it holds no image for the flash\n"
      "  2  wrong command line, or version fields the updater would refuse\n"
      "  3  bad input: a part, directory, image, device or installed system that\n"
      "     cannot be read or used, a part the appliance would refuse, a missing\n"
      "     tool, a file that cannot be written");
}

void PrintCommandHelp(const Command& command) {
  std::printf("usage: updpkg [-v] [--json] %s\n\n%s\n", command.usage, command.text);
  if (!command.options.empty()) {
    std::puts("\nOptions:");
    for (const Option& option : command.options) {
      // Names are padded to 24 columns. The empty names of continuation entries print as blanks,
      // so their text lines up under the previous option's text.
      std::printf("  %-24s %s\n", option.name, option.text);
    }
  }
}

// Goes through Fail, so --json still gets its one object on standard output. The usage then
// follows on standard error, and kExitUsage is returned.
[[nodiscard]] int Usage(const Output& output, const std::string& problem) {
  const int status = Fail(output, kExitUsage, problem);
  PrintUsage(stderr);
  return status;
}

// An erase block the flash stage can work with: a power of two up to the
// 512 KiB it erases at a time, at least one FIS record.
[[nodiscard]] bool ParseEraseBlock(const std::string& text, uint32_t* value) {
  // Base 0 accepts decimal, hexadecimal with 0x, or octal with a leading 0. For example, "0x10000"
  // is 65536, a power of two in range. "0x18000" fails the power-of-two test because 0x18000 &
  // 0x17FFF is 0x10000, not zero.
  char* end = nullptr;
  // Cleared so that only an ERANGE from this call is seen below.
  errno = 0;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
  // end must reach the terminating null, so trailing text such as "64k" is refused. The lower
  // bound also excludes 0, for which number - 1 would wrap.
  if (errno != 0 || end == text.c_str() || *end != '\0' || number < 0x100 || number > 0x80000 ||
      (number & (number - 1)) != 0) {
    return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

// The log lines of the updater's code: on standard error with -v, else
// dropped. A build host's system log is no place for them.
bool g_verbose = false;
// Installed as the log sink before main reads its arguments. The priority is ignored, and
// g_verbose, set while the arguments are read, decides whether the line is shown.
void LogToTerminal(int /*priority*/, const char* text) {
  if (g_verbose) {
    std::fprintf(stderr, "updpkg: log: %s\n", text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Set before any other call, so every log line of the updater's code goes through LogToTerminal.
  log_set_sink(LogToTerminal);
  Output output;
  std::vector<std::string> words;
  bool help = false;
  // Global options are taken out wherever they appear, before or after the command word, and
  // everything else keeps its order in words. So --json, -v and --help are never operands, even
  // after "--".
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--json") {
      output.json = true;
    } else if (word == "-v" || word == "--verbose") {
      g_verbose = true;
    } else if (word == "--help" || word == "-h") {
      help = true;
    } else if (word == "--version" && words.empty()) {
      std::puts(kVersion);
      return kExitYes;
    } else {
      words.push_back(word);
    }
  }
  // Looked up before the help test, so "updpkg create --help" prints create's help. An unknown
  // word with --help gets the general help and status 0.
  const Command* known = words.empty() ? nullptr : FindCommand(words[0]);
  if (help) {
    if (known != nullptr) {
      PrintCommandHelp(*known);
    } else {
      PrintHelp();
    }
    return kExitYes;
  }
  if (words.empty()) {
    return Usage(output, "a command is needed");
  }
  const std::string command = words[0];
  if (known == nullptr) {
    return Usage(output, "unknown command " + command);
  }
  // Set only once the command is known, so failures before this point give a null command in the
  // JSON error.
  output.command = command;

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
      {"--boot-ramdisk", &parts.boot_ramdisk},
      {"--redboot", &parts.redboot},
      {"--vendor", &parts.vendor},
      {"--packages", &parts.packages},
      {"--indexdb", &parts.indexdb},
      {"--hdpack-image", &parts.hdpack_image},
      {"--texts", &parts.texts},
      {"--flash", &parts.flash_layout},
      {"--flash-size", &parts.flash_size},
      {"--erase-block", &erase_block},
  };
  // --erase-block points to the same string for create and plan; it is parsed once, after the
  // loop.
  const std::map<std::string, std::string*> plan_values = {
      {"--flash", &source.image},
      {"--device", &source.device},
      {"--erase-block", &erase_block},
  };
  const std::map<std::string, std::string*> check_values = {{"--root", &root}};
  const std::map<std::string, std::string*> none;
  // Commands without value options use the empty map. Any of their words starting with '-' that
  // the flags below do not take is then reported as unknown.
  const std::map<std::string, std::string*>& values = command == "create"  ? create_values
                                                      : command == "plan"  ? plan_values
                                                      : command == "check" ? check_values
                                                                           : none;
  std::vector<std::string> operands;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    // An option taking a value consumes the next word whatever it is. For example, "--model
    // --build" sets the model to "--build". Given twice, the last value wins.
    if (auto option = values.find(word); option != values.end()) {
      if (i + 1 >= words.size()) {
        return Usage(output, word + " needs a value");
      }
      *option->second = words[++i];
    } else if (word == "--no-trailer" && command == "checksum") {
      checksum.trailer = false;
    } else if (word == "--random" && (command == "checksum" || command == "create")) {
      // Sets both structures, since --random belongs to both checksum and create; only the one the
      // running command uses matters.
      checksum.random = true;
      parts.random = true;
    } else if (word == "--test-build" && command == "create") {
      parts.test_build = true;
    } else if (word == "--network-install" && command == "check") {
      network_install = true;
    } else if (word == "--") {
      // Every word after "--" is an operand, even one that starts with '-'.
      operands.insert(operands.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    } else if (word.size() > 1 && word[0] == '-') {
      return Usage(output, "unknown option " + word + " for " + command + " (updpkg " + command +
                               " --help lists them)");
    } else {
      operands.push_back(word);
    }
  }
  // The default applies when --erase-block is absent. An invalid value is a usage error before any
  // command runs.
  uint32_t erase_block_size = 0x10000;
  if (!erase_block.empty() && !ParseEraseBlock(erase_block, &erase_block_size)) {
    return Usage(output,
                 "--erase-block needs a size in bytes: a power of two from 0x100 to "
                 "0x80000, not [" +
                     erase_block + "]");
  }

  // checksum takes the directory and then any number of file operands, unlike the other commands,
  // which take exactly one.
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
    // An empty string given as a value, as in --model '', counts as missing here, the same as an
    // absent option.
    for (const char* needed :
         {"--model", "--version", "--build", "--system", "--updater", "--zimage", "--ramdisk"}) {
      if (create_values.at(needed)->empty()) {
        return Usage(output, std::string("create needs ") + needed);
      }
    }
    // The two flash limits exclude each other.
    if (!parts.flash_layout.empty() && !parts.flash_size.empty()) {
      return Usage(output, "create takes either --flash IMAGE or --flash-size BYTES");
    }
    // The parsed or default erase block is always passed, whether or not a flash option was given.
    parts.erase_block = erase_block_size;
    return PackageCreate(output, dir, parts);
  }
  if (command == "show") {
    return PackageShow(output, dir);
  }
  if (command == "verify") {
    return PackageChecksumVerify(output, dir);
  }
  if (command == "plan") {
    // Exactly one source is required: both empty and both set compare equal and are refused alike.
    if (source.image.empty() == source.device.empty()) {
      return Usage(output, "plan needs either --flash IMAGE or --device /dev/mtdN");
    }
    // With --flash the erase block may be given or defaults to 0x10000; with --device it is
    // refused.
    if (!erase_block.empty() && !source.device.empty()) {
      return Usage(output, "--erase-block is for an image; a device tells its own");
    }
    source.erase_block = erase_block_size;
    return PackageFlashPlan(output, dir, source);
  }
  // Only check is left here, since every other known command returned above.
  if (root.empty()) return Usage(output, "check needs --root ROOT");
  return PackageCheck(output, dir, root, network_install);
}
