/*
 * Gathers what is known about a package directory into a Shown record and prints it as text or
 * JSON. PackageShow reads the VERSION record first, then lists the directory's entries with their
 * sizes and checksums. Next it compares the sizes VERSION lists with those measured from the
 * parts, and it verifies checksum.tarn. An unusable VERSION does not stop the report: its fields
 * are cleared, and every value that comes from VERSION is shown as absent. The exit status
 * combines the VERSION result with the checksum verification.
 */
#include "updpkg/package_show.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "checks/version_info.h"
#include "libtarn/file/dir_ptr.h"
#include "libtarn/file/fixed_paths.h"
#include "updpkg/extract_sizes.h"
#include "updpkg/file_cksum.h"
#include "updpkg/package_verify.h"
#include "updpkg/version_record.h"

namespace {

// Room the space check keeps beyond the unpacked system on the system
// partition, and the staging beyond all payloads on the volume, in KiB.
constexpr int64_t kReserveKiB = 10240;

// One directory entry: size starts as the lstat size, is replaced by the checksummed size for
// regular files and by the tree total for directories, and crc is set only for regular files.
struct ShownFile {
  std::string name;
  std::string kind;  // "file", "directory", "link" or "other"
  uint64_t size = 0;
  std::optional<uint32_t> crc;
};

// One size key from VERSION paired with its part; version_kib is set only when VERSION was usable,
// and computed_kib only when the parts could be measured.
struct ShownSize {
  std::string key;
  std::string part;
  std::optional<int64_t> version_kib;   // as "VERSION" gives it
  std::optional<int64_t> computed_kib;  // from the part
  bool present = false;                 // the package carries the part
};

// Everything the printers need; info is zeroed whenever version_code is non-zero, so its numbers
// are only meaningful when version_code is 0.
struct Shown {
  int version_code = 0;
  std::string version_problem;
  PatchInfo info{};
  std::vector<ShownFile> files;
  std::vector<ShownSize> sizes;
  std::string size_problem;
  VerifyReport checksum;
};

// Prefers productversion when its first character is not NUL, else major.minor; for example major
// 2, minor 1, build 7300 with an empty productversion gives "2.1-7300".
[[nodiscard]] std::string Release(const PatchInfo& info) {
  const std::string version = info.productversion[0] != '\0'
                                  ? std::string(info.productversion)
                                  : std::to_string(info.major) + "." + std::to_string(info.minor);
  return version + "-" + std::to_string(info.buildnumber);
}

[[nodiscard]] bool ListFiles(const std::string& dir, std::vector<ShownFile>* files,
                             std::string* why) {
  DirPtr listing(opendir(dir.c_str()));
  if (!listing) {
    *why = ErrnoText("cannot list " + dir);
    return false;
  }
  std::vector<ShownFile> found;
  // If any entry fails lstat or checksumming, the whole listing fails; files is assigned only
  // after the loop, so it is left untouched on failure.
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat rather than stat, so a symbolic link is reported as a link instead of as its target.
    if (lstat(path.c_str(), &st) != 0) {
      *why = ErrnoText("cannot read " + path);
      return false;
    }
    ShownFile file;
    file.name = name;
    file.size = static_cast<uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode)) {
      file.kind = "file";
      FileCksum sum;
      // why already holds FileCksumOf's reason, so it is prefixed rather than replaced.
      if (!FileCksumOf(path, st, &sum, why)) {
        *why = "cannot read " + *why;
        return false;
      }
      file.crc = sum.crc;
      file.size = sum.size;
    } else if (S_ISDIR(st.st_mode)) {
      file.kind = "directory";
      // For a directory the shown size is the byte total of its whole tree, not the directory
      // entry's own size.
      if (!PackageTreeBytes(path, &file.size, why)) {
        return false;
      }
    } else {
      file.kind = S_ISLNK(st.st_mode) ? "link" : "other";
    }
    found.push_back(file);
  }
  // readdir gives no particular order, so sorting by name keeps the output stable from run to run.
  std::sort(found.begin(), found.end(),
            [](const ShownFile& a, const ShownFile& b) { return a.name < b.name; });
  *files = std::move(found);
  return true;
}

// Each size with what "VERSION" says and what the parts give, as far as
// each is known.
void CompareSizes(const std::string& dir, const Shown& shown, std::vector<ShownSize>* sizes,
                  std::string* problem) {
  // listed, keys and parts are parallel arrays, and computed is indexed by the same i, so computed
  // must hold these four sizes in this order.
  const int64_t listed[] = {shown.info.extractsize, shown.info.packageextractsize,
                            shown.info.indexdbextractsize, shown.info.hdpackimgextractsize};
  std::vector<ExtractSize> computed;
  // A measuring failure does not fail the command: problem keeps the reason, and every row is left
  // without computed_kib and with present false.
  const bool measured = ComputeExtractSizes(dir, &computed, problem);
  const char* const keys[] = {"extractsize", "packageextractsize", "indexdbextractsize",
                              "tarnhdpackimgextractsize"};
  const char* const parts[] = {kSystemArchive, kPackagesPayload, kIndexDbPayload, kHdPackPayload};
  for (size_t i = 0; i < std::size(keys); ++i) {
    ShownSize size;
    size.key = keys[i];
    size.part = parts[i];
    // VERSION's numbers are used only when GetPatchInfo succeeded; otherwise version_kib stays
    // empty and the row shows "-" or null.
    if (shown.version_code == 0) {
      size.version_kib = listed[i];
    }
    if (measured) {
      size.computed_kib = computed[i].kib;
      size.present = computed[i].present;
    }
    sizes->push_back(size);
  }
}

