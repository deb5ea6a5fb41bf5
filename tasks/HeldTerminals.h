#pragma once
// The terminals this instance's connections hold in the shared task database, and
// what is known of their tasks without asking it: the epoch of each hold, and whether
// a terminal may have tasks at all, so that one with nothing queued costs no round trip.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace telvaro {

class HeldTerminals {
 public:
  /// What an operation needs to know of `id` before it goes to the database.
  struct Known {
    bool held = false;
    bool empty = false;       ///< held and known to have no tasks
    bool stale = false;       ///< held, but by another instance now
    std::uint64_t gen = 0;
    std::int64_t epoch = 0;
    int rows = -1;            ///< still true
  };

  /// What is known of `id`; nothing for a terminal not held here.
  Known Look(std::string_view id);
  /// Tasks may have been added for `id`.
  void Touch(std::string_view id);
  /// A statement found `rows` rows of `id`; it began while the terminal's sign count
  /// was `gen`. A sign since then keeps the terminal marked as possibly having tasks.
  void Counted(std::string_view id, std::uint64_t gen, int rows);
  /// A new connection holds `id`: its hold is recorded anew, and it asks the database once.
  void Hold(std::string_view id);
  /// The connection that held `id` ended; answers the epoch of the hold to let go of in
  /// the database, or 0 when none is to go (none recorded, or another connection of
  /// this instance still holds it).
  std::int64_t Release(std::string_view id);
  /// The hold of `id` was recorded in the database at `epoch`; false when `id` is no
  /// longer held.
  bool Recorded(std::string_view id, std::int64_t epoch);
  /// Another instance holds `id` now, unless this instance's hold has moved past `epoch`.
  void MarkStale(std::string_view id, std::int64_t epoch);
  /// After the database was (re)opened: every hold is recorded again, and every
  /// terminal is asked once.
  void Reset();
  /// Every held terminal with its sign count.
  std::vector<std::pair<std::string, std::uint64_t>> Snapshot();

 private:
  struct Terminal {
    int connections = 0;
    std::int64_t epoch = 0;   ///< of this instance's hold; 0: not yet in the database
    std::uint64_t gen = 0;    ///< grows with every sign that tasks were added
    bool mayHave = true;      ///< false only when counted empty since the last sign
    bool stale = false;       ///< another instance holds the terminal now
    int rows = -1;            ///< the rows counted while `gen` was `rowsGen`; -1 unknown
    std::uint64_t rowsGen = 0;
  };

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Terminal, StringHash, std::equal_to<>> map_;
};

}  // namespace telvaro
