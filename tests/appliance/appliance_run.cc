// appliance_run: runs a program inside a simulated appliance, for the demo
// and for trying the updater by hand.
//
//   appliance_run [options] [--] PROGRAM [ARGUMENTS...]
//   appliance_run --write-checksum DIR NAME...   (writes DIR/checksum.tarn, no sandbox)
//
// Options:
//   --root DIR             prepared root directory copied into the appliance
//   --volume MP=FREE[,ro]  data volume with FREE bytes free (suffix K, M or G);
//                          repeatable; default /volume1=1G
//   --tmp-free FREE        free space of /tmp
//   --raid, --emmc         model with /dev/md0, model with the boot partition /dev/sda4
//   --flash-image NAME=FILE  content of partition NAME of the standard flash
//   --no-flash             no MTD flash
//   --driver-buffer R,L    errno of system call 405 when reserving (R) and
//                          releasing (L): a number, or "kernel"
//   --watch-progress       print every write to the progress file as it happens
//   --show-flash           print the flash partitions before and after the run
//   --list PATH            list PATH inside the appliance before and after (repeatable)
//   --show-logs            print the update log and the system log after the run
// The exit status is the program's (128 + signal when it was killed).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/appliance/fixture.h"
#include "tests/appliance/file_io.h"

namespace {

using appliance::Appliance;
using appliance::ApplianceSpec;

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "appliance_run: %s\nusage: appliance_run [options] [--] PROGRAM [ARGUMENTS...]\n",
               problem.c_str());
  std::exit(2);
}

uint64_t parse_size(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str()) usage("bad size " + text);
  std::string suffix = end;
  if (suffix == "K") value <<= 10;
  else if (suffix == "M") value <<= 20;
  else if (suffix == "G") value <<= 30;
  else if (!suffix.empty()) usage("bad size " + text);
  return value;
}

int parse_answer(const std::string& text) {
  if (text == "kernel") return appliance::kKernel;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value < 0) usage("bad errno " + text);
  return static_cast<int>(value);
}

int write_checksum(int argc, char** argv) {
  if (argc < 4) usage("--write-checksum needs a directory and file names");
  std::string dir = argv[2];
  std::vector<appliance::ChecksumLine> lines;
  for (int i = 3; i < argc; ++i) {
    std::optional<std::string> content = appliance::read_whole_file(dir + "/" + argv[i]);
    if (!content) usage(std::string("cannot read ") + argv[i]);
    lines.push_back(appliance::checksum_line(*content, argv[i]));
  }
  std::string text = appliance::checksum_file(lines, true);
  if (!appliance::write_whole_file(dir + "/checksum.tarn", text)) usage("cannot write " + dir + "/checksum.tarn");
  return 0;
}

void show_flash(Appliance& app, const char* when) {
  std::printf("== flash %s\n", when);
  std::optional<appliance::Layout> layout = app.flash_layout();
  if (!layout) return;
  for (const appliance::Window& w : layout->windows) {
    std::printf("   /dev/mtd%u  0x%06llx  size 0x%06llx  %s\n", w.number, static_cast<unsigned long long>(w.offset),
                static_cast<unsigned long long>(w.size), w.name.c_str());
  }
  std::printf("   FIS directory:\n");
  for (const appliance::FisRecord& r : app.fis_directory()) {
    std::printf("   %-15s base 0x%08X  size 0x%08X  data 0x%08X\n", r.name.c_str(), r.flash_base, r.size,
                r.data_length);
  }
}

