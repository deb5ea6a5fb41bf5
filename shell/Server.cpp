#include "shell/Server.h"

#include <malloc.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files/KeyFile.h"
#include "records/Events.h"
#include "base/ServerSettings.h"
#include "shell/Configuration.h"

namespace telvaro {
namespace {

using namespace std::chrono_literals;

constexpr auto RestartDBDelay = 100ms;
/// The record log cursor of the central database writer.
const std::string DatabaseCursor = "database";
constexpr auto FreeInterval = 20s;
/// How often tasks past their lifetime are looked for among all terminals.
constexpr auto ExpiryInterval = 60s;
/// Pause between attempts to open a shared task database that could not be reached.
constexpr auto TaskDatabaseRetry = 10s;
/// How often the health check's view of the task database is refreshed.
constexpr auto TaskDatabaseCheckInterval = 1000ms;
/// How often the shared task database's count of queued tasks is refreshed for /metrics.
constexpr auto TaskCountInterval = 5000ms;

// The year of the build, from the compiler's date ("Mmm dd yyyy").
constexpr std::string_view BuildYear = std::string_view(__DATE__).substr(7, 4);

/// The message that ends a start at an initialization error with [Server] StrictStart=1.
constexpr const char* StrictStartEnd = "The start ends at the error above: [Server] StrictStart=1";

/// The pipe servers' options as the settings give them.
PipeOptions PipeOptionsOf(const ServerSettings& s) {
  return {s.PipeDir, s.PipeMode, s.PipeQueueLimit, s.PipeMessageLimit};
}

}  // namespace

std::string CurrentFileInfo() { return TELVARO_VERSION; }

std::string Banner() {
  return "Telvaro Server for Krestel terminals, version " + CurrentFileInfo() + ", (c) Telvaro " +
         std::string(BuildYear);
}

Server::Server(asio::io_context& loop, OperatorLog& log, SqliteTaskStore& dm, std::string programDir,
               std::function<void(const std::string&)> showMessage)
    : loop_(loop),
      log_(log),
      dm_(dm),
      tasks_(&dm),
      programDir_(std::move(programDir)),
      showMessage_(std::move(showMessage)),
      hangup_(loop),
      dataPipe_(loop),
      commandPipe_(loop),
      reconTimer_(loop),
      restartDbTimer_(loop),
      freeTimer_(loop),
      expiryTimer_(loop) {
  dataPipe_.SetPipeName("TelvaroPipe");
  commandPipe_.SetPipeName("CmdPipe");
  dataPipe_.SetReport(&log_);
  commandPipe_.SetReport(&log_);
}

Server::~Server() { Stop(); }

bool Server::Start() {
  try {
    if (centralDb_) centralDb_->Close();
    log_.Append(Banner());
    log_.Append("Initialization begins");

    dbLogin_ = LoadSettings(programDir_ + "telvaroserver.ini", programDir_);
    log_.Append("Settings loaded");
    for (const auto& note : Settings.Notes) log_.Append(note);
    if (!Settings.Errors.empty()) throw std::runtime_error(fmt::format("{}", fmt::join(Settings.Errors, "; ")));
    log_.SetRecordLinesObserved(Settings.LogRecords);
    if (!OpenLogFile() && Settings.StrictStart) throw std::runtime_error(StrictStartEnd);
    if (Settings.TrimMemory) StartTrimTimer();

    LoadEvents(Settings.ProgramDir);
    ConnectionEnv env = ConnectionEnvOf(Settings, queues_);
    LoadBlackList(Settings.ProgramDir, env.parser.blackList);
    if (!env.parser.blackList.empty()) log_.Append("Black list loaded");
    if (Settings.Identify) {
      KeyTableLoad loaded = LoadKeyTable(Settings.ProgramDir);
      if (loaded.table) {
        env.parser.keys = std::make_shared<const KeyTable>(*loaded.table);
      } else {
        log_.Append("Identification off: " + loaded.reason);
        if (Settings.StrictStart) throw std::runtime_error(StrictStartEnd);
      }
    }

    closed_ = false;
    tasks_ = Settings.Store == "postgresql" ? static_cast<TaskDatabase*>(&sharedTasks_) : &dm_;
    CreateMetrics();
    OpenRecordLog(env);
    const bool dbFromLog = recordLog_ && !Settings.NoBase && Settings.StreamUrl.empty();
    // A cursor nobody reads would hold back pruning for good.
    if (recordLog_ && !dbFromLog) recordLog_->RemoveCursor(DatabaseCursor);
    if (!Settings.NoBase) {
      centralDb_ = MakeCentralDatabase(dbLogin_->client, std::chrono::seconds(Settings.TimeoutSec));
      if (!Settings.StreamUrl.empty())
        dbFeeder_ =
            std::make_unique<StreamDbFeeder>(StreamOptionsOf(), Settings.StreamDbConsumer, queues_.mobiles, log_,
                                                         metrics_.get());
      if (dbFromLog) {
        // The writer reads the log, not the connections: an outage loses nothing.
        env.toDatabase = false;
        logDbFeeder_ = std::make_unique<LogDbFeeder>(recordLog_->OpenCursor(DatabaseCursor, CursorStart::End),
                                                     queues_.mobiles, log_);
      }
      CreateDatabaseWriter();
      if (dbFeeder_) dbFeeder_->Start();
      if (logDbFeeder_) logDbFeeder_->Start();
    }
    CreateDataChannel();
    CreateStream();

    env.log = &log_;
    env.store = tasks_;
    files_ = std::make_unique<DiskFileSink>(
        Settings.DownloadDir,
        FileLimits{.maxFileBytes = static_cast<std::uint64_t>(Settings.MaxFileMB) << 20,
                   .maxTotalBytes = static_cast<std::uint64_t>(Settings.MaxTotalMB) << 20},
        &log_);
    env.files = files_.get();
    env.metrics = metrics_.get();
    terminalServer_ = std::make_unique<TerminalServer>(env);
    // A port number past 16 bits would otherwise be cut to another, unrelated port.
    if (Settings.Port < 0 || Settings.Port > 65535)
      throw std::out_of_range("Could not listen at port " + std::to_string(Settings.Port) +
                              ": not a TCP port number");
    terminalServer_->Start(static_cast<std::uint16_t>(Settings.Port), Settings.IOThreads);
  } catch (const std::exception& e) {
    showMessage_(e.what());
    return false;
  }

  if (terminalServer_->Active())
    log_.SetLabel("Port " + std::to_string(terminalServer_->Port()) + " for Krestel is ready to use.");

  if (Settings.NoBase) {
    log_.SetPanel(0, "No database");
  } else {
    try {
      centralDb_->Open(*dbLogin_);
    } catch (const std::exception&) {
      log_.Append("Could not connect to database");
      log_.SetPanel(0, "No database");
    }
    if (centralDb_->Connected()) {
      log_.Append("Connected to database");
      log_.SetPanel(0, "DB:" + centralDb_->DatabaseName());
    }
  }

  if (!OpenTaskDatabase() && EndsStart()) return false;
  try {
    StartAdmin();
  } catch (const std::exception& e) {
    showMessage_(e.what());
    return false;
  }

  if (!Settings.PipeChannel.empty()) {
    try {
      dataPipe_.SetOptions(PipeOptionsOf(Settings));
      dataPipe_.SetPipeName(Settings.PipeChannel);
      AttachDataPipeHandlers(dataPipe_, log_, [this] { return closed_; });
      dataPipe_.SetActive(true);
      dataChannel_->SetPipe(&dataPipe_);
    } catch (const std::exception& e) {
      log_.Append("Could not create pipe channel " + Settings.PipeChannel);
      log_.Append(e.what());
      log_.SetPanel(1, "No pipe channels");
      if (EndsStart()) return false;
    }
    if (dataPipe_.Active()) {
      log_.Append("Pipe server started OK, channel " + Settings.PipeChannel);
      log_.SetPanel(1, "Data: " + Settings.PipeChannel);
      StartDataPipeRestartTimer();
    }
  }

  if (!Settings.CmdChannel.empty()) {
    try {
      commandPipe_.SetOptions(PipeOptionsOf(Settings));
      commandPipe_.SetPipeName(Settings.CmdChannel);
      commandChannel_ = std::make_unique<CommandChannel>(
          *tasks_, [tasks = tasks_](std::string_view r) { return tasks->GetFuelReport(r); }, log_,
          CommandOptions{Settings.BLK_SIZE, Settings.DownloadDir});
      commandChannel_->Attach(commandPipe_);
      commandPipe_.SetActive(true);
    } catch (const std::exception& e) {
      log_.Append("Could not create command pipe channel " + Settings.CmdChannel);
      log_.Append(e.what());
      log_.SetPanel(1, "No command channels");
      if (EndsStart()) return false;
    }
    if (commandPipe_.Active()) {
      log_.Append("Command server started OK, channel " + Settings.CmdChannel);
      log_.SetPanel(1, log_.Panel(1) + " Cmd: " + Settings.CmdChannel);
    }
  }

  log_.SetPanel(4, "Version : " + CurrentFileInfo());

  if (terminalServer_->Active() && commandPipe_.Active()) {
    log_.Append("Server started successfully at " +
                FormatDateTime(Settings.ShortDateFormat + " " + Settings.LongTimeFormat, NowLocal()));
  } else {
    log_.Append("There was some errors during initialization process. Server is ready to work, but can be unstable.");
    if (EndsStart()) return false;
  }
  return true;
}

bool Server::EndsStart() {
  if (!Settings.StrictStart) return false;
  showMessage_(StrictStartEnd);
  return true;
}

bool Server::OpenTaskDatabase() {
  dm_.Close();
  sharedTasks_.Close();
  const TaskOptions options{.format = ReportFormatOf(Settings),
                            .commandTtl = std::chrono::seconds(Settings.CommandTTLSec),
                            .log = &log_,
                            .expired = metrics_ ? &metrics_->tasksExpired : nullptr,
                            .now = {},
                            .maxPerTerminal = Settings.MaxPerTerminal};
  std::string problem;
  if (tasks_ == &dm_) {
    const std::string file = Settings.ProgramDir + "upd_sw.mdb";
    try {
      dm_.Open(file, options);
    } catch (const std::exception& e) {
      problem = "Task database " + file + ": " + e.what();
    }
  } else {
    const std::chrono::seconds lease(Settings.LeaseSec);
    try {
      sharedTasks_.Open(Settings.Connection, options, lease);
    } catch (const std::exception& e) {
      log_.Append(std::string("Shared task database: ") + e.what());
      // Several instances depend on it: keep trying rather than run without it.
      sharedTasks_.KeepOpening(Settings.Connection, options, lease, TaskDatabaseRetry,
                               [this] { log_.Append("DB for transmiting files opened"); });
    }
  }
  const bool open = tasks_->IsOpen();
  log_.Append(open ? "DB for transmiting files opened" : "DB for transmiting files inaccessible");
  if (!problem.empty()) log_.Append(problem);
  StartExpiryTimer();
  return open;
}

void Server::StartExpiryTimer() {
  expiryTimer_.expires_after(ExpiryInterval);
  expiryTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec || closed_) return;
    try {
      if (tasks_->IsOpen()) tasks_->RemoveExpired();
    } catch (const std::exception& e) {
      log_.Append(std::string("Could not remove expired tasks: ") + e.what());
    }
    StartExpiryTimer();
  });
}

