/*
 * Tests StreamPublisher, which takes records from a RecordQueue and publishes the raw bytes of
 * each Rec to a JetStream stream under a subject made from a prefix and the terminal ID.
 * RecordSubject and MessageIdPrefix are checked on their own. The fixture starts a broker per
 * test, lets each test start the publisher with its own options, and reads the stream back through
 * StreamReader, comparing EventValues as multisets so that both losses and duplicates show. The
 * cases cover creating or reusing the stream, resending after late acknowledgements, broker
 * restarts, the queue limit and publishing the queue on Stop.
 */
#include "stream/StreamPublisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "tests/stream/StreamReader.h"
#include "tests/support/NatsBroker.h"

namespace telvaro {
namespace {

using namespace std::chrono_literals;

// Every ID ends as one token after "<prefix>.rec.": empty becomes "_", and each dot, wildcard,
// whitespace, non-ASCII or control byte becomes one "_", so "\xC0\xC1z\x01" gives "__z_".
TEST(RecordSubjectTest, TerminalIdBecomesOneSubjectToken) {
  const struct {
    std::string_view id;
    std::string_view subject;
  } cases[] = {
      {"350000000000000", "t.rec.350000000000000"},
      {"", "t.rec._"},
      // Characters that would split the token or act as wildcards.
      {"a.b*c>d", "t.rec.a_b_c_d"},
      {"a b\tc", "t.rec.a_b_c"},
      {"\xC0\xC1z\x01", "t.rec.__z_"},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordSubject("t", c.id), c.subject) << c.id;
}

// The sleep puts a millisecond between the calls, so prefixes made at different moments must
// differ.
TEST(MessageIdPrefixTest, DiffersBetweenStarts) {
  const std::string a = MessageIdPrefix();
  std::this_thread::sleep_for(1ms);
  EXPECT_NE(a, MessageIdPrefix());
}

TerminalRecord Record(std::string_view id, std::int32_t n) {
  TerminalRecord m;
  m.Rec.ID.assign(id);
  m.Rec.Event = 150;
  m.Rec.EventValue = n;
  // EventValue n tells the records apart, and IOS[254] varies with n too.
  m.Rec.IOS[254] = 0x1122334455667788ull + static_cast<std::uint64_t>(n);  // the far end of the record
  return m;
}

// The bytes of Rec as they lie in memory, compared with each stored message body.
std::vector<std::uint8_t> Image(const TerminalRecord& m) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&m.Rec);
  return {p, p + sizeof m.Rec};
}

/// A broker, a publisher on its own queue, and the log it writes to.
class StreamPublisherTest : public ::testing::Test {
 protected:
  // Only the broker is made here; tests start the publisher themselves, some after stopping the
  // broker.
  void SetUp() override {
    if (test::NatsBroker::Program().empty()) GTEST_SKIP() << "nats-server is not installed";
    broker_ = std::make_unique<test::NatsBroker>();
  }
  void TearDown() override {
    if (publisher_) publisher_->Stop(0ms);
  }

  // The URL always comes from the broker. options_ keeps the queue limit and stream name that Add
  // and StoredValues use.
  void StartPublisher(StreamOptions o = {}) {
    o.url = broker_->Url();
    options_ = o;
    publisher_ = std::make_unique<StreamPublisher>(o, queue_, log_, &metrics_);
    publisher_->Start();
  }

  /// Queues `m` as a connection does, and wakes the publisher.
  void Add(const TerminalRecord& m) {
    // Bounded by the same limit the publisher was given, as a connection adds records.
    queue_.AddBounded(m, options_.queueLimit);
  }

  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Matches `line` anywhere in a log line, not only at its start.
  bool Logged(std::string_view line) const {
    const auto lines = log_.Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(line) != l.npos; });
  }

  /// The publisher's log so far, one line each, for a failure message.
  std::string LogText() const {
    std::string text;
    for (const auto& l : log_.Lines()) text += "\n  " + l;
    return text;
  }

  /// Every stored message's EventValue; each record of these tests carries a distinct one.
  std::multiset<std::int32_t> StoredValues() {
    test::StreamReader reader(broker_->Url());
    std::multiset<std::int32_t> values;
    for (const auto& m : reader.All(options_.name)) {
      TerminalRecord r;
      if (m.data.size() != sizeof r.Rec) continue;
      std::memcpy(&r.Rec, m.data.data(), m.data.size());
      values.insert(r.Rec.EventValue);
    }
    return values;
  }

  /// What `stored` lacks and holds too often against `expected`, for a failure message.
  static std::string Difference(const std::multiset<std::int32_t>& stored, const std::multiset<std::int32_t>& expected) {
    std::string missing, extra;
    for (auto it = expected.begin(); it != expected.end(); it = expected.upper_bound(*it))
      if (stored.count(*it) < expected.count(*it)) missing += " " + std::to_string(*it);
    for (auto it = stored.begin(); it != stored.end(); it = stored.upper_bound(*it))
      if (stored.count(*it) > expected.count(*it)) extra += " " + std::to_string(*it);
    return "missing:" + missing + "; too often:" + extra;
  }

  std::unique_ptr<test::NatsBroker> broker_;
  OperatorLog log_;
  // Handed to the publisher so the tests can read its published, acknowledged, resent and dropped
  // counters.
  ServerMetrics metrics_{{}};
  RecordQueue queue_;
  StreamOptions options_;
  std::unique_ptr<StreamPublisher> publisher_;
};

