#include "updpkg/flash_plan.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "bootimage/mtd_device.h"
#include "bootimage/mtd_patch.h"
#include "bootimage/mtd_plan.h"
#include "libtarn/file/unique_fd.h"
#include "run/run_context.h"

namespace {

constexpr const char kBootPartition[] = "RedBoot";
constexpr size_t kRecordSize = sizeof(FisEntry);
// Larger than any NOR flash of these machines; a bigger file is no flash image.
constexpr off_t kLargestImage = off_t{1} << 30;

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadWholeFile(const std::string& path, std::string* data, std::string* why) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    *why = ErrnoText("cannot read the flash image " + path);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kLargestImage) {
    *why = path + " is not a flash image file";
    return false;
  }
  data->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data->size()) {
    ssize_t count = read(fd.get(), data->data() + got, data->size() - got);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      *why = count < 0 ? ErrnoText("cannot read the flash image " + path)
                       : path + " shrank while it was read";
      return false;
    }
    got += static_cast<size_t>(count);
  }
  return true;
}

// The FIS directory of a flash image: its offset and its records.
struct ImageFis {
  size_t offset = 0;
  std::vector<FisEntry> records;
  uint32_t boot_base = 0;
  const FisEntry* fis_entry = nullptr;
};

// The records from offset up to the first erased one (or the end of data);
// ended tells whether an erased record was met.
std::vector<FisEntry> RecordsAt(const std::string& data, size_t offset, size_t limit, bool* ended) {
  std::vector<FisEntry> records;
  *ended = false;
  for (size_t at = offset; at + kRecordSize <= limit; at += kRecordSize) {
    if (static_cast<unsigned char>(data[at]) == 0xFF) {
      *ended = true;
      break;
    }
    FisEntry entry;
    std::memcpy(&entry, data.data() + at, kRecordSize);
    records.push_back(entry);
  }
  return records;
}

// Finds the FIS directory in a whole-flash image: at an erase-block border,
// records of which the one named "FIS Directory" places itself at that
// border, counted from the base of "RedBoot" (the start of the flash).
bool FindImageFis(const std::string& data, uint32_t erase_block, ImageFis* found,
                  std::string* why) {
  for (size_t offset = 0; offset + kRecordSize <= data.size(); offset += erase_block) {
    bool ended = false;
    std::vector<FisEntry> records = RecordsAt(data, offset, data.size(), &ended);
    uint32_t boot_base = 0;
    int fis_index = -1;
    for (size_t i = 0; i < records.size(); ++i) {
      std::string name = FisEntryName(records[i]);
      if (name == kBootPartition) {
        boot_base = records[i].flash_base;
      } else if (name == kFisPartition) {
        fis_index = static_cast<int>(i);
      }
    }
    if (fis_index < 0 || records[fis_index].flash_base - boot_base != offset) {
      continue;
    }
    const FisEntry& fis = records[fis_index];
    const uint64_t flash_end = uint64_t{fis.flash_base} + fis.size - boot_base;
    if (flash_end > data.size()) {
      *why = "the image is truncated: it holds " + std::to_string(data.size()) +
             " bytes, its FIS directory describes a flash of " + std::to_string(flash_end);
      return false;
    }
    // The directory must end inside its own partition, as reading the
    // device stops at the partition's end.
    RecordsAt(data, offset, offset + fis.size, &ended);
    if (!ended) {
      *why = "the FIS directory at " + Hex(offset) +
             " has no end record (erased record) in its partition";
      return false;
    }
    found->offset = offset;
    found->boot_base = boot_base;
    found->records = RecordsAt(data, offset, offset + fis.size, &ended);
    return true;
  }
  *why = "no FIS directory found (none names itself at an erase-block border of " +
         Hex(erase_block) + " bytes; see --erase-block)";
  return false;
}

// The FIS directory as the flash stage reads it from the device.
bool ReadDeviceFis(const std::string& device, std::vector<FisEntry>* records, std::string* why) {
  size_t bytes = 0;
  if (TARNMTDGetPartitionInfo(device.c_str(), nullptr, 0, &bytes) < 0) {
    *why = "cannot read a FIS directory from " + device +
           " (unreadable, or no end record before the end of the partition)";
    return false;
  }
  records->resize(bytes / kRecordSize);
  size_t used = 0;
  int count = TARNMTDGetPartitionInfo(device.c_str(), records->data(), bytes, &used);
  if (count < 0 || static_cast<size_t>(count) != records->size()) {
    *why = "cannot read a FIS directory from " + device;
    return false;
  }
  return true;
}

