#pragma once
// What the writer thread shares with the log's readers: the last committed sequence
// number, which forwarders wait on, and the forwarders' cursors, which they move and
// the writer stores with its next commit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace telvaro {

class LogHub {
 public:
  using Clock = std::chrono::steady_clock;

  /// A cursor change the writer must store: a position, or the cursor's removal.
  struct CursorChange {
    std::string name;
    std::uint64_t position = 0;
    bool removed = false;
  };

  /// Called, under the hub's lock, whenever a cursor changes, so that the writer
  /// stores it; it may take locks that are never held while calling into the hub.
  void SetOnChange(std::function<void()> onChange);

  /// Writer, at open: what is committed and the stored cursors.
  void Load(std::uint64_t lastCommitted, std::map<std::string, std::uint64_t> cursors);

  /// Writer: records up to `lastSeq` are committed, `count` of them since the start.
  void Committed(std::uint64_t lastSeq, std::uint64_t count);
  std::uint64_t LastCommitted() const;
  std::uint64_t CommittedCount() const;
  /// Waits until a record after `after` is committed (true), `deadline` passes or `stop`
  /// is requested (false).
  bool WaitCommitted(std::uint64_t after, Clock::time_point deadline, std::stop_token stop) const;
  /// Waits until `count` records are committed and the cursor changes up to `generation`
  /// are stored; false when `deadline` passes first.
  bool WaitStored(std::uint64_t count, std::uint64_t generation, Clock::time_point deadline) const;

  /// The cursor's position, creating it at `start` when it does not exist.
  std::uint64_t OpenCursor(const std::string& name, std::uint64_t start);
  /// Moves the cursor forward to `seq` (never back, never past what is committed).
  void Advance(const std::string& name, std::uint64_t seq);
  void RemoveCursor(const std::string& name);
  /// The cursor's position; 0 for an unknown cursor.
  std::uint64_t Position(const std::string& name) const;
  /// The lowest position of all cursors: every record up to it was delivered by every
  /// forwarder. Nothing when there are no cursors.
  std::optional<std::uint64_t> Delivered() const;
  /// Counts cursor changes; WaitStored takes it.
  std::uint64_t Generation() const;

  /// Writer: the changes not yet stored, and the generation they reach.
  std::vector<CursorChange> TakeChanges(std::uint64_t& generation);
  /// Writer: the changes taken up to `generation` are stored. Changes that failed to
  /// be stored stay with the writer, which stores them with its next commit.
  void ChangesStored(std::uint64_t generation);

 private:
  struct Cursor {
    std::uint64_t position = 0;
    bool dirty = false;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;
  std::uint64_t lastCommitted_ = 0;
  std::uint64_t committedCount_ = 0;
  std::map<std::string, Cursor> cursors_;
  std::vector<std::string> removed_;  ///< cursors to delete from the file
  std::uint64_t generation_ = 0;
  std::uint64_t storedGeneration_ = 0;
  std::function<void()> onChange_;
};

}  // namespace telvaro
