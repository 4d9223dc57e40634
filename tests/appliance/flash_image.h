// The appliance's NOR flash as the flash simulator keeps it: the image file,
// the layout of its partition windows, and the RedBoot FIS directory that
// lives in the partition named "FIS Directory".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/appliance/flashsim/fis_record.h"
#include "tests/appliance/flashsim/layout_file.h"
#include "tests/appliance/flashsim/timing_file.h"

namespace appliance {

struct FlashPartition {
  std::string name;     // RedBoot name, also the FIS entry's name
  uint32_t offset = 0;  // flash address
  uint32_t size = 0;    // bytes
  std::string data;     // current content; its length is the FIS data length
};

// Partitions in mtd order: partitions[N] is /dev/mtdN.
struct FlashConfig {
  uint32_t erasesize = 0x10000;
  uint32_t size = 0x800000;
  std::vector<FlashPartition> partitions;
  // With a timing model the simulator takes the chip's time for its work
  // (scaled); without, it answers at once.
  std::optional<flashsim::TimingModel> timing;
};

// An 8 MiB flash with RedBoot, zImage, rd.gz, vendor and FIS Directory as
// /dev/mtd0 to /dev/mtd4, holding sample images of an installed release.
FlashConfig standard_flash();

// Deterministic sample content for an image: the same label and size always
// give the same bytes, different labels different bytes.
std::string sample_image(std::string_view label, size_t size);

using flashsim::FisRecord;
using flashsim::FlashCounters;
using flashsim::Layout;
using flashsim::Window;

// Records in the flash's byte order, then 0xFF up to size.
std::string fis_encode(const std::vector<FisRecord>& records, size_t size);

// Records up to the first that begins with 0xFF.
std::vector<FisRecord> fis_decode(std::string_view directory);

// The FIS directory that describes config's partitions.
std::vector<FisRecord> fis_records_of(const FlashConfig& config);

// The simulator's layout of config: partitions[N] is window mtdN.
Layout layout_of(const FlashConfig& config);

// Writes flash.img, layout and the timing model, if any, into the simulator's
// state directory. Unless a test supplied its own bytes for "FIS Directory",
// that partition receives the directory of the config. False with *error set
// on failure.
bool flash_state_write(const FlashConfig& config, const std::string& state_dir, std::string* error);

}  // namespace appliance
