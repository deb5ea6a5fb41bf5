// The bound on a terminal's queue and idempotent queueing, in both task stores.

#include <array>
#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/tasks/TaskDbFixture.h"

namespace telvaro {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::TaskDb;

constexpr std::string_view Imei = "352093081234567";

void AddCommand(TaskStore& dm, std::string_view id, std::string_view bytes) { dm.AddTask(id, -1, -1, -1, bytes); }
void AddAck(TaskStore& dm, std::string_view id, std::int32_t pos) { dm.AddTask(id, pos, -1, -1, "ack"); }
void AddBlock(TaskStore& dm, std::string_view id, std::int32_t num) {
  dm.AddTask(id, num * 1024, num, 1024, "block" + std::to_string(num));
}
void AddUpload(TaskStore& dm, std::string_view id, int blocks) {
  dm.AddTogether([&] {
    for (int n = 0; n < blocks; ++n) AddBlock(dm, id, n);
  });
}

/// The bound a refusal names, or -1 when `add` was not refused.
template <class Add>
int RefusedAt(Add&& add) {
  try {
    add();
  } catch (const TaskLimitReached& e) {
    EXPECT_EQ(e.Id(), Imei);
    return e.Bound();
  }
  return -1;
}

// Commands and uploads count, an upload once whatever its blocks; acknowledgements of
// received blocks and the further blocks of an upload are never refused.
TEST_P(TaskDb, TerminalsQueueIsBounded) {
  Reopen({.maxPerTerminal = 3});
  dm_.Hold(Imei);
  AddCommand(dm_, Imei, "c1");
  AddUpload(dm_, Imei, 5);
  AddAck(dm_, Imei, 100);
  EXPECT_EQ(dm_.AddCommand(Imei, "c2", std::nullopt), 8);
  ASSERT_EQ(dm_.CountCommandsFor(Imei), 8);

  EXPECT_EQ(RefusedAt([&] { AddCommand(dm_, Imei, "c3"); }), 3);
  EXPECT_EQ(RefusedAt([&] { dm_.AddCommand(Imei, "c3", 60s); }), 3);
  EXPECT_EQ(RefusedAt([&] { AddUpload(dm_, Imei, 2); }), 3);
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 8) << "nothing of a refused task is stored";
  EXPECT_EQ(RefusedAt([&] { AddAck(dm_, Imei, 200); }), -1);
  EXPECT_EQ(RefusedAt([&] { AddBlock(dm_, Imei, 5); }), -1);
  EXPECT_EQ(RefusedAt([&] { AddCommand(dm_, "other", "c"); }), -1);

  // A written command makes room for one more.
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "c1");
  dm_.DelTask(Imei);
  EXPECT_EQ(RefusedAt([&] { AddCommand(dm_, Imei, "c3"); }), -1);
  EXPECT_EQ(RefusedAt([&] { AddCommand(dm_, Imei, "c4"); }), 3);
  // So does an upload whose first block the terminal has taken.
  dm_.DelOldTaskBlocksOffset(Imei, 1024);
  EXPECT_EQ(RefusedAt([&] { AddCommand(dm_, Imei, "c4"); }), -1);

  // Without a bound, nothing is refused.
  Reopen({});
  for (int i = 0; i < 5; ++i) AddCommand(dm_, Imei, "more");
}

// A command past its lifetime is no longer queued, swept or not.
TEST_P(TaskDb, ExpiredCommandsLeaveRoom) {
  SystemTime now = std::chrono::system_clock::now();
  Reopen({.commandTtl = 60s, .now = [&now] { return now; }, .maxPerTerminal = 2});
  AddCommand(dm_, Imei, "a");
  dm_.AddCommand(Imei, "b", 3600s);
  EXPECT_EQ(RefusedAt([&] { AddCommand(dm_, Imei, "c"); }), 2);
  now += 61s;
  EXPECT_EQ(RefusedAt([&] { AddCommand(dm_, Imei, "c"); }), -1);
  EXPECT_EQ(RefusedAt([&] { AddCommand(dm_, Imei, "d"); }), 2);
}

