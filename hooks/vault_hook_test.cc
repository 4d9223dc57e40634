#include "hooks/vault_hook.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "hooks/testing/hook_appliance.h"
#include "hooks/testing/vault_identity.h"
#include "libtarn/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace vault_identity;

// A machine below a temporary root: identity files, vault, package libraries.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    dir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(dir_->ok());
    root_ = dir_->path();
    machine_.root = root_;
    machine_.hwcap = FakeHwcap;
    Write("/proc/sys/kernel/tarn_serial", std::string(kSerial) + "\n");
    Write("/proc/sys/kernel/tarn_internal_netif_num", "2\n");
    Write("/proc/sys/kernel/tarn_mac_addresses", kMacLines);
    Write("/proc/cpuinfo", kCpuinfo);
    fs::create_directories(root_ + "/.system_info");
    for (const char* library : kPackageLibraries) Write(library, "ELF");
  }

  void TearDown() override { dir_.reset(); }

  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root_ + path).parent_path());
    std::ofstream(root_ + path, std::ios::binary | std::ios::trunc) << text;
  }

  void WriteVault(const Bytes& bytes) {
    std::string path = VaultPath();
    unlink(path.c_str());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    // Start from an owner and mode the hook has to put right.
    ASSERT_EQ(0, chown(path.c_str(), 1, 1));
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
  }

  Bytes ReadVault() const {
    std::ifstream in(VaultPath(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string VaultPath() const { return root_ + "/.system_info/Sone.9"; }

  int LibrariesLeft() const {
    int left = 0;
    for (const char* library : kPackageLibraries) left += fs::exists(root_ + library) ? 1 : 0;
    return left;
  }

  void ExpectOwnerAndMode() const {
    struct stat st;
    ASSERT_EQ(0, stat(VaultPath().c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ(0400u, st.st_mode & 07777);
  }

  std::unique_ptr<TempDir> dir_;
  std::string root_;
  VaultMachine machine_;
};

TEST_F(VaultTest, KeysAndNonceFollowTheMachineIdentity) {
  unsigned char key[kVaultKeySize];
  ASSERT_TRUE(VaultKeyLegacy(machine_, key));
  EXPECT_EQ(LegacyKey(), Bytes(key, key + kVaultKeySize));
  ASSERT_TRUE(VaultKeyNew(machine_, key));
  EXPECT_EQ(NewKey(), Bytes(key, key + kVaultKeySize));
  unsigned char nonce[kVaultNonceSize];
  ASSERT_TRUE(VaultNonce(machine_, nonce));
  EXPECT_EQ(Nonce(), Bytes(nonce, nonce + kVaultNonceSize));
}

TEST_F(VaultTest, CapabilityWordOfZeroIsUsed) {
  machine_.hwcap = [](uint32_t* word) {
    *word = 0;
    return true;
  };
  unsigned char key[kVaultKeySize];
  ASSERT_TRUE(VaultKeyNew(machine_, key));
  EXPECT_EQ(KeyFrom(NewProcessorInput(0)), Bytes(key, key + kVaultKeySize));
}

TEST_F(VaultTest, LegacyVaultIsRekeyed) {
  WriteVault(Seal(Plaintext(), LegacyKey()));
  EXPECT_FALSE(VaultIsNew(machine_));

  EXPECT_EQ(0, UpdateTarnPKIVaultKey(machine_));

  Bytes vault = ReadVault();
  ASSERT_EQ(512u, vault.size());
  EXPECT_EQ(Plaintext(), Open(vault, NewKey()));
  EXPECT_TRUE(Open(vault, LegacyKey()).empty());
  ExpectOwnerAndMode();
  EXPECT_EQ(0, LibrariesLeft());
  EXPECT_FALSE(fs::exists(root_ + "/.system_info/Sone.9.new"));
  EXPECT_TRUE(VaultIsNew(machine_));
}

TEST_F(VaultTest, NewVaultIsLeftAsItIs) {
  Bytes sealed = Seal(Plaintext(), NewKey());
  WriteVault(sealed);
  EXPECT_TRUE(VaultIsNew(machine_));

  EXPECT_EQ(0, UpdateTarnPKIVaultKey(machine_));

  EXPECT_EQ(sealed, ReadVault());
  ExpectOwnerAndMode();
  EXPECT_EQ(8, LibrariesLeft());
}

TEST_F(VaultTest, RunningTwiceIsHarmless) {
  WriteVault(Seal(Plaintext(), LegacyKey()));
  ASSERT_EQ(0, UpdateTarnPKIVaultKey(machine_));
  Bytes once = ReadVault();
  EXPECT_EQ(0, UpdateTarnPKIVaultKey(machine_));
  EXPECT_EQ(once, ReadVault());
}

// Vaults the hook must refuse: the file stays as it was, the package
// libraries stay, and the owner and mode are still put right.
TEST_F(VaultTest, BadVaultsFailAndStayUnchanged) {
  Bytes random_key(32);
  randombytes_buf(random_key.data(), random_key.size());
  Bytes legacy = Seal(Plaintext(), LegacyKey());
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
  for (const auto& c : cases) {
    WriteVault(c.vault);
    EXPECT_FALSE(VaultIsNew(machine_)) << c.name;
    unsigned char plain[kVaultPlainSize];
    EXPECT_FALSE(VaultLoad(machine_, plain, sizeof plain)) << c.name;
    EXPECT_EQ(-1, UpdateTarnPKIVaultKey(machine_)) << c.name;
    EXPECT_EQ(c.vault, ReadVault()) << c.name;
    ExpectOwnerAndMode();
    EXPECT_EQ(8, LibrariesLeft()) << c.name;
  }
}

// Identity inputs from which no key can be built.
TEST_F(VaultTest, UnusableIdentityFails) {
  const struct {
    const char* name;
    const char* path;
    const char* text;
  } cases[] = {
      {"address line of 11 bytes", "/proc/sys/kernel/tarn_mac_addresses", "001132aabb\n001132aabbcd\n"},
      {"address line of 14 bytes", "/proc/sys/kernel/tarn_mac_addresses", "001132aabbcc0\n001132aabbcd\n"},
      {"address line not hexadecimal", "/proc/sys/kernel/tarn_mac_addresses", "001132aabbxx\n001132aabbcd\n"},
      {"fewer addresses than the count", "/proc/sys/kernel/tarn_mac_addresses", "001132aabbcc\n"},
      {"count of 0", "/proc/sys/kernel/tarn_internal_netif_num", "0\n"},
      {"count not a number", "/proc/sys/kernel/tarn_internal_netif_num", "two\n"},
      {"count above 65535", "/proc/sys/kernel/tarn_internal_netif_num", "65536\n"},
      {"empty serial file", "/proc/sys/kernel/tarn_serial", ""},
  };
  Bytes legacy = Seal(Plaintext(), LegacyKey());
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    Write(c.path, c.text);
    WriteVault(legacy);
    unsigned char key[kVaultKeySize] = {};
    EXPECT_FALSE(VaultKeyLegacy(machine_, key)) << c.name;
    EXPECT_FALSE(VaultKeyNew(machine_, key)) << c.name;
    EXPECT_EQ(Bytes(kVaultKeySize, 0), Bytes(key, key + kVaultKeySize)) << c.name;
    EXPECT_EQ(-1, UpdateTarnPKIVaultKey(machine_)) << c.name;
    EXPECT_EQ(legacy, ReadVault()) << c.name;
    EXPECT_EQ(8, LibrariesLeft()) << c.name;
  }
}

TEST_F(VaultTest, MissingIdentityFileFails) {
  const char* const paths[] = {
      "/proc/sys/kernel/tarn_serial",
      "/proc/sys/kernel/tarn_internal_netif_num",
      "/proc/sys/kernel/tarn_mac_addresses",
      "/proc/cpuinfo",
  };
  for (const char* path : paths) {
    TearDown();
    SetUp();
    WriteVault(Seal(Plaintext(), LegacyKey()));
    ASSERT_EQ(0, unlink((root_ + path).c_str()));
    unsigned char key[kVaultKeySize];
    EXPECT_FALSE(VaultKeyLegacy(machine_, key)) << path;
    EXPECT_EQ(-1, UpdateTarnPKIVaultKey(machine_)) << path;
    EXPECT_EQ(8, LibrariesLeft()) << path;
  }
}

// Without AT_HWCAP the legacy vault still opens but cannot be sealed anew.
TEST_F(VaultTest, MissingCapabilityWordFailsTheFlush) {
  machine_.hwcap = NoHwcap;
  Bytes legacy = Seal(Plaintext(), LegacyKey());
  WriteVault(legacy);
  unsigned char key[kVaultKeySize];
  EXPECT_FALSE(VaultKeyNew(machine_, key));
  EXPECT_TRUE(VaultKeyLegacy(machine_, key));
  EXPECT_EQ(-1, UpdateTarnPKIVaultKey(machine_));
  EXPECT_EQ(legacy, ReadVault());
  EXPECT_EQ(8, LibrariesLeft());
}

TEST_F(VaultTest, MissingVaultFails) {
  EXPECT_FALSE(VaultIsNew(machine_));
  EXPECT_EQ(-1, UpdateTarnPKIVaultKey(machine_));
  EXPECT_TRUE(VaultFixOwner(machine_));
  EXPECT_FALSE(fs::exists(VaultPath()));
  EXPECT_EQ(8, LibrariesLeft());
}

TEST_F(VaultTest, WrongBufferSizeIsRefused) {
  WriteVault(Seal(Plaintext(), LegacyKey()));
  unsigned char plain[kVaultPlainSize + 1] = {};
  EXPECT_FALSE(VaultLoad(machine_, plain, kVaultPlainSize + 1));
  EXPECT_FALSE(VaultLoad(machine_, plain, kVaultPlainSize - 1));
  EXPECT_FALSE(VaultFlush(machine_, plain, kVaultPlainSize - 1));
  EXPECT_EQ(Seal(Plaintext(), LegacyKey()), ReadVault());
}

// The process stops after the new vault is written beside the old one and
// before the rename: the old vault is whole, and the next run completes.
TEST_F(VaultTest, StopBeforeRenameKeepsTheOldVault) {
  Bytes legacy = Seal(Plaintext(), LegacyKey());
  WriteVault(legacy);
  machine_.before_rename = [] { _exit(9); };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(UpdateTarnPKIVaultKey(machine_) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(9, WEXITSTATUS(status));

  EXPECT_EQ(legacy, ReadVault());
  EXPECT_EQ(8, LibrariesLeft());
  Bytes left_new;
  {
    std::ifstream in(root_ + "/.system_info/Sone.9.new", std::ios::binary);
    left_new.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(Plaintext(), Open(left_new, NewKey()));

  machine_.before_rename = nullptr;
  EXPECT_EQ(0, UpdateTarnPKIVaultKey(machine_));
  EXPECT_EQ(Plaintext(), Open(ReadVault(), NewKey()));
  EXPECT_FALSE(fs::exists(root_ + "/.system_info/Sone.9.new"));
  EXPECT_EQ(0, LibrariesLeft());
}

// A symbolic link planted where the new vault is written is not followed.
TEST_F(VaultTest, LinkInPlaceOfTheNewVaultIsNotFollowed) {
  WriteVault(Seal(Plaintext(), LegacyKey()));
  Write("/elsewhere", "keep");
  ASSERT_EQ(0, symlink((root_ + "/elsewhere").c_str(), (root_ + "/.system_info/Sone.9.new").c_str()));
  EXPECT_EQ(0, UpdateTarnPKIVaultKey(machine_));
  EXPECT_EQ(Plaintext(), Open(ReadVault(), NewKey()));
  std::ifstream in(root_ + "/elsewhere");
  EXPECT_EQ("keep", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// The hook on the fixed paths of the simulated appliance, with its messages.
namespace appliance_runs {

const char kFailLoad[] = "3 updater_hook_pre_lib: UpdateTarnPKIVaultKey fail (load)";
const char kNoLegacyKey[] = "3 fail to get legacy key";

struct ApplianceCase {
  const char* name;
  Bytes vault;  // empty: a directory stands where the vault should be
  const char* identity_path;  // an identity file to overwrite, or nullptr
  const char* identity_text;
  int result;
  std::vector<std::string> log;
  bool rekeyed;
};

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
      {"legacy vault", legacy, nullptr, nullptr, 0, {}, true},
      {"new vault", sealed_new, nullptr, nullptr, 0, {"3 updater_hook_pre_lib: new vault, skip update"}, false},
      {"511 bytes", short_vault, nullptr, nullptr, -1, {"2 invalid Vault: st_size", kFailLoad}, false},
      {"513 bytes", long_vault, nullptr, nullptr, -1, {"2 invalid Vault: st_size", kFailLoad}, false},
      {"directory", {}, nullptr, nullptr, -1, {"2 invalid Vault: !S_ISREG", kFailLoad}, false},
      {"neither key", no_key, nullptr, nullptr, -1, {"3 fail to decrypt vault", kFailLoad}, false},
      {"address line of 11 bytes", legacy, "/proc/sys/kernel/tarn_mac_addresses", "001132aabb\n001132aabbcd\n",
       -1, {kNoLegacyKey, kNoLegacyKey, kFailLoad}, false},
      {"count of 0", legacy, "/proc/sys/kernel/tarn_internal_netif_num", "0\n", -1,
       {kNoLegacyKey, kNoLegacyKey, kFailLoad}, false},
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
      if (!c.vault.empty()) {
        EXPECT_EQ(c.vault, hook_appliance::ReadVault(app));
      }
      EXPECT_EQ(8, hook_appliance::LibrariesLeft(app));
    }
  }
}

}  // namespace appliance_runs

}  // namespace
