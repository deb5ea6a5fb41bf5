// Commands written to terminals over real sockets: one per batch after its pause, the
// batches received meanwhile, a peer that goes away or stops reading, and a terminal
// with two connections at once.

#include <mutex>

#include "tests/connections/ServerFixture.h"

namespace telvaro::test {
namespace {

TEST_F(ServerTest, QueuedTasksAreWrittenOnePerBatchAndDeletedAfterTheirWrite) {
  store.AddTask(Imei, 0, 1, -1, "FIRST");
  store.AddTask(Imei, 0, 2, -1, "SECOND");
  auto c = Connect();  // nothing from the store after a handshake

  c->Write(Ping());
  EXPECT_EQ(Text(c->Read(5)), "FIRST");
  auto records = TakeToSend(2);
  ASSERT_EQ(Events(records), (std::vector<std::int32_t>{evCommandSent, evPing}));
  EXPECT_EQ(records[0].Rec.EventValue, 1) << "one command left";
  EXPECT_TRUE(Logged("Command for " + Imei + " sent. Commands in queue  1"));
  EXPECT_EQ(store.CountCommandsFor(Imei), 1);

  c->Write(Ping());
  EXPECT_EQ(Text(c->Read(6)), "SECOND");
  records = TakeToSend(2);
  ASSERT_EQ(Events(records), (std::vector<std::int32_t>{evCommandSent, evPing}));
  EXPECT_EQ(records[0].Rec.EventValue, 0);
  EXPECT_EQ(store.CountCommandsFor(Imei), 0);
  EXPECT_EQ(mobiles.Size(), 0u) << "keep-alives are not data frames";
}

TEST_F(ServerTest, CommandWrittenDuringAnUploadIsWrittenOnceAndTheBlocksStay) {
  auto c = Connect();
  store.AddTask(Imei, 0, 1, 6, "BLOCK1");
  store.AddTask(Imei, 0, 2, -1, "CMD");
  store.AddTask(Imei, 100, 3, 6, "BLOCK2");

  c->Write(Ping());
  EXPECT_EQ(Text(c->Read(6)), "BLOCK1");
  EXPECT_EQ(Events(TakeToSend(2)), (std::vector<std::int32_t>{evCommandSent, evPing}));

  // The terminal acknowledges the first block; the plain command goes after it.
  c->Write(Answers(1, {0x06, 0x01, 0, 0, 0, 100}));
  EXPECT_EQ(Text(c->Read(3)), "CMD");
  const auto records = TakeToSend(2);
  ASSERT_EQ(Events(records), (std::vector<std::int32_t>{evCommandSent, evFilePos}));
  EXPECT_EQ(records[0].Rec.EventValue, 1);
  EXPECT_EQ(store.CountCommandsFor(Imei), 1);
  EXPECT_EQ(store.CountFileCommandsFor(Imei), 1) << "the second block";

  c->Write(Ping());
  EXPECT_EQ(Text(c->Read(6)), "BLOCK2");
  EXPECT_EQ(Events(TakeToSend(2)), (std::vector<std::int32_t>{evCommandSent, evPing}));
  EXPECT_EQ(store.CountFileCommandsFor(Imei), 1) << "a block stays until the terminal acknowledges it";
}

TEST_F(ServerTest, StopDuringTheCommandPauseRoutesTheBatchAndKeepsTheCommand) {
  env.cmdDelay = std::chrono::hours(1);
  Restart(1);
  Client c(Port());
  c.Write(Handshake(Imei));
  ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == 1 && log.LineCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it reach the pause

  server->Stop();
  EXPECT_EQ(Events(Drain(toSend)), (std::vector<std::int32_t>{evHandshake, evDisconnect}));
  EXPECT_EQ(LineIndex("Command for " + Imei + " sent. Commands in queue  0"), -1);
  EXPECT_TRUE(c.ClosedByServer());
}

/// An upload block the test terminal never acknowledges: it is written after every
/// batch that fetches a command.
void QueueUnacknowledgedBlock(SqliteTaskStore& store) { store.AddTask(Imei, 0, 1, 4, "BLOCK"); }

TEST_F(ServerTest, BatchesReceivedDuringThePauseAreRoutedRightAfterTheWrite) {
  using Clock = std::chrono::steady_clock;
  constexpr auto pause = std::chrono::milliseconds(500);
  env.cmdDelay = pause;
  Restart();
  auto c = Connect();
  QueueUnacknowledgedBlock(store);

  // The records as the data channel gets them, with the time each arrived.
  constexpr int frames = 30;
  std::mutex mutex;
  std::vector<std::pair<TerminalRecord, Clock::time_point>> routed;
  std::atomic<bool> done{false};
  std::thread collector([&] {
    while (!done) {
      for (TerminalRecord& m : Drain(toSend)) {
        std::lock_guard lock(mutex);
        routed.emplace_back(std::move(m), Clock::now());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<Clock::time_point> sent;
  const Clock::time_point begin = Clock::now();
  for (int k = 0; k < frames; ++k) {
    std::this_thread::sleep_until(begin + k * std::chrono::milliseconds(100));
    c->Write(Avl(1, 0, ImeiNumber, 1700000000 + static_cast<std::uint32_t>(k)));
    sent.push_back(Clock::now());
  }
  Eventually([&] {
    std::lock_guard lock(mutex);
    return std::count_if(routed.begin(), routed.end(), [](const auto& r) { return r.first.Rec.Event == 0; }) == frames;
  });
  done = true;
  collector.join();
  const auto elapsed = Clock::now() - begin;

  std::vector<Clock::time_point> arrived;
  std::size_t writes = 0;
  for (const auto& [m, at] : routed) {
    if (m.Rec.Event == evCommandSent) ++writes;
    if (m.Rec.Event != 0) continue;
    ASSERT_EQ(m.Rec.GNSS.UTC, UnixToDateTimeL(1700000000 + static_cast<std::uint32_t>(arrived.size())))
        << "records in the order sent";
    arrived.push_back(at);
  }
  ASSERT_EQ(arrived.size(), static_cast<std::size_t>(frames));
  for (int k = 0; k < frames; ++k)
    EXPECT_LT(arrived[k] - sent[k], pause + std::chrono::seconds(1)) << "frame " << k << " waited for later pauses";
  // One command in flight: the batches of a pause fetch none, so there is at most
  // one write per pause.
  EXPECT_GE(writes, 1u);
  EXPECT_LE(writes, static_cast<std::size_t>(elapsed / pause) + 1);
}

TEST_F(ServerTest, EverythingSentBeforeThePeerClosesIsRoutedWhileACommandIsPending) {
  env.cmdDelay = std::chrono::milliseconds(200);
  Restart();
  auto c = Connect();
  QueueUnacknowledgedBlock(store);
  constexpr int frames = 50;
  for (int k = 0; k < frames; ++k) c->Write(Avl(1, 0, ImeiNumber, 1700000000 + static_cast<std::uint32_t>(k)));
  // Closed at once, with the server's writes unread: the server may see a reset.
  c->Close();

  std::vector<TerminalRecord> records;
  ASSERT_TRUE(Eventually([&] {
    auto more = Drain(toSend);
    records.insert(records.end(), more.begin(), more.end());
    return !records.empty() && records.back().Rec.Event == evDisconnect;
  }));
  std::vector<DateTime> times;
  for (const auto& m : records)
    if (m.Rec.Event == 0) times.push_back(m.Rec.GNSS.UTC);
  ASSERT_EQ(times.size(), static_cast<std::size_t>(frames));
  for (int k = 0; k < frames; ++k) EXPECT_EQ(times[k], UnixToDateTimeL(1700000000 + static_cast<std::uint32_t>(k)));
  EXPECT_EQ(Drain(mobiles).size(), static_cast<std::size_t>(frames));
  EXPECT_EQ(store.CountFileCommandsFor(Imei), 1) << "the block stays queued";
}

TEST_F(ServerTest, CommandInItsPauseWhenThePeerClosesIsWrittenOnTheNextConnection) {
  auto c = CommandInThePause(std::chrono::milliseconds(300));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the pause
  c->Close();
  EXPECT_EQ(Events(TakeToSend(2)), (std::vector<std::int32_t>{evPing, evDisconnect}));
  EXPECT_EQ(store.CountCommandsFor(Imei), 1);

  // The next connection's handshake reply deletes no command that was never written.
  c = Connect();
  c->Write(Ping());
  EXPECT_EQ(Text(c->Read(3)), "CMD");
  const std::string sent = "Command for " + Imei + " sent. Commands in queue  0";
  EXPECT_TRUE(Eventually([&] {
    const auto lines = log.Lines();
    return std::count(lines.begin(), lines.end(), sent) == 2;  // the first reply, then the command
  }));
}

TEST_F(ServerTest, CommandIsNotWrittenToAPeerThatClosedItsSideBeforeTheReaderSawIt) {
  auto c = CommandInThePause(std::chrono::milliseconds(300));
  // During the pause: more records than the reader holds back, so it stops reading
  // before the end of the stream, then the end itself.
  constexpr int frames = 120, perFrame = 10;
  ByteVec burst;
  for (int k = 0; k < frames; ++k) {
    const ByteVec f = Avl(perFrame, 0, ImeiNumber, 1700000000 + static_cast<std::uint32_t>(k * perFrame));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  c->Write(burst);
  c->CloseSending();

  std::vector<TerminalRecord> records;
  ASSERT_TRUE(Eventually([&] {
    auto more = Drain(toSend);
    records.insert(records.end(), more.begin(), more.end());
    return !records.empty() && records.back().Rec.Event == evDisconnect;
  }));
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const TerminalRecord& m) { return m.Rec.Event == 0; }),
            frames * perFrame);
  EXPECT_TRUE(c->ClosedByServer()) << "nothing was written after the pause";
  EXPECT_EQ(store.CountCommandsFor(Imei), 1) << "the command stays queued";
}

// A terminal connects again while its old connection still stands. Whichever of the two
// holds a command, the other's write or give-back must leave the store's task alone:
// here the new connection's handshake reply is written while the old one would hold
// the task, and the old one then finds its peer gone (its reader, held back by a burst,
// has not seen the end yet).
TEST_F(ServerTest, TaskOutlivesTwoConnectionsOfOneTerminalAndIsWrittenOnce) {
  env.cmdDelay = std::chrono::milliseconds(600);
  Restart();
  auto old = Connect();
  store.AddTask(Imei, 0, 1, -1, "CMD");
  Client fresh(Port());
  fresh.Write(Handshake(Imei));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reply is in its pause
  ByteVec burst = Ping();
  for (int k = 0; k < 120; ++k) {
    const ByteVec f = Avl(10, 0, ImeiNumber, 1700000000 + static_cast<std::uint32_t>(k * 10));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  old->Write(burst);
  old->CloseSending();
  EXPECT_EQ(Text(fresh.Read(2)), "OK");
  ASSERT_TRUE(Eventually([&] {
    const auto lines = log.Lines();
    return std::count(lines.begin(), lines.end(), "Thread ended with 127.0.0.1") == 1;
  }));
  ASSERT_EQ(store.CountCommandsFor(Imei), 1) << "neither written nor deleted yet";

  fresh.Write(Ping());
  EXPECT_EQ(Text(fresh.Read(3)), "CMD");
  EXPECT_TRUE(Eventually([&] { return store.CountCommandsFor(Imei) == 0; }));
}

// A terminal that stops reading while an upload is written to it: the write ends at
// its deadline, the connection closes, and the block is written whole to the
// terminal's next connection.
TEST_F(ServerTest, WriteThatMissesItsDeadlineEndsTheConnectionAndTheBlockIsWrittenAgain) {
  env.writeTimeout = std::chrono::milliseconds(300);
  Restart();
  ByteVec body(60000, 0x5A);
  body[0] = 0x06;  // a file block
  const std::string block(TerminalParser::MakeCommand(Imei, body).WireBytes());
  store.AddTask(Imei, 0, 1, static_cast<std::int32_t>(body.size()), block);

  Client stalled(Port(), false);
  stalled.SetReceiveBuffer(4096);
  stalled.Connect();
  stalled.Write(Handshake(Imei));
  ASSERT_EQ(Text(stalled.Read(2)), "OK");
  // Every batch has the block written again until the socket takes no more.
  const std::string timedOut = "Exception when sending a command to " + Imei + " write time-out after 300 ms";
  for (int k = 0; k < 1000 && LineIndex(timedOut) < 0; ++k) {
    try {
      stalled.Write(Ping());
    } catch (const std::system_error&) {
      break;  // closed by the server
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Logged(timedOut));
  EXPECT_TRUE(Logged("Thread ended with 127.0.0.1"));
  ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == 0; }));
  EXPECT_EQ(store.CountFileCommandsFor(Imei), 1) << "the block stays queued";

  Drain(toSend);
  auto fresh = Connect();
  fresh->Write(Ping());
  EXPECT_EQ(Text(fresh->Read(block.size())), block);
}

}  // namespace
}  // namespace telvaro::test