void Server::OpenRecordLog(ConnectionEnv& env) {
  if (!Settings.RecordsKeep) return;
  if (!recordLog_) {
    try {
      recordLog_ = std::make_unique<RecordLog>(RecordLogOptionsFrom(Settings),
                                               [this](std::string line) { log_.Append(std::move(line)); });
    } catch (const std::exception& e) {
      throw std::runtime_error("Could not open the record log " + Settings.RecordsFile + ": " + e.what());
    }
    // TCP then holds the terminals' records back until the log has written what waits.
    recordLog_->SetStallHook([this](bool stalled) {
      if (stalled) readGate_.Close();
      else readGate_.Open();
    });
    AddRecordLogMetrics();
    // No line when it opens: the start-up's lines stay those operators know.
    recordLog_->Start();
  }
  env.recordLog = recordLog_.get();
  env.gate = &readGate_;
}

void Server::AddRecordLogMetrics() {
  if (!metrics_) return;
  MetricsRegistry& r = metrics_->registry;
  const RecordLog& log = *recordLog_;
  const RecordLogMetrics& m = log.Metrics();
  const auto counter = [&r](std::string name, std::string help, const Counter& c) {
    r.AddCounterFunction(std::move(name), std::move(help), [&c] { return static_cast<double>(c.Value()); });
  };
  counter("telvaro_record_log_appended_total", "Records appended to the record log.", m.appended);
  counter("telvaro_record_log_committed_total", "Records the record log has stored on disk.", m.committed);
  counter("telvaro_record_log_write_failures_total", "Group commits of the record log that failed.",
          m.writeFailures);
  counter("telvaro_record_log_pruned_total", "Records pruned from the record log.", m.pruned);
  counter("telvaro_record_log_pruned_undelivered_total",
          "Records the size cap forced out of the record log before a forwarder had them.", m.prunedUndelivered);
  recordLog_->SetCommitHistogram(&r.AddHistogram("telvaro_record_log_commit_seconds",
                                                 "Time of one group commit of the record log.",
                                                 RecordLogMetrics::CommitBounds));
  r.AddGaugeFunction("telvaro_record_log_size_bytes", "The record log's file and its WAL on disk.",
                     [&m] { return static_cast<double>(m.sizeBytes.Value()); });
  r.AddGaugeFunction("telvaro_record_log_held_bytes", "Bytes of records in memory waiting for their commit.",
                     [&log] { return static_cast<double>(log.HeldBytes()); });
  r.AddGaugeFunction("telvaro_record_log_stalled", "1 while the connections read nothing until the log catches up.",
                     [&log] { return log.Stalled() ? 1.0 : 0.0; });
  r.AddCounterFunction("telvaro_record_log_stalled_seconds_total",
                       "Seconds the connections spent not reading while the log caught up.",
                       [&log] { return log.StalledSeconds(); });
  r.AddGaugeFunction("telvaro_record_log_database_lag",
                     "Records in the record log the central database writer has yet to store.",
                     [this] { return logDbFeeder_ ? static_cast<double>(logDbFeeder_->Lag()) : 0.0; });
}

