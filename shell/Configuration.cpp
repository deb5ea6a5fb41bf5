/*
 * Turns the loaded settings into the values that the log lines, the fuel report and the terminal
 * connections are built with. ConnectionEnvOf points the environment at the queues inside the
 * caller's RecordQueues, so those queues must outlive it. It also clamps the integer settings
 * before they become sizes and durations.
 */
#include "shell/Configuration.h"

#include <algorithm>

namespace telvaro {

RenderOptions RenderOptionsOf(const ServerSettings& s) {
  return {.decimalSeparator = s.DecimalSeparator,
          .entitiesToPrint = s.EntitiesToPrintList,
          .counterNum = s.CounterNum,
          .timeLastPos = s.TimeLastPos};
}

ReportFormat ReportFormatOf(const ServerSettings& s) {
  return {.shortDateFormat = s.ShortDateFormat,
          .longTimeFormat = s.LongTimeFormat,
          .decimalSeparator = s.DecimalSeparator};
}

ConnectionEnv ConnectionEnvOf(const ServerSettings& s, RecordQueues& queues) {
  ConnectionEnv env;
  env.mobiles = &queues.mobiles;
  env.toSend = &queues.toSend;
  env.cmdDelay = std::chrono::milliseconds(s.DelayBeforeCmd);
  env.frameTimeout = std::chrono::seconds(std::max(0, s.FrameTimeoutSec));
  // With the stream the database writer reads the stream, not the connections' queue.
  env.toDatabase = !s.NoBase && s.StreamUrl.empty();
  env.proxyProtocol = s.ProxyProtocol;
  env.proxyFrom = s.ProxyFrom;
  // The max stops a negative setting from wrapping to a huge size_t; a setting of -3 gives 0.
  env.maxConnectionsPerAddress = static_cast<std::size_t>(std::max(0, s.MaxConnectionsPerAddress));
  // This is never under one second: a setting of 0 or -5 becomes 1 s.
  env.writeTimeout = std::chrono::seconds(std::max(1, s.WriteTimeoutSec));
  env.queueLimit = static_cast<std::size_t>(std::max(0, s.QueueLimit));
  env.toStream = s.StreamUrl.empty() ? nullptr : &queues.toStream;
  // Then the data channel takes every instance's records from the stream instead.
  if (env.toStream && s.StreamPipeFromStream) env.toSend = nullptr;
  env.streamQueueLimit = static_cast<std::size_t>(std::max(1, s.StreamQueueLimit));
  env.parser.dbEvents = ParseDBEvents(s.EventsToDB);
  env.parser.downloadDir = s.DownloadDir;
  env.parser.decimalSeparator = s.DecimalSeparator;
  // Built once and shared read-only by every copy of the environment.
  env.render = std::make_shared<const RenderOptions>(RenderOptionsOf(s));
  return env;
}

}  // namespace telvaro
