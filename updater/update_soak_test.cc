// A machine's life at random: from a seed, one simulated appliance takes
// update after update, each package made by updpkg create, each run meeting
// what the seed draws (a clean run, a flash request failing, a death or a
// power cut at a request or a progress value, a full volume or /tmp, a
// second run beside it) on what the runs before it left, reruns with or
// without the update directory made anew included. After every run the
// machine's invariants are checked (tests/appliance/machine_invariants.h).
//
//   updater_soak --seed 7 --runs 40         one life, replayed from its seed alone
//   updater_soak --seeds 1-20 --runs 100    twenty lives; figures at the end
//
// A broken invariant fails the test with the seed and the step; the lines
// above it tell what each step drew.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/appliance/fixture.h"
#include "tests/appliance/flash_life.h"
#include "tests/appliance/machine_invariants.h"
#include "tests/appliance/media_verdict.h"
#include "tests/appliance/temp_dir.h"
#include "updater/update_testutil.h"

namespace {

using appliance::Appliance;
using appliance::MachineExpect;
using appliance::MachineState;
using appliance::RunEnd;
using appliance::RunResult;
using namespace update_test;

// Seeds form an inclusive range, and each seed plays one life of runs runs. The defaults give one
// life of 20 runs from seed 1. ParseSoakOptions sets them before any test starts.
struct SoakOptions {
  uint64_t first_seed = 1;
  uint64_t last_seed = 1;
  int runs = 20;
};
// Filled once in main through ParseSoakOptions, then only read by the test.
SoakOptions g_options;

// What the soak did, over every life it played.
struct Figures {
  // Raised once per run, across all lives. checks is raised in the same place, so the two end
  // equal.
  uint64_t runs = 0;
  uint64_t checks = 0;
  // Counts only packages whose updpkg create succeeded.
  uint64_t packages = 0;
  // Keyed by the kind text Play says for each run, and by run_end_name of how the run ended.
  std::map<std::string, uint64_t> by_kind;
  std::map<std::string, uint64_t> by_end;
  // At most one entry per life, since Play returns at the first run with problems.
  std::vector<std::string> broken;
};

// Runs argv on the host; its output goes to out (or /dev/null), its errors
// to err. The exit status, or -1.
int RunHost(const std::vector<std::string>& argv, const std::string& out = "/dev/null",
            const std::string& err = "/dev/null") {
  // The child redirects and execs, and the parent waits for it. Only the parent returns.
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Each descriptor is opened with O_CLOEXEC, but dup2 onto 1 and 2 clears that flag on the
    // copies. Only stdout and stderr survive the exec.
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // A failed open or dup2 exits with 127, so the parent cannot tell it from a failed exec.
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a full path, as "/usr/bin/xz" is.
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A child killed by a signal is reported as -1, like a failed fork or wait.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing or unreadable file gives an empty string, not an error.
std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// False when the file cannot be opened or written.
bool WriteHostFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// A package made by updpkg create on the host, kept for reruns.
struct Package {
  // One-based, equal to the package's place in Life::packages_ once Play appends it.
  int number = 0;
  std::string dir;              // on the host
  appliance::PackageCopy copy;  // as the updater finds it in its directory
  std::string kernel_name;      // names of its images among the machine's
  std::string ramdisk_name;
};

// The boot partition of the eMMC model keeps its ramdisk; every package
// carries that one as "rd.gz".
const std::string& BootRamdisk() { return kBootRamdisk; }

// One simulated machine, played through runs_ runs. state_ is what the last run left, and settled_
// is what the last completed or failed run left. last_requests_ and last_progress_ come from the
// last completed run and are where later faults are aimed.
class Life {
 public:
  // Every draw comes from rng_. A life therefore replays from its seed as long as the machine
  // answers the same way.
  Life(uint64_t seed, int runs, Figures* figures)
      : seed_(seed), runs_(runs), figures_(figures), rng_(seed) {}

  void Play();

 private:
  // Draw(0) returns 0 without taking a number, so it never divides by zero. Draw(4) == 0 holds for
  // one value in four.
  uint64_t Draw(uint64_t below) { return below == 0 ? 0 : rng_() % below; }
  // Chance(30) is true for the 30 draws 0 to 29 out of 100.
  bool Chance(unsigned percent) { return Draw(100) < percent; }
  // Returns its text so that a failure message can reuse it. The flush puts the line out before
  // the run that follows.
  std::string Say(const std::string& text) {
    std::printf("soak seed %llu step %d: %s\n", static_cast<unsigned long long>(seed_), step_,
                text.c_str());
    std::fflush(stdout);
    return text;
  }

  std::optional<Package> MakePackage(const std::string& kernel, const std::string& ramdisk);
  std::optional<Package> NextPackage();
  bool InstallUpdateDir(const Package& package);
  std::string NameImage(const std::string& entry, const std::string& bytes, int number);
  std::string FaultOfKind(const char* verb);
  RunResult RunBeside();

  uint64_t seed_;
  int runs_;
  Figures* figures_;
  std::mt19937_64 rng_;
  // Stays 0 while Play prepares the machine, so setup lines read "step 0".
  int step_ = 0;
  // Empty until Play draws the configuration.
  std::optional<Appliance> app_;
  TempDir host_;
  std::vector<Package> packages_;
  MachineExpect expect_;
  MachineState state_;
  MachineState settled_;
  // False until a run completes or fails. Until then expect_.settled is null.
  bool settled_valid_ = false;
  appliance::FlashCounters last_requests_;  // of the last completed run
  std::vector<std::string> last_progress_;  // of the last completed run
};

// Reuses the name of any known image with identical bytes; otherwise it registers the bytes as
// "update N". For example, package 3 carrying the installed kernel gets "installed", while a fresh
// kernel gets "update 3".
std::string Life::NameImage(const std::string& entry, const std::string& bytes, int number) {
  // operator[] creates the entry's map if it is absent.
  auto& images = expect_.images[entry];
  for (const auto& [name, image] : images) {
    if (image == bytes) return name;
  }
  const std::string name = "update " + std::to_string(number);
  images[name] = bytes;
  return name;
}

// Sizes around the standard flash's (a kernel partition of 3 MiB, a ramdisk
// partition of 4 MiB): usual kernels of 1.2 to 1.45 MiB and ramdisks of 1.5
// to 1.75 MiB, now and then one that fills much of its partition.
std::optional<Package> Life::NextPackage() {
  // Same number that MakePackage computes, because Play appends the package only after both have
  // run.
  const int number = static_cast<int>(packages_.size()) + 1;
  // 0x130000 plus up to 0x3FFFF gives kernels of 1.1875 up to about 1.4375 MiB. The ramdisk's base
  // of 0x180000 gives 1.5 up to about 1.75 MiB.
  uint32_t kernel = 0x130000 + static_cast<uint32_t>(Draw(0x40000));
  uint32_t ramdisk = 0x180000 + static_cast<uint32_t>(Draw(0x40000));
  // Shape 0–9 gives a large kernel, 10–17 a large ramdisk, 18–25 a reuse of the loaded images, and
  // 26–99 the usual sizes.
  const unsigned shape = static_cast<unsigned>(Draw(100));
  std::string what = "usual sizes";
  if (shape < 10) {
    // Draw(0x38001) can reach 0x38000, so the kernel tops out at 0x2F8000 bytes, about 2.97 MiB of
    // the 3 MiB partition.
    kernel = 0x2C0000 + static_cast<uint32_t>(Draw(0x38001));
    what = "a kernel filling its partition";
  } else if (shape < 18) {
    // Up to 0x3F8000 bytes, about 3.97 MiB of the 4 MiB ramdisk partition.
    ramdisk = 0x380000 + static_cast<uint32_t>(Draw(0x78001));
    what = "a ramdisk filling its partition";
  } else if (shape < 26) {
    what = "the images the machine loads";
  }
  std::string kernel_bytes;
  std::string ramdisk_bytes;
  // Reuse needs both loaded images to be known. Otherwise fresh images of the drawn sizes are
  // made.
  if (shape >= 18 && shape < 26 && state_.kernel != "none" && state_.ramdisk != "none") {
    kernel_bytes = expect_.images["zImage"][state_.kernel];
    ramdisk_bytes = expect_.images["rd.gz"][state_.ramdisk];
  } else {
    // The seed and package number in the label make the bytes differ, so NameImage registers them
    // as new.
    const std::string label = " soak " + std::to_string(seed_) + " " + std::to_string(number);
    kernel_bytes = appliance::sample_image("zImage" + label, kernel);
    ramdisk_bytes = appliance::sample_image("rd.gz" + label, ramdisk);
  }
  Say("package " + std::to_string(number) + ": " + what + ", kernel " +
      std::to_string(kernel_bytes.size()) + " bytes, ramdisk " +
      std::to_string(ramdisk_bytes.size()) + " bytes");
  return MakePackage(kernel_bytes, ramdisk_bytes);
}

// Lays out the parts in host_ and runs updpkg create on them. It then reads back what the updater
// will find: the package's files and its unpacked system archive. Any failure adds a gtest failure
// and returns nullopt.
std::optional<Package> Life::MakePackage(const std::string& kernel, const std::string& ramdisk) {
  Package package;
  package.number = static_cast<int>(packages_.size()) + 1;
  const std::string parts = host_.file("parts" + std::to_string(package.number));
  package.dir = host_.file("package" + std::to_string(package.number));
  std::error_code error;
  // A failure here folds into ok, so updpkg is not run on a partial layout.
  std::filesystem::create_directories(parts + "/system/etc", error);
  const appliance::FlashConfig installed = appliance::standard_flash();
  // The bootloader image is the standard flash's first partition. The vendor image is 0x6000 to
  // 0x7FFF bytes.
  bool ok = !error && WriteHostFile(parts + "/zImage", kernel) &&
            WriteHostFile(parts + "/rd.bin", ramdisk) &&
            WriteHostFile(parts + "/RedBoot.msys", installed.partitions[0].data) &&
            WriteHostFile(parts + "/vendor",
                          appliance::sample_image("vendor soak " + std::to_string(package.number),
                                                  0x6000 + Draw(0x2000))) &&
            WriteHostFile(parts + "/boot-rd.gz", BootRamdisk()) &&
            WriteHostFile(parts + "/system/etc/release", "soak " + std::to_string(seed_) + " " +
                                                             std::to_string(package.number) + "\n");
  // execv in RunHost needs UPDPKG_BINARY to be a full path.
  std::vector<std::string> argv = {UPDPKG_BINARY,
                                   "create",
                                   package.dir,
                                   "--model",
                                   "tarn_test_model",
                                   "--version",
                                   "6.2",
                                   "--build",
                                   "7393",
                                   "--phase",
                                   "3",
                                   "--system",
                                   parts + "/system",
                                   "--updater",
                                   program_under_test::UpdaterBinary(),
                                   "--test-build",
                                   "--zimage",
                                   parts + "/zImage",
                                   "--ramdisk",
                                   parts + "/rd.bin",
                                   "--redboot",
                                   parts + "/RedBoot.msys",
                                   "--vendor",
                                   parts + "/vendor",
                                   "--flash-size",
                                   "8M"};
  // Only the eMMC configuration gets the boot partition's ramdisk.
  if (app_->config().emmc) {
    argv.push_back("--boot-ramdisk");
    argv.push_back(parts + "/boot-rd.gz");
  }
  const std::string log = parts + "/create.log";
  // Both streams go to one log. A status of -1 means the parts were never complete, and the log
  // may then read back empty.
  const int status = ok ? RunHost(argv, log, log) : -1;
  if (status != 0) {
    ADD_FAILURE() << Say("updpkg create failed (" + std::to_string(status) +
                         "): " + ReadHostFile(log));
    return std::nullopt;
  }
  ++figures_->packages;
  package.copy.dir = kUpdateDir;
  // Only top-level regular files are taken, keyed by file name.
  for (const auto& entry : std::filesystem::directory_iterator(package.dir)) {
    if (entry.is_regular_file())
      package.copy.files[entry.path().filename()] = ReadHostFile(entry.path());
  }
  const std::string archive = parts + "/hda1.tar";
  // If xz fails, system_archive stays empty.
  if (RunHost({"/usr/bin/xz", "-dc", package.dir + "/hda1.tgz"}, archive) == 0)
    package.copy.system_archive = ReadHostFile(archive);
  package.kernel_name = NameImage("zImage", kernel, package.number);
  package.ramdisk_name = NameImage("rd.gz", ramdisk, package.number);
  return package;
}

// The update directory as the front end unpacks it.
bool Life::InstallUpdateDir(const Package& package) {
  // The old directory is removed first so that no file of an earlier run remains. Once ok is
  // false, the && skips every further write.
  Appliance& app = *app_;
  bool ok = app.remove(kUpdateDir);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(package.dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = std::filesystem::relative(entry.path(), package.dir).string();
    // Only the top-level file named updater is made executable.
    const mode_t mode = relative == "updater" ? 0755 : 0644;
    ok = ok &&
         app.write_file(std::string(kUpdateDir) + "/" + relative, ReadHostFile(entry.path()), mode);
  }
  return ok;
}

// A fault of the faults file at a request the last completed run made, of
// any kind, counted from the simulator's start.
std::string Life::FaultOfKind(const char* verb) {
  // Aims a fault at a request drawn evenly from those the last completed run made. The request is
  // numbered in the simulator's running count of its kind. For example, with kind 0 at 5 and kind
  // 1 at 3, pick 6 skips the 5 of kind 0 and lands on the second of kind 1. If 40 of kind 1 were
  // made before, the number is 42.
  const flashsim::PartitionCounters made = last_requests_.Total();
  uint64_t total = 0;
  for (uint64_t count : made.requests) total += count;
  std::optional<appliance::FlashCounters> since = app_->flash_counters_since_start();
  // An empty result sets no faults.
  if (total == 0 || !since) return "";
  uint64_t pick = Draw(total);
  size_t kind = 0;
  while (pick >= made.requests[kind]) pick -= made.requests[kind++];
  const uint64_t number = since->Total().requests[kind] + pick + 1;
  const std::string name = flashsim::kRequestNames[kind];
  std::string again;
  // Only plain failing requests on write or erase get the trailing " 3", in 30 of 100 draws.
  if (verb[0] == '\0' && (name == "write" || name == "erase") && Chance(30)) again = " 3";
  return verb + name + " " + std::to_string(number) + again + "\n";
}

// A shell command that fills the file system of dir up to keep bytes free
// (its sealed size holds until the run ends).
std::string FillCommand(const std::string& dir, uint64_t keep) {
  // stat -f gives available blocks times block size, so free is the available bytes minus keep.
  // With 10 MiB available and keep at 1 MiB, the filler takes 9 MiB. A volume already at or below
  // keep is left alone.
  return "free=$(( $(stat -f -c '%a * %S' " + dir + ") - " + std::to_string(keep) +
         " )); if [ $free -gt 0 ]; then fallocate -l $free " + dir + "/soak.filler; fi";
}

// Two runs at once, the second started a moment after the first; the one
// refused must be refused with 75. The result of the other one, with the
// refused one's status in its err.
RunResult Life::RunBeside() {
  // The first run goes to the background, and the second starts 0.3 s later in the foreground. The
  // shell then prints the first's status and the second's.
  const std::string script = std::string(kUpdater) +
                             " >/tmp/soak.first 2>&1 & first=$!; sleep 0.3; " + kUpdater +
                             " >/tmp/soak.second 2>&1; second=$?; wait $first; echo $? $second";
  RunResult both = app_->run({"/bin/sh", "-c", script});
  RunResult result = both;
  int first = -1;
  int second = -1;
  // A status that cannot be read stays -1.
  std::istringstream(both.out) >> first >> second;
  result.err = "first " + std::to_string(first) + ", second " + std::to_string(second);
  // On a timeout, the combined result is returned with only err replaced.
  if (both.timed_out) return result;
  // Both refused, or neither, becomes -2. Play reports that as a problem.
  if ((first == 75) == (second == 75)) {
    result.exit_code = -2;  // not one refused
    return result;
  }
  result.exit_code = first == 75 ? second : first;
  // The shell reports a death by signal N as 128+N. This maps it back to signal N with exit_code
  // -1.
  result.signal = result.exit_code > 128 ? result.exit_code - 128 : 0;
  if (result.signal != 0) result.exit_code = -1;
  return result;
}

// Draws the model and prepares the machine, then records the installed images and the lost flash
// blocks as the expected start. Each step then draws an update and a way for the run to go, runs
// it, restores the machine as a restart would, and checks the invariants. The first broken step
// ends the life.
void Life::Play() {
  appliance::ApplianceConfig config;
  // One life in four is on the eMMC model.
  config.emmc = Draw(4) == 0;
  Say(std::string("a life of ") + std::to_string(runs_) + " runs on " +
      (config.emmc ? "an eMMC model" : "a flash-only model") + "; replay: updater_soak --seed " +
      std::to_string(seed_) + " --runs " + std::to_string(runs_));
  app_.emplace(config);
  ASSERT_TRUE(host_.ok());
  ASSERT_TRUE(Prepare(*app_));
  const appliance::FlashConfig installed = appliance::standard_flash();
  // Registering the flash's own images as "installed" lets machine_state name what the bootloader
  // loads. The check below requires that a new machine loads this kernel.
  expect_.images["zImage"]["installed"] = installed.partitions[1].data;
  expect_.images["rd.gz"]["installed"] = installed.partitions[2].data;
  {
    const std::optional<appliance::Layout> layout = app_->flash_layout();
    ASSERT_TRUE(layout.has_value());
    // The lost block count before any run is kept for the invariant checks.
    expect_.lost_before = appliance::count_flash_blocks(app_->fis_directory(), layout->flash_base,
                                                        installed.size, layout->erasesize)
                              .lost;
  }
  state_ = appliance::machine_state(*app_, expect_);
  settled_ = state_;
  ASSERT_EQ(state_.kernel, "installed");

  std::optional<Package> current;
  RunEnd last = RunEnd::kCompleted;
  for (step_ = 1; step_ <= runs_; ++step_) {
    Appliance& app = *app_;
    // Which update: after a run that ended well, a new package; after one
    // that did not, mostly the same again, as the front end retries it.
    const bool unfinished = last != RunEnd::kCompleted && current.has_value();
    const unsigned retry = static_cast<unsigned>(Draw(100));
    std::string update;
    // Retries take draws 0–44 for the same directory and 45–79 for a fresh one. The rest, and
    // every step with no current package, make a new package.
    if (unfinished && retry < 45) {
      update = "rerun in the same update directory";
    } else if (unfinished && retry < 80) {
      update = "rerun in an update directory made anew";
      ASSERT_TRUE(InstallUpdateDir(*current));
    } else {
      current = NextPackage();
      ASSERT_TRUE(current.has_value());
      packages_.push_back(*current);
      update = "package " + std::to_string(current->number);
      ASSERT_TRUE(InstallUpdateDir(*current));
    }
    expect_.package = &current->copy;
    expect_.update_kernel = current->kernel_name;
    expect_.update_ramdisk = current->ramdisk_name;
    // Null until the first completed or failed run.
    expect_.settled = settled_valid_ ? &settled_ : nullptr;

    // How the run goes.
    const unsigned what = static_cast<unsigned>(Draw(100));
    std::string kind;
    std::string faults;
    bool power_cut = false;
    bool beside = false;
    std::string filled;
    std::string fill_first;
    if (what < 30 || last_requests_.partitions.empty()) {
      kind = "clean run";
    } else if (what < 50) {
      kind = "failing flash request";
      faults = FaultOfKind("");
    } else if (what < 60) {
      kind = "death at a flash request";
      faults = FaultOfKind("kill ");
    } else if (what < 68) {
      kind = "power cut at a flash request";
      faults = FaultOfKind("kill ");
      power_cut = true;
    } else if (what < 74 && !last_progress_.empty()) {
      power_cut = Chance(50);
      kind = power_cut ? "power cut at a progress value" : "death at a progress value";
      const std::string& text = last_progress_[Draw(last_progress_.size())];
      // Keeps the text up to the first ':' at or after index 2. For example, "05:writing" gives
      // "05:". Without such a colon, the text is empty.
      faults = "kill progress " + text.substr(0, text.find(':', 2) + 1) + "\n";
    } else if (what < 88) {
      // Full from the start, or filled by the update's maintenance program
      // once the checks passed.
      static constexpr uint64_t kKeep[] = {0, 64 << 10, 1 << 20, 8 << 20, 20 << 20, 48 << 20};
      filled = what < 81 ? "/volume1" : "/tmp";
      const bool during = Chance(50);
      const uint64_t keep = kKeep[Draw(std::size(kKeep))];
      kind = std::string("full ") + (what < 81 ? "volume" : "/tmp") +
             (during ? " once the checks passed" : " from the start");
      if (during) {
        // The package's maintenance program is replaced by a script that fills the volume and
        // succeeds. It is removed after the run.
        ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/updater_manutil",
                                   "#!/bin/sh\n" + FillCommand(filled, keep) + "\nexit 0\n", 0755));
      } else {
        // The fill runs in the same shell, which then becomes the updater, so the updater starts
        // on a full file system.
        fill_first = FillCommand(filled, keep) + "; exec " + kUpdater;
      }
    } else if (what < 95) {
      kind = "second run beside it";
      beside = true;
    } else {
      kind = "failing run";
      // A fault on a write one to three past the simulator's current write count.
      faults = "write " +
               std::to_string(app.flash_counters_since_start()
                                  .value_or(appliance::FlashCounters{})
                                  .Total()
                                  .requests[static_cast<size_t>(flashsim::Request::kWrite)] +
                              1 + Draw(3)) +
               " 3\n";
    }
    // Drops the faults' trailing newline.
    Say(update + ", " + kind + (faults.empty() ? "" : ": " + faults.substr(0, faults.size() - 1)));
    ASSERT_TRUE(app.set_flash_faults(faults));
    // Taken after the faults are set and before the run. These two mark where this run's requests
    // and progress begin.
    std::optional<appliance::FlashCounters> counted_from = app.flash_counters_since_start();
    const size_t progress_from = app.progress_history().size();

    appliance::RunOptions options;
    options.timeout = std::chrono::seconds(180);
    RunResult result = beside                ? RunBeside()
                       : !fill_first.empty() ? app.run({"/bin/sh", "-c", fill_first}, options)
                                             : app.run({kUpdater}, options);

    // Faults are cleared before the cleanup and the checks, so neither meets one.
    ASSERT_TRUE(app.set_flash_faults(""));
    if (!filled.empty()) {
      ASSERT_TRUE(app.remove(filled + "/soak.filler"));
      ASSERT_TRUE(app.remove(std::string(kUpdateDir) + "/updater_manutil"));
    }
    // Only a run that actually died is restarted. A cut aimed past the requests the run made
    // leaves the machine running.
    if (power_cut && result.signal != 0) {
      // The machine starts again: the kernel makes its windows from the FIS
      // directory, /tmp and /run are empty, nothing is mounted there.
      ASSERT_TRUE(appliance::windows_from_fis(app));
      // Unmounts /tmp mounts except update.progress, deepest first (sort -r), lazily. It then
      // empties /tmp and /run except update.progress and tarn* entries.
      RunResult cleared =
          app.run({"/bin/sh", "-c",
                   "grep -o ' /tmp/[^ ]*' /proc/mounts | grep -v update.progress | sort -r | "
                   "xargs -r -n1 umount -l; "
                   "find /tmp /run -mindepth 1 -maxdepth 1 ! -name update.progress "
                   "! -name 'tarn*' -exec rm -rf {} +"});
      ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
    }
    RunEnd end = appliance::run_end(result, power_cut);
    ++figures_->runs;
    ++figures_->by_kind[kind];
    ++figures_->by_end[appliance::run_end_name(end)];
    // One invariant check per run.
    ++figures_->checks;
    MachineState after;
    std::vector<std::string> problems =
        appliance::machine_problems(app, expect_, end, state_, &after);
    if (beside && result.exit_code == -2)
      problems.push_back("two runs at once, not one of them refused: " + result.err);
    Say(std::string("the run ") + appliance::run_end_name(end) +
        (result.signal != 0 ? "" : " (exit " + std::to_string(result.exit_code) + ")") +
        (beside ? " [" + result.err + "]" : "") + "; the bootloader loads kernel " + after.kernel +
        ", ramdisk " + after.ramdisk);
    // The first broken run ends the life. The replay command stops at this step.
    if (!problems.empty()) {
      std::string text;
      for (const std::string& problem : problems) text += "\n  " + problem;
      figures_->broken.push_back("seed " + std::to_string(seed_) + " step " +
                                 std::to_string(step_) + ":" + text);
      std::ostringstream tail;
      const std::vector<std::string> messages = app.syslog_messages();
      // Starts at 0 when fewer than 25 messages exist.
      for (size_t i = messages.size() > 25 ? messages.size() - 25 : 0; i < messages.size(); ++i)
        tail << "\n    " << messages[i];
      ADD_FAILURE() << "seed " << seed_ << " step " << step_ << " (" << update << ", " << kind
                    << "): " << text << "\n  the last messages:" << tail.str()
                    << "\n  standard error: " << result.err << "\n  replay: updater_soak --seed "
                    << seed_ << " --runs " << step_;
      return;
    }
    // Only completed runs change the fault sources, so later faults aim at requests a whole run
    // makes. The subtraction leaves this run's own requests.
    if (end == RunEnd::kCompleted && counted_from) {
      if (std::optional<appliance::FlashCounters> now = app.flash_counters_since_start()) {
        *now -= *counted_from;
        last_requests_ = *now;
      }
      const std::vector<std::string> history = app.progress_history();
      // min keeps the start inside the history if it became shorter.
      last_progress_.assign(
          history.begin() + static_cast<std::ptrdiff_t>(std::min(progress_from, history.size())),
          history.end());
    }
    state_ = after;
    // A failed run also leaves a settled state for later checks.
    if (end == RunEnd::kCompleted || end == RunEnd::kFailed) {
      settled_ = after;
      settled_valid_ = true;
    }
    // Removing the staged files stands for the next boot consuming them. state_ is cleared to
    // match.
    if (end == RunEnd::kCompleted) {
      // The next boot takes the staged system.
      for (const char* staged :
           {"/volume1/TarnUpgrade.tar", "/volume1/TarnUpgrade.tar.gz", "/volume1/checksum.tarn"})
        ASSERT_TRUE(app.remove(staged));
      state_.staged.clear();
    }
    // A refused run leaves last as it was, so the retry decision keeps looking at the run before.
    if (end != RunEnd::kRefused) last = end;
  }
}

