/*
 * Implements the request and response helpers: percent-decoding, query and header lookup, a
 * move-only file-descriptor owner, and JSON answers. Query scans the raw query string and decodes
 * each key before comparing it, so an encoded spelling of a name matches a plain one. Header and
 * SetHeader compare names with the same case-folding helper.
 */
#include "admin/HttpMessage.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace telvaro {
namespace {

// Value of one hex digit in either case; -1 marks a non-hex character so that the caller rejects
// the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares byte by byte through std::tolower; the cast to unsigned char keeps bytes above 127 from
// reaching tolower as negative values.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "a%4" (size 3, i 1), i + 2 is 3, so the escape
      // is rejected.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example, "%2F" gives 2 * 16 + 15 = 47, which is '/'; i then skips the two digits.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      c = ' ';
    }
    // A NUL byte is rejected whether it came from an escape such as "%00" or appeared raw.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> HttpRequest::Query(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const std::size_t eq = part.find('=');
    const std::optional<std::string> key = PercentDecode(part.substr(0, eq), true);
    // A key that fails to decode is skipped rather than ending the search, so a later valid part
    // can still match.
    if (!key || *key != name) continue;
    // A part with no '=' yields an empty string, not none; a malformed value yields none without
    // looking at later parts.
    return PercentDecode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (SameName(key, name)) return value;
  return {};
}

std::string_view HttpRequest::Param(std::string_view name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed before taking other's, and other is left at -1 so that its
    // destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// The first header with the same name in any case keeps its spelling and position and gets the new
// value; otherwise the header is appended.
void HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto& [key, v] : headers)
    if (SameName(key, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

HttpResponse JsonAnswer(unsigned status, const nlohmann::json& body) {
  HttpResponse r;
  r.status = status;
  r.contentType = "application/json";
  // Compact output (indent -1), with invalid UTF-8 replaced instead of throwing.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

HttpResponse JsonError(unsigned status, std::string_view text) {
  return JsonAnswer(status, nlohmann::json{{"error", text}});
}

}  // namespace telvaro
