// Which updater the tests run, and how a test starts a program built for
// another machine.
//
// Tests run the updater of their own build tree unless UPDATER_TEST_BINARY
// names another build of it: that is how the shipped forms (the static
// native and the static 64-bit ARM updater) go through the same tests
// (scripts/test-shipped.sh).
//
// A 64-bit ARM program on another machine runs under Debian's user-mode
// emulator, started explicitly: a binfmt_misc registration that would let the
// kernel do it may be missing or impossible (containers, fresh CI machines).
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace program_under_test {

inline constexpr char kAarch64Emulator[] = "/usr/bin/qemu-aarch64-static";

// What a 64-bit ELF executable says of itself; false for anything else.
struct ProgramKind {
  bool aarch64 = false;
  bool interpreter = false;  // dynamically linked: names a program interpreter
};
inline bool ReadProgramKind(const std::string& path, ProgramKind* kind) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  Elf64_Ehdr header{};
  bool ok = pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
            std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
            header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_phentsize == sizeof(Elf64_Phdr);
  ProgramKind found;
  found.aarch64 = header.e_machine == EM_AARCH64;
  for (unsigned i = 0; ok && i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    ok = pread(fd, &segment, sizeof segment,
               static_cast<off_t>(header.e_phoff + i * sizeof segment)) ==
         static_cast<ssize_t>(sizeof segment);
    found.interpreter = found.interpreter || (ok && segment.p_type == PT_INTERP);
  }
  close(fd);
  if (ok) {
    *kind = found;
  }
  return ok;
}

inline bool IsAarch64Program(const std::string& path) {
  ProgramKind kind;
  return ReadProgramKind(path, &kind) && kind.aarch64;
}

// execve(program, argv, envp). Where the kernel cannot run a 64-bit ARM
// program (ENOEXEC), runs it under the emulator with the same argument
// vector, argv[0] included. Returns only on failure, with errno set.
inline void ExecProgram(const std::string& program, char* const argv[], char* const envp[]) {
  execve(program.c_str(), argv, envp);
  if (errno != ENOEXEC || !IsAarch64Program(program)) {
    return;
  }
  std::vector<char*> emulated = {const_cast<char*>("qemu-aarch64-static"), const_cast<char*>("-0"),
                                 argv[0], const_cast<char*>(program.c_str())};
  for (int i = 1; argv[i] != nullptr; ++i) {
    emulated.push_back(argv[i]);
  }
  emulated.push_back(nullptr);
  execve(kAarch64Emulator, emulated.data(), envp);
}

#ifdef UPDATER_BINARY
// Path of the updater under test.
inline std::string UpdaterBinary() {
  const char* chosen = std::getenv("UPDATER_TEST_BINARY");
  return chosen != nullptr && *chosen != '\0' ? chosen : UPDATER_BINARY;
}

// Whether the updater under test runs under the emulator here.
inline bool UpdaterEmulated() {
#ifdef __aarch64__
  return false;
#else
  return IsAarch64Program(UpdaterBinary());
#endif
}

// Whether a program that starts the updater under test for a test (strace,
// prlimit), and so cannot fall back as ExecProgram does, is to start the
// emulator with it instead: a 64-bit ARM updater, where the emulator is
// installed.
inline bool UpdaterNeedsEmulator() {
  return IsAarch64Program(UpdaterBinary()) && access(kAarch64Emulator, X_OK) == 0;
}

// The processor capability word (AT_HWCAP) the updater under test gets: this
// process's, or under the emulator that of its model processor, which the
// ARM program loader shows (LD_SHOW_AUXV). 0 when it cannot be read.
inline uint32_t UpdaterHwcap() {
  if (!UpdaterNeedsEmulator()) {
    return static_cast<uint32_t>(getauxval(AT_HWCAP));
  }
  std::string command =
      std::string(kAarch64Emulator) +
      " -E LD_SHOW_AUXV=1 /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 --version";
  FILE* out = popen(command.c_str(), "re");
  if (out == nullptr) {
    return 0;
  }
  unsigned long word = 0;
  char line[256];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::sscanf(line, "AT_HWCAP: %lx", &word);
  }
  pclose(out);
  return static_cast<uint32_t>(word);
}
#endif

}  // namespace program_under_test
