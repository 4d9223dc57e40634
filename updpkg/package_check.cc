#include "updpkg/package_check.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "checks/upgrade_path.h"
#include "checks/version_info.h"

namespace {

struct Check {
  explicit Check(const char* check_name) : name(check_name) {}
  const char* name;
  bool run = false;
  int code = 0;
  std::string detail;
};

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Release(const char* productversion, int major, int minor, int build) {
  std::string version = productversion[0] != '\0'
                            ? std::string(productversion)
                            : std::to_string(major) + "." + std::to_string(minor);
  return version + "-" + std::to_string(build);
}

}  // namespace

int PackageCheck(const Output& output, const std::string& dir, const std::string& root,
                 bool network_install) {
  if (!IsDirectory(dir)) {
    return Fail(output, kExitBadInput, ErrnoText("not a package directory: " + dir));
  }
  if (!IsDirectory(root)) {
    return Fail(output, kExitBadInput, ErrnoText("not a root directory: " + root));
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
    package.detail = "unusable: " + dir + "/VERSION";
  }
  SysInfo sys{};
  installed.run = true;
  if (GetSysInfo(root.c_str(), &sys, &installed.code) == 0) {
    installed.code = 0;
    installed.detail =
        Release(sys.productversion, sys.major, sys.minor, sys.buildnumber) + " on " + sys.unique;
  } else {
    installed.detail = "unusable: " + root + "/etc.defaults/VERSION or tarninfo.conf";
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
  if (output.json) {
    JsonPtr object(json_object_new_object());
    JsonSet(object.get(), "command", std::string("check"));
    JsonSet(object.get(), "directory", dir);
    JsonSet(object.get(), "root", root);
    JsonSetBool(object.get(), "passed", passed);
    json_object* list = json_object_new_array();
    for (const Check* check : checks) {
      json_object* entry = json_object_new_object();
      JsonSet(entry, "check", std::string(check->name));
      JsonSetBool(entry, "run", check->run);
      if (check->run) {
        JsonSet(entry, "code", check->code);
        JsonSet(entry, "detail", check->detail);
      }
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
    std::printf("%s\n", passed ? "passed" : "refused");
  }
  return passed ? kExitYes : kExitNo;
}
