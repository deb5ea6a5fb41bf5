#pragma once
// The thread that keeps an instance of the shared task database alive: it hears the
// notifications of new tasks, beats the instance's heartbeat, makes lost connections
// again and lets go of the holds that could not be released in time.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "sql/PgConnection.h"

namespace telvaro {

class PgTaskInstance;

class PgTaskWatcher {
 public:
  /// Starts watching for `db`, whose notifications `listener` already listens to.
  PgTaskWatcher(PgTaskInstance& db, std::unique_ptr<pg::Connection> listener);
  /// Waits for the thread, which ends once the instance raised its close signal.
  ~PgTaskWatcher();
  PgTaskWatcher(const PgTaskWatcher&) = delete;
  PgTaskWatcher& operator=(const PgTaskWatcher&) = delete;

  /// Makes `listener` listen to `channel`; throws pg::Error.
  static void Listen(pg::Connection& listener, const std::string& channel);
  /// True while the notification connection stands.
  bool Listening() const noexcept { return listening_; }

 private:
  void Watch();
  /// Notifications sent while nobody listened are gone: asks for every held terminal.
  void Recheck();

  PgTaskInstance& db_;
  std::unique_ptr<pg::Connection> listener_;
  std::atomic<bool> listening_{true};
  std::thread thread_;  ///< last: started once everything it uses is made
};

}  // namespace telvaro
