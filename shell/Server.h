#pragma once
// The server put together: start-up in its fixed order, the three timers of the main
// loop, the database writer's restart, and the orderly shutdown.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "admin/AdminServer.h"
#include "admin/EventStream.h"
#include "admin/LogFeed.h"
#include "admin/Sampler.h"
#include "base/ServerMetrics.h"
#include "connections/TerminalServer.h"
#include "dbwriter/CentralDatabase.h"
#include "dbwriter/DatabaseWriter.h"
#include "dbwriter/LogDbFeeder.h"
#include "files/DiskFileSink.h"
#include "pipes/CommandChannel.h"
#include "pipes/PipeServer.h"
#include "pipes/DataChannel.h"
#include "queues/ReadGate.h"
#include "recordlog/RecordLog.h"
#include "base/OperatorLog.h"
#include "tasks/PgTaskStore.h"
#include "shell/Configuration.h"
#include "shell/LogFile.h"
#include "stream/StreamDbFeeder.h"
#include "stream/StreamFollower.h"
#include "stream/StreamPublisher.h"
#include "tasks/SqliteTaskStore.h"

namespace telvaro {

/// The build's version text.
std::string CurrentFileInfo();

/// The one-line product banner.
std::string Banner();

class Server {
 public:
  static constexpr const char* Title = "Telvaro Server Krestel";

  /// `showMessage` is the message box of the front end in use.
  Server(asio::io_context& loop, OperatorLog& log, SqliteTaskStore& dm, std::string programDir,
         std::function<void(const std::string&)> showMessage);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The start-up sequence. False when it stopped at a step that failed; the failure
  /// was shown through the message box and what was started keeps running.
  bool Start();

  /// The orderly shutdown; idempotent.
  void Stop();

  bool IsClosed() const noexcept { return closed_; }

 private:
  void CreateDatabaseWriter();
  void CreateDataChannel();
  /// Starts the stream publisher when [Stream] Url is set.
  void CreateStream();
  StreamOptions StreamOptionsOf() const;
  void OnDatabaseWriterEnded();
  void StartDataPipeRestartTimer();
  void OnDataPipeRestartTimer();
  void StartTrimTimer();
  void StartExpiryTimer();
  /// Opens the task database the settings name; logs whether it could (and why not).
  /// True when it is open.
  bool OpenTaskDatabase();
  /// With [Server] StrictStart=1, shows that the start ends at the error just logged
  /// and returns true.
  bool EndsStart();
  /// The metrics, read by the admin endpoint; made only when it is configured.
  void CreateMetrics();
  /// Opens the record log with [Records] Keep=1 and hands it, with the gate it closes
  /// while it falls behind, to the connections; throws std::runtime_error naming the
  /// file and the reason when it cannot.
  void OpenRecordLog(ConnectionEnv& env);
  /// The record log's families in the metrics.
  void AddRecordLogMetrics();
  /// The admin endpoint; throws std::runtime_error, naming the address, port and
  /// reason, when it cannot start as configured.
  void StartAdmin();
  /// The parts /healthz reports on; none of them blocks.
  std::vector<HealthCheck> HealthChecks();
  /// Takes SIGHUP from now on (once is enough).
  void ListenForHangup();
  /// "off", "connected" or "disconnected", from the writer's gauge.
  std::string CentralState() const;
  /// False when the log file could not be opened (logged).
  bool OpenLogFile();
  void WaitForHangup();

  asio::io_context& loop_;
  OperatorLog& log_;
  SqliteTaskStore& dm_;
  PgTaskStore sharedTasks_;   ///< the task database of several instances ([Tasks] Store=postgresql)
  TaskDatabase* tasks_;       ///< the one in use: dm_ or sharedTasks_
  std::string programDir_;
  std::function<void(const std::string&)> showMessage_;
  /// The lasting log; it outlives every other part, so that their last lines reach it.
  std::unique_ptr<LogFile> logFile_;
  asio::signal_set hangup_;  ///< SIGHUP: the log file reopened, the HTTPS certificate read again
  bool hangupHeard_ = false;

  bool closed_ = false;
  std::optional<DbLogin> dbLogin_;
  std::unique_ptr<DiskFileSink> files_;  ///< made with the settings

  std::unique_ptr<Sampler> sampler_;  ///< values /healthz and /metrics must not wait for
  std::function<double()> taskDatabaseUp_;  ///< 1 while the task database is reachable, from sampler_
  /// Between the connections and the consumers; before both, so that it outlives them.
  RecordQueues queues_;
  std::unique_ptr<ServerMetrics> metrics_;  ///< before everything that counts in it
  /// Closed while the record log cannot keep up: the connections stop reading.
  ReadGate readGate_;
  /// Every routed record on disk; null with [Records] Keep=0. Before the connections,
  /// which append to it; the endpoint's history routes read it.
  std::unique_ptr<RecordLog> recordLog_;
  std::unique_ptr<CentralDatabase> centralDb_;  ///< ODBC or libpq, as the Provider is written
  std::unique_ptr<DatabaseWriter> dbWriter_;
  std::unique_ptr<DataChannel> dataChannel_;
  std::unique_ptr<StreamPublisher> stream_;  ///< null without [Stream] Url
  /// Feeds the database writer from the stream; null without [Stream] Url or a database.
  std::unique_ptr<StreamDbFeeder> dbFeeder_;
  /// Feeds the database writer from the record log; null without the log or a
  /// database, or with the stream (which feeds it then).
  std::unique_ptr<LogDbFeeder> logDbFeeder_;
  /// Every instance's records for the data pipe; null unless [Stream] PipeFromStream.
  std::unique_ptr<StreamPipeFeeder> pipeFeeder_;
  PipeServer dataPipe_;
  PipeServer commandPipe_;
  std::unique_ptr<CommandChannel> commandChannel_;
  std::unique_ptr<TerminalServer> terminalServer_;
  std::unique_ptr<EventStream> events_;  ///< the endpoint's /events
  std::unique_ptr<LogFeed> logFeed_;     ///< the operator log's lines into events_
  std::unique_ptr<AdminServer> admin_;  ///< after what it reads, so it goes first

  asio::steady_timer reconTimer_;
  asio::steady_timer restartDbTimer_;
  asio::steady_timer freeTimer_;
  asio::steady_timer expiryTimer_;
};

}  // namespace telvaro
