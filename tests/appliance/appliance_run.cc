// appliance_run: runs a program inside a simulated appliance, for the demo
// and for trying the updater by hand.
//
// Its options and exit statuses are the text of --help (kHelp below).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/appliance/cksum_crc.h"
#include "tests/appliance/file_io.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/media_verdict.h"

namespace {

using appliance::Appliance;
using appliance::ApplianceConfig;
using Clock = std::chrono::steady_clock;

// Returned before any appliance is built, when the sandbox check or the flash check with
// --need-flash fails.
constexpr int kCannotRun = 77;  // what test drivers read as "skipped"

// Printed whole by --help and -h; usage() repeats only its first line.
constexpr const char kHelp[] =
    "usage: appliance_run [options] [--] PROGRAM [ARGUMENTS...]\n"
    "       appliance_run --write-checksum DIR NAME...   (writes DIR/checksum.tarn, no sandbox)\n"
    "       appliance_run --fingerprint FILE...          (prints the crc the listings show, no "
    "sandbox)\n"
    "       appliance_run --help\n"
    "Runs PROGRAM inside a simulated appliance.\n"
    "\n"
    "Options:\n"
    "  --root DIR             prepared root directory copied into the appliance\n"
    "  --volume MP=FREE[,ro]  data volume with FREE bytes free (suffix K, M or G);\n"
    "                         repeatable; default /volume1=1G\n"
    "  --tmp-free FREE        free space of /tmp\n"
    "  --raid, --emmc         model with /dev/md0, model with the boot partition /dev/sda4\n"
    "  --flash-image NAME=FILE  content of partition NAME of the standard flash\n"
    "  --no-flash             no MTD flash\n"
    "  --driver-buffer R,L    errno of system call 405 when reserving (R) and\n"
    "                         releasing (L): a number, or \"kernel\"\n"
    "  --boot-file NAME=FILE  put FILE on the boot partition as NAME (with --emmc; repeatable)\n"
    "  --watch-progress       explain the progress file, show each new phase and value\n"
    "                         of it as it happens, and the time of each phase\n"
    "  --show-flash           print the flash partitions before and after the run\n"
    "  --show-disks           list the boot partition and the system partition's\n"
    "                         recovery patch before and after the run\n"
    "  --list PATH            list PATH inside the appliance before and after (repeatable)\n"
    "  --show-logs            print the update log, the system log and the program's\n"
    "                         standard output and error after the run (kept until\n"
    "                         then, so that they do not run through the other views);\n"
    "                         messages the simulated machine makes a program log\n"
    "                         (its kernel has no driver-buffer call) are marked\n"
    "  --verdict DIR          after the run, compare every flash partition, boot\n"
    "                         file, recovery-patch file and file staged on DIR's\n"
    "                         parent volume with the package in DIR as it was\n"
    "                         before the run (ok / differs / missing)\n"
    "  --save DIR             after the run, write into DIR (made if missing) the\n"
    "                         flash (flash.img, flash.layout), the system and boot\n"
    "                         partitions (system.img, boot.img: ext4 images), the\n"
    "                         update log, the system log, the progress file's\n"
    "                         values and, with --show-logs, the program's output\n"
    "  --need-flash           the flash simulator must be usable (see status 77)\n"
    "  --first \"PROGRAM ARGS\" run this first, in the same appliance, with its output\n"
    "                         shown as it ends (words split at blanks; repeatable,\n"
    "                         in order); a failure ends the run with its status\n"
    "  --help                 this text\n"
    "\n"
    "The exit status is the program's (128 + signal when it was killed), or 77\n"
    "when this machine cannot make the appliance (no namespaces, loop devices,\n"
    "or with --need-flash no FUSE flash simulator).\n";

// Never returns, so callers use it in place of an error return; the status 2 marks a bad command
// line.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "appliance_run: %s\nusage: appliance_run [options] [--] PROGRAM [ARGUMENTS...]\n",
               problem.c_str());
  std::exit(2);
}

// Reads decimal digits and at most one suffix, K, M or G, taken as powers of 1024: "512K" gives
// 512 << 10 = 524288 and "1G" gives 1073741824. Any other suffix, including lower case or "KB",
// ends the program through usage().
uint64_t parse_size(const std::string& text) {
  char* end = nullptr;
  // Cleared first so that an ERANGE seen afterwards comes from this strtoull call alone.
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str()) usage("bad size " + text);
  std::string suffix = end;
  if (suffix == "K")
    value <<= 10;
  else if (suffix == "M")
    value <<= 20;
  else if (suffix == "G")
    value <<= 30;
  else if (!suffix.empty())
    usage("bad size " + text);
  return value;
}

