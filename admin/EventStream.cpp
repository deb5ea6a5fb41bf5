/*
 * Fans each published event out to the viewers' own queues. The stream and its viewers share one
 * Shared block, which holds the options, the single mutex and weak pointers to the viewers, so
 * neither has to outlive the other. Publish formats an event once and pushes that same string to
 * each viewer whose filter takes the topic. Push wakes a viewer's connection only when its queue
 * turns non-empty, and the connection drains the queue with Take.
 */
#include "admin/EventStream.h"

#include <algorithm>

#include <fmt/format.h>

namespace telvaro {

/// The lock and the viewers, shared with every viewer so that either may go first.
struct EventViewer::Shared {
  EventStreamOptions options;
  mutable std::mutex mutex;
  std::vector<std::weak_ptr<EventViewer>> viewers;

  /// Live viewers; drops the ones gone. Under the lock.
  std::size_t Prune() {
    // Viewers are held weakly, so a dropped viewer stops counting toward maxViewers at the next
    // prune.
    std::erase_if(viewers, [](const std::weak_ptr<EventViewer>& v) { return v.expired(); });
    return viewers.size();
  }
};

EventViewer::Batch EventViewer::Take() {
  Batch b;
  std::lock_guard lock(shared_->mutex);
  b.events.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  bytes_ = 0;
  // Once a viewer is cut, Push queues nothing more, so a batch with last set is the final one.
  b.last = cut_;
  return b;
}

void EventViewer::OnReady(std::function<void()> wake) {
  std::lock_guard lock(shared_->mutex);
  wake_ = std::move(wake);
}

void EventViewer::Disarm() {
  std::lock_guard lock(shared_->mutex);
  disarmed_ = true;
  wake_ = nullptr;
  queue_.clear();
  bytes_ = 0;
}

void EventViewer::Push(const std::shared_ptr<const std::string>& event) {
  if (cut_ || disarmed_) return;
  // A wake is sent only when the queue moves from empty, since a queue already holding events has
  // a wake pending until Take empties it.
  const bool wasEmpty = queue_.empty();
  // With the default bound of 1048576 bytes, 1048000 bytes waiting plus a 1000-byte event passes
  // it, so the queue is replaced by the cut event alone. An event larger than the bound cuts even
  // an empty queue.
  if (bytes_ + event->size() > shared_->options.viewerQueueBytes) {
    // What waits is dropped: a viewer this far behind starts over anyway.
    queue_.clear();
    const std::string note = fmt::format(R"({{"error":"fell behind: more than {} bytes of events were waiting"}})",
                                         shared_->options.viewerQueueBytes);
    auto last = std::make_shared<const std::string>(EventStream::Format("cut", note));
    bytes_ = last->size();
    queue_.push_back(std::move(last));
    cut_ = true;
  } else {
    bytes_ += event->size();
    queue_.push_back(event);
  }
  if (wasEmpty && wake_) wake_();
}

EventStream::EventStream(EventStreamOptions options)
    : maxViewers_(options.maxViewers), shared_(std::make_shared<EventViewer::Shared>()) {
  shared_->options = options;
}

std::shared_ptr<EventViewer> EventStream::Subscribe(std::function<bool(std::string_view)> filter) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->Prune() >= shared_->options.maxViewers) return nullptr;
  auto viewer = std::make_shared<EventViewer>(shared_, std::move(filter));
  shared_->viewers.push_back(viewer);
  return viewer;
}

void EventStream::Publish(std::string_view type, std::string_view data, std::string_view topic) {
  // The event is formatted once, before the lock is taken, and every viewer that queues it shares
  // the same string.
  const auto event = std::make_shared<const std::string>(Format(type, data));
  // A viewer dropped meanwhile may end here, on the publisher's thread: its queue is
  // all it frees.
  std::lock_guard lock(shared_->mutex);
  bool gone = false;
  for (const std::weak_ptr<EventViewer>& w : shared_->viewers) {
    std::shared_ptr<EventViewer> v = w.lock();
    if (!v) {
      gone = true;
      continue;
    }
    if (!v->filter_ || v->filter_(topic)) v->Push(event);
  }
  // Pruning only when a dead entry was seen keeps the usual path to a single pass.
  if (gone) shared_->Prune();
}

std::size_t EventStream::ViewerCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->Prune();
}

std::size_t EventStream::QueuedBytes() const {
  std::lock_guard lock(shared_->mutex);
  std::size_t bytes = 0;
  for (const std::weak_ptr<EventViewer>& w : shared_->viewers)
    if (const auto v = w.lock()) bytes += v->bytes_;
  return bytes;
}

std::string EventStream::Format(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(type.size() + data.size() + 16);
  // Type "pos" with data "a\r\nb" gives "event: pos\ndata: a\ndata: b\n\n". Empty data still gives
  // one empty data line, and a trailing line break adds another.
  if (!type.empty()) out.append("event: ").append(type).append("\n");
  for (;;) {
    const std::size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append("data: ").append(line).append("\n");
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out.append("\n");
  return out;
}

}  // namespace telvaro
