/*
 * Tests the checksum-file tools: CksumSample's positions and sums, the line and trailer writers,
 * and the verifier against good and broken checksum files. The plain tests work in a temporary
 * directory. The tests named Appliance need the sandbox macro's check to pass, write checksum.tarn
 * below /volume1/ck and run the verifier inside the appliance through run_function, whose int
 * result is the code compared. Format and BrokenLines build the lines the cases feed in from
 * appliance::checksum_line, so each expected code follows from the one field a case alters.
 */
#include "bootimage/common/checksum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "libtarn/proc/proc.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/temp_dir.h"

namespace {

// The outcome of one CksumSample call: code is its result and the rest its three out-arguments.
struct SampleResult {
  int code;
  long offset;
  long sum;
  long size;
};

// Sum and size are preset to -1 so a failing call can be seen to leave them alone; offset goes in
// as the writer's -1 or a verifier's KEY and comes back as the position used.
SampleResult Sample(const std::string& path, long offset) {
  SampleResult result{0, offset, -1, -1};
  result.code = CksumSample(path.c_str(), &result.offset, &result.sum, &result.size);
  return result;
}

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
  const Case cases[] = {{.name = "blk", .position = 117, .sum = 2552},
                        {.name = "chr", .position = 130, .sum = 1814},
                        {.name = "fifo", .position = 51, .sum = 1824},
                        {.name = "empty", .position = 0, .sum = 2767}};
  for (const Case& c : cases) {
    // A FIFO, the two devices and an empty file have no data to sample: whatever KEY is passed,
    // -1, 0 or 5000, each gets size 0 and the same fixed position and sum, the values the FIFO
    // line "0 0 fifo 51 1824" of the appliance test also carries.
    for (long offset : {-1L, 0L, 5000L}) {
      SampleResult got = Sample(dir.file(c.name), offset);
      EXPECT_EQ(got.code, 0) << c.name << " offset " << offset;
      EXPECT_EQ(got.size, 0) << c.name;
      EXPECT_EQ(got.offset, c.position) << c.name;
      EXPECT_EQ(got.sum, c.sum) << c.name;
    }
  }
}

TEST(CksumSample, ThreeByteFileSamplesAllBytesAtZero) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.file("three"), "\x01\xF0\x7F"));
  // The writer's position is drawn at random, so the draw is repeated; with fewer than four bytes
  // the whole file is the window, so every draw lands on 0 and sums 1 + 240 + 127 = 368.
  for (int i = 0; i < 20; ++i) {
    SampleResult writer = Sample(dir.file("three"), -1);
    ASSERT_EQ(writer.code, 0);
    EXPECT_EQ(writer.offset, 0);
    EXPECT_EQ(writer.size, 3);
    EXPECT_EQ(writer.sum, 0x01 + 0xF0 + 0x7F);
  }
  // A verifier's KEY of 3 is position 0 plus size 3.
  SampleResult verifier = Sample(dir.file("three"), 3);
  EXPECT_EQ(verifier.code, 0);
  EXPECT_EQ(verifier.offset, 0);
  EXPECT_EQ(verifier.sum, 0x01 + 0xF0 + 0x7F);
}

