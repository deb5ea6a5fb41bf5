/*
 * Feeds the writer's queue from a record-log cursor on its own thread, keeping at most HighWater
 * data records in flight. Execute waits while the in-flight limit is reached, calls HandOver to
 * read past read_, and waits on the log when nothing new was read. HandOver books every record it
 * reads in reads_ before queuing the data frames. Stored runs on the writer thread and pops done
 * records in order, and AdvanceLocked moves the cursor past them. mutex_ guards reads_ and
 * inFlight_, which both threads share.
 */
#include "dbwriter/LogDbFeeder.h"

#include <exception>
#include <string>
#include <utility>

namespace telvaro {

LogDbFeeder::LogDbFeeder(LogCursor cursor, RecordQueue& queue, OperatorLog& log)
    : cursor_(std::move(cursor)), queue_(queue), read_(cursor_.Position()) {
  report_.SetReport(&log);
}

void LogDbFeeder::Start() {
  worker_.Start("tv-logtodb", [this](std::stop_token stop) { Execute(stop); });
}

std::size_t LogDbFeeder::InFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

void LogDbFeeder::Execute(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      if (inFlight_ >= HighWater) {
        // continue re-checks the stop token and the room after a wake-up or a Poll time-out.
        roomMade_.wait_for(lock, stop, Poll, [this] { return inFlight_ < HighWater; });
        continue;
      }
    }
    if (!HandOver()) {
      // The file could not be read: look again after a pause.
      std::unique_lock lock(mutex_);
      // The predicate is never true, so this is a Poll-long pause that only a stop cuts short.
      roomMade_.wait_for(lock, stop, Poll, [] { return false; });
      continue;
    }
    // Only an empty read waits on the log; a full read loops and reads again at once.
    if (batch_.empty()) cursor_.Wait(read_, LogCursor::Clock::now() + Poll, stop);
  }
}

bool LogDbFeeder::HandOver() {
  std::size_t room = 0;
  {
    std::lock_guard lock(mutex_);
    // Room left below the limit: with inFlight_ 1500, at most 500 more are read.
    room = HighWater - inFlight_;
  }
  try {
    cursor_.Read(read_, room, batch_);
  } catch (const std::exception& e) {
    if (!readFailing_) report_.OutputReport(std::string("Record log: could not read records for the database: ") + e.what());
    readFailing_ = true;
    batch_.clear();
    return false;
  }
  if (readFailing_) report_.OutputReport("Record log: records for the database read again");
  readFailing_ = false;
  if (batch_.empty()) return true;
  {
    // Booked before the records reach the queue, so that the writer's report finds them.
    std::lock_guard lock(mutex_);
    for (const LoggedRecord& r : batch_) {
      reads_.push_back({r.seq, r.record.dataFrame});
      // Records that are not data frames are booked with toWriter false, so the cursor can pass
      // them without the writer.
      if (r.record.dataFrame) ++inFlight_;
    }
    read_ = batch_.back().seq;
  }
  bool wake = false;
  for (const LoggedRecord& r : batch_)
    if (r.record.dataFrame && queue_.Add(r.record, RecordQueue::Wake::Later)) wake = true;
  if (wake) queue_.WakeConsumer();
  std::lock_guard lock(mutex_);
  AdvanceLocked(0);
  return true;
}

void LogDbFeeder::Stored(std::size_t n) {
  std::lock_guard lock(mutex_);
  std::uint64_t passed = 0;
  // reads_ holds seq 7 (data), 8 (not) and 9 (data). Stored(1) pops 7, then AdvanceLocked pops 8
  // and moves the cursor to 8, leaving 9.
  while (n > 0 && !reads_.empty()) {
    const Read r = reads_.front();
    reads_.pop_front();
    if (r.toWriter) {
      --n;
      --inFlight_;
    }
    passed = r.seq;
  }
  AdvanceLocked(passed);
  // Wakes Execute if it waits for room below HighWater.
  roomMade_.notify_all();
}

void LogDbFeeder::AdvanceLocked(std::uint64_t passed) {
  while (!reads_.empty() && !reads_.front().toWriter) {
    passed = reads_.front().seq;
    reads_.pop_front();
  }
  // passed 0 means nothing was passed, so the cursor stays.
  if (passed != 0) cursor_.Advance(passed);
}

}  // namespace telvaro
