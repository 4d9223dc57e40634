/*
 * Tests the two checksum routines. CksumSample takes an in-out offset: -1 asks it to pick a
 * position as a writer, and any other value is read as a key, position plus size, from which a
 * verifier finds the same position. It returns the sum of up to four bytes there and the file's
 * size; entries without data give fixed values, and failures leave the outputs as they were.
 * CksumFileVerify is given a directory holding checksum.tarn and rejects files that are missing,
 * malformed or have no entry to check.
 */
#include "bootimage/checksum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bootimage/file_testutil.h"
#include "libtarn/testing/temp_dir.h"

namespace {

// sum and size start at -1, so a call that leaves them untouched shows in the result.
struct SampleResult {
  int code;
  long offset;
  long sum;
  long size;
};

SampleResult Sample(const std::string& path, long offset) {
  SampleResult result{0, offset, -1, -1};
  result.code = CksumSample(path.c_str(), &result.offset, &result.sum, &result.size);
  return result;
}

// Block and character devices, a fifo and an empty file each get their own fixed position and sum,
// with size 0, whatever offset is passed: -1, 0 or 5000.
TEST(CksumSample, EntriesWithoutDataTakeFixedValues) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mknod(dir.file("chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(mknod(dir.file("blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
  ASSERT_TRUE(WriteTestFile(dir.file("empty"), ""));
  struct Case {
    const char* name;
    long position;
    long sum;
  };
  const Case cases[] = {
      {"blk", 117, 2552}, {"chr", 130, 1814}, {"fifo", 51, 1824}, {"empty", 0, 2767}};
  for (const Case& c : cases) {
    for (long offset : {-1L, 0L, 5000L}) {
      SampleResult got = Sample(dir.file(c.name), offset);
      EXPECT_EQ(got.code, 0) << c.name << " offset " << offset;
      EXPECT_EQ(got.size, 0) << c.name;
      EXPECT_EQ(got.offset, c.position) << c.name;
      EXPECT_EQ(got.sum, c.sum) << c.name;
    }
  }
}

// With 3 bytes the four-byte window shrinks to 3, so only position 0 fits and the sum covers every
// byte, 1 + 240 + 127 = 368; repeated because the writer picks its position on each call. The
// verifier's key 3 is position 0 plus size 3.
TEST(CksumSample, ThreeByteFileSamplesAllBytesAtZero) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.file("three"), "\x01\xF0\x7F"));
  for (int i = 0; i < 20; ++i) {
    SampleResult writer = Sample(dir.file("three"), -1);
    ASSERT_EQ(writer.code, 0);
    EXPECT_EQ(writer.offset, 0);
    EXPECT_EQ(writer.size, 3);
    EXPECT_EQ(writer.sum, 0x01 + 0xF0 + 0x7F);
  }
  SampleResult verifier = Sample(dir.file("three"), 3);
  EXPECT_EQ(verifier.code, 0);
  EXPECT_EQ(verifier.offset, 0);
  EXPECT_EQ(verifier.sum, 0x01 + 0xF0 + 0x7F);
}

// Whatever position a writer draws, the verifier given KEY = position + size
// samples the same bytes.
TEST(CksumSample, VerifierFindsTheWritersPosition) {
  TempDir dir;
  // Sizes below, at and above the window, plus larger files; byte i is (i * 37 + 11) & 0xFF, so
  // byte 0 is 11 and byte 1 is 48.
  for (long size : {1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L, 64L, 4099L}) {
    std::string content;
    for (long i = 0; i < size; ++i) {
      content += static_cast<char>((i * 37 + 11) & 0xFF);
    }
    const std::string name = "f" + std::to_string(size);
    ASSERT_TRUE(WriteTestFile(dir.file(name), content));
    // 200 rounds per size so many of the writer's positions are met.
    for (int round = 0; round < 200; ++round) {
      SampleResult writer = Sample(dir.file(name), -1);
      ASSERT_EQ(writer.code, 0) << "size " << size;
      ASSERT_EQ(writer.size, size);
      // The window is 4 bytes, or the whole file when shorter, and must fit inside it: a 9-byte
      // file allows positions 0 to 5.
      const long width = size < 4 ? size : 4;
      ASSERT_GE(writer.offset, 0) << "size " << size;
      ASSERT_LE(writer.offset + width, size) << "size " << size;
      long expected_sum = 0;
      for (long i = 0; i < width; ++i) {
        expected_sum += static_cast<unsigned char>(content[writer.offset + i]);
      }
      ASSERT_EQ(writer.sum, expected_sum) << "size " << size << " position " << writer.offset;
      SampleResult verifier = Sample(dir.file(name), writer.offset + writer.size);
      ASSERT_EQ(verifier.code, 0) << "size " << size << " position " << writer.offset;
      ASSERT_EQ(verifier.offset, writer.offset) << "size " << size;
      ASSERT_EQ(verifier.sum, writer.sum) << "size " << size;
    }
  }
}