void Server::CreateDatabaseWriter() {
  dbWriter_ = std::make_unique<DatabaseWriter>(*centralDb_, queues_.mobiles, Settings);
  if (dbFeeder_) dbWriter_->SetOnStored([feeder = dbFeeder_.get()](std::size_t n) { feeder->Stored(n); });
  if (logDbFeeder_) dbWriter_->SetOnStored([feeder = logDbFeeder_.get()](std::size_t n) { feeder->Stored(n); });
  dbWriter_->SetReport(&log_);
  dbWriter_->SetMetrics(metrics_.get());
  // The end handler runs on the writer's own thread: it only hands over to the loop.
  dbWriter_->SetOnTerminate([this] { asio::post(loop_, [this] { OnDatabaseWriterEnded(); }); });
  dbWriter_->Start();
}

void Server::CreateDataChannel() {
  dataChannel_ = std::make_unique<DataChannel>(queues_.toSend, metrics_.get());
  dataChannel_->SetReport(&log_);
  dataChannel_->Start();
}

void Server::CreateStream() {
  if (Settings.StreamUrl.empty()) return;
  stream_ = std::make_unique<StreamPublisher>(StreamOptionsOf(), queues_.toStream, log_, metrics_.get());
  stream_->Start();
  if (Settings.StreamPipeFromStream) {
    pipeFeeder_ = std::make_unique<StreamPipeFeeder>(StreamOptionsOf(), queues_.toSend, log_);
    pipeFeeder_->Start();
  }
}

