/*
 * Decides for each request whether the admin endpoint serves it or refuses it. Open routes always
 * pass. With a token configured, Refusal checks the bearer token with SameText, which does not
 * stop at the first difference. With no token, reads are served to anyone and changes only to a
 * peer that IsLoopback judges loopback from its address text.
 */
#include "admin/AccessRule.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace telvaro {

bool IsLoopback(std::string_view text) {
  const std::string address(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool SameText(std::string_view a, std::string_view b) noexcept {
  // A length mismatch sets the result to false from the start, and the loop still runs over every
  // byte of `a`.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

std::optional<HttpResponse> AccessRule::Refusal(const Route& route, std::string_view method,
                                                std::string_view authorization, std::string_view peer) const {
  if (route.IsOpen()) return std::nullopt;
  if (token_.empty()) {
    if (method == "GET" || method == "HEAD" || IsLoopback(peer)) return std::nullopt;
    return JsonError(403, "changes are taken only from this host while no token is set");
  }
  constexpr std::string_view Scheme = "bearer ";
  // The header is lowercased and compared with "bearer ", so "Bearer abc" and "BEARER abc" both
  // yield the token "abc". A header holding only the scheme carries no token.
  const bool bearer = authorization.size() > Scheme.size() &&
                      std::equal(Scheme.begin(), Scheme.end(), authorization.begin(), [](char a, char b) {
                        return a == std::tolower(static_cast<unsigned char>(b));
                      });
  if (bearer && SameText(authorization.substr(Scheme.size()), token_)) return std::nullopt;
  HttpResponse refusal = JsonError(401, bearer ? "wrong token" : "a bearer token is required");
  refusal.SetHeader("WWW-Authenticate", "Bearer");
  return refusal;
}

}  // namespace telvaro
