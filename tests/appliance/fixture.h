// The simulated appliance for tests: a few lines make a sandboxed machine
// with volumes, disks, flash, configuration files and an update package,
// run the real `updater` (or a library function) inside it, and read back
// what it did: exit status, progress history, message file, update log,
// system log, stand-in calls, flash and files.
//
//   std::string why;
//   if (!appliance::sandbox_available(&why)) GTEST_SKIP() << why;
//   appliance::Appliance app;
//   app.set_tarninfo("unique", "model_x");
//   appliance::install_updater(app);
//   auto result = app.run({"/volume1/upd@te/updater", "-h"});
//   EXPECT_EQ(result.exit_code, 0);
//
// Failures of the fixture itself are reported as test failures (and the
// operation's result says so); the sandbox never touches the host's paths.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/appliance/appliance_config.h"
#include "tests/appliance/checksum_tarn.h"
#include "tests/appliance/flash_image.h"
#include "tests/appliance/program_under_test.h"
#include "tests/appliance/sandbox.h"
#include "tests/appliance/syscall_filter.h"
#include "tests/appliance/syslog_sink.h"

namespace appliance {

struct RunOptions {
  std::string exec_path;         // program to execute; argv[0] when empty
  std::vector<std::string> env;  // extra "NAME=value" entries
  std::string cwd = "/";
  std::optional<DriverBufferAnswer> driver_buffer;  // answers of system call 405
  bool capture_output = true;                       // false: output goes to the test's own
  // Standard error is a pseudo-terminal (output processing off, so lines
  // end in "\n" alone); what the program writes there lands in err.
  bool stderr_on_terminal = false;
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
  std::function<void()> while_running;               // called about every 100 ms
  ChildSignal child_signal = ChildSignal::kDefault;  // SIGCHLD as the parent hands it on
};

struct RunResult {
  bool started = false;  // the program was executed
  int wait_status = 0;
  int exit_code = -1;  // -1 when it was ended by a signal or not started
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

enum class Disk { system, boot };

// The whole flash as the simulator keeps it: the image, the partition
// windows and the locked blocks.
struct FlashState {
  std::string image;
  std::string layout;
  std::string locks;
  bool operator==(const FlashState&) const = default;
};

// An unpacked update as the front end leaves it for the updater.
struct UpdatePackage {
  std::string dir = "/volume1/upd@te";
  std::vector<std::pair<std::string, std::string>> version;  // keys of its VERSION
  std::vector<std::pair<std::string, std::string>> files;    // name and content
  std::vector<std::string> checksummed;                      // files listed in checksum.tarn
  bool checksum_trailer = true;
};

// Release 6.2-7393 for model "tarn_test_model": the four boot images (sized
// for the standard flash), hda1.tgz (an xz-compressed tar), VERSION and
// checksum.tarn describing every file the recovery patch copies, the
// updater included (so the package needs the updater binary).
UpdatePackage standard_update_package();

// The /etc.defaults/VERSION keys of the release 6.2-7321 installed before it.
std::vector<std::pair<std::string, std::string>> standard_system_version();

class Appliance {
 public:
  explicit Appliance(ApplianceConfig config = {});
  ~Appliance();
  Appliance(const Appliance&) = delete;
  Appliance& operator=(const Appliance&) = delete;

  bool ok() const { return sandbox_.running(); }
  const std::string& error() const { return error_; }
  const ApplianceConfig& config() const { return config_; }
  const StatePaths& paths() const { return sandbox_.paths(); }
  const Sandbox& sandbox() const { return sandbox_; }

  // Files, by the paths the appliance sees. Parents are created as needed.
  bool write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
  bool append_file(const std::string& path, std::string_view content);
  bool make_dirs(const std::string& path, mode_t mode = 0755);
  bool make_symlink(const std::string& target, const std::string& path);
  bool install_program(const std::string& host_path, const std::string& path);
  bool remove(const std::string& path);  // a file or a whole tree; absent is fine
  std::optional<std::string> read_file(const std::string& path);
  bool exists(const std::string& path);
  std::optional<struct stat> lstat(const std::string& path);
  std::vector<std::string> list_dir(const std::string& path);  // sorted, without . and ..

  // Bytes available on the file system of path as a run sees it.
  std::optional<uint64_t> free_space(const std::string& path);

  // Key=value files: set_key rewrites the key's first line (dropping later
  // ones) or appends it, as key="value".
  bool set_key(const std::string& path, const std::string& key, const std::string& value);
  std::optional<std::string> get_key(const std::string& path, const std::string& key);
  bool set_tarninfo(const std::string& key,
                    const std::string& value);  // /etc.defaults/tarninfo.conf
  bool write_keys(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& keys);

  // A row of /run/tarnstorage/volumetab.
  bool add_volume_row(const std::string& device, const std::string& mountpoint,
                      const std::string& location = "loc-internal",
                      const std::string& status = "normal", const std::string& task = "none",
                      const std::string& container = "cnr-internal");

  // A service description of layer 0 (base), 1 (override) or 2 (run time).
  bool write_service(int layer, const std::string& name, const std::string& json);