// Whether the bootloader image, padded with 0xFF to the size of the
// installed bootloader partition, differs from that partition in the image;
// the same answer the flash stage's comparison of checksums gives.
bool BootImageDiffers(const std::string& image_file, const std::string& flash, size_t offset,
                      size_t size) {
  std::string data;
  std::string why;
  if (!ReadWholeFile(image_file, &data, &why) || data.size() > size) {
    return true;
  }
  data.resize(size, '\xFF');
  return data.compare(0, size, flash, offset, size) != 0;
}

// What planning asked about one image.
struct Asked {
  bool absent = false;
  bool bootloader_unchanged = false;
};

const char* RefusalText(MtdPlanOutcome::Refusal refusal) {
  switch (refusal) {
    case MtdPlanOutcome::kPartitionMissing:
      return "partition not in the FIS directory";
    case MtdPlanOutcome::kFlashSizeUnknown:
      return "flash size unknown";
    case MtdPlanOutcome::kNoEraseBlock:
      return "erase block size 0";
    case MtdPlanOutcome::kFlashSizeLimit:
      return "flash size limit";
    case MtdPlanOutcome::kNegativeBalance:
      return "negative balance";
    case MtdPlanOutcome::kNone:
      break;
  }
  return "refused";
}

std::string RefusalDetail(const MtdPlanOutcome& outcome) {
  switch (outcome.refusal) {
    case MtdPlanOutcome::kPartitionMissing:
      return "the FIS directory has no partition [" + outcome.part + "]";
    case MtdPlanOutcome::kFlashSizeUnknown:
      return "the FIS directory has no \"FIS Directory\" entry above \"RedBoot\"";
    case MtdPlanOutcome::kNoEraseBlock:
      return "the flash reports an erase block of 0 bytes";
    case MtdPlanOutcome::kFlashSizeLimit:
      return "the binary size exceeds flash size limit: the images need " +
             std::to_string(outcome.blocks_needed) + " erase blocks, the flash has " +
             std::to_string(outcome.flash_blocks);
    case MtdPlanOutcome::kNegativeBalance:
      return "negative balance: " + outcome.part +
             " lacks erase blocks and no other partition has one to give";
    case MtdPlanOutcome::kNone:
      break;
  }
  return "the updater refuses this flash (its system log says why)";
}

struct Row {
  const PatchInfoEntry* planned;  // before the resize
  const PatchInfoEntry* final;    // after it
  Asked asked;
};

std::string Action(const Row& row) {
  if (row.final->fneedupdate == 0) {
    if (row.asked.absent) {
      return "skip: file not in the package";
    }
    if (row.asked.bootloader_unchanged) {
      return "skip: bootloader unchanged";
    }
    return "skip";
  }
  std::string action = "write";
  const PatchInfoEntry& before = *row.planned;
  const PatchInfoEntry& after = *row.final;
  if (after.start != before.start || after.size != before.size) {
    action += after.size != before.size ? ", resized" : ", moved";
    if (after.start != before.start) {
      action += ": start " + Hex(before.start) + " -> " + Hex(after.start);
    }
    if (after.size != before.size) {
      action += std::string(after.start != before.start ? "," : ":") + " size " + Hex(before.size) +
                " -> " + Hex(after.size) + " (" + (after.resize > 0 ? "+" : "") +
                std::to_string(after.resize) + " blocks)";
    }
  }
  return action;
}

}  // namespace

