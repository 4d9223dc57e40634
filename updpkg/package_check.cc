/*
 * Runs the update's checks of a package directory against an installed root without writing
 * anything, using the updater's own record readers and decision functions. Each result is kept as
 * a Check. The version records come first, and the upgrade path and model are judged only when
 * both records load. The boot-image, eMMC and text checks always run, on the package alone.
 * PackageCheck then prints every Check as text or JSON and maps them to an exit status, an
 * unusable installed record counting as bad input.
 */
#include "updpkg/package_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <vector>

#include "bootimage/common/checksum.h"
#include "bootimage/emmc/boot_patch.h"
#include "checks/upgrade_path.h"
#include "checks/version_info.h"
#include "libtarn/file/fixed_paths.h"
#include "run/result_codes.h"
#include "updpkg/package_texts.h"
#include "updpkg/package_verify.h"
#include "updpkg/version_record.h"

namespace {

// The updater's results for what the package checks below find.
constexpr int kImageRefused = ExitValue(UpdtResult::kFlashStageInitFailed);
constexpr int kEmmcInstallRefused = ExitValue(UpdtResult::kFlashStageInstallFailed);
constexpr int kTextsRefused = ExitValue(UpdtResult::kCheckLookAtReason);

// run stays false for a check skipped because a record failed. Such a check fails the overall
// verdict and shows a null code and detail in JSON.
struct Check {
  explicit Check(const char* check_name) : name(check_name) {}
  const char* name;
  bool run = false;
  int code = 0;
  std::string detail;
};

// An empty product version falls back to MAJOR.MINOR. For example, ("", 3, 2, 117) gives
// "3.2-117", and ("4.0 beta", 4, 0, 9) gives "4.0 beta-9".
[[nodiscard]] std::string Release(const char* productversion, int major, int minor, int build) {
  std::string version = productversion[0] != '\0'
                            ? std::string(productversion)
                            : std::to_string(major) + "." + std::to_string(minor);
  return version + "-" + std::to_string(build);
}

// What the boot-file and flash steps of every model would refuse: an image
// that no line covers or that does not match its line (19, before anything
// is written).
void CheckBootImages(const std::string& dir, Check* check) {
  check->run = true;
  // The report gives per-line results and the files no line covers. The boot images among the
  // files the updater reads are collected to be matched against the lines.
  const VerifyReport report = VerifyPackage(dir);
  std::vector<std::string> images;
  for (const std::string& file : UpdaterReadFiles(dir)) {
    if (IsBootImage(file)) {
      images.push_back(file);
    }
  }
  // An uncovered boot image refuses the package before any line is looked at.
  for (const VerifyReport::Uncovered& file : report.uncovered) {
    if (file.image) {
      check->code = kImageRefused;
      check->detail = file.file + ": no line of checksum.tarn lists it";
      return;
    }
  }
  for (const VerifiedLine& line : report.lines) {
    // Only failing lines whose entry is one of the boot images count; a failing line for another
    // file does not refuse here.
    if (line.code != 0 && std::find(images.begin(), images.end(), line.entry) != images.end()) {
      check->code = kImageRefused;
      check->detail = line.entry + ": " + line.problem;
      return;
    }
  }
  // With no checksum file, a package without images passes as "no image", while one with images is
  // refused.
  if (report.code == CKSUM_ERR_OPEN) {
    check->code = images.empty() ? 0 : kImageRefused;
    check->detail = images.empty() ? "no image" : "no checksum.tarn";
    return;
  }
  std::string names;
  for (const std::string& image : images) {
    names += (names.empty() ? "" : ", ") + image;
  }
  // Reached when the loops above found nothing; the detail names the images, and code keeps its 0.
  check->detail = images.empty() ? "no image" : names + ": each matches its line";
}

// Whether "grep -i NAME" matches line, for the names of the boot table:
// letters, digits and dots, a dot matching any one character.
[[nodiscard]] bool GrepMatches(std::string_view line, std::string_view name) {
  // A dot in the name matches any character except a line feed; every other character compares
  // case-insensitively. For example, "rd.gz" matches "RD_GZ" and "rdXgz".
  auto same = [](char want, char got) {
    return want == '.' ? got != '\n'
                       : std::tolower(static_cast<unsigned char>(want)) ==
                             std::tolower(static_cast<unsigned char>(got));
  };
  // Tries every start position where the whole name still fits. An empty name matches any line,
  // since at 0 it compares nothing.
  for (size_t at = 0; at + name.size() <= line.size(); ++at) {
    if (std::equal(name.begin(), name.end(), line.begin() + static_cast<long>(at), same)) {
      return true;
    }
  }
  return false;
}

// What the eMMC boot-file steps would refuse: a required file missing (19),
// a boot file whose name on the boot partition no line of checksum.tarn
// matches, as "grep -i NAME" matches (16).
void CheckEmmcSteps(const std::string& dir, Check* check) {
  check->run = true;
  std::vector<std::string> lines;
  // "re" opens with close-on-exec. If the file cannot be opened, lines stays empty, and the first
  // present boot file then fails the match below.
  if (FILE* file = std::fopen((dir + "/" + kChecksumFile).c_str(), "re")) {
    char buffer[4096];
    // Lines longer than the buffer are split into several entries, each matched on its own.
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
      lines.emplace_back(buffer);
    }
    std::fclose(file);
  }
  std::string found;
  // Entries are checked in table order, and the first problem ends the check. An absent file that
  // is not required is skipped.
  for (const PatchInfoEntry& entry : kBootPatchTable) {
    struct stat st;
    if (stat((dir + "/" + entry.file).c_str(), &st) != 0) {
      if (entry.required == 1) {
        check->code = kImageRefused;
        check->detail =
            std::string("no ") + entry.file + " (the boot partition's " + entry.part + ")";
        return;
      }
      continue;
    }
    auto match = std::find_if(lines.begin(), lines.end(), [&entry](const std::string& line) {
      return GrepMatches(line, entry.part);
    });
    if (match == lines.end()) {
      check->code = kEmmcInstallRefused;
      check->detail =
          std::string("no line of checksum.tarn names ") + entry.part + " (for " + entry.file + ")";
      return;
    }
    // The detail names the path of the matching line when CksumLinePath can extract it, and "(no
    // path)" otherwise.
    std::string_view path;
    found += (found.empty() ? "" : ", ") + std::string(entry.part) + " by the line of " +
             (CksumLinePath(*match, &path) ? std::string(path) : std::string("(no path)"));
  }
  check->detail = found;
}