// The link's target "some/target" has 11 bytes, so size is 11 and key 18 gives position 7; the sum
// then equals that position.
TEST(CksumSample, SymbolicLinkSumsItsOffset) {
  TempDir dir;
  ASSERT_EQ(symlink("some/target", dir.file("link").c_str()), 0);
  SampleResult got = Sample(dir.file("link"), 11 + 7);
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.size, 11);
  EXPECT_EQ(got.offset, 7);
  EXPECT_EQ(got.sum, 7);
}

// A missing entry fails at lstat; key 9 is below size 10, so no position follows from it; key 60
// puts the position at 50, past the end, so the read comes up short.
TEST(CksumSample, Failures) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.file("ten"), "0123456789"));
  struct Case {
    const char* what;
    std::string path;
    long offset;
    int code;
  };
  const Case cases[] = {
      {"missing entry", dir.file("none"), 12, CKSUM_ERR_LSTAT},
      {"key below size", dir.file("ten"), 9, CKSUM_ERR_KEY},
      {"position past the end", dir.file("ten"), 10 + 50, CKSUM_ERR_SHORT_READ},
  };
  for (const Case& c : cases) {
    SampleResult got = Sample(c.path, c.offset);
    EXPECT_EQ(got.code, c.code) << c.what;
    EXPECT_EQ(got.sum, -1) << c.what << ": out-arguments untouched";
    EXPECT_EQ(got.size, -1) << c.what;
  }
}

// Checksum files that fail before any entry is checked against cksum.
TEST(CksumFileVerify, RejectsBrokenFiles) {
  struct Case {
    const char* what;
    const char* content;  // null: no checksum file at all
    int code;
  };
  // Lines with four fields, blank lines, unknown "#" lines and a bare trailer are not entries to
  // check, so these fail as a mismatch; a five-field line is taken as an entry, so its missing
  // file fails at lstat.
  const Case cases[] = {
      {"no checksum file", nullptr, CKSUM_ERR_OPEN},
      {"empty file", "", CKSUM_ERR_MISMATCH},
      {"empty line", "\n", CKSUM_ERR_MISMATCH},
      {"unknown # line", "# comment 1 2 3\n", CKSUM_ERR_MISMATCH},
      {"trailer only", "# Tarncksum 0 0 0\n", CKSUM_ERR_MISMATCH},
      {"trailer without numbers", "#Tarncksum\n", CKSUM_ERR_MISMATCH},
      {"line with four fields", "123 10 zImage 14\n", CKSUM_ERR_MISMATCH},
      {"listed file missing", "123 10 zImage 14 100\n", CKSUM_ERR_LSTAT},
      {"blanks only", "  \t \n", CKSUM_ERR_MISMATCH},
  };
  for (const Case& c : cases) {
    // A fresh directory per case, so no case sees another's checksum file.
    TempDir dir;
    if (c.content != nullptr) {
      ASSERT_TRUE(WriteTestFile(dir.file("checksum.tarn"), c.content));
    }
    EXPECT_EQ(CksumFileVerify(dir.path().c_str()), c.code) << c.what;
  }
}

// A null or empty directory name fails before any file is opened.
TEST(CksumFileVerify, NeedsADirectory) {
  EXPECT_EQ(CksumFileVerify(nullptr), CKSUM_ERR_NO_DIR);
  EXPECT_EQ(CksumFileVerify(""), CKSUM_ERR_NO_DIR);
}

}  // namespace
