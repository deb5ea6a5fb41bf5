/*
 * Publishes each appended operator-log line as an event, observing the log from construction until
 * destruction.
 */
#include "admin/LogFeed.h"

namespace telvaro {

LogFeed::LogFeed(OperatorLog& log, EventStream& events) : log_(log), events_(events) { log_.AddObserver(this); }

LogFeed::~LogFeed() { log_.RemoveObserver(this); }

void LogFeed::LineAppended(std::string_view line) { events_.Publish("log", line, "log"); }

}  // namespace telvaro