// "kernel" maps to appliance::kKernel; anything else must be a non-negative decimal with nothing
// after it, so "38" gives 38 while "38x" and "-1" are rejected.
int parse_answer(const std::string& text) {
  if (text == "kernel") return appliance::kKernel;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value < 0) usage("bad errno " + text);
  return static_cast<int>(value);
}

// Reached only when --write-checksum is the first argument: argv[2] is the directory and every
// later argument a file name inside it, also used as the line's path. An unreadable file ends the
// run with status 2 before anything is written.
int write_checksum(int argc, char** argv) {
  if (argc < 4) usage("--write-checksum needs a directory and file names");
  std::string dir = argv[2];
  std::vector<appliance::ChecksumLine> lines;
  for (int i = 3; i < argc; ++i) {
    std::optional<std::string> content = appliance::read_whole_file(dir + "/" + argv[i]);
    if (!content) usage(std::string("cannot read ") + argv[i]);
    lines.push_back(appliance::checksum_line(*content, argv[i]));
  }
  // True appends the totals trailer after the lines.
  std::string text = appliance::checksum_file(lines, true);
  if (!appliance::write_whole_file(dir + "/checksum.tarn", text))
    usage("cannot write " + dir + "/checksum.tarn");
  return 0;
}

// A short fingerprint of some bytes (the CRC of "cksum -o 3"), to tell
// contents apart at a glance.
std::string fingerprint(std::string_view content) {
  // Prints the CRC as eight lowercase hex digits with leading zeros, so 0x1a2b becomes "00001a2b".
  appliance::Crc32 crc;
  crc.update(content.data(), content.size());
  char text[16];
  std::snprintf(text, sizeof text, "%08x", crc.value());
  return text;
}

// Prints one "crc  path" line per file, in the same form as the listings; an unreadable file stops
// the run with status 2, after the lines already printed.
int print_fingerprints(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    std::optional<std::string> content = appliance::read_whole_file(argv[i]);
    if (!content) usage(std::string("cannot read ") + argv[i]);
    std::printf("%s  %s\n", fingerprint(*content).c_str(), argv[i]);
  }
  return 0;
}

// Prints the header even when the appliance has no flash layout, then returns early without
// listing anything.
void show_flash(Appliance& app, const char* when) {
  std::printf("== flash %s\n", when);
  std::optional<appliance::Layout> layout = app.flash_layout();
  if (!layout) return;
  for (const appliance::Window& w : layout->windows) {
    std::printf("   /dev/mtd%u  0x%06llx  size 0x%06llx  %s\n", w.number,
                static_cast<unsigned long long>(w.offset), static_cast<unsigned long long>(w.size),
                w.name.c_str());
  }
  std::printf("   FIS directory (crc: cksum of the partition's data bytes):\n");
  // Finds each FIS record's bytes through the window with the same name; when several windows
  // share it the last one wins, and a record without a window shows "-" as its crc.
  for (const appliance::FisRecord& r : app.fis_directory()) {
    std::optional<std::string> bytes;
    for (const appliance::Window& w : layout->windows) {
      if (w.name == r.name) bytes = app.flash_partition(w.number);
    }
    // Cuts the partition to the record's data length so that padding beyond the data does not
    // change the crc; a partition shorter than that length is taken whole.
    std::string data =
        bytes ? bytes->substr(0, std::min<size_t>(bytes->size(), r.data_length)) : std::string();
    // The temporary string from fingerprint() lives until the end of this full expression, so its
    // c_str() stays valid during printf.
    std::printf("   %-15s base 0x%08X  size 0x%08X  data 0x%08X  crc %s\n", r.name.c_str(),
                r.flash_base, r.size, r.data_length, bytes ? fingerprint(data).c_str() : "-");
  }
}

