// The listener and its connections over real sockets on an ephemeral port.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <numeric>

#include "tests/connections/ServerFixture.h"
#include "tests/support/ProxyV2.h"
#include "tools/telvarosim/Simulator.h"

namespace telvaro::test {
namespace {

// The reply is read off the socket before any record is checked. On the data channel the
// command-sent record comes before the handshake record, and both carry the IMEI.
TEST_F(ServerTest, HandshakeReplyIsWrittenBeforeTheHandshakeIsRouted) {
  Client c(Port());
  c.Write(Handshake(Imei));
  EXPECT_EQ(Text(c.Read(2)), "OK");

  const auto records = TakeToSend(2);
  ASSERT_EQ(Events(records), (std::vector<std::int32_t>{evCommandSent, evHandshake}));
  EXPECT_EQ(records[0].Rec.ID.view(), Imei);
  EXPECT_EQ(records[0].Rec.EventValue, 0);
  EXPECT_EQ(records[1].Rec.ID.view(), Imei);
  const long sent = LineIndex("Command for " + Imei + " sent. Commands in queue  0");
  ASSERT_GE(sent, 0);
  // The "sent" line sits at index `sent` and is followed only by the handshake's line, so the log
  // holds exactly sent + 2 lines.
  EXPECT_EQ(log.LineCount(), static_cast<std::size_t>(sent) + 2) << "then only the handshake's own line";
  EXPECT_EQ(mobiles.Size(), 0u) << "a handshake is not a data frame";
}

// A client that closes without writing still gives one disconnect record and the end line with its
// peer address. The ID is empty because no batch ever named a terminal.
TEST_F(ServerTest, ConnectionWithoutBatchAnnouncesDisconnectWithEmptyId) {
  Client c(Port());
  c.Close();
  const auto records = TakeToSend(1);
  ASSERT_EQ(Events(records), std::vector<std::int32_t>{evDisconnect});
  EXPECT_TRUE(records[0].Rec.ID.empty());
  EXPECT_EQ(records[0].Rec.EventValue, 0);
  EXPECT_TRUE(Logged("Thread ended with 127.0.0.1"));
}

TEST_F(ServerTest, PeerClosingAnnouncesDisconnectWithTheTerminalsId) {
  auto c = Connect();
  c->Close();
  const auto records = TakeToSend(1);
  ASSERT_EQ(Events(records), std::vector<std::int32_t>{evDisconnect});
  EXPECT_EQ(records[0].Rec.ID.view(), Imei);
}

// A reset, unlike an orderly close, is logged as a connection error carrying the system's reason
// text. The identified terminal still gets its disconnect record.
TEST_F(ServerTest, PeerResettingIsLoggedWithItsReasonAndStillAnnounced) {
  auto c = Connect();
  c->Reset();
  const auto records = TakeToSend(1);
  ASSERT_EQ(Events(records), std::vector<std::int32_t>{evDisconnect});
  EXPECT_EQ(records[0].Rec.ID.view(), Imei);
  EXPECT_TRUE(Logged("Connection error with 127.0.0.1: Connection reset by peer"));
}

// The ping is cut at bytes 3 and 11, with pauses so that the server sees partial reads. Exactly
// two ping records and nothing after them show the split frame was assembled once, neither lost
// nor decoded twice.
TEST_F(ServerTest, FrameSplitOverThreeWritesIsDecodedOnce) {
  auto c = Connect();
  const ByteVec ping = Ping();
  c->Write(ByteVec(ping.begin(), ping.begin() + 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c->Write(ByteVec(ping.begin() + 3, ping.begin() + 11));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c->Write(ByteVec(ping.begin() + 11, ping.end()));
  c->Write(Ping());  // a marker: once its record is there, the split frame's is too
  EXPECT_EQ(Events(TakeToSend(2)), (std::vector<std::int32_t>{evPing, evPing}));
  EXPECT_EQ(Drain(toSend).size(), 0u);
}

// Three messages in a single write give the reply and four records in message order, one batch per
// message.
TEST_F(ServerTest, EveryMessageOfOneWriteIsABatchOfItsOwn) {
  Client c(Port());
  c.Write(Concat({Handshake(Imei), Ping(), Ping()}));
  EXPECT_EQ(Text(c.Read(2)), "OK");
  EXPECT_EQ(Events(TakeToSend(4)), (std::vector<std::int32_t>{evCommandSent, evHandshake, evPing, evPing}));
}

// Each case starts from a handshaked connection, so the disconnect record carries the IMEI. A
// checksum mismatch, an unrecognised frame kind, or bytes that open no frame all yield no record
// and end the connection.
TEST_F(ServerTest, MessageWithoutRecordEndsTheConnection) {
  struct Case {
    const char* name;
    ByteVec bytes;
  };
  const Case cases[] = {
      {"wrong checksum", Frame(Payload(ImeiNumber, 5, 0), 0x1234)},
      {"unknown frame kind", Frame(Payload(ImeiNumber, 77, 0))},
      {"bytes that start no message", ByteVec(40, 0x55)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Connect();
    c->Write(k.bytes);
    EXPECT_TRUE(c->ClosedByServer());
    const auto records = TakeToSend(1);
    ASSERT_EQ(Events(records), std::vector<std::int32_t>{evDisconnect});
    EXPECT_EQ(records[0].Rec.ID.view(), Imei);
  }
}

// The test runs twice. The data channel always gets the ping and three positions, but the database
// queue gets only the three position records, and none when toDatabase is off. Closing and taking
// the disconnect record empties the data channel before the next round.
TEST_F(ServerTest, OnlyDataFrameRecordsReachTheDatabaseQueueAndOnlyWithADatabase) {
  for (const bool noBase : {false, true}) {
    SCOPED_TRACE(noBase ? "no database" : "database");
    env.toDatabase = !noBase;
    Restart();
    auto c = Connect();
    c->Write(Concat({Ping(), Avl(3)}));
    EXPECT_EQ(Events(TakeToSend(4)), (std::vector<std::int32_t>{evPing, 0, 0, 0}));
    const auto db = Drain(mobiles);
    ASSERT_EQ(db.size(), noBase ? 0u : 3u);
    for (const auto& m : db) EXPECT_EQ(m.Rec.ID.view(), Imei);
    c->Close();
    TakeToSend(1);
  }
}

// With queueLimit 2, the data channel still receives all three positions. The database queue keeps
// the two newest, so its first record carries the second timestamp, and TakeDropped returns 1.
TEST_F(ServerTest, FullDatabaseQueueDropsItsOldestRecords) {
  env.queueLimit = 2;
  Restart();
  auto c = Connect();
  c->Write(Avl(3));
  EXPECT_EQ(TakeToSend(3).size(), 3u);
  const auto db = Drain(mobiles);
  ASSERT_EQ(db.size(), 2u);
  EXPECT_EQ(db[0].Rec.GNSS.UTC, UnixToDateTimeL(1700000001)) << "the first record was dropped";
  EXPECT_EQ(mobiles.TakeDropped(), 1u) << "counted for the writer to report";
}

// The black-list entry is padded with spaces, so it must still match the bare IMEI. The handshake
// is refused without a reply, and a disconnect record still follows.
TEST_F(ServerTest, BlackListedTerminalIsRefusedAtItsFirstMessage) {
  env.parser.blackList = {"  " + Imei + " "};
  Restart();
  Client c(Port());
  c.Write(Handshake(Imei));
  EXPECT_TRUE(c.ClosedByServer()) << "no reply is written";
  EXPECT_TRUE(Logged(Imei + ": Black listed. Connection refused"));
  const auto records = TakeToSend(1);
  EXPECT_EQ(Events(records), std::vector<std::int32_t>{evDisconnect});
}

// Stop ends all three connections, the silent one included, before it returns. The count is zero
// at once, and the queue and log already hold one disconnect record and one end line per
// connection, with no waiting.
TEST_F(ServerTest, StopEndsEveryConnectionWithItsEndSteps) {
  auto a = Connect();
  auto b = Connect();
  Client silent(Port());
  ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == 3; }));

  server->Stop();
  EXPECT_EQ(server->ConnectionCount(), 0u);
  EXPECT_FALSE(server->Active());
  const auto records = Drain(toSend);
  EXPECT_EQ(Events(records), (std::vector<std::int32_t>(3, evDisconnect)));
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Thread ended with 127.0.0.1"), 3);
  EXPECT_TRUE(a->ClosedByServer());
  EXPECT_TRUE(silent.ClosedByServer());
}

// frameTimeout applies only while part of a message is buffered. The stalled client's seven bytes
// end its connection with a single time-out line. The idle client, silent for more than twice the
// time-out, stays and is served afterwards.
TEST_F(ServerTest, IncompleteMessageHeldTooLongEndsItsConnectionButSilenceDoesNot) {
  env.frameTimeout = std::chrono::milliseconds(300);
  Restart();
  auto idle = Connect();
  auto stalled = Connect();
  const ByteVec ping = Ping();
  stalled->Write(ByteVec(ping.begin(), ping.begin() + 7));
  EXPECT_TRUE(stalled->ClosedByServer());
  EXPECT_TRUE(Logged("Incomplete message time-out: 127.0.0.1"));
  EXPECT_EQ(Events(TakeToSend(1)), std::vector<std::int32_t>{evDisconnect});

  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(server->ConnectionCount(), 1u) << "a connection with nothing incomplete stays";
  idle->Write(Ping());
  EXPECT_EQ(Events(TakeToSend(1)), std::vector<std::int32_t>{evPing});
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Incomplete message time-out: 127.0.0.1"), 1);
}

// Client(Port(), false) makes the socket before the limit drops, and it connects only afterwards.
// dup(0) returns the lowest free descriptor, and making that number the soft limit leaves no
// descriptor free. The kernel still completes the connection, but the server's accept fails with
// "Too many open files". The limit is restored before any assertion could end the test with it
// lowered.
TEST_F(ServerTest, RefusedAcceptIsLoggedAndRetried) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime itself needs descriptors for its checks";
#endif
  Client c(Port(), false);
  // Leave the process no free descriptor: the lowest free one becomes the limit.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  c.Connect();  // completed by the kernel; the server cannot take it yet
  const bool logged = Logged("Could not accept a connection: Too many open files");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(logged);

