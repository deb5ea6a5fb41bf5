// Figures of the record log: the stored image's encoding, and the CPU the whole log
// (appending thread and writer thread) spends per 100,000 records, with the bytes each
// record takes in the file.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "bench/recordlog/Fleet.h"
#include "recordlog/LogIntake.h"
#include "recordlog/RecordLog.h"
#include "records/HistoryJson.h"
#include "records/RecordImageCodec.h"
#include "sql/Sqlite.h"
#include "tests/support/TempDir.h"

namespace telvaro {
namespace {

constexpr UnixMs Day0 = 1735689600000;  // 2025-01-01T00:00:00Z

/// CPU seconds of the process (RUSAGE_SELF) or of the calling thread (RUSAGE_THREAD).
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_PackImage(benchmark::State& state) {
  const TerminalRecord m = bench::FleetRecord(17, Day0, 0);
  std::array<char, MaxPackedImageSize> out;
  for (auto _ : state) benchmark::DoNotOptimize(PackRecordImage(m.Rec, out));
  state.counters["packed_bytes"] = static_cast<double>(PackRecordImage(m.Rec).size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackImage);

void BM_UnpackImage(benchmark::State& state) {
  const std::string packed = PackRecordImage(bench::FleetRecord(17, Day0, 0).Rec);
  WireRecord rec;
  for (auto _ : state) benchmark::DoNotOptimize(UnpackRecordImage(packed, rec));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnpackImage);

// What Append costs the appending (terminal I/O) thread when nobody else appends:
// packing, the columns, and the copy into the intake; the writer's side is left out.
void BM_IntakeAdd(benchmark::State& state) {
  const TerminalRecord m = bench::FleetRecord(17, Day0, 0);
  LogIntake intake(std::size_t{1} << 40, std::size_t{1} << 39);
  LogBatch taken;
  std::size_t n = 0;
  for (auto _ : state) {
    intake.Add(m, 0);
    if (++n % 4096 == 0) {
      state.PauseTiming();
      taken.Clear();
      intake.TakeAll(taken);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntakeAdd);

// A day of one terminal (8,640 records) as the JSON answer of the history route.
void BM_RenderDayJson(benchmark::State& state) {
  std::vector<RecordRow> rows;
  for (int i = 0; i < 8640; ++i) {
    const TerminalRecord m = bench::FleetRecord(17, Day0 + i * 10000, 0);
    rows.push_back(RowOf(static_cast<std::uint64_t>(i + 1), m.Rec, true, Day0 + i * 10000 + 1000));
  }
  for (auto _ : state) benchmark::DoNotOptimize(RenderRecordsJson(rows, ""));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}
BENCHMARK(BM_RenderDayJson)->Unit(benchmark::kMillisecond);

// 100,000 records of `terminals` terminals (each reporting every 10 s) appended by one
// thread as fast as it can, until all are committed, into a log that already holds
// 300,000 records and the earlier iterations' (so that its page cache and buffers have
// grown, as in a running server): the process's CPU (appending and writer thread), the
// appending thread's share, and the file's bytes per record once the WAL is
// checkpointed into it.
void BM_Append100k(benchmark::State& state) {
  constexpr int N = 100000;
  constexpr int WarmUp = 3;
  const int terminals = static_cast<int>(state.range(0));
  std::vector<TerminalRecord> records;
  records.reserve(N);
  for (int i = 0; i < N; ++i) records.push_back(bench::FleetRecord(i % terminals, Day0 + i / terminals * 10000, 0));
  const double span = static_cast<double>(N / terminals) * 10 / SecsPerDay;  // one batch's time span, in days
  test::TempDir dir("telvaro-logbench");
  RecordLogOptions o;
  o.path = dir.path() + "/records.db";
  o.keepDays = 36500;
  double cpu = 0, appender = 0;
  const auto append = [&](RecordLog& log) {
    for (const TerminalRecord& m : records) log.Append(m);
    if (!log.Flush(std::chrono::steady_clock::now() + std::chrono::minutes(5))) state.SkipWithError("flush");
  };
  const auto later = [&] {  // the next batch comes later
    for (TerminalRecord& m : records) {
      m.Rec.RecTime += span;
      m.Rec.GNSS.UTC += span;
    }
  };
  {
    RecordLog log(o, nullptr);
    log.Start();
    for (int i = 0; i < WarmUp; ++i) {
      append(log);
      later();
    }
    for (auto _ : state) {
      const double before = CpuSeconds(RUSAGE_SELF), beforeThread = CpuSeconds(RUSAGE_THREAD);
      append(log);
      cpu += CpuSeconds(RUSAGE_SELF) - before;
      appender += CpuSeconds(RUSAGE_THREAD) - beforeThread;
      state.PauseTiming();
      later();
      state.ResumeTiming();
    }
  }
  {
    sqlite::Database db(o.path);
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["cpu_s_per_100k"] = cpu / runs;
  state.counters["appender_cpu_s_per_100k"] = appender / runs;
  const double appended = static_cast<double>(N) * (runs + WarmUp);
  state.counters["file_bytes_per_record"] = static_cast<double>(std::filesystem::file_size(o.path)) / appended;
  state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_Append100k)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace telvaro

BENCHMARK_MAIN();
