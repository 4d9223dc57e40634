// Readers of cksum output: the first line of the work file compared with a
// checksum line's CRC and size, and the CRC and size words that the flash
// patch reads from a cksum pipe.
#include <cstring>
#include <string>

#include "bootimage/common/checksum.h"
#include "bootimage/mtd/init.h"
#include "fuzz/fuzz_support.h"
#include "libtarn/file/stdio_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Split(data, size, 3);
  constexpr char kWorkFile[] = "/tmp/cksum.tmp";
  fuzz::WriteFile(kWorkFile, parts[0]);
  const std::string crc = fuzz::CText(parts[1]);
  const std::string length = fuzz::CText(parts[2]);
  const int compared = CksumCompareFirstLineOf(kWorkFile, crc.c_str(), length.c_str());
  FUZZ_CHECK(compared == 0 || compared == CKSUM_ERR_MISMATCH);

  std::string output(parts[0]);
  FilePtr stream(fmemopen(output.data(), output.size() + 1, "r"));
  FUZZ_CHECK(stream != nullptr);
  char crc_word[16] = "";
  char size_word[16] = "";
  UPDTReadCksum(stream.get(), crc_word, size_word);
  FUZZ_CHECK(std::strlen(crc_word) < sizeof crc_word && std::strlen(size_word) < sizeof size_word);
  // The words read back from a work file compare equal to themselves.
  if (crc_word[0] != '\0' && size_word[0] != '\0') {
    fuzz::WriteFile(kWorkFile, std::string(crc_word) + " " + size_word + " name\n");
    FUZZ_CHECK(CksumCompareFirstLineOf(kWorkFile, crc_word, size_word) == 0);
  }
  return 0;
}
