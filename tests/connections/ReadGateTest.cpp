// The read gate on its own, and the listener's connections at a closed gate.

#include <future>

#include "queues/ReadGate.h"
#include "tests/connections/ServerFixture.h"

namespace telvaro::test {
namespace {

TEST(ReadGate, RunsEveryResumeOnceInOrderWhenItOpens) {
  ReadGate gate;
  std::vector<int> ran;
  const int a = 0, b = 0, c = 0;
  gate.WhenOpen(&a, [&] { ran.push_back(0); });
  EXPECT_EQ(ran, std::vector<int>{0}) << "at once while open";

  gate.Close();
  gate.Close();
  EXPECT_FALSE(gate.IsOpen());
  gate.WhenOpen(&a, [&] { ran.push_back(1); });
  gate.WhenOpen(&b, [&] { ran.push_back(2); });
  gate.WhenOpen(&c, [&] { ran.push_back(3); });
  gate.Forget(&b);
  EXPECT_EQ(ran, std::vector<int>{0});
  gate.Open();
  EXPECT_TRUE(gate.IsOpen());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 3}));
  gate.Close();
  gate.Open();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 3})) << "each resume runs once";
}

// An owner that forgets its resume while it runs on the opening thread may go away only
// once the resume has returned.
TEST(ReadGate, ForgetReturnsOnlyAfterARunningResume) {
  ReadGate gate;
  gate.Close();
  const int owner = 0;
  std::promise<void> entered, release;
  std::atomic<bool> finished{false};
  gate.WhenOpen(&owner, [&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread opener([&] { gate.Open(); });
  entered.get_future().wait();
  std::atomic<bool> finishedWhenForgotten{false};
  std::thread forgetter([&] {
    gate.Forget(&owner);
    finishedWhenForgotten = finished.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time to return too early
  release.set_value();
  forgetter.join();
  opener.join();
  EXPECT_TRUE(finishedWhenForgotten);
}

class GateTest : public ServerTest {
 protected:
  void SetUp() override {
    env.gate = &gate;
    ServerTest::SetUp();
  }

  ReadGate gate;
};

TEST_F(GateTest, ClosedGateLeavesTheBytesInTheSocketUntilItOpens) {
  auto c = Connect();
  gate.Close();
  constexpr int frames = 20;
  for (int k = 0; k < frames; ++k) c->Write(Avl(1, 0, ImeiNumber, 1700000000 + static_cast<std::uint32_t>(k)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time to read, if it would
  EXPECT_TRUE(Drain(toSend).empty());
  EXPECT_EQ(server->Terminals().at(0).records, 1u) << "only the handshake was read";

  gate.Open();
  const auto records = TakeToSend(frames);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(frames));
  for (int k = 0; k < frames; ++k)
    EXPECT_EQ(records[k].Rec.GNSS.UTC, UnixToDateTimeL(1700000000 + static_cast<std::uint32_t>(k))) << k;
  EXPECT_EQ(Drain(mobiles).size(), static_cast<std::size_t>(frames));
}

TEST_F(GateTest, StopEndsConnectionsWaitingAtAClosedGate) {
  env.frameTimeout = std::chrono::milliseconds(100);
  Restart();
  auto a = Connect();
  auto b = Connect();
  const ByteVec ping = Ping();
  b->Write(ByteVec(ping.begin(), ping.begin() + 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // read: an incomplete message is held
  gate.Close();
  a->Write(Ping());
  b->Write(ByteVec(ping.begin() + 5, ping.end()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server->ConnectionCount(), 2u) << "no incomplete-message time-out while the server reads nothing";

  server->Stop();
  EXPECT_EQ(Events(Drain(toSend)), (std::vector<std::int32_t>{evDisconnect, evDisconnect}));
  EXPECT_TRUE(a->ClosedByServer());
  // The stopped connections left nothing at the gate to resume, with the server or without.
  gate.Open();
  server.reset();
  gate.Close();
  gate.Open();
  server = std::make_unique<TerminalServer>(env);
}

}  // namespace
}  // namespace telvaro::test