// Whatever position a writer draws, the verifier given KEY = position + size
// samples the same bytes.
TEST(CksumSample, VerifierFindsTheWritersPosition) {
  TempDir dir;
  for (long size : {1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L, 64L, 4099L}) {
    std::string content;
    for (long i = 0; i < size; ++i) {
      // Each byte is 37 more than the one before, modulo 256, so two four-byte windows one
      // position apart never give the same sum.
      content += static_cast<char>((i * 37 + 11) & 0xFF);
    }
    const std::string name = "f" + std::to_string(size);
    ASSERT_TRUE(WriteTestFile(dir.file(name), content));
    for (int round = 0; round < 200; ++round) {
      SampleResult writer = Sample(dir.file(name), -1);
      ASSERT_EQ(writer.code, 0) << "size " << size;
      ASSERT_EQ(writer.size, size);
      // The window is four bytes, or the whole file when it is shorter, and must lie inside the
      // file: for size 9 the position is 0 to 5.
      const long width = size < 4 ? size : 4;
      ASSERT_GE(writer.offset, 0) << "size " << size;
      ASSERT_LE(writer.offset + width, size) << "size " << size;
      long expected_sum = 0;
      for (long i = 0; i < width; ++i) {
        expected_sum += static_cast<unsigned char>(content[writer.offset + i]);
      }
      ASSERT_EQ(writer.sum, expected_sum) << "size " << size << " position " << writer.offset;
      // The verifier gets KEY = position + size as a line stores it; for size 9 and position 5
      // that is 14, from which it must recover position 5 and the same sum.
      SampleResult verifier = Sample(dir.file(name), writer.offset + writer.size);
      ASSERT_EQ(verifier.code, 0) << "size " << size << " position " << writer.offset;
      ASSERT_EQ(verifier.offset, writer.offset) << "size " << size;
      ASSERT_EQ(verifier.sum, writer.sum) << "size " << size;
    }
  }
}

TEST(CksumSample, SymbolicLinkSumsItsOffset) {
  TempDir dir;
  ASSERT_EQ(symlink("some/target", dir.file("link").c_str()), 0);
  // The link text "some/target" is 11 bytes, so SIZE is 11 and KEY 18 gives position 7; for a link
  // the sum is the position itself.
  SampleResult got = Sample(dir.file("link"), 11 + 7);
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.size, 11);
  EXPECT_EQ(got.offset, 7);
  EXPECT_EQ(got.sum, 7);
}

TEST(CksumSample, Failures) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.file("ten"), "0123456789"));
  struct Case {
    const char* what;
    std::string path;
    long offset;
    int code;
  };
  // KEY 9 is below the ten-byte size; KEY 60 asks for position 50, past the end, so fewer bytes
  // are read than asked.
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
  // A file line needs all five fields: four is a format mismatch, while five naming an absent
  // entry get as far as lstat. An empty file, or a trailer with no file line before it, fails as a
  // mismatch.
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
    TempDir dir;
    if (c.content != nullptr) {
      ASSERT_TRUE(WriteTestFile(dir.file("checksum.tarn"), c.content));
    }
    EXPECT_EQ(CksumFileVerify(dir.path().c_str()), c.code) << c.what;
  }
}

// A caller that computes the CRC and size itself: its line is what each
// entry is compared with, and its failure is the line's code; nothing runs
// cksum, so this needs no appliance.
TEST(CksumFileVerify, FirstLineFromTheCaller) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string data = appliance::sample_image("data", 1000);
  ASSERT_TRUE(WriteTestFile(dir.file("data"), data));
  // The line's KEY is position 123 plus the 1000-byte size.
  const appliance::ChecksumLine line = appliance::checksum_line(data, "data", 123);
  ASSERT_TRUE(WriteTestFile(dir.file("checksum.tarn"), appliance::checksum_file({line}, true)));
  const std::string words = std::to_string(line.crc) + " " + std::to_string(line.size);
  struct Case {
    const char* what;
    int answer;
    std::string given;
    int code;
    const char* mismatch;
  };
  // The caller's text is read as cksum output: the listed words pass, a changed or missing CRC is
  // a "crc" mismatch, and a nonzero answer becomes the result with no mismatch text.
  const Case cases[] = {
      {"the listed words", 0, words + " data\n", 0, nullptr},
      {"another crc", 0, std::to_string(line.crc ^ 1) + " 1000\n", CKSUM_ERR_MISMATCH, "crc"},
      {"no words", 0, "", CKSUM_ERR_MISMATCH, "crc"},
      {"unreadable", CKSUM_ERR_OPEN, "", CKSUM_ERR_OPEN, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    std::string mismatch;
    int result = CksumFileVerifyLines(
        dir.path().c_str(), false,
        [&](const CksumLineVerdict& verdict) {
          // The trailer's verdict is left out, so only the file line's mismatch text is kept.
          if (!verdict.trailer && verdict.mismatch != nullptr) mismatch = verdict.mismatch;
        },
        [&](const char* path, const struct stat& st, std::string* given) {
          paths.push_back(path);
          EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
          *given = c.given;
          return c.answer;
        });
    EXPECT_EQ(result, c.code) << c.what;
    EXPECT_EQ(mismatch, c.mismatch != nullptr ? c.mismatch : "") << c.what;
    // Every case ends after the single file line, so the caller is asked once, with the path
    // joined to the directory.
    EXPECT_EQ(paths, std::vector<std::string>{dir.file("data")}) << c.what;
  }
}

