/*
 * Times two render paths: the log line of one fixed position record, which Position builds once
 * and BM_PrintPosition prints on every turn, and DisplayText on a 200-byte string.
 */
#include <benchmark/benchmark.h>

#include "records/Events.h"
#include "records/Text.h"
#include "records/TerminalRecord.h"

namespace telvaro {
namespace {

TerminalRecord Position() {
  TerminalRecord m;
  m.Rec.ID.assign("356307042441013");
  m.Rec.Io(105) = 123456;
  m.Rec.GNSS.UTC = EncodeDateTime({2015, 3, 7, 14, 5, 9, 0});
  m.Rec.GNSS.Lat = 55.755812;
  m.Rec.GNSS.Lon = 37.617345;
  m.Rec.GNSS.Speed = 61;
  m.Rec.GNSS.Valid = 1;
  m.Rec.GNSS.Sat = 12;
  m.Rec.GNSS.GNSS = 3;
  m.Rec.GNSS.Alt = 152;
  m.Rec.GNSS.Az = 271;
  m.Rec.Event = 7;
  return m;
}

// The log line of a position record with a named event: the line every AVL record gets.
void BM_PrintPosition(benchmark::State& state) {
  // The event name is set before the timed loop, so the record's event 7 has a name to print and
  // the assignment is not part of the figure.
  Events[7] = "Тревога кнопка";
  const TerminalRecord m = Position();
  const RenderOptions options;
  for (auto _ : state) benchmark::DoNotOptimize(m.Print(options));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintPosition);

void BM_DisplayTextCyrillic(benchmark::State& state) {
  const std::string text(200, '\xC0');
  for (auto _ : state) benchmark::DoNotOptimize(DisplayText(text));
  // Throughput is counted in input bytes, 200 per call.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DisplayTextCyrillic);

}  // namespace
}  // namespace telvaro
