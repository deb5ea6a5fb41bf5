#pragma once
// The operator log's line of a terminal record, made only where the line is shown.

#include <memory>
#include <string>

#include "base/OperatorLog.h"
#include "records/TerminalRecord.h"

namespace telvaro {

/// A record's line as the log keeps it while nothing shows it: a copy of the record,
/// rendered with `options` when the line is read.
class RecordLine final : public LineSource {
 public:
  RecordLine(const TerminalRecord& record, std::shared_ptr<const RenderOptions> options)
      : record_(record), options_(std::move(options)) {}
  std::string Text() const override { return record_.Print(*options_); }

 private:
  TerminalRecord record_;
  std::shared_ptr<const RenderOptions> options_;
};

/// Appends the line of `record` to `log`: rendered now when an observer writes it out,
/// else kept as the record and rendered only if the line is read (the window, Lines()).
void AppendRecordLine(OperatorLog& log, const TerminalRecord& record,
                      const std::shared_ptr<const RenderOptions>& options);

}  // namespace telvaro