// Returns null unless both values are known; for example, 5120 against 5120 gives "agrees", and
// 5120 against 5121 gives "differs".
[[nodiscard]] const char* Agreement(const ShownSize& size) {
  if (!size.version_kib || !size.computed_kib) {
    return nullptr;
  }
  return *size.version_kib == *size.computed_kib ? "agrees" : "differs";
}

// Writes an explicit JSON null for an absent value, so the key is always present.
void SetOptional(json_object* object, const char* key, const std::optional<int64_t>& value) {
  if (value) {
    JsonSet(object, key, *value);
  } else {
    JsonSetNull(object, key);
  }
}

// Every key is always written, and values that depend on an unusable VERSION become null instead
// of being left out, so the JSON keeps a fixed shape.
void PrintJson(const Output& output, const std::string& dir, const Shown& shown) {
  JsonPtr object = JsonResult(output);
  const bool usable = shown.version_code == 0;
  const PatchInfo& info = shown.info;
  JsonSet(object.get(), "directory", dir);
  JsonSet(object.get(), "version_code", shown.version_code);
  JsonSetText(object.get(), "version_problem", usable ? nullptr : &shown.version_problem);
  const std::string release = Release(info);
  const std::string model = info.unique;
  const std::string product = info.productversion;
  JsonSetText(object.get(), "release", usable ? &release : nullptr);
  JsonSetText(object.get(), "model", usable ? &model : nullptr);
  // Gates each VERSION number on usable, since info is all zeros when VERSION could not be read.
  auto number = [&](int64_t value) {
    return usable ? std::optional<int64_t>(value) : std::nullopt;
  };
  SetOptional(object.get(), "major", number(info.major));
  SetOptional(object.get(), "minor", number(info.minor));
  SetOptional(object.get(), "build", number(info.buildnumber));
  SetOptional(object.get(), "phase", number(info.buildphase));
  JsonSetText(object.get(), "product_version", usable ? &product : nullptr);
  json_object* files = json_object_new_array();
  for (const ShownFile& file : shown.files) {
    json_object* entry = json_object_new_object();
    JsonSet(entry, "name", file.name);
    JsonSet(entry, "kind", file.kind);
    JsonSet(entry, "size", static_cast<int64_t>(file.size));
    // The 32-bit CRC is widened to int64_t so that large values stay non-negative in JSON.
    SetOptional(entry, "crc",
                file.crc ? std::optional<int64_t>(*file.crc) : std::optional<int64_t>());
    json_object_array_add(files, entry);
  }
  json_object_object_add(object.get(), "files", files);
  json_object* sizes = json_object_new_array();
  for (const ShownSize& size : shown.sizes) {
    json_object* entry = json_object_new_object();
    JsonSet(entry, "key", size.key);
    JsonSet(entry, "part", size.part);
    SetOptional(entry, "version_kib", size.version_kib);
    SetOptional(entry, "computed_kib", size.computed_kib);
    // present is null when the sizes could not be measured, because false would wrongly claim that
    // the part is missing.
    if (size.computed_kib) {
      JsonSetBool(entry, "present", size.present);
    } else {
      JsonSetNull(entry, "present");
    }
    const char* agreement = Agreement(size);
    if (agreement == nullptr) {
      JsonSetNull(entry, "agreement");
    } else {
      JsonSet(entry, "agreement", std::string(agreement));
    }
    json_object_array_add(sizes, entry);
  }
  json_object_object_add(object.get(), "sizes", sizes);
  JsonSetText(object.get(), "size_problem",
              shown.size_problem.empty() ? nullptr : &shown.size_problem);
  json_object* needs = json_object_new_object();
  // For example, extractsize 200000 gives 210240, and packageextractsize 30000 gives a
  // volume_free_kib of 60000.
  SetOptional(needs, "system_partition_kib", number(info.extractsize + kReserveKiB));
  SetOptional(needs, "volume_free_kib", number(2 * info.packageextractsize));
  // The sum of all four sizes plus the same reserve; for example 200000 + 30000 + 4000 + 6000
  // gives 250240.
  SetOptional(needs, "staging_unpack_kib",
              number(info.extractsize + info.packageextractsize + info.indexdbextractsize +
                     info.hdpackimgextractsize + kReserveKiB));
  json_object_object_add(object.get(), "needs", needs);
  JsonSet(object.get(), "checksum", shown.checksum.summary);
  JsonSet(object.get(), "checksum_code", shown.checksum.code);
  JsonSetText(object.get(), "checksum_cause",
              shown.checksum.cause.empty() ? nullptr : &shown.checksum.cause);
  JsonSet(object.get(), "checksum_lines", static_cast<int64_t>(shown.checksum.lines.size()));
  JsonPrint(object);
}

