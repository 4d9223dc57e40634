#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/appliance/appliance_root.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/standin_record.h"

namespace appliance {
namespace {

using Argv = std::vector<std::string>;

TEST(StandinRecordTest, CallsAndRulesSurviveBlanksTabsAndLineFeeds) {
  // Each field holds a separator or escape character of the calls file, and the last is empty, so
  // an empty trailing field must come back as its own field.
  Argv call = {"/usr/bin/rsync", "a b", "tab\there", "line\nfeed", "back\\slash", ""};
  // The two formatted calls are concatenated, so each must end its own line for the parse to yield
  // two vectors.
  EXPECT_EQ(parse_calls(format_call(call) + format_call({"/bin/crm"})),
            (std::vector<Argv>{call, {"/bin/crm"}}));
  // The tab inside an argument and the line feed in the output must round-trip through the rules
  // file's escaping.
  StandinRule rule{false, {"--status", "x\ty"}, "healthy\n", 3};
  std::vector<StandinRule> rules = parse_rules(format_rule(rule));
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].arguments, rule.arguments);
  EXPECT_EQ(rules[0].output, "healthy\n");
  EXPECT_EQ(rules[0].exit_status, 3);
  EXPECT_FALSE(rules[0].any_arguments);
}

TEST(StandinRecordTest, FirstMatchingRuleWins) {
  // The order matters: an exact two-argument rule first, then a rule with no arguments that
  // matches only a call without arguments, and a catch-all last.
  std::vector<StandinRule> rules = {{false, {"version", "Vantlet"}, "1.0\n", 0},
                                    {false, {}, "no arguments\n", 2},
                                    {true, {}, "any\n", 1}};
  struct Case {
    Argv arguments;
    std::string output;
  } cases[] = {{{"version", "Vantlet"}, "1.0\n"},
               {{}, "no arguments\n"},
               {{"version", "Vastmoor"}, "any\n"}};
  // {"version", "Vastmoor"} misses the first rule on its second argument and the second rule on
  // its length, so the catch-all answers "any\n".
  for (const Case& c : cases) {
    auto rule = match_rule(rules, c.arguments);
    ASSERT_TRUE(rule.has_value()) << c.output;
    EXPECT_EQ(rule->output, c.output);
  }
  // A call shorter than the rule's arguments does not match: the lists must be equal, not one a
  // prefix of the other.
  EXPECT_FALSE(match_rule({rules[0]}, {"version"}).has_value());
}

TEST(StandinTest, EveryStandinRunsFromItsPathAndRecordsItsCall) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  for (const Standin& standin : kStandins) {
    // With a rule for any arguments and exit 0, even cksum and sfdisk, which would otherwise fail
    // on "--probe", answer 0 with no output.
    app.answer_any(standin.tool, "", 0);
    RunResult result = app.run({standin.path, "--probe", "two words"});
    EXPECT_EQ(result.exit_code, 0) << standin.path << result.err;
    EXPECT_EQ(app.calls(standin.tool), (std::vector<Argv>{{standin.path, "--probe", "two words"}}))
        << standin.tool;
  }
}

TEST(StandinTest, CksumPrintsTheCrcOfItsAlgorithmAndTheSize) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.write_file("/tmp/digits", "123456789"));
  ASSERT_TRUE(app.write_file("/tmp/fox", "The quick brown fox jumps over the lazy dog"));
  ASSERT_TRUE(app.write_file("/tmp/empty", ""));
  struct Case {
    Argv argv;
    std::string out;
  } cases[] = {
      {{"/usr/bin/cksum", "-o", "3", "/tmp/digits"}, "3421780262 9 /tmp/digits\n"},
      {{"/usr/bin/cksum", "-o", "3", "/tmp/fox"}, "1095738169 43 /tmp/fox\n"},
      {{"/usr/bin/cksum", "-o", "3", "/tmp/empty"}, "0 0 /tmp/empty\n"},
      {{"/usr/bin/cksum", "/tmp/digits"}, "930766865 9 /tmp/digits\n"},
      {{"/usr/bin/cksum", "/tmp/empty"}, "4294967295 0 /tmp/empty\n"},
      {{"/usr/bin/cksum", "-o", "3", "/tmp/digits", "/tmp/empty"},
       "3421780262 9 /tmp/digits\n0 0 /tmp/empty\n"},
  };
  for (const Case& c : cases) {
    RunResult result = app.run(c.argv);
    EXPECT_EQ(result.exit_code, 0) << c.out;
    EXPECT_EQ(result.out, c.out);
  }
  // Through the shell's redirection, cksum gets no file operand, so its line is "CRC SIZE" with no
  // name.
  RunResult piped = app.run({"/bin/sh", "-c", "/usr/bin/cksum -o 3 < /tmp/digits"});
  EXPECT_EQ(piped.out, "3421780262 9\n");
  RunResult missing = app.run({"/usr/bin/cksum", "-o", "3", "/tmp/none"});
  // A missing file gives exit status 1 and prints nothing on standard output, because the message
  // goes to standard error.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  // Every run is recorded, including the one the shell starts: 6 cases plus the piped and the
  // missing run make 8 calls.
  EXPECT_EQ(app.calls("cksum").size(), std::size(cases) + 2);
}

TEST(StandinTest, CksumWithoutOptionAgreesWithThePosixTool) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  std::string sample = sample_image("posix cksum sample", 100000);
  char dir[] = "/tmp/standin_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string host_file = std::string(dir) + "/sample";
  FILE* out = std::fopen(host_file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(sample.data(), 1, sample.size(), out);
  std::fclose(out);
  // The host's cksum reads the same bytes from standard input, so its line has no name either.
  // fgets keeps its line feed for the comparison below.
  FILE* pipe = popen(("cksum < " + host_file).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  std::remove(host_file.c_str());
  rmdir(dir);

  Appliance app;
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.write_file("/tmp/sample", sample));
  EXPECT_EQ(app.run({"/bin/sh", "-c", "/usr/bin/cksum < /tmp/sample"}).out, line);
}

