/*
 * Parses the shared key table, builds the random challenge parameter, and deciphers the terminal's
 * answer by XOR with a key row. MakeKeyParam puts the chosen row in bits 6 to 10, which KeyRowOf
 * reads back. GetReverseString and XorWithKeyRow then turn the answer's bytes into text to compare
 * with the signature.
 */
#include "protocol/Identification.h"

#include <algorithm>
#include <random>

#include "base/Hex.h"

namespace telvaro {

KeyTableLoad ParseKeyTable(std::string_view text) {
  KeyTable table;
  int count = 0;
  int lineNo = 0;
  // Each pass consumes one line. The last line needs no newline, and the remaining text shrinks to
  // empty at the end.
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = TrimControl(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    ++lineNo;
    if (line.empty()) continue;
    const std::string where = std::string(KeyFileName) + " line " + std::to_string(lineNo);
    // Checked before the line is parsed, so a 31st non-empty line is refused with its own line
    // number. Empty lines are never counted.
    if (count == Max_KEY) return {std::nullopt, where + ": more than 30 keys"};
    if (line.size() != 2 * Max_KEY_LEN)
      return {std::nullopt, where + ": a key must be 20 hexadecimal digits"};
    for (int i = 0; i < Max_KEY_LEN; ++i) {
      const int hi = HexDigitValue(line[2 * i]);
      const int lo = HexDigitValue(line[2 * i + 1]);
      if (hi < 0 || lo < 0) return {std::nullopt, where + ": a key must be 20 hexadecimal digits"};
      table.rows[count][i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    ++count;
  }
  if (count != Max_KEY)
    return {std::nullopt, std::string(KeyFileName) + " holds " + std::to_string(count) + " keys, not 30"};
  return {table, {}};
}

std::uint16_t MakeKeyParam(int key) {
  thread_local std::mt19937 gen{std::random_device{}()};
  // Here r is 0 to 65534. Bit 15 is forced on, the mask clears bits 6 to 10, and only the low 5
  // bits of key are kept. For example, r = 0 and key 3 give 0x8000 | (3 << 6) = 0x80C0.
  const auto r = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 65534)(gen));
  return static_cast<std::uint16_t>(((r | 0x8000) & IdentMask) | ((key & 0x1F) << 6));
}

std::string GetReverseString(std::size_t len, std::size_t pos, Bytes arr) {
  std::string s;
  if (pos >= arr.size()) return s;
  len = std::min(len, arr.size() - pos);
  s.reserve(len);
  // Counts down from pos + len - 1 to pos. Testing before the decrement keeps i from wrapping
  // below zero when pos is 0.
  for (std::size_t i = pos + len; i-- > pos;)
    if (arr[i] != 0) s.push_back(static_cast<char>(arr[i]));
  return s;
}

std::string XorWithKeyRow(const KeyTable& table, std::string_view s, int key) {
  if (key < 0 || key >= Max_KEY) return {};
  std::string out(s);
  const auto& row = table.rows[static_cast<std::size_t>(key)];
  // Stops at the shorter of the text and the row.
  for (std::size_t i = 0; i < out.size() && i < row.size(); ++i)
    out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) ^ row[i]);
  return out;
}

}  // namespace telvaro
