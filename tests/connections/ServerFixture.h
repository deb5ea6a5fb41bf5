#pragma once
// A listener on an ephemeral port with the test's own environment, for the tests of the
// listener and its sessions over real sockets.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/connections/TestSupport.h"

namespace telvaro::test {

class ServerTest : public ::testing::Test, protected ConnectionWorld {
 protected:
  void SetUp() override { Restart(); }

  /// A new server with the current `env`.
  void Restart(int threads = 2) {
    if (server) server->Stop();
    server = std::make_unique<TerminalServer>(env);
    server->Start(0, threads);
  }
  void TearDown() override { server->Stop(); }

  std::uint16_t Port() const { return server->Port(); }

  /// Index of the first log line equal to `line`, or -1.
  long LineIndex(const std::string& line) const {
    const auto lines = log.Lines();
    const auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
  }
  bool Logged(const std::string& line) const {
    return Eventually([&] { return LineIndex(line) >= 0; });
  }
  /// How often `line` was logged.
  long Count(const std::string& line) const {
    const auto lines = log.Lines();
    return static_cast<long>(std::count(lines.begin(), lines.end(), line));
  }
  /// Waits until `line` was logged `times` times in all.
  bool LoggedTimes(const std::string& line, long times) const {
    return Eventually([&] { return Count(line) >= times; });
  }

  /// Waits for `n` records on the data-channel queue and takes them.
  std::vector<TerminalRecord> TakeToSend(std::size_t n) {
    std::vector<TerminalRecord> got;
    Eventually([&] {
      auto more = Drain(toSend);
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= n;
    });
    return got;
  }

  /// Connects and completes the handshake: the reply and its two records.
  std::unique_ptr<Client> Connect() {
    auto c = std::make_unique<Client>(Port());
    c->Write(Handshake(Imei));
    EXPECT_EQ(Text(c->Read(2)), "OK");
    EXPECT_EQ(Events(TakeToSend(2)), (std::vector<std::int32_t>{evCommandSent, evHandshake}));
    return c;
  }

  /// A connection whose ping has fetched the queued command "CMD", now in its pause.
  std::unique_ptr<Client> CommandInThePause(std::chrono::milliseconds pause) {
    env.cmdDelay = pause;
    Restart();
    auto c = Connect();
    store.AddTask(Imei, 0, 1, -1, "CMD");
    c->Write(Ping());
    EXPECT_TRUE(Eventually([&] { return server->ConnectionCount() == 1; }));
    return c;
  }

  std::unique_ptr<TerminalServer> server;
};

/// The listener behind a balancer: every connection starts with a PROXY v2 header.
class ProxyTest : public ServerTest {
 protected:
  void SetUp() override {
    env.proxyProtocol = true;
    Restart();
  }
};

}  // namespace telvaro::test
