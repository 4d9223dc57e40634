/*
 * Moves the vault from a legacy key to a new key, both derived from the machine's identity. A key
 * hashes three 16-byte hashes: the serial, the MAC addresses, and the processor description. The
 * legacy key uses every processor line, while the new one uses only identity lines plus the
 * capability word. The nonce is a hash of the serial alone. UpdateTarnPKIVaultKey skips a vault
 * that already opens with the new key; otherwise it opens the vault with the legacy key, seals it
 * with the new key into a side file renamed over the vault, removes the package library copies,
 * and fixes owner and mode. A VaultMachine can supply the capability word and a step before the
 * rename; the overloads without one use the running system's.
 */
#include "hooks/vault_hook.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "libtarn/error/log.h"
#include "libtarn/file/read_write_all.h"
#include "libtarn/file/stdio_stream.h"
#include "libtarn/file/unique_fd.h"

namespace {

// Prefix of the hook's TLOG lines, for example "updater_hook_pre_lib: UpdateTarnPKIVaultKey fail
// (load)".
constexpr const char kModule[] = "updater_hook_pre_lib";

constexpr const char kVaultPath[] = "/.system_info/Sone.9";
constexpr const char kVaultDir[] = "/.system_info";
// The new vault is written here first and renamed over the vault.
constexpr const char kVaultNewPath[] = "/.system_info/Sone.9.new";
// Identity sources for the key and the nonce; they are read afresh on every build of a key.
constexpr const char kSerialPath[] = "/proc/sys/kernel/tarn_serial";
constexpr const char kNetifCountPath[] = "/proc/sys/kernel/tarn_internal_netif_num";
constexpr const char kMacPath[] = "/proc/sys/kernel/tarn_mac_addresses";
constexpr const char kCpuinfoPath[] = "/proc/cpuinfo";

// Identity lines of an Arm processor in the kernel's processor description.
constexpr std::string_view kCpuIdentityLabels[] = {
    "CPU implementer", "CPU architecture", "CPU variant", "CPU part", "CPU revision",
};

// Size of each of the three identity hashes that feed the key.
constexpr size_t kPartSize = 16;
// fgets into a 36-byte buffer keeps at most 35 characters, so a longer serial is cut there.
constexpr size_t kSerialMax = 35;
// Twelve hex digits and a newline; a line of any other length fails the address part.
constexpr size_t kMacLineSize = 13;
constexpr size_t kMacBytes = 6;
// Bounds the interface count, and with it the size of the count × 6 byte allocation.
constexpr unsigned kNetifMax = 65535;
// The sealed file is the plain vault plus this secretbox tag, as the first assert checks.
constexpr size_t kTagSize = crypto_secretbox_MACBYTES;

static_assert(kVaultFileSize == kVaultPlainSize + kTagSize);
static_assert(kVaultKeySize == crypto_secretbox_KEYBYTES);
static_assert(kVaultNonceSize == crypto_secretbox_NONCEBYTES);

// The vault's own messages carry no module prefix.
__attribute__((format(printf, 2, 3))) void VaultLog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

// A buffer of secret bytes, wiped when it goes.
template <size_t N>
struct Secret {
  unsigned char data[N] = {};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // sodium_memzero is not removed as a dead store, so the bytes are really wiped; copying is
  // deleted so no unwiped copy can exist.
  ~Secret() { sodium_memzero(data, N); }
};

// Wiped on destruction because the state holds the absorbed identity data.
struct HashState {
  crypto_generichash_state state;
  HashState() = default;
  HashState(const HashState&) = delete;
  HashState& operator=(const HashState&) = delete;
  ~HashState() { sodium_memzero(&state, sizeof state); }
};

// Frees sodium_malloc memory with sodium_free, which also wipes it.
struct SodiumFree {
  void operator()(unsigned char* bytes) const { sodium_free(bytes); }
};
using GuardedBytes = std::unique_ptr<unsigned char, SodiumFree>;

// The "e" flag sets close-on-exec on the stream, so forked children do not inherit it.
[[nodiscard]] FilePtr OpenRead(const char* path) { return FilePtr(std::fopen(path, "re")); }

// getauxval returns 0 both for a missing entry and for a real zero, so errno is cleared first and
// only ENOENT counts as missing. The word is cut to 32 bits.
[[nodiscard]] bool ReadHwcap(uint32_t* word) {
  errno = 0;
  unsigned long value = getauxval(AT_HWCAP);
  if (value == 0 && errno == ENOENT) return false;
  *word = static_cast<uint32_t>(value);
  return true;
}

struct Serial {
  char text[kSerialMax + 1] = {};
  size_t length = 0;
  Serial() = default;
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;
  ~Serial() { sodium_memzero(text, sizeof text); }
};

[[nodiscard]] bool ReadSerial(Serial& serial) {
  FilePtr file = OpenRead(kSerialPath);
  if (!file) return false;
  // An empty file makes fgets return null, which fails the read.
  if (std::fgets(serial.text, sizeof serial.text, file.get()) == nullptr) return false;
  serial.length = std::strlen(serial.text);
  // Drops one trailing newline, so "A1\n" is hashed as "A1".
  if (serial.length > 0 && serial.text[serial.length - 1] == '\n')
    serial.text[--serial.length] = '\0';
  return true;
}

[[nodiscard]] bool SerialPart(unsigned char* part) {
  Serial serial;
  if (!ReadSerial(serial)) return false;
  return crypto_generichash(part, kPartSize, reinterpret_cast<const unsigned char*>(serial.text),
                            serial.length, nullptr, 0) == 0;
}

[[nodiscard]] bool AddressPart(unsigned char* part) {
  unsigned count = 0;
  {
    FilePtr file = OpenRead(kNetifCountPath);
    if (!file) return false;
    // A file holding no number leaves count at 0, which the range check rejects.
    if (std::fscanf(file.get(), "%u", &count) != 1) count = 0;
  }
  if (count < 1 || count > kNetifMax) return false;

  // For example, a count of 2 reads two lines into 12 bytes.
  const size_t size = size_t{count} * kMacBytes;
  GuardedBytes bytes(static_cast<unsigned char*>(sodium_malloc(size)));
  if (!bytes) return false;
  FilePtr file = OpenRead(kMacPath);
  if (!file) return false;
  Secret<32> line;
  unsigned value[kMacBytes] = {};
  bool complete = true;
  for (unsigned i = 0; complete && i < count; ++i) {
    char* text = reinterpret_cast<char*>(line.data);
    // A line counts only if fgets read it, it is exactly 13 characters long, and all six bytes
    // parse. The first bad line stops the loop and fails the part.
    complete = std::fgets(text, sizeof line.data, file.get()) != nullptr &&
               std::strlen(text) == kMacLineSize &&
               std::sscanf(text, "%02x%02x%02x%02x%02x%02x", &value[0], &value[1], &value[2],
                           &value[3], &value[4], &value[5]) == static_cast<int>(kMacBytes);
    for (size_t b = 0; complete && b < kMacBytes; ++b) {
      bytes.get()[i * kMacBytes + b] = static_cast<unsigned char>(value[b]);
    }
  }
  sodium_memzero(value, sizeof value);
  // The bytes are hashed in file order, so MAC lines listed in another order give another key.
  return complete && crypto_generichash(part, kPartSize, bytes.get(), size, nullptr, 0) == 0;
}

enum class KeyKind { kLegacy, kNew };

// Legacy: every line of the processor description. New: only its identity
// lines, once per label a line holds, then the capability word.
[[nodiscard]] bool ProcessorPart(const VaultMachine& machine, KeyKind kind, unsigned char* part) {
  FilePtr file = OpenRead(kCpuinfoPath);
  if (!file) return false;
  uint32_t hwcap = 0;
  // A caller's hwcap reader replaces getauxval. The legacy key never reads the word, so its
  // absence fails only the new key.
  if (kind == KeyKind::kNew && !(machine.hwcap ? machine.hwcap : ReadHwcap)(&hwcap)) return false;

  HashState hash;
  if (crypto_generichash_init(&hash.state, nullptr, 0, kPartSize) != 0) return false;
  LineReader lines(file.get());
  std::string_view text;
  // Lines go into the hash in file order, so the same lines in another order give a different
  // part.
  while (lines.next(&text)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (kind == KeyKind::kLegacy) {
      crypto_generichash_update(&hash.state, bytes, text.size());
      continue;
    }
    for (std::string_view label : kCpuIdentityLabels) {
      if (text.find(label) != std::string_view::npos) {
        crypto_generichash_update(&hash.state, bytes, text.size());
      }
    }
  }
  if (kind == KeyKind::kNew) {
    // The word is added in host byte order, after all the lines.
    unsigned char word[sizeof hwcap];
    std::memcpy(word, &hwcap, sizeof word);
    crypto_generichash_update(&hash.state, word, sizeof word);
  }
  return crypto_generichash_final(&hash.state, part, kPartSize) == 0;
}

// Hashes the serial, address and processor parts, in that order, into kVaultKeySize bytes, reusing
// one part buffer. Any failing source fails the key, and key is written only after the final hash
// succeeds.
[[nodiscard]] bool BuildKey(const VaultMachine& machine, KeyKind kind, unsigned char* key) {
  HashState hash;
  if (crypto_generichash_init(&hash.state, nullptr, 0, kVaultKeySize) != 0) return false;
  Secret<kPartSize> part;
  if (!SerialPart(part.data)) return false;
  crypto_generichash_update(&hash.state, part.data, kPartSize);
  if (!AddressPart(part.data)) return false;
  crypto_generichash_update(&hash.state, part.data, kPartSize);
  if (!ProcessorPart(machine, kind, part.data)) return false;
  crypto_generichash_update(&hash.state, part.data, kPartSize);
  Secret<kVaultKeySize> out;
  if (crypto_generichash_final(&hash.state, out.data, kVaultKeySize) != 0) return false;
  std::memcpy(key, out.data, kVaultKeySize);
  return true;
}

// Reads exactly kVaultFileSize bytes; false on a short read.
[[nodiscard]] bool ReadSealed(int fd, unsigned char* sealed) {
  // ReadAll's result must equal the full size; an error or a short count gives false.
  return ReadAll(fd, sealed, kVaultFileSize) == static_cast<ssize_t>(kVaultFileSize);
}

// Takes the descriptor out of fd so that it is closed exactly once, here, where a close error can
// be logged.
void CloseLoaded(UniqueFd& fd) {
  if (close(fd.release()) != 0)
    VaultLog(LOG_CRIT, "unable to load the Vault (close), %s", std::strerror(errno));
}

// Writes the sealed vault to a new file beside the vault and syncs it.
// False (logged) when any step fails; the new file is then removed.
[[nodiscard]] bool WriteNewVault(const std::string& path, const unsigned char* sealed) {
  // Clears a .new file left over from an earlier failed run; without this, O_EXCL below would fail
  // on it.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    VaultLog(LOG_CRIT, "unable to flush the Vault (open), %s", std::strerror(errno));
    return false;
  }
  UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_SYNC | O_CLOEXEC, 0400));
  if (!fd.valid()) {
    VaultLog(LOG_CRIT, "unable to flush the Vault (open), %s", std::strerror(errno));
    return false;
  }
  bool written = false;
  // Each step runs only if the one before it succeeded, and only the first failure is logged.
  if (fchown(fd.get(), 0, 0) != 0) {
    VaultLog(LOG_CRIT, "unable to flush the Vault (chown), %s", std::strerror(errno));
  } else if (!WriteAll(fd.get(), sealed, kVaultFileSize)) {
    VaultLog(LOG_CRIT, "unable to flush the Vault (write), %s", std::strerror(errno));
  } else if (fsync(fd.get()) != 0) {
    VaultLog(LOG_CRIT, "unable to flush the Vault (fsync), %s", std::strerror(errno));
  } else {
    written = true;
  }
  // A close error is logged only when every step before it worked.
  if (close(fd.release()) != 0 && written) {
    VaultLog(LOG_CRIT, "unable to flush the Vault (close), %s", std::strerror(errno));
    written = false;
  }
  // Any failure removes the partial file, so it is never renamed over the vault.
  if (!written) (void)unlink(path.c_str());
  return written;
}