void PrintText(const std::string& dir, const Shown& shown) {
  const PatchInfo& info = shown.info;
  std::printf("package %s\n", dir.c_str());
  if (shown.version_code == 0) {
    std::printf("  release  %s (major %d, minor %d, build %d, phase %d)\n", Release(info).c_str(),
                info.major, info.minor, info.buildnumber, info.buildphase);
    std::printf("  model    %s\n", info.unique);
    std::printf("  VERSION  usable (result 0)\n");
  } else {
    std::printf("  VERSION  unusable (result %d): %s\n", shown.version_code,
                shown.version_problem.c_str());
  }
  std::printf("files\n");
  for (const ShownFile& file : shown.files) {
    // A trailing slash marks directories, whose size is their tree total.
    const std::string name = file.kind == "directory" ? file.name + "/" : file.name;
    // Only regular files have a CRC; other entries show their kind in its place.
    if (file.crc) {
      std::printf("  %-24s %12llu  crc %u\n", name.c_str(),
                  static_cast<unsigned long long>(file.size), *file.crc);
    } else {
      std::printf("  %-24s %12llu  (%s)\n", name.c_str(),
                  static_cast<unsigned long long>(file.size), file.kind.c_str());
    }
  }
  std::printf("sizes in VERSION, KiB\n");
  for (const ShownSize& size : shown.sizes) {
    const std::string listed = size.version_kib ? std::to_string(*size.version_kib) : "-";
    std::string computed;
    // When measuring failed, every row repeats the same size_problem text.
    if (!size.computed_kib) {
      computed = "cannot tell: " + shown.size_problem;
    } else if (!size.present) {
      computed = "no " + size.part;
    } else {
      // packageextractsize is compared with the payload's own size ("holds"), while the others are
      // compared with what their part unpacks to.
      computed = size.part + " " + (size.key == "packageextractsize" ? "holds " : "unpacks to ") +
                 std::to_string(*size.computed_kib) + " KiB";
    }
    const char* agreement = Agreement(size);
    std::printf("  %-25s %10s  %s%s%s\n", size.key.c_str(), listed.c_str(), computed.c_str(),
                agreement != nullptr ? ": " : "", agreement != nullptr ? agreement : "");
  }
  // Left out for an unusable VERSION, since the zeroed info would print needs built only from the
  // reserve.
  if (shown.version_code == 0) {
    const int64_t all = info.extractsize + info.packageextractsize + info.indexdbextractsize +
                        info.hdpackimgextractsize;
    std::printf("what the checks need\n");
    std::printf("  system partition: %lld KiB (extractsize + %lld)\n",
                static_cast<long long>(info.extractsize + kReserveKiB),
                static_cast<long long>(kReserveKiB));
    std::printf(
        "  internal volume: more than %lld KiB free (2 x packageextractsize; checked for "
        "installed builds up to 7277)\n",
        static_cast<long long>(2 * info.packageextractsize));
    std::printf(
        "  staging: unpacks hda1.tgz with %lld KiB free on the volume (the sizes' sum + "
        "%lld), else stages it as it is\n",
        static_cast<long long>(all + kReserveKiB), static_cast<long long>(kReserveKiB));
  }
  // The cause is shown after a colon only when there is one.
  const std::string cause = shown.checksum.cause.empty() ? "" : ": " + shown.checksum.cause;
  std::printf("checksum.tarn: %s%s (%zu lines, code 0x%04X)\n", shown.checksum.summary.c_str(),
              cause.c_str(), shown.checksum.lines.size(), shown.checksum.code);
}

}  // namespace

int PackageShow(const Output& output, const std::string& dir) {
  std::string why;
  if (!IsDirectory(dir, "not a package directory", &why)) {
    return Fail(output, kExitBadInput, why);
  }
  Shown shown;
  // On success version_code is reset to 0, so later code can treat version_code == 0 alone as
  // meaning that VERSION is usable.
  if (GetPatchInfo(dir.c_str(), &shown.info, &shown.version_code) == 0) {
    shown.version_code = 0;
  } else {
    shown.version_problem = PackageRecordProblem(dir);
    // Clears anything GetPatchInfo may have partly filled, so no half-read value reaches the
    // output.
    shown.info = PatchInfo{};
  }
  // A listing failure is the only step after the directory check that stops the command before
  // anything is printed.
  if (!ListFiles(dir, &shown.files, &why)) {
    return Fail(output, kExitBadInput, why);
  }
  CompareSizes(dir, shown, &shown.sizes, &shown.size_problem);
  shown.checksum = VerifyPackage(dir);
  if (output.json) {
    PrintJson(output, dir, shown);
  } else {
    PrintText(dir, shown);
  }
  // A checksum input that cannot be read overrides everything else; otherwise kExitYes needs both
  // a usable VERSION and a passing checksum, and anything less gives kExitNo.
  if (shown.checksum.status == kExitBadInput) {
    return kExitBadInput;
  }
  return shown.version_code == 0 && shown.checksum.status == kExitYes ? kExitYes : kExitNo;
}
