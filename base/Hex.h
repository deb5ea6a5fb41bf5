#pragma once
// Bytes as hexadecimal text and back: database notifications, HTTP bodies, the tools'
// output.

#include <optional>
#include <string>
#include <string_view>

namespace telvaro {

/// How Hex writes the digit pairs.
struct HexStyle {
  bool upper = false;    ///< "0C" rather than "0c"
  char separator = '\0';  ///< written between two pairs; '\0': none
};

/// The bytes as two hexadecimal digits each.
std::string Hex(std::string_view bytes, HexStyle style = {});

/// The value of a hexadecimal digit in either case; -1 for any other character.
int HexDigitValue(char c) noexcept;

/// The bytes of digit pairs in either case, with nothing between them; none when the
/// text is not that.
std::optional<std::string> FromHex(std::string_view hex);

}  // namespace telvaro
