/*
 * Checks that Hex writes each byte as two digits, in lower case unless upper is asked, with an
 * optional separator between bytes only. FromHex is checked to read either case back, but only as
 * whole digit pairs with nothing else between them. Any odd count, non-digit, separator or sign
 * yields nullopt, and empty text yields empty bytes.
 */
#include "base/Hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace telvaro {
namespace {

TEST(Hex, WritesEveryByteInTheStyleAsked) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string lower = Hex(all);
  // All 256 bytes with no separator give exactly two digits each, so 512 characters.
  ASSERT_EQ(lower.size(), 512u);
  EXPECT_EQ(lower.substr(0, 6), "000102");
  EXPECT_EQ(lower.substr(506), "fdfeff");
  // Three bytes with a separator give "0C 01 AB", eight characters, with no separator at either
  // end.
  EXPECT_EQ(Hex("\x0C\x01\xAB", {.upper = true, .separator = ' '}), "0C 01 AB");
  EXPECT_EQ(Hex("", {.separator = ' '}), "");
  // Back again, from either case.
  EXPECT_EQ(FromHex(lower), all);
  const std::string upper = Hex(all, {.upper = true});
  EXPECT_EQ(FromHex(upper), all);
}

TEST(Hex, ReadsOnlyWholeDigitPairs) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"0c01", std::string("\x0C\x01")},
      {"aB", std::string("\xAB")},
      {"0", std::nullopt},      // half a byte
      {"0g", std::nullopt},     // not a digit
      {"0C 01", std::nullopt},  // separators are not read
      {"+1", std::nullopt},     // nor signs
      {"-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FromHex(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace telvaro
