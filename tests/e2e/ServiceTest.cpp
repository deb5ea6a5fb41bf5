// The real server run as a service would run it: its lasting log file, reopened on
// SIGHUP after a rename, and its notices to a service manager's socket.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <fstream>
#include <regex>

#include "tests/e2e/Harness.h"

namespace telvaro::test {
namespace {

std::vector<std::string> FileTexts(const std::string& path) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*))");
  std::ifstream in(path);
  std::vector<std::string> texts;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    texts.push_back(std::regex_match(l, m, stamp) ? std::string(m[1]) : "<no date>: " + l);
  }
  return texts;
}

/// The console's log lines, without its label and panel lines.
std::vector<std::string> LogLines(const std::vector<std::string>& output) {
  std::vector<std::string> lines;
  for (const auto& l : output)
    if (!l.starts_with("== ")) lines.push_back(l);
  return lines;
}

TEST_F(E2ETest, LogFileHoldsEveryLineAndIsReopenedOnSighup) {
  WriteIni("LogFile=telvaroserver.log\n");
  const std::string path = Home() + "/telvaroserver.log";
  auto server = StartServer();

  // logrotate moves the file and sends SIGHUP; the server goes on in a new file.
  fs::rename(path, path + ".1");
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
    // Sent again every second: under the thread sanitizer a signal is now and then
    // never acted on (see Stop). A second reopen appends to the same new file.
    if (i % 100 == 0) server->Signal(SIGHUP);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(path));
  ASSERT_EQ(RunCtl({"command", "350000000000000", "getver"}), 0);
  ASSERT_TRUE(server->WaitForPrefix("Got command for 350000000000000"));
  ASSERT_EQ(Stop(*server), 0);

  const auto before = FileTexts(path + ".1");
  const auto after = FileTexts(path);
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(before.front().starts_with("Telvaro Server")) << before.front();
  EXPECT_TRUE(before.back().starts_with("Server started successfully at ")) << before.back();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), "Got command for 350000000000000");
  // Together the two files hold every log line of the console, in its order.
  std::vector<std::string> both = before;
  both.insert(both.end(), after.begin(), after.end());
  EXPECT_EQ(both, LogLines(server->Output()));
}

TEST_F(E2ETest, LogFileThatCannotBeOpenedIsReportedAndTheServerRunsOn) {
  WriteIni("LogFile=no-such-directory/telvaroserver.log\n");
  auto server = StartServer();
  ASSERT_EQ(Stop(*server), 0);
  const auto out = server->Output();
  EXPECT_EQ(CountLines(out, [&](const std::string& l) {
              return l == "Could not open the log file " + Home() + "/no-such-directory/telvaroserver.log: "
                          "No such file or directory";
            }),
            1u)
      << ::testing::PrintToString(out);
}

// [Server] LogRecords=0 leaves the record lines out of the console and the log file and
// keeps every other line there; the data pipe carries the records either way.
TEST_F(E2ETest, RecordLinesCanBeLeftOutOfTheConsoleAndTheLogFile) {
  struct Case {
    const char* logRecords;
    std::size_t recordLines;  ///< the handshake's and three positions'
  };
  for (const Case c : {Case{"1", 4}, Case{"0", 0}}) {
    SCOPED_TRACE(std::string("LogRecords=") + c.logRecords);
    const std::string file = std::string("records-") + c.logRecords + ".log";
    WriteIni("DelayBeforeCmd=50\nLogFile=" + file + "\nLogRecords=" + c.logRecords + "\n");
    auto server = StartServer();
    auto tail = Tail(*server, false, 1);
    auto sim = Sim({"-n", "1", "--records", "3", "--frames", "1", "--duration", "0"});
    ASSERT_EQ(sim->Wait(), 0);
    ASSERT_TRUE(tail->WaitForOutput([](const std::vector<std::string>& lines) {
      return CountLines(lines, [](const std::string& l) { return l.starts_with("ID=350000000000000 Cnt="); }) == 3;
    }));
    ASSERT_TRUE(server->WaitForPrefix("Thread ended with "));
    ASSERT_EQ(Stop(*server), 0);

    const auto console = LogLines(server->Output());
    const auto isRecord = [](const std::string& l) { return l.starts_with("ID="); };
    EXPECT_EQ(CountLines(console, isRecord), c.recordLines) << ::testing::PrintToString(console);
    for (const char* kept : {"Command for 350000000000000 sent.", "Thread ended with ", "Client connected"})
      EXPECT_EQ(CountLines(console, [&](const std::string& l) { return l.starts_with(kept); }), 1u) << kept;
    // The file holds what the console shows.
    EXPECT_EQ(FileTexts(Home() + "/" + file), console);
  }
}

/// A datagram socket standing for the service manager's, named in NOTIFY_SOCKET for the
/// programs this test starts.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof a.sun_path) throw std::runtime_error("no notify socket");
    path.copy(a.sun_path, path.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot bind " + path);
    const timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  /// Every notice received so far and until `last` arrives or the deadline passes.
  const std::vector<std::string>& ReceiveUntil(const std::string& last, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::find(notices_.begin(), notices_.end(), last) == notices_.end() &&
           std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) notices_.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return notices_;
  }

 private:
  int fd_;
  std::vector<std::string> notices_;
};

TEST_F(E2ETest, NotifiesTheServiceManagerOfReadinessStatusWatchdogAndStopping) {
  WriteIni();
  NotifySocket manager(Home() + "/notify");
  setenv("WATCHDOG_USEC", "200000", 1);
  auto server = StartServer();
  unsetenv("WATCHDOG_USEC");

  const std::string status = "STATUS=Port " + std::to_string(Port()) + " for Krestel is ready to use.";
  manager.ReceiveUntil("READY=1");
  // Half the watchdog's interval: a few pings in half a second.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(Stop(*server), 0);
  const auto notices = manager.ReceiveUntil("STOPPING=1");

  const auto at = [&](const std::string& n) { return std::find(notices.begin(), notices.end(), n) - notices.begin(); };
  const auto count = static_cast<std::ptrdiff_t>(notices.size());
  EXPECT_LT(at(status), at("READY=1")) << ::testing::PrintToString(notices);
  EXPECT_LT(at("READY=1"), at("STOPPING=1")) << ::testing::PrintToString(notices);
  EXPECT_LT(at("STOPPING=1"), count) << ::testing::PrintToString(notices);
  EXPECT_GE(std::count(notices.begin(), notices.end(), "WATCHDOG=1"), 3) << ::testing::PrintToString(notices);
  // Nothing after the shutdown began but what the shutdown itself changes.
  for (auto i = at("STOPPING=1") + 1; i < count; ++i) EXPECT_NE(notices[i], "WATCHDOG=1");
}

// A service whose start went wrong must fail where systemd sees it, not report ready.
TEST_F(E2ETest, StrictStartEndsAtTheErrorWithoutTellingTheServiceManagerItIsReady) {
  WriteIni("LogFile=no-such-directory/telvaroserver.log\nStrictStart=1\n");
  NotifySocket manager(Home() + "/notify");
  Process server(TELVARO_SERVER, {"--console", "--home", Home()});
  ASSERT_EQ(server.Wait(), 1);
  EXPECT_EQ(server.Errors(), std::vector<std::string>{"Error: The start ends at the error above: [Server] StrictStart=1"});
  const auto out = server.Output();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "Could not open the log file " + Home() + "/no-such-directory/telvaroserver.log: "
                        "No such file or directory");
  const auto notices = manager.ReceiveUntil("READY=1", 500ms);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "READY=1"), 0) << ::testing::PrintToString(notices);
}

}  // namespace
}  // namespace telvaro::test
