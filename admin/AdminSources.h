#pragma once
// What the admin endpoint's routes report on and act upon.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "admin/EventStream.h"
#include "base/Metrics.h"
#include "base/OperatorLog.h"
#include "connections/TerminalServer.h"
#include "recordlog/HistoryQueries.h"
#include "tasks/TaskDatabase.h"

namespace telvaro {

/// One part's state as the health check shows it.
struct HealthReading {
  std::variant<bool, std::string, std::int64_t> shown;  ///< its value under "checks"
  bool failing = false;                   ///< the server cannot do its job without it: 503
};

/// One part the health check reports on.
struct HealthCheck {
  std::string name;  ///< its key under "checks"
  /// Runs on the endpoint's I/O thread for every check, so it must never block: an
  /// atomic, a short lock, or a value a Sampler keeps.
  std::function<HealthReading()> read;
};

/// Where the history routes (/terminals/{id}/records, /terminals/{id}/last, /positions)
/// find their answers.
struct HistorySource {
  enum class Mode {
    Off,      ///< no record log ([Records] Keep=0): the routes answer 404
    Local,    ///< from the record log, through `open`
    Central,  ///< from the central database ([Records] History=central), not served yet: 501
  };
  Mode mode = Mode::Off;
  /// A new reading connection to the record log (RecordLog::OpenQueries); called on the
  /// worker pool, at most once per worker thread at a time. Throws std::runtime_error.
  std::function<std::unique_ptr<HistoryQueries>()> open;
};

/// Everything must outlive the endpoint.
struct AdminSources {
  OperatorLog* log = nullptr;                ///< the queuing and removal lines
  const MetricsRegistry* metrics = nullptr;  ///< rendered for /metrics, on the I/O thread
  const TerminalServer* terminals = nullptr;
  TaskDatabase* tasks = nullptr;
  std::vector<HealthCheck> health;  ///< in the order /healthz lists them
  EventStream* events = nullptr;    ///< served at /events; null: no such route
  HistorySource history{};
};

}  // namespace telvaro