StreamOptions Server::StreamOptionsOf() const {
  return StreamOptions{.url = Settings.StreamUrl,
                       .subject = Settings.StreamSubject,
                       .name = Settings.StreamName,
                       .maxAgeHours = Settings.StreamMaxAgeHours,
                       .queueLimit = static_cast<std::size_t>(Settings.StreamQueueLimit)};
}

void Server::CreateMetrics() {
  if (Settings.HttpPort == 0 || metrics_) return;
  sampler_ = std::make_unique<Sampler>();
  taskDatabaseUp_ = sampler_->Add([this] { return tasks_->Reachable() ? 1.0 : 0.0; }, TaskDatabaseCheckInterval);
  std::function<double()> tasksQueued = [this] { return static_cast<double>(tasks_->QueuedTaskCount()); };
  // The SQLite store counts in memory; the shared store asks its database, which may
  // keep the caller waiting, so its count is read in the background.
  if (tasks_ != &dm_) tasksQueued = sampler_->Add(std::move(tasksQueued), TaskCountInterval);
  metrics_ = std::make_unique<ServerMetrics>(ServerMetrics::Sources{
      .tasksQueued = std::move(tasksQueued),
      .dataPipeClients = [this] { return static_cast<double>(dataPipe_.ClientCount()); },
      .dataPipeClientsDropped = [this] { return static_cast<double>(dataPipe_.DroppedClients()); },
      .dbQueueLength = [this] { return static_cast<double>(queues_.mobiles.Size()); },
      .streamPending = [this] { return stream_ ? static_cast<double>(stream_->Pending()) : 0.0; }});
}

