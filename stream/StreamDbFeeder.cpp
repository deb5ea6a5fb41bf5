/*
 * Moves records from a JetStream durable pull consumer into the writer's RecordQueue,
 * acknowledging a message only once the writer reports its record stored. A worker thread loops in
 * Execute. Ready opens the connection, makes sure the stream exists and subscribes. Fetch pulls up
 * to the room left below HighWater, queueing each data record and appending its message to
 * `handed` in the same order. Stored acknowledges that many messages from the front of `handed`.
 * The mutex keeps queue additions, acknowledgements and clearing in step. The connection callbacks
 * only flip `down_` and log.
 */
#include "stream/StreamDbFeeder.h"

#include <cstring>
#include <thread>
#include <utility>

#include <nats/nats.h>

#include "stream/NatsSupport.h"

namespace telvaro {

struct StreamDbFeeder::Nats {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* subscription = nullptr;
  ClosedLatch closed;
  std::mutex mutex;
  /// The messages of the records in the writer's queue, in the queue's order.
  std::deque<natsMsg*> handed;

  ~Nats() { Close(); }

  /// Closes the connection; the records handed over and not acknowledged are left to
  /// the stream, which delivers them again.
  void Close() {
    {
      std::lock_guard lock(mutex);
      for (natsMsg* m : handed) natsMsg_Destroy(m);
      handed.clear();
    }
    // Each handle is set to null as it is destroyed, so a later Close, as from the destructor
    // after Stop, is not handed a freed pointer.
    natsSubscription_Destroy(std::exchange(subscription, nullptr));
    CloseConnection(connection, closed);
    jsCtx_Destroy(std::exchange(js, nullptr));
    natsOptions_Destroy(std::exchange(options, nullptr));
  }