// Syncing the directory puts the rename itself on disk.
[[nodiscard]] bool SyncDirectory(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && fsync(fd.get()) == 0;
}

}  // namespace

// A single default VaultMachine made on first use and shared by every overload that takes no
// machine.
const VaultMachine& VaultRunningSystem() {
  static const VaultMachine machine;
  return machine;
}

bool VaultKeyNew(const VaultMachine& machine, unsigned char* key) {
  return BuildKey(machine, KeyKind::kNew, key);
}

bool VaultKeyLegacy(const VaultMachine& machine, unsigned char* key) {
  return BuildKey(machine, KeyKind::kLegacy, key);
}

// The same serial always gives the same nonce, which is how a load finds the nonce that the flush
// sealed with.
bool VaultNonce(unsigned char* nonce) {
  Serial serial;
  if (!ReadSerial(serial)) return false;
  return crypto_generichash(nonce, kVaultNonceSize,
                            reinterpret_cast<const unsigned char*>(serial.text), serial.length,
                            nullptr, 0) == 0;
}

namespace {

// The key of kind and the nonce for one vault operation; logs which of the
// two could not be built.
[[nodiscard]] bool KeyAndNonce(const VaultMachine& machine, KeyKind kind, const char* key_failure,
                               unsigned char* key, unsigned char* nonce) {
  // The key is built first and the nonce second; key_failure is the message logged when the key
  // cannot be built.
  if (!BuildKey(machine, kind, key)) {
    VaultLog(LOG_ERR, "%s", key_failure);
    return false;
  }
  if (!VaultNonce(nonce)) {
    VaultLog(LOG_ERR, "fail to get nonce");
    return false;
  }
  return true;
}

}  // namespace

