// The record log at scale: builds a log of a fleet's day (by default 10,000 terminals,
// 5,787 of them reporting every 10 s and the rest every 10 minutes: about 50.6 million
// records), then times the history questions on it.
//
// usage: recordlog_load generate --path FILE [--terminals N] [--fast N] [--hours H]
//        recordlog_load query --path FILE [--samples N]
//
// `generate` appends from one thread as fast as the log takes the records (stopping
// while it reports a stall, as the server's connections do) and prints
// the rate, the process's CPU per 100,000 records and the file's bytes per record.
// `query` asks, for `samples` terminals drawn at random among those reporting every
// 10 s, for their whole day (8,640 records), twice (the second time the pages are in
// the page cache), and for the positions of every terminal, and prints percentiles.
// The day generated ends at the time of `generate`, and `query` asks for the 24 hours
// before the file's last record.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/recordlog/Fleet.h"
#include "recordlog/RecordLog.h"
#include "records/HistoryJson.h"
#include "sql/Sqlite.h"

namespace {

using namespace telvaro;
using Clock = std::chrono::steady_clock;

constexpr UnixMs Hour = 3600000;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuMs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

/// "p50 p99 max" of `ms`, in milliseconds.
std::string Percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))]; };
  char text[128];
  std::snprintf(text, sizeof text, "p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu)", at(0.5), at(0.99), ms.back(), ms.size());
  return text;
}

RecordLogOptions Options(const std::string& path) {
  RecordLogOptions o;
  o.path = path;
  o.keepDays = 36500;
  return o;
}

