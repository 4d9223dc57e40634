/*
 * Computes what cksum -o 3 prints for a package entry, using zlib's crc32. FileCksumOf picks by
 * the lstat mode it is given. Devices and FIFOs give zeros without being opened. A symbolic link
 * gives its text's length and a CRC of that text only in bytes_crc. A regular file is read in 64
 * KiB chunks into a running CRC, and FileCksumWords formats the result.
 */
#include "updpkg/file_cksum.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "libtarn/file/read_write_all.h"
#include "libtarn/file/unique_fd.h"
#include "updpkg/output.h"

namespace {

constexpr size_t kChunk = 1 << 16;

}  // namespace

// Feeds zlib's crc32 in pieces of at most its uInt maximum, because uInt can be narrower than
// size_t; a buffer over 4 GiB would otherwise have its length cut. Passing an earlier result as
// crc continues that CRC.
uint32_t Crc32Of(const void* bytes, size_t length, uint32_t crc) {
  const auto* data = static_cast<const Bytef*>(bytes);
  uLong value = crc;
  while (length > 0) {
    const auto piece =
        static_cast<uInt>(std::min<size_t>(length, std::numeric_limits<uInt>::max()));
    value = crc32(value, data, piece);
    data += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(value);
}

bool FileCksumOf(const std::string& path, const struct stat& st, FileCksum* sum, std::string* why) {
  FileCksum found;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    *sum = found;
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    // Hashes only the length readlink returned, so the spare byte of the buffer never enters the
    // CRC.
    const ssize_t length = readlink(path.c_str(), text.data(), text.size());
    if (length < 0) {
      *why = ErrnoText(path);
      return false;
    }
    found.size = static_cast<uint64_t>(st.st_size);
    found.bytes_crc = Crc32Of(text.data(), static_cast<size_t>(length));
    *sum = found;
    return true;
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    *why = ErrnoText(path);
    return false;
  }
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    const ssize_t got = ReadAll(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      *why = ErrnoText(path);
      return false;
    }
    if (got == 0) {
      break;
    }
    // Each chunk continues the CRC of the chunks before it, so the result matches one CRC over the
    // whole file.
    found.crc = Crc32Of(buffer.data(), static_cast<size_t>(got), found.crc);
    found.size += static_cast<uint64_t>(got);
  }
  // For a regular file the listed CRC and the CRC of its bytes are the same value.
  found.bytes_crc = found.crc;
  *sum = found;
  return true;
}

std::string FileCksumWords(const FileCksum& sum) {
  // Both in decimal, as in "0 0" for a FIFO.
  return std::to_string(sum.crc) + " " + std::to_string(sum.size);
}
