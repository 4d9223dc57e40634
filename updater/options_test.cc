#include "updater/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "updater/dispatch.h"

namespace {

std::string describe(const RunContext& c) {
  std::ostringstream text;
  text << "volume=" << c.volume_path << " language=" << c.language << " program=" << c.program_path
       << " recovery_root=" << c.recovery_root << " work_dir=" << c.work_dir
       << " network_install=" << c.network_install << " emmc=" << c.emmc
       << " group=" << c.group_update << " decompress=" << c.decompress
       << " small=" << c.small_update << " recovery_patch=" << c.recovery_patch
       << " letter_s=" << c.final_letter_s << " disk_check=" << c.disk_check
       << " recovery_check=" << c.recovery_check << " full_volume=" << c.full_volume_check
       << " hooks_pre=" << c.hooks_pre << " hooks_post=" << c.hooks_post;
  return text.str();
}

UpdtParseResult parse(std::vector<std::string> args, int emmc, RunContext* context) {
  args.insert(args.begin(), "/volume1/upd@te/updater");
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  UPDTRunContextInit(context, emmc);
  return UPDTParseOptions(context, static_cast<int>(args.size()), argv.data());
}

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  int emmc;
  void (*expect)(RunContext*);  // applied to the defaults
};

const std::string k40(40, 'v');

const ParseCase kParseCases[] = {
    {"defaults", {}, 0, [](RunContext*) {}},
    {"eMMC flag kept", {}, 1, [](RunContext* c) { c->emmc = 1; }},
    {"-g then -v on eMMC",
     {"-g", "-v", "/volume2"},
     1,
     [](RunContext* c) {
       c->emmc = c->group_update = 1;
       std::strcpy(c->volume_path, "/volume2");
     }},
    {"-v then -g on eMMC",
     {"-v", "/volume2", "-g"},
     1,
     [](RunContext* c) {
       c->emmc = c->group_update = 1;
       std::strcpy(c->volume_path, "/tmp");
     }},
    {"-v then -g without eMMC",
     {"-v", "/volume2", "-g"},
     0,
     [](RunContext* c) {
       c->group_update = 1;
       std::strcpy(c->volume_path, "/volume2");
     }},
    {"-g alone without eMMC", {"-g"}, 0, [](RunContext* c) { c->group_update = 1; }},
    {"-l empty keeps enu", {"-l", ""}, 0, [](RunContext*) {}},
    {"-l of ten letters keeps seven",
     {"-l", "abcdefghij"},
     0,
     [](RunContext* c) { std::strcpy(c->language, "abcdefg"); }},
    {"-v of 40 characters keeps 31",
     {"-v", k40},
     0,
     [](RunContext* c) { std::strcpy(c->volume_path, k40.substr(0, 31).c_str()); }},
    {"flags -x -s -i",
     {"-x", "-s", "-i"},
     0,
     [](RunContext* c) { c->decompress = c->final_letter_s = c->recovery_patch = 1; }},
    {"-r small update",
     {"-r", "/volume3"},
     0,
     [](RunContext* c) {
       c->small_update = 1;
       std::strcpy(c->volume_path, "/volume3");
     }},
    {"-d keeps its directory as volume",
     {"-d", "/volume1/upd@te"},
     0,
     [](RunContext* c) {
       c->disk_check = 1;
       std::strcpy(c->volume_path, "/volume1/upd@te");
     }},
    {"-a root cut to 31",
     {"-a", k40},
     0,
     [](RunContext* c) {
       c->recovery_check = 1;
       std::strcpy(c->recovery_root, k40.substr(0, 31).c_str());
     }},
    {"-p stores the program path",
     {"-p"},
     0,
     [](RunContext* c) {
       c->full_volume_check = 1;
       std::strcpy(c->program_path, "/volume1/upd@te/updater");
     }},
    {"-k pre", {"-k", "pre"}, 0, [](RunContext* c) { c->hooks_pre = 1; }},
    {"-k post", {"-k", "post"}, 0, [](RunContext* c) { c->hooks_post = 1; }},
    {"last volume wins",
     {"-v", "/volume2", "-r", "/volume3", "-d", "/volume4"},
     0,
     [](RunContext* c) {
       c->small_update = c->disk_check = 1;
       std::strcpy(c->volume_path, "/volume4");
     }},
    {"joined option arguments",
     {"-v/volume5", "-lger"},
     0,
     [](RunContext* c) {
       std::strcpy(c->volume_path, "/volume5");
       std::strcpy(c->language, "ger");
     }},
    {"a word ends the options",
     {"-x", "stray", "-s", "-v", "/volume2", "-z"},
     0,
     [](RunContext* c) { c->decompress = 1; }},
    {"-- ends the options",
     {"-x", "--", "-s", "-d", "/volume2"},
     0,
     [](RunContext* c) { c->decompress = 1; }},
    {"a lone - is a word", {"-", "-x"}, 0, [](RunContext*) {}},
    {"an argument that looks like an option",
     {"-v", "-g", "-l", "-x"},
     1,
     [](RunContext* c) {
       c->emmc = 1;
       std::strcpy(c->volume_path, "-g");
       std::strcpy(c->language, "-x");
     }},
    {"-- as an argument",
     {"-r", "--", "-s"},
     0,
     [](RunContext* c) {
       c->small_update = c->final_letter_s = 1;
       std::strcpy(c->volume_path, "--");
     }},
};

