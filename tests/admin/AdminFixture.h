#pragma once
// What the admin endpoint's tests share: the sources an endpoint reports on (a terminal
// listener, a task store, metrics, a log), a raw HTTP connection for what a library
// client would not send, and requests through cpp-httplib.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "admin/AdminServer.h"
#include "tests/connections/TestSupport.h"

namespace telvaro::test {

/// The sources of an endpoint, with health checks the test can steer.
struct AdminParts {
  OperatorLog log;
  TempTaskStore tasks;
  SqliteTaskStore& store = tasks.dm;
  DiskFileSink files;
  RecordQueue mobiles, toSend;
  ServerMetrics metrics{{.tasksQueued = [this] { return static_cast<double>(store.QueuedTaskCount()); }}};
  ConnectionEnv env = [this] {
    ConnectionEnv e = TestEnv(log, store, files, mobiles, toSend);
    e.metrics = &metrics;
    return e;
  }();
  TerminalServer terminals{env};
  std::string central = "off";

  AdminParts() { terminals.Start(0, 1); }
  ~AdminParts() { terminals.Stop(); }

  AdminSources Sources() {
    return {&log,
            &metrics.registry,
            &terminals,
            &store,
            {{"listener",
              [this] {
                const bool up = terminals.Active();
                return HealthReading{up, !up};
              }},
             {"task_database",
              [this] {
                const bool up = store.Reachable();
                return HealthReading{up, !up};
              }},
             {"central_database", [this] { return HealthReading{central}; }}}};
  }

  /// A started endpoint on loopback (or `options.address`) at a free port.
  std::unique_ptr<AdminServer> Start(AdminOptions options = {}, EventStream* events = nullptr) {
    options.port = 0;
    AdminSources s = Sources();
    s.events = events;
    auto server = std::make_unique<AdminServer>(std::move(s), std::move(options));
    server->Start();
    return server;
  }
};

/// A plain TCP connection to 127.0.0.1 with blocking calls bounded by `limitMs`.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, int limitMs = 10000) : fd_(::socket(AF_INET, SOCK_STREAM, 0)), limitMs_(limitMs) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot connect";
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  /// Sends all of `bytes`; false when the connection no longer takes them.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, limitMs_) != 1) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  /// What arrives before the server closes (or `limitMs` of silence); at most `max` bytes.
  std::string ReadToEnd(std::size_t max = 1 << 20) {
    std::string out;
    char buf[4096];
    while (out.size() < max) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, limitMs_) != 1) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  /// True when the server closed the connection within `limitMs`.
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limitMs_) != 1) return false;
    char b;
    return ::recv(fd_, &b, 1, MSG_PEEK) <= 0;
  }

 private:
  int fd_;
  int limitMs_;
};

/// The status code of a raw answer; 0 when it is none.
inline int StatusOf(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

}  // namespace telvaro::test
