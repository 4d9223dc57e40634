/*
 * Exercises the sandbox through the Appliance fixture. Each case builds an appliance from an
 * ApplianceConfig, prepares files from the test process, then runs shell commands or callables
 * inside it. The checks cover statfs, /proc/mounts, ioctl and syscall answers, syslog records and
 * wait statuses. Later cases record the state directory and loop devices that a sandbox used, end
 * it either normally or by killing the owning process, and check that the host keeps none of them.
 * The last case re-executes the test binary with the sandbox disabled through the environment and
 * checks the skip report.
 */
#include "tests/appliance/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/appliance/file_io.h"
#include "tests/appliance/fixture.h"

namespace appliance {
namespace {

// Reads the mount table of the test process itself; sandbox mounts live in a private namespace, so
// a state directory path should never appear here.
std::string host_mounts() {
  std::ifstream in("/proc/self/mounts");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool host_path_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Free space must match the configuration both as the fixture reports it and as statfs sees it
// inside; /volume2 asks 3 MiB + 4096 bytes, so inside it must show (3145728 + 4096) / 4096 = 769
// blocks.
TEST(SandboxTest, VolumeFreeSpaceIsWhatWasAsked) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  ApplianceConfig config;
  config.volumes = {
      {"/volume1", 100 * kMiB}, {"/volume2", 3 * kMiB + 4096}, {"/volumeUSB1", 8 * kMiB}};
  config.tmp_free_bytes = 32 * kMiB;
  Appliance app(config);
  ASSERT_TRUE(app.ok());
  // Files the test puts on a volume do not eat into the free space asked for.
  ASSERT_TRUE(app.write_file("/volume1/upd@te/hda1.tgz", std::string(5 * kMiB, 'x')));
  // /volume1/upd@te is listed apart to show that the directory holding the 5 MiB file still
  // reports the whole 100 MiB asked for its volume.
  struct Case {
    const char* path;
    uint64_t free;
  } cases[] = {{"/volume1", 100 * kMiB},
               {"/volume1/upd@te", 100 * kMiB},
               {"/volume2", 3 * kMiB + 4096},
               {"/volumeUSB1", 8 * kMiB},
               {"/tmp", 32 * kMiB}};
  for (const Case& c : cases) {
    EXPECT_EQ(app.free_space(c.path), c.free) << c.path;
    std::string path = c.path;
    int64_t inside = app.run_function([path] {
      struct statfs st;
      if (statfs(path.c_str(), &st) != 0) return -1;
      // f_bavail times f_bsize is the space an unprivileged writer may use; counting in 4096-byte
      // units keeps 100 MiB (25600) within the int the callable returns.
      return static_cast<int>((st.f_bavail * st.f_bsize) / 4096);
    });
    EXPECT_EQ(inside, static_cast<int64_t>(c.free / 4096)) << c.path;
  }
  // Writing again after a run keeps the promise for the next run.
  ASSERT_TRUE(app.write_file("/volume1/more", std::string(kMiB, 'y')));
  EXPECT_EQ(app.free_space("/volume1"), 100 * kMiB);
}

// The fourth volume field is the device name that /proc/mounts must show; the touch on the
// read-only volume is the last shell command, so its failure makes the exit status nonzero.
TEST(SandboxTest, ReadOnlyVolumeIsMountedReadOnlyDuringRuns) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  ApplianceConfig config;
  config.volumes = {{"/volume1", 16 * kMiB, true, "/dev/vg1/volume_1"}, {"/volume2", 16 * kMiB}};
  Appliance app(config);
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.write_file("/volume1/prepared", "before the run"));
  RunResult result = app.run({"/bin/sh", "-c", "grep ' /volume' /proc/mounts; touch /volume1/x"});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.out.find("/dev/vg1/volume_1 /volume1 tmpfs ro,"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("tmpfs /volume2 tmpfs rw,"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("Read-only file system"), std::string::npos) << result.err;
  // The file written from the test process before the run must survive the read-only mount
  // unchanged.
  EXPECT_EQ(app.read_file("/volume1/prepared"), "before the run");
}

TEST(SandboxTest, ProcMountsShowsTheDesignedDeviceNames) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  ApplianceConfig config;
  config.emmc = true;
  Appliance app(config);
  ASSERT_TRUE(app.ok());
  // The shell mounts both eMMC partitions by their device names, so the mount table must list
  // those names and not the images behind them.
  RunResult result =
      app.run({"/bin/sh", "-c",
               "/bin/mkdir -p /tmp/bootmnt /tmpRoot && /bin/mount /dev/sda4 /tmp/bootmnt && "
               "/bin/mount /dev/sda1 /tmpRoot && cat /proc/mounts && /bin/umount /tmp/bootmnt && "
               "/bin/umount /tmpRoot"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The leading newline pins the device name to the start of a mount line.
  EXPECT_NE(result.out.find("\n/dev/sda4 /tmp/bootmnt ext4 rw"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\n/dev/sda1 /tmpRoot ext4 rw"), std::string::npos) << result.out;
  EXPECT_EQ(app.get_key("/etc.defaults/tarninfo.conf", "support_emmc_boot"), "yes");
}

// With raid, /dev/md0 stands for the system partition and the sda partitions are absent.
TEST(SandboxTest, RaidSystemPartitionAnswersItsSize) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  ApplianceConfig config;
  config.raid = true;
  config.system_partition_bytes = 48 * kMiB;
  Appliance app(config);
  ASSERT_TRUE(app.ok());
  int mib = app.run_function([] {
    int fd = open("/dev/md0", O_RDONLY | O_CLOEXEC);
    uint64_t size = 0;
    if (fd < 0 || ioctl(fd, BLKGETSIZE64, &size) != 0) return -1;
    close(fd);
    // BLKGETSIZE64 answers in bytes; shifting by 20 turns 48 MiB (50331648) into 48.
    return static_cast<int>(size >> 20);
  });
  EXPECT_EQ(mib, 48);
  EXPECT_FALSE(app.exists("/dev/sda1"));
  EXPECT_FALSE(app.exists("/dev/sda4"));
  EXPECT_EQ(app.get_key("/etc.defaults/tarninfo.conf", "supportraid"), "yes");
}

TEST(SandboxTest, LogSocketCapturesMessagesWithTheirPriority) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  // No openlog call is made, so the facility is the syslog default, LOG_USER; the printf-style
  // arguments are expanded before the message reaches the log.
  int result = app.run_function([] {
    syslog(LOG_ERR, "%s:%d Start of the updater...", "updater.cc", 42);
    syslog(LOG_CRIT, "unable to load the Vault (open), %s", "No such file or directory");
    return 0;
  });
  ASSERT_EQ(result, 0);
  RunResult run = app.run({"/bin/sh", "-c", "exit 0"});
  ASSERT_EQ(run.exit_code, 0);
  std::vector<SyslogRecord> records = app.syslog();
  // Exactly two records, in the order they were sent.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].severity, LOG_ERR);
  EXPECT_EQ(records[0].facility, LOG_USER);
  EXPECT_EQ(records[0].message, "updater.cc:42 Start of the updater...");
  EXPECT_EQ(records[1].severity, LOG_CRIT);
  EXPECT_EQ(records[1].message, "unable to load the Vault (open), No such file or directory");
}

TEST(SandboxTest, DriverBufferCallAnswersWhatTheTestChose) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  // Builds a callable that passes argument to the call and returns 0 on success or errno on
  // failure; errno is cleared first so a stale value is not reported.
  auto call = [](long argument) {
    return [argument] {
      errno = 0;
      long result = syscall(kDriverBufferSyscall, argument);
      return result == 0 ? 0 : errno;
    };
  };
  struct Case {
    const char* name;
    std::optional<DriverBufferAnswer> answer;
    int reserve;
    int release;
  } cases[] = {
      {"kernel without the call", std::nullopt, ENOSYS, ENOSYS},
      {"reserve fails", DriverBufferAnswer{EIO, kKernel}, EIO, ENOSYS},
      {"release fails", DriverBufferAnswer{0, EBUSY}, 0, EBUSY},
      {"platform kernel", DriverBufferAnswer{0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.driver_buffer = c.answer;
    EXPECT_EQ(app.run_function(call(1), options), c.reserve) << c.name;
    EXPECT_EQ(app.run_function(call(0), options), c.release) << c.name;
  }
  // Programs started by the filtered process inherit the answer.
  RunOptions failing;
  failing.driver_buffer = DriverBufferAnswer{ENOMEM, ENOMEM};
  EXPECT_EQ(app.run_function(
                [] {
                  // The forked child exits 7 only if the call failed with ENOMEM and 1 otherwise,
                  // so 7 proves that the filter survived fork.
                  pid_t child = fork();
                  if (child == 0)
                    _exit(syscall(kDriverBufferSyscall, 1) == -1 && errno == ENOMEM ? 7 : 1);
                  int status = 0;
                  waitpid(child, &status, 0);
                  return WEXITSTATUS(status);
                },
                failing),
            7);
}

TEST(SandboxTest, RunReportsExitStatusSignalAndOutput) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  RunResult exited = app.run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(exited.started);
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(exited.out, "out\n");
  EXPECT_EQ(exited.err, "err\n");
  // The shell signals itself, so the run has no exit code (-1) and reports SIGSEGV instead.
  RunResult killed = app.run({"/bin/sh", "-c", "kill -SEGV $$"});
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.signal, SIGSEGV);
  // argv[0] differs from the program executed, as when started via PATH.
  RunOptions options;
  options.exec_path = "/bin/sh";
  RunResult renamed = app.run({"updater", "-c", "echo $0"}, options);
  EXPECT_EQ(renamed.out, "updater\n");
}

TEST(SandboxTest, TimeoutKillsTheRun) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  RunOptions options;
  // 300 ms against a 30 s sleep; the fixture reports one nonfatal failure, which
  // EXPECT_NONFATAL_FAILURE expects and absorbs, and while_running must have been polled at least
  // once.
  options.timeout = std::chrono::milliseconds(300);
  int polls = 0;
  options.while_running = [&polls] { ++polls; };
  RunResult result;
  EXPECT_NONFATAL_FAILURE(result = app.run({"/bin/sleep", "30"}, options),
                          "did not end within the timeout");
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_GE(polls, 1);
}

