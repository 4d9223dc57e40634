/*
 * Builds an update package in a staging directory beside the output path and renames it into place
 * only after every step has succeeded. PackageCreate first checks all input without touching the
 * output: the version fields against the widths and rules of the updater's VERSION reader, each
 * file part by its kind, the updater binary, the images' fit on the flash and any compatibility
 * texts. Only then does it copy the parts, write the texts, the system archive and VERSION, have
 * GetPatchInfo read VERSION back, and write checksum.tarn. The steps run in that order because
 * each one reads what the earlier ones wrote. Any failure returns a status through Fail, and
 * StagingDir's destructor removes the half-made directory.
 */
#include "updpkg/package_create.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "bootimage/mtd/plan.h"
#include "checks/version_info.h"
#include "libtarn/file/dir_ptr.h"
#include "libtarn/file/fixed_paths.h"
#include "updpkg/extract_sizes.h"
#include "updpkg/file_copy.h"
#include "updpkg/flash_fit.h"
#include "updpkg/host_tools.h"
#include "updpkg/package_checksum.h"
#include "updpkg/package_show.h"
#include "updpkg/package_texts.h"
#include "updpkg/system_archive.h"
#include "updpkg/updater_binary.h"
#include "updpkg/version_record.h"

namespace {

// A FIS entry records an image's length in 32 bits.
constexpr uint64_t kLargestImage = 0xFFFFFFFFull;

// How a part is checked and copied: images and xz files are copied with mode 0644, programs with
// mode 0755, and directories are copied recursively.
enum class PartKind { kImage, kProgram, kDirectory, kXz };

struct Part {
  const char* option;
  // Points into the caller's PackageParts (or at a local reference of PackageCreate), so a Part
  // must not outlive them; an empty string means the part was not given.
  const std::string* source;
  const char* name;  // in the package
  PartKind kind;
};

// The width the updater's reader allows for key.
[[nodiscard]] int Width(const char* key) {
  // A linear search by string comparison; a key missing from PackageVersionKeys falls through to
  // the fixed width below.
  for (const VersionKey& entry : PackageVersionKeys()) {
    if (std::string(entry.key) == key) {
      return entry.width;
    }
  }
  return 32;  // productversion, read into 33 bytes
}

[[nodiscard]] bool AllDigits(const std::string& text) {
  // Empty text is rejected, so "6." leaves minor empty and fails here. No sign or blank is
  // allowed, so strtol on the text later cannot see anything but digits.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A value that reads back as written: printable, without double quotes
// (the reader strips one pair) and without blanks at either end (it trims
// them), and short enough for the reader's buffer.
[[nodiscard]] bool CheckValue(const char* option, const char* key, const std::string& value,
                              bool may_be_empty, std::string* why) {
  // Checks run in order, and the first failure sets why: empty, then unprintable or edge blanks,
  // then length.
  const auto width = static_cast<size_t>(Width(key));
  bool printable = true;
  for (const char c : value) {
    // Tabs and other control characters already fail this test, so the edge check below only needs
    // to look for the space character.
    printable = printable && c >= 0x20 && c < 0x7F && c != '"';
  }
  // may_be_empty is false for every field CheckFields passes, so each version field must have a
  // value.
  if (value.empty() && !may_be_empty) {
    *why = std::string(option) + " needs a value";
  } else if (!printable || (!value.empty() && (value.front() == ' ' || value.back() == ' '))) {
    *why = std::string(option) + " [" + value +
           "]: the updater reads back only printable text without double quotes or blanks at "
           "either end";
  } else if (value.size() > width) {
    *why = std::string(option) + " [" + value + "]: the updater reads " + key + " of at most " +
           std::to_string(width) + " characters";
  } else {
    return true;
  }
  return false;
}

// The values written to VERSION that do not come straight from PackageParts.
struct Fields {
  std::string major;
  std::string minor;
  std::string product_version;
};

[[nodiscard]] bool CheckFields(const PackageParts& parts, Fields* fields, std::string* why) {
  // The split is at the first dot, so "6.2.1" gives minor "2.1", which the digit test rejects; "6"
  // has no dot, leaves both halves empty and fails the same test.
  const size_t dot = parts.version.find('.');
  Fields made;
  if (dot != std::string::npos) {
    made.major = parts.version.substr(0, dot);
    made.minor = parts.version.substr(dot + 1);
  }
  if (!AllDigits(made.major) || !AllDigits(made.minor)) {
    *why = "--version needs MAJOR.MINOR in digits, not [" + parts.version + "]";
    return false;
  }
  // Without --product-version the whole MAJOR.MINOR text is used, e.g. "6.2".
  made.product_version = parts.product_version.empty() ? parts.version : parts.product_version;
  // The fields are checked in VERSION's order, and the first refusal stops the chain, so why names
  // only that field.
  if (!CheckValue("--model", "unique", parts.model, false, why) ||
      !CheckValue("--version", "majorversion", made.major, false, why) ||
      !CheckValue("--version", "minorversion", made.minor, false, why) ||
      !CheckValue("--phase", "buildphase", parts.phase, false, why) ||
      !CheckValue("--build", "buildnumber", parts.build, false, why) ||
      !CheckValue("--product-version", "productversion", made.product_version, false, why)) {
    return false;
  }
  // Runs after CheckValue, so the value is already known to fit the buildnumber width. "0" and
  // "000" parse to 0 and are refused, while "007" parses to 7 and passes.
  if (!AllDigits(parts.build) || std::strtol(parts.build.c_str(), nullptr, 10) == 0) {
    *why = "--build [" + parts.build +
           "]: the updater refuses a build number that is not a "
           "number above 0";
    return false;
  }
  // Only major is tested against zero: "0.9" passes the digit test above but is refused here,
  // while "1.0" is taken.
  if (std::strtol(made.major.c_str(), nullptr, 10) == 0) {
    *why = "--version [" + parts.version + "]: the updater refuses a version below 1.0";
    return false;
  }
  *fields = made;
  return true;
}

// A part as the updater would take it: images of 1 byte to 4 GiB - 1
// (it cannot write an empty one), a program that is no empty file, a
// directory, an xz file.
[[nodiscard]] bool CheckPart(const Part& part, std::string* why) {
  const std::string& path = *part.source;
  struct stat st;
  // stat follows symbolic links, so a link to a suitable file or directory counts as that file or
  // directory.
  if (stat(path.c_str(), &st) != 0) {
    *why = ErrnoText(std::string(part.option) + ": cannot read " + path);
    return false;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  switch (part.kind) {
    case PartKind::kDirectory:
      if (!S_ISDIR(st.st_mode)) {
        *why = std::string(part.option) + ": " + path + " is no directory";
        return false;
      }
      return true;
    case PartKind::kXz:
      if (!S_ISREG(st.st_mode)) {
        *why = std::string(part.option) + ": " + path + " is no regular file";
        return false;
      }
      // A regular file still has to pass IsXzFile; that function sets why itself, which is why the
      // test expects a message without the option prefix.
      return IsXzFile(path, why);
    case PartKind::kImage:
    case PartKind::kProgram:
      break;
  }
  // Reached only by images and programs, so neither may be empty or anything but a regular file; a
  // program has no upper size limit.
  if (!S_ISREG(st.st_mode) || size == 0) {
    *why = std::string(part.option) + ": " + path + " is no file with data" +
           (part.kind == PartKind::kImage ? " (the updater cannot write an empty image)" : "");
    return false;
  }
  if (part.kind == PartKind::kImage && size > kLargestImage) {
    *why = std::string(part.option) + ": " + path + " is larger than a FIS entry can describe";
    return false;
  }
  return true;
}

[[nodiscard]] bool PutPart(const Part& part, const std::string& dir, std::string* why) {
  const std::string target = dir + "/" + part.name;
  switch (part.kind) {
    case PartKind::kImage:
    case PartKind::kXz:
      return CopyFileTo(*part.source, target, 0644, why);
    case PartKind::kProgram:
      return CopyFileTo(*part.source, target, 0755, why);
    case PartKind::kDirectory:
      // The staging directory is new, so the target does not exist and cp -R creates it as a copy
      // of the source rather than nesting the source inside it; "--" keeps a source path that
      // starts with '-' from being read as an option.
      return RunTool({"/bin/cp", "-R", "--", *part.source, target}, why);
  }
  return false;
}

// Writes text to the new file path (mode 0644).
[[nodiscard]] bool WriteNewFile(const std::string& path, const std::string& text,
                                std::string* why) {
  // "x" makes fopen fail if the file already exists instead of truncating it, and "e" is the glibc
  // flag that sets close-on-exec.
  FILE* file = std::fopen(path.c_str(), "wxe");
  if (file == nullptr) {
    *why = ErrnoText("cannot create " + path);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose is evaluated first, so the file is closed even when the write came up short. The chmod
  // sets the mode explicitly rather than leaving it to the umask.
  if (std::fclose(file) != 0 || !written || chmod(path.c_str(), 0644) != 0) {
    *why = ErrnoText("cannot write " + path);
    return false;
  }
  return true;
}

[[nodiscard]] bool WriteVersion(const std::string& dir, const PackageParts& parts,
                                const Fields& fields, const std::vector<ExtractSize>& sizes,
                                std::string* why) {
  // Each value sits between double quotes; CheckValue already rejected quotes and edge blanks, so
  // the reader's stripping gives back exactly these strings.
  std::string text = "unique=\"" + parts.model + "\"\nmajorversion=\"" + fields.major +
                     "\"\nminorversion=\"" + fields.minor + "\"\nbuildphase=\"" + parts.phase +
                     "\"\nbuildnumber=\"" + parts.build + "\"\nproductversion=\"" +
                     fields.product_version + "\"\n";
  for (const ExtractSize& size : sizes) {
    // The size keys follow the six fields in the order ComputeExtractSizes returns them, each as a
    // KiB count.
    text += std::string(size.key) + "=\"" + std::to_string(size.kib) + "\"\n";
  }
  return WriteNewFile(dir + "/VERSION", text, why);
}

[[nodiscard]] bool EmptyOrAbsent(const std::string& dir, std::string* why) {
  struct stat st;
  // lstat does not follow links, so a symbolic link at outdir, even one to an empty directory, is
  // refused below rather than replaced.
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return true;
    }
    *why = ErrnoText("cannot use " + dir);
    return false;
  }
  // A non-directory gets a null DirPtr and is refused with the same message as a directory that
  // cannot be opened.
  DirPtr listing(S_ISDIR(st.st_mode) ? opendir(dir.c_str()) : nullptr);
  if (!listing) {
    *why = dir + " exists and is no empty directory";
    return false;
  }
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      *why = dir + " exists and is not empty";
      return false;
    }
  }
  return true;
}