// Plays each seed of the range in turn with one shared Figures, then prints the totals, the counts
// per kind and per end, and each broken step.
TEST(UpdateSoak, AMachinesLifeKeepsEveryInvariantAfterEveryRun) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  Figures figures;
  for (uint64_t seed = g_options.first_seed; seed <= g_options.last_seed; ++seed) {
    Life life(seed, g_options.runs, &figures);
    life.Play();
  }
  std::printf(
      "soak figures: seeds %llu-%llu, %llu runs, %llu packages made, %llu invariant checks, "
      "%zu broken\n",
      static_cast<unsigned long long>(g_options.first_seed),
      static_cast<unsigned long long>(g_options.last_seed),
      static_cast<unsigned long long>(figures.runs),
      static_cast<unsigned long long>(figures.packages),
      static_cast<unsigned long long>(figures.checks), figures.broken.size());
  for (const auto& [kind, count] : figures.by_kind)
    std::printf("  run kind   %-32s %llu\n", kind.c_str(), static_cast<unsigned long long>(count));
  for (const auto& [end, count] : figures.by_end)
    std::printf("  run ended  %-32s %llu\n", end.c_str(), static_cast<unsigned long long>(count));
  for (const std::string& broken : figures.broken) std::printf("  broken: %s\n", broken.c_str());
}

