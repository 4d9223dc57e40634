// The machine identity read from "/proc" for the key vault: serial number,
// count and addresses of the internal network interfaces, processor
// description, laid over the private root's /proc at their fixed paths.
#include <sodium.h>
#include <sys/mount.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "hooks/vault_hook.h"

namespace {

constexpr char kCpuinfo[] = "/tmp/machine/cpuinfo";

bool Hwcap(uint32_t* word) {
  *word = 0x8ff;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterPrivateRoot();
  // The kernel files of the appliance and the processor description are the
  // input's: a tmpfs over /proc/sys/kernel and a file over /proc/cpuinfo,
  // seen only in this mount namespace.
  fuzz::WriteFile(kCpuinfo, "");
  FUZZ_CHECK(mount("kernel", "/proc/sys/kernel", "tmpfs", 0, "mode=0755") == 0);
  FUZZ_CHECK(mount(kCpuinfo, "/proc/cpuinfo", nullptr, MS_BIND, nullptr) == 0);
  // As the hook does before it derives anything.
  FUZZ_CHECK(sodium_init() >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Split(data, size, 4);
  fuzz::WriteFile("/proc/sys/kernel/tarn_serial", parts[0]);
  fuzz::WriteFile("/proc/sys/kernel/tarn_internal_netif_num", parts[1]);
  fuzz::WriteFile("/proc/sys/kernel/tarn_mac_addresses", parts[2]);
  fuzz::WriteFile("/proc/cpuinfo", parts[3]);
  VaultMachine machine;
  machine.hwcap = Hwcap;
  unsigned char key[kVaultKeySize];
  unsigned char again[kVaultKeySize];
  unsigned char nonce[kVaultNonceSize];
  // The derivations read the same files the same way each time.
  if (VaultKeyNew(machine, key)) {
    FUZZ_CHECK(VaultKeyNew(machine, again) && std::memcmp(key, again, sizeof key) == 0);
  }
  if (VaultKeyLegacy(machine, key)) {
    FUZZ_CHECK(VaultKeyLegacy(machine, again) && std::memcmp(key, again, sizeof key) == 0);
  }
  (void)VaultNonce(nonce);
  (void)VaultIsNew(machine);
  return 0;
}
