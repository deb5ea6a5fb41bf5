// The operator log under several threads, and its record lines made only where shown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/OperatorLog.h"

namespace telvaro {
namespace {

using namespace std::chrono_literals;

/// A record line that counts how often its text was made.
class CountedLine final : public LineSource {
 public:
  CountedLine(std::string text, std::atomic<int>& made) : text_(std::move(text)), made_(made) {}
  std::string Text() const override {
    ++made_;
    return text_;
  }

 private:
  std::string text_;
  std::atomic<int>& made_;
};

struct Recorder : OperatorLog::Observer {
  std::mutex mutex;
  std::vector<std::string> lines;
  void LineAppended(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  void LabelChanged(std::string_view) override {}
  void PanelChanged(int, std::string_view) override {}
};

TEST(OperatorLogRecords, RecordLinesAreMadeOnlyWhereShownAndObserversMayLeaveThemOut) {
  struct Case {
    const char* name;
    bool observer;
    bool observed;           ///< SetRecordLinesObserved
    int madeAtAppend;        ///< texts made by the appends
    bool observerGetsRecord;
  };
  const Case cases[] = {
      {"no observer: kept, not made", false, true, 0, false},
      {"observer writes record lines: made once", true, true, 1, true},
      {"record lines left out: kept, not made", true, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorLog log;
    Recorder recorder;
    if (c.observer) log.AddObserver(&recorder);
    log.SetRecordLinesObserved(c.observed);
    std::atomic<int> made{0};
    EXPECT_EQ(log.RecordLinesObserved(), c.observer && c.observed);
    log.Append("Thread ended with 127.0.0.1");
    log.Append(std::make_shared<const CountedLine>("ID=1 Пинг", made));
    log.Append("ID=2 as text", LineKind::Record);
    EXPECT_EQ(made, c.madeAtAppend);
    if (c.observer) {
      std::vector<std::string> want{"Thread ended with 127.0.0.1"};
      if (c.observerGetsRecord) want.insert(want.end(), {"ID=1 Пинг", "ID=2 as text"});
      EXPECT_EQ(recorder.lines, want) << "event lines always reach the observers";
      log.RemoveObserver(&recorder);
    }
    // The window's view holds every line, whatever the observers were told.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"", "Thread ended with 127.0.0.1", "ID=1 Пинг", "ID=2 as text"}));
    EXPECT_EQ(made, 1) << "made once: at the append that told an observer, else by the read";
    std::vector<std::string> visible;
    EXPECT_EQ(log.CopyLines(3, 1, visible), 4u);
    EXPECT_EQ(visible, std::vector<std::string>{"ID=2 as text"});
    EXPECT_EQ(made, 1) << "a read makes only the lines it shows";
  }
}

// More lines than the ring holds, from several threads at once: the log holds exactly
// the lines since it was last emptied, each thread's in its order.
TEST(OperatorLogThreads, ManyThreadsPastTheRingKeepTheWindowAndEachThreadsOrder) {
  constexpr int Threads = 4, PerThread = 2000;
  OperatorLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < PerThread; ++i) log.Append(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  const auto lines = log.Lines();
  ASSERT_EQ(log.LineCount(), Threads * PerThread % 1001 + 1u);
  EXPECT_EQ(lines.size(), log.LineCount());
  // The lines held are a run of numbers: each thread's lines among them follow one
  // another without a gap, and the newest line of all is some thread's last.
  std::vector<int> last(Threads, -1);
  for (const auto& line : lines) {
    const int t = line[0] - '0';
    const int i = std::stoi(line.substr(2));
    int& before = last[static_cast<std::size_t>(t)];
    if (before >= 0) {
      EXPECT_EQ(i, before + 1) << line;
    }
    before = i;
  }
  EXPECT_EQ(std::stoi(lines.back().substr(2)), PerThread - 1);
}

// The console and the log file show the lines of several threads in one order, while a
// label-only observer is told of no line.
TEST(OperatorLogThreads, ObserversHearTheLinesOfSeveralThreadsInOneOrder) {
  struct LabelOnly : Recorder {
    bool ObservesLines() const noexcept override { return false; }
  };
  OperatorLog log;
  Recorder console, file;
  LabelOnly status;
  log.AddObserver(&console);
  log.AddObserver(&status);
  log.AddObserver(&file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 2000; ++i) log.Append(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(console.lines.size(), 8000u);
  EXPECT_TRUE(console.lines == file.lines) << "the same interleaving in both";
  EXPECT_TRUE(status.lines.empty());
  log.RemoveObserver(&console);
  log.RemoveObserver(&status);
  log.RemoveObserver(&file);
}

// Removing an observer while other threads log: once RemoveObserver returns, no call to
// it is running and none comes, so it may be destroyed.
TEST(OperatorLogThreads, RemovedObserverIsNeverCalledAgain) {
  struct Slow : OperatorLog::Observer {
    std::atomic<int> inside{0}, calls{0};
    void LineAppended(std::string_view) override {
      ++inside;
      ++calls;
      std::this_thread::sleep_for(100us);
      --inside;
    }
    void LabelChanged(std::string_view) override {}
    void PanelChanged(int, std::string_view) override {}
  };
  OperatorLog log;
  Slow slow;
  log.AddObserver(&slow);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      while (!stop) log.Append("line");
    });
  while (slow.calls < 100) std::this_thread::yield();
  log.RemoveObserver(&slow);
  EXPECT_EQ(slow.inside, 0);
  const int calls = slow.calls;
  std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(slow.calls, calls);
}

}  // namespace
}  // namespace telvaro
