/*
 * Runs one thread per open instance that loops until the instance's closing descriptor becomes
 * readable. On each pass it remakes a lost notification connection and resubscribes, repairing the
 * pool and retrying unreleased holds about once a second. While listening, it also updates the
 * instance's heartbeat row. Each notification payload is a hex-encoded terminal id, which is
 * touched in the held terminals so its next hand-out asks the database.
 */
#include "tasks/PgTaskWatcher.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/Hex.h"
#include "tasks/PgTaskInstance.h"

namespace telvaro {
namespace {

using namespace std::chrono_literals;
using pg::Clock;

/// Pause between attempts to make again what was lost.
constexpr auto ReconnectPause = 1s;

Clock::time_point StatementDeadline() { return Clock::now() + PgTaskInstance::StatementTimeout; }

}  // namespace

PgTaskWatcher::PgTaskWatcher(PgTaskInstance& db, std::unique_ptr<pg::Connection> listener)
    : db_(db), listener_(std::move(listener)), thread_([this] { Watch(); }) {}

PgTaskWatcher::~PgTaskWatcher() {
  if (thread_.joinable()) thread_.join();
}

void PgTaskWatcher::Listen(pg::Connection& listener, const std::string& channel) {
  listener.ExecScript("LISTEN " + listener.QuoteIdentifier(channel), StatementDeadline());
}

void PgTaskWatcher::Watch() {
  // With lease 60s the heartbeat runs every 15s; with lease 3s, 3/4 truncates to 0 and the
  // one-second floor applies.
  const auto beat = std::max<std::chrono::seconds>(1s, db_.lease / 4);
  auto nextBeat = Clock::now() + beat;
  auto nextRepair = Clock::now() + ReconnectPause;
  for (;;) {
    if (!listening_) {
      try {
        listener_ = db_.Connect();
        Listen(*listener_, db_.channel);
        listening_ = true;
        // Notifications sent while disconnected are gone, so every held terminal is checked again.
        Recheck();
        db_.Log("Task database notifications resumed");
      } catch (const std::exception&) {
        listening_ = false;
      }
    }
    const auto now = Clock::now();
    if (now >= nextRepair) {
      db_.pool_->Repair();
      db_.RetryReleases();
      nextRepair = now + ReconnectPause;
    }
    if (listening_ && now >= nextBeat) {
      try {
        listener_->Exec("UPDATE TaskInstances SET SeenAt = now() WHERE ID = $1", pg::Params().Int8(db_.instance),
                        StatementDeadline());
        nextBeat = now + beat;
      } catch (const std::exception& e) {
        listening_ = false;
        db_.Log(std::string("Task database notifications lost: ") + e.what());
      }
    }
    const auto until = listening_ ? std::min(nextBeat, nextRepair) : nextRepair;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // poll ignores a negative descriptor, so while not listening only the close signal is watched.
    pollfd fds[2] = {{db_.closing_.Fd(), POLLIN, 0}, {listening_ ? listener_->Socket() : -1, POLLIN, 0}};
    // The wait is capped at one second and never negative; a poll error other than EINTR just
    // starts the next pass.
    if (::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 0, 1000))) < 0 && errno != EINTR) continue;
    if (fds[0].revents != 0) return;
    if (!listening_ || fds[1].revents == 0) continue;
    if (!listener_->ConsumeInput()) {
      listening_ = false;
      db_.Log("Task database notifications lost: the connection broke");
      continue;
    }
    while (const auto payload = listener_->NextNotification())
      if (const auto id = FromHex(*payload)) db_.held.Touch(*id);
  }
}

void PgTaskWatcher::Recheck() {
  const auto snapshot = db_.held.Snapshot();
  const pg::Rows rows = listener_->Exec("SELECT DISTINCT DEV_ID FROM TASKS", pg::Params(), StatementDeadline());
  std::unordered_set<std::string_view> queued;
  for (int r = 0; r < rows.Count(); ++r) queued.insert(rows.Bytes(r, 0));
  for (const auto& [id, gen] : snapshot) {
    // Terminals with rows are touched; the rest get a count of 0 with the generation from the
    // snapshot.
    if (queued.contains(id)) db_.held.Touch(id);
    else db_.held.Counted(id, gen, 0);
  }
}

}  // namespace telvaro
