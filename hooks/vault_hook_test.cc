/*
 * Tests the vault re-keying hook inside a sandboxed appliance. Each fixture test writes an
 * identity and a vault, runs a vault function inside the appliance through run_function, and
 * checks the vault bytes, its owner and mode, and how many of the eight package libraries remain.
 * Expected keys come from the separate derivation in vault_identity, with the capability word
 * supplied through the VaultMachine copy in machine_. The last test calls the no-argument entry
 * points and also checks the log lines the hook writes.
 */
#include "hooks/vault_hook.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hooks/hook_testutil.h"
#include "hooks/vault_identity_testutil.h"

namespace {

using namespace vault_identity;

// The file the new vault is written to beside the old one. A completed run leaves no such file; a
// stop before the rename leaves it behind.
constexpr char kVaultNew[] = "/.system_info/Sone.9.new";
// Derive's lambda can only hand back an int, so it writes the derived buffer here inside the
// appliance and the test then reads the buffer from this path.
constexpr char kKeyOut[] = "/tmp/vault_test.key";

// A running appliance with the machine identity, a vault directory and the
// package libraries; the vault functions run inside it, with a capability
// word of the test's choosing.
class VaultTest : public ::testing::Test {
 protected:
  // The appliance has to exist before the identity and the vault directory can be written into it.
  void SetUp() override {
    APPLIANCE_SKIP_WITHOUT_SANDBOX();
    // sodium_init gives 1 when libsodium is already initialized and a negative value on failure,
    // so any value of 0 or more is accepted.
    ASSERT_GE(sodium_init(), 0);
    app_ = std::make_unique<appliance::Appliance>(hook_appliance::Config());
    ASSERT_TRUE(app_->ok()) << app_->error();
    WriteIdentity();
    ASSERT_TRUE(app_->make_dirs("/.system_info"));
    // FakeHwcap yields kHwcap, the default of NewKey(), so NewKey() is the expected new key unless
    // a test replaces hwcap.
    machine_.hwcap = FakeHwcap;
  }

  // The identity files and the package libraries, as SetUp leaves them.
  void WriteIdentity() { ASSERT_TRUE(hook_appliance::WriteIdentity(*app_)); }

  void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(app_->write_file(path, text));
  }

  // Removes what stands at the vault path first, so that each pass of a case loop starts from just
  // the bytes given.
  void WriteVault(const Bytes& bytes) {
    ASSERT_TRUE(app_->remove(hook_appliance::kVaultPath));
    ASSERT_TRUE(hook_appliance::WriteVault(*app_, bytes));
    // Start from an owner and mode the hook has to put right.
    ASSERT_EQ(0, Inside([] { return chown(hook_appliance::kVaultPath, 1, 1); }));
  }

  Bytes ReadVault() { return hook_appliance::ReadVault(*app_); }
  int LibrariesLeft() { return hook_appliance::LibrariesLeft(*app_); }

  // lstat checks the path itself, not a link target. The 07777 mask drops the file-type bits, so
  // 0400 also rules out setuid, setgid and sticky bits.
  void ExpectOwnerAndMode() {
    std::optional<struct stat> st = app_->lstat(hook_appliance::kVaultPath);
    ASSERT_TRUE(st);
    EXPECT_EQ(0u, st->st_uid);
    EXPECT_EQ(0u, st->st_gid);
    EXPECT_EQ(0400u, st->st_mode & 07777);
  }

  // Runs fn inside the appliance and gives its result.
  int Inside(const std::function<int()>& fn) { return app_->run_function(fn); }

  // ok and bytes are kept apart so that a failed derivation can still be checked for having left
  // its zero buffer untouched.
  struct Derivation {
    bool ok = false;
    Bytes bytes;  // the buffer afterwards; it started as zero bytes
  };

