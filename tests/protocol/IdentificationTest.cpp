/*
 * Tests the identification exchange between the parser and a terminal. It covers loading the
 * 30-row key table from text, the request parameter that carries a key row, the reversing and XOR
 * helpers, and queuing a request with its send time. Answer and Sent build a terminal's reply: the
 * signature XORed with a key row, reversed, and preceded by a kind byte, a parameter and a length.
 * An answer is accepted only when it names the parser's own row and deciphers to the signature.
 * Every answer checked here, accepted or not, resets IdentSentAt to 0.
 */
#include <gtest/gtest.h>

#include "DecoderFixtures.h"
#include "protocol/Identification.h"
#include "protocol/TerminalParser.h"

namespace telvaro {
namespace {

using namespace telvaro::test;

constexpr std::uint64_t Imei = 356173061234567ull;

/// Key rows whose bytes all have the high bit set, so no enciphered ASCII byte is 0.
std::string KeyText(const char* eol = "\n") {
  std::string text;
  for (int r = 0; r < Max_KEY; ++r) {
    for (int i = 0; i < Max_KEY_LEN; ++i) {
      static constexpr char Hex[] = "0123456789abcdef";
      // Each byte lies between 0x80 and 0xFF; for row 0, byte 0 this is 0x80 | 1 = 0x81, as
      // checked below. Because ASCII stays below 0x80, XOR keeps the high bit set, so no
      // enciphered byte is 0.
      const int b = 0x80 | ((r * 31 + i * 7 + 1) & 0x7F);
      text += Hex[b >> 4];
      text += Hex[b & 0xF];
    }
    text += eol;
  }
  return text;
}

KeyTable Table() { return *ParseKeyTable(KeyText()).table; }

TEST(KeyTableFile, ReadsThirtyRowsOrSaysWhyNot) {
  // Rows ending in CRLF and a trailing empty line are still read as exactly thirty keys.
  const KeyTableLoad ok = ParseKeyTable(KeyText("\r\n") + "\n");
  ASSERT_TRUE(ok.table) << ok.reason;
  EXPECT_EQ(ok.table->rows[0][0], 0x81);
  EXPECT_EQ(ok.table->rows[29][9], 0x80 | ((29 * 31 + 9 * 7 + 1) & 0x7F));

  const std::string rows = KeyText();
  const std::string upper = [&] {
    std::string s = rows;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Upper-case hex digits load as well as lower-case ones.
  EXPECT_TRUE(ParseKeyTable(upper).table);

  struct Case { const char* name; std::string text; const char* reason; };
  const Case bad[] = {
      {"empty", "", "keys.txt holds 0 keys, not 30"},
      {"29 rows", rows.substr(0, 29 * 21), "keys.txt holds 29 keys, not 30"},
      {"31 rows", rows + rows.substr(0, 21), "keys.txt line 31: more than 30 keys"},
      {"short row", "0011\n" + rows, "keys.txt line 1: a key must be 20 hexadecimal digits"},
      {"not hex", rows.substr(0, 21) + "zz" + rows.substr(23), "keys.txt line 2: a key must be 20 hexadecimal digits"},
  };
  for (const Case& c : bad) {
    const KeyTableLoad r = ParseKeyTable(c.text);
    EXPECT_FALSE(r.table) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
}

TEST(IdentificationParam, CarriesTheKeyWhateverTheRandomPart) {
  for (int key = 0; key < Max_KEY; ++key)
    for (int i = 0; i < 200; ++i) {
      // 200 draws per row check that the random part of the parameter never hides the row or
      // clears the high bit.
      const std::uint16_t p = MakeKeyParam(key);
      ASSERT_TRUE(p & 0x8000);
      ASSERT_EQ(KeyRowOf(p), key);
    }
}

TEST(IdentificationText, ReverseAndDecipher) {
  const ByteVec bytes{'x', 'a', 0, 'b', 'c', 'y'};
  // From index 1, four bytes 'a', 0, 'b', 'c' are read and reversed, and the zero byte is left
  // out, giving "cba". A length of 50 from index 4 stops at the end, giving "yc". A start at the
  // end gives an empty string.
  EXPECT_EQ(GetReverseString(4, 1, bytes), "cba");
  EXPECT_EQ(GetReverseString(50, 4, bytes), "yc");
  EXPECT_EQ(GetReverseString(3, 6, bytes), "");

  const KeyTable t = Table();
  const std::string once = XorWithKeyRow(t, "Hollowmark!", 3);
  EXPECT_NE(once.substr(0, 10), "Hollowmark");
  // A row has ten bytes, so only the first ten characters are XORed, and the eleventh, '!', passes
  // through unchanged.
  EXPECT_EQ(once.back(), '!');  // past the row's ten bytes
  EXPECT_EQ(XorWithKeyRow(t, once, 3), "Hollowmark!");
  EXPECT_EQ(XorWithKeyRow(t, "abc", 29), std::string({char('a' ^ t.rows[29][0]), char('b' ^ t.rows[29][1]),
                                                      char('c' ^ t.rows[29][2])}));
  // Rows outside 0..29, such as 30 or -1, give an empty string.
  EXPECT_EQ(XorWithKeyRow(t, "abc", 30), "");
  EXPECT_EQ(XorWithKeyRow(t, "abc", -1), "");
}

/// A context holding the key table `t`.
ParserContext WithKeys(const KeyTable& t) {
  ParserContext context = Context();
  context.keys = std::make_shared<const KeyTable>(t);
  return context;
}

TEST(IdentificationRequest, QueuedAndTimed) {
  TerminalParser parser(DefaultContext(), nullptr, Disk());
  const DateTime before = NowLocal();
  parser.IdentifyRequest("123");
  ASSERT_EQ(parser.Commands.size(), 1u);
  EXPECT_GE(parser.IdentSentAt, before);
  const std::string_view frame = parser.Commands[0].WireBytes();
  // The 18 bytes are 4 signature, 2 length, 10 payload header and 2 checksum, so the command bytes
  // sit at offsets 16 to 18.
  ASSERT_EQ(frame.size(), 21u);  // 18 bytes of frame around 3 command bytes
  EXPECT_EQ(static_cast<std::uint8_t>(frame[16]), 0x02);
  const auto param = static_cast<std::uint16_t>(static_cast<std::uint8_t>(frame[17]) << 8 |
                                                static_cast<std::uint8_t>(frame[18]));
  EXPECT_TRUE(param & 0x8000);
  EXPECT_EQ(KeyRowOf(param), parser.Key);
  const ByteVec bytes(frame.begin(), frame.end());
  EXPECT_EQ(bytes, Frame(Payload(0, 4, 1, {0x02, static_cast<std::uint8_t>(param >> 8),
                                           static_cast<std::uint8_t>(param)})));

  // Once IdentSentAt is cleared, a second request is queued for the new UID and stamps a fresh
  // send time.
  parser.IdentSentAt = 0;
  parser.IdentifyRequest("456");
  EXPECT_EQ(parser.Commands.size(), 2u);
  EXPECT_EQ(parser.Commands.back().Rec.UID.view(), "456");
  EXPECT_GT(parser.IdentSentAt, 0);
}

/// An identification answer of `kind` naming key row `k`, carrying `text` as sent.
ByteVec Answer(std::uint8_t kind, int k, const std::string& sent) {
  // The parameter has the high bit set, the row shifted left by 6 and 0x15 in the low bits; the
  // expected Param is built the same way.
  const std::uint16_t param = static_cast<std::uint16_t>(0x8000 | k << 6 | 0x15);
  ByteVec v{kind};
  PutBE(v, param, 2);
  v.push_back(static_cast<std::uint8_t>(sent.size()));
  for (char c : sent) v.push_back(static_cast<std::uint8_t>(c));
  return v;
}

/// The signature enciphered with row `k` and reversed, as a terminal sends it.
std::string Sent(const KeyTable& t, int k) {
  std::string s = XorWithKeyRow(t, IdentSignature, k);
  return std::string(s.rbegin(), s.rend());
}

TEST(IdentificationAnswer, AcceptedOnlyForTheOwnKeyAndTheSignature) {
  const KeyTable t = Table();
  struct Case {
    const char* name;
    int keyOffset;  ///< the answer's key row relative to the parser's
    std::function<std::string(const KeyTable&, int key)> text;
    bool withTable;
    std::int32_t event;
  };
  const auto own = [](const KeyTable& t, int key) { return Sent(t, key); };
  const Case cases[] = {
      {"accepted", 0, own, true, evAuthorized},
      {"other_key_row", 1, [](const KeyTable& t, int key) { return Sent(t, key + 1); }, true, evWrongDevice},
      {"zero_byte", 0, [](const KeyTable& t, int key) { std::string s = Sent(t, key); s[4] = 0; return s; },
       true, evWrongDevice},
      {"empty_text", 0, [](const KeyTable&, int) { return std::string(); }, true, evWrongDevice},
      {"longer_text", 0, [](const KeyTable& t, int key) { return std::string("!").append(Sent(t, key)); }, true, evWrongDevice},
      {"no_key_table", 0, own, false, evWrongDevice},
  };
  for (const Case& c : cases) {
    for (std::uint8_t kind : {0x02, 0x04}) {
      const ParserContext context = c.withTable ? WithKeys(t) : Context();
      TerminalParser parser(context, nullptr, Disk());
      parser.Key = 7;
      // IsAuthorized starts opposite to the expected result, so the later check proves that the
      // answer itself set it.
      parser.IsAuthorized = c.event != evAuthorized;  // the answer must overwrite it
      // A nonzero send time shows that handling the answer resets it to 0.
      parser.IdentSentAt = 45000.5;
      const int k = parser.Key + c.keyOffset;
      std::vector<TerminalRecord> out;
      // The answer travels as the single record of a codec 6 frame, and both kinds 0x02 and 0x04
      // are tried.
      const ByteVec answer = Frame(Payload(Imei, 6, 1, Answer(kind, k, c.text(t, parser.Key))));
      ASSERT_EQ(parser.ParseMessage(Framed(answer), out), PACKET_D);
      ASSERT_EQ(out.size(), 1u) << c.name;
      const WireRecord& r = out[0].Rec;
      EXPECT_EQ(r.Event, c.event) << c.name << " kind " << int(kind);
      EXPECT_EQ(r.Param, 0x8000 | k << 6 | 0x15) << c.name;
      // An accepted answer reports EventValue 0; a rejected one reports the key row it named.
      EXPECT_EQ(r.EventValue, c.event == evAuthorized ? 0 : k) << c.name;
      EXPECT_EQ(parser.IsAuthorized, c.event == evAuthorized) << c.name;
      EXPECT_EQ(parser.IdentSentAt, 0) << c.name;
    }
  }
}

TEST(IdentificationAnswer, LeavesThePositionOnTheText) {
  const KeyTable t = Table();
  const ParserContext context = WithKeys(t);
  TerminalParser parser(context, nullptr, Disk());
  TerminalRecord m;
  const ByteVec a = Answer(0x02, parser.Key, Sent(t, parser.Key));
  std::size_t pos = 0;
  ASSERT_TRUE(parser.ParseANSWER(pos, a, m));
  // Kind, two parameter bytes and a length byte make 4, so pos stops at the first text byte.
  EXPECT_EQ(pos, 4u);
  // Every strict prefix, even one cut inside the text, must fail.
  for (std::size_t n = 0; n < a.size(); ++n) {
    pos = 0;
    EXPECT_FALSE(parser.ParseANSWER(pos, ByteVec(a.begin(), a.begin() + static_cast<long>(n)), m)) << n;
  }
}

}  // namespace
}  // namespace telvaro