  // A reconnecting connection counts as not connected, so Execute waits instead of fetching.
  bool Connected() const { return connection && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED; }
};

StreamDbFeeder::StreamDbFeeder(StreamOptions options, std::string durable, RecordQueue& queue, OperatorLog& log,
                               ServerMetrics* metrics, std::chrono::milliseconds ackWait)
    : options_(std::move(options)),
      durable_(std::move(durable)),
      queue_(queue),
      metrics_(metrics),
      ackWait_(ackWait),
      nats_(std::make_unique<Nats>()) {
  report_.SetReport(&log);
}

StreamDbFeeder::~StreamDbFeeder() { Stop(); }

void StreamDbFeeder::Start() {
  if (worker_.Started()) return;
  // Reset so that losses after a restart are logged again.
  stopping_ = false;
  worker_.Start("tv-streamtodb", [this](std::stop_token stop) { Execute(std::move(stop)); });
}

void StreamDbFeeder::Stop() {
  // Set before the worker stops, so a loss reported during shutdown stays silent.
  stopping_ = true;
  worker_.Stop();
  {
    std::lock_guard lock(nats_->mutex);
    // The queue is emptied under the lock that Fetch and Stored take, and Close then drops
    // `handed`, so both end empty together and the stream redelivers those records.
    queue_.Clear();
  }
  nats_->Close();
}

void StreamDbFeeder::Stored(std::size_t n) {
  std::lock_guard lock(nats_->mutex);
  // When n exceeds what is handed, the loop stops at the empty deque.
  for (; n > 0 && !nats_->handed.empty(); --n) {
    natsMsg* m = nats_->handed.front();
    nats_->handed.pop_front();
    // A lost acknowledgement only means the record comes again, and is stored again as the same row.
    natsMsg_Ack(m, nullptr);
    natsMsg_Destroy(m);
    acknowledged_.fetch_add(1, std::memory_order_relaxed);
  }
}

void StreamDbFeeder::Execute(std::stop_token stop) {
  report_.OutputReport("Thread for stream to DB started, consumer " + durable_);
  while (!stop.stop_requested()) {
    // When the queue reaches HighWater, fetching pauses until the writer drains it.
    if (!Ready() || queue_.Size() >= HighWater) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    Fetch();
  }
}

bool StreamDbFeeder::Ready() {
  if (!nats_->connection) {
    Nats& n = *nats_;
    natsStatus s = OpenConnection(
        &n.connection, &n.options, options_.url,
        {.lost = [](natsConnection*, void* self) { static_cast<StreamDbFeeder*>(self)->Lost(); },
         .returned = [](natsConnection*, void* self) { static_cast<StreamDbFeeder*>(self)->Returned(); },
         .closure = this,
         .closed = &n.closed});
    // Counted as opened: until it connects, Connected returns false below and Ready keeps
    // returning false.
    if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;
    if (s == NATS_OK) s = natsConnection_JetStream(&n.js, n.connection, nullptr);
    if (s != NATS_OK) {
      report_.OutputReport("Could not open stream " + options_.url + ": " + StatusText(s));
      n.Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return false;
    }
  }
  if (!nats_->Connected()) return false;
  // Once made, the subscription is kept across reconnects.
  if (nats_->subscription) return true;
  if (!EnsureStream(nats_->js, options_, report_)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return false;
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = options_.name.c_str();
  // AckWait is in nanoseconds: 30 s becomes 30,000,000,000.
  so.Config.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(ackWait_).count();
  // Caps the messages the server leaves delivered but unacknowledged at four times HighWater.
  so.Config.MaxAckPending = 4 * static_cast<int64_t>(HighWater);
  jsErrCode err = static_cast<jsErrCode>(0);
  const std::string filter = options_.subject + ".rec.>";
  const natsStatus s =
      js_PullSubscribe(&nats_->subscription, nats_->js, filter.c_str(), durable_.c_str(), nullptr, &so, &err);
  if (s != NATS_OK) {
    nats_->subscription = nullptr;
    // Logged once until a subscribe succeeds, so the retries every 500 ms do not repeat it.
    if (!loggedSubscribeError_)
      report_.OutputReport("Could not read stream " + options_.name + " as " + durable_ + ": " + StatusText(s));
    loggedSubscribeError_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return false;
  }
  loggedSubscribeError_ = false;
  report_.OutputReport("Reading stream " + options_.name + " for DB as " + durable_);
  return true;
}

bool StreamDbFeeder::Fetch() {
  natsMsgList list{};
  // If HighWater were 1000 and 700 records were queued, this asks for 300; min stops the unsigned
  // subtraction from wrapping if the queue grew past HighWater since the check in Execute.
  const int want = static_cast<int>(HighWater - std::min(HighWater, queue_.Size()));
  // Waits at most 500 ms; on a timeout or failure nothing is handed, and Execute simply tries
  // again.
  if (natsSubscription_Fetch(&list, nats_->subscription, want, 500, nullptr) != NATS_OK) return false;
  bool handed = false, wake = false;
  std::uint64_t lag = 0;
  {
    std::lock_guard lock(nats_->mutex);
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* m = list.Msgs[i];
      // Taking the message out of the list keeps natsMsgList_Destroy below from destroying it.
      list.Msgs[i] = nullptr;
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
        // The lag reported is the pending count of the last message that has metadata.
        lag = meta->NumPending;
        jsMsgMetaData_Destroy(meta);
      }
      const char* frame = nullptr;
      const bool forDb = natsMsgHeader_Get(m, FrameHeader, &frame) == NATS_OK && frame && std::strcmp(frame, "D") == 0;
      TerminalRecord record;
      // A message that is not a data frame, or whose size cannot be a record, is acknowledged and
      // dropped, so the stream stops redelivering it.
      if (!forDb || natsMsg_GetDataLength(m) != static_cast<int>(sizeof record.Rec)) {
        if (forDb)
          report_.OutputReport("Stream record of " + std::to_string(natsMsg_GetDataLength(m)) +
                               " bytes skipped, subject " + natsMsg_GetSubject(m));
        natsMsg_Ack(m, nullptr);
        natsMsg_Destroy(m);
        acknowledged_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::memcpy(&record.Rec, natsMsg_GetData(m), sizeof record.Rec);
      record.dataFrame = true;
      // Record and message enter together, so the writer's count of done records
      // always refers to the front of `handed`.
      if (queue_.Add(record, RecordQueue::Wake::Later)) wake = true;
      nats_->handed.push_back(m);
      handed = true;
    }
  }
  natsMsgList_Destroy(&list);
  // One wake-up for the whole fetch, when it found the writer's queue empty.
  if (wake) queue_.WakeConsumer();
  // The lag stays 0 when no fetched message carried metadata.
  if (metrics_) metrics_->streamConsumerLag.Set(static_cast<std::int64_t>(lag));
  return handed;
}

void StreamDbFeeder::Lost() {
  // exchange makes only the first loss log; nothing is logged while stopping.
  if (stopping_ || down_.exchange(true)) return;
  report_.OutputReport("Stream for DB disconnected");
}

void StreamDbFeeder::Returned() {
  // Only a connection marked down logs its return, so a loss during shutdown is never followed by
  // a reconnect message.
  if (!down_.exchange(false)) return;
  report_.OutputReport("Stream for DB reconnected");
}

}  // namespace telvaro
