/*
 * Converts bytes to hexadecimal text and back. Hex looks up each byte's two digits in a
 * sixteen-character table, and FromHex turns each digit pair into one byte through HexDigitValue.
 */
#include "base/Hex.h"

namespace telvaro {

int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Hex(std::string_view bytes, HexStyle style) {
  const char* digits = style.upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // The separator goes only between pairs: bytes 0x0c 0xff with ':' give "0c:ff", five characters
  // of the six reserved.
  out.reserve(bytes.size() * (style.separator ? 3 : 2));
  for (const char c : bytes) {
    if (style.separator && !out.empty()) out += style.separator;
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::string> FromHex(std::string_view hex) {
  // An odd length cannot be whole pairs; empty text gives an empty string.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace telvaro