  // Once descriptors are free again, the retried accept takes the same pending connection and the
  // handshake is answered.
  c.Write(Handshake(Imei));
  EXPECT_EQ(Text(c.Read(2)), "OK") << "accepted once descriptors are free again";
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Could not accept a connection: Too many open files"), 1)
      << "once per run of failures";
}

// A second server on the bound port throws. Only the prefix with the port number is checked, so
// the reason that follows it may vary.
TEST_F(ServerTest, PortInUseIsReportedWithItsReason) {
  TerminalServer second(env);
  try {
    second.Start(Port(), 1);
    FAIL() << "a taken port must not be bound twice";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Could not listen at port " + std::to_string(Port())), std::string::npos);
  }
}

// Terminals lists connections oldest first. The client that never wrote has an empty id, no
// lastMessage, zero records and its own local port. The talking client counts four records. Times
// are checked only for order between the test's start and now. After the talking client closes,
// only the idle entry remains.
TEST_F(ServerTest, SnapshotShowsEveryConnectionOldestFirstWithItsTraffic) {
  const auto before = std::chrono::system_clock::now();
  Client idle(Port());
  ASSERT_TRUE(Eventually([&] { return server->Terminals().size() == 1; }));
  auto c = Connect();
  c->Write(Avl(3));
  TakeToSend(3);

  auto terminals = server->Terminals();
  ASSERT_EQ(terminals.size(), 2u);
  const TerminalInfo& silent = terminals[0];
  EXPECT_EQ(silent.id, "");
  EXPECT_EQ(silent.peer, "127.0.0.1");
  EXPECT_EQ(silent.port, idle.LocalPort());
  EXPECT_FALSE(silent.lastMessage);
  EXPECT_EQ(silent.records, 0u);
  const TerminalInfo& talking = terminals[1];
  EXPECT_EQ(talking.id, Imei);
  EXPECT_EQ(talking.port, c->LocalPort());
  EXPECT_EQ(talking.records, 4u) << "the handshake and three positions";
  EXPECT_GE(silent.connectedSince, before);
  EXPECT_GE(talking.connectedSince, silent.connectedSince);
  ASSERT_TRUE(talking.lastMessage);
  EXPECT_GE(*talking.lastMessage, talking.connectedSince);
  EXPECT_LE(*talking.lastMessage, std::chrono::system_clock::now());

  c->Close();
  ASSERT_TRUE(Eventually([&] { return server->Terminals().size() == 1; }));
  EXPECT_EQ(server->Terminals()[0].port, idle.LocalPort());
}

// The queue-length gauge reads mobiles.Size() when rendered, so after three positions it shows 3.
// Two commands were written: the handshake reply and "CMD". Two delay observations were made, one
// each for the handshake message and the position message. The refused frame and the garbage
// connection each raise messagesRefused without adding records or delays.
TEST_F(ServerTest, MetricsMoveWithTraffic) {
  ServerMetrics metrics({.dbQueueLength = [this] { return static_cast<double>(mobiles.Size()); }});
  env.metrics = &metrics;
  Restart();
  const auto delays = [&] {
    const auto counts = metrics.recordDelaySeconds.Counts();
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
  };

  auto c = Connect();  // the handshake's reply is a command written too
  EXPECT_EQ(metrics.terminalConnections.Value(), 1);
  store.AddTask(Imei, -1, -1, -1, "CMD");
  c->Write(Avl(3));
  EXPECT_EQ(Text(c->Read(3)), "CMD");
  TakeToSend(4);
  EXPECT_EQ(metrics.recordsReceived.Value(), 4u);
  EXPECT_EQ(metrics.commandsWritten.Value(), 2u);
  EXPECT_EQ(delays(), 2u) << "one per message";
  EXPECT_NE(metrics.registry.Render().find("\ntelvaro_db_queue_length 3\n"), std::string::npos);

  c->Write(Frame(Payload(ImeiNumber, 77, 0)));  // no record: refused
  EXPECT_TRUE(c->ClosedByServer());
  ASSERT_TRUE(Eventually([&] { return metrics.terminalConnections.Value() == 0; }));
  EXPECT_EQ(metrics.messagesRefused.Value(), 1u);
  Client garbage(Port());
  garbage.Write(ByteVec(40, 0x55));  // nothing a message can start with
  EXPECT_TRUE(garbage.ClosedByServer());
  EXPECT_TRUE(Eventually([&] { return metrics.messagesRefused.Value() == 2; }));
  EXPECT_EQ(metrics.terminalConnectionsAccepted.Value(), 2u);
  EXPECT_EQ(metrics.recordsReceived.Value(), 4u);
  EXPECT_EQ(delays(), 2u);
  // A connection's end steps still count into the metrics until the server has stopped.
  server->Stop();
}

// Five simulated terminals send keep-alives every 0.02 s for 0.2 s, with each write split in three
// parts 1 ms apart. Only the first terminal has tasks. The block is answered each time it is
// written, so answersSent is the one version answer plus fileBlocks.
TEST_F(ServerTest, SimulatedTerminalsAreServedSideBySide) {
  sim::Options o;
  o.port = Port();
  o.terminals = 5;
  o.rate = 0;
  o.keepAlive = 0.02;
  o.duration = 0.2;
  o.split = 3;
  o.splitGapMs = 1;
  o.linger = 0.05;
  // The first terminal is asked for its version and sent a file block of 4 bytes.
  const std::string first = std::to_string(o.firstImei);
  const std::uint8_t version[] = {0x0C};
  const std::uint8_t block[] = {0x06, 0x01, 0, 0, 0, 4, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c', 'd'};
  store.AddTask(first, 0, 0, -1, TerminalParser::MakeCommand(first, version).WireBytes());
  store.AddTask(first, 0, 1, 4, TerminalParser::MakeCommand(first, block).WireBytes());
  sim::Summary s;
  sim::Run(o, s);
  EXPECT_EQ(s.versionRequests, 1u);
  // The block is written after every batch until its acknowledgement has arrived.
  EXPECT_GE(s.fileBlocks, 1u);
  EXPECT_EQ(s.answersSent, 1 + s.fileBlocks);
  EXPECT_EQ(store.CountCommandsFor(first), 0) << "the block was acknowledged";
  EXPECT_EQ(s.connected, 5u);
  EXPECT_EQ(s.handshakeReplies, 5u);
  EXPECT_EQ(s.closedByServer, 0u);
  ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == 0; }));

  // Records are grouped by ID. Each terminal's list must open with the reply and the handshake and
  // close with its disconnect. Only the first terminal shows one version event and one file-end
  // event per block written. The pings across all terminals must equal the keep-alives the
  // simulator sent.
  std::map<std::string, std::vector<std::int32_t>> perTerminal;
  for (const TerminalRecord& m : Drain(toSend)) perTerminal[m.Rec.ID.str()].push_back(m.Rec.Event);
  ASSERT_EQ(perTerminal.size(), 5u);
  std::size_t pings = 0;
  for (const auto& [id, events] : perTerminal) {
    SCOPED_TRACE(id);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], evCommandSent);
    EXPECT_EQ(events[1], evHandshake);
    EXPECT_EQ(events.back(), evDisconnect);
    pings += static_cast<std::size_t>(std::count(events.begin(), events.end(), evPing));
    const bool asked = id == first;
    EXPECT_EQ(std::count(events.begin(), events.end(), evAskVer), asked ? 1 : 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), evFileEnd), asked ? static_cast<long>(s.fileBlocks) : 0);
  }
  EXPECT_EQ(pings, s.keepAlivesSent.load());
}

