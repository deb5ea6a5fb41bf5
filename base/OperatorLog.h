#pragma once
// The operator log and status: lines that any thread appends directly, the label and
// the five status panels. Front ends (window, console), the log file and the service
// manager's status observe it; producers never wait for them, nor for each other: a
// line takes a number, and its slot in a ring of numbered slots has a lock of its own.
// A record's line may come as a source whose text is made only where it is shown.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/WriterFirstRwLock.h"

namespace telvaro {

/// What a line is about: the observers (console, log file) may leave record lines out.
enum class LineKind : std::uint8_t {
  Event,   ///< start-up, connections, commands, errors: always written
  Record,  ///< the line of a terminal record
};

/// A line whose text is made when something shows it, on the thread that shows it.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual std::string Text() const = 0;
};

class OperatorLog {
 public:
  static constexpr std::size_t MaxLines = 1000;  ///< more than this empties the log on the next append
  static constexpr int PanelCount = 5;
  static constexpr const char* InitialLabel = "Port XXXX for Krestel is ready to use.";

  /// Told of every change on the thread that made it, in one order for every observer:
  /// the calls of one thread come in its order. Must be quick and thread-safe, and must
  /// not call back into the log.
  struct Observer {
    virtual ~Observer() = default;
    virtual void LineAppended(std::string_view line) = 0;
    virtual void LabelChanged(std::string_view text) = 0;
    virtual void PanelChanged(int panel, std::string_view text) = 0;
    /// False for an observer of the label and panels alone: it is not told of lines.
    virtual bool ObservesLines() const noexcept { return true; }
  };

  OperatorLog();
  OperatorLog(const OperatorLog&) = delete;
  OperatorLog& operator=(const OperatorLog&) = delete;

  /// Appends one line (thread-safe). A log already holding more than 1000 lines is
  /// emptied first, so the 1001st line is still appended and the next one empties it.
  /// Observers are told of a record line only while SetRecordLinesObserved is on.
  void Append(std::string line, LineKind kind = LineKind::Event);
  /// Appends a record line whose text `source` makes: at once when an observer is told
  /// of it, else only when the line is read.
  void Append(std::shared_ptr<const LineSource> source);
  /// Whether observers are told of record lines ([Server] LogRecords); on at first.
  void SetRecordLinesObserved(bool on) noexcept { recordLinesObserved_.store(on, std::memory_order_relaxed); }
  /// True when an observer would be told of a record line now, so its text is needed at once.
  bool RecordLinesObserved() const noexcept {
    return recordLinesObserved_.load(std::memory_order_relaxed) &&
           lineObserverCount_.load(std::memory_order_relaxed) > 0;
  }

  void SetLabel(std::string text);
  void SetPanel(int panel, std::string text);

  /// The lines, oldest first; a line whose append has not finished yet is left out.
  std::vector<std::string> Lines() const;
  std::size_t LineCount() const;
  std::string Label() const;
  std::string Panel(int panel) const;
  /// Grows with every change; lets a window redraw only when something changed.
  std::uint64_t Version() const;

  /// Copies the lines from `first` on into `out`, making the text of those that come
  /// as sources; returns the total count.
  std::size_t CopyLines(std::size_t first, std::size_t maxCount, std::vector<std::string>& out) const;

  /// Adds `observer`, which is told of every change from now on until it is removed.
  void AddObserver(Observer* observer);
  /// Removes `observer`; returns once no call to it is running.
  void RemoveObserver(Observer* observer);

 private:
  /// One line of the ring: the line numbered `number`, as text or as its source.
  struct Slot {
    mutable std::mutex mutex;
    std::uint64_t number = 0;
    std::string text;
    std::shared_ptr<const LineSource> source;
  };
  /// Slots in the ring: room for the 1001 lines the log holds at most.
  static constexpr std::size_t RingSize = 1024;
  static_assert(RingSize > MaxLines);

  /// Stores line `number` in its slot, unless a later line has taken the slot already.
  void Store(std::uint64_t number, std::string text, std::shared_ptr<const LineSource> source);
  /// The number of the first line the log holds while `next` is the next to be taken.
  static std::uint64_t FirstHeld(std::uint64_t next) noexcept;
  void TellLine(std::string_view line) const;

  std::unique_ptr<std::array<Slot, RingSize>> ring_;
  /// The number the next line takes; line 0 is the empty line the log starts with.
  std::atomic<std::uint64_t> next_{1};

  mutable std::mutex statusMutex_;  ///< guards label_ and panels_
  std::string label_;
  std::array<std::string, PanelCount> panels_;
  std::atomic<std::uint64_t> statusVersion_{0};

  /// Taken shared to tell the observers, alone to change the lists; a change waits for
  /// the calls running, not for the lines that keep coming.
  mutable WriterFirstRwLock observersMutex_;
  std::vector<Observer*> observers_;
  std::vector<Observer*> lineObservers_;  ///< those of observers_ told of lines
  std::atomic<std::size_t> lineObserverCount_{0};
  /// Taken to tell a line while several observers are told of lines, so that they all
  /// hear the lines of several threads in one order (the console and the log file).
  mutable std::mutex tellMutex_;
  std::atomic<bool> recordLinesObserved_{true};
};

/// The log target of a worker thread; lines are dropped while none is set.
class LogReporter {
 public:
  void SetReport(OperatorLog* log) noexcept { report_ = log; }
  void OutputReport(std::string line) const {
    if (report_) report_->Append(std::move(line));
  }

 private:
  OperatorLog* report_ = nullptr;
};

}  // namespace telvaro