int PackageFlashPlan(const Output& output, const std::string& dir, const PlanSource& source) {
  if (!IsDirectory(dir)) {
    return Fail(output, kExitBadInput, ErrnoText("not a package directory: " + dir));
  }
  RunContext context;
  UPDTRunContextInit(&context, 0);
  std::snprintf(context.work_dir, sizeof context.work_dir, "%s", dir.c_str());
  MtdPatch patch;
  UPDTPrepareMtdTables(&patch, context);

  std::string why;
  std::string flash;
  std::vector<FisEntry> fis;
  size_t fis_offset = 0;
  uint32_t boot_base = 0;
  if (!source.device.empty()) {
    // The working device table then reaches the FIS directory there.
    for (MtdDeviceRow& row : patch.devices) {
      if (row.name != nullptr && strcasecmp(row.name, kFisPartition) == 0) {
        row.device = source.device.c_str();
      }
    }
    std::snprintf(patch.fis_device, sizeof patch.fis_device, "%s", source.device.c_str());
    if (!ReadDeviceFis(source.device, &fis, &why)) {
      return Fail(output, kExitBadInput, why);
    }
  } else {
    if (!ReadWholeFile(source.image, &flash, &why)) {
      return Fail(output, kExitBadInput, why);
    }
    ImageFis found;
    if (!FindImageFis(flash, source.erase_block, &found, &why)) {
      return Fail(output, kExitBadInput, source.image + ": " + why);
    }
    fis = std::move(found.records);
    fis_offset = found.offset;
    boot_base = found.boot_base;
  }
  if (fis.empty()) {
    return Fail(output, kExitBadInput, "the FIS directory is empty");
  }
  // The updater refuses such a directory before it erases anything.
  if (UPDTCheckFisLayout(fis.data(), static_cast<int>(fis.size())) != 0) {
    const std::string detail =
        "overlapping FIS entries: the updater stops before erasing (result 18)";
    if (output.json) {
      JsonPtr object(json_object_new_object());
      JsonSet(object.get(), "command", std::string("plan"));
      json_object* refusal = json_object_new_object();
      JsonSet(refusal, "reason", std::string("overlapping FIS entries"));
      JsonSet(refusal, "detail", detail);
      json_object_object_add(object.get(), "refusal", refusal);
      JsonPrint(object);
    } else {
      std::printf("refused: %s\n", detail.c_str());
    }
    return kExitNo;
  }

  // The updater's own answers, watched to tell why a partition is kept.
  std::map<std::string, Asked> asked;
  MtdImages updater_images = UPDTUpdateImages(patch);
  MtdImages images;
  images.size = [&](const char* file, int64_t* size) {
    bool present = updater_images.size(file, size);
    asked[file].absent = !present;
    return present;
  };
  images.bootloader_changed = [&](const char* file, int64_t size) {
    bool changed;
    if (source.device.empty()) {
      int idx = GetIdxByName(kBootPartition, fis.data(), static_cast<int>(fis.size()));
      changed = idx < 0 || BootImageDiffers(dir + "/" + file, flash,
                                            fis[idx].flash_base - boot_base, fis[idx].size);
    } else {
      changed = updater_images.bootloader_changed(file, size);
    }
    asked[file].bootloader_unchanged = !changed;
    return changed;
  };

  const int count = static_cast<int>(fis.size());
  MtdPlanOutcome outcome;
  int result;
  if (source.device.empty()) {
    patch.erase_block = source.erase_block;
    result = UPDTPlanPatch(patch.table, patch.count, fis.data(), count, patch.erase_block, images,
                           &outcome);
  } else {
    result = UPDTInitPatchInfoWith(&patch, fis.data(), count, images, &outcome);
    if (result != 0 && outcome.refusal == MtdPlanOutcome::kNone && patch.erase_block == 0) {
      return Fail(output, kExitBadInput, "cannot get the device information of " + source.device);
    }
  }
  PatchInfoEntry planned[kMtdTableCapacity];
  std::copy(std::begin(patch.table), std::end(patch.table), planned);
  const bool resize = result == 0 && MtdPlanNeedsResize(patch.table, patch.count);
  if (resize) {
    result = ErrUPDTAdjustPartitionSize(patch.table, patch.count, patch.erase_block, &outcome);
  }
  const bool planned_all = result == 0 || outcome.refusal == MtdPlanOutcome::kNegativeBalance ||
                           outcome.refusal == MtdPlanOutcome::kFlashSizeLimit;

  std::vector<Row> rows;
  if (planned_all) {
    for (int i = 0; i < patch.count; ++i) {
      rows.push_back(
          {&planned[i], result == 0 ? &patch.table[i] : &planned[i], asked[patch.table[i].file]});
    }
  }
  const uint32_t eb = patch.erase_block;

  if (output.json) {
    JsonPtr object(json_object_new_object());
    JsonSet(object.get(), "command", std::string("plan"));
    JsonSet(object.get(), "directory", dir);
    JsonSet(object.get(), source.device.empty() ? "image" : "device",
            source.device.empty() ? source.image : source.device);
    if (source.device.empty()) {
      JsonSet(object.get(), "fis_offset", static_cast<int64_t>(fis_offset));
    }
    JsonSet(object.get(), "erase_block", static_cast<int64_t>(eb));
    JsonSet(object.get(), "flash_blocks", outcome.flash_blocks);
    JsonSet(object.get(), "blocks_needed", outcome.blocks_needed);
    JsonSetBool(object.get(), "resize", resize);
    if (result == 0) {
      json_object_object_add(object.get(), "refusal", nullptr);
    } else {
      json_object* refusal = json_object_new_object();
      JsonSet(refusal, "reason", std::string(RefusalText(outcome.refusal)));
      JsonSet(refusal, "detail", RefusalDetail(outcome));
      if (!outcome.part.empty()) {
        JsonSet(refusal, "partition", outcome.part);
      }
      json_object_object_add(object.get(), "refusal", refusal);
    }
    json_object* partitions = json_object_new_array();
    for (const Row& row : rows) {
      json_object* entry = json_object_new_object();
      JsonSet(entry, "partition", std::string(row.final->part));
      JsonSet(entry, "file", std::string(row.final->file));
      JsonSet(entry, "start", static_cast<int64_t>(row.planned->start));
      JsonSet(entry, "size", static_cast<int64_t>(row.planned->size));
      JsonSet(entry, "data_length", row.planned->datalen);
      JsonSet(entry, "blocks", static_cast<int64_t>(row.planned->size / eb) - row.planned->balance);
      JsonSet(entry, "balance", static_cast<int64_t>(row.planned->balance));
      JsonSetBool(entry, "rewritten", row.final->fneedupdate != 0);
      if (row.final->fneedupdate == 0) {
        JsonSet(entry, "skipped",
                std::string(row.asked.absent                 ? "file absent"
                            : row.asked.bootloader_unchanged ? "bootloader unchanged"
                                                             : "kept"));
      }
      JsonSet(entry, "resize", static_cast<int64_t>(row.final->resize));
      JsonSet(entry, "new_start", static_cast<int64_t>(row.final->start));
      JsonSet(entry, "new_size", static_cast<int64_t>(row.final->size));
      json_object_array_add(partitions, entry);
    }
    json_object_object_add(object.get(), "partitions", partitions);
    JsonPrint(object);
  } else {
    if (source.device.empty()) {
      std::printf("flash image %s: FIS directory at %s, %d entries, erase block %s\n",
                  source.image.c_str(), Hex(fis_offset).c_str(), count, Hex(eb).c_str());
    } else {
      std::printf("flash device %s: FIS directory with %d entries, erase block %s\n",
                  source.device.c_str(), count, Hex(eb).c_str());
    }
    if (!rows.empty()) {
      std::printf("%-14s %-13s %-10s %-10s %-10s %6s %7s  %s\n", "partition", "file", "start",
                  "size", "data", "blocks", "balance", "plan");
    }
    for (const Row& row : rows) {
      std::printf("%-14s %-13s %-10s %-10s %-10s %6lld %7d  %s\n", row.final->part, row.final->file,
                  Hex(row.planned->start).c_str(), Hex(row.planned->size).c_str(),
                  Hex(static_cast<uint64_t>(row.planned->datalen)).c_str(),
                  static_cast<long long>(row.planned->size / eb) - row.planned->balance,
                  row.planned->balance, Action(row).c_str());
    }
    if (result == 0) {
      std::printf("the images need %lld of the flash's %lld erase blocks%s\n",
                  static_cast<long long>(outcome.blocks_needed),
                  static_cast<long long>(outcome.flash_blocks),
                  resize ? "; partition borders move" : "");
    } else {
      std::printf("refused: %s\n", RefusalDetail(outcome).c_str());
    }
  }
  return result == 0 ? kExitYes : kExitNo;
}