// Terminals that hang up and come back, as they do when a balancer moves them, get a
// command queued for them once, and the simulator writes down what it received.
TEST_F(ServerTest, SimulatedTerminalsThatReconnectGetTheirCommandsOnce) {
  // Three terminals reconnect every 0.3 s for 2 s, and each has one queued command. More than
  // three reconnects, no server closes, and exactly three such commands show that none was written
  // twice across connections.
  TempDir dir("telvaro-sim");
  sim::Options o;
  o.port = Port();
  o.terminals = 3;
  o.firstImei = ImeiNumber;
  o.rate = 20;
  o.records = 1;
  o.duration = 2;
  o.reconnect = 0.3;
  o.logCommands = dir.path() + "/commands";
  std::vector<std::string> expected;
  for (int i = 0; i < o.terminals; ++i) {
    const std::string id = std::to_string(ImeiNumber + static_cast<std::uint64_t>(i));
    const std::uint8_t body[] = {0x7E, static_cast<std::uint8_t>(i)};
    store.AddTask(id, -1, -1, -1, TerminalParser::MakeCommand(id, body).WireBytes());
    expected.push_back(id + " other 7e0" + std::to_string(i));
  }
  sim::Summary s;
  sim::Run(o, s);
  EXPECT_GT(s.reconnects.load(), 3u);
  EXPECT_EQ(s.closedByServer.load(), 0u);
  EXPECT_EQ(s.otherCommands.load(), 3u);
  std::vector<std::string> got;
  std::ifstream in(o.logCommands);
  // Each line of the command log is cut at its last space, so its final field is ignored. The
  // sorted lines must then equal one expected line per terminal.
  for (std::string line; std::getline(in, line);) got.push_back(line.substr(0, line.rfind(' ')));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}


