// The machine identity read from "/proc" for the key vault: serial number,
// count and addresses of the internal network interfaces, processor
// description. The fixed files lie below a root of their own here.
#include <cstdint>
#include <cstring>
#include <sodium.h>
#include <string>

#include "fuzz/fuzz_support.h"
#include "hooks/vault_hook.h"

namespace {

constexpr char kRoot[] = "/tmp/machine";

bool Hwcap(uint32_t* word) {
  *word = 0x8ff;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterPrivateRoot();
  // As the hook does before it derives anything.
  FUZZ_CHECK(sodium_init() >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Split(data, size, 4);
  const std::string root = kRoot;
  fuzz::WriteFile(root + "/proc/sys/kernel/tarn_serial", parts[0]);
  fuzz::WriteFile(root + "/proc/sys/kernel/tarn_internal_netif_num", parts[1]);
  fuzz::WriteFile(root + "/proc/sys/kernel/tarn_mac_addresses", parts[2]);
  fuzz::WriteFile(root + "/proc/cpuinfo", parts[3]);
  VaultMachine machine;
  machine.root = root;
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
  VaultNonce(machine, nonce);
  VaultIsNew(machine);
  return 0;
}