TEST(CksumFileLine, FieldsInTheOrderTheVerifierReads) {
  // KEY 10477 is the writer's position 237 plus SIZE 10240; the trailer of that one line carries
  // the same three numbers as its totals.
  EXPECT_EQ(CksumFileLine("3908173925 10240 TarnUpgrade.tar", 10477, 412),
            "3908173925 10240 TarnUpgrade.tar 10477 412");
  EXPECT_EQ(CksumTrailerLine(10240, 10477, 412), "# Tarncksum 10240 10477 412");
  // The line and its trailer, read back by the verifier's own field reader
  // (the path is a view into the line, which must outlive it).
  const std::string line = CksumFileLine("1 2 name", 5, 6);
  std::string_view path;
  ASSERT_TRUE(CksumLinePath(line, &path));
  EXPECT_EQ(path, "name");
  // A trailer line has no PATH.
  EXPECT_FALSE(CksumLinePath(CksumTrailerLine(1, 2, 3), &path));
}

TEST(CksumFileVerify, NeedsADirectory) {
  EXPECT_EQ(CksumFileVerify(nullptr), CKSUM_ERR_NO_DIR);
  EXPECT_EQ(CksumFileVerify(""), CKSUM_ERR_NO_DIR);
}

constexpr char kDir[] = "/volume1/ck";

std::string Format(const appliance::ChecksumLine& line) {
  return appliance::checksum_format(line) + "\n";
}

// The line (ending in a newline) filled with blanks to length characters
// before its newline.
std::string Padded(const std::string& line, size_t length) {
  // The newline is dropped, blanks fill the line to length, and the newline is put back.
  std::string text = line.substr(0, line.size() - 1);
  text.resize(length, ' ');
  return text + "\n";
}

appliance::ApplianceConfig WithoutFlash() {
  appliance::ApplianceConfig config;
  // The appliance is configured without flash for all these tests.
  config.flash.reset();
  return config;
}

// The line of data at position 123, and the same with its CRC or its size
// wrong.
struct BrokenLines {
  explicit BrokenLines(const std::string& data)
      : good(appliance::checksum_line(data, "data", 123)), wrong_crc(good), wrong_size(good) {
    // Flipping the low bit changes the CRC only.
    wrong_crc.crc ^= 1;
    // KEY rises with SIZE so that KEY − SIZE stays 123; the LineVerdicts test shows this line
    // failing on "size".
    wrong_size.size += 1;
    wrong_size.key += 1;
  }
  appliance::ChecksumLine good;
  appliance::ChecksumLine wrong_crc;
  appliance::ChecksumLine wrong_size;
};

