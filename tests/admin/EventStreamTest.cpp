// Server-sent events: the wire form, each viewer's bound, the most viewers served, and
// at the HTTP level a viewer that stops reading, the viewer bound next to the health
// check, and the operator log as a feed.

#include <thread>

#include "admin/EventStream.h"
#include "admin/LogFeed.h"
#include "tests/admin/AdminFixture.h"

namespace telvaro::test {
namespace {

TEST(EventStreamUnit, EventsAreFramedFilteredAndAViewerThatFallsBehindIsCut) {
  EXPECT_EQ(EventStream::Format("log", "one"), "event: log\ndata: one\n\n");
  EXPECT_EQ(EventStream::Format("x", "a\r\nb\nc"), "event: x\ndata: a\ndata: b\ndata: c\n\n");

  EventStream events({.maxViewers = 2, .viewerQueueBytes = 100});
  auto all = events.Subscribe();
  auto one = events.Subscribe([](std::string_view topic) { return topic == "350000000000000"; });
  EXPECT_EQ(events.Subscribe(), nullptr) << "two viewers at most";
  int woken = 0;
  all->OnReady([&] { ++woken; });

  events.Publish("record", "{}", "350000000000000");
  events.Publish("record", "{}", "350000000000001");
  EXPECT_EQ(woken, 1) << "woken once while events wait";
  EXPECT_EQ(all->Take().events.size(), 2u);
  EXPECT_EQ(one->Take().events.size(), 1u);

  // Past its bound a viewer's waiting events give way to one that says it was cut.
  for (int i = 0; i < 10; ++i) events.Publish("record", std::string(20, 'x'));
  const EventViewer::Batch cut = all->Take();
  EXPECT_TRUE(cut.last);
  ASSERT_EQ(cut.events.size(), 1u);
  EXPECT_TRUE(cut.events[0]->starts_with("event: cut\ndata: {\"error\":\"fell behind")) << *cut.events[0];
  events.Publish("record", "late");
  EXPECT_TRUE(all->Take().events.empty()) << "nothing after the cut";
  EXPECT_LE(events.QueuedBytes(), 100u + cut.events[0]->size());

  all.reset();
  EXPECT_EQ(events.ViewerCount(), 1u);
  EXPECT_NE(events.Subscribe(), nullptr) << "a place is free again";
}

class EventStreamHttp : public ::testing::Test, protected AdminParts {};

TEST_F(EventStreamHttp, AViewerThatNeverReadsIsCutWithinItsBound) {
  constexpr std::size_t Bound = 64 * 1024;
  EventStream events({.maxViewers = 4, .viewerQueueBytes = Bound});
  const auto server = Start({}, &events);
  RawConnection stalled(server->Port());
  ASSERT_TRUE(stalled.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return events.ViewerCount() == 1; }));

  // Far more than the socket buffers hold: the viewer's queue stays within its bound.
  const std::string data(4096, 'x');
  std::size_t mostQueued = 0;
  for (int i = 0; i < 20000; ++i) {
    events.Publish("record", data);
    if (i % 100 == 0) mostQueued = std::max(mostQueued, events.QueuedBytes());
  }
  EXPECT_LE(mostQueued, Bound + 200);
  // A client that reads now gets what the socket held, then the event saying it was cut.
  std::string got = stalled.ReadToEnd(std::size_t(1) << 30);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  const std::string last = got.substr(got.rfind("event: "));
  EXPECT_TRUE(last.starts_with("event: cut\ndata: {\"error\":\"fell behind")) << last;
  EXPECT_TRUE(Eventually([&] { return events.ViewerCount() == 0; }));
}

TEST_F(EventStreamHttp, MostViewersAreServedAndHealthAnswersMeanwhile) {
  EventStream events({.maxViewers = 3});
  LogFeed feed(log, events);
  const auto server = Start({}, &events);
  std::vector<std::unique_ptr<RawConnection>> viewers;
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(std::make_unique<RawConnection>(server->Port(), 3000));
    ASSERT_TRUE(viewers.back()->Send("GET /events?topic=log HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(Eventually([&] { return events.ViewerCount() == 3; }));
  httplib::Client client("127.0.0.1", server->Port());
  client.set_read_timeout(5, 0);
  const auto refused = client.Get("/events");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"error":"at most 3 viewers of events are served at once"})");
  EXPECT_EQ(client.Get("/healthz")->status, 200);

  // Every viewer gets the log's lines as they are appended.
  log.Append("Queued task 1 of 350000000000000 (command, 7 bytes)");
  for (auto& v : viewers) {
    std::string got;
    ASSERT_TRUE(Eventually([&] {
      got += v->ReadToEnd(1);
      return got.find("event: log\ndata: Queued task 1 of 350000000000000 (command, 7 bytes)\n\n") != std::string::npos;
    })) << got;
  }
}

}  // namespace
}  // namespace telvaro::test