// What the compatibility check (-p) would make of the package's texts: 62
// without the default language's file; a key it lacks or cannot read
// whole would leave its reason empty, which counts as refused here.
void CheckTexts(const std::string& dir, Check* check) {
  check->run = true;
  const std::vector<std::string> languages = TextLanguages(dir + "/texts");
  // Without the default language's strings, no other language is examined.
  if (std::find(languages.begin(), languages.end(), kDefaultLanguage) == languages.end()) {
    check->code = kTextsRefused;
    check->detail = "no " + TextsFile(kDefaultLanguage) + ": the check cannot judge the package";
    return;
  }
  std::string all;
  for (const std::string& language : languages) {
    std::vector<std::string> problems;
    std::string why;
    // A file that cannot be read adds its why as one more problem, so it refuses like a missing
    // key.
    if (!TextsProblems(dir + "/" + TextsFile(language), &problems, &why)) {
      problems.push_back(why);
    }
    // Every problem of every language is appended to detail, separated by semicolons, instead of
    // stopping at the first.
    for (const std::string& problem : problems) {
      check->code = kTextsRefused;
      check->detail += (check->detail.empty() ? "" : "; ") + TextsFile(language) + ": " + problem;
    }
    all += (all.empty() ? "" : ", ") + language;
  }
  // Only when no language had a problem is the detail replaced by the list of languages checked.
  if (check->code == 0) {
    check->detail = "every key for " + all;
  }
}

}  // namespace