// Checksum files against the cksum stand-in of the appliance ("-o 3").
TEST(CksumFileVerifyAppliance, ChecksumFiles) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(WithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string data = appliance::sample_image("data", 1000);
  const std::string three = "\x05\xFA\x10";
  ASSERT_TRUE(app.write_file(std::string(kDir) + "/data", data));
  ASSERT_TRUE(app.write_file(std::string(kDir) + "/three", three));
  ASSERT_TRUE(app.make_symlink("data", std::string(kDir) + "/link"));

  const BrokenLines broken(data);
  const appliance::ChecksumLine& good = broken.good;
  const appliance::ChecksumLine& wrong_crc = broken.wrong_crc;
  const appliance::ChecksumLine& wrong_size = broken.wrong_size;
  appliance::ChecksumLine wrong_sum = good;
  wrong_sum.sum += 1;
  appliance::ChecksumLine key_below_size = good;
  // KEY 999 is one below the 1000-byte size and is rejected with CKSUM_ERR_KEY.
  key_below_size.key = good.size - 1;
  // Position 2 is asked for in a three-byte file; the checks after the cases show what the line
  // records instead.
  const appliance::ChecksumLine sampled_at_zero = appliance::checksum_line(three, "three", 2);
  const std::string trailer = appliance::checksum_trailer({good}) + "\n";
  // Size total 1000 and key total 1123 = 123 + 1000 match the one good line; only the sum total is
  // one too high.
  const std::string wrong_trailer = "# Tarncksum 1000 1123 " + std::to_string(good.sum + 1) + "\n";
  struct Case {
    const char* what;
    std::string content;
    int code;
  };
  // The link's text "data" is 4 bytes, so its line is CRC 0, SIZE 4, KEY 11 and SUM 7, the
  // position; SUM 8 or CRC 1 fails. KEY is read at most 15 characters: "0000000000000117" splits
  // into KEY 11 and SUM 7, while 15 digits leave no SUM. Lines after a trailer are not read, and a
  // 600-character line is taken as two.
  const Case cases[] = {
      {"one good line without trailer", Format(good), 0},
      {"one good line with its trailer", Format(good) + trailer, 0},
      {"trailer with wrong totals", Format(good) + wrong_trailer, CKSUM_ERR_MISMATCH},
      {"trailer ends the file", Format(good) + trailer + "garbage\n", 0},
      {"CRC differs", Format(wrong_crc), CKSUM_ERR_MISMATCH},
      {"SIZE differs", Format(wrong_size), CKSUM_ERR_MISMATCH},
      {"SUM differs", Format(wrong_sum), CKSUM_ERR_MISMATCH},
      {"KEY below the size", Format(key_below_size), CKSUM_ERR_KEY},
      {"symbolic link", "0 4 link 11 7\n", 0},
      {"symbolic link with SUM not KEY - SIZE", "0 4 link 11 8\n", CKSUM_ERR_MISMATCH},
      {"symbolic link with a CRC", "1 4 link 11 7\n", CKSUM_ERR_MISMATCH},
      {"FIFO", "0 0 fifo 51 1824\n", 0},
      {"three bytes sampled at 0", Format(sampled_at_zero), 0},
      {"blanks and tabs",
       " \t" + std::to_string(good.crc) + "\t " + std::to_string(good.size) + " data " +
           std::to_string(good.key) + "  " + std::to_string(good.sum) + "\n",
       0},
      {"entry missing", "0 4 none 11 7\n", CKSUM_ERR_LSTAT},
      {"empty line after a good one", Format(good) + "\n", CKSUM_ERR_MISMATCH},
      {"unknown # line after a good one", Format(good) + "# note\n", CKSUM_ERR_MISMATCH},
      {"empty file", "", CKSUM_ERR_MISMATCH},
      {"KEY cut at 15 characters, the rest is SUM", "0 4 link 0000000000000117\n", 0},
      {"KEY of 15 characters and no SUM", "0 4 link 000000000000117\n", CKSUM_ERR_MISMATCH},
      {"line of 510 characters", Padded(Format(good), 510), 0},
      {"line of 600 characters read as two", Padded(Format(good), 600), CKSUM_ERR_MISMATCH},
  };
  // KEY 3 is position 0 plus size 3 and the sum 5 + 250 + 16 = 271 covers all three bytes, so the
  // asked position 2 was not kept.
  EXPECT_EQ(sampled_at_zero.key, 3u);
  EXPECT_EQ(sampled_at_zero.sum, 0x05u + 0xFA + 0x10);
  for (const Case& c : cases) {
    ASSERT_TRUE(app.write_file(std::string(kDir) + "/checksum.tarn", c.content));
    // The FIFO is made inside the appliance before each run; after the first run mkfifo finds it
    // there, and its result is not checked.
    EXPECT_EQ(app.run_function([] {
      mkfifo("/volume1/ck/fifo", 0600);
      return CksumFileVerify(kDir);
    }),
              c.code)
        << c.what;
  }
}

