/*
 * Percent-encodes text: unreserved bytes pass through, and every other byte becomes '%' and two
 * upper-case hex digits, so a space becomes "%20".
 */
#include "base/PercentEncode.h"

namespace telvaro {

std::string PercentEncode(std::string_view text) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so bytes above 127 index the table correctly.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += Digits[u >> 4];
      out += Digits[u & 0xF];
    }
  }
  return out;
}

}  // namespace telvaro