int PackageCheck(const Output& output, const std::string& dir, const std::string& root,
                 bool network_install) {
  std::string why;
  // Both directories are tested before anything is read, so a wrong path gives bad input and no
  // check output.
  if (!IsDirectory(dir, "not a package directory", &why) ||
      !IsDirectory(root, "not a root directory", &why)) {
    return Fail(output, kExitBadInput, why);
  }
  // In the order the update run makes them.
  Check package("package version record");
  Check installed("installed version record");
  Check path("upgrade path");
  Check model("model");

  PatchInfo patch{};
  package.run = true;
  // The reader's code written to package.code is kept when it fails and reset to 0 when it
  // succeeds.
  if (GetPatchInfo(dir.c_str(), &patch, &package.code) == 0) {
    package.code = 0;
    package.detail = Release(patch.productversion, patch.major, patch.minor, patch.buildnumber) +
                     " for " + patch.unique;
  } else {
    package.detail = "unusable: " + PackageRecordProblem(dir);
  }
  SysInfo sys{};
  installed.run = true;
  if (GetSysInfo(root.c_str(), &sys, &installed.code) == 0) {
    installed.code = 0;
    installed.detail =
        Release(sys.productversion, sys.major, sys.minor, sys.buildnumber) + " on " + sys.unique;
  } else {
    installed.detail = "unusable: " + SystemRecordProblem(root);
  }
  // The upgrade path and model need both records; otherwise they stay not run.
  if (package.code == 0 && installed.code == 0) {
    path.run = true;
    std::string note;
    // A zero return means the path is allowed, and the code is then reset to 0 whatever was
    // written to it.
    if (UpgradePathDecide(&sys, &patch, network_install ? 1 : 0, 0, &path.code, &note) == 0) {
      path.code = 0;
    }
    path.detail = note;
    // Codes 10 and 13 get a detail of their own instead of the decider's note.
    if (path.code == 10) {
      path.detail = "build " + std::to_string(patch.buildnumber) +
                    " is not newer than the installed " + std::to_string(sys.buildnumber);
    } else if (path.code == 13) {
      path.detail = "a major version below 2";
    }
    model.run = true;
    // The return value is used directly as the check's result code; 0 is reported as the same
    // model.
    model.code = CheckUnique(&sys, &patch);
    model.detail = model.code == 0 ? std::string("same model")
                                   : std::string("package for [") + patch.unique +
                                         "], installed [" + sys.unique + "]";
  }

  Check images("boot images");
  Check emmc("eMMC boot files");
  Check texts("compatibility texts");
  // These three need only the package directory, so they run even when a record failed.
  CheckBootImages(dir, &images);
  CheckEmmcSteps(dir, &emmc);
  CheckTexts(dir, &texts);

  const Check* checks[] = {&package, &installed, &path, &model, &images, &emmc, &texts};
  bool passed = true;
  for (const Check* check : checks) {
    // A check that did not run counts as not passed, so a failed record also fails the verdict.
    passed = passed && check->run && check->code == 0;
  }
  // An installed record below ROOT that cannot be used is a wrong ROOT, not
  // a package the updater would refuse.
  const int status = installed.code != 0 ? kExitBadInput : passed ? kExitYes : kExitNo;
  // Follows the same three cases as the status: not judged with kExitBadInput, passed with
  // kExitYes, refused with kExitNo.
  const std::string verdict = installed.code != 0 ? "not judged" : passed ? "passed" : "refused";
  if (output.json) {
    JsonPtr object = JsonResult(output);
    JsonSet(object.get(), "directory", dir);
    JsonSet(object.get(), "root", root);
    JsonSetBool(object.get(), "network_install", network_install);
    JsonSetBool(object.get(), "passed", passed);
    JsonSet(object.get(), "verdict", verdict);
    json_object* list = json_object_new_array();
    for (const Check* check : checks) {
      json_object* entry = json_object_new_object();
      JsonSet(entry, "check", std::string(check->name));
      JsonSetBool(entry, "run", check->run);
      // A check that did not run gets a null code and detail, which keeps it apart from one that
      // ran and passed with code 0.
      if (check->run) {
        JsonSet(entry, "code", check->code);
      } else {
        JsonSetNull(entry, "code");
      }
      JsonSetText(entry, "detail", check->run ? &check->detail : nullptr);
      json_object_array_add(list, entry);
    }
    json_object_object_add(object.get(), "checks", list);
    JsonPrint(object);
  } else {
    for (const Check* check : checks) {
      if (check->run) {
        // One line per check in the fixed order of checks, then the verdict as the last line.
        std::printf("%s: result %d: %s\n", check->name, check->code, check->detail.c_str());
      } else {
        std::printf("%s: not run\n", check->name);
      }
    }
    std::printf("%s\n", verdict.c_str());
  }
  return status;
}
