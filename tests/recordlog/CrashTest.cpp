#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/recordlog/LogFixture.h"

namespace telvaro {
namespace {

using test::Numbered;

/// What the child tells after each flush: records committed, and the cursor's
/// committed position.
struct Report {
  std::uint64_t committed = 0;
  std::uint64_t cursor = 0;
};

/// The child: appends numbered records without end, flushing every 64 and moving a
/// cursor to 10 behind; after each flush it reports what is committed. Never returns.
[[noreturn]] void AppendUntilKilled(const RecordLogOptions& options, int reportFd) {
  try {
    RecordLog log(options, nullptr);
    LogCursor cursor = log.OpenCursor("fwd", CursorStart::Oldest);
    log.Start();
    for (std::uint32_t k = 1;; ++k) {
      log.Append(Numbered(k));
      if (k % 64 != 0) continue;
      // A forwarder moves only over records it read, which are committed ones.
      if (!log.Flush(test::Soon())) _exit(3);
      cursor.Advance(k - 10);
      if (!log.Flush(test::Soon())) _exit(3);
      const Report r{k, k - 10};
      if (write(reportFd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(4);
    }
  } catch (...) {
    _exit(5);
  }
}

// A process killed while it appends: everything it was told is committed is in the
// file, in order, byte for byte, without a gap; what is missing is only the tail that
// was not committed yet, and the cursor is where it was last stored.
TEST(RecordLogCrash, CommittedRecordsAndCursorsSurviveAKill) {
  // Killed after these many reports, and after this much more appending.
  const struct {
    int reports;
    int extraMicroseconds;
  } kills[] = {{5, 0}, {20, 300}, {40, 3000}};
  for (const auto& kill : kills) {
    SCOPED_TRACE(kill.reports);
    test::TempDir dir("telvaro-crash");
    RecordLogOptions options = test::TestOptions(dir);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      AppendUntilKilled(options, fds[1]);
    }
    close(fds[1]);
    Report last;
    for (int i = 0; i < kill.reports; ++i) ASSERT_EQ(read(fds[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    usleep(kill.extraMicroseconds);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    close(fds[0]);

    const auto stored = test::Stored(options.path);
    ASSERT_GE(stored.size(), last.committed);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const auto k = static_cast<std::uint32_t>(i + 1);
      ASSERT_EQ(stored[i].seq, k);
      const TerminalRecord expected = Numbered(k);
      ASSERT_EQ(std::memcmp(&stored[i].record.Rec, &expected.Rec, RecordSize), 0) << k;
    }
    RecordLog log(options, nullptr);
    EXPECT_EQ(log.LastCommitted(), stored.size());
    LogCursor cursor = log.OpenCursor("fwd", CursorStart::End);
    EXPECT_GE(cursor.Position(), last.cursor);
    EXPECT_LE(cursor.Position(), stored.size());
    // Appending goes on after the last record that survived.
    log.Start();
    log.Append(Numbered(1));
    ASSERT_TRUE(log.Flush(test::Soon()));
    EXPECT_EQ(log.LastCommitted(), stored.size() + 1);
  }
}

}  // namespace
}  // namespace telvaro