// Lists path on the given disk and reads each entry as a file; entries that cannot be read as
// files, such as directories, are named as such instead of being fingerprinted.
void show_disk_dir(Appliance& app, appliance::Disk disk, const std::string& label,
                   const std::string& path) {
  std::printf("   %s:\n", label.c_str());
  std::vector<std::string> names = app.list_disk_dir(disk, path);
  if (names.empty()) std::printf("      (empty)\n");
  for (const std::string& name : names) {
    std::optional<std::string> content = app.read_disk_file(disk, path + "/" + name);
    if (content) {
      std::printf("      %-16s %10zu  crc %s\n", name.c_str(), content->size(),
                  fingerprint(*content).c_str());
    } else {
      std::printf("      %-16s (not a readable file)\n", name.c_str());
    }
  }
}

void show_disks(Appliance& app, const char* when) {
  std::printf("== disks %s\n", when);
  // Only the eMMC model has the boot partition /dev/sda4; the recovery patch directory is shown
  // for every model.
  if (app.config().emmc) show_disk_dir(app, appliance::Disk::boot, "boot partition /dev/sda4", "/");
  show_disk_dir(app, appliance::Disk::system,
                "recovery patch on " + appliance::system_device(app.config()) + " (/.tarn/patch)",
                "/.tarn/patch");
}

// Maps the first letter of a progress text to a label; R and S both mean done, and any other
// letter gives "?".
const char* phase_name(char letter) {
  switch (letter) {
    case 'A':
      return "checking the update";
    case 'P':
      return "writing the boot images";
    case 'C':
      return "staging the system";
    case 'R':
    case 'S':
      return "done";
    default:
      return "?";
  }
}

// Only explains the numbers; the eMMC model adds the boot-partition steps, which is why its flash
// numbers step back from 70 to 30.
void print_legend(bool emmc) {
  std::printf("== how to read the progress (/tmp/update.progress: a phase letter and a number)\n");
  std::printf(
      "   A  checking the update: nothing is written before A:10, right before the flash\n");
  std::printf("   P  writing the boot images; the number is the percent within the phase:\n");
  std::printf("        0       the bootloader step\n");
  if (emmc) {
    std::printf("        10-50   the boot files on the eMMC boot partition: planned, backed up,\n");
    std::printf("                installed, verified\n");
    std::printf("        60, 70  the flash's FIS directory read, the flash plan made\n");
    std::printf(
        "        30 up   the flash partitions backed up, 5 more per partition: the number\n");
    std::printf("                steps back from 70 to 30 here, as designed\n");
    std::printf("        80      the backups done; then the writing counts from 60 again\n");
  } else {
    std::printf("        10, 20  the flash's FIS directory read, the flash plan made\n");
    std::printf("        30 up   the flash partitions backed up, 5 more per partition\n");
  }
  std::printf("        60-100  the new images erased, written and verified, by bytes done\n");
  std::printf("   C  staging the system for the next boot: 0 at the start, up to 70 while\n");
  std::printf("      hda1.tgz is decompressed, 70 once it and its checksum are staged, 100 done\n");
  std::printf("   R  done (S with -s)\n");
  std::printf("   A negative number is the failed run's result code, under the letter of the\n");
  std::printf("   phase it failed in.\n");
}

// One line per change of phase or value: the raw text and a bar. It also
// notes when each phase letter first appears, for the time of each phase.
class ProgressView {
 public:
  // The run's start is also the start of phase A, so the checks before the first progress write
  // count toward A.
  explicit ProgressView(Clock::time_point start) : start_(start) {}

  // Takes the whole history on every call and prints only entries past shown_, so it can be called
  // repeatedly while the program runs. The phase is the text up to a colon after index 1 ("P:30:x"
  // gives "P:30"), and the value is read from index 2 ("A:-5" gives -5). An entry equal to the
  // last one printed is skipped.
  void show(const std::vector<std::string>& history) {
    for (; shown_ < history.size(); ++shown_) {
      const std::string& text = history[shown_];
      std::string phase = text.substr(0, text.find(':', 2));
      if (phase == last_) continue;
      int value = std::atoi(phase.c_str() + std::min<size_t>(phase.size(), 2));
      // A step back is a lower, non-negative value under the same letter, such as P:70 followed by
      // P:30; a negative value is a failure, not a step back.
      const bool back = !last_.empty() && last_[0] == phase[0] && value >= 0 && value < last_value_;
      last_ = phase;
      last_value_ = value;
      // Compares only with the last recorded letter, so a letter that returns after another one is
      // recorded again as a new phase.
      if (phases_.back().letter != phase[0]) phases_.push_back({phase[0], Clock::now()});
      // The bar has 25 cells, one per 4 percent: value 30 gives 7 '#' and 18 '.', and a negative
      // value gives an empty bar.
      int filled = std::clamp(value, 0, 100) / 4;
      std::printf("   progress %-7s [%s%s] %s%s%s\n", phase.c_str(),
                  std::string(filled, '#').c_str(), std::string(25 - filled, '.').c_str(),
                  phase_name(phase[0]), value < 0 ? ": FAILED" : "",
                  back ? " (steps back, as designed)" : "");
    }
    // Flushed so that each line shows while the program is still running, not when the buffer
    // fills.
    std::fflush(stdout);
  }