TEST_F(StreamPublisherTest, PublishesEveryRecordOnceWithItsBytesAndSubject) {
  // Two records share an ID, one has none and one has a dot, covering the subject rules above.
  StartPublisher({.subject = "fleet", .name = "FLEET", .maxAgeHours = 2});
  const std::vector<TerminalRecord> records{Record("350000000000001", 1), Record("", 2), Record("350000000000001", 3),
                                       Record("a.b", 4)};
  for (const auto& r : records) Add(r);
  ASSERT_TRUE(WaitFor([&] { return publisher_->Acknowledged() == records.size(); })) << publisher_->Acknowledged();
  EXPECT_EQ(publisher_->Pending(), 0u);

  test::StreamReader reader(broker_->Url());
  const auto stored = reader.All("FLEET");
  ASSERT_EQ(stored.size(), records.size());
  const char* subjects[] = {"fleet.rec.350000000000001", "fleet.rec._", "fleet.rec.350000000000001",
                            "fleet.rec.a_b"};
  std::set<std::string> ids;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(stored[i].subject, subjects[i]);
    EXPECT_EQ(stored[i].data, Image(records[i])) << i;
    ids.insert(stored[i].id);
  }
  // Every message carries its own non-empty ID, even when two records share a terminal ID.
  EXPECT_EQ(ids.size(), records.size()) << "every record has an ID of its own";
  EXPECT_FALSE(ids.count(""));

  // Created here: file storage, the age limit, every subject under the prefix.
  jsStreamInfo* si = reader.Info("FLEET");
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  // MaxAge is in nanoseconds: 2 h is 2 × 3600 × 10⁹ = 7.2 × 10¹².
  EXPECT_EQ(si->Config->MaxAge, 2LL * 3600 * 1000000000LL);
  ASSERT_EQ(si->Config->SubjectsLen, 1);
  // One subject, "fleet.>", covering everything under the prefix.
  EXPECT_STREQ(si->Config->Subjects[0], "fleet.>");
  jsStreamInfo_Destroy(si);
  EXPECT_TRUE(Logged("Stream FLEET created for fleet.>"));
  EXPECT_EQ(metrics_.streamPublished.Value(), records.size());
  EXPECT_EQ(metrics_.streamAcknowledged.Value(), records.size());
}

