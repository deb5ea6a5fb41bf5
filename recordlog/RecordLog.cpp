/*
 * Runs the record log's writer thread and connects its parts: producers Append into the intake,
 * and Run takes what waits there with the cursor moves gathered by the hub, commits them through
 * the writer in groups, stores terminal blocks when due and prunes a step at a time. A failing
 * commit keeps its records, doubles the retry pause up to LongestRetry and holds back block
 * flushes and pruning until a commit succeeds. Commit, block and pruning failures each log one
 * line per streak. Stop sets a flag Run checks each pass; Run then drains until nothing waits or
 * stopRetryLimit passes.
 */
#include "recordlog/RecordLog.h"

#include <pthread.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "records/DateTime.h"

namespace telvaro {
namespace {

UnixMs NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t FileBytes(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  // A missing file, such as an absent WAL, counts as 0 bytes.
  return ec ? 0 : n;
}

}  // namespace

// Members are built in declaration order: the lock is held before the writer opens the file,
// LiveTerminals exists before the writer fills it, and the pruner gets the finished writer. A
// pruneBatch of 0 is raised to 1.
RecordLog::RecordLog(RecordLogOptions options, LogLine log)
    : options_(std::move(options)),
      log_(std::move(log)),
      lock_(options_.path + "-lock"),
      live_(std::make_shared<LiveTerminals>()),
      writer_(options_.path, live_),
      pruner_(writer_, live_,
              {options_.keepDays, options_.maxSizeBytes, std::max<std::size_t>(options_.pruneBatch, 1)}),
      hub_(std::make_shared<LogHub>()),
      intake_(options_.stallBytes, options_.resumeBytes),
      utcOffset_(CurrentUtcOffsetSeconds()) {
  // The hub starts from the last stored seq and the stored cursors; every later cursor change
  // wakes the writer thread.
  hub_->Load(writer_.LastSeq(), writer_.LoadCursors());
  hub_->SetOnChange([this] { intake_.Wake(); });
  intake_.SetHook([this](bool stalled) { OnStall(stalled); });
  // Primes the UTC offset and the size metric and puts nextTick_ a second ahead.
  Tick(Clock::now());
  nextBlockFlush_ = Clock::now() + options_.blockFlushInterval;
}

RecordLog::~RecordLog() {
  Stop();
  // Cursors may outlive the log; their moves then reach nobody.
  hub_->SetOnChange(nullptr);
}

void RecordLog::SetStallHook(StallHook hook) { stallHook_ = std::move(hook); }

void RecordLog::OnStall(bool stalled) {
  if (stalled) {
    const auto now = Clock::now();
    // The first stall always gets a line, later ones only once StallReport has passed since the
    // last line: stalls at 0, 20, 40 and 70 seconds give lines at 0 and 70, the second counting
    // the two left out.
    stallReported_ = !stallReportedAt_ || now - *stallReportedAt_ >= StallReport;
    if (!stallReported_) {
      ++stallsUnreported_;
    } else {
      if (log_) {
        std::string line =
            fmt::format("Record log stalled: {} MB of records wait to be written", intake_.HeldBytes() >> 20);
        if (stallsUnreported_ > 0) line += fmt::format(" ({} more stalls since the last report)", stallsUnreported_);
        log_(std::move(line));
      }
      stallReportedAt_ = now;
      stallsUnreported_ = 0;
    }
  } else if (stallReported_ && log_) {
    log_("Record log resumed: the records waiting in memory are written");
  }
  if (stallHook_) stallHook_(stalled);
}

void RecordLog::Start() {
  // A running writer thread is not started a second time.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
  // So that top and perf tell the writer from the connections' threads.
  pthread_setname_np(thread_.native_handle(), "tv-recordlog");
}

void RecordLog::Stop() {
  stop_.store(true);
  // The wake ends a wait or sleep in Run so that it sees the flag; a second call, as from the
  // destructor, finds the thread already joined.
  intake_.Wake(true);
  if (thread_.joinable()) thread_.join();
}

void RecordLog::Append(const TerminalRecord& m) {
  // Read relaxed; Tick refreshes it once a second on the writer thread.
  intake_.Add(m, utcOffset_.load(std::memory_order_relaxed));
  metrics_.appended.Add();
}

bool RecordLog::Flush(Clock::time_point deadline) {
  // Count and generation are taken before the wake, so the wait is for what was appended and moved
  // before the call.
  const std::uint64_t count = intake_.Added();
  const std::uint64_t generation = hub_->Generation();
  intake_.Wake(true);
  return hub_->WaitStored(count, generation, deadline);
}

std::string RecordLog::RecordId(std::uint64_t seq) const { return fmt::format("{}-{}", LogId(), seq); }

LogCursor RecordLog::OpenCursor(const std::string& name, CursorStart start) {
  LogCursor cursor(options_.path, hub_, name, log_);
  // Oldest maps to position 0, End to the last committed seq.
  hub_->OpenCursor(name, start == CursorStart::Oldest ? 0 : hub_->LastCommitted());
  return cursor;
}

void RecordLog::Tick(Clock::time_point now) {
  // At most once a second; the size is the main file plus its WAL.
  if (now < nextTick_) return;
  nextTick_ = now + std::chrono::seconds(1);
  utcOffset_.store(CurrentUtcOffsetSeconds(), std::memory_order_relaxed);
  metrics_.sizeBytes.Set(static_cast<std::int64_t>(FileBytes(options_.path) + FileBytes(options_.path + "-wal")));
}

void RecordLog::Run() {
  LogBatch pending;
  std::vector<LogHub::CursorChange> changes;
  Clock::time_point nextCommit = Clock::now();
  std::optional<Clock::time_point> stopBy;
  for (;;) {
    const bool stopping = stop_.load();
    // The drain's deadline is fixed at the first pass that sees the flag.
    if (stopping && !stopBy) stopBy = Clock::now() + options_.stopRetryLimit;
    if (!stopping) {
      // Waits only with nothing pending, up to the earliest of the next prune, tick and block
      // flush; nextPrune_ starts at the clock's epoch, so pruning is due on the first pass.
      if (pending.Empty()) intake_.WaitForWork(std::min({nextPrune_, nextTick_, nextBlockFlush_}));
      // Groups at most commitInterval apart, and the retry pause after a failure; a
      // stop or a flush cuts it short.
      if (Clock::now() < nextCommit) intake_.Sleep(nextCommit);
    }
    const auto now = Clock::now();
    Tick(now);
    intake_.TakeAll(pending);
    std::uint64_t generation = 0;
    auto taken = hub_->TakeChanges(generation);
    // New moves are appended to any a failed commit left, so they wait together for the retry.
    changes.insert(changes.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    if (!pending.Empty() || !changes.empty()) {
      const bool ok = CommitPending(pending, changes, generation);
      // The next commit comes commitInterval after a success, retryDelay_ after a failure.
      nextCommit = now + (ok ? options_.commitInterval : retryDelay_);
    }
    metrics_.heldBytes.Set(static_cast<std::int64_t>(intake_.HeldBytes()));
    // No block flush while commits fail; at a stop with nothing pending the flush is forced.
    if (!failing_) FlushBlocks(now, stopping && pending.Empty());
    if (stopping) {
      if (pending.Empty() && changes.empty()) break;
      if (now >= *stopBy) {
        if (log_)
          log_(fmt::format("Record log: {} records could not be written before the shutdown", pending.Size()));
        break;
      }
      // Pruning is skipped while stopping, and the pause between drain attempts never passes
      // stopBy.
      std::this_thread::sleep_for(std::min<Clock::duration>(retryDelay_, *stopBy - now));
      continue;
    }
    if (!failing_ && now >= nextPrune_) Prune(now);
  }
}

bool RecordLog::CommitPending(LogBatch& pending, std::vector<LogHub::CursorChange>& changes,
                              std::uint64_t generation) {
  std::size_t done = 0;
  bool ok = true;
  while (done < pending.Size() || !changes.empty()) {
    // Groups hold at most MaxGroupRecords: 25000 pending give 10000, 10000 and 5000. With no
    // records but cursor moves, n is 0 and the moves commit alone.
    const std::size_t n = std::min(MaxGroupRecords, pending.Size() - done);
    const std::span<const LogEntry> group = pending.Entries().subspan(done, n);
    const auto start = Clock::now();
    try {
      // The cursor moves go with the first group only and are cleared after it.
      writer_.Commit(pending, group, changes);
    } catch (const std::exception& e) {
      metrics_.writeFailures.Add();
      if (!failing_ && log_)
        log_(fmt::format("Record log cannot write {}: {}; {} records wait, retrying", options_.path, e.what(),
                         pending.Size() - done));
      // Pauses run 100, 200, 400 ms and so on, capped at 5000; only a streak's first failure is
      // logged, since failing_ is still false then.
      retryDelay_ = failing_ ? std::min(retryDelay_ * 2, LongestRetry) : FirstRetry;
      failing_ = true;
      ok = false;
      break;
    }
    if (failing_) {
      failing_ = false;
      if (log_) log_(fmt::format("Record log writes {} again", options_.path));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    metrics_.commitSeconds.Observe(seconds);
    if (commitHistogram_) commitHistogram_->Observe(seconds);
    metrics_.committed.Add(n);
    std::size_t bytes = 0;
    for (const LogEntry& e : group) bytes += e.Bytes();
    // Keeps HeldBytes counting only the records that still wait.
    intake_.Release(bytes);
    hub_->Committed(writer_.LastSeq(), n);
    hub_->ChangesStored(generation);
    changes.clear();
    done += n;
  }
  // After a failure the committed groups are dropped from the front and the rest waits for the
  // retry.
  if (done == pending.Size()) pending.Clear();
  else pending.DropFront(done);
  return ok;
}

void RecordLog::FlushBlocks(Clock::time_point now, bool stopping) {
  // Due at a stop, once the interval has passed, or when blockFlushRecords records wait.
  if (!stopping && now < nextBlockFlush_ && live_->PendingCount() < options_.blockFlushRecords) return;
  try {
    writer_.FlushBlocks();
    if (blockFailing_ && log_) log_("Record log stores its terminals' blocks again");
    blockFailing_ = false;
    nextBlockFlush_ = now + options_.blockFlushInterval;
  } catch (const std::exception& e) {
    // The blocks stay in memory, and the records are safe: only a restart would have
    // to gather more of them again.
    if (!blockFailing_ && log_) log_(fmt::format("Record log cannot store its terminals' blocks: {}", e.what()));
    blockFailing_ = true;
    // After a failure the next try comes LongestRetry later.
    nextBlockFlush_ = now + std::chrono::duration_cast<Clock::duration>(LongestRetry);
  }
}

void RecordLog::Prune(Clock::time_point now) {
  try {
    // The pruner gets the wall-clock time in ms and the hub's delivered position.
    const LogPruner::Step step = pruner_.Run(NowUnixMs(), hub_->Delivered());
    metrics_.pruned.Add(step.removed);
    metrics_.prunedUndelivered.Add(step.undelivered);
    // One line when forced pruning ends, and one a minute while it lasts.
    if (forcedUnreported_ == 0 && step.undelivered > 0) forcedReportedAt_ = now;
    forcedUnreported_ += step.undelivered;
    // Example: steps forcing out 5 and then 7 undelivered records within a minute, followed by a
    // step with none, give one line counting 12.
    if (forcedUnreported_ > 0 && (step.undelivered == 0 || now - forcedReportedAt_ >= ForcedPruneReport)) {
      if (log_)
        log_(fmt::format("Record log over its size limit: removed {} records that forwarders had not delivered",
                         forcedUnreported_));
      forcedUnreported_ = 0;
      forcedReportedAt_ = now;
    }
    // A step that left more to remove makes pruning due again on the next pass.
    nextPrune_ = step.more ? now : now + options_.pruneInterval;
    pruneFailing_ = false;
  } catch (const std::exception& e) {
    if (!pruneFailing_ && log_) log_(fmt::format("Record log cannot prune {}: {}", options_.path, e.what()));
    pruneFailing_ = true;
    // A failed step is retried LongestRetry later, with one line per streak.
    nextPrune_ = now + std::chrono::duration_cast<Clock::duration>(LongestRetry);
  }
}

}  // namespace telvaro
