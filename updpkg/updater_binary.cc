/*
 * Classifies a file by its ELF identification, header and program headers, all read with pread at
 * fixed offsets. It returns true only for a 64-bit little-endian aarch64 executable with no
 * PT_INTERP header. *why is set only when the file cannot be opened; every other rejection returns
 * false with a description in *kind. A dynamically linked or foreign-machine executable still gets
 * a full description.
 */
#include "updpkg/updater_binary.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "libtarn/file/unique_fd.h"
#include "updpkg/output.h"

namespace {

// The interpreter named by a PT_INTERP header: at most this long.
constexpr size_t kLongestInterpreter = 256;
// Program headers read at most: more is no program a build makes.
constexpr unsigned kMostProgramHeaders = 256;

// Machines not listed are named by number, such as "machine 8".
[[nodiscard]] std::string MachineName(uint16_t machine) {
  switch (machine) {
    case EM_AARCH64:
      return "64-bit ARM (aarch64)";
    case EM_X86_64:
      return "x86-64";
    case EM_ARM:
      return "32-bit ARM";
    case EM_386:
      return "x86 (32-bit)";
    case EM_RISCV:
      return "RISC-V";
    default:
      return "machine " + std::to_string(machine);
  }
}

// A short read counts as a failure, so a truncated file is reported instead of read as zeros.
[[nodiscard]] bool ReadAt(int fd, void* buffer, size_t length, off_t offset) {
  return pread(fd, buffer, length, offset) == static_cast<ssize_t>(length);
}

}  // namespace

bool DescribeUpdaterBinary(const std::string& path, std::string* kind, std::string* why) {
  kind->clear();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *why = ErrnoText("cannot read " + path);
    return false;
  }
  unsigned char ident[EI_NIDENT] = {};
  // Only the identification bytes are read first, so that the class and byte order can be checked
  // before the 64-bit header is read.
  if (!ReadAt(fd.get(), ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    *kind = "no ELF file";
    return false;
  }
  // A 32-bit class is named as such; any other value rejected here is described as big-endian.
  if (ident[EI_CLASS] != ELFCLASS64 || ident[EI_DATA] != ELFDATA2LSB) {
    *kind = ident[EI_CLASS] == ELFCLASS32 ? "a 32-bit ELF file" : "a big-endian ELF file";
    return false;
  }
  Elf64_Ehdr header;
  if (!ReadAt(fd.get(), &header, sizeof header, 0)) {
    *kind = "a truncated ELF file";
    return false;
  }
  const std::string machine = MachineName(header.e_machine);
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    *kind = "an ELF file for " + machine + " that is no executable";
    return false;
  }
  // The entry size must equal sizeof(Elf64_Phdr) so the headers can be read straight into the
  // vector, and their count is limited to 1..256.
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
      header.e_phnum > kMostProgramHeaders) {
    *kind = "an ELF file for " + machine + " without usable program headers";
    return false;
  }
  std::vector<Elf64_Phdr> headers(header.e_phnum);
  if (!ReadAt(fd.get(), headers.data(), headers.size() * sizeof(Elf64_Phdr),
              static_cast<off_t>(header.e_phoff))) {
    *kind = "a truncated ELF file";
    return false;
  }
  std::string interpreter;
  bool has_interpreter = false;
  for (const Elf64_Phdr& program : headers) {
    if (program.p_type != PT_INTERP) {
      continue;
    }
    has_interpreter = true;
    // Reads at most 256 bytes plus a terminating NUL. If the read fails, interpreter stays empty
    // and is shown as "unreadable". With several PT_INTERP headers, the last readable one is kept.
    std::vector<char> text(std::min<uint64_t>(program.p_filesz, kLongestInterpreter) + 1, '\0');
    if (ReadAt(fd.get(), text.data(), text.size() - 1, static_cast<off_t>(program.p_offset))) {
      interpreter = text.data();
    }
  }
  if (has_interpreter) {
    *kind = "a dynamically linked " + machine + " executable (interpreter " +
            (interpreter.empty() ? "unreadable" : interpreter) + ")";
  } else {
    *kind = "a static " + machine + " executable";
  }
  // Any interpreter or any machine other than aarch64 gives false, with its description left in
  // *kind.
  return header.e_machine == EM_AARCH64 && !has_interpreter;
}
