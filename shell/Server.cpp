#include "shell/Server.h"

#include <malloc.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "files/KeyFile.h"
#include "records/Events.h"
#include "base/ServerSettings.h"
#include "shell/Configuration.h"

namespace telvaro {
namespace {

using namespace std::chrono_literals;

constexpr auto RestartDBDelay = 100ms;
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
    log_.SetRecordLinesObserved(Settings.LogRecords);
    OpenLogFile();
    if (Settings.TrimMemory) StartTrimTimer();

    LoadEvents(Settings.ProgramDir);
    ConnectionEnv env = ConnectionEnvOf(Settings, queues_);
    LoadBlackList(Settings.ProgramDir, env.parser.blackList);
    if (!env.parser.blackList.empty()) log_.Append("Black list loaded");
    if (Settings.Identify) {
      KeyTableLoad loaded = LoadKeyTable(Settings.ProgramDir);
      if (loaded.table) env.parser.keys = std::make_shared<const KeyTable>(*loaded.table);
      else log_.Append("Identification off: " + loaded.reason);
    }

    closed_ = false;
    tasks_ = Settings.Store == "postgresql" ? static_cast<TaskDatabase*>(&sharedTasks_) : &dm_;
    CreateMetrics();
    if (!Settings.NoBase) {
      centralDb_ = MakeCentralDatabase(dbLogin_->client, std::chrono::seconds(Settings.TimeoutSec));
      if (!Settings.StreamUrl.empty())
        dbFeeder_ =
            std::make_unique<StreamDbFeeder>(StreamOptionsOf(), Settings.StreamDbConsumer, queues_.mobiles, log_,
                                                         metrics_.get());
      CreateDatabaseWriter();
      if (dbFeeder_) dbFeeder_->Start();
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

  OpenTaskDatabase();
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
    } catch (const std::exception&) {
      log_.Append("Could not create pipe channel " + Settings.PipeChannel);
      log_.SetPanel(1, "No pipe channels");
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
    } catch (const std::exception&) {
      log_.Append("Could not create command pipe channel " + Settings.CmdChannel);
      log_.SetPanel(1, "No command channels");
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
  }
  return true;
}

void Server::OpenTaskDatabase() {
  dm_.Close();
  sharedTasks_.Close();
  const TaskOptions options{.format = ReportFormatOf(Settings),
                            .commandTtl = std::chrono::seconds(Settings.CommandTTLSec),
                            .log = &log_,
                            .expired = metrics_ ? &metrics_->tasksExpired : nullptr,
                            .now = {},
                            .maxPerTerminal = Settings.MaxPerTerminal};
  if (tasks_ == &dm_) {
    try {
      dm_.Open(Settings.ProgramDir + "upd_sw.mdb", options);
    } catch (const std::exception&) {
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
  log_.Append(tasks_->IsOpen() ? "DB for transmiting files opened" : "DB for transmiting files inaccessible");
  StartExpiryTimer();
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

void Server::CreateDatabaseWriter() {
  dbWriter_ = std::make_unique<DatabaseWriter>(*centralDb_, queues_.mobiles, Settings);
  if (dbFeeder_) dbWriter_->SetOnStored([feeder = dbFeeder_.get()](std::size_t n) { feeder->Stored(n); });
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
  return {{"listener",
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
          {"central_database", [this] { return HealthReading{CentralState()}; }}};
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

void Server::OpenLogFile() {
  if (Settings.LogFile.empty() || logFile_) return;
  // The lines logged so far, without the empty line the log starts with.
  std::vector<std::string> earlier = log_.Lines();
  if (!earlier.empty() && earlier.front().empty()) earlier.erase(earlier.begin());
  try {
    logFile_ = std::make_unique<LogFile>(log_, Settings.LogFile, earlier);
  } catch (const std::system_error& e) {
    log_.Append(e.what());
    return;
  }
  ListenForHangup();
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
  queues_.mobiles.Clear();

  // Closing the listener ends every terminal connection with its own end lines.
  if (terminalServer_) terminalServer_->Stop();
  terminalServer_.reset();
  // After the connections, so that their last records are published too.
  if (stream_) stream_->Stop();
  stream_.reset();
  queues_.toStream.Clear();
  dataChannel_.reset();
  queues_.toSend.Clear();
  dm_.Close();
  sharedTasks_.Close();
}

}  // namespace telvaro