  // A key or nonce of size bytes as derive makes it inside the appliance.
  Derivation Derive(bool (*derive)(const VaultMachine&, unsigned char*),
                    size_t size = kVaultKeySize) {
    // The lambda captures copies of the machine and the function pointer rather than the fixture.
    const VaultMachine machine = machine_;
    Derivation derivation;
    // The buffer is written out even when derive fails. UnusableIdentityFails relies on this to
    // check that no partial key was left.
    derivation.ok = Inside([machine, derive, size] {
                      Bytes out(size, 0);
                      bool derived = derive(machine, out.data());
                      // trunc keeps bytes from an earlier derivation from being read back.
                      std::ofstream(kKeyOut, std::ios::binary | std::ios::trunc)
                          .write(reinterpret_cast<const char*>(out.data()),
                                 static_cast<std::streamsize>(out.size()));
                      return derived ? 1 : 0;
                    }) == 1;
    std::optional<std::string> bytes = app_->read_file(kKeyOut);
    // If the file cannot be read, bytes stays empty and cannot equal any key.
    if (bytes) derivation.bytes.assign(bytes->begin(), bytes->end());
    return derivation;
  }

  // The key or nonce, or nothing when it could not be derived.
  Bytes Derived(bool (*derive)(const VaultMachine&, unsigned char*), size_t size = kVaultKeySize) {
    Derivation derivation = Derive(derive, size);
    // An empty result on failure makes a comparison against a 32-byte key fail, instead of
    // comparing zero bytes.
    return derivation.ok ? derivation.bytes : Bytes{};
  }

  int Update() {
    const VaultMachine machine = machine_;
    return Inside([machine] { return UpdateTarnPKIVaultKey(machine); });
  }
  bool IsNew() {
    const VaultMachine machine = machine_;
    return Inside([machine] { return VaultIsNew(machine) ? 1 : 0; }) == 1;
  }
  // The size parameter lets WrongBufferSizeIsRefused pass sizes other than kVaultPlainSize.
  bool Loads(size_t size = kVaultPlainSize) {
    const VaultMachine machine = machine_;
    return Inside([machine, size] {
             std::vector<unsigned char> plain(size);
             return VaultLoad(machine, plain.data(), size) ? 1 : 0;
           }) == 1;
  }

  std::unique_ptr<appliance::Appliance> app_;
  VaultMachine machine_;
};

// VaultNonce takes no machine, so this wrapper adapts it to the signature that Derive expects.
bool DeriveNonce(const VaultMachine&, unsigned char* nonce) { return VaultNonce(nonce); }

TEST_F(VaultTest, KeysAndNonceFollowTheMachineIdentity) {
  EXPECT_EQ(LegacyKey(), Derived(VaultKeyLegacy));
  EXPECT_EQ(NewKey(), Derived(VaultKeyNew));
  EXPECT_EQ(Nonce(), Derived(DeriveNonce, kVaultNonceSize));
}

// A word of 0 that the callback reports as read still counts as a capability word:
// NewProcessorInput(0) appends four zero bytes, and no failure results.
TEST_F(VaultTest, CapabilityWordOfZeroIsUsed) {
  machine_.hwcap = [](uint32_t* word) {
    *word = 0;
    return true;
  };
  EXPECT_EQ(KeyFrom(NewProcessorInput(0)), Derived(VaultKeyNew));
}

// After a re-key the vault is 512 bytes, opens with the new key only, has no file left beside it,
// and the eight libraries are gone.
TEST_F(VaultTest, LegacyVaultIsRekeyed) {
  WriteVault(Seal(Plaintext(), LegacyKey()));
  EXPECT_FALSE(IsNew());

  EXPECT_EQ(0, Update());

  Bytes vault = ReadVault();
  ASSERT_EQ(512u, vault.size());
  EXPECT_EQ(Plaintext(), Open(vault, NewKey()));
  EXPECT_TRUE(Open(vault, LegacyKey()).empty());
  ExpectOwnerAndMode();
  EXPECT_EQ(0, LibrariesLeft());
  EXPECT_FALSE(app_->exists(kVaultNew));
  EXPECT_TRUE(IsNew());
}

// A vault that already opens with the new key stays byte for byte the same, and its libraries stay
// (8), because no re-key took place.
TEST_F(VaultTest, NewVaultIsLeftAsItIs) {
  Bytes sealed = Seal(Plaintext(), NewKey());
  WriteVault(sealed);
  EXPECT_TRUE(IsNew());

  EXPECT_EQ(0, Update());

  EXPECT_EQ(sealed, ReadVault());
  ExpectOwnerAndMode();
  EXPECT_EQ(8, LibrariesLeft());
}

