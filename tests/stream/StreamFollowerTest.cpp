/*
 * Tests two ways of reading the record stream that another instance publishes to a NATS broker: a
 * StreamPipeFeeder that copies records published after it starts into another queue, and the
 * telvaroctl tail command reading the stream from its start. Each test runs its own broker and a
 * StreamPublisher fed through a RecordQueue. Records are put on that queue, and the test polls
 * until the publisher has them acknowledged before the reading side starts, so what was in the
 * stream before is known. The tests are skipped when nats-server is not installed.
 */
#include "stream/StreamFollower.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/NatsBroker.h"
#include "tests/support/TempDir.h"

namespace telvaro {
namespace {

using namespace std::chrono_literals;

// Records differ only in ID and EventValue; the nonzero IOS[254] means a byte comparison of Rec
// also checks bytes far into the record.
TerminalRecord Record(std::string_view id, std::int32_t n) {
  TerminalRecord m;
  m.Rec.ID.assign(id);
  m.Rec.Event = 150;
  m.Rec.EventValue = n;
  m.Rec.IOS[254] = 0x1122334455667788ull;
  return m;
}

// Polls `done` every 10 ms. Once `limit` has passed it returns false without checking again, and
// true as soon as `done` holds.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

/// One instance publishing its records; the tests read them as another would.
class StreamFollowerTest : public ::testing::Test {
 protected:
  // The broker is made first because its URL must be in the options before the publisher is built.
  void SetUp() override {
    if (test::NatsBroker::Program().empty()) GTEST_SKIP() << "nats-server is not installed";
    broker_.emplace();
    options_.url = broker_->Url();
    publisher_.emplace(options_, published_, log_);
    publisher_->Start();
  }
  // The publisher exists only when SetUp got past the skip, so a skipped test has nothing to stop.
  void TearDown() override {
    if (publisher_) publisher_->Stop(0ms);
  }
  void Publish(const TerminalRecord& r) {
    published_.AddBounded(r, options_.queueLimit);
  }

  std::optional<test::NatsBroker> broker_;
  StreamOptions options_;
  RecordQueue published_;
  OperatorLog log_;
  std::optional<StreamPublisher> publisher_;
};

TEST_F(StreamFollowerTest, TheDataPipeOfAnotherInstanceGetsTheRecordsPublishedFromNowOn) {
  Publish(Record("350000000000001", 1));
  // This record is acknowledged, and so in the stream, before the follower starts; that is what
  // lets the test show it is not replayed.
  ASSERT_TRUE(WaitFor([&] { return publisher_->Acknowledged() == 1; }));

  RecordQueue toSend;  // the other instance's data-channel queue
  OperatorLog otherLog;
  StreamPipeFeeder feeder(options_, toSend, otherLog);
  feeder.Start();
  // The log line shows the follower is attached, so records published after this point must reach
  // it.
  ASSERT_TRUE(WaitFor([&] {
    const auto lines = otherLog.Lines();
    return std::find(lines.begin(), lines.end(), "Following stream TELVARO") != lines.end();
  }));
  // The empty ID checks that a record without a terminal ID also comes through.
  const std::vector<TerminalRecord> later{Record("350000000000002", 2), Record("", 3)};
  for (const auto& r : later) Publish(r);
  ASSERT_TRUE(WaitFor([&] { return toSend.Size() == later.size(); })) << toSend.Size();
  // Once the expected count is reached, the wait leaves time for a replay of the earlier record to
  // arrive, so the size check below would catch it.
  std::this_thread::sleep_for(200ms);
  std::vector<TerminalRecord> got;
  toSend.TakeAll(got);
  ASSERT_EQ(got.size(), later.size()) << "the record from before the start is not replayed";
  // memcmp over the whole Rec demands the bytes arrive unchanged.
  for (std::size_t i = 0; i < later.size(); ++i)
    EXPECT_EQ(std::memcmp(&got[i].Rec, &later[i].Rec, sizeof got[i].Rec), 0) << i;
}

TEST_F(StreamFollowerTest, TelvaroctlTailsTheStreamFromItsStart) {
  TerminalRecord data = Record("350000000000003", 4);
  // Only the first record is from a data frame; both must be printed, so tail does not filter on
  // it.
  data.dataFrame = true;
  Publish(data);
  Publish(Record("350000000000004", 5));
  ASSERT_TRUE(WaitFor([&] { return publisher_->Acknowledged() == 2; }));

  test::TempDir home;
  // A fresh home directory, stderr discarded, and --count 2 so the command ends after the two
  // records.
  const std::string cmd = std::string(TELVAROCTL) + " --home " + home.path() + " tail --stream " + broker_->Url() +
                          " --from-start --json --count 2 2>/dev/null";
  // On another thread, so the test can check the command finished within 20 s.
  auto run = std::async(std::launch::async, [cmd] {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::pair<int, std::string>{-1, out};
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = ::pclose(p);
    // -1 stands for popen failing or the command not exiting normally.
    return std::pair<int, std::string>{WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
  });
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  const auto [status, out] = run.get();
  EXPECT_EQ(status, 0) << out;
  const auto first = out.find("\"350000000000003\"");
  const auto second = out.find("\"350000000000004\"");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
  // With --json each record is one line, so exactly two newlines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

}  // namespace
}  // namespace telvaro
