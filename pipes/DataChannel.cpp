#include "pipes/DataChannel.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace telvaro {

DataChannel::~DataChannel() { Stop(); }

void DataChannel::Start() {
  worker_.Start("tv-datachannel", [this](std::stop_token stop) { Execute(std::move(stop)); });
}

void DataChannel::Execute(std::stop_token stop) {
  report_.OutputReport("Thread for clients started, waitng for data");
  std::vector<TerminalRecord> records;
  while (!stop.stop_requested()) {
    if (!queue_.WaitForRecords(stop, RecordQueue::Clock::now() + IdleWait)) continue;
    // Everything queued goes out, in order and in batches, so no record waits for a
    // later wake-up.
    while (!stop.stop_requested()) {
      PipeServer* pipe = pipe_.load();
      queue_.Take(records, pipe ? BatchRecords(*pipe) : MaxBatchRecords);
      if (records.empty()) break;
      if (pipe) SendToPipeClients(*pipe, records);
    }
    queue_.Pace(stop);
  }
}

std::size_t DataChannel::BatchRecords(const PipeServer& pipe) noexcept {
  // A client that keeps up holds a few batches at most, far inside its queue bound.
  const std::uint64_t fit = pipe.QueueLimit() / (4 * sizeof(WireRecord));
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, MaxBatchRecords));
}

void DataChannel::SendToPipeClients(PipeServer& pipe, const std::vector<TerminalRecord>& records) {
  // Each record's image is made once; every client's queue shares the batch.
  auto batch = std::make_shared<PipeBatch>();
  batch->Reserve(records.size(), records.size() * sizeof(WireRecord));
  for (const auto& m : records)
    if (!m.Rec.ID.empty()) batch->Add(PipeBytes(reinterpret_cast<const std::uint8_t*>(&m.Rec), sizeof m.Rec));
  if (batch->Count() == 0) return;
  const PipeWrite shared = std::move(batch);
  // One snapshot of the client list, so that a client leaving meanwhile shows up as a
  // failed write rather than as an index outside the list.
  std::uint64_t sent = 0;
  for (const PipeHandle client : pipe.ClientList()) {
    try {
      if (pipe.Write(client, shared)) sent += shared->Count();
      else report_.OutputReport("Can not write to " + pipe.PipeName());
    } catch (...) {
      report_.OutputReport("Exception on writing to " + pipe.PipeName());
    }
  }
  if (metrics_) metrics_->dataPipeRecordsSent.Add(sent);
}

void AttachDataPipeHandlers(PipeServer& PS, OperatorLog& log, std::function<bool()> isClosing) {
  // Connect and disconnect differ only in their texts.
  const auto clientCountChanged = [&log, isClosing](std::string happened, std::string failure) {
    return [&log, isClosing, happened = std::move(happened), failure = std::move(failure)](PipeServer& sender,
                                                                                          PipeHandle pipe) {
      if (isClosing && isClosing()) return;
      try {
        log.SetPanel(2, fmt::format("Clients: {}", sender.ClientCount()));
        log.Append(happened + ", pipe num " + std::to_string(pipe));
      } catch (...) {
        log.Append(failure);
      }
    };
  };
  PS.OnPipeConnect = clientCountChanged("Client connected", "Exception when client connect");
  PS.OnPipeDisconnect = clientCountChanged("Client disconnected", "Exception when client disconnect");
  PS.OnPipeError = [&log](PipeServer&, PipeHandle, PipeContext, int errorCode) {
    log.Append("Pipe error. Code " + std::to_string(errorCode));
  };
}

}  // namespace telvaro
