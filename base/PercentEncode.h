#pragma once
// Text for a URL's path segment or query value: the server's next-page links and the
// tools' requests build their targets with it.

#include <string>
#include <string_view>

namespace telvaro {

/// `text` with every byte but the unreserved ones (RFC 3986: letters, digits, "-._~")
/// written as %XX.
std::string PercentEncode(std::string_view text);

}  // namespace telvaro
