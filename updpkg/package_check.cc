#include "updpkg/package_check.h"

#include <cstdio>
#include <vector>

#include "checks/upgrade_path.h"
#include "checks/version_info.h"
#include "updpkg/version_record.h"

namespace {

struct Check {
  explicit Check(const char* check_name) : name(check_name) {}
  const char* name;
  bool run = false;
  int code = 0;
  std::string detail;
};

std::string Release(const char* productversion, int major, int minor, int build) {
  std::string version = productversion[0] != '\0'
                            ? std::string(productversion)
                            : std::to_string(major) + "." + std::to_string(minor);
  return version + "-" + std::to_string(build);
}

}  // namespace

int PackageCheck(const Output& output, const std::string& dir, const std::string& root,
                 bool network_install) {
  std::string why;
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
  if (package.code == 0 && installed.code == 0) {
    path.run = true;
    std::string note;
    if (UpgradePathDecide(&sys, &patch, network_install ? 1 : 0, 0, &path.code, &note) == 0) {
      path.code = 0;
    }
    path.detail = note;
    if (path.code == 10) {
      path.detail = "build " + std::to_string(patch.buildnumber) +
                    " is not newer than the installed " + std::to_string(sys.buildnumber);
    } else if (path.code == 13) {
      path.detail = "a major version below 2";
    }
    model.run = true;
    model.code = CheckUnique(&sys, &patch);
    model.detail = model.code == 0 ? std::string("same model")
                                   : std::string("package for [") + patch.unique +
                                         "], installed [" + sys.unique + "]";
  }

  const Check* checks[] = {&package, &installed, &path, &model};
  bool passed = true;
  for (const Check* check : checks) {
    passed = passed && check->run && check->code == 0;
  }
  // An installed record below ROOT that cannot be used is a wrong ROOT, not
  // a package the updater would refuse.
  const int status = installed.code != 0 ? kExitBadInput : passed ? kExitYes : kExitNo;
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
        std::printf("%s: result %d: %s\n", check->name, check->code, check->detail.c_str());
      } else {
        std::printf("%s: not run\n", check->name);
      }
    }
    std::printf("%s\n", verdict.c_str());
  }
  return status;
}
