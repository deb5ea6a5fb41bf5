/*
 * Checks the per-terminal block codec: TerminalBlockBuilder packs records (time, sequence number,
 * arrival, data-frame flag, packed image) into one byte string, and DecodeTerminalBlock appends
 * them back to a vector, returning false on damaged input. The round-trip cases cover an empty
 * block, times that go backward, arrival before the record's time, and the ends of the time and
 * sequence ranges. The damage cases require that a failed decode leaves the output vector exactly
 * as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "recordlog/TerminalBlock.h"
#include "records/RecordImageCodec.h"

namespace telvaro {
namespace {

// One record as handed to the builder, its fields in the order Add takes them.
struct Rec {
  UnixMs time;
  std::uint64_t seq;
  UnixMs arrival;
  bool dataFrame;
  std::string image;
};

TEST(TerminalBlock, RecordsComeBackAsTheyWent) {
  const std::string big(MaxPackedImageSize, 'x');
  const struct {
    const char* name;
    std::vector<Rec> records;
  } cases[] = {
      {"none", {}},
      {"one", {{1704067200000, 1, 1704067201000, true, "\x01\x12"}}},
      {"every 10 s", {{1704067200000, 5, 1704067200500, true, "a"}, {1704067210000, 17, 1704067210400, true, "bb"},
                      {1704067220000, 90, 1704067220000, false, ""}}},
      {"late fixes go back in time",
       {{1704067200000, 5, 1704067200000, true, "a"}, {1704060000000, 6, 1704067300000, true, "b"}}},
      {"arrival before the fix (a clock ahead)", {{1704067200000, 5, 1704060000000, false, "c"}}},
      {"ends of the range", {{MinUnixMs, 1, MaxUnixMs, true, "d"}, {MaxUnixMs, 2, MinUnixMs, false, big},
                             {MinUnixMs, std::numeric_limits<std::uint64_t>::max(), MinUnixMs, true, "e"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalBlockBuilder builder;
    for (const Rec& r : c.records) builder.Add(r.time, r.seq, r.arrival, r.dataFrame, r.image);
    EXPECT_EQ(builder.Count(), c.records.size());
    // An exact-size copy, so that a read past the end is caught by the sanitizer.
    const auto exact = std::make_unique<char[]>(builder.Bytes().size());
    std::memcpy(exact.get(), builder.Bytes().data(), builder.Bytes().size());
    // The vector starts with one placeholder, so a decoder that replaced its contents instead of
    // appending would show as a size off by one.
    std::vector<BlockRecord> back(1);  // decoding appends
    ASSERT_TRUE(DecodeTerminalBlock({exact.get(), builder.Bytes().size()}, back));
    ASSERT_EQ(back.size(), c.records.size() + 1);
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const BlockRecord& b = back[i + 1];
      const Rec& r = c.records[i];
      EXPECT_EQ(b.time, r.time);
      EXPECT_EQ(b.seq, r.seq);
      EXPECT_EQ(b.arrival, r.arrival);
      EXPECT_EQ(b.dataFrame, r.dataFrame);
      EXPECT_EQ(b.image, r.image);
    }
    // FirstSeq and LastSeq follow the first and last Add, here up to the uint64 maximum, and are
    // checked only on a block that holds records.
    if (!c.records.empty()) {
      EXPECT_EQ(builder.FirstSeq(), c.records.front().seq);
      EXPECT_EQ(builder.LastSeq(), c.records.back().seq);
    }
  }
  // A terminal every 10 s among ten thousand: eight bytes a record besides its image.
  TerminalBlockBuilder day;
  // 8640 records 10 s apart cover a day, with seq growing by 10000 each; with empty images the
  // block must stay within 8 bytes a record plus 16, that is 69136 bytes.
  for (int i = 0; i < 8640; ++i) day.Add(1704067200000 + i * 10000LL, 1000000 + i * 10000ull, 1704067201000 + i * 10000LL, true, "");
  EXPECT_LE(day.Bytes().size(), 8640u * 8 + 16);
  // The last time is the base plus 8639 steps of 10 s.
  EXPECT_EQ(day.MinTime(), 1704067200000);
  EXPECT_EQ(day.MaxTime(), 1704067200000 + 8639 * 10000LL);
  day.Clear();
  EXPECT_TRUE(day.Empty());
}

// Every damaged input must make the decode return false with `out` still holding only its
// placeholder, so records read before the damage is found must not be appended.
TEST(TerminalBlock, DamageIsReportedAndLeavesTheOutputAsItWas) {
  TerminalBlockBuilder good;
  good.Add(1704067200000, 5, 1704067200500, true, "abc");
  good.Add(1704067210000, 6, 1704067210500, true, "de");
  // g is a valid two-record block that several cases cut short or extend.
  const std::string g = good.Bytes();
  std::string tooBig = "\x02\x02\x00";  // a record whose image size passes any packed record
  // The image length MaxPackedImageSize + 1 is written as a varint: its low seven bits with the
  // continuation bit set, then the bits above them.
  tooBig += static_cast<char>(0x80 | ((MaxPackedImageSize + 1) & 0x7F));
  tooBig += static_cast<char>((MaxPackedImageSize + 1) >> 7);
  tooBig += std::string(MaxPackedImageSize + 1, 'x');
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut in an image", g.substr(0, g.size() - 1)},
      {"cut in a number", g.substr(0, 1) + "\x80"},
      {"a byte too many", g + '\0'},
      {"number of ten bytes and more", std::string(10, '\xFF') + '\x01'},
      {"sequence number that does not grow", std::string("\x02\x02\x00\x00\x02\x00\x00\x00", 8)},
      {"image larger than any record", tooBig},
      {"time past year 9999", [] {
         std::string s;
         // Zigzag doubles a positive value; the loop then writes it seven bits a byte, setting the
         // high bit on every byte but the last.
         std::uint64_t z = static_cast<std::uint64_t>(MaxUnixMs + 1) << 1;  // zigzag of a positive number
         while (z >= 0x80) {
           s += static_cast<char>(0x80 | (z & 0x7F));
           z >>= 7;
         }
         s += static_cast<char>(z);
         return s + std::string("\x01\x00\x00", 3);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BlockRecord> out(1);
    EXPECT_FALSE(DecodeTerminalBlock(c.bytes, out));
    EXPECT_EQ(out.size(), 1u);
  }
}

}  // namespace
}  // namespace telvaro