// The package's files get the modes create gives them, whatever the
// builder's umask.
class UmaskGuard {
 public:
  // Setting 022 makes new files 0644 and new directories 0755 (the directories create_directories
  // makes under texts, for example); the destructor restores the caller's mask.
  UmaskGuard() : saved_(umask(022)) {}
  ~UmaskGuard() { (void)umask(saved_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t saved_;
};

// The updater as the appliance runs it, unless it is a test build.
[[nodiscard]] bool CheckUpdater(const PackageParts& parts, std::string* why) {
  if (parts.test_build) {
    return true;
  }
  // Stays empty when DescribeUpdaterBinary cannot say what the file is; in that case its own why
  // is kept with the option prefixed.
  std::string kind;
  if (DescribeUpdaterBinary(parts.updater, &kind, why)) {
    return true;
  }
  if (!kind.empty()) {
    *why = "--updater: " + parts.updater + " is " + kind +
           "; the appliance runs a static 64-bit ARM (aarch64) executable (--test-build takes "
           "a build for tests)";
  } else {
    *why = "--updater: " + *why;
  }
  return false;
}

// The images against the model's flash, when its layout or size is given.
[[nodiscard]] int CheckFlashFit(const PackageParts& parts, std::string* why) {
  FlashFit flash;
  flash.layout = parts.flash_layout;
  flash.erase_block = parts.erase_block;
  // A layout image takes precedence: when one is given, flash_size is not parsed here at all.
  if (flash.layout.empty()) {
    if (parts.flash_size.empty()) {
      // Neither the layout nor the size was given, so there is nothing to check and the run
      // continues; PackageCreate warns about this after the move.
      return kExitYes;
    }
    // The flash must hold at least one erase block: with the default block of 0x10000 bytes, "1K"
    // is refused.
    if (!ParseByteSize(parts.flash_size, &flash.size) || flash.size < flash.erase_block) {
      *why = "--flash-size [" + parts.flash_size +
             "]: needs the flash's size in bytes (K and M allowed), at least one erase block";
      return kExitUsage;
    }
  }
  std::vector<PackageImage> images;
  // Only the four images that go to flash are counted; the rd.gz copy is not, and parts left empty
  // are skipped.
  for (const auto& [source, file] :
       {std::pair{&parts.redboot, kBootImage}, std::pair{&parts.zimage, "zImage"},
        std::pair{&parts.ramdisk, "rd.bin"}, std::pair{&parts.vendor, "vendor"}}) {
    struct stat st;
    // CheckPart has already stat'ed every given image, so a stat failure here would only drop that
    // image from the sum.
    if (!source->empty() && stat(source->c_str(), &st) == 0) {
      images.push_back({file, static_cast<uint64_t>(st.st_size)});
    }
  }
  const int status = ImagesFitFlash(flash, images, why);
  // A plain "does not fit" becomes an input error with context; every other status from
  // ImagesFitFlash passes through unchanged.
  if (status == kExitNo) {
    *why = "the images do not fit the model's flash: " + *why;
    return kExitBadInput;
  }
  return status;
}

// The compatibility texts given: a directory of <language>/strings, the
// default language among them, each file one the check reads whole.
[[nodiscard]] bool CheckTexts(const std::string& texts, std::vector<std::string>* languages,
                              std::string* why) {
  *languages = TextLanguages(texts);
  // The default language is required because the check falls back to it when the interface names
  // no language.
  if (std::find(languages->begin(), languages->end(), kDefaultLanguage) == languages->end()) {
    *why = "--texts: " + texts + " has no " + kDefaultLanguage +
           "/strings, the texts the check reads when the interface names no language";
    return false;
  }
  for (const std::string& language : *languages) {
    const std::string path = texts + "/" + language + "/strings";
    std::vector<std::string> problems;
    // A false result means the file could not be read; a true result with problems means it was
    // read but would not serve the check.
    if (!TextsProblems(path, &problems, why)) {
      *why = "--texts: " + *why;
      return false;
    }
    if (!problems.empty()) {
      *why = "--texts: " + path + ": " + problems.front() +
             (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : "");
      return false;
    }
  }
  return true;
}

// Puts the texts into dir/texts: the given languages, or the defaults.
[[nodiscard]] bool PutTexts(const std::string& texts, const std::vector<std::string>& languages,
                            const std::string& dir, std::string* why) {
  // Without --texts the languages list is ignored and only the default language is written, using
  // the built-in strings.
  const std::vector<std::string> wanted =
      texts.empty() ? std::vector<std::string>{kDefaultLanguage} : languages;
  for (const std::string& language : wanted) {
    const std::string language_dir = dir + "/texts/" + language;
    std::error_code error;
    // This also creates dir/texts on the first pass; the umask guard makes both directories 0755.
    std::filesystem::create_directories(language_dir, error);
    if (error) {
      *why = "cannot make " + language_dir + ": " + error.message();
      return false;
    }
    const std::string target = dir + "/" + TextsFile(language);
    if (texts.empty() ? !WriteNewFile(target, DefaultStrings(), why)
                      : !CopyFileTo(texts + "/" + language + "/strings", target, 0644, why)) {
      return false;
    }
  }
  return true;
}

// The directory the package is made in, beside its final place; removed
// again unless it was moved there.
class StagingDir {
 public:
  explicit StagingDir(const std::string& outdir) {
    // mkdtemp replaces the six X characters with a unique suffix. The directory is placed beside
    // outdir so the later rename stays on the same file system.
    std::string pattern = outdir + ".new-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      // path_ stays empty when mkdtemp fails, which PackageCreate treats as the signal to stop.
      path_ = pattern;
    }
  }
  // Runs on every early return of PackageCreate, so a refused package leaves no ".new-" directory
  // behind.
  ~StagingDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // Renames the directory to outdir (replacing an empty directory there).
  [[nodiscard]] bool MoveTo(const std::string& outdir) {
    // mkdtemp creates the directory with mode 0700, so it is opened to 0755 before it becomes the
    // package. rename replaces outdir only if that is an empty directory, matching what
    // EmptyOrAbsent allowed.
    if (chmod(path_.c_str(), 0755) != 0 || rename(path_.c_str(), outdir.c_str()) != 0) {
      return false;
    }
    // Clearing the path keeps the destructor from deleting the finished package.
    path_.clear();
    return true;
  }

 private:
  std::string path_;
};

}  // namespace

