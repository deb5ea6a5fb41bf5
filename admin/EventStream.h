#pragma once
// Server-sent events pushed to the endpoint's viewers (text/event-stream). Publishers,
// such as the terminal I/O threads and the operator log, hand an event over and go on:
// each viewer has a queue of its own with a bound in bytes, and a viewer that falls
// behind (its queue full) gets one last event saying so and is cut. At most
// `maxViewers` viewers are served at once.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace telvaro {

struct EventStreamOptions {
  std::size_t maxViewers = 32;             ///< viewers served at once
  std::size_t viewerQueueBytes = 1 << 20;  ///< events waiting for one viewer, bytes
};

/// One viewer's queue; its connection empties it.
class EventViewer {
 public:
  /// What Take returns: the events in order, and whether the stream ends after them
  /// (the viewer fell behind: the last event says so).
  struct Batch {
    std::vector<std::shared_ptr<const std::string>> events;
    bool last = false;
  };

  /// Takes every event waiting.
  Batch Take();
  /// `wake` is called, under the stream's lock and on a publisher's thread, each time
  /// an event arrives in an empty queue; it must only hand over (post), never block.
  void OnReady(std::function<void()> wake);
  /// No more wake calls once this returns; events are no longer queued.
  void Disarm();

  struct Shared;
  EventViewer(std::shared_ptr<Shared> shared, std::function<bool(std::string_view)> filter)
      : shared_(std::move(shared)), filter_(std::move(filter)) {}

 private:
  friend class EventStream;
  /// Queues `event`, or cuts the viewer when it would pass the bound. Under the lock.
  void Push(const std::shared_ptr<const std::string>& event);

  std::shared_ptr<Shared> shared_;
  std::function<bool(std::string_view)> filter_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t bytes_ = 0;
  bool cut_ = false;
  bool disarmed_ = false;
  std::function<void()> wake_;
};

class EventStream {
 public:
  explicit EventStream(EventStreamOptions options = {});

  /// A new viewer of the events whose topic `filter` takes (every event when empty; it
  /// runs under the stream's lock on publishers' threads, so it must be quick);
  /// null when `maxViewers` are served already. The viewer counts until it is dropped.
  std::shared_ptr<EventViewer> Subscribe(std::function<bool(std::string_view topic)> filter = {});
  /// Queues an event of type `type` (no line breaks) with `data` (its lines become data
  /// lines) for every viewer whose filter takes `topic`. Never waits for a viewer.
  void Publish(std::string_view type, std::string_view data, std::string_view topic = {});

  std::size_t MaxViewers() const noexcept { return maxViewers_; }
  /// Viewers served now.
  std::size_t ViewerCount() const;
  /// Bytes of events waiting for all viewers together.
  std::size_t QueuedBytes() const;

  /// An event as it is written on the wire.
  static std::string Format(std::string_view type, std::string_view data);

 private:
  std::size_t maxViewers_;
  std::shared_ptr<EventViewer::Shared> shared_;
};

}  // namespace telvaro