// "--seed N", "--seeds A-B" and "--runs M", or UPDATER_SOAK_SEED and
// UPDATER_SOAK_RUNS; the rest goes to gtest.
bool ParseSoakOptions(int* argc, char** argv) {
  // "7" gives seeds 7 to 7, and "1-20" gives 1 to 20. A reversed range returns false. Bad numbers
  // make stoull throw, which is caught below.
  auto seeds = [](const std::string& text) {
    const size_t dash = text.find('-');
    g_options.first_seed = std::stoull(text.substr(0, dash));
    g_options.last_seed =
        dash == std::string::npos ? g_options.first_seed : std::stoull(text.substr(dash + 1));
    return g_options.first_seed <= g_options.last_seed;
  };
  try {
    // Command-line flags are read after the environment, so they override it.
    if (const char* seed = std::getenv("UPDATER_SOAK_SEED")) seeds(seed);
    if (const char* runs = std::getenv("UPDATER_SOAK_RUNS")) g_options.runs = std::stoi(runs);
    int kept = 1;
    // Keeps argv[0] and every unrecognised argument in order, for gtest. A flag given last without
    // its value is passed on unchanged.
    for (int i = 1; i < *argc; ++i) {
      const std::string arg = argv[i];
      if ((arg == "--seed" || arg == "--seeds") && i + 1 < *argc) {
        if (!seeds(argv[++i])) return false;
      } else if (arg == "--runs" && i + 1 < *argc) {
        g_options.runs = std::stoi(argv[++i]);
      } else {
        argv[kept++] = argv[i];
      }
    }
    *argc = kept;
  } catch (const std::exception&) {
    return false;
  }
  // Runs must be positive.
  return g_options.runs > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Parsing happens before InitGoogleTest, so gtest never sees the soak flags. Bad options exit
  // with 2.
  if (!ParseSoakOptions(&argc, argv)) {
    std::fprintf(stderr,
                 "usage: updater_soak [--seed N | --seeds A-B] [--runs M] [gtest options]\n");
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
