#pragma once
// A request as the endpoint's route handlers see it and the answer they give, free of
// the transport's types, with the helpers every handler uses: query parameters, JSON
// answers and JSON errors ({"error": "..."}).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace telvaro {

class EventViewer;

/// A request routed to a handler; owned, so a handler may run on any thread.
struct HttpRequest {
  std::string method;  ///< as sent; a HEAD request reaches the GET route
  std::string path;    ///< the target's path, percent-encoded as sent
  std::string query;   ///< the target after '?', percent-encoded as sent
  std::map<std::string, std::string, std::less<>> params;  ///< the pattern's {name} parts, decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  ///< the peer's IP address

  /// The decoded value of the first query parameter `name`; none when it is missing or
  /// not validly encoded.
  std::optional<std::string> Query(std::string_view name) const;
  /// The first header `name` (any case), as sent; "" when missing.
  std::string_view Header(std::string_view name) const;
  /// The pattern's parameter `name`; "" when the route has none of that name.
  std::string_view Param(std::string_view name) const;
};

/// An open file, closed with its owner.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int Get() const noexcept { return fd_; }
  /// Hands the descriptor over to the caller, who closes it.
  int Release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

/// What a handler answers.
struct HttpResponse {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  ///< besides Content-Type and Content-Length
  /// When set, the body is this file's `fileSize` bytes instead of `body`.
  std::optional<FileHandle> file;
  std::uint64_t fileSize = 0;
  /// When set, the answer is a server-sent event stream of this viewer's events, kept
  /// open until either side ends it.
  std::shared_ptr<EventViewer> events;

  void SetHeader(std::string name, std::string value);
};

/// `body` as JSON; text that is not UTF-8 is written with replacement characters.
HttpResponse JsonAnswer(unsigned status, const nlohmann::json& body);
/// The endpoint's error shape: {"error": text}, on one line.
HttpResponse JsonError(unsigned status, std::string_view text);
/// Percent-decoding of one path segment or query part ('+' stays as it is in a path);
/// none when an escape is malformed or yields a NUL byte.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace = false);

}  // namespace telvaro
