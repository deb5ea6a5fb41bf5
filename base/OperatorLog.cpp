#include "base/OperatorLog.h"

#include <algorithm>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

namespace telvaro {

OperatorLog::OperatorLog() : ring_(std::make_unique<std::array<Slot, RingSize>>()), label_(InitialLabel) {
  // Line 0, the empty line the log starts with, is slot 0 as it is made.
}

std::uint64_t OperatorLog::FirstHeld(std::uint64_t next) noexcept {
  // Appending line k * 1001 finds 1001 lines held and empties the log first.
  constexpr std::uint64_t Held = MaxLines + 1;
  return (next - 1) / Held * Held;
}

void OperatorLog::Append(std::string line, LineKind kind) {
  const std::uint64_t number = next_.fetch_add(1, std::memory_order_relaxed);
  if (kind == LineKind::Event || recordLinesObserved_.load(std::memory_order_relaxed)) TellLine(line);
  Store(number, std::move(line), nullptr);
}

void OperatorLog::Append(std::shared_ptr<const LineSource> source) {
  const std::uint64_t number = next_.fetch_add(1, std::memory_order_relaxed);
  if (RecordLinesObserved()) {
    std::string text = source->Text();
    TellLine(text);
    Store(number, std::move(text), nullptr);
  } else {
    Store(number, {}, std::move(source));
  }
}

void OperatorLog::Store(std::uint64_t number, std::string text, std::shared_ptr<const LineSource> source) {
  Slot& slot = (*ring_)[number % RingSize];
  {
    std::lock_guard lock(slot.mutex);
    // A thread held up for a whole ring finds its slot taken by a later line, which
    // the log holds instead.
    if (slot.number > number) return;
    slot.number = number;
    slot.text.swap(text);
    slot.source.swap(source);
  }
  // The line the slot held before is freed here, outside the slot's lock.
}

void OperatorLog::TellLine(std::string_view line) const {
  if (lineObserverCount_.load(std::memory_order_relaxed) == 0) return;
  std::shared_lock lock(observersMutex_);
  if (lineObservers_.size() < 2) {
    for (Observer* o : lineObservers_) o->LineAppended(line);
    return;
  }
  std::lock_guard inOrder(tellMutex_);
  for (Observer* o : lineObservers_) o->LineAppended(line);
}

void OperatorLog::SetLabel(std::string text) {
  // Observers are told under the status lock, so they hear changes in the order kept.
  std::lock_guard lock(statusMutex_);
  label_ = std::move(text);
  statusVersion_.fetch_add(1, std::memory_order_relaxed);
  std::shared_lock observers(observersMutex_);
  for (Observer* o : observers_) o->LabelChanged(label_);
}

void OperatorLog::SetPanel(int panel, std::string text) {
  if (panel < 0 || panel >= PanelCount) throw std::out_of_range("status panel index");
  std::lock_guard lock(statusMutex_);
  panels_[static_cast<std::size_t>(panel)] = std::move(text);
  statusVersion_.fetch_add(1, std::memory_order_relaxed);
  std::shared_lock observers(observersMutex_);
  for (Observer* o : observers_) o->PanelChanged(panel, panels_[static_cast<std::size_t>(panel)]);
}

std::vector<std::string> OperatorLog::Lines() const {
  std::vector<std::string> out;
  CopyLines(0, RingSize, out);
  return out;
}

std::size_t OperatorLog::LineCount() const {
  const std::uint64_t next = next_.load(std::memory_order_relaxed);
  return static_cast<std::size_t>(next - FirstHeld(next));
}

std::string OperatorLog::Label() const {
  std::lock_guard lock(statusMutex_);
  return label_;
}

std::string OperatorLog::Panel(int panel) const {
  if (panel < 0 || panel >= PanelCount) throw std::out_of_range("status panel index");
  std::lock_guard lock(statusMutex_);
  return panels_[static_cast<std::size_t>(panel)];
}

std::uint64_t OperatorLog::Version() const {
  return next_.load(std::memory_order_relaxed) + statusVersion_.load(std::memory_order_relaxed);
}

std::size_t OperatorLog::CopyLines(std::size_t first, std::size_t maxCount, std::vector<std::string>& out) const {
  out.clear();
  const std::uint64_t next = next_.load(std::memory_order_relaxed);
  const std::uint64_t held = FirstHeld(next);
  for (std::uint64_t n = held + first; n < next && out.size() < maxCount; ++n) {
    const Slot& slot = (*ring_)[n % RingSize];
    std::shared_ptr<const LineSource> source;
    {
      std::lock_guard lock(slot.mutex);
      // Not stored yet, or already replaced by a later line: left out.
      if (slot.number != n) continue;
      if (!slot.source) {
        out.push_back(slot.text);
        continue;
      }
      source = slot.source;
    }
    out.push_back(source->Text());
  }
  return static_cast<std::size_t>(next - held);
}

void OperatorLog::AddObserver(Observer* observer) {
  std::unique_lock lock(observersMutex_);
  observers_.push_back(observer);
  if (observer->ObservesLines()) lineObservers_.push_back(observer);
  lineObserverCount_.store(lineObservers_.size(), std::memory_order_relaxed);
}

void OperatorLog::RemoveObserver(Observer* observer) {
  // The exclusive lock waits for every call running under the shared one.
  std::unique_lock lock(observersMutex_);
  std::erase(observers_, observer);
  std::erase(lineObservers_, observer);
  lineObserverCount_.store(lineObservers_.size(), std::memory_order_relaxed);
}

}  // namespace telvaro