std::vector<HealthCheck> Server::HealthChecks() {
  std::vector<HealthCheck> checks{
      {"listener",
       [this] {
         const bool up = terminalServer_->Active();
         return HealthReading{up, !up};
       }},
      {"task_database",
       [up = taskDatabaseUp_] {
         const bool open = up() == 1.0;
         return HealthReading{open, !open};
       }},
      // The central database being down loses nothing (records wait in the queue),
      // so it is reported but does not fail the check.
      {"central_database", [this] { return HealthReading{CentralState()}; }},
      // A stalled log holds the terminals back and loses nothing: reported only.
      {"record_log",
       [this] {
         if (!recordLog_) return HealthReading{std::string("off")};
         return HealthReading{std::string(recordLog_->Stalled() ? "stalled" : "writing")};
       }}};
  // The parts made before the endpoint and taken apart after it, so the readings may
  // use them; each is reported and none fails the check: the record log or the
  // stream's queue keeps the records while the database or the broker is away, and a
  // dispatch application can queue through the endpoint while the command pipe is down.
  if (logDbFeeder_)
    checks.push_back({"central_database_lag", [feeder = logDbFeeder_.get()] {
                        return HealthReading{static_cast<std::int64_t>(feeder->Lag())};
                      }});
  checks.push_back({"stream", [stream = stream_.get()] {
                      if (!stream) return HealthReading{std::string("off")};
                      return HealthReading{std::string(stream->Connected() ? "connected" : "disconnected")};
                    }});
  if (stream_)
    checks.push_back({"stream_backlog", [stream = stream_.get()] {
                        return HealthReading{static_cast<std::int64_t>(stream->Pending())};
                      }});
  const auto pipe = [](const PipeServer& p, bool configured) {
    return [&p, configured] {
      return HealthReading{std::string(!configured ? "off" : p.Active() ? "listening" : "down")};
    };
  };
  checks.push_back({"data_pipe", pipe(dataPipe_, !Settings.PipeChannel.empty())});
  checks.push_back({"command_pipe", pipe(commandPipe_, !Settings.CmdChannel.empty())});
  return checks;
}

void Server::StartAdmin() {
  if (!metrics_) return;
  const AdminOptions options{.address = Settings.HttpAddress,
                             .port = static_cast<std::uint16_t>(Settings.HttpPort),
                             .token = Settings.HttpToken,
                             .openMetrics = Settings.HttpOpenMetrics,
                             .certFile = Settings.HttpCertFile,
                             .keyFile = Settings.HttpKeyFile,
                             .maxConnectionsPerAddress = static_cast<std::size_t>(Settings.HttpMaxConnectionsPerAddress)};
  if (const std::string problem = AdminStartProblem(options); !problem.empty()) throw std::runtime_error(problem);
  events_ = std::make_unique<EventStream>(
      EventStreamOptions{.maxViewers = static_cast<std::size_t>(Settings.HttpMaxViewers)});
  try {
    AdminSources sources{&log_, &metrics_->registry, terminalServer_.get(), tasks_, HealthChecks(), events_.get()};
    if (Settings.RecordsHistory == "central") sources.history.mode = HistorySource::Mode::Central;
    else if (recordLog_) sources.history = {HistorySource::Mode::Local, [log = recordLog_.get()] { return log->OpenQueries(); }};
    admin_ = std::make_unique<AdminServer>(std::move(sources), options);
    // The health check reads the sampler's values from its first answer on.
    sampler_->Start();
    admin_->Start();
  } catch (const std::exception&) {
    admin_.reset();
    throw;
  }
  logFeed_ = std::make_unique<LogFeed>(log_, *events_);
  if (admin_->Https()) ListenForHangup();
  log_.Append("HTTP server started OK, address " + Settings.HttpAddress + " port " + std::to_string(Settings.HttpPort) +
              (admin_->Https() ? ", HTTPS only" : ""));
}

std::string Server::CentralState() const {
  if (Settings.NoBase) return "off";
  // The writer keeps the gauge; asking the connection would wait behind a transaction.
  return metrics_->dbConnected.Value() ? "connected" : "disconnected";
}

void Server::OnDatabaseWriterEnded() {
  restartDbTimer_.expires_after(RestartDBDelay);
  restartDbTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec || closed_) return;
    if (dbWriter_ && !dbWriter_->Running()) {
      dbWriter_->Stop();
      CreateDatabaseWriter();
    }
  });
}

void Server::StartDataPipeRestartTimer() {
  if (Settings.ReconInterval <= 0) return;
  reconTimer_.expires_after(std::chrono::milliseconds(Settings.ReconInterval));
  reconTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec || closed_) return;
    OnDataPipeRestartTimer();
    StartDataPipeRestartTimer();
  });
}