// The second run finds a new vault and leaves it as it is.
TEST_F(VaultTest, RunningTwiceIsHarmless) {
  WriteVault(Seal(Plaintext(), LegacyKey()));
  ASSERT_EQ(0, Update());
  Bytes once = ReadVault();
  EXPECT_EQ(0, Update());
  EXPECT_EQ(once, ReadVault());
}

// Vaults the hook must refuse: the file stays as it was, the package
// libraries stay, and the owner and mode are still put right.
TEST_F(VaultTest, BadVaultsFailAndStayUnchanged) {
  // A key drawn at random, so the vault it seals opens with neither the legacy nor the new key.
  Bytes random_key(32);
  randombytes_buf(random_key.data(), random_key.size());
  Bytes legacy = Seal(Plaintext(), LegacyKey());
  // One byte short of, and one byte past, kVaultFileSize (512).
  Bytes short_vault(legacy.begin(), legacy.end() - 1);
  Bytes long_vault = legacy;
  long_vault.push_back(0);
  const struct {
    const char* name;
    Bytes vault;
  } cases[] = {
      {"511 bytes", short_vault},
      {"513 bytes", long_vault},
      {"sealed with neither key", Seal(Plaintext(), random_key)},
      {"empty", {}},
  };
  // WriteVault sets the owner to 1:1, so ExpectOwnerAndMode shows that the hook restores 0:0 and
  // 0400 even when it fails.
  for (const auto& c : cases) {
    WriteVault(c.vault);
    EXPECT_FALSE(IsNew()) << c.name;
    EXPECT_FALSE(Loads()) << c.name;
    EXPECT_EQ(-1, Update()) << c.name;
    EXPECT_EQ(c.vault, ReadVault()) << c.name;
    ExpectOwnerAndMode();
    EXPECT_EQ(8, LibrariesLeft()) << c.name;
  }
}

// Identity inputs from which no key can be built.
TEST_F(VaultTest, UnusableIdentityFails) {
  // The byte counts in the names include the line feed: a valid address line such as
  // "001132aabbcc\n" is 13 bytes, so 11 and 14 are each wrong. The count must lie from 1 to 65535
  // and must not exceed the number of address lines.
  const struct {
    const char* name;
    const char* path;
    const char* text;
  } cases[] = {
      {"address line of 11 bytes", "/proc/sys/kernel/tarn_mac_addresses",
       "001132aabb\n001132aabbcd\n"},
      {"address line of 14 bytes", "/proc/sys/kernel/tarn_mac_addresses",
       "001132aabbcc0\n001132aabbcd\n"},
      {"address line not hexadecimal", "/proc/sys/kernel/tarn_mac_addresses",
       "001132aabbxx\n001132aabbcd\n"},
      {"fewer addresses than the count", "/proc/sys/kernel/tarn_mac_addresses", "001132aabbcc\n"},
      {"count of 0", "/proc/sys/kernel/tarn_internal_netif_num", "0\n"},
      {"count not a number", "/proc/sys/kernel/tarn_internal_netif_num", "two\n"},
      {"count above 65535", "/proc/sys/kernel/tarn_internal_netif_num", "65536\n"},
      {"empty serial file", "/proc/sys/kernel/tarn_serial", ""},
  };
  Bytes legacy = Seal(Plaintext(), LegacyKey());
  for (const auto& c : cases) {
    // The identity is rewritten on each pass, so only the one file of the case is broken.
    WriteIdentity();
    Write(c.path, c.text);
    WriteVault(legacy);
    using Deriver = bool (*)(const VaultMachine&, unsigned char*);
    // Both keys are built from the same serial and addresses, so each must fail and leave its zero
    // buffer as it was.
    for (Deriver derive : {Deriver{VaultKeyLegacy}, Deriver{VaultKeyNew}}) {
      Derivation derivation = Derive(derive);
      EXPECT_FALSE(derivation.ok) << c.name;
      EXPECT_EQ(Bytes(kVaultKeySize, 0), derivation.bytes) << c.name << ": no partial key";
    }
    EXPECT_EQ(-1, Update()) << c.name;
    EXPECT_EQ(legacy, ReadVault()) << c.name;
    EXPECT_EQ(8, LibrariesLeft()) << c.name;
  }
}

