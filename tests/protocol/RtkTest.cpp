/*
 * Tests RTK records in codec 9 frames. RtkLine turns one 28-byte little-endian record into a text
 * line, and the parser appends one such line per record to "<IMEI>_RTK.rtk" in the download
 * directory while returning one record for the frame. Cases cover exact formatting, a second frame
 * appending to the same file, zero records, a record running past the payload, a bounded file and
 * a missing directory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "DecoderFixtures.h"
#include "protocol/TerminalParser.h"

namespace telvaro {
namespace {

using namespace telvaro::test;

constexpr std::uint64_t Imei = 356173061234567ull;
const std::string Id = "356173061234567";

// RTK fields are little-endian, unlike the big-endian frame fields from FrameBuilder.
void PutLE(ByteVec& v, std::uint64_t x, int width) {
  for (int i = 0; i < width; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

struct Rtk {
  std::int32_t tt = 0;
  std::uint32_t lat = 0, lon = 0, alt = 0;
  std::uint16_t spd = 0, dir = 0;
  std::uint8_t state = 0;
  std::uint32_t rms = 0;

  ByteVec Encode() const {
    ByteVec v;
    PutLE(v, static_cast<std::uint32_t>(tt), 4);
    PutLE(v, lat, 4);
    PutLE(v, lon, 4);
    PutLE(v, alt, 4);
    PutLE(v, spd, 2);
    PutLE(v, dir, 2);
    v.push_back(state);
    PutLE(v, rms, 4);
    // The three trailing 0xEE bytes bring the record to 28 bytes; the parser does not read them,
    // as the truncation test shows.
    v.insert(v.end(), {0xEE, 0xEE, 0xEE});
    return v;
  }
};

// LAT and LON are divided by 10^7 (557512345 gives 55.7512345), and ALT, SPD and DIR by 100 (15634
// gives 156.34, 35999 gives 359.99). tt is seconds since the epoch.
const Rtk Known{1'700'000'000, 557'512'345, 376'184'567, 15'634, 1'234, 35'999, 4, 123'456};
const char* const KnownLine =
    "RTK:TT=14.11.2023 22:13:20 | LAT=55.7512345000 | LON=37.6184567000 | ALT=156.3400000 | "
    "SPD=12.3400000 | DIR=359.99000 | STATE=4 | RMS=123456";

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RtkLine, ExactText) {
  struct Case { Rtk rec; const char* line; };
  const Case cases[] = {
      {Known, KnownLine},
      {Rtk{0, 10'000'000, 0, 0, 0, 0, 0, 0},
       "RTK:TT=01.01.1970 00:00:00 | LAT=1.0000000000 | LON=0.0000000000 | ALT=0.0000000 | "
       "SPD=0.0000000 | DIR=0.00000 | STATE=0 | RMS=0"},
      // Signed time; the largest unsigned values; rounding to the significant digits.
      {Rtk{-1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF, 255, 0xFFFFFFFF},
       "RTK:TT=31.12.1969 23:59:59 | LAT=429.4967295000 | LON=429.4967295000 | ALT=42949672.9500000 | "
       "SPD=655.3500000 | DIR=655.35000 | STATE=255 | RMS=4294967295"},
  };
  for (const Case& c : cases) {
    const ByteVec bytes = c.rec.Encode();
    EXPECT_EQ(TerminalParser::RtkLine(bytes, '.'), c.line);
  }
  // The separator argument replaces the decimal point, and ALT 150 prints as 1,5000000.
  EXPECT_EQ(TerminalParser::RtkLine(Rtk{0, 10'000'000, 0, 150, 0, 0, 0, 0}.Encode(), ','),
            "RTK:TT=01.01.1970 00:00:00 | LAT=1,0000000000 | LON=0,0000000000 | ALT=1,5000000 | "
            "SPD=0,0000000 | DIR=0,00000 | STATE=0 | RMS=0");
}

class RtkFrames : public ::testing::Test {
 protected:
  std::vector<TerminalRecord> Parse(std::uint8_t nrec, const ByteVec& records) {
    TerminalParser parser(context, nullptr, Disk());
    std::vector<TerminalRecord> out;
    // The records follow one leading byte, 0x77, and a good codec 9 frame gives PACKET_D.
    EXPECT_EQ(parser.ParseMessage(Framed(Frame(Payload(Imei, 9, nrec, Concat({ByteVec{0x77}, records})))), out),
              PACKET_D);
    return out;
  }

  TempDir dir;
  ParserContext context = Context(dir.withSlash());
  // The file is named from the IMEI text and lives in the context's download directory.
  const std::string path = dir.withSlash() + Id + "_RTK.rtk";
};

TEST_F(RtkFrames, EachRecordAppendsALineAndTheFrameGivesOneRecord) {
  auto out = Parse(3, Concat({Known.Encode(), Rtk{}.Encode(), Known.Encode()}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Rec.Event, evRTK);
  EXPECT_EQ(out[0].Rec.ID.view(), Id);
  EXPECT_EQ(out[0].Rec.ParamString.view(), path);
  // Three records give three lines, but only one TerminalRecord, whose ParamString is the file
  // path.
  ASSERT_EQ(Lines(path).size(), 3u);
  EXPECT_EQ(Lines(path)[0], KnownLine);

  // A second frame appends to the same file.
  out = Parse(1, Known.Encode());
  ASSERT_EQ(out.size(), 1u);
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], KnownLine);
}

TEST_F(RtkFrames, NoRecordsWritesNothing) {
  const auto out = Parse(0, {});
  ASSERT_EQ(out.size(), 1u);
  // With no records, the record carries event 0, no path, and no file is created.
  EXPECT_EQ(out[0].Rec.Event, 0);
  EXPECT_TRUE(out[0].Rec.ParamString.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RtkFrames, RecordRunningPastThePayloadIsNotWritten) {
  ByteVec records = Concat({Known.Encode(), Known.Encode()});
  // 52 bytes leave the second record with 24 of the 25 bytes it reads, so only the first line is
  // written.
  records.resize(28 + 24);  // the second record lacks a byte it reads
  const auto out = Parse(2, records);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Rec.Event, evRTK);
  EXPECT_EQ(Lines(path).size(), 1u);

  // Only the three unread bytes missing: the record is whole enough to write.
  records.resize(28 + 25);
  Parse(2, records);
  // At 53 bytes, the second record is complete apart from the three unread bytes, so both lines
  // are appended to the existing one, giving three.
  EXPECT_EQ(Lines(path).size(), 3u);
}

// Past the file bound the lines are left out; the frame still gives its record.
TEST_F(RtkFrames, FullFileTakesNoMoreLines) {
  // The file bound is one line plus its newline, so the first line fills the file and the next two
  // are left out.
  DiskFileSink bounded(dir.withSlash(), {.maxFileBytes = std::strlen(KnownLine) + 1, .maxTotalBytes = 1 << 20},
                       nullptr);
  TerminalParser parser(context, nullptr, bounded);
  std::vector<TerminalRecord> out;
  ASSERT_EQ(parser.ParseMessage(
                Framed(Frame(Payload(Imei, 9, 3, Concat({ByteVec{0x77}, Known.Encode(), Known.Encode(), Known.Encode()})))),
                out),
            PACKET_D);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Rec.Event, evRTK);
  EXPECT_EQ(Lines(path), std::vector<std::string>{KnownLine});
}

TEST_F(RtkFrames, FileErrorPasses) {
  // The download directory does not exist, so the file error propagates as std::system_error and
  // no record is returned.
  context.downloadDir = dir.withSlash() + "missing/";
  TerminalParser parser(context, nullptr, Disk());
  std::vector<TerminalRecord> out;
  EXPECT_THROW(parser.ParseMessage(Framed(Frame(Payload(Imei, 9, 1, Concat({ByteVec{0}, Known.Encode()})))), out),
               std::system_error);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace telvaro
