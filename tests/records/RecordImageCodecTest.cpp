#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/RecordImageCodec.h"
#include "tests/support/SampleRecords.h"

namespace telvaro {
namespace {

using test::Answer;
using test::Position;
using test::Random;

/// A record whose every byte is set: no zero run to skip anywhere.
TerminalRecord Dense() {
  TerminalRecord m = Random(7, true);
  auto* bytes = reinterpret_cast<unsigned char*>(&m.Rec);
  for (std::size_t i = 0; i < RecordSize; ++i)
    if (bytes[i] == 0) bytes[i] = 0x5A;
  m.Rec.ResultOp = m.Rec.Restart = true;
  for (int n = 1; n <= MaxElement; ++n) m.Rec.Fl(n) = true;
  return m;
}

/// Two zeros, then 143 set bytes, over and over: the literals that cost a second
/// count byte each, the worst case of the packed size.
TerminalRecord LongLiterals() {
  TerminalRecord m = Dense();
  auto* bytes = reinterpret_cast<unsigned char*>(&m.Rec);
  for (std::size_t i = 0; i + 1 < RecordSize; i += 145) bytes[i] = bytes[i + 1] = 0;
  return m;
}

TEST(RecordImageCodec, EveryByteComesBackAndThePackedSizeStaysBounded) {
  TerminalRecord pastLength = Answer("356307042441013", 1700000000000, "VER 1.2");
  std::memset(pastLength.Rec.ParamString.chars + 7, 'x', 100);  // bytes past the length count too
  TerminalRecord gaps = Position("1", 1700000000000, 1700000000500, 55.75, 37.61);
  gaps.Rec.gap0[1] = 9;
  gaps.Rec.gap4 = 0xFF;
  gaps.Rec.GNSS.gap1[5] = 1;
  const struct {
    const char* name;
    TerminalRecord record;
  } cases[] = {
      {"new record", TerminalRecord()},
      {"all zero", [] { TerminalRecord m; m.Rec.RecTime = 0; return m; }()},
      {"position", Position("356307042441013", 1700000000000, 1700000000500, 55.7558123, 37.6173456)},
      {"answer with text past its length", pastLength},
      {"gaps set", gaps},
      {"every byte set", Dense()},
      {"long literals", LongLiterals()},
      {"random sparse 1", Random(1, false)},
      {"random sparse 2", Random(2, false)},
      {"random dense", Random(3, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string packed = PackRecordImage(c.record.Rec);
    EXPECT_LE(packed.size(), MaxPackedImageSize);
    // An exact-size copy, so that a read past the end is caught by the sanitizer.
    const auto exact = std::make_unique<char[]>(packed.size());
    std::memcpy(exact.get(), packed.data(), packed.size());
    WireRecord back;
    std::memset(&back, 0xEE, sizeof back);
    ASSERT_TRUE(UnpackRecordImage({exact.get(), packed.size()}, back));
    EXPECT_EQ(std::memcmp(&back, &c.record.Rec, RecordSize), 0);
  }
}

TEST(RecordImageCodec, APositionPacksToATenthOfItsImage) {
  const TerminalRecord m = Position("356307042441013", 1700000000000, 1700000000500, 55.7558123, 37.6173456);
  EXPECT_LT(PackRecordImage(m.Rec).size(), RecordSize / 10);
  EXPECT_LT(PackRecordImage(TerminalRecord().Rec).size(), 16u);
}

TEST(RecordImageCodec, RejectsWhatIsNoPackedImage) {
  const std::string good = PackRecordImage(Position("1", 1700000000000, 1700000000000, 1, 2).Rec);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"unknown format", std::string("\x02", 1)},
      {"zero run past the end", std::string("\x01\xF0\x8A\x15", 4)},           // 15 + 2698 zeros
      {"literal past the end", std::string("\x01\xFF\x00\xF0\x14", 5)},         // 15 + 2686 zeros, 15 + 0 bytes
      {"literal longer than the input", std::string("\x01\x03\x01\x02", 4)},  // three bytes announced, two there
      {"cut count", std::string("\x01\xF0\x80", 3)},
      {"count of three groups", std::string("\x01\xF0\x80\x80\x01", 5)},
      {"flag byte other than 0 or 1", [] {
         // Zero run to FL[1], then one literal byte 2.
         std::string s = "\x01\xF1";
         std::size_t n = offsetof(WireRecord, FL) - 15;
         s += static_cast<char>(0x80 | (n & 0x7F));
         s += static_cast<char>(n >> 7);
         s += '\x02';
         return s;
       }()},
      {"a valid image cut in its last literal", good.substr(0, good.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireRecord rec;
    EXPECT_FALSE(UnpackRecordImage(c.bytes, rec));
  }
}

}  // namespace
}  // namespace telvaro
