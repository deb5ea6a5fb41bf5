#pragma once
// Who may use which route. With a token, every route but the open ones needs
// "Authorization: Bearer TOKEN". Without one, reading is open and changes are taken only
// from this host.

#include <optional>
#include <string>
#include <string_view>

#include "admin/HttpMessage.h"
#include "admin/Router.h"

namespace telvaro {

/// Whether `address` (an IP address as text) is a loopback address, IPv4-mapped ones too.
bool IsLoopback(std::string_view address);

/// Compares without stopping at the first difference, so the time taken tells nothing
/// about how much of a guessed token was right.
bool SameText(std::string_view a, std::string_view b) noexcept;

class AccessRule {
 public:
  /// `token` empty: no token.
  explicit AccessRule(std::string token) : token_(std::move(token)) {}

  /// The answer refusing a request for `route`; none when it may be served.
  /// `authorization` is the Authorization header exactly as it came, never decoded.
  std::optional<HttpResponse> Refusal(const Route& route, std::string_view method, std::string_view authorization,
                                      std::string_view peer) const;

 private:
  std::string token_;
};

}  // namespace telvaro