// A stream made beforehand with memory storage and two subjects must be used as it is: its
// configuration stays the same and nothing is logged as created.
TEST_F(StreamPublisherTest, PublishesIntoAStreamTheOperatorMade) {
  // Made by hand, memory storage and a wider subject: used as it is.
  {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, broker_->Url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {"telvaro.>", "other.>"};
    cfg.Name = "TELVARO";
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 2;
    cfg.Storage = js_MemoryStorage;
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_AddStream(&si, js, &cfg, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  StartPublisher();
  Add(Record("350000000000002", 7));
  ASSERT_TRUE(WaitFor([&] { return publisher_->Acknowledged() == 1; }));
  test::StreamReader reader(broker_->Url());
  jsStreamInfo* si = reader.Info("TELVARO");
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->Config->Storage, js_MemoryStorage);
  EXPECT_EQ(si->Config->SubjectsLen, 2);
  jsStreamInfo_Destroy(si);
  EXPECT_FALSE(Logged("created"));
  EXPECT_EQ(StoredValues(), std::multiset<std::int32_t>{7});
}

// With a 300 ms ack wait and the broker paused, the 50 records are all resent. After the broker
// resumes, both copies reach it, yet each value 0 to 50 must be stored exactly once.
TEST_F(StreamPublisherTest, AWindowWhoseAcknowledgementsAreLateIsSentAgainAndStoredOnce) {
  StartPublisher({.ackWait = 300ms});
  Add(Record("350000000000003", 0));
  ASSERT_TRUE(WaitFor([&] { return publisher_->Acknowledged() == 1; }));

  // Frozen, the broker takes the publishes into its socket but answers none in time:
  // the publisher sends the window again, and the broker later reads both copies.
  broker_->Pause();
  for (int i = 1; i <= 50; ++i) Add(Record("350000000000003", i));
  ASSERT_TRUE(WaitFor([&] { return metrics_.streamResent.Value() >= 50; }, 5s)) << metrics_.streamResent.Value();
  broker_->Resume();
  ASSERT_TRUE(WaitFor([&] { return publisher_->Pending() == 0; })) << publisher_->Pending();

  std::multiset<std::int32_t> expected;
  for (int i = 0; i <= 50; ++i) expected.insert(i);
  const auto stored = StoredValues();
  EXPECT_EQ(stored, expected) << Difference(stored, expected);
}

TEST_F(StreamPublisherTest, RecordsQueuedWhileTheBrokerIsDownArePublishedWhenItReturns) {
  StartPublisher({.ackWait = 500ms});
  // Traffic goes on while the broker stops and starts again on the same store.
  std::atomic<int> sent{0};
  // Two IDs in turn, with a 20 ms pause every 100 records, so traffic continues while the broker
  // is down.
  std::thread producer([&] {
    for (int i = 0; i < 3000; ++i) {
      Add(Record(i % 2 ? "350000000000004" : "350000000000005", i));
      sent = i + 1;
      if (i % 100 == 99) std::this_thread::sleep_for(20ms);
    }
  });
  // The broker is stopped only after 600 records have been sent, so part of the traffic is already
  // stored.
  ASSERT_TRUE(WaitFor([&] { return sent >= 600; }));
  // What the health check shows follows the broker.
  EXPECT_TRUE(WaitFor([&] { return publisher_->Connected(); }, 5s));
  broker_->Stop();
  ASSERT_TRUE(WaitFor([&] { return Logged("Stream disconnected"); }, 5s));
  EXPECT_FALSE(publisher_->Connected());
  // The broker stays down for 300 ms, so records pile up in the queue meanwhile.
  std::this_thread::sleep_for(300ms);
  broker_->Start();
  // All 3000 are queued before the backlog is awaited; the 30 s limit leaves room to publish it
  // after reconnecting.
  producer.join();
  ASSERT_TRUE(WaitFor([&] { return Logged("Stream reconnected"); }));
  ASSERT_TRUE(WaitFor([&] { return publisher_->Pending() == 0; }, 30s)) << publisher_->Pending();
  EXPECT_TRUE(WaitFor([&] { return publisher_->Connected(); }, 2s));

  std::multiset<std::int32_t> expected;
  for (int i = 0; i < 3000; ++i) expected.insert(i);
  const auto stored = StoredValues();
  // Records resent over the broken connection must not be stored twice.
  EXPECT_EQ(stored, expected) << "nothing lost, nothing twice: " << Difference(stored, expected);
}

TEST_F(StreamPublisherTest, PastItsLimitTheQueueDropsTheOldestAndSaysSo) {
  // Stopped first, so the publisher starts without a broker and must connect in the background.
  broker_->Stop();
  StartPublisher({.queueLimit = 10});
  ASSERT_TRUE(WaitFor([&] { return Logged("not reachable, connecting in the background"); }, 5s));
  // 25 records against a limit of 10 means the oldest 15 (values 0 to 14) are dropped.
  for (int i = 0; i < 25; ++i) Add(Record("350000000000006", i));
  // One line per wake-up of the publisher: the drops may come in more than one.
  ASSERT_TRUE(WaitFor([&] { return metrics_.streamDropped.Value() == 15; }, 5s)) << metrics_.streamDropped.Value();
  EXPECT_TRUE(Logged("Stream queue limit reached, oldest records dropped: "));

  broker_->Start();
  ASSERT_TRUE(WaitFor([&] { return publisher_->Acknowledged() == 10; }))
      << publisher_->Acknowledged() << " acknowledged, " << publisher_->Pending() << " pending; log:" << LogText();
  std::multiset<std::int32_t> newest;
  for (int i = 15; i < 25; ++i) newest.insert(i);
  // Only the newest ten, 15 to 24, reach the stream.
  EXPECT_EQ(StoredValues(), newest);
}

TEST_F(StreamPublisherTest, StopPublishesWhatIsQueuedFirst) {
  StartPublisher();
  // Plain Add bypasses the bounded path, so nothing wakes the publisher; the test expects Stop to
  // return 0 and all 500 records to be stored.
  for (int i = 0; i < 500; ++i) queue_.Add(Record("350000000000007", i));
  // No wake-up: the stop itself must see the queue out.
  EXPECT_EQ(publisher_->Stop(10s), 0u);
  EXPECT_EQ(StoredValues().size(), 500u);
}

}  // namespace
}  // namespace telvaro
