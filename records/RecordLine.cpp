/*
 * Logs a record's line either as finished text, when observers want every line, or as a deferred
 * RecordLine.
 */
#include "records/RecordLine.h"

namespace telvaro {

void AppendRecordLine(OperatorLog& log, const TerminalRecord& record,
                      const std::shared_ptr<const RenderOptions>& options) {
  if (log.RecordLinesObserved()) {
    log.Append(record.Print(*options), LineKind::Record);
  } else {
    log.Append(std::make_shared<const RecordLine>(record, options));
  }
}

}  // namespace telvaro