  // How long each phase lasted, from the run's start (the checks before
  // the first progress write count as A) to its end.
  void print_times(Clock::time_point end) const {
    // Each phase runs from the first sighting of its letter to the first sighting of the next one,
    // and the last phase to the end of the run.
    std::printf("== time of each phase (a phase starts when its letter is first seen; the view\n");
    std::printf("   looks every 0.1 s)\n");
    for (size_t i = 0; i < phases_.size(); ++i) {
      // The last letter may be seen only once the run has ended.
      Clock::time_point until =
          std::max(i + 1 < phases_.size() ? phases_[i + 1].seen : end, phases_[i].seen);
      std::printf("   %c  %-28s %6.1f s\n", phases_[i].letter, phase_name(phases_[i].letter),
                  seconds(until - phases_[i].seen));
    }
    std::printf("   the whole run                   %6.1f s\n", seconds(end - start_));
  }

 private:
  struct Seen {
    char letter;
    Clock::time_point seen;
  };
  static double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
  }

  Clock::time_point start_;
  // Initialised from start_, which works only because start_ is declared before phases_ and is
  // therefore set first.
  std::vector<Seen> phases_{{'A', start_}};
  // Number of history entries already handled by show().
  size_t shown_ = 0;
  // Empty until the first entry is shown, which is how show() tells that no step back is possible
  // yet.
  std::string last_;
  int last_value_ = 0;
};

// Messages that programs log on the simulated machine and that are no
// fault of theirs there, with the reason.
struct ExpectedMessage {
  const char* text;
  const char* why;
};
// Matched as substrings of a system-log message by expected_because(), so the text need be only
// part of the message.
constexpr ExpectedMessage kExpectedMessages[] = {
    {"fail to malloc mtd driver buffer, error = 38,",
     "its kernel has no driver-buffer call (ENOSYS), and the updater goes on without the "
     "buffer"},
    {"fail to read company in /tmpRoot/",
     "without /initrd the machine counts as an installation environment, and its system "
     "partition holds no installed system to compare the update with"},
};

// Returns the reason of the first entry whose text occurs anywhere in the message, or null when
// none does.
const char* expected_because(const std::string& message) {
  for (const ExpectedMessage& expected : kExpectedMessages) {
    if (message.find(expected.text) != std::string::npos) return expected.why;
  }
  return nullptr;
}

// What the program and its children wrote to one of its output streams.
void show_output(const std::string& stream, const std::string& program, const std::string& text) {
  // Splits at newlines and indents each line; a final newline adds no empty line, so "x\ny\n"
  // prints two lines.
  std::printf("== %s of %s\n", stream.c_str(), program.c_str());
  if (text.empty()) std::printf("   (empty)\n");
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::printf("   %.*s\n", static_cast<int>(end - start), text.data() + start);
    start = end + 1;
  }
}

// Entries that lstat cannot stat are skipped; only directories get 'd', so links and files both
// show '-', with the link's own size.
void show_lists(Appliance& app, const std::vector<std::string>& paths, const char* when) {
  for (const std::string& path : paths) {
    std::printf("== %s %s\n", path.c_str(), when);
    for (const std::string& name : app.list_dir(path)) {
      auto st = app.lstat(path + "/" + name);
      if (!st) continue;
      std::printf("   %c %10lld  %s\n", S_ISDIR(st->st_mode) ? 'd' : '-',
                  static_cast<long long>(st->st_size), name.c_str());
    }
  }
}