// True only for a regular file of the sealed size that opens with the new key. A missing file, a
// wrong size, or a failed decryption all give false, which sends UpdateTarnPKIVaultKey on to the
// legacy load.
bool VaultIsNew(const VaultMachine& machine) {
  Secret<kVaultKeySize> key;
  Secret<kVaultNonceSize> nonce;
  if (!KeyAndNonce(machine, KeyKind::kNew, "fail to get legacy key", key.data, nonce.data))
    return false;
  UniqueFd fd(open(kVaultPath, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;

  bool is_new = false;
  if (S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kVaultFileSize)) {
    unsigned char sealed[kVaultFileSize] = {};
    if (!ReadSealed(fd.get(), sealed)) {
      VaultLog(LOG_ERR, "unable to read the Vault");
    } else {
      // The decrypted bytes only prove that the key fits, and they are wiped when plain goes.
      Secret<kVaultPlainSize> plain;
      is_new =
          crypto_secretbox_open_easy(plain.data, sealed, kVaultFileSize, nonce.data, key.data) == 0;
    }
  }
  CloseLoaded(fd);
  return is_new;
}

bool VaultLoad(const VaultMachine& machine, unsigned char* plain, size_t size) {
  // The caller's buffer must be exactly the plain size.
  if (size != kVaultPlainSize) return false;
  Secret<kVaultKeySize> key;
  Secret<kVaultNonceSize> nonce;
  if (!KeyAndNonce(machine, KeyKind::kLegacy, "fail to get legacy key", key.data, nonce.data))
    return false;
  UniqueFd fd(open(kVaultPath, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // For a missing vault the tests see "unable to load the Vault (open), No such file or
    // directory" at severity 2.
    VaultLog(LOG_CRIT, "unable to load the Vault (open), %s", std::strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;

  bool loaded = false;
  if (!S_ISREG(st.st_mode)) {
    VaultLog(LOG_CRIT, "invalid Vault: !S_ISREG");
  } else if (st.st_size != static_cast<off_t>(kVaultFileSize)) {
    VaultLog(LOG_CRIT, "invalid Vault: st_size");
  } else {
    unsigned char sealed[kVaultFileSize] = {};
    if (!ReadSealed(fd.get(), sealed)) {
      VaultLog(LOG_ERR, "unable to read the Vault");
    } else if (crypto_secretbox_open_easy(plain, sealed, kVaultFileSize, nonce.data, key.data) !=
               0) {
      // A failed open wipes plain so that the caller never keeps partial output.
      sodium_memzero(plain, size);
      VaultLog(LOG_ERR, "fail to decrypt vault");
    } else {
      loaded = true;
    }
  }
  CloseLoaded(fd);
  return loaded;
}

bool VaultFlush(const VaultMachine& machine, const unsigned char* plain, size_t size) {
  // Seals with the new key, writes the .new file, runs before_rename if set, renames over the
  // vault, then syncs the directory. The rename replaces the vault in one step, so readers see
  // either the old file or the new one.
  if (size != kVaultPlainSize) return false;
  Secret<kVaultKeySize> key;
  Secret<kVaultNonceSize> nonce;
  if (!KeyAndNonce(machine, KeyKind::kNew, "fail to get key", key.data, nonce.data)) return false;
  unsigned char sealed[kVaultFileSize] = {};
  if (crypto_secretbox_easy(sealed, plain, size, nonce.data, key.data) != 0) {
    VaultLog(LOG_CRIT, "unable to flush the Vault (encrypt)");
    return false;
  }

  const std::string new_path = kVaultNewPath;
  if (!WriteNewVault(new_path, sealed)) return false;
  // Runs after the new file is complete and synced, just before it replaces the vault.
  if (machine.before_rename) machine.before_rename();
  if (rename(new_path.c_str(), kVaultPath) != 0) {
    VaultLog(LOG_CRIT, "unable to flush the Vault (rename), %s", std::strerror(errno));
    (void)unlink(new_path.c_str());
    return false;
  }
  // Failing here fails the flush even though the rename has already happened.
  if (!SyncDirectory(kVaultDir)) {
    VaultLog(LOG_CRIT, "unable to flush the Vault (fsync dir), %s", std::strerror(errno));
    return false;
  }
  return true;
}

// A missing vault is not an error here, other failures are only logged, and the result is always
// true.
bool VaultFixOwner(void) {
  const std::string path = kVaultPath;
  if (chown(path.c_str(), 0, 0) != 0 && errno != ENOENT)
    VaultLog(LOG_ERR, "unable to chown the Vault");
  if (chmod(path.c_str(), 0400) != 0 && errno != ENOENT)
    VaultLog(LOG_ERR, "unable to chmod the Vault");
  return true;
}

int UpdateTarnPKIVaultKey(const VaultMachine& machine) {
  // sodium_init returns 1 when already initialised; only a negative result stops the hook.
  if (sodium_init() < 0) return -1;
  int result = 0;
  // A vault that is already re-keyed is left alone, so a second run only fixes owner and mode.
  if (VaultIsNew(machine)) {
    TLOG(LOG_ERR, kModule, "new vault, skip update");
  } else {
    Secret<kVaultPlainSize> plain;
    if (!VaultLoad(machine, plain.data, kVaultPlainSize)) {
      TLOG(LOG_ERR, kModule, "UpdateTarnPKIVaultKey fail (load)");
      result = -1;
    } else if (!VaultFlush(machine, plain.data, kVaultPlainSize)) {
      TLOG(LOG_ERR, kModule, "UpdateTarnPKIVaultKey fail (flush)");
      result = -1;
    } else {
      // A copy left behind would read the re-keyed vault with the old key.
      for (const char* library : kPackageLibraries) {
        // Each copy is removed on its own; a missing copy is fine, and other errors are logged
        // without failing the hook.
        if (unlink(library) != 0 && errno != ENOENT) {
          TLOG(LOG_ERR, kModule, "%s could not be removed [%m]", library);
        }
      }
    }
  }
  (void)VaultFixOwner();  // logs what it could not fix; never fails the hook
  // 0 on success or when the vault was already new; -1 when sodium, the load or the flush failed.
  return result;
}

// These overloads bind the running system's machine.
int UpdateTarnPKIVaultKey(void) { return UpdateTarnPKIVaultKey(VaultRunningSystem()); }
bool VaultIsNew(void) { return VaultIsNew(VaultRunningSystem()); }
bool VaultLoad(unsigned char* plain, size_t size) {
  return VaultLoad(VaultRunningSystem(), plain, size);
}
bool VaultFlush(const unsigned char* plain, size_t size) {
  return VaultFlush(VaultRunningSystem(), plain, size);
}
bool VaultKeyNew(unsigned char* key) { return VaultKeyNew(VaultRunningSystem(), key); }
bool VaultKeyLegacy(unsigned char* key) { return VaultKeyLegacy(VaultRunningSystem(), key); }