TEST(StandinTest, CksumAnswerCanBeReplacedByTheTest) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.write_file("/tmp/bootmnt/zImage", "kernel"));
  ASSERT_TRUE(app.answer("cksum", {"-o", "3", "/tmp/bootmnt/zImage"}, "", 2));
  EXPECT_EQ(app.run({"/usr/bin/cksum", "-o", "3", "/tmp/bootmnt/zImage"}).exit_code, 2);
  // Without "-o 3" the arguments differ from the rule, so cksum computes the sum and exits 0.
  EXPECT_EQ(app.run({"/usr/bin/cksum", "/tmp/bootmnt/zImage"}).exit_code, 0);
}

TEST(StandinTest, SfdiskListsThePartitionOfTheTable) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  ApplianceConfig config;
  // Partition 2 is left out so that "-N2" has no row to print.
  config.partitions =
      std::vector<PartitionRow>{{"/dev/sda", 1, 2048, 530082, 0xfd, "Linux raid autodetect"},
                                {"/dev/sda", 3, 1333332, 2000000, 0xfd, "Linux raid autodetect"}};
  Appliance app(config);
  ASSERT_TRUE(app.ok());
  struct Case {
    Argv argv;
    int exit_code;
    std::string out;
  } cases[] = {
      {{"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"},
       0,
       "/dev/sda1        2048     532129     530082  fd  Linux raid autodetect\n"},
      {{"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"},
       0,
       "/dev/sda3     1333332    3333331    2000000  fd  Linux raid autodetect\n"},
      {{"/sbin/sfdisk", "-l", "-uS", "-N2", "/dev/sda"}, 1, ""},
      {{"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sdb"}, 1, ""},
  };
  // The end sector is start + sectors - 1: 2048 + 530082 - 1 = 532129, and 1333332 + 2000000 - 1 =
  // 3333331. A partition with no row, or an unknown disk, exits 1 with empty output.
  for (const Case& c : cases) {
    RunResult result = app.run(c.argv);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.argv[3];
    EXPECT_EQ(result.out, c.out) << c.argv[3];
  }
  EXPECT_EQ(app.calls("sfdisk").size(), std::size(cases));
}

TEST(StandinTest, DefaultPartitionOneIsTheSystemPartition) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  ApplianceConfig config;
  config.system_partition_bytes = 32 * kMiB;
  Appliance app(config);
  ASSERT_TRUE(app.ok());
  RunResult result = app.run({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"});
  // Without a configured table, partition 1 starts at 2048, and its 65536 sectors end at 2048 +
  // 65536 - 1 = 67583.
  EXPECT_EQ(result.out, "/dev/sda1        2048      67583      65536  83  Linux\n");
}

TEST(StandinTest, AnsweringToolsSayWhatTheTestConfigured) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.answer("tarnha", {"--status"}, "healthy\n"));
  ASSERT_TRUE(app.answer("tarnha", {"--remote-name"}, "nodeB\n"));
  ASSERT_TRUE(app.answer("tarnpkg", {"version", "Vantlet"}, "1.2.0-0100\n"));
  ASSERT_TRUE(app.answer_any("rsync", "", 1));
  // This argument has blanks, quotes and a backslash sequence, all of which the calls file must
  // record byte for byte.
  const std::string sed_like = "/\"STRUCT  \")/ i \"UPDT_PRE\")\\nlog \\\"[UPDT_PRE]\\\"";
  struct Case {
    Argv argv;
    int exit_code;
    std::string out;
  } cases[] = {
      {{"/usr/tarn/tarnha/sbin/tarnha", "--status"}, 0, "healthy\n"},
      {{"/usr/tarn/tarnha/sbin/tarnha", "--remote-name"}, 0, "nodeB\n"},
      {{"/usr/tarn/tarnha/sbin/tarnha", "--remote-drbdip"}, 1, ""},
      {{"/usr/tarn/bin/tarnpkg", "version", "Vantlet"}, 0, "1.2.0-0100\n"},
      {{"/usr/tarn/bin/tarnpkg", "version", "Vastmoor"}, 1, ""},
      {{"/bin/crm_node", "--node=nodeB", "--mesg=UPDT_PRE"}, 0, ""},
      {{"/bin/crm", "status"}, 0, ""},
      {{"/usr/bin/rsync", "--port=874", sed_like, "root@10.0.0.2::tarnha_root"}, 1, ""},
  };
  for (const Case& c : cases) {
    RunResult result = app.run(c.argv);
    // A call without a rule prints nothing and exits with its tool's default status: 1 for tarnha
    // and tarnpkg, 0 for crm_node and crm.
    EXPECT_EQ(result.exit_code, c.exit_code) << c.argv[0] << ' ' << c.argv[1];
    EXPECT_EQ(result.out, c.out) << c.argv[0] << ' ' << c.argv[1];
  }
  EXPECT_EQ(app.calls("rsync"), (std::vector<Argv>{cases[7].argv}));
  // tarnha ran once for each of its three cases; clear_calls then empties only tarnha's record.
  EXPECT_EQ(app.calls("tarnha").size(), 3u);
  ASSERT_TRUE(app.clear_calls("tarnha"));
  EXPECT_TRUE(app.calls("tarnha").empty());
}

}  // namespace
}  // namespace appliance
