#pragma once
// What the connections, their parsers, the log lines and the fuel report take from the
// settings, as the values they are built with once at start-up.

#include "base/ServerSettings.h"
#include "connections/TerminalConnection.h"
#include "queues/RecordQueue.h"
#include "records/TerminalRecord.h"
#include "tasks/TaskDatabase.h"

namespace telvaro {

/// The record queues start-up makes and hands to the connections and the consumers.
struct RecordQueues {
  RecordQueue mobiles;   ///< to the database writer
  RecordQueue toSend;    ///< to the data channel
  RecordQueue toStream;  ///< to the stream publisher
};

/// The log line's options of `s`.
RenderOptions RenderOptionsOf(const ServerSettings& s);

/// The fuel report's format of `s`.
ReportFormat ReportFormatOf(const ServerSettings& s);

/// The connections' settings of `s`: command pause, the queues of `queues` the records
/// go to and their bounds, the parsers' fuel events, download directory and decimal
/// separator, and the log line's options. The log, stores, file sink, black list and key
/// table are the caller's.
ConnectionEnv ConnectionEnvOf(const ServerSettings& s, RecordQueues& queues);

}  // namespace telvaro
