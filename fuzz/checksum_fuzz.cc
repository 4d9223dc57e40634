// The checksum file verifier: random "checksum.tarn" lines against a small
// fixed directory (files of 0, 3 and 70 bytes, a symbolic link, a FIFO, a
// file in a subdirectory), with the appliance's cksum stand-in answering.
#include <sys/stat.h>

#include <string>

#include "bootimage/common/checksum.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kDirectory[] = "/tmp/update";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterPrivateRoot();
  fuzz::WriteFile("/usr/bin/cksum", private_root::ReadFile(CKSUM_STANDIN), 0755);
  const std::string dir = kDirectory;
  fuzz::WriteFile(
      dir + "/zImage",
      "kernel image of the update, seventy bytes long, for the sampler.\n\x01\x02\x03\xff");
  fuzz::WriteFile(dir + "/abc", "abc");
  fuzz::WriteFile(dir + "/empty", "");
  fuzz::WriteFile(dir + "/boot/rd.bin", std::string(4100, 'r'));
  symlink("zImage", (dir + "/link").c_str());
  mkfifo((dir + "/fifo").c_str(), 0644);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = kDirectory;
  fuzz::WriteFile(dir + "/checksum.tarn",
                  std::string_view(reinterpret_cast<const char*>(data), size));
  const int result = CksumFileVerify(kDirectory);
  switch (result) {
    case 0:
    case CKSUM_ERR_OPEN:
    case CKSUM_ERR_SHORT_READ:
    case CKSUM_ERR_SHORT_WRITE:
    case CKSUM_ERR_SEEK:
    case CKSUM_ERR_LSTAT:
    case CKSUM_ERR_KEY:
    case CKSUM_ERR_MISMATCH:
    case CKSUM_ERR_SYSCALL:
      break;
    default:
      FUZZ_CHECK(!"unknown result code");
  }
  return 0;
}