int Generate(const std::string& path, int terminals, int fast, int hours) {
  using namespace std::chrono;
  const UnixMs end = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 10000 * 10000;
  const UnixMs start = end - hours * Hour;
  const long offset = CurrentUtcOffsetSeconds();
  RecordLog log(Options(path), [](std::string line) { std::printf("log: %s\n", line.c_str()); });
  // Like the server's connections, the generator stops while the log is stalled.
  std::mutex mutex;
  std::condition_variable resumed;
  bool stalled = false;
  log.SetStallHook([&](bool s) {
    {
      std::lock_guard lock(mutex);
      stalled = s;
    }
    resumed.notify_all();
  });
  log.Start();
  const auto began = Clock::now();
  const double cpu0 = CpuSeconds();
  std::uint64_t n = 0;
  for (UnixMs t = start; t < end; t += 10000) {
    const bool slowToo = (t - start) % 600000 == 0;
    for (int i = 0; i < terminals; ++i) {
      if (i >= fast && !slowToo) continue;
      log.Append(bench::FleetRecord(i, t, offset));
      if (n % 1024 == 0) {
        std::unique_lock lock(mutex);
        resumed.wait(lock, [&] { return !stalled; });
      }
      if (++n % 5000000 == 0) {
        std::printf("%llu records, %.0f s\n", static_cast<unsigned long long>(n),
                    std::chrono::duration<double>(Clock::now() - began).count());
        std::fflush(stdout);
      }
    }
  }
  if (!log.Flush(Clock::now() + std::chrono::minutes(10))) std::printf("flush did not finish\n");
  log.Stop();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const double cpu = CpuSeconds() - cpu0;
  {
    sqlite::Database db(path);
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const auto bytes = std::filesystem::file_size(path);
  std::printf("%llu records in %.0f s: %.0f records/s; CPU %.1f s, %.3f s per 100k (record generation included);"
              " file %.2f GB, %.1f bytes per record\n",
              static_cast<unsigned long long>(n), seconds, static_cast<double>(n) / seconds, cpu,
              cpu / static_cast<double>(n) * 1e5, static_cast<double>(bytes) / 1e9,
              static_cast<double>(bytes) / static_cast<double>(n));
  return 0;
}

int Query(const std::string& path, int samples, int fast) {
  const auto opened = Clock::now();
  RecordLog log(Options(path), nullptr);
  std::printf("opened in %.0f ms, %llu records\n", Ms(Clock::now() - opened),
              static_cast<unsigned long long>(log.LastCommitted()));
  const auto q = log.OpenQueries();
  // The day: the 24 hours before the newest fix of terminal 0.
  const auto last = q->Last(bench::FleetId(0));
  if (!last.record) {
    std::printf("terminal 0 is not in the log\n");
    return 1;
  }
  const UnixMs to = last.record->recordTime + 1, from = to - 24 * Hour;
  std::mt19937 random(42);
  std::vector<int> picks(static_cast<std::size_t>(samples));
  for (int& p : picks) p = static_cast<int>(random() % static_cast<unsigned>(fast));
  // Wall time, and the thread's CPU time, which a machine shared with other loads
  // does not stretch.
  for (int pass = 1; pass <= 2; ++pass) {
    std::vector<double> times, cpu;
    std::size_t rows = 0;
    for (int p : picks) {
      const auto t0 = Clock::now();
      const double c0 = ThreadCpuMs();
      const HistoryPage page = q->Records({bench::FleetId(p), from, to, 10000, 0});
      times.push_back(Ms(Clock::now() - t0));
      cpu.push_back(ThreadCpuMs() - c0);
      rows += page.rows.size();
    }
    std::printf("pass %d: one terminal's 24 h (%.0f records on average): wall %s; CPU %s\n", pass,
                static_cast<double>(rows) / samples, Percentiles(times).c_str(), Percentiles(cpu).c_str());
  }
  {
    const HistoryPage page = q->Records({bench::FleetId(picks[0]), from, to, 10000, 0});
    const auto t0 = Clock::now();
    const double c0 = ThreadCpuMs();
    const std::string json = RenderRecordsJson(page.rows, "");
    std::printf("JSON of %zu records: wall %.1f ms, CPU %.1f ms, %.1f MB\n", page.rows.size(),
                Ms(Clock::now() - t0), ThreadCpuMs() - c0, static_cast<double>(json.size()) / 1e6);
  }
  std::vector<double> times, cpu;
  std::size_t count = 0;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    const double c0 = ThreadCpuMs();
    count = q->PositionsSince(from).size();
    times.push_back(Ms(Clock::now() - t0));
    cpu.push_back(ThreadCpuMs() - c0);
  }
  std::printf("positions of %zu terminals: wall %s; CPU %s\n", count, Percentiles(times).c_str(),
              Percentiles(cpu).c_str());
  const auto positions = q->PositionsSince(from);
  const auto t0 = Clock::now();
  const double c0 = ThreadCpuMs();
  const std::string json = RenderPositionsJson(positions);
  std::printf("JSON of %zu positions: wall %.1f ms, CPU %.1f ms, %.1f MB\n", positions.size(),
              Ms(Clock::now() - t0), ThreadCpuMs() - c0, static_cast<double>(json.size()) / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The record log at scale"};
  app.require_subcommand(1);
  std::string path;
  int terminals = 10000, fast = 5787, hours = 24, samples = 200;
  auto* generate = app.add_subcommand("generate", "build a log of a fleet's day");
  generate->add_option("--path", path, "the log's file")->required();
  generate->add_option("--terminals", terminals, "terminals in all");
  generate->add_option("--fast", fast, "of them, those reporting every 10 s (the rest every 10 minutes)");
  generate->add_option("--hours", hours, "hours of traffic");
  auto* query = app.add_subcommand("query", "time the history questions");
  query->add_option("--path", path, "the log's file")->required();
  query->add_option("--samples", samples, "terminals asked for their day");
  query->add_option("--fast", fast, "terminals reporting every 10 s when the log was made");
  CLI11_PARSE(app, argc, argv);
  try {
    if (generate->parsed()) return Generate(path, terminals, fast, hours);
    return Query(path, samples, fast);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