void Server::OnDataPipeRestartTimer() {
  try {
    if (dataPipe_.Active()) {
      dataChannel_->SetPipe(nullptr);
      dataPipe_.SetActive(false);
    }
    dataPipe_.SetActive(true);
    dataChannel_->SetPipe(&dataPipe_);
  } catch (const std::exception&) {
    log_.Append("Exception when reconnecting clients");
  }
}

void Server::StartTrimTimer() {
  freeTimer_.expires_after(FreeInterval);
  freeTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    // Gives freed heap pages back to the system; long runs otherwise keep their peak.
    // Off unless asked for: on a large heap the trim stalls other threads' allocations.
    malloc_trim(0);
    StartTrimTimer();
  });
}

bool Server::OpenLogFile() {
  if (Settings.LogFile.empty() || logFile_) return true;
  // The lines logged so far, without the empty line the log starts with.
  std::vector<std::string> earlier = log_.Lines();
  if (!earlier.empty() && earlier.front().empty()) earlier.erase(earlier.begin());
  try {
    logFile_ = std::make_unique<LogFile>(log_, Settings.LogFile, earlier);
  } catch (const std::system_error& e) {
    log_.Append(e.what());
    return false;
  }
  ListenForHangup();
  return true;
}

void Server::ListenForHangup() {
  if (hangupHeard_) return;
  hangupHeard_ = true;
  hangup_.add(SIGHUP);
  WaitForHangup();
}

void Server::WaitForHangup() {
  hangup_.async_wait([this](const asio::error_code& ec, int) {
    if (ec) return;
    // logrotate has moved the file away: the lines go on in a new one.
    if (logFile_) logFile_->Reopen();
    if (admin_ && admin_->Https()) {
      try {
        admin_->ReloadCertificate();
        log_.Append("HTTPS certificate read again from " + Settings.HttpCertFile);
      } catch (const std::exception& e) {
        log_.Append(std::string(e.what()) + "; the certificate in use stays");
      }
    }
    WaitForHangup();
  });
}

void Server::Stop() {
  if (closed_) return;
  closed_ = true;
  // First, so that no request reads what the steps below take apart.
  admin_.reset();
  logFeed_.reset();
  if (sampler_) sampler_->Stop();
  hangup_.cancel();
  reconTimer_.cancel();
  restartDbTimer_.cancel();
  freeTimer_.cancel();
  expiryTimer_.cancel();

  try {
    dataPipe_.SetActive(false);
    commandPipe_.SetActive(false);
  } catch (const std::exception&) {
  }
  if (dataChannel_) dataChannel_->SetPipe(nullptr);

  if (dbWriter_) dbWriter_->Stop();
  pipeFeeder_.reset();
  if (dataChannel_) dataChannel_->Stop();
  if (centralDb_) centralDb_->Close();
  dbWriter_.reset();
  // What it handed the writer and was not stored comes again from the stream.
  if (dbFeeder_) dbFeeder_->Stop();
  dbFeeder_.reset();
  // What it handed the writer and was not stored is read again from its cursor.
  logDbFeeder_.reset();
  const std::size_t forDatabase = queues_.mobiles.Size();
  queues_.mobiles.Clear();

  // Closing the listener ends every terminal connection with its own end lines.
  if (terminalServer_) terminalServer_->Stop();
  terminalServer_.reset();
  // After the connections: their last records are written too.
  if (recordLog_) recordLog_->Stop();
  recordLog_.reset();
  // After the connections, so that their last records are published too.
  if (stream_) stream_->Stop();
  stream_.reset();
  const std::size_t forStream = queues_.toStream.Size();
  queues_.toStream.Clear();
  dataChannel_.reset();
  const std::size_t forPipe = queues_.toSend.Size();
  queues_.toSend.Clear();
  dm_.Close();
  sharedTasks_.Close();
  // Operators must know whether a stop lost records, and where the rest are.
  if (forDatabase + forStream + forPipe > 0) {
    std::string where = "dropped";
    if (Settings.RecordsKeep) {
      where = "kept in the record log " + Settings.RecordsFile;
      // Only the database writer reads the log again after a restart.
      if (forStream + forPipe > 0) where += "; the stream and the data pipe clients will not get them";
    }
    log_.Append(fmt::format("At shutdown {} records waited for the central database, {} for the stream and {} for the "
                            "data pipe clients: {}",
                            forDatabase, forStream, forPipe, where));
  }
}

}  // namespace telvaro
