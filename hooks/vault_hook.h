// Re-keying of the system's key vault "/.system_info/Sone.9".
//
// The vault's key is never stored: it is derived from the machine's identity
// (serial number, internal network addresses, processor). The legacy key takes
// in the whole processor description, the new key only the processor's
// identity lines and its capability word. The pre-update hook opens a vault
// sealed with the legacy key and seals it again with the new key.
//
// Layout of the vault file: a 16-byte Poly1305 tag followed by the XSalsa20
// ciphertext of 496 bytes, 512 bytes in all, owned by 0:0 with mode 0400.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kVaultPlainSize = 496;
inline constexpr size_t kVaultFileSize = 512;
inline constexpr size_t kVaultKeySize = 32;
inline constexpr size_t kVaultNonceSize = 24;

// The copies of the PKI library that four packages carry: they read the
// vault with the legacy key, so a re-key removes them.
inline constexpr const char* kPackageLibraries[] = {
    "/var/packages/Hullbox/target/lib/libtarnpki.so",
    "/var/packages/Hullbox/target/lib/libtarnpki.so.6",
    "/var/packages/Vantlet/target/lib/libtarnpki.so",
    "/var/packages/Vantlet/target/lib/libtarnpki.so.6",
    "/var/packages/Postmere-Server/target/lib/libtarnpki.so",
    "/var/packages/Postmere-Server/target/lib/libtarnpki.so.6",
    "/var/packages/Quickwell/target/lib/libtarnpki.so",
    "/var/packages/Quickwell/target/lib/libtarnpki.so.6",
};

// What of the machine the hook asks the process rather than a file. The
// vault and the identity files are always read at their fixed paths.
struct VaultMachine {
  // Reads the process's AT_HWCAP entry; false when the entry is missing.
  bool (*hwcap)(uint32_t* word) = nullptr;
  // Called after the new vault is written and synced beside the old one,
  // just before it is renamed over it.
  void (*before_rename)() = nullptr;
};

// The running system: AT_HWCAP from the auxiliary vector.
[[nodiscard]] const VaultMachine& VaultRunningSystem();

// The pre-update hook: 0 when the vault was re-keyed or already new, -1 on
// failure. After a re-key the PKI library copies of four packages are removed.
// In every case the vault is left owned by 0:0 with mode 0400.
[[nodiscard]] int UpdateTarnPKIVaultKey(void);
[[nodiscard]] int UpdateTarnPKIVaultKey(const VaultMachine& machine);

// True when the vault opens with the new key.
[[nodiscard]] bool VaultIsNew(void);
[[nodiscard]] bool VaultIsNew(const VaultMachine& machine);

// Reads the vault and opens it with the legacy key into plain (size must be
// kVaultPlainSize). plain is wiped on failure.
[[nodiscard]] bool VaultLoad(unsigned char* plain, size_t size);
[[nodiscard]] bool VaultLoad(const VaultMachine& machine, unsigned char* plain, size_t size);

// Seals plain (size must be kVaultPlainSize) with the new key and replaces
// the vault with it: written to a file beside the vault, synced, renamed over
// the vault, directory synced, so a stop at any point leaves a whole vault.
[[nodiscard]] bool VaultFlush(const unsigned char* plain, size_t size);
[[nodiscard]] bool VaultFlush(const VaultMachine& machine, const unsigned char* plain, size_t size);

// Sets owner 0:0 and mode 0400 on the vault; a missing vault is ignored.
// Always true.
[[nodiscard]] bool VaultFixOwner(void);

// Derive the keys (kVaultKeySize bytes) and the nonce (kVaultNonceSize bytes).
// False when an identity input could not be read.
[[nodiscard]] bool VaultKeyNew(unsigned char* key);
[[nodiscard]] bool VaultKeyNew(const VaultMachine& machine, unsigned char* key);
[[nodiscard]] bool VaultKeyLegacy(unsigned char* key);
[[nodiscard]] bool VaultKeyLegacy(const VaultMachine& machine, unsigned char* key);
[[nodiscard]] bool VaultNonce(unsigned char* nonce);
