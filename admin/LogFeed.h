#pragma once
// The operator log's lines as events: every appended line is published as an event
// "log" (topic "log") while the feed exists.

#include "admin/EventStream.h"
#include "base/OperatorLog.h"

namespace telvaro {

class LogFeed final : public OperatorLog::Observer {
 public:
  /// Observes `log` until destroyed; both must outlive the feed.
  LogFeed(OperatorLog& log, EventStream& events);
  ~LogFeed() override;
  LogFeed(const LogFeed&) = delete;
  LogFeed& operator=(const LogFeed&) = delete;

  void LineAppended(std::string_view line) override;
  void LabelChanged(std::string_view) override {}
  void PanelChanged(int, std::string_view) override {}

 private:
  OperatorLog& log_;
  EventStream& events_;
};

}  // namespace telvaro