  // Writes the package's files, VERSION and checksum.tarn into its directory;
  // with an updater binary, also dir/updater.
  bool write_update_package(const UpdatePackage& package, const std::string& updater_binary = {});

  // Writes dir/checksum.tarn describing the named files of dir.
  bool write_checksum_file(const std::string& dir, const std::vector<std::string>& names,
                           bool trailer = true);

  // Stand-ins: what a call with exactly these arguments (argv[1..]) answers,
  // or any call; the first matching rule wins. calls() lists argv vectors.
  bool answer(const std::string& tool, const std::vector<std::string>& arguments,
              const std::string& output, int exit_status = 0);
  bool answer_any(const std::string& tool, const std::string& output, int exit_status = 0);
  std::vector<std::vector<std::string>> calls(const std::string& tool);
  bool clear_calls(const std::string& tool);

  // Files on the system or boot partition (mounted briefly outside the root).
  std::optional<std::string> read_disk_file(Disk disk, const std::string& path);
  bool write_disk_file(Disk disk, const std::string& path, std::string_view content,
                       mode_t mode = 0644);
  std::vector<std::string> list_disk_dir(Disk disk, const std::string& path);

  // Runs a program inside the appliance.
  RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

  // Runs fn in a forked process inside the appliance (namespaces and root)
  // and returns its result. Assertions inside fn do not reach the test:
  // return what is to be checked.
  int run_function(const std::function<int()>& fn, const RunOptions& options = {});

  // Reports.
  std::string progress();                       // /tmp/update.progress now
  bool progress_tracked() const;                // the history below is available
  std::vector<std::string> progress_history();  // every write to it, as written
  std::vector<SyslogRecord> syslog();
  std::vector<std::string> syslog_messages();  // message texts only
  bool logged(std::string_view text);          // some message holds text
  std::vector<std::string> update_log();       // lines of /var/log/tarnupdate.log
  std::optional<std::string> extramsg();       // of /tmp/update.message

  // The flash as the simulator holds it (needs the flash simulator).
  bool flash_tracked() const;
  std::optional<Layout> flash_layout();
  std::optional<std::string> flash_partition(unsigned mtd);  // bytes of window mtdN
  std::vector<FisRecord> fis_directory();
  std::vector<std::string> flash_ops();
  bool set_flash_faults(const std::string& faults);
  std::optional<FlashState> flash_state();
  // Puts the flash back as state holds it, windows and locks included, so
  // that one appliance serves many runs; the flash must be idle.
  bool restore_flash(const FlashState& state);

  // Requests of each kind and flash work per mtd window since the last
  // reset_flash_counters() (or the start); the flash must be idle (no run
  // going on). The simulator's own totals, which number the calls of the
  // faults file, are flash_counters_since_start().
  std::optional<FlashCounters> flash_counters();
  std::optional<FlashCounters> flash_counters_since_start();
  bool reset_flash_counters();

 private:
  bool problem(const std::string& message);
  bool seal();
  int call_inside(const std::function<int()>& fn, const RunOptions& options);
  bool unseal();
  bool disk_transfer(Disk disk, const std::string& path, bool write, mode_t mode);

  ApplianceConfig config_;
  Sandbox sandbox_;
  std::string error_;
  bool sealed_ = false;
  FlashCounters counters_baseline_;
};

// Copies the updater under test (this tree's, unless UPDATER_TEST_BINARY
// names another) to dir/updater, or writes a whole package with it.
#ifdef UPDATER_BINARY
inline bool install_updater(Appliance& app, const std::string& dir = "/volume1/upd@te") {
  return app.install_program(program_under_test::UpdaterBinary(), dir + "/updater");
}
inline bool install_update_package(Appliance& app,
                                   const UpdatePackage& package = standard_update_package()) {
  return app.write_update_package(package, program_under_test::UpdaterBinary());
}
#endif

// Whether the flash simulator is built and the sandbox can use it.
bool flash_available(std::string* why);

}  // namespace appliance

// Skip (never pass) a test where the machine cannot make sandboxes, or has
// no flash simulator, with the reason.
#define APPLIANCE_SKIP_WITHOUT_SANDBOX()                                                \
  do {                                                                                  \
    std::string appliance_why;                                                          \
    if (!::appliance::sandbox_available(&appliance_why)) GTEST_SKIP() << appliance_why; \
  } while (0)

#define APPLIANCE_SKIP_WITHOUT_FLASH()                                                \
  do {                                                                                \
    std::string appliance_why;                                                        \
    if (!::appliance::flash_available(&appliance_why)) GTEST_SKIP() << appliance_why; \
  } while (0)

// Skip a test whose updater run writes the MTD flash when the updater under
// test is a 64-bit ARM build run under qemu-user here: the emulator answers
// every MTD request with ENOSYS. The native build of the same source covers
// that path.
#define APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED()                                   \
  do {                                                                               \
    if (::program_under_test::UpdaterEmulated())                                     \
      GTEST_SKIP() << "writes the MTD flash, which qemu-user cannot carry (ENOSYS)"; \
  } while (0)
