/*
 * Checks that parsing fills the run context and that mode selection follows the flags. Each parse
 * case puts a fixed program path before its words, initialises a context with the case's eMMC
 * value, parses it, and compares the result with the defaults of an eMMC-0 context changed by the
 * case's expect function. Both sides go through describe, so a mismatch prints every field at
 * once. The mode table sets the flags directly, without parsing, so its rows show which flag wins
 * when several are set.
 */
#include "updater/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "updater/dispatch.h"

namespace {

// Writes every compared field into one string, so that a single EXPECT_EQ shows the whole context
// when anything differs; the char arrays print only up to their terminator, so bytes after it are
// not compared.
std::string describe(const RunContext& c) {
  std::ostringstream text;
  text << "volume=" << c.volume_path << " language=" << c.language << " program=" << c.program_path
       << " recovery_root=" << c.recovery_root << " network_install=" << c.network_install
       << " emmc=" << c.emmc << " group=" << c.group_update << " decompress=" << c.decompress
       << " small=" << c.small_update << " recovery_patch=" << c.recovery_patch
       << " letter_s=" << c.final_letter_s << " disk_check=" << c.disk_check
       << " recovery_check=" << c.recovery_check << " full_volume=" << c.full_volume_check
       << " hooks_pre=" << c.hooks_pre << " hooks_post=" << c.hooks_post;
  return text.str();
}

// Takes args by value because argv holds pointers into these strings' buffers, which must stay
// alive until the parse returns.
UpdtParseResult parse(std::vector<std::string> args, int emmc, RunContext* context) {
  args.insert(args.begin(), "/volume1/upd@te/updater");
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  // A closing null, as in the argv given to main; argc still counts only the words.
  argv.push_back(nullptr);
  // Initialised before parsing because -g reads the eMMC flag already in the context.
  UPDTRunContextInit(context, emmc);
  return UPDTParseOptions(context, static_cast<int>(args.size()), argv.data());
}

// The expect function changes a context initialised with eMMC 0, so a case run with eMMC 1 must
// set emmc itself, as "eMMC flag kept" does.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  int emmc;
  void (*expect)(RunContext*);  // applied to the defaults
};

// Longer than the 31 characters kept: copy_cut writes at most N-1 characters plus the terminator,
// so these fields hold 32 bytes, just as "-l" keeping seven shows a language field of 8.
const std::string k40(40, 'v');