// Joins lines, each ended by a newline.
std::string joined(const std::vector<std::string>& lines) {
  // An empty list gives an empty string, not a lone newline.
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// What --save keeps of the appliance after the run, for a look afterwards.
bool save_after(Appliance& app, const std::string& dir, const std::string& program,
                const appliance::RunResult& result, bool captured) {
  namespace fs = std::filesystem;
  // Shared by create_directories and the copy lambda; the check below runs before any copy, so it
  // sees only the directory's creation.
  std::error_code error;
  fs::create_directories(dir, error);
  // A source that does not exist counts as success and is simply not saved.
  auto copy = [&](const std::string& from, const std::string& name) {
    if (!fs::exists(from)) return true;
    if (fs::copy_file(from, dir + "/" + name, fs::copy_options::overwrite_existing, error))
      return true;
    std::fprintf(stderr, "appliance_run: cannot save %s: %s\n", name.c_str(),
                 error.message().c_str());
    return false;
  };
  auto write = [&](const std::string& name, std::string_view text) {
    if (appliance::write_whole_file(dir + "/" + name, text)) return true;
    std::fprintf(stderr, "appliance_run: cannot save %s: %s\n", name.c_str(), std::strerror(errno));
    return false;
  };
  if (error) {
    std::fprintf(stderr, "appliance_run: cannot make %s: %s\n", dir.c_str(),
                 error.message().c_str());
    return false;
  }
  // Each save call stands before "&& ok", so a failed save does not skip the later ones; the
  // result is false if any failed.
  bool ok = true;
  if (app.flash_tracked()) {
    ok = copy(app.paths().flash + "/flash.img", "flash.img") && ok;
    ok = copy(app.paths().flash + "/layout", "flash.layout") && ok;
  }
  ok = copy(app.paths().images + "/system.img", "system.img") && ok;
  ok = copy(app.paths().images + "/boot.img", "boot.img") && ok;
  ok = write("tarnupdate.log", joined(app.update_log())) && ok;
  std::string syslog;
  // Each record is written as "<severity> tag: message", as in the --show-logs view.
  for (const appliance::SyslogRecord& record : app.syslog())
    syslog +=
        "<" + std::to_string(record.severity) + "> " + record.tag + ": " + record.message + "\n";
  ok = write("syslog", syslog) && ok;
  if (app.progress_tracked())
    ok = write("update.progress.history", joined(app.progress_history())) && ok;
  // Output is captured only with --show-logs, so without it there is nothing to save.
  if (captured) {
    // Keeps the part after the last '/'; with no '/', rfind gives npos and npos + 1 is 0, so
    // "/bin/tarnupdate" gives "tarnupdate" and "sh" stays "sh".
    const std::string name = program.substr(program.rfind('/') + 1);
    ok = write(name + ".stdout", result.out) && ok;
    ok = write(name + ".stderr", result.err) && ok;
  }
  return ok;
}

}  // namespace

