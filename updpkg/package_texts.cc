/*
 * Keeps one table of the keys the updater's compatibility check reads, each with plain English
 * wording and whether it must carry a "%s". DefaultStrings writes that table out as a key="value"
 * strings file. TextsProblems reads an existing strings file back key by key through the libtarn
 * key-value reader and reports each key the check could not use. TextLanguages finds which
 * languages a texts directory provides. Both writer and checker walk kTextKeys, so a key added
 * there is both written and checked.
 */
#include "updpkg/package_texts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "libtarn/file/dir_ptr.h"
#include "libtarn/file/keyvalue.h"
#include "updpkg/output.h"

namespace {

// The check reads each value into a buffer of this size.
constexpr int kValueBuffer = 512;

struct TextKey {
  const char* key;
  // placeholder true means the wording must contain "%s"; TextsProblems reports a value for such a
  // key that lacks one.
  bool placeholder;  // filled with one value in place of its "%s"
  const char* wording;
};

// The order here is the order of the lines DefaultStrings writes and of the problems TextsProblems
// reports.
constexpr TextKey kTextKeys[] = {
    {"not_enough_version", true, "This update needs %s or a later release installed first."},
    {"full_volume_desc", false,
     "A volume that holds iSCSI LUNs has less than 100 MB free. Free some space on it first."},
    {"ldap_with_pwx_desc", false,
     "Turn off the LDAP server before updating a high-availability cluster."},
    {"not_supported_pkg_for_pwx", true,
     "These packages cannot run in a high-availability cluster after the update: %s"},
    {"block_new_osprey_dr_desc", false, "Disaster recovery is running. Stop it before the update."},
    {"incompatible_desc", false,
     "These packages do not work with the new release and will be stopped:"},
    {"never_support_desc", false,
     "These packages are not supported by the new release and will be removed:"},
    {"update_to_quill3", false, "The document suite will be updated to version 3."},
    {"update_to_quill3_and_replace_cloud", false,
     "The document suite will be updated to version 3, and its cloud editor replaced."},
};

}  // namespace

std::string TextsFile(const std::string& language) { return "texts/" + language + "/strings"; }

std::string DefaultStrings() {
  std::string text;
  for (const TextKey& key : kTextKeys) {
    // Each key becomes one line, key="wording", with the wording inserted as it stands.
    text += std::string(key.key) + "=\"" + key.wording + "\"\n";
  }
  return text;
}

bool TextsProblems(const std::string& path, std::vector<std::string>* problems, std::string* why) {
  // Cleared first, so problems from an earlier call never remain, even when the file cannot be
  // read and false is returned.
  problems->clear();
  if (access(path.c_str(), R_OK) != 0) {
    *why = ErrnoText("cannot read " + path);
    return false;
  }
  for (const TextKey& key : kTextKeys) {
    char value[kValueBuffer];
    // A negative result is taken to mean the value did not fit the buffer, zero that the key is
    // absent, and a positive one that it was read. With kValueBuffer 512 the message reports 511,
    // leaving room for the terminator.
    const int found = TLIBCFileGetKeyValue(path.c_str(), key.key, value, sizeof value);
    if (found < 0) {
      problems->push_back(std::string(key.key) + ": longer than the " +
                          std::to_string(kValueBuffer - 1) + " characters the check reads");
    } else if (found == 0) {
      problems->push_back(std::string(key.key) + ": missing (the reason would be empty)");
    } else if (key.placeholder && std::string(value).find("%s") == std::string::npos) {
      problems->push_back(
          std::string(key.key) + ": no %s for the " +
          (std::string(key.key) == "not_enough_version" ? "release it needs" : "list of packages"));
    }
  }
  // True even when problems were found; false is kept for a file that cannot be read at all.
  return true;
}

std::vector<std::string> TextLanguages(const std::string& texts_dir) {
  std::vector<std::string> languages;
  DirPtr listing(opendir(texts_dir.c_str()));
  // A missing or unreadable texts directory yields an empty list, not an error.
  if (!listing) {
    return languages;
  }
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    struct stat st;
    // lstat on "<name>/strings" skips "." and "..". It also skips plain files in the directory,
    // and a strings file that is a symlink or not a regular file.
    if (name != "." && name != ".." &&
        lstat((texts_dir + "/" + name + "/strings").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      languages.push_back(name);
    }
  }
  // readdir order is unspecified, so the list is sorted to make the result stable.
  std::sort(languages.begin(), languages.end());
  return languages;
}
