#pragma once
// The operator log without a window: every line on standard output as it is
// appended, status changes as lines of their own, a message box on standard error.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/OperatorLog.h"
#include "base/Wakeup.h"
#include "base/Worker.h"

namespace telvaro {

/// Writes the log to `out` while it exists: each appended line, then "== label: TEXT"
/// and "== panel N: TEXT" on each change, one line each. Each thread's lines come out in
/// the order it logged them. A writer thread of its own writes and flushes whatever has
/// queued with one write at a time; it is woken when lines come to an empty queue, and
/// under load at most once per WriteInterval, so a thread that logs neither wakes it
/// for every line nor waits for the console unless PendingLimit bytes are already
/// waiting. Create and destroy it on the main loop.
class ConsoleFrontEnd : private OperatorLog::Observer {
 public:
  /// Bytes waiting for the console beyond which a thread that logs waits for the writer.
  static constexpr std::size_t PendingLimit = 4 << 20;
  /// The writer's pace under load: nobody reading the console, a person or the journal,
  /// can tell 5 ms, and the writes stay at a few hundred a second whatever the load.
  static constexpr std::chrono::milliseconds WriteInterval{5};

  explicit ConsoleFrontEnd(OperatorLog& log, std::FILE* out = stdout, std::FILE* err = stderr);
  /// Stops observing and writes what is still queued.
  ~ConsoleFrontEnd() override;
  ConsoleFrontEnd(const ConsoleFrontEnd&) = delete;
  ConsoleFrontEnd& operator=(const ConsoleFrontEnd&) = delete;

  /// The message box: "Error: TEXT" on the error stream, after every line queued before
  /// it. Nobody can close it, so the caller then ends the process with exit status 1.
  void ShowMessage(std::string_view text);

 private:
  void LineAppended(std::string_view line) override;
  void LabelChanged(std::string_view text) override;
  void PanelChanged(int panel, std::string_view text) override;
  /// Queues PREFIX TEXT and a newline for the writer.
  void Queue(std::string_view prefix, std::string_view text);
  /// Returns once everything queued before the call has been written.
  void Drain();
  /// The writer: writes what is queued until asked to stop with nothing queued.
  void Run(std::stop_token stop);

  OperatorLog& log_;
  std::FILE* out_;
  std::FILE* err_;

  std::mutex mutex_;
  std::condition_variable written_;  ///< waiting loggers: a batch went out
  std::string pending_;              ///< lines not yet taken by the writer
  std::uint64_t queued_ = 0;         ///< batches begun: grows when pending_ gets its first byte
  std::uint64_t done_ = 0;           ///< batches written
  Wakeup wakeup_{WriteInterval};     ///< rung when pending_ gets its first byte

  Worker writer_;  ///< last: stopped before the members it uses go
};

}  // namespace telvaro
