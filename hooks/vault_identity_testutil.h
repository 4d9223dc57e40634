// An independent derivation of the key vault's keys for tests: a machine
// identity (serial, internal addresses, processor description) and the keys
// and nonce built from it with libsodium directly, to seal and open vaults.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vault_identity {

using Bytes = std::vector<unsigned char>;

inline constexpr uint32_t kHwcap = 0x000008FF;

inline constexpr char kSerial[] = "2150PQN812345";
inline constexpr char kCpuinfo[] =
    "processor\t: 0\n"
    "BogoMIPS\t: 50.00\n"
    "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 8\n"
    "CPU variant\t: 0x0\n"
    "CPU part\t: 0xd03\n"
    "CPU revision\t: 4\n"
    "\n"
    "processor\t: 1\n"
    "CPU implementer\t: 0x41\n"
    "CPU part\t: 0xd03 CPU revision\t: 4\n";
// The addresses of the two internal interfaces, and one more line that the
// count of 2 leaves out.
inline constexpr char kMacLines[] = "001132aabbcc\n001132aabbcd\n001132ffffff\n";
inline constexpr unsigned char kMacBytes[] = {0x00, 0x11, 0x32, 0xaa, 0xbb, 0xcc,
                                              0x00, 0x11, 0x32, 0xaa, 0xbb, 0xcd};

inline bool FakeHwcap(uint32_t* word) {
  *word = kHwcap;
  return true;
}

inline bool NoHwcap(uint32_t*) { return false; }

inline Bytes Hash(size_t length, const Bytes& input) {
  Bytes out(length);
  EXPECT_EQ(0, crypto_generichash(out.data(), length, input.data(), input.size(), nullptr, 0));
  return out;
}

inline Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The identity lines of kCpuinfo as the new key takes them: the last line
// holds two labels and is taken twice.
inline Bytes NewProcessorInput(uint32_t hwcap) {
  std::string lines =
      "CPU implementer\t: 0x41\n"
      "CPU architecture: 8\n"
      "CPU variant\t: 0x0\n"
      "CPU part\t: 0xd03\n"
      "CPU revision\t: 4\n"
      "CPU implementer\t: 0x41\n"
      "CPU part\t: 0xd03 CPU revision\t: 4\n"
      "CPU part\t: 0xd03 CPU revision\t: 4\n";
  char word[sizeof hwcap];
  std::memcpy(word, &hwcap, sizeof word);
  lines.append(word, sizeof word);
  return Of(lines);
}

inline Bytes KeyFrom(const Bytes& processor_input) {
  Bytes addresses(std::begin(kMacBytes), std::end(kMacBytes));
  return Hash(32, Cat({Hash(16, Of(kSerial)), Hash(16, addresses), Hash(16, processor_input)}));
}

inline Bytes LegacyKey() { return KeyFrom(Of(kCpuinfo)); }
inline Bytes NewKey(uint32_t hwcap = kHwcap) { return KeyFrom(NewProcessorInput(hwcap)); }
inline Bytes Nonce() { return Hash(24, Of(kSerial)); }

inline Bytes Plaintext() {
  Bytes plain(496);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7 + 3);
  return plain;
}

inline Bytes Seal(const Bytes& plain, const Bytes& key) {
  Bytes sealed(plain.size() + crypto_secretbox_MACBYTES);
  EXPECT_EQ(0, crypto_secretbox_easy(sealed.data(), plain.data(), plain.size(), Nonce().data(),
                                     key.data()));
  return sealed;
}

// Opens sealed with key; empty when it does not open.
inline Bytes Open(const Bytes& sealed, const Bytes& key) {
  if (sealed.size() < crypto_secretbox_MACBYTES) return {};
  Bytes plain(sealed.size() - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), Nonce().data(),
                                 key.data()) != 0) {
    return {};
  }
  return plain;
}

}  // namespace vault_identity
