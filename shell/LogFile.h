#pragma once
// A lasting copy of the operator log: every line, after its local date and time, appended
// to a file by a thread of its own, so that no thread that logs ever waits for the disk.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/OperatorLog.h"
#include "base/Wakeup.h"
#include "base/Worker.h"

namespace telvaro {

/// Appends each line of `log` to a file while it exists. Lines wait in a bounded queue;
/// the writer thread is woken when a line comes to the empty queue, takes what waits as
/// one batch, at most once per FlushInterval, and writes each batch with one system
/// call. When the queue is full
/// a line is dropped and counted; the count is written to the file after the lines that
/// were queued before it. `Reopen` (for SIGHUP, after logrotate moved the file) makes
/// the writer open the path anew before its next batch.
class LogFile : private OperatorLog::Observer {
 public:
  static constexpr std::size_t DefaultQueueLimit = 65536;  ///< lines
  /// The writer's pace under load: a file needs no line sooner, and the writes stay at
  /// five a second whatever the load (at 95,000 lines a second the queue holds 19,000).
  static constexpr auto FlushInterval = std::chrono::milliseconds(200);

  /// Opens `path` for appending, creating it, and writes `earlier` (lines logged before
  /// the file was known) first; then observes `log`. Throws std::system_error when the
  /// file cannot be opened.
  LogFile(OperatorLog& log, std::string path, const std::vector<std::string>& earlier = {},
          std::size_t queueLimit = DefaultQueueLimit);
  /// Stops observing, writes what is queued and closes the file.
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  /// Asks the writer to close the file and open the path anew; returns at once.
  void Reopen();

  const std::string& Path() const noexcept { return path_; }

 private:
  struct Entry {
    std::chrono::system_clock::time_point time;
    std::string text;
  };

  void LineAppended(std::string_view line) override;
  void LabelChanged(std::string_view) override {}
  void PanelChanged(int, std::string_view) override {}
  void Queue(std::string_view line);
  /// The writer: writes what is queued until asked to stop with nothing queued.
  void Run(std::stop_token stop);
  /// Writes all of `data`; false when the file refused it.
  bool WriteAll(std::string_view data);
  void OpenAnew();

  OperatorLog& log_;
  const std::string path_;
  const std::size_t queueLimit_;
  int fd_ = -1;  ///< used by the writer thread only, once it runs

  std::mutex mutex_;
  std::vector<Entry> queue_;
  std::uint64_t dropped_ = 0;
  bool reopen_ = false;
  Wakeup wakeup_{FlushInterval};  ///< rung when the queue gets its first line, and for Reopen

  Worker writer_;  ///< last: stopped before the members it uses go
};

}  // namespace telvaro
