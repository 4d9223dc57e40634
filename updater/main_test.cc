// Runs the built updater in a private root and checks what the update front
// end and an administrator would see: exit status, progress file, update log,
// system log, standard output and standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "libtarn/file/keyvalue.h"
#include "tests/appliance/private_root.h"
#include "tests/appliance/program_under_test.h"

namespace {

constexpr const char kNcqScript[] = "/usr/tarn/etc/rc.d/J30DisableNCQ.sh";
constexpr const char kNcqMarker[] = "/tmp/ncq.ran";

const char* const kHelpLines[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to TarnUpgrade.tar, default to mv hda1.tgz to TarnUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

enum class Env { kRunning, kInstall };

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  Env env;
  int exit_status;
  const char* progress;             // nullptr: no progress file is written
  std::vector<std::string> syslog;  // texts after "start line"; module:line stripped
  std::string says;                 // the updater's own line on standard error, if any
  bool emmc = false;
  const char* getopt_says = nullptr;  // part of getopt's diagnostic on standard error, before it
  bool no_cluster = false;            // the platform defaults say the model has no cluster support
};

const std::string k40(40, 'v');
const char kInvalid[] = "A:-21:      ";
// Rows that reach the normal update start the program under a name in a
// missing directory: the run then ends at once, unable to enter its update
// directory, before it looks at anything of the machine. The update log
// gets the failure line after the start line.
const char kMissingDir[] = "/nonexistent/updater";
const std::vector<std::string> kNormalRun = {
    "fail to chdir, errno = 2, No such file or directory",
    // This kernel has no driver-buffer call: the release is only logged.
    "fail to malloc mtd driver buffer, error = 38, Function not implemented",
    "Failed to get build number [...]",
    "No need to reset reason for v. ",
    "Failed to accomplish the update! (errno = 3)",
};
const char kNormalRunProgress[] = "A:-3:      ";
const char kNormalRunSays[] =
    "updater: the update directory /nonexistent could not be entered: No such file or directory "
    "(exit 3)";

// An expected log text ending in this matches any error record "[0x%04X %s:%d]"
// there: the record is left by whichever library call failed last.
constexpr const char kAnyRecord[] = "[...]";

// What a refused option's line offers after its cause.
constexpr const char kUsage[] =
    "; usage: updater [-h] [-g] [-x] [-s] [-i] [-p] [-v vol] [-r vol] [-d dir] [-a root] "
    "[-k pre|post] [-l code]";

std::string RefusedOption(const std::string& cause) {
  return "updater: " + cause + kUsage + " (exit 255)";
}

// The package's texts, which the compatibility check looks for beside the
// program.
std::string texts_file() {
  const std::string binary = program_under_test::UpdaterBinary();
  return binary.substr(0, binary.rfind('/')) + "/texts/enu/strings";
}

// The compatibility check looks for the package's texts beside the program.
std::string missing_texts() {
  const std::string binary = program_under_test::UpdaterBinary();
  return "Failed to get strings! " + binary.substr(0, binary.rfind('/')) + "/texts/enu/strings" +
         kAnyRecord;
}

const CommandCase kCommandCases[] = {
    {.name = "unknown option",
     .args = {"-q"},
     .env = Env::kRunning,
     .exit_status = 255,
     .progress = kInvalid,
     .syslog = {"updater: invalid option [?]"},
     .says = RefusedOption("invalid option -q"),
     .emmc = false,
     .getopt_says = "invalid option -- 'q'"},
    {.name = "missing argument",
     .args = {"-v"},
     .env = Env::kRunning,
     .exit_status = 255,
     .progress = kInvalid,
     .syslog = {"updater: invalid option [?]"},
     .says = RefusedOption("option -v needs an argument"),
     .emmc = false,
     .getopt_says = "option requires an argument -- 'v'"},
    {.name = "--help",
     .args = {"--help"},
     .env = Env::kRunning,
     .exit_status = 255,
     .progress = kInvalid,
     .syslog = {"updater: invalid option [?]"},
     .says = RefusedOption("there are no long options (such as --help): -h prints the help"),
     .emmc = false,
     .getopt_says = "invalid option -- '-'"},
    {.name = "-f with a value",
     .args = {"-f", "x"},
     .env = Env::kRunning,
     .exit_status = 255,
     .progress = kInvalid,
     .syslog = {"updater: invalid option [f]"},
     .says = RefusedOption("invalid option -f")},
    {.name = "-b with a value",
     .args = {"-b", "x"},
     .env = Env::kRunning,
     .exit_status = 255,
     .progress = kInvalid,
     .syslog = {"updater: invalid option [b]"},
     .says = RefusedOption("invalid option -b")},
    {.name = "-k both",
     .args = {"-k", "both"},
     .env = Env::kRunning,
     .exit_status = 255,
     .progress = kInvalid,
     .syslog = {"updater: invalid option for -k [pre/post]"},
     .says = "updater: invalid argument \"both\" for -k (pre or post) (exit 255)"},
    {.name = "invalid before -h",
     .args = {"-q", "-h"},
     .env = Env::kRunning,
     .exit_status = 255,
     .progress = kInvalid,
     .syslog = {"updater: invalid option [?]"},
     .says = RefusedOption("invalid option -q"),
     .emmc = false,
     .getopt_says = "invalid option -- 'q'"},
    {.name = "-d on a running system",
     .args = {"-d", "/volume1/upd@te"},
     .env = Env::kRunning,
     .exit_status = 255,
     .progress = nullptr,
     .syslog = {"Bad parameters: is network install: 0"},
     .says = "updater: -d is only for the installation environment (/initrd exists) (exit 255)"},
    {.name = "-p running",
     .args = {"-p"},
     .env = Env::kRunning,
     .exit_status = 62,
     .progress = nullptr,
     .syslog = {missing_texts()},
     // Nothing was written to /tmp/customized_reason, and the line does not send one there.
     .says = "updater: the package could not be judged: the package has no message texts " +
             texts_file() + " (exit 62)",
     .emmc = false,
     .getopt_says = nullptr,
     .no_cluster = true},
    {.name = "-p installing is a normal run",
     .args = {"-p"},
     .env = Env::kInstall,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "-k post running",
     .args = {"-k", "post"},
     .env = Env::kRunning,
     .exit_status = 0,
     .progress = nullptr,
     .syslog = {"Failed to get buildnum from /etc.defaults/VERSION"},
     .says = ""},
    {.name = "-k post installing is a normal run",
     .args = {"-k", "post"},
     .env = Env::kInstall,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "no option running",
     .args = {},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "-l empty",
     .args = {"-l", ""},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "-l of ten letters",
     .args = {"-l", "abcdefghij"},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "-v of 40 characters",
     .args = {"-v", k40},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "-g -v on eMMC",
     .args = {"-g", "-v", "/volume2"},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays,
     .emmc = true},
    {.name = "-v -g on eMMC",
     .args = {"-v", "/volume2", "-g"},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays,
     .emmc = true},
    {.name = "-g -v without eMMC",
     .args = {"-g", "-v", "/volume2"},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "every flag",
     .args = {"-g", "-x", "-s", "-i", "-r", "/volume2", "-l", "ger"},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    // The options end at the first word that is not one: what follows is no
    // option, even when it looks like one.
    {.name = "a word before an unknown option",
     .args = {"stray", "-z"},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "a word before -h",
     .args = {"stray", "-h"},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "a word before -k both",
     .args = {"stray", "-k", "both"},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "options before a word",
     .args = {"-x", "stray", "-q"},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "an unknown option before a word",
     .args = {"-q", "stray"},
     .env = Env::kRunning,
     .exit_status = 255,
     .progress = kInvalid,
     .syslog = {"updater: invalid option [?]"},
     .says = RefusedOption("invalid option -q"),
     .emmc = false,
     .getopt_says = "invalid option -- 'q'"},
    {.name = "-- before an unknown option",
     .args = {"--", "-q"},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "-- before -d while installing",
     .args = {"--", "-d", "/volume1/upd@te"},
     .env = Env::kInstall,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    // An option's argument is taken whatever it looks like.
    {.name = "-v -g on eMMC",
     .args = {"-v", "-g"},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays,
     .emmc = true},
    {.name = "-v -h",
     .args = {"-v", "-h"},
     .env = Env::kRunning,
     .exit_status = 3,
     .progress = kNormalRunProgress,
     .syslog = kNormalRun,
     .says = kNormalRunSays},
    {.name = "-k -z",
     .args = {"-k", "-z"},
     .env = Env::kRunning,
     .exit_status = 255,
     .progress = kInvalid,
     .syslog = {"updater: invalid option for -k [pre/post]"},
     .says = "updater: invalid argument \"-z\" for -k (pre or post) (exit 255)"},
};

struct Machine {
  Env env = Env::kRunning;
  bool emmc = false;
  const char* ncq_script = nullptr;  // body of the NCQ script, if the system has one
  bool no_cluster = false;
  bool normal_run = false;  // started from a missing directory
  bool traced = false;      // under strace, with a German locale asked for; report "opened"
};

constexpr const char kTrace[] = "/tmp/opened.trace";

// The paths the traced program opened, from strace's lines such as
// openat(AT_FDCWD, "/etc/localtime", O_RDONLY|O_CLOEXEC) = 3.
std::string opened_paths(const std::string& trace) {
  std::string paths;
  for (const std::string& line : private_root::SplitLines(trace)) {
    size_t open_quote = line.find('"');
    size_t close_quote = line.find('"', open_quote + 1);
    if (open_quote != std::string::npos && close_quote != std::string::npos) {
      paths += line.substr(open_quote + 1, close_quote - open_quote - 1) + "\n";
    }
  }
  return paths;
}

// Runs the updater with args in a fresh private root and reports its exit
// status, report files, system-log texts (one per line) and output.
private_root::Outcome run_updater(const std::vector<std::string>& args, const Machine& setup) {
  std::string binary = program_under_test::UpdaterBinary();
  return private_root::Run(
      [&](private_root::Report& report) {
        if (setup.env == Env::kRunning) {
          mkdir("/initrd", 0755);
        } else {
          rmdir("/initrd");
        }
        std::string defaults;
        if (setup.emmc) {
          defaults += "support_emmc_boot=\"yes\"\n";
        }
        if (setup.no_cluster) {
          defaults += "support_ha=\"no\"\n";
        }
        if (!defaults.empty()) {
          private_root::WriteFile("/etc.defaults/tarninfo.conf", defaults);
        }
        if (setup.ncq_script != nullptr) {
          mkdir("/usr/tarn", 0755);
          mkdir("/usr/tarn/etc", 0755);
          mkdir("/usr/tarn/etc/rc.d", 0755);
          private_root::WriteFile(kNcqScript, setup.ncq_script);
          chmod(kNcqScript, 0755);
        }
        std::vector<std::string> argv = {setup.normal_run ? kMissingDir : binary};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string program = binary;
        if (setup.traced) {
          // Only the updater's own process is traced. strace starts it by its
          // bare name, found on the search path: a program without a directory
          // in its name takes the update directory of /volume1, missing here,
          // so a normal run fails at once as from a missing directory. A 64-bit
          // ARM build goes through the emulator.
          std::vector<std::string> traced = {
              "strace", "-qq", "-s", "4096", "-e", "trace=open,openat", "-o", kTrace};
          if (program_under_test::UpdaterNeedsEmulator()) {
            traced.insert(traced.end(),
                          {program_under_test::kAarch64Emulator, "-0", "updater", binary});
          } else {
            traced.push_back("updater");
            setenv("PATH", (binary.substr(0, binary.rfind('/')) + ":/usr/bin:/bin").c_str(), 1);
          }
          argv.erase(argv.begin());
          argv.insert(argv.begin(), traced.begin(), traced.end());
          program = "/usr/bin/strace";
          for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"}) {
            setenv(name, "de_DE.UTF-8", 1);
          }
          setenv("LANGUAGE", "de_DE:de", 1);
        }
        private_root::ProgramRun run = private_root::RunProgram(argv, program);
        if (setup.traced) {
          report["opened"] = opened_paths(private_root::ReadFile(kTrace));
        }
        report["status"] = std::to_string(run.status);
        report["stdout"] = run.out;
        report["stderr"] = run.err;
        report["progress"] = private_root::ReadFile("/tmp/update.progress");
        report["update log"] = private_root::ReadFile("/var/log/tarnupdate.log");
        report["ncq ran"] = private_root::ReadFile(kNcqMarker);
        std::string syslog;
        for (const private_root::SyslogMessage& message : run.syslog) {
          syslog += std::to_string(message.priority) + " " + message.text + "\n";
        }
        report["syslog"] = syslog;
        return 0;
      },
      binary.substr(0, binary.rfind('/')));
}

// The system-log texts with their error priority and "module:line " prefix
// checked and removed; where the expected text ends in kAnyRecord, so does
// the text.
std::vector<std::string> syslog_texts(const std::string& syslog,
                                      const std::vector<std::string>& expected) {
  std::vector<std::string> texts;
  for (std::string line : private_root::SplitLines(syslog)) {
    EXPECT_EQ(line.substr(0, 2), "3 ") << "not at error priority: " << line;
    line.erase(0, 2);
    size_t colon = line.find(':');
    size_t blank = line.find(' ');
    bool shaped = colon != std::string::npos && blank != std::string::npos && colon > 0 &&
                  colon + 1 < blank && line.find_first_not_of("0123456789", colon + 1) == blank;
    EXPECT_TRUE(shaped) << "not \"module:line text\": " << line;
    texts.push_back(shaped ? line.substr(blank + 1) : line);
  }
  for (size_t i = 0; i < texts.size() && i < expected.size(); ++i) {
    const std::string_view wanted = expected[i];
    const size_t open = texts[i].rfind('[');
    if (wanted.ends_with(kAnyRecord) && open != std::string::npos && texts[i].ends_with(']') &&
        texts[i].compare(open + 1, 2, "0x") == 0) {
      texts[i] = texts[i].substr(0, open) + kAnyRecord;
    }
  }
  return texts;
}

// The update log holds the start line, and after a failed normal run the
// failure line.
void expect_update_log(const std::string& update_log, bool failed_run = false) {
  std::vector<std::string> expected = {"Start of the update..."};
  if (failed_run) {
    expected.push_back("Failed to accomplish the update! (errno = 3)");
  }
  std::vector<std::string> lines = private_root::SplitLines(update_log);
  ASSERT_EQ(lines.size(), expected.size()) << update_log;
  EXPECT_EQ(update_log.back(), '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string text;
    ASSERT_TRUE(private_root::StampedText(lines[i], &text)) << lines[i];
    EXPECT_EQ(text, expected[i]);
  }
}

TEST(UpdaterCommandLine, ExitStatusProgressAndLogs) {
  for (const CommandCase& c : kCommandCases) {
    SCOPED_TRACE(c.name);
    Machine setup;
    setup.env = c.env;
    setup.emmc = c.emmc;
    setup.no_cluster = c.no_cluster;
    setup.normal_run = c.syslog == kNormalRun;
    private_root::Outcome outcome = run_updater(c.args, setup);
    if (!outcome.ran) {
      GTEST_SKIP() << outcome.reason;
    }
    ASSERT_TRUE(outcome.reason.empty()) << outcome.reason;
    EXPECT_EQ(outcome.report["status"], std::to_string(c.exit_status));
    EXPECT_EQ(outcome.report["progress"], c.progress != nullptr ? c.progress : "<missing>");
    expect_update_log(outcome.report["update log"], setup.normal_run);
    std::vector<std::string> expected = {"Start of the updater..."};
    expected.insert(expected.end(), c.syslog.begin(), c.syslog.end());
    EXPECT_EQ(syslog_texts(outcome.report["syslog"], expected), expected);
    EXPECT_EQ(outcome.report["stdout"], "");
    // getopt's own diagnostic, then the updater's one line: what failed and
    // the exit status.
    std::vector<std::string> said = private_root::SplitLines(outcome.report["stderr"]);
    if (c.getopt_says != nullptr) {
      ASSERT_FALSE(said.empty());
      EXPECT_NE(said.front().find(c.getopt_says), std::string::npos) << said.front();
      said.erase(said.begin());
    }
    EXPECT_EQ(said, c.says.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.says})
        << outcome.report["stderr"];
  }
}

TEST(UpdaterCommandLine, HelpPrintsBannerAndUsageBeforeTheEnvironmentProbe) {
  Machine setup;
  setup.env = Env::kInstall;
  setup.ncq_script = "#!/bin/sh\ntouch /tmp/ncq.ran\n";
  private_root::Outcome outcome = run_updater({"-h"}, setup);
  if (!outcome.ran) {
    GTEST_SKIP() << outcome.reason;
  }
  ASSERT_TRUE(outcome.reason.empty()) << outcome.reason;
  EXPECT_EQ(outcome.report["status"], "0");

  testing::internal::CaptureStdout();
  TLIBCPrintBanner();
  std::string expected = testing::internal::GetCapturedStdout();
  for (const char* line : kHelpLines) {
    expected += std::string(line) + "\n";
  }
  EXPECT_EQ(outcome.report["stdout"], expected);
  EXPECT_EQ(outcome.report["stderr"], "");
  EXPECT_EQ(outcome.report["progress"], "<missing>");
  EXPECT_EQ(outcome.report["ncq ran"], "<missing>") << "the NCQ script ran before the help";
  expect_update_log(outcome.report["update log"]);
  EXPECT_EQ(syslog_texts(outcome.report["syslog"], {}),
            std::vector<std::string>{"Start of the updater..."});
}

TEST(UpdaterCommandLine, NcqScriptRunsOnlyInTheInstallationEnvironment) {
  struct Case {
    const char* name;
    Env env;
    const char* script;
    bool ran;
    std::vector<std::string> syslog;  // before the lines of the normal run
  } cases[] = {
      {.name = "installing, script succeeds",
       .env = Env::kInstall,
       .script = "#!/bin/sh\ntouch /tmp/ncq.ran\n",
       .ran = true,
       .syslog = {"Start of the updater...", "Disable NCQ done"}},
      {.name = "installing, script fails",
       .env = Env::kInstall,
       .script = "#!/bin/sh\ntouch /tmp/ncq.ran\nexit 3\n",
       .ran = true,
       .syslog = {"Start of the updater..."}},
      {.name = "running system",
       .env = Env::kRunning,
       .script = "#!/bin/sh\ntouch /tmp/ncq.ran\n",
       .ran = false,
       .syslog = {"Start of the updater..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine setup;
    setup.env = c.env;
    setup.ncq_script = c.script;
    setup.normal_run = true;
    private_root::Outcome outcome = run_updater({}, setup);
    if (!outcome.ran) {
      GTEST_SKIP() << outcome.reason;
    }
    ASSERT_TRUE(outcome.reason.empty()) << outcome.reason;
    EXPECT_EQ(outcome.report["status"], "3");
    EXPECT_EQ(outcome.report["ncq ran"] != "<missing>", c.ran);
    std::vector<std::string> expected = c.syslog;
    expected.insert(expected.end(), kNormalRun.begin(), kNormalRun.end());
    EXPECT_EQ(syslog_texts(outcome.report["syslog"], expected), expected);
  }
}

}  // namespace

namespace {

// What a dynamically linked program or glibc's loaders read at run time:
// shared libraries, the loader's cache, character-set converters, locale
// data and the name service's files.
bool loads_at_run_time(const std::string& path) {
  const std::string_view p = path;
  return p.ends_with(".so") || p.find(".so.") != std::string_view::npos ||
         p.starts_with("/etc/ld.so") || p.find("gconv") != std::string_view::npos ||
         p.find("/locale") != std::string_view::npos || p == "/etc/nsswitch.conf" ||
         p == "/etc/passwd" || p == "/etc/group" || p == "/etc/hosts" || p == "/etc/host.conf" ||
         p == "/etc/resolv.conf";
}

}  // namespace

// The shipped updater is one static executable: with a German locale in the
// environment, through getopt's diagnostics, error texts and the normal,
// compatibility-check and hook runs, it opens no shared library, converter,
// locale file or name-service file, which the old system might not have.
TEST(UpdaterCommandLine, StaticBuildLoadsNothingAtRunTime) {
  program_under_test::ProgramKind kind;
  ASSERT_TRUE(program_under_test::ReadProgramKind(program_under_test::UpdaterBinary(), &kind));
  if (kind.interpreter) {
    GTEST_SKIP() << "dynamically linked development build; scripts/test-shipped.sh runs this on "
                    "the static builds";
  }
  struct Run {
    std::vector<std::string> args;
    const char* output;  // report that shows the run went where it should
    const char* text;
  } runs[] = {
      {{"-q"}, "stderr", "invalid option -- 'q'"},
      {{}, "syslog", "fail to chdir, errno = 2, No such file or directory"},
      {{"-p"}, "syslog", "Failed to get strings!"},
      {{"-k", "post"}, "syslog", "Failed to get buildnum from /etc.defaults/VERSION"},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.args.empty() ? "no option" : r.args[0]);
    Machine setup;
    setup.traced = true;
    private_root::Outcome outcome = run_updater(r.args, setup);
    if (!outcome.ran) {
      GTEST_SKIP() << outcome.reason;
    }
    ASSERT_TRUE(outcome.reason.empty()) << outcome.reason;
    EXPECT_NE(outcome.report[r.output].find(r.text), std::string::npos) << outcome.report[r.output];
    std::vector<std::string> opened = private_root::SplitLines(outcome.report["opened"]);
    // The trace holds the updater's own requests: it reads the eMMC flag.
    EXPECT_NE(std::find(opened.begin(), opened.end(), "/etc.defaults/tarninfo.conf"), opened.end())
        << outcome.report["opened"];
    for (const std::string& path : opened) {
      EXPECT_FALSE(loads_at_run_time(path)) << path;
    }
  }
}
