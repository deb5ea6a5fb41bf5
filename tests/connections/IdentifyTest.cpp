// Terminals challenged with the key table: nothing of a connection goes anywhere
// before its terminal is identified.

#include <functional>

#include "tests/connections/ServerFixture.h"

namespace telvaro::test {
namespace {

class IdentifyTest : public ServerTest {
 protected:
  void SetUp() override {
    env.parser.keys = std::make_shared<const KeyTable>(keys);
    env.identifyLimit = std::chrono::milliseconds(500);
    ServerTest::SetUp();
  }

  /// Hand-shakes, then takes the identification request written after the next batch
  /// and returns the key row it names.
  int Challenge(Client& c) {
    c.Write(Handshake(Imei));
    EXPECT_EQ(Text(c.Read(2)), "OK");
    EXPECT_TRUE(Logged("Handshake from " + Imei));
    c.Write(Ping());
    const ByteVec request = c.Read(21);
    EXPECT_EQ(request.size(), 21u);
    EXPECT_EQ(request[16], 0x02);
    return KeyRowOf(static_cast<std::uint16_t>(request[17] << 8 | request[18]));
  }

  /// Whether a line that `match` accepts was logged from line `from` on.
  bool LoggedSince(std::size_t from, const std::function<bool(const std::string&)>& match) const {
    return Eventually([&] {
      const auto lines = log.Lines();
      return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                         match);
    });
  }
  /// Whether a line ending in `tail` was logged from line `from` on.
  bool LoggedEnding(const std::string& tail, std::size_t from = 0) const {
    return LoggedSince(from, [&](const std::string& l) {
      return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    });
  }

  const KeyTable keys = TestKeys();
};

TEST_F(IdentifyTest, HeldRecordsAreRoutedInOrderOnceTheAnswerIsAccepted) {
  store.AddTask(Imei, 0, 1, -1, "CMD");
  Client c(Port());
  const int key = Challenge(c);
  EXPECT_TRUE(Drain(toSend).empty()) << "nothing before the answer";
  EXPECT_EQ(store.CountCommandsFor(Imei), 1) << "the store's task is not written to an unidentified peer";

  c.Write(Concat({Answers(1, IdentAnswer(keys, key)), Avl(2)}));
  EXPECT_EQ(Text(c.Read(3)), "CMD") << "written once the terminal is identified";
  const auto records = TakeToSend(7);
  EXPECT_EQ(Events(records),
            (std::vector<std::int32_t>{evCommandSent, evHandshake, evCommandSent, evPing, evCommandSent, 0, 0}))
      << "the answer itself is only logged";
  EXPECT_EQ(records[0].Rec.ID.view(), Imei);
  EXPECT_TRUE(Logged(Imei + ": Authorization OK"));
  EXPECT_EQ(Drain(mobiles).size(), 2u);

  // Identified for its IMEI, the connection speaks for no other terminal.
  const std::string other = std::to_string(ImeiNumber + 1);
  c.Write(Ping(ImeiNumber + 1));
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(Logged(other + ": not the terminal " + Imei + " of this connection. Connection refused"));
  const auto end = TakeToSend(1);
  ASSERT_EQ(Events(end), std::vector<std::int32_t>{evDisconnect});
  EXPECT_EQ(end[0].Rec.ID.view(), Imei);
}

// Whatever keeps the terminal from being identified, its records go nowhere, the
// connection ends, and its end names no terminal.
TEST_F(IdentifyTest, NothingOfAConnectionNeverIdentifiedIsRouted) {
  struct Case {
    const char* name;
    std::function<void(Client&)> play;
    std::string line;  ///< a line the case logs
    const char* why;   ///< the end of the line that drops the held records
  };
  const std::string other = std::to_string(ImeiNumber + 1);
  const Case cases[] = {
      {"refused answer",
       [&](Client& c) {
         const int key = Challenge(c);
         c.Write(Concat({Avl(3), Answers(1, IdentAnswer(keys, key, key + 1))}));
       },
       Imei + ": Wrong device. Connection refused", "identification failed"},
      {"refusal after a text answer",
       [&](Client& c) {
         Challenge(c);
         // A text answer "OK" whose flag byte starts the identification answer, whose
         // text in turn starts a second text answer.
         c.Write(Answers(3, {0xAB, 0x04, 0x02, 0x80, 0x40, 10, 0xAB, 0x04, 0x00, 1, 2, 3, 4, 5, 6, 7}));
       },
       Imei + ": Wrong device. Connection refused", "identification failed"},
      {"no answer in time", [&](Client& c) { Challenge(c); }, "Thread ended with 127.0.0.1",
       "the connection ended first"},
      {"silent after the handshake",
       [&](Client& c) {
         c.Write(Handshake(Imei));
         EXPECT_EQ(Text(c.Read(2)), "OK");
       },
       "Thread ended with 127.0.0.1", "the connection ended first"},
      {"no handshake", [&](Client& c) { c.Write(Concat({Avl(2), Ping()})); }, "Thread ended with 127.0.0.1",
       "the connection ended first"},
      {"another IMEI after the handshake",
       [&](Client& c) {
         c.Write(Handshake(Imei));
         EXPECT_EQ(Text(c.Read(2)), "OK");
         c.Write(Ping(ImeiNumber + 1));
       },
       other + ": not the terminal " + Imei + " of this connection. Connection refused",
       "the connection ended first"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t from = log.LineCount();
    Client c(Port());
    k.play(c);
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_TRUE(LoggedSince(from, [&](const std::string& l) { return l == k.line; }));
    EXPECT_TRUE(LoggedEnding(" records dropped, not identified: " + std::string(k.why), from));
    const auto records = TakeToSend(1);
    ASSERT_EQ(Events(records), std::vector<std::int32_t>{evDisconnect});
    EXPECT_TRUE(records[0].Rec.ID.empty());
    EXPECT_TRUE(Drain(mobiles).empty());
    EXPECT_EQ(LineIndex(Imei + ": Authorization OK"), -1);
  }
}

TEST_F(IdentifyTest, RecordsPastTheBoundAreDroppedAndTheConnectionGoesOn) {
  Client c(Port());
  ByteVec burst = Handshake(Imei);
  for (int k = 0; k < 5; ++k) {
    const ByteVec f = Avl(250, 0, ImeiNumber, 1700000000 + static_cast<std::uint32_t>(k * 250));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  c.Write(burst);
  EXPECT_EQ(Text(c.Read(2)), "OK");
  EXPECT_TRUE(LoggedEnding(" records dropped, not identified: more than " + std::to_string(MaxUnidentifiedRecords) +
                           " held"));

  c.Write(Ping());
  const ByteVec request = c.Read(21);
  ASSERT_EQ(request.size(), 21u);
  const int key = KeyRowOf(static_cast<std::uint16_t>(request[17] << 8 | request[18]));
  c.Write(Concat({Answers(1, IdentAnswer(keys, key)), Avl(1, 0, ImeiNumber, 1800000000)}));
  EXPECT_TRUE(Logged(Imei + ": Authorization OK"));
  std::vector<TerminalRecord> positions;
  ASSERT_TRUE(Eventually([&] {
    for (TerminalRecord& m : Drain(toSend))
      if (m.Rec.Event == 0) positions.push_back(m);
    return !positions.empty() && positions.back().Rec.GNSS.UTC == UnixToDateTimeL(1800000000);
  }));
  EXPECT_LT(positions.size(), 1251u) << "what passed the bound was dropped";
  EXPECT_EQ(server->ConnectionCount(), 1u);
}

}  // namespace
}  // namespace telvaro::test