const ParseCase kParseCases[] = {
    {.name = "defaults", .args = {}, .emmc = 0, .expect = [](RunContext*) {}},
    {.name = "eMMC flag kept", .args = {}, .emmc = 1, .expect = [](RunContext* c) { c->emmc = 1; }},
    {.name = "-g then -v on eMMC",
     .args = {"-g", "-v", "/volume2"},
     .emmc = 1,
     .expect =
         [](RunContext* c) {
           // -g writes "/tmp" first and -v then overwrites it, so the typed volume stays.
           c->emmc = c->group_update = 1;
           std::strcpy(c->volume_path, "/volume2");
         }},
    {.name = "-v then -g on eMMC",
     .args = {"-v", "/volume2", "-g"},
     .emmc = 1,
     .expect =
         [](RunContext* c) {
           // Here -g comes last, so its "/tmp" replaces the volume given before it.
           c->emmc = c->group_update = 1;
           std::strcpy(c->volume_path, "/tmp");
         }},
    {.name = "-v then -g without eMMC",
     .args = {"-v", "/volume2", "-g"},
     .emmc = 0,
     .expect =
         [](RunContext* c) {
           c->group_update = 1;
           std::strcpy(c->volume_path, "/volume2");
         }},
    {.name = "-g alone without eMMC",
     .args = {"-g"},
     .emmc = 0,
     .expect = [](RunContext* c) { c->group_update = 1; }},
    {.name = "-l empty keeps enu", .args = {"-l", ""}, .emmc = 0, .expect = [](RunContext*) {}},
    {.name = "-l of ten letters keeps seven",
     .args = {"-l", "abcdefghij"},
     .emmc = 0,
     .expect = [](RunContext* c) { std::strcpy(c->language, "abcdefg"); }},
    {.name = "-v of 40 characters keeps 31",
     .args = {"-v", k40},
     .emmc = 0,
     .expect = [](RunContext* c) { std::strcpy(c->volume_path, k40.substr(0, 31).c_str()); }},
    {.name = "flags -x -s -i",
     .args = {"-x", "-s", "-i"},
     .emmc = 0,
     .expect = [](RunContext* c) { c->decompress = c->final_letter_s = c->recovery_patch = 1; }},
    {.name = "-r small update",
     .args = {"-r", "/volume3"},
     .emmc = 0,
     .expect =
         [](RunContext* c) {
           c->small_update = 1;
           std::strcpy(c->volume_path, "/volume3");
         }},
    {.name = "-d keeps its directory as volume",
     .args = {"-d", "/volume1/upd@te"},
     .emmc = 0,
     .expect =
         [](RunContext* c) {
           c->disk_check = 1;
           std::strcpy(c->volume_path, "/volume1/upd@te");
         }},
    {.name = "-a root cut to 31",
     .args = {"-a", k40},
     .emmc = 0,
     .expect =
         [](RunContext* c) {
           c->recovery_check = 1;
           std::strcpy(c->recovery_root, k40.substr(0, 31).c_str());
         }},
    {.name = "-p stores the program path",
     .args = {"-p"},
     .emmc = 0,
     .expect =
         [](RunContext* c) {
           c->full_volume_check = 1;
           std::strcpy(c->program_path, "/volume1/upd@te/updater");
         }},
    {.name = "-k pre",
     .args = {"-k", "pre"},
     .emmc = 0,
     .expect = [](RunContext* c) { c->hooks_pre = 1; }},
    {.name = "-k post",
     .args = {"-k", "post"},
     .emmc = 0,
     .expect = [](RunContext* c) { c->hooks_post = 1; }},
    {.name = "last volume wins",
     .args = {"-v", "/volume2", "-r", "/volume3", "-d", "/volume4"},
     .emmc = 0,
     .expect =
         [](RunContext* c) {
           // -v, -r and -d all write the same volume field, so the last one wins, while the flags
           // set by -r and -d both stay.
           c->small_update = c->disk_check = 1;
           std::strcpy(c->volume_path, "/volume4");
         }},
    {.name = "joined option arguments",
     .args = {"-v/volume5", "-lger"},
     .emmc = 0,
     .expect =
         [](RunContext* c) {
           // getopt takes the rest of the word as the argument when it follows the letter
           // directly.
           std::strcpy(c->volume_path, "/volume5");
           std::strcpy(c->language, "ger");
         }},
    {.name = "a word ends the options",
     .args = {"-x", "stray", "-s", "-v", "/volume2", "-z"},
     .emmc = 0,
     .expect = [](RunContext* c) { c->decompress = 1; }},
    {.name = "-- ends the options",
     .args = {"-x", "--", "-s", "-d", "/volume2"},
     .emmc = 0,
     .expect = [](RunContext* c) { c->decompress = 1; }},
    {.name = "a lone - is a word", .args = {"-", "-x"}, .emmc = 0, .expect = [](RunContext*) {}},
    {.name = "an argument that looks like an option",
     .args = {"-v", "-g", "-l", "-x"},
     .emmc = 1,
     .expect =
         [](RunContext* c) {
           // An option that needs an argument takes the next word even if it starts with "-", so
           // -g here never sets group_update and its "/tmp" rule does not apply.
           c->emmc = 1;
           std::strcpy(c->volume_path, "-g");
           std::strcpy(c->language, "-x");
         }},
    {.name = "-- as an argument",
     .args = {"-r", "--", "-s"},
     .emmc = 0,
     .expect =
         [](RunContext* c) {
           // "--" is consumed as the argument of -r, so it does not end the options, and -s is
           // still read.
           c->small_update = c->final_letter_s = 1;
           std::strcpy(c->volume_path, "--");
         }},
};

TEST(ParseOptions, FillsTheRunContext) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    RunContext parsed;
    // ASSERT leaves the whole test, so the cases after the first one not returning UPDT_PARSE_RUN
    // are not checked.
    ASSERT_EQ(parse(c.args, c.emmc, &parsed), UPDT_PARSE_RUN);
    RunContext expected;
    UPDTRunContextInit(&expected, 0);
    c.expect(&expected);
    EXPECT_EQ(describe(parsed), describe(expected));
  }
}

