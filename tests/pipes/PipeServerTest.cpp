/*
 * Exercises PipeServer over Unix sockets in a fresh directory. Each test drives a server named "P"
 * with PipeClient connections or raw sockets, runs the main loop through RunUntil until the
 * expected state appears, and then compares what the handlers wrote down. The fixture's handlers
 * append to shared vectors in the order the server calls them, so tests check order as well as
 * content. The cases cover pipe names, the socket file's life, event order, long-message framing
 * in both directions, the message and queue limits, handler errors, deactivation from a handler
 * and wakeups of the pipe I/O thread.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "pipes/PipeClient.h"
#include "base/OperatorLog.h"
#include "tests/pipes/PipeTestUtil.h"

namespace telvaro {
namespace {

using test::PipeFixture;
using Bytes = std::vector<std::uint8_t>;

// Byte i is i*7+seed modulo 256, so messages of different lengths or seeds compare unequal; for
// example, Pattern(3, 1) is 1, 8, 15.
Bytes Pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// Copies the packet into a vector so that it can be compared with received messages and sent as
// plain data.
Bytes Control(std::uint32_t code) {
  const auto p = MakeControlPacket(code);
  return Bytes(p.begin(), p.end());
}

/// A server named "P" whose events are written down in order.
class PipeServerTest : public PipeFixture {
 protected:
  // Connect and disconnect lines carry ClientCount as it stands inside the handler, which shows
  // whether the client is already counted or already removed at that moment.
  PipeServerTest() : ps_(main_, Options()) {
    ps_.SetPipeName("P");
    ps_.OnPipeConnect = [this](PipeServer& s, PipeHandle p) {
      events_.push_back("connect " + std::to_string(p) + " count " + std::to_string(s.ClientCount()));
    };
    ps_.OnPipeDisconnect = [this](PipeServer& s, PipeHandle p) {
      events_.push_back("disconnect " + std::to_string(p) + " count " + std::to_string(s.ClientCount()));
    };
    ps_.OnPipeError = [this](PipeServer&, PipeHandle, PipeContext c, int e) {
      events_.push_back("error " + std::to_string(c) + " " + std::to_string(e));
    };
    // from_, inFile_ and messages_ grow together, so index i of each describes the same delivered
    // message; ReadRest consumes the stream.
    ps_.OnPipeMessage = [this](PipeServer&, PipeHandle p, PipeStream& s) {
      from_.push_back(p);
      inFile_.push_back(s.IsFile());
      messages_.push_back(s.ReadRest());
    };
  }

  /// A client connected and announced.
  PipeClient Connect() {
    // The count is taken before connecting, so waiting for one more works when other clients are
    // already connected.
    const auto before = ps_.ClientCount();
    PipeClient c(PipeSocketPath(dir_.path(), "P"));
    // A reply that never comes fails the test instead of hanging it.
    const timeval limit{10, 0};
    ::setsockopt(c.Handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The server counts a client only once the main loop has run its accept, so the loop must run
    // here. The client is returned even when RunUntil gave up, because the failure is already
    // recorded.
    RunUntil([&] { return ps_.ClientCount() == before + 1; });
    return c;
  }

  PipeServer ps_;
  std::vector<std::string> events_;
  std::vector<PipeHandle> from_;
  std::vector<bool> inFile_;
  std::vector<Bytes> messages_;
};

// The empty name, names with either kind of slash and a name of 257 characters are refused; 256
// characters are accepted.
TEST_F(PipeServerTest, PipeNameChecks) {
  for (const std::string& bad : {std::string(), std::string("a\\b"), std::string("a/b"), std::string(257, 'n')}) {
    try {
      ps_.SetPipeName(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const EPipeException& e) {
      EXPECT_STREQ(e.what(), "Invalid pipe name specified!");
    }
  }
  EXPECT_NO_THROW(ps_.SetPipeName(std::string(256, 'n')));
  ps_.SetPipeName("P");
  ps_.SetActive(true);
  // While the server is active, setting the same name is accepted and a different name throws.
  EXPECT_NO_THROW(ps_.SetPipeName("P"));  // the same name changes nothing
  try {
    ps_.SetPipeName("Q");
    ADD_FAILURE() << "renamed while active";
  } catch (const EPipeException& e) {
    EXPECT_STREQ(e.what(), "Cannot change property while server is active!");
  }
}

TEST_F(PipeServerTest, SocketFileLifecycle) {
  PipeOptions options = Options();
  options.mode = 0660;
  ps_.SetOptions(options);
  ps_.SetActive(true);
  struct stat st{};
  // lstat examines the path itself; masking with 07777 compares only permission bits, which shows
  // that options.mode was applied.
  ASSERT_EQ(::lstat(Path("P").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // A live server owns the name.
  PipeServer other(main_, Options());
  other.SetPipeName("P");
  // While the first server listens, a second one with the same name fails to start and stays
  // inactive.
  EXPECT_THROW(other.SetActive(true), EPipeException);
  EXPECT_FALSE(other.Active());

  ps_.SetActive(false);
  EXPECT_NE(::lstat(Path("P").c_str(), &st), 0) << "socket file left behind";

  // A socket file nobody listens on (a server that died) is replaced.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  // A socket is bound and then closed without listening, which leaves a socket file that nobody
  // accepts on.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, Path("P").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_NO_THROW(ps_.SetActive(true));
  auto c = Connect();
  EXPECT_EQ(ps_.ClientCount(), 1);
  ps_.SetActive(false);

  // A file that is not a socket is left alone.
  std::ofstream(Path("P")) << "data";
  // A regular file at the path makes activation throw, and the file keeps its content.
  EXPECT_THROW(ps_.SetActive(true), EPipeException);
  EXPECT_TRUE(std::ifstream(Path("P")).good());
}

TEST_F(PipeServerTest, ConnectMessageDisconnectInOrder) {
  ps_.SetActive(true);
  PipeHandle first = 0, second = 0;
  {
    auto a = Connect();
    // ClientList keeps connection order, which the check below relies on.
    first = ps_.ClientList()[0];
    auto b = Connect();
    second = ps_.ClientList()[1];
    EXPECT_EQ(ps_.ClientList(), (std::vector<PipeHandle>{first, second}));
    a.Send(Pattern(5, 1));
    a.Send(Pattern(6, 2));
    b.Send(Pattern(7, 3));
    RunUntil([&] { return messages_.size() == 3; });
    // Each connected client gets its own copy, and Write returns true for each.
    EXPECT_TRUE(ps_.Write(first, Pattern(3)));
    EXPECT_TRUE(ps_.Write(second, Pattern(3)));
    EXPECT_EQ(a.Receive(), Pattern(3));
    EXPECT_EQ(b.Receive(), Pattern(3));
  }  // both clients leave
  // Drain runs any handler still queued once the count has reached 0.
  RunUntil([&] { return ps_.ClientCount() == 0; });
  Drain();

  const auto f = std::to_string(first), s = std::to_string(second);
  EXPECT_EQ(events_[0], "connect " + f + " count 1");
  EXPECT_EQ(events_[1], "connect " + s + " count 2");
  // Exactly four events means that no error event came from the clients closing.
  ASSERT_EQ(events_.size(), 4u) << "a client leaving is no error";
  // The two leave in either order; the count excludes each one as it goes.
  EXPECT_TRUE((events_[2] == "disconnect " + f + " count 1" && events_[3] == "disconnect " + s + " count 0") ||
              (events_[2] == "disconnect " + s + " count 1" && events_[3] == "disconnect " + f + " count 0"))
      << events_[2] << " / " << events_[3];
  // Messages of one client keep their order.
  std::vector<Bytes> fromFirst;
  // Only the first client's messages are compared, because the two clients' messages may
  // interleave.
  for (std::size_t i = 0; i < messages_.size(); ++i)
    if (from_[i] == first) fromFirst.push_back(messages_[i]);
  EXPECT_EQ(fromFirst, (std::vector<Bytes>{Pattern(5, 1), Pattern(6, 2)}));
  // Once a client is gone, Write returns false for its handle.
  EXPECT_FALSE(ps_.Write(first, Pattern(1))) << "write to a client that left";
}

TEST_F(PipeServerTest, LongMessagesAreFramedOnTheWire) {
  std::vector<std::uint32_t> sent;
  ps_.OnPipeSent = [&](PipeServer&, PipeHandle, std::uint32_t size) { sent.push_back(size); };
  ps_.SetActive(true);
  auto c = Connect();
  const PipeHandle p = ps_.ClientList()[0];
  // 65534 bytes go as one socket message. One more byte makes the server frame it: a start packet,
  // a 65534-byte piece, a 1-byte piece and an end packet. OnPipeSent reports each socket message,
  // 16 bytes for each control packet, hence 65534, 16, 65534, 1, 16.
  ASSERT_TRUE(ps_.Write(p, Pattern(65534)));
  ASSERT_TRUE(ps_.Write(p, Pattern(65535)));
  EXPECT_EQ(test::ReceiveRaw(c.Handle()), Pattern(65534));
  EXPECT_EQ(test::ReceiveRaw(c.Handle()), Control(MB_START));
  const Bytes whole = Pattern(65535);
  EXPECT_EQ(test::ReceiveRaw(c.Handle()), Bytes(whole.begin(), whole.begin() + 65534));
  EXPECT_EQ(test::ReceiveRaw(c.Handle()), Bytes(whole.end() - 1, whole.end()));
  EXPECT_EQ(test::ReceiveRaw(c.Handle()), Control(MB_END));
  // OnPipeSent runs on the main loop, so it may lag behind the client's receives.
  RunUntil([&] { return sent.size() == 5; });
  EXPECT_EQ(sent, (std::vector<std::uint32_t>{65534, 16, 65534, 1, 16}));
  // The start packet's bytes as they travel.
  EXPECT_EQ(Control(MB_START), (Bytes{0x10, 0, 0, 0, 'M', 'A', 'G', 'C', 'S', 'T', 'M', 'B', 'M', 'A', 'G', 'C'}));
}

TEST_F(PipeServerTest, ReceivedFramingAndLongSingleMessages) {
  // TMPDIR points at tmp only while the server activates and this client connects, and the
  // client's assembled messages go there.
  test::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  std::vector<std::size_t> filesSeen;
  ps_.OnPipeMessage = [&](PipeServer&, PipeHandle, PipeStream& s) {
    inFile_.push_back(s.IsFile());
    // The backing file is unlinked at once: it never shows in the directory.
    filesSeen.push_back(std::distance(std::filesystem::directory_iterator(tmp.path()),
                                      std::filesystem::directory_iterator()));
    messages_.push_back(s.ReadRest());
  };
  ps_.SetActive(true);
  auto c = Connect();
  ::unsetenv("TMPDIR");

  // SendWhole raises the send buffer, so 70000 bytes arrive as one socket message with no framing
  // and are delivered from memory.
  test::SendWhole(c.Handle(), Pattern(70000, 1));  // one socket message, no control packets
  // The client frames this one itself, so the server assembles it and delivers it from a file.
  c.Send(Pattern(100000, 2));      // start packet, pieces, end packet
  // A start packet while assembling drops the part assembled so far.
  c.Send(Control(MB_START));
  c.Send(Pattern(10, 3));
  c.Send(Control(MB_START));
  c.Send(Pattern(11, 4));
  c.Send(Control(MB_END));
  // An unknown control code drops the message; an end packet without start is ignored.
  c.Send(Control(MB_START));
  c.Send(Pattern(12, 5));
  c.Send(Control(0x12345678));
  c.Send(Control(MB_END));
  // 16 data bytes that look like a start packet begin a long message.
  const Bytes lookalike{0x10, 0, 0, 0, 'M', 'A', 'G', 'C', 'S', 'T', 'M', 'B', 'M', 'A', 'G', 'C'};
  test::SendWhole(c.Handle(), lookalike);
  c.Send(Pattern(13, 6));
  c.Send(Control(MB_END));
  c.Send(Pattern(14, 7));

  RunUntil([&] { return messages_.size() == 5; });
  EXPECT_EQ(messages_, (std::vector<Bytes>{Pattern(70000, 1), Pattern(100000, 2), Pattern(11, 4), Pattern(13, 6),
                                           Pattern(14, 7)}));
  // Every message assembled between a start and an end packet comes from a file, even the 11-byte
  // and 13-byte ones. Unframed messages, including the 70000-byte one, come from memory.
  // Pattern(10, 3) and Pattern(12, 5) never show.
  EXPECT_EQ(inFile_, (std::vector<bool>{false, true, true, true, false}));
  // The directory was empty each time a handler ran, so each backing file was already unlinked.
  EXPECT_EQ(filesSeen, (std::vector<std::size_t>{0, 0, 0, 0, 0}));
}

/// Descriptors of this process open on a file that backs a long message.
int OpenMessageFiles() {
  // A descriptor's link still names a deleted file, so a substring match on the prefix also counts
  // unlinked message files.
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.find(std::string("/") + MB_PREFIX) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(PipeServerTest, MessagePastTheLimitDisconnectsOnlyItsClient) {
  test::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  PipeOptions options = Options();
  // 3 * MAX_BUFFER is the 196602 bytes named in the log line checked below.
  options.messageLimit = 3 * MAX_BUFFER;
  ps_.SetOptions(options);
  OperatorLog log;
  ps_.SetReport(&log);
  ps_.SetActive(true);
  ::unsetenv("TMPDIR");
  auto other = Connect();

  // other stays connected through every case, to show that only the offending client is dropped.
  other.Send(Pattern(3 * MAX_BUFFER, 1));
  RunUntil([&] { return messages_.size() == 1; });
  EXPECT_EQ(messages_[0], Pattern(3 * MAX_BUFFER, 1)) << "a message of exactly the limit is delivered";

  struct Case {
    const char* name;
    std::function<void(PipeClient&)> send;
  };
  const Case cases[] = {
      {"in pieces",
       [&](PipeClient& c) {
         c.Send(Control(MB_START));
         c.Send(Pattern(MAX_BUFFER));
         // The wait for the file makes the overrun happen during file-backed assembly. The four
         // pieces of MAX_BUFFER then exceed the limit by MAX_BUFFER.
         RunUntil([] { return OpenMessageFiles() == 1; });
         for (int i = 0; i < 3; ++i) c.Send(Pattern(MAX_BUFFER));
       }},
      {"in pieces the size of a control packet",
       [&](PipeClient& c) {
         c.Send(Control(MB_START));
         // The loop runs while the bytes sent are at most the limit, so the total ends one piece
         // past it. The pieces match a control packet in length but not in content.
         for (std::size_t sent = 0; sent <= 3 * MAX_BUFFER; sent += ControlPacketSize)
           c.Send(Pattern(ControlPacketSize, 3));
       }},
      {"as one socket message", [](PipeClient& c) { test::SendWhole(c.Handle(), Pattern(3 * MAX_BUFFER + 1)); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Connect();
    // back() is the client that just connected, because ClientList keeps connection order.
    const PipeHandle h = ps_.ClientList().back();
    k.send(c);
    // A count back to 1, meaning only other, shows that the offender was dropped.
    RunUntil([&] { return ps_.ClientCount() == 1; });
    // Receive returns nothing at the end of the connection.
    EXPECT_FALSE(c.Receive()) << "disconnected";
    EXPECT_TRUE(log.Lines().back() ==
                "Pipe client " + std::to_string(h) + " of P disconnected: a message of more than 196602 bytes");
    EXPECT_EQ(OpenMessageFiles(), 0) << "the part assembled is gone with its file";
    other.Send(Pattern(5));
    RunUntil([&] { return messages_.size() == 2; });
    EXPECT_EQ(messages_.back(), Pattern(5)) << "the other client is served on";
    // Removing other's message keeps the size check at 2 valid for the next case.
    messages_.pop_back();
  }
}

// TMPDIR names a directory that does not exist during activation and connecting, so the framed
// 70000 bytes are assembled in memory instead.
TEST_F(PipeServerTest, ReassemblesInMemoryWithoutTemporaryDirectory) {
  ::setenv("TMPDIR", Path("missing").c_str(), 1);
  ps_.SetActive(true);
  auto c = Connect();
  ::unsetenv("TMPDIR");
  c.Send(Pattern(70000));
  RunUntil([&] { return messages_.size() == 1; });
  EXPECT_EQ(messages_[0], Pattern(70000));
  EXPECT_FALSE(inFile_[0]);
}

TEST_F(PipeServerTest, DeactivationFromAHandlerWaitsForIt) {
  bool activeAfterRequest = false;
  ps_.OnPipeMessage = [&](PipeServer& s, PipeHandle, PipeStream&) {
    s.SetActive(false);
    activeAfterRequest = s.Active();
    events_.push_back("message");
  };
  ps_.SetActive(true);
  auto c = Connect();
  const auto p = std::to_string(ps_.ClientList()[0]);
  c.Send(Pattern(1));
  RunUntil([&] { return !ps_.Active(); });
  // The server stays active until the handler returns; after that the disconnect event follows,
  // and the socket file is removed.
  EXPECT_TRUE(activeAfterRequest);
  EXPECT_EQ(events_, (std::vector<std::string>{"connect " + p + " count 1", "message", "disconnect " + p + " count 0"}));
  EXPECT_EQ(c.Receive(), std::nullopt) << "the client was disconnected";
  EXPECT_FALSE(std::filesystem::exists(Path("P")));
}

TEST_F(PipeServerTest, HandlerErrorIsReportedAndServingGoesOn) {
  std::vector<std::string> reported;
  ps_.OnHandlerError = [&](PipeServer&, const std::string& m) { reported.push_back(m); };
  ps_.OnPipeMessage = [&](PipeServer&, PipeHandle, PipeStream& s) {
    messages_.push_back(s.ReadRest());
    // Only the first message throws, so the second one shows that the connection is still served.
    if (messages_.size() == 1) throw std::runtime_error("bad request");
  };
  ps_.SetActive(true);
  auto c = Connect();
  c.Send(Pattern(1));
  c.Send(Pattern(2));
  RunUntil([&] { return messages_.size() == 2; });
  // OnHandlerError receives the exception's what() text.
  EXPECT_EQ(reported, std::vector<std::string>{"bad request"});
}

TEST_F(PipeServerTest, StalledClientIsDroppedAtItsBound) {
  PipeOptions options = Options();
  // The bound of 256 * 1024 is the 262144 bytes named in the log line.
  options.queueLimit = 256 * 1024;
  ps_.SetOptions(options);
  OperatorLog log;
  ps_.SetReport(&log);
  ps_.SetActive(true);
  auto stalled = Connect();
  auto reader = Connect();
  const PipeHandle s = ps_.ClientList()[0], r = ps_.ClientList()[1];

  // 5 MB: past the bound and the 2 MB the server's socket buffers on top of it.
  constexpr int Count = 2000;
  // 2000 messages of 2696 bytes are 5,392,000 bytes.
  std::atomic<int> received{0};
  std::atomic<bool> inOrder{true};
  // Seeds wrap every 256 messages, but each message is compared with the one expected at its
  // index, so any reorder or loss clears inOrder.
  std::thread readThread([&] {
    for (int i = 0; i < Count; ++i) {
      const auto m = reader.Receive();
      if (!m || *m != Pattern(2696, static_cast<std::uint8_t>(i))) inOrder = false;
      ++received;
    }
  });
  int refused = 0;
  // At most about 20 messages stay unread by the reader, about 54 KB, well below its 262144-byte
  // bound; the stalled client never reads.
  for (int i = 0; i < Count; ++i) {
    // Keep the reading client well inside its bound.
    while (i - received.load() > 20) std::this_thread::yield();
    const auto m = Pattern(2696, static_cast<std::uint8_t>(i));
    if (!ps_.Write(s, m)) ++refused;
    ASSERT_TRUE(ps_.Write(r, m));
  }
  readThread.join();
  EXPECT_EQ(received.load(), Count);
  EXPECT_TRUE(inOrder.load());
  // Over 2000 writes to the stalled client, exactly one returns false.
  EXPECT_EQ(refused, 1) << "refused once, then dropped with the connection";
  EXPECT_EQ(ps_.DroppedClients(), 1u);
  // The main loop must run before the drop shows in ClientCount.
  RunUntil([&] { return ps_.ClientCount() == 1; });
  EXPECT_EQ(ps_.ClientList(), std::vector<PipeHandle>{r});
  const auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Pipe client " + std::to_string(s) + " of P disconnected: more than 262144 bytes queued"),
            lines.end());
  // The stalled client finds what reached its socket, then the end.
  int buffered = 0;
  while (stalled.Receive()) ++buffered;
  // The socket held only part of what was written before the drop.
  EXPECT_LT(buffered, Count);
}

/// Context switches of this process's pipe I/O thread so far, or -1 when it is not found.
long PipeThreadSwitches() {
  // The thread is found by its comm name. Both the voluntary and the nonvoluntary lines contain
  // "ctxt_switches:", so n is their sum.
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    if (name != "tv-pipeio") continue;
    std::ifstream status(t.path() / "status");
    long n = 0;
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos) n += std::stol(line.substr(line.find(':') + 1));
    return n;
  }
  return -1;
}

// A client whose socket filled up once is then written from the thread that writes,
// and its reads wake the pipe I/O thread no more: that thread waited for the socket
// through a registration of its own, which ended with the wait.
TEST_F(PipeServerTest, ReadsAfterAFullSocketDoNotWakeThePipeThread) {
  ps_.SetActive(true);
  auto client = Connect();
  const PipeHandle c = ps_.ClientList()[0];
  // More than the socket holds: the pipe I/O thread sends the rest when the client reads.
  constexpr int Burst = 2000;
  // 2000 messages of 2696 bytes exceed what the socket holds, so the server has to wait for the
  // socket to drain.
  for (int i = 0; i < Burst; ++i) ASSERT_TRUE(ps_.Write(c, Pattern(2696, static_cast<std::uint8_t>(i))));
  for (int i = 0; i < Burst; ++i) ASSERT_EQ(client.Receive(), Pattern(2696, static_cast<std::uint8_t>(i))) << i;

  // Measured only after the burst has been read in full, so the round trips below start with an
  // empty socket.
  const long before = PipeThreadSwitches();
  ASSERT_GE(before, 0);
  constexpr int RoundTrips = 500;
  for (int i = 0; i < RoundTrips; ++i) {
    ASSERT_TRUE(ps_.Write(c, Pattern(100, static_cast<std::uint8_t>(i))));
    ASSERT_EQ(client.Receive(), Pattern(100, static_cast<std::uint8_t>(i)));
  }
  // Fewer than 5 switches across 500 round trips shows that the client's reads did not wake the
  // thread.
  EXPECT_LT(PipeThreadSwitches() - before, 5) << "the pipe I/O thread woke for the client's reads";
}

}  // namespace
}  // namespace telvaro
