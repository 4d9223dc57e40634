/*
 * Compares each medium of the simulated appliance with a copy of the update package taken before
 * the run. copy_package reads the package's regular files and decompresses hda1.tgz. media_verdict
 * then collects rows from the flash partitions (when the flash is tracked), the eMMC boot
 * partition, the recovery patch on the system partition and the staging volume, in that order, and
 * print_verdict renders them as a table. Checksum files are checked by rebuilding each line they
 * list from the file it names.
 */
#include "tests/appliance/media_verdict.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "tests/appliance/checksum_tarn.h"

namespace appliance {
namespace {

constexpr char kChecksumFile[] = "checksum.tarn";
constexpr char kRecoveryPatch[] = "/.tarn/patch";

// The flash partitions and the package files written to them.
constexpr std::pair<const char*, const char*> kFlashFiles[] = {
    {"RedBoot", "RedBoot.msys"}, {"zImage", "zImage"}, {"rd.gz", "rd.bin"}, {"vendor", "vendor"}};
// The boot images an eMMC model keeps on its boot partition, by package name.
constexpr const char* kBootImages[] = {"zImage", "rd.bin", "vendor"};
// Payloads staged beside the system archive: package name, staged name.
constexpr std::pair<const char*, const char*> kStagedPayloads[] = {
    {"indexdb.txz", "TarnUpgradeIndexdb.txz"},
    {"tarnhdpack_img.txz", "TarnUpgradeTarnhdpackImg.txz"},
    {"sas_fw_upgrade_tool", "sas_fw_upgrade_tool"}};

// The pointer refers into package.files, so it stays valid only while package lives unchanged;
// null means the package lacks that file.
const std::string* package_file(const PackageCopy& package, const std::string& name) {
  auto found = package.files.find(name);
  return found == package.files.end() ? nullptr : &found->second;
}

std::string compare(const std::optional<std::string>& held, const std::string& wanted) {
  // Absent content is "missing"; present content must match byte for byte to be "ok".
  if (!held) return "missing";
  return *held == wanted ? "ok" : "differs";
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  for (size_t at = 0; at < line.size();) {
    // Runs of spaces give no empty words: "a  b" yields "a", skips the empty span at index 2, then
    // yields "b".
    size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.emplace_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// Whether a checksum file describes the files it lists (each line as the
// appliance's writers make it for that file, at the line's own sample
// position, and the totals of its trailer); read(name) gives a listed file.
// *count is the number of files listed.
template <typename Read>
std::string check_checksum_file(const std::optional<std::string>& text, Read read, size_t* count) {
  *count = 0;
  if (!text) return "missing";
  std::vector<ChecksumLine> lines;
  // Empty text starts as not ok, so an empty checksum file is "differs", not "missing".
  bool ok = !text->empty();
  for (size_t start = 0; start < text->size();) {
    size_t end = std::min(text->find('\n', start), text->size());
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    if (line.rfind("# Tarncksum", 0) == 0) {
      // The trailer must equal the one computed from the lines accepted so far, so it only matches
      // after all of them; lines after it are still checked.
      ok = ok && line == checksum_trailer(lines);
      continue;
    }
    std::vector<std::string> words = split_words(line);
    // Any line of another shape, a blank one included, makes the file differ.
    if (words.size() != 5) {
      ok = false;
      continue;
    }
    // count includes lines whose file later proves missing or wrong, so it is the number listed,
    // not the number that check.
    ++*count;
    std::optional<std::string> content = read(words[2]);
    const uint64_t size = std::strtoull(words[1].c_str(), nullptr, 10);
    const uint64_t key = std::strtoull(words[3].c_str(), nullptr, 10);
    // words[1] is the size and words[3] the key, and their difference is the sample position
    // passed to checksum_line; a key below the size is rejected before that unsigned subtraction.
    if (!content || key < size) {
      ok = false;
      continue;
    }
    ChecksumLine expected = checksum_line(*content, words[2], key - size);
    // The line is rebuilt from the file's content and must match the text exactly; the rebuilt
    // line, not the text, feeds the trailer.
    ok = ok && checksum_format(expected) == line;
    lines.push_back(expected);
  }
  return ok ? "ok" : "differs";
}

void flash_rows(Appliance& app, const PackageCopy& package, std::vector<VerdictRow>* rows) {
  std::optional<Layout> layout = app.flash_layout();
  const std::vector<FisRecord> fis = app.fis_directory();
  for (const auto& [partition, file] : kFlashFiles) {
    const std::string* wanted = package_file(package, file);
    if (wanted == nullptr) continue;
    VerdictRow row{"flash", partition, file, "missing"};
    const Window* window = nullptr;
    if (layout) {
      // If several windows share the name, the last one is used; the FIS record used is the first
      // one with that name.
      for (const Window& w : layout->windows)
        if (w.name == partition) window = &w;
    }
    auto record = std::find_if(fis.begin(), fis.end(),
                               [&](const FisRecord& r) { return r.name == partition; });
    // Without both a window and a FIS record, the row keeps the medium "flash" and the verdict
    // "missing".
    if (window != nullptr && record != fis.end()) {
      row.medium = "flash /dev/mtd" + std::to_string(window->number);
      std::optional<std::string> bytes = app.flash_partition(window->number);
      // The FIS entry tells how much of the partition is the image.
      std::optional<std::string> data;
      // A partition shorter than the FIS data length counts as missing, not as differing.
      if (bytes && bytes->size() >= record->data_length)
        data = bytes->substr(0, record->data_length);
      row.verdict = compare(data, *wanted);
    }
    rows->push_back(row);
  }
}

void boot_rows(Appliance& app, const PackageCopy& package, std::vector<VerdictRow>* rows) {
  const std::string medium = std::string("boot partition ") + kBootDevice;
  // The standard boot images come first; package files found there under other names follow in
  // directory order, each only once.
  std::vector<std::string> names(std::begin(kBootImages), std::end(kBootImages));
  // Other package files found there, such as the ramdisk kept under its old name.
  for (const std::string& name : app.list_disk_dir(Disk::boot, "/")) {
    if (name != kChecksumFile && package_file(package, name) != nullptr &&
        std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::string* wanted = package_file(package, name);
    if (wanted == nullptr) continue;
    rows->push_back(
        {medium, name, name, compare(app.read_disk_file(Disk::boot, "/" + name), *wanted)});
  }
  size_t count = 0;
  std::string verdict = check_checksum_file(
      app.read_disk_file(Disk::boot, std::string("/") + kChecksumFile),
      [&](const std::string& name) { return app.read_disk_file(Disk::boot, "/" + name); }, &count);
  // The checksum row is always added, and it reads "missing" when the boot partition has no
  // checksum file.
  rows->push_back(
      {medium, kChecksumFile, "the " + std::to_string(count) + " files it lists", verdict});
}

void recovery_patch_rows(Appliance& app, const PackageCopy& package,
                         std::vector<VerdictRow>* rows) {
  const std::string medium = "recovery patch " + system_device(app.config());
  const std::vector<std::string> names = app.list_disk_dir(Disk::system, kRecoveryPatch);
  // When no files are listed there, one "missing" row stands in for all others.
  if (names.empty()) {
    rows->push_back({medium, kRecoveryPatch, "the package's files", "missing"});
    return;
  }
  auto read = [&](const std::string& name) {
    return app.read_disk_file(Disk::system, std::string(kRecoveryPatch) + "/" + name);
  };
  for (const std::string& name : names) {
    if (name == kChecksumFile) continue;
    const std::string* wanted = package_file(package, name);
    // A file the package does not have is "differs", compared against "(no such package file)".
    rows->push_back({medium, name, wanted != nullptr ? name : "(no such package file)",
                     wanted != nullptr ? compare(read(name), *wanted) : "differs"});
  }
  size_t count = 0;
  std::string verdict = check_checksum_file(read(kChecksumFile), read, &count);
  rows->push_back(
      {medium, kChecksumFile, "the " + std::to_string(count) + " files it lists", verdict});
}

void staged_rows(Appliance& app, const PackageCopy& package, const std::string& volume,
                 std::vector<VerdictRow>* rows) {
  const std::string medium = "staged on " + volume;
  auto read = [&](const std::string& name) { return app.read_file(volume + "/" + name); };
  // Without hda1.tgz in the package, no archive or checksum rows are made; the payload rows below
  // are added regardless.
  if (package_file(package, "hda1.tgz") != nullptr) {
    // When TarnUpgrade.tar exists, it is compared with the xz output from copy_package, and it is
    // "differs" if that output could not be made.
    if (app.exists(volume + "/TarnUpgrade.tar")) {
      rows->push_back({medium, "TarnUpgrade.tar", "hda1.tgz, decompressed",
                       package.system_archive
                           ? compare(read("TarnUpgrade.tar"), *package.system_archive)
                           : "differs"});
    } else {
      rows->push_back({medium, "TarnUpgrade.tar.gz", "hda1.tgz",
                       compare(read("TarnUpgrade.tar.gz"), *package_file(package, "hda1.tgz"))});
    }
    size_t count = 0;
    std::string verdict = check_checksum_file(read(kChecksumFile), read, &count);
    rows->push_back({medium, kChecksumFile, "the archive it lists", verdict});
  }
  for (const auto& [file, staged] : kStagedPayloads) {
    if (const std::string* wanted = package_file(package, file))
      rows->push_back({medium, staged, file, compare(read(staged), *wanted)});
  }
}

}  // namespace

PackageCopy copy_package(Appliance& app, const std::string& dir) {
  PackageCopy package;
  package.dir = dir;
  for (const std::string& name : app.list_dir(dir)) {
    // lstat does not follow links, so symlinks, directories and other non-regular entries are left
    // out, as are files that cannot be read.
    std::optional<struct stat> st = app.lstat(dir + "/" + name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (std::optional<std::string> content = app.read_file(dir + "/" + name))
      package.files[name] = *content;
  }
  if (package.files.count("hda1.tgz") != 0) {
    RunResult unpacked = app.run({"/usr/bin/xz", "-cd", dir + "/hda1.tgz"});
    // When xz fails, system_archive stays empty and a staged TarnUpgrade.tar reads "differs".
    if (unpacked.exit_code == 0) package.system_archive = unpacked.out;
  }
  return package;
}

std::vector<VerdictRow> media_verdict(Appliance& app, const PackageCopy& package,
                                      const std::string& volume) {
  std::vector<VerdictRow> rows;
  if (app.flash_tracked()) flash_rows(app, package, &rows);
  if (app.config().emmc) boot_rows(app, package, &rows);
  recovery_patch_rows(app, package, &rows);
  staged_rows(app, package, volume, &rows);
  return rows;
}

bool print_verdict(const std::vector<VerdictRow>& rows) {
  VerdictRow head{"medium", "holds", "compared with", "verdict"};
  // Each of the first three columns is as wide as its longest cell, heading included; the verdict
  // column comes last and is not padded.
  size_t widths[3] = {head.medium.size(), head.holds.size(), head.against.size()};
  for (const VerdictRow& row : rows) {
    widths[0] = std::max(widths[0], row.medium.size());
    widths[1] = std::max(widths[1], row.holds.size());
    widths[2] = std::max(widths[2], row.against.size());
  }
  auto print_row = [&](const VerdictRow& row) {
    std::printf("   %-*s  %-*s  %-*s  %s\n", static_cast<int>(widths[0]), row.medium.c_str(),
                static_cast<int>(widths[1]), row.holds.c_str(), static_cast<int>(widths[2]),
                row.against.c_str(), row.verdict.c_str());
  };
  print_row(head);
  size_t ok = 0;
  for (const VerdictRow& row : rows) {
    print_row(row);
    if (row.verdict == "ok") ++ok;
  }
  // An empty row list is not a pass: it prints "0 of 0 differ" and returns false. With 5 rows of
  // which 4 are ok, the line reads "1 of 5 differ".
  if (!rows.empty() && ok == rows.size()) {
    std::printf("   verdict: every medium holds the package (%zu of %zu ok)\n", ok, rows.size());
    return true;
  }
  std::printf("   verdict: %zu of %zu differ from the package or are missing\n", rows.size() - ok,
              rows.size());
  return false;
}

}  // namespace appliance
