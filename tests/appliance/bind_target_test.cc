/*
 * Checks bind_target::Make against each kind of thing that can already stand at a target path:
 * nothing, a character device, a regular file, a link to a file, a dangling link and a directory.
 * Each case lays its object, calls Make, then compares the returned flag and what lstat finds at
 * the path with the case's expectation. The last two checks confirm that replacing a link leaves
 * the file it pointed to, or its missing target, as it was.
 */
#include "tests/appliance/bind_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/appliance/temp_dir.h"

namespace {

// What stands at path, as "kind major:minor" for a node and "file <content>"
// for a regular file.
std::string Describe(const std::string& path) {
  // Uses lstat, so a link is reported as "link" and never as what it points to.
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    return "missing";
  }
  if (S_ISCHR(status.st_mode)) {
    return "char " + std::to_string(major(status.st_rdev)) + ":" +
           std::to_string(minor(status.st_rdev));
  }
  if (S_ISREG(status.st_mode)) {
    return "file <" + read_file(path) + ">";
  }
  if (S_ISLNK(status.st_mode)) {
    return "link";
  }
  return S_ISDIR(status.st_mode) ? "directory" : "other";
}

// Closes the file even when fputs failed, and reports success only if the open, the write and the
// close all worked.
bool Put(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "we");
  bool ok = file != nullptr && std::fputs(text.c_str(), file) >= 0;
  return file != nullptr && std::fclose(file) == 0 && ok;
}

TEST(BindTarget, LeavesWhatIsThereUnopenedAndMakesAFileOnlyWhereNoneIs) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(Put(dir.file("other"), "kept"));
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> lay;  // what stands at the target before
    bool made;
    std::string after;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) { return true; }, true, "file <>"},
      // Any write to the device fails: the target must not be opened.
      {"the device node that is always full",
       [](const std::string& path) {
         // The case's lay step must succeed, so the test needs the right to make character device
         // nodes.
         return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
       },
       true, "char 1:7"},
      {"program", [](const std::string& path) { return Put(path, "#!/bin/sh\n"); }, true,
       "file <#!/bin/sh\n>"},
      {"link to a file",
       [&](const std::string& path) {
         return symlink(dir.file("other").c_str(), path.c_str()) == 0;
       },
       true, "file <>"},
      {"dangling link",
       [&](const std::string& path) {
         return symlink(dir.file("nowhere").c_str(), path.c_str()) == 0;
       },
       true, "file <>"},
      {"directory", [](const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }, false,
       "directory"},
  };
  for (const Case& c : cases) {
    std::string target = dir.file(std::string("target ") + c.name);
    // Every case uses its own target name in the same directory, so the cases cannot disturb each
    // other.
    ASSERT_TRUE(c.lay(target)) << c.name;
    EXPECT_EQ(bind_target::Make(target), c.made) << c.name;
    EXPECT_EQ(Describe(target), c.after) << c.name;
  }
  EXPECT_EQ(Describe(dir.file("other")), "file <kept>") << "a link's target is left alone";
  EXPECT_EQ(Describe(dir.file("nowhere")), "missing") << "a dangling link's target is not created";
}

}  // namespace