TEST(ParseOptions, HelpStopsParsing) {
  RunContext parsed;
  // -h returns at once, so the "-f x" after it is never reached; otherwise -f would be refused.
  EXPECT_EQ(parse({"-h", "-f", "x"}, 0, &parsed), UPDT_PARSE_HELP);
  // This second parse in one process works only because UPDTParseOptions resets optind.
  EXPECT_EQ(parse({"-x", "-h", "-v", "/volume2"}, 0, &parsed), UPDT_PARSE_HELP);
  // -h stops the parse before -v, so the volume keeps its default.
  EXPECT_STREQ(parsed.volume_path, "/volume1");
}

// With a network install, -p and -k are not acted on; while running, -d is refused. Otherwise the
// rows show the order -d, -a, -p, -k pre, -k post, the first flag set deciding the mode.
TEST(SelectMode, FollowsTheEnvironmentAndTheOrderOfTheTable) {
  struct Case {
    const char* name;
    int network_install, disk, recovery, full_volume, pre, post;
    UpdtMode mode;
  } cases[] = {
      {.name = "install: nothing",
       .network_install = 1,
       .disk = 0,
       .recovery = 0,
       .full_volume = 0,
       .pre = 0,
       .post = 0,
       .mode = UPDT_MODE_NORMAL_RUN},
      {.name = "install: -d before -a",
       .network_install = 1,
       .disk = 1,
       .recovery = 1,
       .full_volume = 0,
       .pre = 0,
       .post = 0,
       .mode = UPDT_MODE_DISK_CHECK},
      {.name = "install: -a",
       .network_install = 1,
       .disk = 0,
       .recovery = 1,
       .full_volume = 1,
       .pre = 1,
       .post = 0,
       .mode = UPDT_MODE_RECOVERY_CHECK},
      {.name = "install: -p ignored",
       .network_install = 1,
       .disk = 0,
       .recovery = 0,
       .full_volume = 1,
       .pre = 0,
       .post = 0,
       .mode = UPDT_MODE_NORMAL_RUN},
      {.name = "install: -k pre ignored",
       .network_install = 1,
       .disk = 0,
       .recovery = 0,
       .full_volume = 0,
       .pre = 1,
       .post = 0,
       .mode = UPDT_MODE_NORMAL_RUN},
      {.name = "install: -k post ignored",
       .network_install = 1,
       .disk = 0,
       .recovery = 0,
       .full_volume = 0,
       .pre = 0,
       .post = 1,
       .mode = UPDT_MODE_NORMAL_RUN},
      {.name = "running: nothing",
       .network_install = 0,
       .disk = 0,
       .recovery = 0,
       .full_volume = 0,
       .pre = 0,
       .post = 0,
       .mode = UPDT_MODE_NORMAL_RUN},
      {.name = "running: -d refused",
       .network_install = 0,
       .disk = 1,
       .recovery = 1,
       .full_volume = 1,
       .pre = 1,
       .post = 1,
       .mode = UPDT_MODE_DISK_CHECK_REFUSED},
      {.name = "running: -a before -p",
       .network_install = 0,
       .disk = 0,
       .recovery = 1,
       .full_volume = 1,
       .pre = 1,
       .post = 1,
       .mode = UPDT_MODE_RECOVERY_CHECK},
      {.name = "running: -p before -k",
       .network_install = 0,
       .disk = 0,
       .recovery = 0,
       .full_volume = 1,
       .pre = 1,
       .post = 1,
       .mode = UPDT_MODE_FULL_VOLUME_CHECK},
      {.name = "running: -k pre before post",
       .network_install = 0,
       .disk = 0,
       .recovery = 0,
       .full_volume = 0,
       .pre = 1,
       .post = 1,
       .mode = UPDT_MODE_HOOKS_PRE},
      {.name = "running: -k post",
       .network_install = 0,
       .disk = 0,
       .recovery = 0,
       .full_volume = 0,
       .pre = 0,
       .post = 1,
       .mode = UPDT_MODE_HOOKS_POST},
  };
  for (const Case& c : cases) {
    RunContext context;
    // A fresh default context for each row, so no flag carries over from the row before.
    UPDTRunContextInit(&context, 0);
    context.network_install = c.network_install;
    context.disk_check = c.disk;
    context.recovery_check = c.recovery;
    context.full_volume_check = c.full_volume;
    context.hooks_pre = c.pre;
    context.hooks_post = c.post;
    EXPECT_EQ(UPDTSelectMode(context), c.mode) << c.name;
  }
}

}  // namespace
