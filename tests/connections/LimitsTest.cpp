// The listener's limits: the connections one address may hold, and the peers whose
// PROXY headers are taken.

#include "connections/RefusalLog.h"
#include "tests/connections/ServerFixture.h"
#include "tests/support/ProxyV2.h"

namespace telvaro::test {
namespace {

// Two handshaked clients fill the limit of 2, so each of the twenty extra connections from the
// same loopback address is closed without being served. The refusal line appears at least once but
// fewer than twenty times because refusals go through the rate-limited refusal log. No "Thread
// ended" line and no record appears, since a refused connection never starts a session.
TEST_F(ServerTest, ConnectionsPastTheLimitOfTheirAddressAreClosedAtOnce) {
  env.maxConnectionsPerAddress = 2;
  Restart();
  auto a = Connect();
  auto b = Connect();
  const std::string refused = "Connection from 127.0.0.1 refused: MaxConnectionsPerAddress (2) reached";
  for (int k = 0; k < 20; ++k) {
    Client extra(Port());
    EXPECT_TRUE(extra.ClosedByServer());
  }
  EXPECT_TRUE(Logged(refused));
  EXPECT_LT(Count(refused), 20) << "a flood of refusals is not a flood of lines";
  EXPECT_EQ(Count("Thread ended with 127.0.0.1"), 0) << "a refused connection is never served";
  EXPECT_TRUE(Drain(toSend).empty());

  // Closing a held client frees its slot only once its session has ended, and the disconnect
  // record shows that it has. The next Connect is then admitted, and the count is back at two.
  a->Close();
  ASSERT_EQ(Events(TakeToSend(1)), std::vector<std::int32_t>{evDisconnect});
  auto c = Connect();  // room again
  EXPECT_EQ(server->ConnectionCount(), 2u);
}

TEST_F(ProxyTest, TheLimitCountsTheAddressInThePROXYHeader) {
  env.maxConnectionsPerAddress = 1;
  Restart();
  Client first(Port());
  first.Write(Concat({ProxyFrom4({10, 0, 0, 1}, 1000), Handshake(Imei)}));
  EXPECT_EQ(Text(first.Read(2)), "OK");
  Client second(Port());
  second.Write(Concat({ProxyFrom4({10, 0, 0, 1}, 1001), Handshake(Imei)}));
  EXPECT_TRUE(second.ClosedByServer());
  EXPECT_TRUE(Logged("Connection from 10.0.0.1 refused: MaxConnectionsPerAddress (1) reached"));
  Client health(Port());
  health.Write(ProxyV2(0x20, 0x00, {}));  // the balancer's own check: no terminal's address
  Client other(Port());
  other.Write(Concat({ProxyFrom4({10, 0, 0, 2}, 1002), Handshake(Imei)}));
  EXPECT_EQ(Text(other.Read(2)), "OK");
  EXPECT_EQ(Count("Thread ended with 10.0.0.1"), 0);
  EXPECT_TRUE(Eventually([&] { return server->ConnectionCount() == 3; })) << "first, health and other";
}

TEST_F(ProxyTest, PROXYHeadersAreTakenOnlyFromTheBalancers) {
  env.proxyFrom = {"192.0.2.1", "::1"};
  Restart();
  Client direct(Port());
  direct.Write(Concat({ProxyFrom4({10, 20, 30, 40}, 4000), Handshake(Imei)}));
  EXPECT_TRUE(direct.ClosedByServer());
  EXPECT_TRUE(Logged("Connection from 127.0.0.1 refused: PROXY headers are taken only from [Server] ProxyFrom"));
  EXPECT_EQ(LineIndex("Thread ended with 10.20.30.40"), -1);
  EXPECT_TRUE(Drain(toSend).empty());

  env.proxyFrom = {"192.0.2.1", "127.0.0.1"};
  Restart();
  Client relayed(Port());
  relayed.Write(Concat({ProxyFrom4({10, 20, 30, 40}, 4000), Handshake(Imei)}));
  EXPECT_EQ(Text(relayed.Read(2)), "OK");
  relayed.Close();
  EXPECT_TRUE(Logged("Thread ended with 10.20.30.40"));
}

// Start checks each proxyFrom entry as an IP address and throws runtime_error naming the host
// name. A valid entry beside it does not save the start.
TEST_F(ProxyTest, ABalancerAddressThatIsNoneFailsTheStart) {
  env.proxyFrom = {"127.0.0.1", "balancer.local"};
  TerminalServer s(env);
  try {
    s.Start(0, 1);
    FAIL() << "started with a balancer that is no address";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[Server] ProxyFrom: \"balancer.local\" is not an IP address");
  }
}

// Each refusal is measured against a one-second window that starts at the last written line. a at
// 0 ms is written, and b and c at 100 and 999 ms are counted. d at exactly 1000 ms is written
// carrying the count 2. e at 1500 ms is counted, and f at 3000 ms carries 1.
TEST(RefusalLog, AtMostOneLineASecondAndTheNextTellsHowManyWereLeftOut) {
  OperatorLog log;
  RefusalLog refusals(log);
  const auto t = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;
  for (const auto& [line, at] : {std::pair{"a", milliseconds(0)},
                                 {"b", milliseconds(100)},
                                 {"c", milliseconds(999)},
                                 {"d", milliseconds(1000)},
                                 {"e", milliseconds(1500)},
                                 {"f", milliseconds(3000)}})
    refusals.Refused(line, t + at);
  EXPECT_EQ(Appended(log), (std::vector<std::string>{"a", "d (refusals not logged since the last line: 2)",
                                                     "f (refusals not logged since the last line: 1)"}));
}

}  // namespace
}  // namespace telvaro::test