// The verdict of every line, as a tool that reports them sees it; the
// verifier itself stops at the first failure.
TEST(CksumFileVerifyAppliance, LineVerdicts) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(WithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string data = appliance::sample_image("data", 1000);
  ASSERT_TRUE(app.write_file(std::string(kDir) + "/data", data));
  const BrokenLines broken(data);
  const appliance::ChecksumLine& good = broken.good;
  const appliance::ChecksumLine& wrong_crc = broken.wrong_crc;
  const appliance::ChecksumLine& wrong_size = broken.wrong_size;
  // Five lines: good, wrong CRC, a missing entry, wrong size, and a trailer whose totals are those
  // of the good line alone.
  const std::string lines = Format(good) + Format(wrong_crc) + "0 4 none 11 7\n" +
                            Format(wrong_size) + appliance::checksum_trailer({good}) + "\n";
  ASSERT_TRUE(app.write_file(std::string(kDir) + "/checksum.tarn", lines));
  struct Case {
    bool keep_going;
    std::string verdicts;
  };
  const Case cases[] = {
      {false, "1 data 0 -\n2 data 14336 crc\n= 14336\n"},
      {true,
       "1 data 0 -\n2 data 14336 crc\n3 none 9984 -\n4 data 14336 size\n5 # 14336 totals\n= "
       "14336\n"},
  };
  for (const Case& c : cases) {
    const bool keep_going = c.keep_going;
    ASSERT_EQ(app.run_function([keep_going] {
      std::string out;
      int result = CksumFileVerifyLines(kDir, keep_going, [&out](const CksumLineVerdict& verdict) {
        out += std::to_string(verdict.number) + " " +
               (verdict.trailer ? std::string("#") : std::string(verdict.path)) + " " +
               std::to_string(verdict.result) + " " + (verdict.mismatch ? verdict.mismatch : "-") +
               "\n";
      });
      out += "= " + std::to_string(result) + "\n";
      // The report is written to a file inside the appliance and read back outside it; the
      // function itself returns 0 or 1.
      return WriteTestFile("/volume1/verdicts", out) ? 0 : 1;
    }),
              0);
    EXPECT_EQ(app.read_file("/volume1/verdicts"), c.verdicts) << "keep going " << c.keep_going;
  }
}

// Lines written with CksumSample at a random position always verify.
TEST(CksumFileVerifyAppliance, WrittenLinesVerify) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(WithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  const size_t sizes[] = {1, 3, 4, 5, 100, 65537};
  std::vector<std::string> names;
  for (size_t size : sizes) {
    names.push_back("f" + std::to_string(size));
    ASSERT_TRUE(app.write_file(std::string(kDir) + "/" + names.back(),
                               appliance::sample_image(names.back(), size)));
  }
  int failures = app.run_function([names] {
    int failed = 0;
    // Eight rounds, each drawing new random positions; the function returns -1 when cksum fails,
    // -2 when sampling does, -3 when the file cannot be written, otherwise the number of rounds
    // that did not verify.
    for (int round = 0; round < 8; ++round) {
      std::string content;
      long size_total = 0;
      long key_total = 0;
      long sum_total = 0;
      for (const std::string& name : names) {
        const std::string path = std::string(kDir) + "/" + name;
        FILE* cksum = proc_popenl("/usr/bin/cksum", "r", "-o", "3", path.c_str(),
                                  static_cast<char*>(nullptr));
        char crc[32] = "";
        char size_text[32] = "";
        // Only cksum's first two words, CRC and SIZE, are kept; the line lists the name relative
        // to kDir instead of cksum's path.
        if (cksum == nullptr || std::fscanf(cksum, "%31s %31s", crc, size_text) != 2) return -1;
        if (proc_pclose(cksum) != 0) return -1;
        long offset = -1;
        long sum = 0;
        long size = 0;
        if (CksumSample(path.c_str(), &offset, &sum, &size) != 0) return -2;
        // KEY is position plus size, as the verifier reads it; the same numbers add up into the
        // trailer's totals.
        content +=
            CksumFileLine(std::string(crc) + " " + size_text + " " + name, offset + size, sum) +
            "\n";
        size_total += size;
        key_total += offset + size;
        sum_total += sum;
      }
      content += CksumTrailerLine(size_total, key_total, sum_total) + "\n";
      if (!WriteTestFile(std::string(kDir) + "/checksum.tarn", content)) return -3;
      failed += CksumFileVerify(kDir) != 0 ? 1 : 0;
    }
    return failed;
  });
  EXPECT_EQ(failures, 0);
}