void show_lists(Appliance& app, const std::vector<std::string>& paths, const char* when) {
  for (const std::string& path : paths) {
    std::printf("== %s %s\n", path.c_str(), when);
    for (const std::string& name : app.list_dir(path)) {
      auto st = app.lstat(path + "/" + name);
      if (!st) continue;
      std::printf("   %c %10lld  %s\n", S_ISDIR(st->st_mode) ? 'd' : '-', static_cast<long long>(st->st_size),
                  name.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--write-checksum") == 0) return write_checksum(argc, argv);
  ApplianceSpec spec;
  bool volumes_given = false, watch = false, flash = false, logs = false;
  std::optional<appliance::DriverBufferAnswer> driver_buffer;
  std::vector<std::string> lists;
  int i = 1;
  auto value = [&](const char* option) -> std::string {
    if (i + 1 >= argc) usage(std::string(option) + " needs a value");
    return argv[++i];
  };
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    } else if (option == "--root") {
      spec.prepared_root = value("--root");
    } else if (option == "--volume") {
      std::string text = value("--volume");
      size_t equals = text.find('=');
      if (equals == std::string::npos) usage("--volume needs MP=FREE");
      if (!volumes_given) spec.volumes.clear();
      volumes_given = true;
      appliance::VolumeSpec volume{text.substr(0, equals)};
      std::string free = text.substr(equals + 1);
      if (free.size() > 3 && free.substr(free.size() - 3) == ",ro") {
        volume.read_only = true;
        free.resize(free.size() - 3);
      }
      volume.free_bytes = parse_size(free);
      spec.volumes.push_back(volume);
    } else if (option == "--tmp-free") {
      spec.tmp_free_bytes = parse_size(value("--tmp-free"));
    } else if (option == "--raid") {
      spec.raid = true;
    } else if (option == "--emmc") {
      spec.emmc = true;
    } else if (option == "--no-flash") {
      spec.flash.reset();
    } else if (option == "--flash-image") {
      std::string text = value("--flash-image");
      size_t equals = text.find('=');
      bool placed = false;
      std::optional<std::string> content;
      if (equals != std::string::npos) content = appliance::read_whole_file(text.substr(equals + 1));
      if (!content) usage("--flash-image needs NAME=FILE with a readable file");
      if (!spec.flash) usage("--flash-image and --no-flash exclude each other");
      for (appliance::FlashPartition& p : spec.flash->partitions) {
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
      driver_buffer = appliance::DriverBufferAnswer{parse_answer(text.substr(0, comma)),
                                                    parse_answer(text.substr(comma + 1))};
    } else if (option == "--watch-progress") {
      watch = true;
    } else if (option == "--show-flash") {
      flash = true;
    } else if (option == "--list") {
      lists.push_back(value("--list"));
    } else if (option == "--show-logs") {
      logs = true;
    } else {
      usage("unknown option " + option);
    }
  }
  if (i >= argc) usage("no program given");
  std::vector<std::string> command(argv + i, argv + argc);

  std::string why;
  if (!appliance::sandbox_available(&why)) usage(why);
  Appliance app(spec);
  if (!app.ok()) return 1;
  if (flash && app.flash_tracked()) show_flash(app, "before");
  show_lists(app, lists, "before");

  appliance::RunOptions options;
  options.capture_output = false;
  options.driver_buffer = driver_buffer;
  size_t shown = 0;
  auto show_progress = [&] {
    std::vector<std::string> history = app.progress_history();
    for (; shown < history.size(); ++shown) std::printf("   progress %s\n", history[shown].c_str());
    std::fflush(stdout);
  };
  if (watch && app.progress_tracked()) options.while_running = show_progress;
  std::printf("== running %s\n", command[0].c_str());
  std::fflush(stdout);
  appliance::RunResult result = app.run(command, options);
  if (watch && app.progress_tracked()) show_progress();
  std::printf("== %s ended: %s %d\n", command[0].c_str(), result.signal ? "signal" : "exit status",
              result.signal ? result.signal : result.exit_code);

  if (flash && app.flash_tracked()) show_flash(app, "after");
  show_lists(app, lists, "after");
  if (logs) {
    std::printf("== /var/log/tarnupdate.log\n");
    for (const std::string& line : app.update_log()) std::printf("   %s\n", line.c_str());
    std::printf("== system log\n");
    for (const appliance::SyslogRecord& record : app.syslog()) {
      std::printf("   <%d> %s\n", record.severity, record.message.c_str());
    }
  }
  if (!result.started) return 127;
  return result.signal ? 128 + result.signal : result.exit_code;
}
