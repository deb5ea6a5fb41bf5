/*
 * Runs the writer thread that moves queued terminal records into the central database. Execute
 * loops until a stop is requested. On each pass it reports queue drops, checks or reopens the
 * connection, drains the queue through Drain, then waits on the queue. Drain converts each batch
 * and hands it to WriteBatch, which tries one transaction and falls back to one WriteToDB call per
 * record when the database rejects it. If the connection breaks, the unwritten records go back to
 * the queue and the writer is marked down. down_, reconnectLogged_, nextReconnect_ and the batch
 * buffers are used only on the writer thread.
 */
#include "dbwriter/DatabaseWriter.h"

#include <utility>

namespace telvaro {
namespace {

/// Observes the time of one transaction, however it ends.
class TransactionTimer {
 public:
  // With null metrics, histogram_ stays null, the clock is never read and the destructor observes
  // nothing.
  explicit TransactionTimer(ServerMetrics* metrics) noexcept
      : histogram_(metrics ? &metrics->dbWriteSeconds : nullptr),
        start_(histogram_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
  // Runs on a normal exit and during exception unwinding, so the time of a failed transaction is
  // observed too.
  ~TransactionTimer() {
    if (histogram_)
      histogram_->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  TransactionTimer(const TransactionTimer&) = delete;
  TransactionTimer& operator=(const TransactionTimer&) = delete;

 private:
  Histogram* histogram_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

DatabaseWriter::DatabaseWriter(CentralDatabase& db, RecordQueue& mobiles, const ServerSettings& settings)
    : db_(db), mobiles_(mobiles), settings_(settings) {}

DatabaseWriter::~DatabaseWriter() { Stop(); }

void DatabaseWriter::Start() {
  running_ = true;
  // running_ is set before the thread exists, so Running is true as soon as Start returns.
  worker_.Start("tv-dbwriter", [this](std::stop_token stop) { Execute(std::move(stop)); });
}

void DatabaseWriter::WaitFor() { worker_.Join(); }

void DatabaseWriter::Stop() {
  Terminate();
  // Terminate must come first: without a stop request the join would wait forever.
  WaitFor();
}

void DatabaseWriter::Execute(std::stop_token stop) {
  try {
    report_.OutputReport("Thread for DB started, waitng for data");
    while (!stop.stop_requested()) {
      ReportDrops();
      // Records are looked for on every wake-up, time-outs included, so that what
      // waited through an outage is written as soon as the connection is back.
      const bool haveWork = mobiles_.Size() > 0;
      // haveWork lets EnsureConnected log "DB disconnected" only when records are actually
      // waiting.
      const bool connected = EnsureConnected(haveWork, stop);
      if (metrics_) metrics_->dbConnected.Set(connected ? 1 : 0);
      // The deadline is taken before the drain, so after a long drain the wait that follows ends
      // at most IdleWait after this point.
      const auto deadline = RecordQueue::Clock::now() + IdleWait;
      // Drain runs only when connected and records exist. Its true result means the queue was seen
      // empty, so waiting for the next record is right. False (a stop or a broken connection)
      // takes the plain wake-up wait.
      if (connected && (!haveWork || Drain(stop))) {
        // The queue was seen empty: the next record wakes the writer.
        mobiles_.Pace(stop);
        mobiles_.WaitForRecords(stop, deadline);
      } else {
        // Records wait for the database: a pause, or the first record to the empty queue.
        mobiles_.WaitForWakeUp(stop, deadline);
      }
    }
  } catch (const std::exception& e) {
    // Any exception ends the thread; it is logged and the end steps below still run.
    report_.OutputReport(std::string("Error in DB thread: ") + e.what());
  } catch (...) {
    report_.OutputReport("Error in DB thread");
  }
  report_.OutputReport("Thread for DB ended");
  // Cleared before onTerminate_, so the handler already sees Running return false.
  running_ = false;
  if (onTerminate_) onTerminate_();
}

// The gauge is zeroed on every call, but the log line and panel change only once per outage.
// nextReconnect_ = now lets the first reopen be tried at once.
void DatabaseWriter::SetDown() {
  if (metrics_) metrics_->dbConnected.Set(0);
  if (down_) return;
  down_ = true;
  reconnectLogged_ = false;
  nextReconnect_ = std::chrono::steady_clock::now();
  report_.OutputReport("DB disconnected");
  if (log_) log_->SetPanel(0, "No database");
}

void DatabaseWriter::SetUp() {
  down_ = false;
  report_.OutputReport("DB reconnected");
  if (log_) log_->SetPanel(0, "DB:" + db_.DatabaseName());
}

// Reopen is attempted at most once per ReconnectSec. With ReconnectSec 10, a failure at t=0 makes
// every wake-up before t=10 s return false without trying.
bool DatabaseWriter::EnsureConnected(bool haveWork, std::stop_token stop) {
  if (db_.Connected()) {
    if (down_) SetUp();
    return true;
  }
  if (haveWork) SetDown();
  // Until start-up has given the connection string there is nothing to reopen.
  if (!db_.Configured()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextReconnect_) return false;
  // The next slot is set before the attempt, so a slow or failed login still waits the full
  // period.
  nextReconnect_ = now + std::chrono::seconds(settings_.ReconnectSec);
  try {
    db_.Reopen(stop);
  } catch (const std::exception& e) {
    // A reopen cut short by a stop is not reported as a failure.
    if (stop.stop_requested()) return false;
    // Only the first failure of an outage is logged; SetDown clears the flag.
    if (!reconnectLogged_) report_.OutputReport(std::string("Could not reconnect to DB: ") + e.what());
    reconnectLogged_ = true;
    return false;
  }
  // SetUp runs even if no outage was logged, so every successful reopen writes "DB reconnected".
  SetUp();
  return true;
}

void DatabaseWriter::ReportDrops() {
  // A zero count logs and counts nothing.
  if (const std::size_t n = mobiles_.TakeDropped()) {
    report_.OutputReport("DB queue limit reached, oldest records dropped: " + std::to_string(n));
    if (metrics_) metrics_->dbRecordsDropped.Add(n);
  }
}

// Each round takes up to MaxTransaction records. Records without a positive GNSS UTC are not
// converted but still count as done. origin_[j] gives the batch_ index of converted_[j].
bool DatabaseWriter::Drain(std::stop_token stop) {
  while (!stop.stop_requested()) {
    mobiles_.Take(batch_, MaxTransaction);
    if (batch_.empty()) return true;
    converted_.clear();
    origin_.clear();
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      if (!(batch_[i].Rec.GNSS.UTC > 0)) continue;  // no fix: not stored
      converted_.push_back(MobileFromRecord(batch_[i], settings_));
      origin_.push_back(i);
    }
    const std::size_t done = WriteBatch(converted_);
    if (done < converted_.size()) {
      // The connection broke: what is not written goes back ahead of newer records.
      if (onStored_ && origin_[done] > 0) onStored_(origin_[done]);
      std::vector<TerminalRecord> rest(batch_.begin() + static_cast<std::ptrdiff_t>(origin_[done]), batch_.end());
      mobiles_.Requeue(rest);
      SetDown();
      return false;
    }
    // The whole batch counts as done, including the records skipped for lacking a fix.
    if (onStored_) onStored_(batch_.size());
  }
  // Reached only on a stop request.
  return false;
}

// The count returned is of leading records done. A rejected record counts as done because
// WriteToDB returns true after logging it. An empty span returns 0, which Drain reads as all of
// nothing written.
std::size_t DatabaseWriter::WriteBatch(std::span<const TelemetryRecord> mobiles) {
  if (mobiles.empty()) return 0;
  try {
    {
      // The inner block ends the timer before the counter update, so only the database call is
      // timed.
      TransactionTimer timer(metrics_);
      db_.WriteTransaction(mobiles);
    }
    if (metrics_) metrics_->dbRecordsWritten.Add(mobiles.size());
    return mobiles.size();
  } catch (const DatabaseError& e) {
    // Nothing of the transaction was stored.
    if (e.ConnectionLost() || !db_.Connected()) return 0;
  }
  // Something was rejected: one transaction per record finds exactly which.
  for (std::size_t k = 0; k < mobiles.size(); ++k) {
    // The k records before this one are written; Drain requeues from k on.
    if (!WriteToDB(mobiles[k])) return k;
  }
  return mobiles.size();
}

// The connection is checked after AddObject because a break there is seen through Connected here,
// not through a caught exception.
bool DatabaseWriter::WriteToDB(const TelemetryRecord& mobile) {
  if (!db_.Connected()) return false;
  if (mobile.FNotForMainTable) {
    {
      TransactionTimer timer(metrics_);
      db_.AddObject(mobile);
    }
    if (!db_.Connected()) return false;
    if (metrics_) metrics_->dbRecordsWritten.Add();
    return true;
  }
  try {
    {
      TransactionTimer timer(metrics_);
      db_.AddMobile(mobile);
    }
    if (metrics_) metrics_->dbRecordsWritten.Add();
  } catch (const DatabaseError& e) {
    if (e.ConnectionLost() || !db_.Connected()) return false;
    // A rejected record is logged and counted as dropped, and true is returned so the caller moves
    // past it.
    report_.OutputReport(std::string("Error  writing  to DB  ") + e.what());
    if (metrics_) metrics_->dbRecordsDropped.Add();
  }
  return true;
}

}  // namespace telvaro
