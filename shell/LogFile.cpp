#include "shell/LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace telvaro {
namespace {

/// The writer's longest sleep while nothing comes; a line, Reopen or a stop request ends it.
constexpr auto IdleWait = std::chrono::seconds(1);

int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

/// Writes the local date and time of `t` as "yyyy-mm-dd hh:mm:ss.zzz ", reusing the
/// calendar fields of the second before when `t` falls in the same second.
class Stamp {
 public:
  void Append(std::string& out, std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    if (secs.count() != second_) {
      second_ = secs.count();
      const std::time_t tt = static_cast<std::time_t>(second_);
      std::tm tm{};
      localtime_r(&tt, &tm);
      text_ = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    fmt::format_to(std::back_inserter(out), "{}.{:03} ", text_, ms);
  }

 private:
  long long second_ = -1;
  std::string text_;
};

}  // namespace

LogFile::LogFile(OperatorLog& log, std::string path, const std::vector<std::string>& earlier, std::size_t queueLimit)
    : log_(log), path_(std::move(path)), queueLimit_(queueLimit), fd_(OpenForAppend(path_)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Could not open the log file " + path_);
  for (const auto& line : earlier) Queue(line);
  writer_.Start("tv-logfile", [this](std::stop_token stop) { Run(std::move(stop)); });
  log_.AddObserver(this);
}

LogFile::~LogFile() {
  log_.RemoveObserver(this);
  // The writer ends once everything queued is written.
  writer_.Stop();
  ::close(fd_);
}

void LogFile::Reopen() {
  {
    std::lock_guard lock(mutex_);
    reopen_ = true;
  }
  wakeup_.Ring();
}

void LogFile::LineAppended(std::string_view line) { Queue(line); }

void LogFile::Queue(std::string_view line) {
  // The clock is read without a system call; the calendar is the writer's work.
  const auto now = std::chrono::system_clock::now();
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= queueLimit_) {
      ++dropped_;
      return;
    }
    first = queue_.empty();
    queue_.push_back({now, std::string(line)});
  }
  // Later lines find the writer woken, or pacing, and wait for its next batch.
  if (first) wakeup_.Ring();
}

void LogFile::Run(std::stop_token stop) {
  std::vector<Entry> batch;
  std::string text;
  Stamp stamp;
  std::uint64_t lost = 0;  ///< lines the file refused, reported with the next drop count
  for (;;) {
    std::uint64_t dropped = 0;
    bool reopen = false;
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty() && dropped_ == 0 && lost == 0 && !reopen_) {
        if (stop.stop_requested()) return;  // everything written
        lock.unlock();
        // A line queued after the look above rings; so does Reopen.
        wakeup_.Wait(stop, Wakeup::Clock::now() + IdleWait);
        continue;
      }
      batch.swap(queue_);
      dropped = std::exchange(dropped_, 0) + std::exchange(lost, 0);
      reopen = std::exchange(reopen_, false);
    }

    text.clear();
    for (const Entry& e : batch) {
      stamp.Append(text, e.time);
      text.append(e.text) += '\n';
    }
    // Lines are dropped only while the queue is full, so after every line taken here
    // and before any line queued from now on.
    if (dropped > 0) {
      stamp.Append(text, std::chrono::system_clock::now());
      text += fmt::format("Log file: {} lines were dropped\n", dropped);
    }
    if (!text.empty() && !WriteAll(text)) lost = batch.size() + dropped;
    batch.clear();
    // Lines logged before the request still go to the file that was moved away.
    if (reopen) OpenAnew();
    // A file that refused the batch is tried again at the pace, not at once; at a stop
    // what it refuses is lost with it.
    if (lost > 0 && stop.stop_requested()) return;
    wakeup_.Pace(stop);
  }
}

bool LogFile::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LogFile::OpenAnew() {
  const int fd = OpenForAppend(path_);
  if (fd < 0) {
    // The old file stays open: lines go on to it rather than nowhere.
    log_.Append("Could not reopen the log file " + path_ + ": " + std::generic_category().message(errno));
    return;
  }
  ::close(fd_);
  fd_ = fd;
}

}  // namespace telvaro
