/*
 * Reads the record stream through an ordered synchronous JetStream subscription on
 * `<subject>.rec.>`, connecting lazily from each Next call. Subscribed opens the connection once,
 * returns false until the connection is up, then subscribes, and keeps the reason of the last
 * failure in problem_. Next turns each message into a StreamRecord of subject, bytes and
 * data-frame flag. Record rebuilds a TerminalRecord only from a payload of exactly its size.
 * StreamPipeFeeder's thread follows from now on, logs only changes of problem or following state,
 * and queues each record it can rebuild.
 */
#include "stream/StreamFollower.h"

#include <cstring>
#include <thread>
#include <utility>

#include <nats/nats.h>

#include "stream/NatsSupport.h"

namespace telvaro {

std::optional<TerminalRecord> StreamRecord::Record() const {
  TerminalRecord m;
  // A payload of any other size yields nothing rather than a partly filled record.
  if (data.size() != sizeof m.Rec) return std::nullopt;
  std::memcpy(&m.Rec, data.data(), sizeof m.Rec);
  m.dataFrame = dataFrame;
  return m;
}

struct StreamFollower::Nats {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* subscription = nullptr;

  ClosedLatch closed;

  ~Nats() {
    natsSubscription_Destroy(subscription);
    CloseConnection(connection, closed);
    jsCtx_Destroy(js);
    natsOptions_Destroy(options);
  }
};

StreamFollower::StreamFollower(StreamOptions options, bool fromStart)
    : options_(std::move(options)), fromStart_(fromStart), nats_(std::make_unique<Nats>()) {}

StreamFollower::~StreamFollower() = default;

bool StreamFollower::Following() const noexcept { return nats_->subscription != nullptr; }

bool StreamFollower::Subscribed() {
  Nats& n = *nats_;
  if (n.subscription) return true;
  if (!n.connection) {
    natsStatus s = OpenConnection(&n.connection, &n.options, options_.url, {.closed = &n.closed});
    // Not yet connected means the client goes on connecting in the background, so it counts as
    // success; the status check below decides whether to subscribe now.
    if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;
    if (s == NATS_OK) s = natsConnection_JetStream(&n.js, n.connection, nullptr);
    if (s != NATS_OK) {
      problem_ = "could not connect to " + options_.url + ": " + StatusText(s);
      return false;
    }
  }
  // The connection exists but is not up: no subscription yet, and the next Next tries again.
  if (natsConnection_Status(n.connection) != NATS_CONN_STATUS_CONNECTED) {
    problem_ = "waiting for " + options_.url;
    return false;
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  // With no name the library looks the stream up by the filter subject.
  so.Stream = options_.name.empty() ? nullptr : options_.name.c_str();
  so.Ordered = true;
  so.Config.DeliverPolicy = fromStart_ ? js_DeliverAll : js_DeliverNew;
  const std::string filter = options_.subject + ".rec.>";
  jsErrCode err = static_cast<jsErrCode>(0);
  const natsStatus s = js_SubscribeSync(&n.subscription, n.js, filter.c_str(), nullptr, &so, &err);
  if (s != NATS_OK) {
    // Kept null so Following stays false and the next call subscribes again.
    n.subscription = nullptr;
    problem_ = "could not follow stream " + options_.name + ": " + StatusText(s);
    return false;
  }
  problem_.clear();
  return true;
}

std::optional<StreamRecord> StreamFollower::Next(std::chrono::milliseconds timeout) {
  if (!Subscribed()) {
    // Capped at 200 ms, so with a 500 ms timeout the subscription is retried after 200 ms instead
    // of 500.
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(200)));
    return std::nullopt;
  }
  natsMsg* m = nullptr;
  // A timeout and a failure both give nothing; the caller cannot tell them apart.
  if (natsSubscription_NextMsg(&m, nats_->subscription, timeout.count()) != NATS_OK || !m) return std::nullopt;
  StreamRecord r;
  r.subject = natsMsg_GetSubject(m);
  const auto* p = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(m));
  r.data.assign(p, p + natsMsg_GetDataLength(m));
  const char* frame = nullptr;
  // Marked as a data frame only when the header is present and is exactly "D".
  r.dataFrame = natsMsgHeader_Get(m, FrameHeader, &frame) == NATS_OK && frame && std::strcmp(frame, "D") == 0;
  natsMsg_Destroy(m);
  return r;
}

StreamPipeFeeder::StreamPipeFeeder(StreamOptions options, RecordQueue& toSend, OperatorLog& log)
    : options_(std::move(options)), toSend_(toSend) {
  report_.SetReport(&log);
}

StreamPipeFeeder::~StreamPipeFeeder() { Stop(); }

void StreamPipeFeeder::Start() {
  worker_.Start("tv-streamtopipe", [this](std::stop_token stop) { Execute(std::move(stop)); });
}

void StreamPipeFeeder::Execute(std::stop_token stop) {
  report_.OutputReport("Thread for stream to pipe started, subject " + options_.subject + ".rec.>");
  StreamFollower follower(options_, false);
  std::string problem;
  bool following = false;
  while (!stop.stop_requested()) {
    const auto r = follower.Next(std::chrono::milliseconds(500));
    // Logged only when the text changes, so a repeated failure is reported once, and a cleared
    // problem is not logged at all.
    if (follower.Problem() != problem) {
      problem = follower.Problem();
      if (!problem.empty()) report_.OutputReport("Stream for pipe: " + problem);
    }
    if (follower.Following() != following) {
      following = follower.Following();
      if (following) report_.OutputReport("Following stream " + options_.name);
    }
    if (!r) continue;
    // Records whose payload has the wrong size are skipped without a report.
    if (auto m = r->Record()) toSend_.Add(*m);
  }
}

}  // namespace telvaro
