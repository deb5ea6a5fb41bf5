/*
 * Tests the data channel, where a DataChannel thread takes records from a RecordQueue and writes
 * each one, as the raw bytes of its Rec, to every client of the pipe server named TelvaroPipe. The
 * fixture builds the queue, pipe server, metrics and thread together. It attaches the data-pipe
 * handlers, which put connect, disconnect and error lines in the operator log. The thread can
 * start before it has a pipe, and records still leave the queue until one is set.
 */
#include <cstring>
#include <thread>

#include "pipes/PipeClient.h"
#include "pipes/DataChannel.h"
#include "tests/pipes/PipeTestUtil.h"

namespace telvaro {
namespace {

TerminalRecord Record(const std::string& id, std::int32_t event) {
  TerminalRecord m;
  m.Rec.ID.assign(id);
  m.Rec.Event = event;
  // The last I/O element is set so that an image that is cut short or shifted fails the comparison
  // at its end.
  m.Rec.IOS[254] = 0x1122334455667788ull;  // the far end of the record
  return m;
}

std::vector<std::uint8_t> Image(const TerminalRecord& m) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&m.Rec);
  return {p, p + sizeof m.Rec};
}

/// The data pipe "TelvaroPipe" with its handlers and the data-channel thread.
class DataChannelTest : public test::PipeFixture {
 protected:
  DataChannelTest() : ps_(main_, Options()), metrics_({}), thread_(queue_, &metrics_) {
    ps_.SetPipeName("TelvaroPipe");
    // The predicate reads closing_ on each call, so a test can set it later and the handlers see
    // the change.
    AttachDataPipeHandlers(ps_, log_, [this] { return closing_; });
    thread_.SetReport(&log_);
  }
  // Stops the thread while the queue, metrics and log it was given still exist.
  ~DataChannelTest() override { thread_.Stop(); }

  void Produce(const TerminalRecord& m) {
    queue_.Add(m);
  }
  bool Logged(const std::string& line) const {
    const auto lines = log_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Runs the main loop until the server counts one more client, so ClientList and the log show the
  // new client when this returns.
  PipeClient Connect() {
    const int before = ps_.ClientCount();
    PipeClient c(PipeSocketPath(dir_.path(), "TelvaroPipe"));
    RunUntil([&] { return ps_.ClientCount() == before + 1; });
    return c;
  }

  OperatorLog log_;
  RecordQueue queue_;
  PipeServer ps_;
  ServerMetrics metrics_;
  DataChannel thread_;
  bool closing_ = false;
};

TEST_F(DataChannelTest, ConnectAndDisconnectLinesAndPanel) {
  ps_.SetActive(true);
  PipeHandle pipe = 0;
  {
    auto c = Connect();
    pipe = ps_.ClientList()[0];
    EXPECT_EQ(log_.Panel(2), "Clients: 1");
    EXPECT_TRUE(Logged("Client connected, pipe num " + std::to_string(pipe)));
  }
  RunUntil([&] { return ps_.ClientCount() == 0; });
  EXPECT_EQ(log_.Panel(2), "Clients: 0");
  EXPECT_TRUE(Logged("Client disconnected, pipe num " + std::to_string(pipe)));
  // An ordinary connect and disconnect writes no pipe error line.
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.rfind("Pipe error. Code ", 0), std::string::npos) << line;

  // While the server closes, connections are not reported; errors still are.
  closing_ = true;
  auto late = Connect();
  EXPECT_EQ(log_.Panel(2), "Clients: 0");
  // The error handler is called directly with code 24 to show that errors are still logged while
  // closing_ holds.
  ps_.OnPipeError(ps_, 0, pcListener, 24);
  EXPECT_EQ(log_.Lines().back(), "Pipe error. Code 24");
}

TEST_F(DataChannelTest, EveryClientGetsEveryRecordInOrder) {
  ps_.SetActive(true);
  auto a = Connect();
  auto b = Connect();
  thread_.SetPipe(&ps_);
  thread_.Start();

  std::vector<TerminalRecord> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(Record("356307042441013", i));
    Produce(sent.back());
    // If this record were delivered, the next image a client reads would not match sent, so the
    // loop below also checks that it is skipped.
    if (i == 20) Produce(Record("", 999));  // reaches nobody
  }
  for (auto* c : {&a, &b}) {
    for (const auto& m : sent) {
      const auto got = test::ReceiveRaw(c->Handle());
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), 2696u);
      EXPECT_EQ(*got, Image(m));
    }
  }
  // One per record and client; the count follows the last write.
  EXPECT_TRUE(RunUntil([&] { return metrics_.dataPipeRecordsSent.Value() == 2 * sent.size(); }));
  EXPECT_TRUE(Logged("Thread for clients started, waitng for data"));
}

TEST_F(DataChannelTest, RecordsLeaveTheQueueWithoutAPipe) {
  thread_.Start();
  for (int i = 0; i < 5; ++i) Produce(Record("1", i));
  RunUntil([&] { return queue_.Size() == 0; });
  // The thread keeps running and delivers once it has a pipe.
  ps_.SetActive(true);
  auto c = Connect();
  thread_.SetPipe(&ps_);
  const auto m = Record("2", 7);
  Produce(m);
  EXPECT_EQ(test::ReceiveRaw(c.Handle()), Image(m));
}

}  // namespace
}  // namespace telvaro