int PackageCreate(const Output& output, const std::string& outdir_given,
                  const PackageParts& parts) {
  std::string outdir = outdir_given;
  // Trailing slashes are stripped so the staging path is "out.new-XXXXXX" beside the package
  // rather than inside it: "out//" becomes "out", while "/" stays as it is.
  while (outdir.size() > 1 && outdir.back() == '/') {
    outdir.pop_back();
  }
  std::string why;
  Fields fields;
  if (!CheckFields(parts, &fields, &why)) {
    return Fail(output, kExitUsage, why);
  }
  // An eMMC model verifies the ramdisk its boot partition keeps, rd.gz,
  // against the package's line for it after the install.
  const std::string& boot_ramdisk = parts.boot_ramdisk.empty() ? parts.ramdisk : parts.boot_ramdisk;
  // When no --boot-ramdisk is given, the ramdisk appears twice, as rd.bin and as rd.gz, and errors
  // for the second copy still name --ramdisk.
  const Part files[] = {
      {"--redboot", &parts.redboot, kBootImage, PartKind::kImage},
      {"--zimage", &parts.zimage, "zImage", PartKind::kImage},
      {"--ramdisk", &parts.ramdisk, "rd.bin", PartKind::kImage},
      {parts.boot_ramdisk.empty() ? "--ramdisk" : "--boot-ramdisk", &boot_ramdisk, "rd.gz",
       PartKind::kImage},
      {"--vendor", &parts.vendor, "vendor", PartKind::kImage},
      {"--updater", &parts.updater, "updater", PartKind::kProgram},
      {"--packages", &parts.packages, kPackagesPayload, PartKind::kDirectory},
      {"--indexdb", &parts.indexdb, kIndexDbPayload, PartKind::kXz},
      {"--hdpack-image", &parts.hdpack_image, kHdPackPayload, PartKind::kXz},
  };
  // Every check comes before anything is created, so a refused run leaves outdir as it found it.
  for (const Part& part : files) {
    if (!part.source->empty() && !CheckPart(part, &why)) {
      return Fail(output, kExitBadInput, why);
    }
  }
  if (!CheckUpdater(parts, &why)) {
    return Fail(output, kExitBadInput, why);
  }
  if (int status = CheckFlashFit(parts, &why); status != kExitYes) {
    return Fail(output, status, why);
  }
  std::vector<std::string> languages;
  if (!parts.texts.empty() && !CheckTexts(parts.texts, &languages, &why)) {
    return Fail(output, kExitBadInput, why);
  }
  time_t archive_time = 0;
  // A failure to get the archive time counts as a usage error (status 2), not a bad part.
  if (!ArchiveTime(&archive_time, &why)) {
    return Fail(output, kExitUsage, why);
  }
  // Checked after all the input checks, so a bad part is reported even when outdir is also
  // occupied.
  if (!EmptyOrAbsent(outdir, &why)) {
    return Fail(output, kExitBadInput, why);
  }
  // Declared before staging, so the staging directory is removed before the caller's umask comes
  // back.
  const UmaskGuard umask_guard;
  StagingDir staging(outdir);
  if (staging.path().empty()) {
    return Fail(output, kExitBadInput, ErrnoText("cannot make a directory beside " + outdir));
  }
  const std::string& dir = staging.path();
  for (const Part& part : files) {
    if (!part.source->empty() && !PutPart(part, dir, &why)) {
      return Fail(output, kExitBadInput, why);
    }
  }
  if (!PutTexts(parts.texts, languages, dir, &why)) {
    return Fail(output, kExitBadInput, why);
  }
  if (!MakeSystemArchive(parts.system, dir + "/" + kSystemArchive, archive_time, &why)) {
    return Fail(output, kExitBadInput, "--system: " + why);
  }
  std::vector<ExtractSize> sizes;
  // The sizes are measured from the staged copies, so VERSION can only be written after every part
  // and the system archive are in place.
  if (!ComputeExtractSizes(dir, &sizes, &why) || !WriteVersion(dir, parts, fields, sizes, &why)) {
    return Fail(output, kExitBadInput, why);
  }
  // The updater's own reader has the last word on the record.
  PatchInfo info{};
  int code = 0;
  // The updater's reader runs over the staged VERSION; any nonzero return refuses the package, and
  // its code appears in the message.
  if (GetPatchInfo(dir.c_str(), &info, &code) != 0) {
    return Fail(output, kExitBadInput,
                "the updater refuses the VERSION made (result " + std::to_string(code) +
                    "): " + PackageRecordProblem(dir));
  }
  std::vector<std::string> names;
  ChecksumOptions checksum;
  checksum.random = parts.random;
  ChecksumWritten written;
  // The list of files is taken only now, so checksum.tarn covers VERSION and the texts as well.
  if (!PackageRegularFiles(dir, &names, &why)) {
    return Fail(output, kExitBadInput, why);
  }
  if (int status = WriteChecksumFile(dir, names, checksum, &written, &why); status != kExitYes) {
    return Fail(output, status, why);
  }
  // The last step that can fail; once the rename succeeds the package is whole at outdir, and only
  // warnings and the display follow.
  if (!staging.MoveTo(outdir)) {
    return Fail(output, kExitBadInput, ErrnoText("cannot put the package at " + outdir));
  }
  if (parts.boot_ramdisk.empty()) {
    Warn(
        "no --boot-ramdisk: rd.gz is the new ramdisk; an eMMC model refuses the update (21) "
        "unless its boot partition keeps that ramdisk as rd.gz");
  }
  if (parts.flash_layout.empty() && parts.flash_size.empty()) {
    Warn("no --flash or --flash-size: the images were not held against the model's flash");
  }
  return PackageShow(output, outdir);
}