TEST(ParseOptions, FillsTheRunContext) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    RunContext parsed;
    ASSERT_EQ(parse(c.args, c.emmc, &parsed), UPDT_PARSE_RUN);
    RunContext expected;
    UPDTRunContextInit(&expected, 0);
    c.expect(&expected);
    EXPECT_EQ(describe(parsed), describe(expected));
  }
}

TEST(ParseOptions, HelpStopsParsing) {
  RunContext parsed;
  EXPECT_EQ(parse({"-h", "-f", "x"}, 0, &parsed), UPDT_PARSE_HELP);
  EXPECT_EQ(parse({"-x", "-h", "-v", "/volume2"}, 0, &parsed), UPDT_PARSE_HELP);
  EXPECT_STREQ(parsed.volume_path, "/volume1");
}

TEST(SelectMode, FollowsTheEnvironmentAndTheOrderOfTheTable) {
  struct Case {
    const char* name;
    int network_install, disk, recovery, full_volume, pre, post;
    UpdtMode mode;
  } cases[] = {
      {"install: nothing", 1, 0, 0, 0, 0, 0, UPDT_MODE_NORMAL_RUN},
      {"install: -d before -a", 1, 1, 1, 0, 0, 0, UPDT_MODE_DISK_CHECK},
      {"install: -a", 1, 0, 1, 1, 1, 0, UPDT_MODE_RECOVERY_CHECK},
      {"install: -p ignored", 1, 0, 0, 1, 0, 0, UPDT_MODE_NORMAL_RUN},
      {"install: -k pre ignored", 1, 0, 0, 0, 1, 0, UPDT_MODE_NORMAL_RUN},
      {"install: -k post ignored", 1, 0, 0, 0, 0, 1, UPDT_MODE_NORMAL_RUN},
      {"running: nothing", 0, 0, 0, 0, 0, 0, UPDT_MODE_NORMAL_RUN},
      {"running: -d refused", 0, 1, 1, 1, 1, 1, UPDT_MODE_DISK_CHECK_REFUSED},
      {"running: -a before -p", 0, 0, 1, 1, 1, 1, UPDT_MODE_RECOVERY_CHECK},
      {"running: -p before -k", 0, 0, 0, 1, 1, 1, UPDT_MODE_FULL_VOLUME_CHECK},
      {"running: -k pre before post", 0, 0, 0, 0, 1, 1, UPDT_MODE_HOOKS_PRE},
      {"running: -k post", 0, 0, 0, 0, 0, 1, UPDT_MODE_HOOKS_POST},
  };
  for (const Case& c : cases) {
    RunContext context;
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
