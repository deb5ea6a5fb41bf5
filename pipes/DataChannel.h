#pragma once
// The data channel: a thread that hands every queued terminal record to every client of
// the data pipe, and the data pipe's connect, disconnect and error handlers.

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

#include "queues/RecordQueue.h"
#include "pipes/PipeServer.h"
#include "base/OperatorLog.h"
#include "base/ServerMetrics.h"
#include "base/Worker.h"

namespace telvaro {

class DataChannel {
 public:
  /// Longest wait for records while none come; a stop request ends it at once.
  static constexpr auto IdleWait = std::chrono::milliseconds(500);
  /// Most records handed to the clients in one batch.
  static constexpr std::size_t MaxBatchRecords = 256;

  /// Takes records from `queue` (the data-channel queue); lines go to the log set by SetReport.
  /// Counts what it sends in `metrics` when given.
  explicit DataChannel(RecordQueue& queue, ServerMetrics* metrics = nullptr) noexcept
      : queue_(queue), metrics_(metrics) {}
  /// Stops the thread.
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  /// The log for the thread's lines; set before Start.
  void SetReport(OperatorLog* log) noexcept { report_.SetReport(log); }
  /// The data pipe to write to; records are dropped while none is set. Clear it before
  /// the pipe server is destroyed.
  void SetPipe(PipeServer* pipe) noexcept { pipe_.store(pipe); }

  /// Starts the thread; it logs that it started.
  void Start();
  /// Tells the thread to stop and waits for it; records still queued stay queued.
  void Stop() { worker_.Stop(); }

 private:
  void Execute(std::stop_token stop);
  /// Records per batch for `pipe`: up to MaxBatchRecords, fewer for a small queue bound.
  static std::size_t BatchRecords(const PipeServer& pipe) noexcept;
  /// Writes `records`, as one batch of their images, to every client of `pipe`.
  void SendToPipeClients(PipeServer& pipe, const std::vector<TerminalRecord>& records);

  RecordQueue& queue_;
  ServerMetrics* metrics_;
  LogReporter report_;  ///< set before Start, then read by the thread
  std::atomic<PipeServer*> pipe_{nullptr};  ///< any thread
  Worker worker_;  ///< last: stopped before the members it uses go
};

/// Attaches PSPipeConnect, PSPipeDisconnect and PSPipeError to the data pipe `PS`: the
/// clients panel and the log lines. `isClosing` tells when the server is closing; the
/// connect and disconnect handlers then do nothing.
void AttachDataPipeHandlers(PipeServer& PS, OperatorLog& log, std::function<bool()> isClosing);

}  // namespace telvaro