// Inside the appliance, in a mount namespace of the calling child only:
// /proc holds the identity files of /proc/sys/kernel but no cpuinfo.
bool HideCpuinfo() {
  // The three files are read before tmpfs hides /proc, and are then written again into the empty
  // tmpfs.
  const char* const kept[] = {"/proc/sys/kernel/tarn_serial",
                              "/proc/sys/kernel/tarn_internal_netif_num",
                              "/proc/sys/kernel/tarn_mac_addresses"};
  std::vector<std::string> texts;
  for (const char* path : kept) {
    std::ifstream in(path, std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Making / recursively private in the new namespace keeps the tmpfs mount from reaching the
  // parent's namespace.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories("/proc/sys/kernel", error);
  for (size_t i = 0; i < texts.size(); ++i) std::ofstream(kept[i], std::ios::binary) << texts[i];
  // Only the directory creation is checked; the file writes are not.
  return !error;
}

TEST_F(VaultTest, MissingIdentityFileFails) {
  const char* const paths[] = {
      "/proc/sys/kernel/tarn_serial",
      "/proc/sys/kernel/tarn_internal_netif_num",
      "/proc/sys/kernel/tarn_mac_addresses",
      "/proc/cpuinfo",
  };
  for (const char* path : paths) {
    WriteIdentity();
    WriteVault(Seal(Plaintext(), LegacyKey()));
    const bool cpuinfo = std::string(path) == "/proc/cpuinfo";
    // The three sysctl files are removed through the appliance. cpuinfo is hidden inside the child
    // instead, by HideCpuinfo.
    if (!cpuinfo) {
      ASSERT_TRUE(app_->remove(path));
    }
    const VaultMachine machine = machine_;
    const int result = Inside([machine, cpuinfo] {
      // 100 and 101 differ from -1, so a failed hide or a legacy key that unexpectedly derives
      // shows up as a wrong result.
      if (cpuinfo && !HideCpuinfo()) return 100;
      unsigned char key[kVaultKeySize];
      if (VaultKeyLegacy(machine, key)) return 101;
      // This runs in the same child, so the hook sees the /proc that HideCpuinfo left.
      return UpdateTarnPKIVaultKey(machine);
    });
    EXPECT_EQ(-1, result) << path;
    EXPECT_EQ(8, LibrariesLeft()) << path;
  }
}

// Without AT_HWCAP the legacy vault still opens but cannot be sealed anew.
TEST_F(VaultTest, MissingCapabilityWordFailsTheFlush) {
  // The legacy key does not use the capability word, so the load succeeds; the new key cannot be
  // built, so the flush fails and the vault is left untouched.
  machine_.hwcap = NoHwcap;
  Bytes legacy = Seal(Plaintext(), LegacyKey());
  WriteVault(legacy);
  EXPECT_FALSE(Derive(VaultKeyNew).ok);
  EXPECT_EQ(LegacyKey(), Derived(VaultKeyLegacy));
  EXPECT_EQ(-1, Update());
  EXPECT_EQ(legacy, ReadVault());
  EXPECT_EQ(8, LibrariesLeft());
}

// SetUp creates only the directory, so no vault exists. VaultFixOwner still returns true and does
// not create one.
TEST_F(VaultTest, MissingVaultFails) {
  EXPECT_FALSE(IsNew());
  EXPECT_EQ(-1, Update());
  EXPECT_EQ(1, Inside([] { return VaultFixOwner() ? 1 : 0; }));
  EXPECT_FALSE(app_->exists(hook_appliance::kVaultPath));
  EXPECT_EQ(8, LibrariesLeft());
}

TEST_F(VaultTest, WrongBufferSizeIsRefused) {
  WriteVault(Seal(Plaintext(), LegacyKey()));
  EXPECT_FALSE(Loads(kVaultPlainSize + 1));
  EXPECT_FALSE(Loads(kVaultPlainSize - 1));
  const VaultMachine machine = machine_;
  EXPECT_EQ(0, Inside([machine] {
              unsigned char plain[kVaultPlainSize] = {};
              return VaultFlush(machine, plain, kVaultPlainSize - 1) ? 1 : 0;
            }));
  // The nonce is derived from the serial alone, so sealing the same plaintext with the same key
  // gives identical bytes, and a fresh Seal can stand in for the original vault.
  EXPECT_EQ(Seal(Plaintext(), LegacyKey()), ReadVault());
}

// The process stops after the new vault is written beside the old one and
// before the rename: the old vault is whole, and the next run completes.
TEST_F(VaultTest, StopBeforeRenameKeepsTheOldVault) {
  Bytes legacy = Seal(Plaintext(), LegacyKey());
  WriteVault(legacy);
  const VaultMachine machine = machine_;
  // before_rename ends the process that calls it with status 9. The hook therefore runs in a
  // forked child, so that the lambda can report that status; -1 and -2 mark a fork or wait
  // failure.
  EXPECT_EQ(9, Inside([machine] {
              VaultMachine stopping = machine;
              stopping.before_rename = [] { _exit(9); };
              pid_t child = fork();
              if (child < 0) return -1;
              // Exit status 0 or 1 would mean the hook returned, which shows that before_rename
              // never ran.
              if (child == 0) _exit(UpdateTarnPKIVaultKey(stopping) == 0 ? 0 : 1);
              int status = 0;
              if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
              return WEXITSTATUS(status);
            }));

  EXPECT_EQ(legacy, ReadVault());
  EXPECT_EQ(8, LibrariesLeft());
  std::optional<std::string> left_new = app_->read_file(kVaultNew);
  ASSERT_TRUE(left_new);
  // The file left beside the vault is complete: it opens with the new key.
  EXPECT_EQ(Plaintext(), Open(Bytes(left_new->begin(), left_new->end()), NewKey()));

  // The vault is still legacy, so the next run re-keys it again and replaces the leftover file.
  EXPECT_EQ(0, Update());
  EXPECT_EQ(Plaintext(), Open(ReadVault(), NewKey()));
  EXPECT_FALSE(app_->exists(kVaultNew));
  EXPECT_EQ(0, LibrariesLeft());
}

// A symbolic link planted where the new vault is written is not followed.
TEST_F(VaultTest, LinkInPlaceOfTheNewVaultIsNotFollowed) {
  WriteVault(Seal(Plaintext(), LegacyKey()));
  Write("/elsewhere", "keep");
  ASSERT_TRUE(app_->make_symlink("/elsewhere", kVaultNew));
  EXPECT_EQ(0, Update());
  EXPECT_EQ(Plaintext(), Open(ReadVault(), NewKey()));
  // The link target keeps its text, and the vault is re-keyed all the same.
  EXPECT_EQ(app_->read_file("/elsewhere"), std::optional<std::string>("keep"));
}

// The hook on the fixed paths of the simulated appliance, with its messages.
namespace appliance_runs {

const char kFailLoad[] = "3 updater_hook_pre_lib: UpdateTarnPKIVaultKey fail (load)";
const char kNoLegacyKey[] = "3 fail to get legacy key";

// One run of the hook on the running system: the vault to plant, an optional identity override,
// and the expected result, log lines and outcome.
struct ApplianceCase {
  const char* name;
  Bytes vault;                // empty: a directory stands where the vault should be
  const char* identity_path;  // an identity file to overwrite, or nullptr
  const char* identity_text;
  int result;
  std::vector<std::string> log;
  bool rekeyed;
};

// The no-argument entry points take the capability word from the real auxiliary vector, so a new
// vault is sealed with MachineNewKey() rather than NewKey(). Each case gets a fresh appliance, so
// the log holds only that run.
TEST(VaultApplianceTest, HookOnTheRunningSystem) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  ASSERT_GE(sodium_init(), 0);
  const Bytes legacy = Seal(Plaintext(), LegacyKey());
  const Bytes sealed_new = Seal(Plaintext(), hook_appliance::MachineNewKey());
  Bytes random_key(32);
  randombytes_buf(random_key.data(), random_key.size());
  const Bytes no_key = Seal(Plaintext(), random_key);
  const Bytes short_vault(legacy.begin(), legacy.end() - 1);
  Bytes long_vault = legacy;
  long_vault.push_back(0);

  const ApplianceCase cases[] = {
      {.name = "legacy vault",
       .vault = legacy,
       .identity_path = nullptr,
       .identity_text = nullptr,
       .result = 0,
       .log = {},
       .rekeyed = true},
      {.name = "new vault",
       .vault = sealed_new,
       .identity_path = nullptr,
       .identity_text = nullptr,
       .result = 0,
       .log = {"3 updater_hook_pre_lib: new vault, skip update"},
       .rekeyed = false},
      {.name = "511 bytes",
       .vault = short_vault,
       .identity_path = nullptr,
       .identity_text = nullptr,
       .result = -1,
       .log = {"2 invalid Vault: st_size", kFailLoad},
       .rekeyed = false},
      {.name = "513 bytes",
       .vault = long_vault,
       .identity_path = nullptr,
       .identity_text = nullptr,
       .result = -1,
       .log = {"2 invalid Vault: st_size", kFailLoad},
       .rekeyed = false},
      {.name = "directory",
       .vault = {},
       .identity_path = nullptr,
       .identity_text = nullptr,
       .result = -1,
       .log = {"2 invalid Vault: !S_ISREG", kFailLoad},
       .rekeyed = false},
      {.name = "neither key",
       .vault = no_key,
       .identity_path = nullptr,
       .identity_text = nullptr,
       .result = -1,
       .log = {"3 fail to decrypt vault", kFailLoad},
       .rekeyed = false},
      {.name = "address line of 11 bytes",
       .vault = legacy,
       .identity_path = "/proc/sys/kernel/tarn_mac_addresses",
       .identity_text = "001132aabb\n001132aabbcd\n",
       .result = -1,
       .log = {kNoLegacyKey, kNoLegacyKey, kFailLoad},
       .rekeyed = false},
      {.name = "count of 0",
       .vault = legacy,
       .identity_path = "/proc/sys/kernel/tarn_internal_netif_num",
       .identity_text = "0\n",
       .result = -1,
       .log = {kNoLegacyKey, kNoLegacyKey, kFailLoad},
       .rekeyed = false},
  };
  for (const ApplianceCase& c : cases) {
    SCOPED_TRACE(c.name);
    appliance::Appliance app(hook_appliance::Config());
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(hook_appliance::WriteIdentity(app));
    if (c.identity_path != nullptr) {
      ASSERT_TRUE(app.write_file(c.identity_path, c.identity_text));
    }
    if (c.vault.empty()) {
      ASSERT_TRUE(app.make_dirs(hook_appliance::kVaultPath, 0700));
    } else {
      ASSERT_TRUE(hook_appliance::WriteVault(app, c.vault));
    }

    EXPECT_EQ(c.result, app.run_function([] { return UpdateTarnPKIVaultKey(); }));
    EXPECT_EQ(c.log, hook_appliance::Log(app));
    std::optional<struct stat> st = app.lstat(hook_appliance::kVaultPath);
    ASSERT_TRUE(st);
    EXPECT_EQ(0u, st->st_uid);
    EXPECT_EQ(0u, st->st_gid);
    EXPECT_EQ(0400u, st->st_mode & 07777);
    if (c.rekeyed) {
      EXPECT_EQ(Plaintext(), Open(hook_appliance::ReadVault(app), hook_appliance::MachineNewKey()));
      EXPECT_EQ(0, hook_appliance::LibrariesLeft(app));
    } else {
      // A directory has no bytes to compare, so only the library count is checked.
      if (!c.vault.empty()) {
        EXPECT_EQ(c.vault, hook_appliance::ReadVault(app));
      }
      EXPECT_EQ(8, hook_appliance::LibrariesLeft(app));
    }
  }
}

}  // namespace appliance_runs

}  // namespace