// The sandbox's traces on the host: mounts naming the state directory,
// loop devices serving its images, the directory itself.
struct Traces {
  std::string dir;
  // Loop device number paired with the image path it serves, as listed in the loops file.
  std::vector<std::pair<int, std::string>> loops;
};

// Reads "number image" pairs from the loops file until a read fails.
Traces traces_of(const Appliance& app) {
  Traces traces{app.paths().dir, {}};
  std::ifstream loops(app.paths().loops);
  int number;
  std::string image;
  while (loops >> number >> image) traces.loops.emplace_back(number, image);
  return traces;
}

// Cleanup is complete only when the directory is gone, no host mount names it and each recorded
// loop device has been released.
void expect_no_traces(const Traces& traces) {
  EXPECT_FALSE(host_path_exists(traces.dir)) << traces.dir;
  EXPECT_EQ(host_mounts().find(traces.dir), std::string::npos);
  for (const auto& [number, image] : traces.loops)
    EXPECT_TRUE(loop_released(number, image)) << "loop" << number;
}

TEST(SandboxTest, NothingIsLeftOnTheHost) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Traces traces;
  {
    ApplianceConfig config;
    config.emmc = true;
    Appliance app(config);
    ASSERT_TRUE(app.ok());
    // Traces are captured while the appliance lives, because its paths are gone once the block
    // ends.
    traces = traces_of(app);
    // An eMMC appliance uses two loop devices.
    EXPECT_EQ(traces.loops.size(), 2u);
    EXPECT_EQ(host_mounts().find(traces.dir), std::string::npos)
        << "sandbox mounts are visible on the host";
    // A run that leaves a mount and a background process behind.
    RunResult result = app.run({"/bin/sh", "-c",
                                "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && "
                                "(sleep 600 </dev/null >/dev/null 2>&1 &) ; exit 0"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  expect_no_traces(traces);
}

TEST(SandboxTest, NothingIsLeftWhenTheTestProcessDies) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // The child builds an appliance, sends its traces through the pipe, then kills itself with
  // SIGKILL, which skips destructors and exit handlers.
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    ApplianceConfig config;
    config.emmc = true;
    Appliance app(config);
    Traces traces = traces_of(app);
    std::string text = traces.dir + "\n";
    for (const auto& [number, image] : traces.loops)
      text += std::to_string(number) + " " + image + "\n";
    app.run({"/bin/sh", "-c", "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot"});
    ssize_t ignored = write(report[1], text.data(), text.size());
    (void)ignored;
    kill(getpid(), SIGKILL);
  }
  // The parent closes its write end first; otherwise read_all would never see end of file after
  // the child dies.
  close(report[1]);
  std::string text = read_all(report[0]).value_or("");
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::istringstream lines(text);
  Traces traces;
  ASSERT_TRUE(std::getline(lines, traces.dir));
  int number;
  std::string image;
  while (lines >> number >> image) traces.loops.emplace_back(number, image);
  ASSERT_EQ(traces.loops.size(), 2u);
  // The keeper cleans up on its own once the sandbox noticed the death.
  for (int waited = 0; waited < 15000 && host_path_exists(traces.dir); waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Runs even when the wait ran out, so slow cleanup shows up as failures here.
  expect_no_traces(traces);
}

TEST(SandboxTest, ParallelSandboxesDoNotShareState) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance first;
  Appliance second;
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // Different contents in the same path show that each appliance has its own root.
  ASSERT_TRUE(first.write_file("/etc.defaults/VERSION", "buildnumber=\"1\"\n"));
  ASSERT_TRUE(second.write_file("/etc.defaults/VERSION", "buildnumber=\"2\"\n"));
  EXPECT_EQ(first.run({"/bin/cat", "/etc.defaults/VERSION"}).out, "buildnumber=\"1\"\n");
  EXPECT_EQ(second.run({"/bin/cat", "/etc.defaults/VERSION"}).out, "buildnumber=\"2\"\n");
}

TEST(SandboxTest, UnavailableSandboxSkipsWithTheReason) {
  // Runs only where sandboxes work, so the skip seen below comes from the environment variable
  // alone.
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    setenv("APPLIANCE_SANDBOX_DISABLE", "no namespaces on this machine", 1);
    // /proc/self/exe is the running test binary; its output goes to the pipe so the parent can
    // search it.
    execl("/proc/self/exe", "appliance_tests",
          "--gtest_filter=SandboxTest.VolumeFreeSpaceIsWhatWasAsked", nullptr);
    // Reached only if exec failed.
    _exit(127);
  }
  close(out[1]);
  std::string text = read_all(out[0]).value_or("");
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A skipped test does not fail the run, so the re-executed binary must exit 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("appliance sandbox disabled: no namespaces on this machine"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[  SKIPPED ] SandboxTest.VolumeFreeSpaceIsWhatWasAsked"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace appliance
