// The connection layer under load: the listener with consumers draining both record
// queues and the operator log written to /dev/null. Prints, every interval, the
// connections held, the records taken from each queue per second, the process's CPU
// use and its resident memory (also per connection, over the memory before listening).
//
// usage: connections_load [--port P] [--threads T] [--seconds S] [--interval S] [--nobase]

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Worker.h"
#include "queues/RecordQueue.h"
#include "connections/TerminalServer.h"
#include "files/DiskFileSink.h"

namespace {

using namespace telvaro;
using Clock = std::chrono::steady_clock;

// Set from the signal handlers; the report loop notices it only after its current interval sleep
// ends.
std::atomic<bool> quit{false};

/// Writes every log line to /dev/null, as a console front end would write it out.
class NullFrontEnd : public OperatorLog::Observer {
 public:
  NullFrontEnd() : out_(std::fopen("/dev/null", "w")) {}
  ~NullFrontEnd() override { std::fclose(out_); }
  void LineAppended(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    // Counted for the final report, which prints how many lines the log delivered.
    ++lines;
  }
  // Label and panel updates are dropped; only appended lines are written and counted.
  void LabelChanged(std::string_view) override {}
  void PanelChanged(int, std::string_view) override {}
  std::atomic<std::uint64_t> lines{0};

 private:
  std::FILE* out_;
};

/// Drains `queue` completely on every wake-up, as the server's consumers do.
void Consume(std::stop_token stop, RecordQueue& queue, std::atomic<std::uint64_t>& taken) {
  std::vector<TerminalRecord> batch;
  while (!stop.stop_requested()) {
    // The 500 ms deadline bounds each wait, and a stop request ends it early, so the loop rechecks
    // the token and exits without needing a record to arrive.
    if (!queue.WaitForRecords(stop, RecordQueue::Clock::now() + std::chrono::milliseconds(500))) continue;
    queue.TakeAll(batch);
    taken += batch.size();
    // Pacing after each batch lets records that arrive meanwhile be taken together on the next
    // wake-up instead of one wake-up each.
    queue.Pace(stop);
  }
}

long RssKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  // The second field of statm counts resident pages; for example, 3000 pages of 4096 bytes give
  // 3000 * 4 = 12000 KB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // User plus system time of the whole process; the loop divides its growth by wall time, so two
  // busy cores read as 200%.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 4001, threads = 1;
  double seconds = 0, interval = 5;
  bool noBase = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag given last without a value reads "0"; flags that take a value skip it with ++i.
    const char* v = i + 1 < argc ? argv[i + 1] : "0";
    if (a == "--nobase") noBase = true;
    else if (a == "--port") port = std::stoi(v), ++i;
    else if (a == "--threads") threads = std::stoi(v), ++i;
    else if (a == "--seconds") seconds = std::stod(v), ++i;
    else if (a == "--interval") interval = std::stod(v), ++i;
  }
  // The handlers only set the flag, so a signal stops the run at the end of the current interval
  // rather than at once.
  std::signal(SIGINT, [](int) { quit = true; });
  std::signal(SIGTERM, [](int) { quit = true; });

  OperatorLog log;
  NullFrontEnd front;
  log.AddObserver(&front);
  std::atomic<std::uint64_t> dbTaken{0}, sendTaken{0};
  RecordQueue mobiles, toSend;
  Worker db, clients;
  // Both consumers run before the server starts, so records queued from the first connection are
  // drained at once.
  db.Start("dbwriter", [&](std::stop_token stop) { Consume(std::move(stop), mobiles, dbTaken); });
  clients.Start("datachannel", [&](std::stop_token stop) { Consume(std::move(stop), toSend, sendTaken); });

  // The default settings: a database configured (unless --nobase), fuel event 150.
  DiskFileSink files;
  ConnectionEnv env;
  env.log = &log;
  env.files = &files;
  env.mobiles = &mobiles;
  env.toSend = &toSend;
  env.toDatabase = !noBase;
  env.parser.dbEvents = {150};
  TerminalServer server(env);
  // Measured before Start, so the per-connection figure counts only the memory added by listening
  // and connections.
  const long baseKb = RssKb();
  server.Start(static_cast<std::uint16_t>(port), threads);
  std::printf("listening at %d with %d I/O threads, open-file limit %llu, RSS %ld KB\n", port, threads,
              static_cast<unsigned long long>(RaiseOpenFileLimit()), baseKb);
  std::fflush(stdout);

  const Clock::time_point t0 = Clock::now();
  Clock::time_point last = t0;
  double lastCpu = CpuSeconds();
  std::uint64_t lastDb = 0, lastSend = 0;
  std::size_t peakConnections = 0;
  Clock::time_point lastTrim = t0;
  // With --seconds 0 or less it runs until a signal; otherwise the check after the last sleep ends
  // it, so the run may overrun by up to one interval.
  while (!quit && (seconds <= 0 || Clock::now() - t0 < std::chrono::duration<double>(seconds))) {
    std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    const Clock::time_point now = Clock::now();
    // Rates divide by the measured gap rather than by --interval, since the sleep and the printing
    // stretch each round.
    const double dt = std::chrono::duration<double>(now - last).count();
    const double cpu = CpuSeconds();
    // Every 20 s freed heap memory is handed back to the system, so RSS follows the live
    // connections rather than blocks the allocator kept.
    if (now - lastTrim >= std::chrono::seconds(20)) {
      malloc_trim(0);
      lastTrim = now;
    }
    const std::size_t conns = server.ConnectionCount();
    peakConnections = std::max(peakConnections, conns);
    const long rss = RssKb();
    // Per connection: for example, 60000 KB over a base of 10000 KB with 25000 connections gives
    // 2.00 KB; it prints 0 when no connection is held.
    std::printf("t=%6.1fs connections %6zu | db %9.0f rec/s | data channel %9.0f rec/s | cpu %5.1f%% | rss %7ld KB (%.2f KB/conn)\n",
                std::chrono::duration<double>(now - t0).count(), conns, (dbTaken - lastDb) / dt,
                (sendTaken - lastSend) / dt, 100 * (cpu - lastCpu) / dt, rss,
                conns ? static_cast<double>(rss - baseKb) / static_cast<double>(conns) : 0.0);
    std::fflush(stdout);
    last = now;
    lastCpu = cpu;
    lastDb = dbTaken;
    lastSend = sendTaken;
  }
  // The server stops first so no new records enter the queues; each Worker Stop then asks its
  // consumer to stop and joins it.
  server.Stop();
  quit = true;
  db.Stop();
  clients.Stop();

  std::printf("stopped: peak connections %zu, records to the database queue %llu, to the data channel %llu, log lines %llu\n",
              peakConnections, static_cast<unsigned long long>(dbTaken.load()),
              static_cast<unsigned long long>(sendTaken.load()), static_cast<unsigned long long>(front.lines.load()));
  return 0;
}
