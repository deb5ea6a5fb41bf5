// The consumers' thread and their wake-up: what a stop request and a ring do to the
// waits, whenever they come.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "base/Wakeup.h"
#include "base/Worker.h"

namespace telvaro {
namespace {

using namespace std::chrono_literals;

/// How long a test waits for something that should happen at once before it fails.
constexpr auto Patience = 10s;

TEST(Worker, RunsTheBodyUnderItsNameUntilAskedToStop) {
  Worker worker;
  EXPECT_FALSE(worker.Started());
  std::promise<std::string> name;
  std::atomic<int> bodies{0};
  worker.Start("tv-a-long-thread-name", [&](std::stop_token stop) {
    ++bodies;
    char shown[16] = {};
    pthread_getname_np(pthread_self(), shown, sizeof shown);
    name.set_value(shown);
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  worker.Start("second", [&](std::stop_token) { ++bodies; });  // one runs already: nothing
  EXPECT_TRUE(worker.Started());
  EXPECT_EQ(name.get_future().get(), "tv-a-long-threa") << "cut to the kernel's 15 bytes";
  worker.Stop();
  EXPECT_FALSE(worker.Started());
  EXPECT_EQ(bodies, 1);

  // Joined, it starts again.
  worker.Start("again", [&](std::stop_token) { ++bodies; });
  worker.Join();
  EXPECT_EQ(bodies, 2);
}

TEST(Wakeup, ARingBeforeTheWaitIsKeptForIt) {
  Wakeup wakeup;
  std::stop_source stop;
  wakeup.Ring();
  wakeup.Ring();  // rings before a wait count as one
  EXPECT_TRUE(wakeup.Wait(stop.get_token(), Wakeup::Clock::now()));
  EXPECT_FALSE(wakeup.Wait(stop.get_token(), Wakeup::Clock::now())) << "the ring was taken";
}

TEST(Wakeup, RingOrStopEndsAWaitOfAnHour) {
  struct Case {
    const char* name;
    bool stop;  ///< end it with a stop request instead of a ring
  };
  for (const Case c : {Case{"ring", false}, Case{"stop", true}}) {
    Wakeup wakeup;
    std::stop_source stop;
    std::atomic<bool> waiting{false};
    auto waited = std::async(std::launch::async, [&] {
      waiting = true;
      return wakeup.Wait(stop.get_token(), Wakeup::Clock::now() + 1h);
    });
    while (!waiting) std::this_thread::yield();
    if (c.stop) stop.request_stop();
    else wakeup.Ring();
    ASSERT_EQ(waited.wait_for(Patience), std::future_status::ready) << c.name;
    EXPECT_EQ(waited.get(), !c.stop) << c.name;
  }
}

TEST(Wakeup, PaceEndsOnAStopRequestButNotOnARing) {
  Wakeup wakeup(1h);
  std::stop_source stop;
  wakeup.Ring();
  ASSERT_TRUE(wakeup.Wait(stop.get_token(), Wakeup::Clock::now()));  // woke now: an hour's pace ahead
  auto paced = std::async(std::launch::async, [&] { wakeup.Pace(stop.get_token()); });
  wakeup.Ring();
  EXPECT_EQ(paced.wait_for(50ms), std::future_status::timeout) << "a ring does not cut the pace short";
  stop.request_stop();
  EXPECT_EQ(paced.wait_for(Patience), std::future_status::ready);
  EXPECT_TRUE(wakeup.Wait(stop.get_token(), Wakeup::Clock::now())) << "the ring is kept for the next wait";
}

}  // namespace
}  // namespace telvaro