// Handles --write-checksum and --fingerprint only as the first argument, before any option.
// Otherwise it parses options up to the program, checks that the machine can build an appliance,
// fills its boot partition, shows the views before, runs the --first commands, copies the verdict
// package, runs the program, shows the views after, prints the verdict, saves, and exits with the
// program's status.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--write-checksum") == 0) return write_checksum(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--fingerprint") == 0) return print_fingerprints(argc, argv);
  ApplianceConfig config;
  bool volumes_given = false, watch = false, flash = false, logs = false, disks = false,
       need_flash = false;
  std::vector<std::pair<std::string, std::string>> boot_files;
  std::optional<appliance::DriverBufferAnswer> driver_buffer;
  std::vector<std::string> lists;
  std::vector<std::vector<std::string>> first;
  std::string verdict_dir, save_dir;
  // Shared with the value lambda, which moves it past each option's value.
  int i = 1;
  auto value = [&](const char* option) -> std::string {
    if (i + 1 >= argc) usage(std::string(option) + " needs a value");
    return argv[++i];
  };
  // Stops at the first argument not starting with '-', so a program whose name starts with '-'
  // must come after "--".
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    } else if (option == "--root") {
      config.prepared_root = value("--root");
    } else if (option == "--volume") {
      std::string text = value("--volume");
      size_t equals = text.find('=');
      if (equals == std::string::npos) usage("--volume needs MP=FREE");
      // The first --volume drops the default volumes; later ones add to the list.
      if (!volumes_given) config.volumes.clear();
      volumes_given = true;
      appliance::VolumeConfig volume{text.substr(0, equals)};
      std::string free = text.substr(equals + 1);
      // A trailing ",ro" is stripped before the size is read: "/volume2=500M,ro" gives a read-only
      // /volume2 with 500 << 20 bytes free.
      if (free.size() > 3 && free.substr(free.size() - 3) == ",ro") {
        volume.read_only = true;
        free.resize(free.size() - 3);
      }
      volume.free_bytes = parse_size(free);
      config.volumes.push_back(volume);
    } else if (option == "--tmp-free") {
      config.tmp_free_bytes = parse_size(value("--tmp-free"));
    } else if (option == "--raid") {
      config.raid = true;
    } else if (option == "--emmc") {
      config.emmc = true;
    } else if (option == "--no-flash") {
      // The --flash-image check below sees only the options read so far, so the order of
      // --no-flash and --flash-image decides the outcome.
      config.flash.reset();
    } else if (option == "--flash-image") {
      std::string text = value("--flash-image");
      size_t equals = text.find('=');
      bool placed = false;
      std::optional<std::string> content;
      // Without '=' content stays empty, and the usage call below ends the run.
      if (equals != std::string::npos)
        content = appliance::read_whole_file(text.substr(equals + 1));
      if (!content) usage("--flash-image needs NAME=FILE with a readable file");
      if (!config.flash) usage("--flash-image and --no-flash exclude each other");
      // Every partition with that name receives the data.
      for (appliance::FlashPartition& p : config.flash->partitions) {
        if (p.name == text.substr(0, equals)) {
          p.data = *content;
          placed = true;
        }
      }
      if (!placed) usage("no flash partition " + text.substr(0, equals));
    } else if (option == "--driver-buffer") {
      std::string text = value("--driver-buffer");
      size_t comma = text.find(',');
      if (comma == std::string::npos) usage("--driver-buffer needs RESERVE,RELEASE");
      // Both halves are parsed with parse_answer, so "kernel,38" is accepted.
      driver_buffer = appliance::DriverBufferAnswer{parse_answer(text.substr(0, comma)),
                                                    parse_answer(text.substr(comma + 1))};
    } else if (option == "--boot-file") {
      std::string text = value("--boot-file");
      size_t equals = text.find('=');
      std::optional<std::string> content;
      if (equals != std::string::npos)
        content = appliance::read_whole_file(text.substr(equals + 1));
      if (!content) usage("--boot-file needs NAME=FILE with a readable file");
      // The name is placed at the root of the boot partition.
      boot_files.emplace_back("/" + text.substr(0, equals), *content);
    } else if (option == "--first") {
      std::vector<std::string> words;
      std::string text = value("--first");
      // Splits at single spaces and drops empty words, so "sh  -c true" gives sh, -c and true;
      // quotes and tabs are kept as ordinary characters.
      for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
      }
      if (words.empty()) usage("--first needs a program");
      first.push_back(words);
    } else if (option == "--need-flash") {
      need_flash = true;
    } else if (option == "--show-disks") {
      disks = true;
    } else if (option == "--watch-progress") {
      watch = true;
    } else if (option == "--show-flash") {
      flash = true;
    } else if (option == "--list") {
      lists.push_back(value("--list"));
    } else if (option == "--show-logs") {
      logs = true;
    } else if (option == "--verdict") {
      verdict_dir = value("--verdict");
      // Absolute because the verdict's volume is found by cutting the path at its last '/'.
      if (verdict_dir.empty() || verdict_dir[0] != '/') usage("--verdict needs an absolute DIR");
    } else if (option == "--save") {
      save_dir = value("--save");
    } else if (option == "--help" || option == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else {
      usage("unknown option " + option);
    }
  }
  if (i >= argc) usage("no program given");
  std::vector<std::string> command(argv + i, argv + argc);

  std::string why;
  // The flash check runs only with --need-flash; why holds the reason from whichever check failed.
  if (!appliance::sandbox_available(&why) || (need_flash && !appliance::flash_available(&why))) {
    std::fprintf(stderr, "appliance_run: this machine cannot run the appliance: %s\n", why.c_str());
    return kCannotRun;
  }
  Appliance app(config);
  if (!app.ok()) return 1;
  // Checked only after the appliance is built; each file is written to its boot partition before
  // anything runs.
  if (!boot_files.empty() && !config.emmc) usage("--boot-file needs --emmc");
  for (const auto& [name, content] : boot_files) {
    if (!app.write_disk_file(appliance::Disk::boot, name, content))
      usage("cannot write " + name + ": " + app.error());
  }
  if (flash && app.flash_tracked()) show_flash(app, "before");
  if (disks) show_disks(app, "before");
  show_lists(app, lists, "before");
  // Runs each command in order, printing its standard output and then its standard error once it
  // has ended.
  for (const std::vector<std::string>& words : first) {
    std::string line;
    for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
    std::printf("== %s\n", line.c_str());
    appliance::RunResult result = app.run(words);
    for (const std::string* text : {&result.out, &result.err}) {
      for (size_t start = 0; start < text->size();) {
        size_t end = std::min(text->find('\n', start), text->size());
        std::printf("   %.*s\n", static_cast<int>(end - start), text->data() + start);
        start = end + 1;
      }
    }
    // Not started or a non-zero exit ends the whole run: exit 3 gives status 3, while a command
    // that never started gives 1.
    if (!result.started || result.exit_code != 0) {
      std::printf("== %s failed: %d\n", words[0].c_str(), result.exit_code);
      return result.started && result.exit_code > 0 ? result.exit_code : 1;
    }
  }

  std::optional<appliance::PackageCopy> package;
  // Copied before the run, so the verdict compares the media with the package as it was before the
  // program could change it.
  if (!verdict_dir.empty()) package = appliance::copy_package(app, verdict_dir);

  appliance::RunOptions options;
  options.capture_output = logs;
  options.driver_buffer = driver_buffer;
  // Without progress tracking --watch-progress shows nothing at all.
  const bool watching = watch && app.progress_tracked();
  if (watching) print_legend(config.emmc);
  const Clock::time_point start = Clock::now();
  ProgressView view(start);
  auto show_progress = [&] { view.show(app.progress_history()); };
  // Called during the run; each call prints only the entries added since the previous one.
  if (watching) options.while_running = show_progress;
  std::printf("== running %s\n", command[0].c_str());
  std::fflush(stdout);
  appliance::RunResult result = app.run(command, options);
  // Taken before the final show, so entries first seen there can start after end; print_times
  // clamps those phases to zero length.
  const Clock::time_point end = Clock::now();
  if (watching) show_progress();
  // A non-zero signal is reported in place of the exit status.
  std::printf("== %s ended: %s %d\n", command[0].c_str(), result.signal ? "signal" : "exit status",
              result.signal ? result.signal : result.exit_code);

  if (flash && app.flash_tracked()) show_flash(app, "after");
  if (disks) show_disks(app, "after");
  show_lists(app, lists, "after");
  if (logs) {
    std::printf("== /var/log/tarnupdate.log\n");
    for (const std::string& line : app.update_log()) std::printf("   %s\n", line.c_str());
    std::printf("== system log (every diagnostic at error priority <3>, as the updater writes\n");
    std::printf("   them all; [expected] marks what the simulated machine makes a program say)\n");
    for (const appliance::SyslogRecord& record : app.syslog()) {
      std::printf("   <%d> %s: %s\n", record.severity, record.tag.c_str(), record.message.c_str());
      if (const char* why = expected_because(record.message))
        std::printf("       [expected on the simulated machine: %s]\n", why);
    }
    show_output("standard output", command[0], result.out);
    show_output("standard error", command[0], result.err);
  }
  if (watching) view.print_times(end);
  if (package) {
    // The volume is the parent of the package directory, kept at least one character long:
    // "/volume1/pkg" gives "/volume1" and "/pkg" gives "/".
    const std::string volume = verdict_dir.substr(0, std::max<size_t>(verdict_dir.rfind('/'), 1));
    std::printf("== does every medium hold the package? (%s, as it was before the run)\n",
                verdict_dir.c_str());
    appliance::print_verdict(appliance::media_verdict(app, *package, volume));
  }
  if (!save_dir.empty()) {
    // A failed save makes the status 1, whatever the program returned.
    if (!save_after(app, save_dir, command[0], result, logs)) return 1;
    std::printf("== saved in %s: the flash, the system and boot partitions and the logs\n",
                save_dir.c_str());
  }
  // 127, as shells report for a command that could not be run.
  if (!result.started) return 127;
  // A signal gives 128 plus its number, so SIGKILL (9) gives 137.
  return result.signal ? 128 + result.signal : result.exit_code;
}
