/*
 * Checks how the parser builds outgoing commands: a version request, a file block, a file-position
 * answer and a long command. Each is compared byte for byte with a frame that the test helpers
 * build. Short commands sit in Rec.CMD with LongPart empty, while the file block and the long
 * command leave CMD empty and fill LongPart, which WireBytes then returns.
 */
#include <gtest/gtest.h>

#include "DecoderFixtures.h"
#include "protocol/TerminalParser.h"

namespace telvaro {
namespace {

using namespace telvaro::test;

ByteVec ToBytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }

TEST(CommandEncoding, VersionRequestFrame) {
  TerminalParser parser(DefaultContext(), nullptr, Disk());
  parser.GetVersion("123");
  ASSERT_EQ(parser.Commands.size(), 1u);
  const Command& cmd = parser.Commands[0];
  EXPECT_EQ(cmd.Rec.UID.view(), "123");
  EXPECT_TRUE(cmd.Rec.DevType.empty());
  EXPECT_TRUE(cmd.LongPart.empty());
  // The frame has four 0xCC signature bytes and a big-endian length of 0x000B. The 11 payload
  // bytes that follow are an eight-byte zero IMEI, codec 4, a count of 1 and the single command
  // byte 0x0C.
  ByteVec expected{0xCC, 0xCC, 0xCC, 0xCC, 0x00, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x01, 0x0C};
  // The checksum covers only the payload, skipping the six bytes of signature and length, and it
  // is appended high byte first.
  const std::uint16_t crc = CRC16(Bytes(expected).subspan(6));
  expected.push_back(static_cast<std::uint8_t>(crc >> 8));
  expected.push_back(static_cast<std::uint8_t>(crc));
  EXPECT_EQ(ToBytes(cmd.Rec.CMD.view()), expected);
}

TEST(CommandEncoding, FileBlockGoesToFpart) {
  ByteVec block(1012, 0x33);
  block[0] = 0x06;
  const Command cmd = TerminalParser::MakeCommand("1", block);
  EXPECT_TRUE(cmd.Rec.CMD.empty());
  // 1030 = 4 signature + 2 length + 10 payload header + 1012 block + 2 checksum bytes.
  ASSERT_EQ(cmd.LongPart.size(), 1030u);
  EXPECT_EQ(cmd.WireBytes().size(), 1030u);
  EXPECT_EQ(ToBytes(cmd.LongPart), Frame(Payload(0, 4, 1, block)));
}

TEST(CommandEncoding, FilePositionAnswerBytes) {
  const Command cmd = TerminalParser::MakeFilePosAnswer("1", 1, 0, 9, 100, 1000);
  // After 0x05, the arguments 1, 0, 9 and 100 appear as one byte and three big-endian 32-bit
  // words; the last argument, 1000, puts no byte in the body.
  const ByteVec body{0x05, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x09, 0, 0, 0, 0x64};
  EXPECT_EQ(ToBytes(cmd.Rec.CMD.view()), Frame(Payload(0, 4, 1, body)));
}

TEST(CommandEncoding, LongNonFileCommandIsNotCut) {
  const Command cmd = TerminalParser::MakeCommand("1", ByteVec(300, 0x01));
  EXPECT_TRUE(cmd.Rec.CMD.empty());
  // 318 is the 300 command bytes plus 18 bytes of framing.
  EXPECT_EQ(cmd.LongPart.size(), 318u);
  // 65530 bytes plus the 10-byte payload header exceed 65535, the most a two-byte length field can
  // state, so building the command throws.
  EXPECT_THROW(TerminalParser::MakeCommand("1", ByteVec(65530, 0x06)), std::length_error);
}

}  // namespace
}  // namespace telvaro