// The header's address is the peer's wherever the connection names it; the bytes
// after the header, even in the same write and split anywhere, are the terminal's.
TEST_F(ProxyTest, RelayedAddressIsThePeerAndTheStreamFollowsTheHeader) {
  // A TCP over IPv6 header whose payload is built inline. The case table gives the peer expected
  // from it.
  const auto v6 = ProxyV2(0x21, 0x21, [] {
    ByteVec b{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
    b.resize(32);
    for (const std::uint8_t x : {0x9C, 0x40, 0x0F, 0xA1}) b.push_back(x);
    return b;
  }());
  struct Case {
    ByteVec header;
    const char* peer;
  };
  const Case cases[] = {
      {ProxyFrom4({10, 20, 30, 40}, 40000), "10.20.30.40"},
      {v6, "2001:db8::7"},
      {ProxyV2(0x20, 0x00, {}), "127.0.0.1"},  // a health check keeps the socket's address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    const ByteVec stream = Concat({c.header, Handshake(Imei)});
    Client client(Port());
    // Cut inside the header and again inside the handshake.
    const std::size_t cuts[] = {5, c.header.size() + 3, stream.size()};
    for (std::size_t from = 0, i = 0; i < 3; from = cuts[i++]) {
      client.Write(ByteVec(stream.begin() + static_cast<std::ptrdiff_t>(from),
                           stream.begin() + static_cast<std::ptrdiff_t>(cuts[i])));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Text(client.Read(2)), "OK");
    client.Close();
    EXPECT_TRUE(Logged("Thread ended with " + std::string(c.peer)));
  }
}

TEST_F(ProxyTest, ConnectionWithoutAValidHeaderIsClosedWithALine) {
  struct Case {
    ByteVec bytes;
    const char* line;
  };
  const Case cases[] = {
      {Handshake(Imei), "No valid PROXY header from 127.0.0.1: no PROXY protocol v2 signature"},
      {ProxyV2(0x21, 0x11, ByteVec(5, 0)), "No valid PROXY header from 127.0.0.1: PROXY addresses of 5 bytes, 12 needed"},
      {ProxyV2(0x21, 0x11, {}, 4000), "No valid PROXY header from 127.0.0.1: PROXY header of 4000 bytes, at most 1024 accepted"},
  };
  // LoggedTimes counts every occurrence so far, so `ended` grows by one per case, and each case
  // must add its own end line after the refusal.
  long ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Client client(Port());
    client.Write(c.bytes);
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_TRUE(Logged(c.line));
    EXPECT_TRUE(LoggedTimes("Thread ended with 127.0.0.1", ++ended));
  }
  EXPECT_TRUE(Drain(mobiles).empty());
}

}  // namespace
}  // namespace telvaro::test
