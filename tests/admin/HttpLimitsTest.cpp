// The endpoint against clients that do not play fair: bodies of any encoding and heads
// past their bounds, silent and slow clients next to the health check, a full pool of
// workers; and what every answer carries.

#include <future>
#include <thread>

#include <fmt/format.h>

#include "tests/admin/AdminFixture.h"

namespace telvaro::test {
namespace {

const std::string TasksPath = "/terminals/350000000000000/tasks";

/// Sends `chunk` again and again until the server stops taking it or `limit` bytes went;
/// the bytes sent.
std::size_t Flood(RawConnection& c, const std::string& chunk, std::size_t limit) {
  std::size_t sent = 0;
  while (sent < limit && c.Send(chunk)) sent += chunk.size();
  return sent;
}

class HttpLimitsTest : public ::testing::Test, protected AdminParts {};

TEST_F(HttpLimitsTest, BodiesOfEveryEncodingAndHeadsAreBounded) {
  const auto open = Start({.maxBody = 64 * 1024});
  const auto guarded = Start({.token = "s3cret"});
  // Enough that a server reading it all would be caught, little enough to be quick.
  constexpr std::size_t Limit = 256u << 20;
  {
    SCOPED_TRACE("chunked body past the bound");
    RawConnection c(open->Port(), 3000);
    ASSERT_TRUE(c.Send("POST " + TasksPath + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, 'x'));
    EXPECT_LT(Flood(c, chunk, Limit), Limit) << "the server went on reading";
    EXPECT_EQ(StatusOf(c.ReadToEnd()), 413);
  }
  {
    SCOPED_TRACE("refused before its body is read");
    RawConnection c(guarded->Port(), 3000);
    ASSERT_TRUE(c.Send("POST " + TasksPath + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string answer = c.ReadToEnd(200);
    EXPECT_EQ(StatusOf(answer), 401) << answer;
  }
  {
    SCOPED_TRACE("declared length past the bound");
    RawConnection c(open->Port(), 3000);
    ASSERT_TRUE(c.Send("POST " + TasksPath + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000000\r\n\r\n"));
    EXPECT_EQ(StatusOf(c.ReadToEnd(200)), 413);
  }
  {
    SCOPED_TRACE("a million header lines");
    RawConnection c(open->Port(), 3000);
    ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += fmt::format("X-Filler-{}: {}\r\n", i, i);
    EXPECT_LT(Flood(c, lines, 1000 * lines.size()), 1000 * lines.size());
    EXPECT_EQ(StatusOf(c.ReadToEnd()), 431);
  }
  {
    SCOPED_TRACE("not HTTP");
    RawConnection c(open->Port(), 3000);
    ASSERT_TRUE(c.Send("HELLO THERE\r\n\r\n"));
    EXPECT_EQ(StatusOf(c.ReadToEnd()), 400);
  }
  // Nothing of it was queued, and the endpoint still serves.
  EXPECT_EQ(store.CountCommandsFor("350000000000000"), 0);
  httplib::Client client("127.0.0.1", open->Port());
  EXPECT_EQ(client.Get("/healthz")->status, 200);
}

TEST_F(HttpLimitsTest, SilentAndSlowClientsDoNotKeepTheHealthCheckOut) {
  constexpr std::size_t PerAddress = 8;
  const auto server = Start({.maxConnectionsPerAddress = PerAddress});
  std::vector<std::unique_ptr<RawConnection>> silent, slow;
  for (std::size_t i = 0; i < PerAddress; ++i) silent.push_back(std::make_unique<RawConnection>(server->Port(), 2000));
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server->Port(), 2000));
    ASSERT_TRUE(slow.back()->Send("GET /healthz HTTP/1.1\r\nX-Slow: "));
  }
  // The bound is full: each newcomer takes the place of the oldest silent connection.
  for (int i = 0; i < 3; ++i) {
    httplib::Client client("127.0.0.1", server->Port());
    client.set_read_timeout(5, 0);
    const auto r = client.Get("/healthz");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(silent.front()->Closed()) << "the oldest idle connection gave way";
  // The slow ones are in a request: never taken for idle, and still there.
  ASSERT_TRUE(slow.front()->Send("x"));

  // A bound filled with requests under way leaves no room: a newcomer is closed at once.
  silent.clear();
  std::vector<std::unique_ptr<RawConnection>> busy;
  while (busy.size() + slow.size() < PerAddress) {
    busy.push_back(std::make_unique<RawConnection>(server->Port(), 2000));
    ASSERT_TRUE(busy.back()->Send("GET /healthz HTTP/1.1\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server has read them
  RawConnection refused(server->Port(), 2000);
  EXPECT_TRUE(refused.Closed());
}

TEST_F(HttpLimitsTest, FullPoolAnswers503AtOnceWhileHealthAnswersOnItsOwnThread) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  AdminSources sources = Sources();
  AdminServer server(std::move(sources), {.port = 0, .threads = 1, .queueLimit = 1});
  server.Routes().Get("/slow", [&](const HttpRequest&) {
    ++entered;
    released.wait();
    return JsonAnswer(200, {{"done", true}});
  });
  server.Start();
  const auto get = [&](const char* path) {
    httplib::Client client("127.0.0.1", server.Port());
    client.set_read_timeout(10, 0);
    const auto r = client.Get(path);
    return r ? r->status : -1;
  };
  auto first = std::async(std::launch::async, get, "/slow");
  ASSERT_TRUE(Eventually([&] { return entered == 1; }));
  auto second = std::async(std::launch::async, get, "/slow");  // waits in the queue
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(get("/slow"), 503) << "no room in the queue";
  EXPECT_EQ(get("/healthz"), 200);
  EXPECT_EQ(get("/metrics"), 200);
  release.set_value();
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
}

TEST_F(HttpLimitsTest, ConnectionsAreKeptAliveAndEveryAnswerSaysNosniff) {
  const auto server = Start();
  httplib::Client client("127.0.0.1", server->Port());
  client.set_keep_alive(true);
  for (const char* path : {"/healthz", "/terminals", "/nowhere", "/metrics"}) {
    SCOPED_TRACE(path);
    const auto r = client.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  const auto head = client.Head("/terminals");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "2");
  EXPECT_TRUE(head->body.empty());

  // A client that waits for leave to send its body gets it.
  RawConnection c(server->Port(), 3000);
  const std::string body = R"({"text":"getver;"})";
  ASSERT_TRUE(c.Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: {}\r\n"
                                 "Connection: close\r\n\r\n",
                                 TasksPath, body.size())));
  const std::string go = c.ReadToEnd(25);
  EXPECT_TRUE(go.starts_with("HTTP/1.1 100 Continue\r\n")) << go;
  ASSERT_TRUE(c.Send(body));
  EXPECT_EQ(StatusOf(c.ReadToEnd()), 201);
}

}  // namespace
}  // namespace telvaro::test
