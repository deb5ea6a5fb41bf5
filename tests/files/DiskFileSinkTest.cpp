// The bounds on the files from terminals, as a sink over a temporary download directory.

#include "files/DiskFileSink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace telvaro {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t KiB = 1024;

std::vector<std::uint8_t> Data(std::size_t n) { return std::vector<std::uint8_t>(n, 'x'); }

class DiskFileSinkTest : public ::testing::Test {
 protected:
  DiskFileSink Sink(FileLimits limits) { return DiskFileSink(dir.withSlash(), limits, &log); }
  std::string Path(const std::string& name) const { return dir.withSlash() + name; }
  void Make(const std::string& name, std::size_t bytes) const { std::ofstream(Path(name)) << std::string(bytes, 'o'); }
  /// Operator log lines after the initial empty one.
  std::vector<std::string> Lines() const {
    auto l = log.Lines();
    l.erase(l.begin());
    return l;
  }

  TempDir dir{"telvaro-files"};
  OperatorLog log;
};

// A size given or written past the file bound is refused before a byte is written: no
// sparse file of the size a terminal claims.
TEST_F(DiskFileSinkTest, FileLargerThanTheBoundIsRefusedBeforeAnyByte) {
  struct Case {
    const char* name;
    std::uint64_t offset, bytes, fileSize;
    bool written;
  };
  const Case cases[] = {
      {"a block of a file claimed at 2 GB", 0, KiB, 2048 * KiB * KiB, false},
      {"its last block", 2048 * KiB * KiB - KiB, KiB, 2048 * KiB * KiB, false},
      {"a block past the bound of a small file", 64 * KiB, 1, 100, false},
      {"a file of exactly the bound", 63 * KiB, KiB, 64 * KiB, true},
      {"an empty file said to be small", 0, 0, 100, true},
  };
  DiskFileSink sink = Sink({.maxFileBytes = 64 * KiB, .maxTotalBytes = KiB * KiB});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::to_string(++n) + "_conf.cfg");
    const auto data = Data(c.bytes);
    if (c.written) {
      EXPECT_EQ(sink.WriteAt(path, c.offset, data, c.fileSize), c.offset + c.bytes);
      EXPECT_EQ(fs::file_size(path), c.bytes ? c.offset + c.bytes : 0);
    } else {
      EXPECT_THROW(sink.WriteAt(path, c.offset, data, c.fileSize), FileRefused);
      EXPECT_FALSE(fs::exists(path));
    }
  }
  EXPECT_EQ(Lines().at(0),
            "Refused file " + Path("1_conf.cfg") +
                ": 2147483648 bytes, more than [FILES] MaxFileMB allows (65536 bytes)");
}

// Every file takes whole disk blocks, so files made under made-up IDs run into the
// bound however small they are; files others put there do not count.
TEST_F(DiskFileSinkTest, TotalBoundCountsEveryFileFromTerminalsInDiskBlocks) {
  Make("111_conf.cfg", 8 * KiB);
  Make("notes.txt", 100 * KiB);
  Make("111_other.txt", 100 * KiB);
  DiskFileSink sink = Sink({.maxFileBytes = 64 * KiB, .maxTotalBytes = 40 * KiB});
  EXPECT_EQ(sink.TotalBytes(), 8 * KiB);

  const auto write = [&](int id) { sink.WriteAt(Path(std::to_string(id) + "_.bin"), 0, Data(id % 2), 1); };
  for (int id = 1; id <= 8; ++id) write(id);
  EXPECT_EQ(sink.TotalBytes(), 40 * KiB);
  // Room made by removing files is found when the bound is reached.
  fs::remove(Path("111_conf.cfg"));
  write(9);
  write(10);
  for (int id = 11; id <= 20; ++id) {
    EXPECT_THROW(write(id), FileRefused);
    EXPECT_FALSE(fs::exists(Path(std::to_string(id) + "_.bin"))) << id;
  }
  EXPECT_EQ(sink.TotalBytes(), 40 * KiB);
  // Many refusals, one line.
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], "Refused file " + Path("11_.bin") +
                            ": the files from terminals would take more than [FILES] MaxTotalMB allows (40960 bytes)");
}

// A file is counted at the size it is given from its first block, so a file accepted
// is not refused half-way; one whose blocks run past what was given, and is then
// refused, leaves nothing half-written.
TEST_F(DiskFileSinkTest, RefusedFileLeavesNothingHalfWritten) {
  DiskFileSink sink = Sink({.maxFileBytes = 64 * KiB, .maxTotalBytes = 40 * KiB});
  const std::string whole = Path("1_conf.cfg"), growing = Path("2_conf.cfg");
  sink.WriteAt(whole, 0, Data(KiB), KiB);
  EXPECT_THROW(sink.WriteAt(whole, 0, Data(KiB), 1024 * KiB), FileRefused);
  EXPECT_EQ(fs::file_size(whole), KiB) << "a file received whole stays as it was";

  sink.WriteAt(growing, 0, Data(KiB), 30 * KiB);
  EXPECT_EQ(sink.TotalBytes(), 4 * KiB + 32 * KiB);
  EXPECT_THROW(sink.WriteAt(Path("3_conf.cfg"), 0, Data(KiB), 8 * KiB), FileRefused) << "the room is taken";
  for (std::uint64_t at = KiB; at < 30 * KiB; at += KiB) sink.WriteAt(growing, at, Data(KiB), 30 * KiB);
  EXPECT_EQ(fs::file_size(growing), 30 * KiB);

  sink.WriteAt(growing, 0, Data(KiB), 30 * KiB);  // sent again from the start
  try {
    sink.WriteAt(growing, 40 * KiB, Data(KiB), 30 * KiB);
    ADD_FAILURE() << "a block past the room was written";
  } catch (const FileRefused& e) {
    EXPECT_STREQ(e.what(),
                 "the files from terminals would take more than [FILES] MaxTotalMB allows (40960 bytes); the part "
                 "received was removed");
  }
  EXPECT_FALSE(fs::exists(growing));
  EXPECT_EQ(sink.TotalBytes(), 4 * KiB);
}

TEST_F(DiskFileSinkTest, LinesStopAtTheFileBound) {
  DiskFileSink sink = Sink({.maxFileBytes = 1000, .maxTotalBytes = KiB * KiB});
  const std::string path = Path("7_RTK.rtk"), line(99, 'r');
  int appended = 0;
  for (int i = 0; i < 20; ++i) {
    try {
      sink.AppendLine(path, line);
      ++appended;
    } catch (const FileRefused&) {
    }
  }
  EXPECT_EQ(appended, 10);
  EXPECT_EQ(fs::file_size(path), 1000u);
  EXPECT_EQ(Lines().at(0), "Refused file " + path +
                               ": a line more would make it larger than [FILES] MaxFileMB allows (1000 bytes)");
}

}  // namespace
}  // namespace telvaro