TEST_P(TaskDb, CommandQueuedOnceUnderItsKey) {
  SystemTime now = std::chrono::system_clock::now();
  const TaskOptions options{.now = [&now] { return now; }};
  Reopen(options);
  dm_.Hold(Imei);
  const KeyedCommand first = dm_.AddCommandOnce("key-1", Imei, "cmd", std::nullopt);
  EXPECT_FALSE(first.repeated);
  const KeyedCommand retry = dm_.AddCommandOnce("key-1", Imei, "cmd", std::nullopt);
  EXPECT_TRUE(retry.repeated);
  EXPECT_EQ(retry.n, first.n);
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 1);

  // Keys are compared as bytes.
  for (const std::string& key : {std::string("KEY-1"), std::string("key-1 "), std::string("key-1\0", 6)})
    EXPECT_FALSE(dm_.AddCommandOnce(key, Imei, "cmd", std::nullopt).repeated) << key;
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 4);

  // Written and deleted, the command still answers for its key, across a restart.
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "cmd");
  dm_.DelTask(Imei);
  Reopen(options);
  dm_.Hold(Imei);
  EXPECT_EQ(dm_.AddCommandOnce("key-1", Imei, "cmd", std::nullopt).n, first.n);
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 3);

  // The key of another command is no retry of this one.
  EXPECT_THROW(dm_.AddCommandOnce("key-1", Imei, "other bytes", std::nullopt), IdempotencyKeyReused);
  EXPECT_THROW(dm_.AddCommandOnce("key-1", "another terminal", "cmd", std::nullopt), IdempotencyKeyReused);
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 3);
  EXPECT_EQ(dm_.CountCommandsFor("another terminal"), 0);

  // After its lifetime the key is new again; the sweep removes the expired ones.
  now += IdempotencyKeyLifetime - 1s;
  EXPECT_TRUE(dm_.AddCommandOnce("key-1", Imei, "cmd", std::nullopt).repeated);
  now += 2s;
  const KeyedCommand later = dm_.AddCommandOnce("key-1", "another terminal", "new", std::nullopt);
  EXPECT_FALSE(later.repeated);
  EXPECT_GT(later.n, first.n);
  EXPECT_EQ(dm_.RemoveExpired(), 0);
  Table t(*this);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM TaskKeys"), 1) << "only the key used again is left";
}

TEST_P(TaskDb, KeyedCommandKeepsItsLifetimeAndBound) {
  SystemTime now = std::chrono::system_clock::now();
  Reopen({.commandTtl = 60s, .now = [&now] { return now; }, .maxPerTerminal = 1});
  dm_.Hold(Imei);
  EXPECT_EQ(dm_.AddCommandOnce("k1", Imei, "a", std::nullopt).n, 1);
  // A refused command keeps no key: its retry, once there is room, is queued.
  EXPECT_EQ(RefusedAt([&] { dm_.AddCommandOnce("k2", Imei, "b", 3600s); }), 1);
  EXPECT_EQ(RefusedAt([&] { dm_.AddCommandOnce("k1", Imei, "a", std::nullopt); }), -1) << "a retry queues nothing";
  now += 61s;  // the first command's lifetime ends
  const KeyedCommand b = dm_.AddCommandOnce("k2", Imei, "b", 3600s);
  EXPECT_FALSE(b.repeated);
  now += 1800s;
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "b");
}

TEST_P(TaskDb, KeysMustBeOfAUsableSize) {
  EXPECT_THROW(dm_.AddCommandOnce("", Imei, "x", std::nullopt), std::invalid_argument);
  EXPECT_THROW(dm_.AddCommandOnce(std::string(MaxIdempotencyKeyBytes + 1, 'k'), Imei, "x", std::nullopt),
               std::invalid_argument);
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 0);
  const std::string longest(MaxIdempotencyKeyBytes, '\xFF');
  EXPECT_FALSE(dm_.AddCommandOnce(longest, Imei, "x", std::nullopt).repeated);
  EXPECT_TRUE(dm_.AddCommandOnce(longest, Imei, "x", std::nullopt).repeated);
}

// Clients that retry at once, through two instances where the database is shared:
// every key queues one command, and every answer for a key names it.
TEST_P(TaskDb, RacingCallsWithOneKeyQueueOnce) {
  constexpr int Keys = 40, Callers = 4;
  std::vector<std::unique_ptr<TaskDatabase>> others;
  if (Postgres()) others.push_back(OpenAnother());
  std::array<std::array<std::int64_t, Keys>, Callers> answers{};
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < Callers; ++c) {
    TaskDatabase& store = others.empty() || c % 2 == 0 ? dm_ : *others.front();
    callers.emplace_back([&, c] {
      for (int k = 0; k < Keys; ++k) {
        try {
          answers[c][k] = store.AddCommandOnce("race-" + std::to_string(k), Imei, "cmd", std::nullopt).n;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures, 0);
  for (int k = 0; k < Keys; ++k)
    for (int c = 1; c < Callers; ++c) EXPECT_EQ(answers[c][k], answers[0][k]) << "key " << k;
  Table t(*this);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM TASKS"), Keys);
}

}  // namespace
}  // namespace telvaro