TEST(CksumCompareFirstLineAppliance, ComparesTheFirstCksumLine) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(WithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  struct Case {
    const char* what;
    const char* work_file;  // null: none
    const char* crc;
    const char* size;
    int code;
  };
  // The first line's first two words are compared as text with crc and size, so "042" is not "42"
  // and later lines never count; with no work file at all the result is an open error rather than
  // a mismatch.
  const Case cases[] = {
      {"both match", "3735928559 1000 /volume1/ck/data\n", "3735928559", "1000", 0},
      {"without a path", "0 4\n", "0", "4", 0},
      {"leading blanks", " \t42 7\n", "42", "7", 0},
      {"CRC differs", "3735928559 1000\n", "3735928558", "1000", CKSUM_ERR_MISMATCH},
      {"size differs", "3735928559 1000\n", "3735928559", "1001", CKSUM_ERR_MISMATCH},
      {"numbers compared as text", "042 7\n", "42", "7", CKSUM_ERR_MISMATCH},
      {"only the first line counts", "1 1\n42 7\n", "42", "7", CKSUM_ERR_MISMATCH},
      {"first line empty", "\n42 7\n", "42", "7", CKSUM_ERR_MISMATCH},
      {"size missing", "42\n", "42", "7", CKSUM_ERR_MISMATCH},
      {"empty work file", "", "42", "7", CKSUM_ERR_MISMATCH},
      {"no work file", nullptr, "42", "7", CKSUM_ERR_OPEN},
  };
  for (const Case& c : cases) {
    // Each case starts with no work file, so the last case finds none.
    ASSERT_TRUE(app.remove("/tmp/cksum.tmp"));
    if (c.work_file != nullptr) {
      ASSERT_TRUE(app.write_file("/tmp/cksum.tmp", c.work_file));
    }
    const std::string crc = c.crc;
    const std::string size = c.size;
    EXPECT_EQ(
        app.run_function([crc, size] { return CksumCompareFirstLine(crc.c_str(), size.c_str()); }),
        c.code)
        << c.what;
  }
}

// The work file is never written through a link planted in /tmp: the link
// makes way for a new work file, and the check goes on.
TEST(CksumFileVerifyAppliance, WorkFileLinkIsReplacedNotFollowed) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(WithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string data = appliance::sample_image("data", 1000);
  ASSERT_TRUE(app.write_file(std::string(kDir) + "/data", data));
  ASSERT_TRUE(app.write_file(std::string(kDir) + "/checksum.tarn",
                             Format(appliance::checksum_line(data, "data"))));
  ASSERT_TRUE(app.write_file("/volume1/victim", "keep"));
  // The work file's name is made a link to /volume1/victim before the run.
  ASSERT_TRUE(app.make_symlink("/volume1/victim", "/tmp/cksum.tmp"));
  EXPECT_EQ(app.run_function([] { return CksumFileVerify(kDir); }), 0);
  // The link's target keeps its text, and the name is afterwards a regular file of mode 0600.
  EXPECT_EQ(app.read_file("/volume1/victim"), "keep");
  std::optional<struct stat> work = app.lstat("/tmp/cksum.tmp");
  ASSERT_TRUE(work.has_value());
  EXPECT_TRUE(S_ISREG(work->st_mode));
  EXPECT_EQ(work->st_mode & 07777, 0600u);
}

}  // namespace
