// telvaroctl's commands over the HTTP endpoint, against a fake endpoint in the test that
// answers as the server's does: tables and raw JSON, the token, error answers, health,
// history in pages.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"
#include "tests/support/TestCertificate.h"

namespace telvaro {
namespace {

using Json = nlohmann::json;

// Runs the telvaroctl binary as a child process against an in-process httplib server that imitates
// the server's HTTP endpoint, then compares the exit status, stdout and stderr with exact expected
// text. FakeEndpoint registers its handlers in the constructor, binds an ephemeral loopback port
// and serves on its own thread until destroyed. The handlers record task requests, POST keys and
// bodies, and records-query parameters under one mutex, so a test can read what was sent after
// each call. Each test gets a fresh temporary home directory and fake: Ctl passes that home to
// every invocation, and WriteIni rewrites the settings file there between calls.
const std::string Imei = "350000000000001";

/// An endpoint with two terminals, tasks for the first, and health that a test sets.
class FakeEndpoint {
 public:
  // The server defaults to plain HTTP, and the HTTPS test passes an httplib::SSLServer instead.
  // All handlers are registered before the bind, and the listening thread starts last, so Port()
  // is valid as soon as the constructor returns.
  explicit FakeEndpoint(std::string token, std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : token_(std::move(token)), server_(std::move(server)) {
    // A fixed list. The second terminal has an empty id and a null last_message, so the table must
    // show "-" for both.
    server_->Get("/terminals", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"([{"id":"350000000000001","peer":"10.0.0.5","port":40122,"connected_since":"2026-12-10T16:00:00.123Z",)"
          R"("last_message":"2026-12-10T16:05:00.000Z","records":123,"tasks_queued":2},)"
          R"({"id":"","peer":"10.0.0.6","port":40200,"connected_since":"2026-12-10T16:06:00.000Z",)"
          R"("last_message":null,"records":0,"tasks_queued":0}])",
          "application/json");
    });
    // Only Imei has tasks. Any other digit-only ID gets "[]", which the tool reports as "No task
    // is queued for ...".
    server_->Get(R"(/terminals/(\d+)/tasks)", [this](const httplib::Request& req, httplib::Response& res) {
      Note(req);
      res.set_content(req.matches[1] == Imei ? R"([{"n":17,"kind":"command","size":42,"queued_at":"2026-12-10T16:00:00.123Z"},)"
                                               R"({"n":18,"kind":"file_block","size":1030,"queued_at":null}])"
                                             : "[]",
                      "application/json");
    });
    // The optional second group is a task number. Without it, all tasks go and the answer is
    // removed 2. With "17", the answer is removed 1. Any other number gets a 404.
    server_->Delete(R"(/terminals/(\d+)/tasks(?:/(\d+))?)", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before the token check, so a refused cancel still appears in Requests().
      Note(req);
      if (req.get_header_value("Authorization") != "Bearer " + token_) {
        Error(res, 401, "a Bearer token is needed");
      } else if (req.matches[2].matched && req.matches[2] != "17") {
        Error(res, 404, "terminal " + std::string(req.matches[1]) + " has no task " + std::string(req.matches[2]));
      } else {
        res.set_content(req.matches[2].matched ? R"({"removed":1})" : R"({"removed":2})", "application/json");
      }
    });
    // Queues as the server does: a task number per new Idempotency-Key, the first one's
    // again for a key seen before; 503 while the store is down. With a lost answer set,
    // the first request is answered only after the client gave up on it.
    server_->Post(R"(/terminals/(\d+)/tasks)", [this](const httplib::Request& req, httplib::Response& res) {
      // An absent header yields an empty key, so all keyless POSTs share one map entry.
      const std::string key = req.get_header_value("Idempotency-Key");
      bool lose = false;
      {
        std::lock_guard lock(m_);
        posts_.push_back({key, req.body});
        // exchange clears the flag in the same locked step, so only one POST is delayed.
        lose = std::exchange(loseAnswer_, false);
      }
      // Sleeps outside the lock, so the client's retry is handled meanwhile. 1500 ms outlasts the
      // one-second --timeout the lost-answer test uses.
      if (lose) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      // Checked before the key map, so a 503 consumes no task number; the POST was still recorded
      // above.
      if (!storeOpen_) return Error(res, 503, "the task database is not open");
      std::lock_guard lock(m_);
      // A new key takes nextTask_ and is answered with 201. A repeated key gets its stored number
      // with 200. For example, key A gives 41 and key B gives 42, and a retry with A gives 41
      // again. Whichever of two same-key requests reaches the map first queues the task.
      const auto [at, added] = keys_.try_emplace(key, nextTask_);
      if (added) ++nextTask_;
      res.status = added ? 201 : 200;
      res.set_content(Json{{"n", at->second}}.dump(), "application/json");
    });
    server_->Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
      // Only status and listener follow healthy_; the other checks are fixed. "something_new" is a
      // check the tool does not know and must still print.
      const bool ok = healthy_;
      res.status = ok ? 200 : 503;
      res.set_content(Json{{"status", ok ? "ok" : "failing"},
                           {"checks",
                            {{"listener", ok},
                             {"task_database", true},
                             {"central_database", "connected"},
                             {"central_database_lag", 12},
                             {"record_log", "writing"},
                             {"stream", "disconnected"},
                             {"stream_backlog", 7},
                             {"data_pipe", "listening"},
                             {"command_pipe", "down"},
                             {"something_new", false}}}}
                          .dump(),
                      "application/json");
    });
    server_->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
      // Now minus 90061.5 s, that is 86400 + 3600 + 60 + 1.5, so the tool shows an uptime starting
      // "1 d 01:01:0". It is computed per request, so the value stays right however long the test
      // has run.
      const double start =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 90061.5;
      std::ostringstream text;
      // 47448064 bytes is 45.25 MiB, printed as 45.2. The labelled bucket line checks that the
      // tool leaves labelled series out of its metrics.
      text << "# HELP telvaro_terminal_connections Terminal connections.\n"
           << "# TYPE telvaro_terminal_connections gauge\n"
           << "telvaro_terminal_connections 2\n"
           << "telvaro_records_received_total 123\n"
           << "telvaro_db_write_seconds_bucket{le=\"0.01\"} 5\n"
           << "process_resident_memory_bytes 47448064\n"
           << "process_start_time_seconds " << std::fixed << start << "\n";
      res.set_content(text.str(), "text/plain; version=0.0.4");
    });
    // A terminal's three records after `after`, in pages of `limit` (default 10000) but
    // of two at most.
    server_->Get(R"(/terminals/([^/]+)/records)", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded first, so even the 400 answer's parameters appear in HistoryRequests().
      NoteHistory(req);
      const std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
      // Only the literal "bad" is refused; every other value passes.
      if (req.has_param("from") && req.get_param_value("from") == "bad") return Error(res, 400, "from: \"bad\" is no time");
      const int after = req.has_param("after") ? std::stoi(req.get_param_value("after")) : 0;
      const int limit = req.has_param("limit") ? std::stoi(req.get_param_value("limit")) : 10000;
      // Pages hold at most two records, and there are three in total. With no parameters, last =
      // min(3, 0+2) = 2 and the next link says after=2. The second request gives min(3, 2+2) = 3
      // and no link. With limit=1, last = 1.
      const int last = std::min(3, after + std::min(limit, 2));
      std::string next;
      // The link always carries fixed from and to values, whatever the request sent. That is why
      // follow-up requests in the tests show 2024-01-01T00:00:00Z even after another --from.
      if (last < 3)
        next = "/terminals/" + std::string(req.matches[1]) + "/records?from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z" +
               "&after=" + std::to_string(last) + "&limit=" + std::to_string(limit) + "&format=" + format;
      // The link is sent as a header for every format. Only the JSON body also carries it as
      // "next".
      if (!next.empty()) res.set_header("Link", "<" + next + ">; rel=\"next\"");
      if (format == "csv") {
        std::string body = "seq,terminal\r\n";
        for (int n = after + 1; n <= last; ++n) body += std::to_string(n) + "," + std::string(req.matches[1]) + "\r\n";
        return res.set_content(body, "text/csv; charset=utf-8");
      }
      // The GPX body holds just the record count of this page, for example <gpx>2</gpx> for the
      // first one.
      if (format == "gpx") return res.set_content("<gpx>" + std::to_string(last - after) + "</gpx>\n", "application/gpx+xml");
      Json body = {{"records", Json::array()}};
      for (int n = after + 1; n <= last; ++n) body["records"].push_back({{"seq", n}});
      if (!next.empty()) body["next"] = next;
      res.set_content(body.dump(), "application/json");
    });
    server_->Get(R"(/terminals/([^/]+)/last)", [](const httplib::Request& req, httplib::Response& res) {
      // Only Imei has a last record. Any other ID gets a 404 whose text the tool repeats.
      if (req.matches[1] != Imei) return Error(res, 404, "the record log holds no record of " + std::string(req.matches[1]));
      res.set_content(R"({"position":null,"record":{"seq":7}})", "application/json");
    });
    // Port 0 semantics: the OS picks a free loopback port, and listen_after_bind blocks on the
    // thread until stop().
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~FakeEndpoint() {
    // stop() makes listen_after_bind return, so the join cannot hang.
    server_->stop();
    thread_.join();
  }

  int Port() const { return port_; }
  /// The parameters of each records request, "after=.. limit=.. format=..", in order.
  std::vector<std::string> HistoryRequests() {
    // Returns a copy taken under the lock, since the server thread may still be appending.
    std::lock_guard lock(m_);
    return history_;
  }
  // healthy_ and storeOpen_ are atomics because handlers read them on the server thread without
  // taking m_.
  void SetHealthy(bool ok) { healthy_ = ok; }
  void SetStoreOpen(bool open) { storeOpen_ = open; }
  /// The next POST's answer comes too late for a client that waits one second.
  void LoseNextAnswer() {
    std::lock_guard lock(m_);
    loseAnswer_ = true;
  }
  struct Post {
    std::string key, body;
  };
  /// The Idempotency-Key and body of each POST, in order.
  std::vector<Post> Posts() {
    std::lock_guard lock(m_);
    return posts_;
  }
  /// "METHOD PATH" of each request about tasks, in order.
  std::vector<std::string> Requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  // Called only by the tasks GET and DELETE handlers. POSTs go to posts_, so indexes into
  // Requests() count only those two kinds.
  void Note(const httplib::Request& req) {
    std::lock_guard lock(m_);
    requests_.push_back(req.method + " " + req.path);
  }
  void NoteHistory(const httplib::Request& req) {
    std::string line;
    // Names come in this fixed order whatever the query order, and absent parameters are skipped,
    // giving for example "limit=1 format=json".
    for (const char* name : {"from", "to", "after", "limit", "format"})
      if (req.has_param(name)) line += (line.empty() ? "" : " ") + std::string(name) + "=" + req.get_param_value(name);
    std::lock_guard lock(m_);
    history_.push_back(line);
  }
  // The {"error": text} shape, which the tool prints as "telvaroctl: text (HTTP status)".
  static void Error(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(Json{{"error", text}}.dump(), "application/json");
  }

  std::string token_;
  std::atomic<bool> healthy_{true};
  std::atomic<bool> storeOpen_{true};
  // Guarded by m_, unlike the two atomics.
  bool loseAnswer_ = false;
  std::vector<Post> posts_;
  // Idempotency-Key to the task number it first received; guarded by m_.
  std::map<std::string, long long> keys_;
  // The first task number handed out, which the expected "task 41" and "task 42" rely on.
  long long nextTask_ = 41;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  // Guards loseAnswer_, posts_, keys_, nextTask_, requests_ and history_.
  std::mutex m_;
  std::vector<std::string> requests_;
  std::vector<std::string> history_;
};

/// A port of 127.0.0.1 that nothing listens on: bound, never listened on, and let go.
int ClosedPort() {
  // Binding to port 0 lets the kernel choose a free port; getsockname reads it back, and close
  // releases it without ever listening. Any failed step leaves the result 0.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

struct Result {
  // Stays -1 when popen fails or the child does not exit normally.
  int status = -1;
  std::string out, err;
};

class TelvaroctlHttp : public ::testing::Test {
 protected:
  /// Runs telvaroctl with the test's program directory and `args`.
  Result Ctl(const std::string& args) {
    const std::string errFile = home_.path() + "/stderr";
    // Runs through the shell, so args are split on spaces as given. stderr goes to a file in the
    // home directory, because popen only captures stdout.
    const std::string cmd = std::string(TELVAROCTL) + " --home " + home_.path() + " " + args + " 2>" + errFile;
    Result r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    // Reads stdout to EOF before pclose, which then waits for the child.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Read only after pclose, so the child has finished writing the file.
    std::ifstream in(errFile);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    return r;
  }
  /// The endpoint option of the fake.
  std::string Http() const { return "--http 127.0.0.1:" + std::to_string(fake_.Port()) + " "; }
  // Replaces the whole file each call. The temporary stream closes at the end of the statement, so
  // the file is complete before the next Ctl.
  void WriteIni(const std::string& text) { std::ofstream(home_.path() + "/telvaroserver.ini") << text; }

  // Declared before fake_, so it is built first and destroyed last.
  test::TempDir home_{"telvaroctl-http"};
  // The token "secret" matches the --token and Token= values the tests use.
  FakeEndpoint fake_{"secret"};
};

TEST_F(TelvaroctlHttp, TerminalsAsATableOrAsTheServersJson) {
  const Result table = Ctl(Http() + "terminals");
  // The table's placeholders are checked exactly: "-" for the empty id and the null last message,
  // and counts right-aligned.
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "ID               PEER            CONNECTED SINCE           LAST MESSAGE              RECORDS  TASKS\n"
            "350000000000001  10.0.0.5:40122  2026-12-10T16:00:00.123Z  2026-12-10T16:05:00.000Z      123      2\n"
            "-                10.0.0.6:40200  2026-12-10T16:06:00.000Z  -                               0      0\n");
  // With --json the server's array is passed through, null included.
  const Result json = Ctl(Http() + "terminals --json");
  EXPECT_EQ(json.status, 0);
  const Json list = Json::parse(json.out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], Imei);
  EXPECT_EQ(list[1]["last_message"], nullptr);
}

TEST_F(TelvaroctlHttp, TasksAndTheirCancellingWithTheToken) {
  const Result tasks = Ctl(Http() + "tasks " + Imei);
  EXPECT_EQ(tasks.status, 0) << tasks.err;
  EXPECT_EQ(tasks.out,
            " N  KIND        SIZE  QUEUED AT\n"
            "17  command       42  2026-12-10T16:00:00.123Z\n"
            "18  file_block  1030  -\n");
  EXPECT_EQ(Ctl(Http() + "tasks 350000000000002").out, "No task is queued for 350000000000002.\n");

  struct Case {
    std::string args;
    int status;
    std::string out, err;
  };
  // A refusal gives status 1 and only stderr, with the server's text and its HTTP status. --token
  // is accepted before or after the command. With --json, the server's body is printed as is.
  const Case cases[] = {
      {"cancel " + Imei, 1, "", "telvaroctl: a Bearer token is needed (HTTP 401)\n"},
      {"--token secret cancel " + Imei, 0, "Removed 2 tasks of " + Imei + ".\n", ""},
      {"cancel " + Imei + " 17 --token secret", 0, "Removed task 17 of " + Imei + ".\n", ""},
      {"cancel " + Imei + " 9 --token secret", 1, "", "telvaroctl: terminal " + Imei + " has no task 9 (HTTP 404)\n"},
      {"cancel " + Imei + " 17 --token secret --json", 0, "{\"removed\":1}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Ctl(Http() + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The token of the settings, when no option gives one.
  WriteIni("[Http]\nToken=secret\n");
  EXPECT_EQ(Ctl(Http() + "cancel " + Imei).status, 0);

  // An ID that is no IMEI is refused before anything is sent, unless asked for.
  const auto sent = fake_.Requests().size();
  // Status 2 is the usage-error exit. "123" is too short and "35000000000000x" has a non-digit,
  // and neither reaches the fake.
  for (const std::string args : {"tasks 123", "cancel 35000000000000x"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Ctl(Http() + args).status, 2);
  }
  EXPECT_EQ(fake_.Requests().size(), sent);
  // --any-id lets a non-IMEI ID through to the endpoint.
  EXPECT_EQ(Ctl(Http() + "--any-id tasks 123").out, "No task is queued for 123.\n");
  EXPECT_EQ(fake_.Requests().back(), "GET /terminals/123/tasks");
  EXPECT_EQ(fake_.Requests().front(), "GET /terminals/" + Imei + "/tasks");
  // Index 2 is the tokenless cancel, recorded because Note runs before the token check. Indexes 3
  // and 4 are the first two cancels made with the token.
  EXPECT_EQ(fake_.Requests()[3], "DELETE /terminals/" + Imei + "/tasks");
  EXPECT_EQ(fake_.Requests()[4], "DELETE /terminals/" + Imei + "/tasks/17");
}

// With an endpoint a command is queued through it: the task number on success, the
// server's error and status 1 when the store is down, a fresh key per invocation.
TEST_F(TelvaroctlHttp, CommandIsQueuedThroughTheEndpointAndItsAnswerPrinted) {
  struct Case {
    std::string args;
    bool storeOpen;
    int status;
    std::string out, err;
    // The expected body encodes the command text as hex: "getver" becomes 676574766572.
    Json body;  ///< what the POST carried; null: nothing was sent
  };
  // Task numbers 41 and 42 come from the two successful POSTs. The 503 case consumes none. A ttl
  // of 0 and a non-IMEI ID are refused locally with status 2.
  const Case cases[] = {
      {"command " + Imei + " getver", true, 0, "Queued for " + Imei + " as task 41: 6 bytes: 67 65 74 76 65 72\n", "",
       {{"hex", "676574766572"}}},
      // Over HTTP no text stands for an upload or a report request.
      {"command " + Imei + " fw --ttl 60", true, 0, "Queued for " + Imei + " as task 42: 2 bytes: 66 77\n", "",
       {{"hex", "6677"}, {"ttl", 60}}},
      {"command " + Imei + " getver", false, 1, "", "telvaroctl: the task database is not open (HTTP 503)\n",
       {{"hex", "676574766572"}}},
      {"command " + Imei + " getver --ttl 0", true, 2, "", "", nullptr},
      {"command 123 getver", true, 2, "", "", nullptr},
  };
  std::set<std::string> keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Set per case, so the closed store affects only the third case.
    fake_.SetStoreOpen(c.storeOpen);
    const std::size_t before = fake_.Posts().size();
    const Result r = Ctl(Http() + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // stderr of usage errors is not compared.
    if (c.status != 2) {
      EXPECT_EQ(r.err, c.err);
    }
    const auto posts = fake_.Posts();
    if (c.body.is_null()) {
      EXPECT_EQ(posts.size(), before);
      continue;
    }
    ASSERT_EQ(posts.size(), before + 1);
    EXPECT_EQ(Json::parse(posts.back().body), c.body);
    // Each invocation must send a 32-character key that no earlier case used.
    EXPECT_EQ(posts.back().key.size(), 32u) << posts.back().key;
    EXPECT_TRUE(keys.insert(posts.back().key).second) << "a key used twice";
  }
}

// An answer lost after the request arrived: the request goes again with the same key,
// and the server's answer to it names the one task queued.
TEST_F(TelvaroctlHttp, CommandWhoseAnswerWasLostIsSentAgainWithItsKey) {
  fake_.LoseNextAnswer();
  // --timeout 1 is shorter than the fake's 1500 ms delay, so the first answer is lost.
  const Result r = Ctl(Http() + "--timeout 1 command " + Imei + " getver");
  EXPECT_EQ(r.status, 0) << r.err;
  // Only one task is queued, because both POSTs carry one key and the fake answers 41 to each.
  EXPECT_EQ(r.out, "Queued for " + Imei + " as task 41: 6 bytes: 67 65 74 76 65 72\n");
  const auto posts = fake_.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].key, posts[1].key);
  EXPECT_EQ(posts[0].body, posts[1].body);
}

// Without an endpoint the command goes to the pipe, which confirms nothing: --ttl,
// which only the endpoint carries, is refused there.
TEST_F(TelvaroctlHttp, CommandWithoutAnEndpointRefusesTtl) {
  // Port=0 turns the endpoint off, and no --http is given, so the command would take the pipe.
  WriteIni("[Http]\nPort=0\n");
  const Result r = Ctl("command " + Imei + " getver --ttl 60");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("telvaroctl: --ttl needs the server's HTTP endpoint")) << r.err;
  EXPECT_TRUE(fake_.Posts().empty());
}

TEST_F(TelvaroctlHttp, StatusShowsHealthAndAFewMetrics) {
  const Result ok = Ctl(Http() + "status");
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Every check the server reports, those it adds later too.
  const std::string head =
      "status                ok\n"
      "listener              up\n"
      "task database         open\n"
      "central database      connected\n"
      "central database lag  12\n"
      "record log            writing\n"
      "stream                disconnected\n"
      "stream backlog        7\n"
      "data pipe             listening\n"
      "command pipe          down\n"
      "something new         no\n"
      "terminals connected   2\n"
      "records received      123\n"
      "memory                45.2 MiB\n"
      "up                    1 d 01:01:0";
  // Only the prefix is compared, because the last uptime digit depends on how long the run took.
  // Values map as shown: true becomes up, open or yes, false becomes no, and underscores become
  // spaces.
  EXPECT_EQ(ok.out.substr(0, head.size()), head) << ok.out;

  fake_.SetHealthy(false);
  const Result failing = Ctl(Http() + "status --json");
  // Failing health makes the exit status 1 even with --json output.
  EXPECT_EQ(failing.status, 1);
  const Json j = Json::parse(failing.out);
  EXPECT_EQ(j["health"]["status"], "failing");
  EXPECT_EQ(j["health"]["checks"]["listener"], false);
  EXPECT_EQ(j["metrics"]["telvaro_records_received_total"], 123);
  // The labelled bucket series is left out of the metrics object.
  EXPECT_FALSE(j["metrics"].contains("telvaro_db_write_seconds_bucket"));
}

TEST_F(TelvaroctlHttp, EndpointFromTheSettingsOrTheOption) {
  // A server listening on every address is asked on the loopback one.
  WriteIni("[Http]\nAddress=0.0.0.0\nPort=" + std::to_string(fake_.Port()) + "\n");
  EXPECT_EQ(Ctl("terminals --json").status, 0);

  WriteIni("[Http]\nPort=0\n");
  const Result off = Ctl("terminals");
  EXPECT_EQ(off.status, 2);
  EXPECT_TRUE(off.err.starts_with("telvaroctl: the server's HTTP endpoint is off ([Http] Port=0)")) << off.err;

  // An address without a port, or a port above 65535, is a usage error (status 2).
  EXPECT_EQ(Ctl("--http localhost terminals").status, 2);
  EXPECT_EQ(Ctl("--http 127.0.0.1:70000 terminals").status, 2);

  const int closed = ClosedPort();
  // Nothing listens on the port, so the result is a runtime failure (status 1), not a usage error.
  const Result unreachable = Ctl("--http 127.0.0.1:" + std::to_string(closed) + " terminals");
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.err,
            "telvaroctl: no answer from the server's HTTP endpoint at 127.0.0.1:" + std::to_string(closed) +
                ": cannot connect\n");
}

// HTTPS when the settings name the server's certificate (which is then trusted) or
// when --http says https://; a certificate nobody trusts is refused.
TEST_F(TelvaroctlHttp, HttpsFromTheSettingsCertificateOrTheUrl) {
  // Written into the home directory, so the relative CertFile=cert.pem in the settings resolves
  // there.
  const std::string cert = home_.path() + "/cert.pem", key = home_.path() + "/key.pem";
  ASSERT_TRUE(test::MakeCertificate(cert, key));
  // A second, TLS endpoint with its own port. fake_ keeps serving plain HTTP.
  FakeEndpoint tls("secret", std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
  const std::string port = std::to_string(tls.Port());
  struct Case {
    std::string ini, args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"[Http]\nPort=" + port + "\nCertFile=cert.pem\n", "terminals --json", 0, ""},
      {"[Http]\nCertFile=" + cert + "\n", "--http 127.0.0.1:" + port + " terminals --json", 0, ""},
      {"[Http]\nCertFile=cert.pem\n", "--http https://127.0.0.1:" + port + " terminals --json", 0, ""},
      {"", "--http https://127.0.0.1:" + port + " terminals", 1,
       "telvaroctl: no answer from the server's HTTP endpoint at https://127.0.0.1:" + port +
           ": the server's certificate is not trusted\n"},
      {"[Http]\nCertFile=cert.pem\n", "--http http://127.0.0.1:" + port + " terminals", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini + c.args);
    WriteIni(c.ini);
    const Result r = Ctl(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(Json::parse(r.out).size(), 2u);
    }
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// JSON and CSV follow the next links into one document, up to --limit; GeoJSON and
// GPX print one page; more left is said on stderr, an error answer ends with status 1.
TEST_F(TelvaroctlHttp, HistoryFollowsPagesUpToTheLimit) {
  struct Case {
    std::string args;
    int status;
    std::string out, err;
    std::vector<std::string> requests;
  };
  // Case one: the pages after=0 and after=2 merge into one document without "next". --limit 1
  // stops after one page and keeps "next" in the body. --limit 3 gets two records, then follows
  // the link asking limit=1, the one record still wanted. GPX prints only the first page.
  const Case cases[] = {
      {"history " + Imei, 0, "{\"records\":[{\"seq\":1},{\"seq\":2},{\"seq\":3}]}\n", "",
       {"format=json", "from=2024-01-01T00:00:00Z to=2024-01-02T00:00:00Z after=2 limit=10000 format=json"}},
      {"history " + Imei + " --format csv --from 2024-01-01T03:00:00+03:00 --to 2024-01-02T00:00:00Z", 0,
       "seq,terminal\r\n1," + Imei + "\r\n2," + Imei + "\r\n3," + Imei + "\r\n", "",
       {"from=2024-01-01T03:00:00+03:00 to=2024-01-02T00:00:00Z format=csv",
        "from=2024-01-01T00:00:00Z to=2024-01-02T00:00:00Z after=2 limit=10000 format=csv"}},
      {"history " + Imei + " --limit 1", 0,
       "{\"records\":[{\"seq\":1}],\"next\":\"/terminals/" + Imei +
           "/records?from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z&after=1&limit=1&format=json\"}\n",
       "telvaroctl: the window holds more records; the next page is /terminals/" + Imei +
           "/records?from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z&after=1&limit=1&format=json\n",
       {"limit=1 format=json"}},
      // A limit past the first page: the next link's page is cut to what is still wanted.
      {"history " + Imei + " --limit 3", 0, "{\"records\":[{\"seq\":1},{\"seq\":2},{\"seq\":3}]}\n", "",
       {"limit=3 format=json", "from=2024-01-01T00:00:00Z to=2024-01-02T00:00:00Z after=2 limit=1 format=json"}},
      {"history " + Imei + " --format gpx", 0, "<gpx>2</gpx>\n",
       "telvaroctl: the window holds more records; the next page is /terminals/" + Imei +
           "/records?from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z&after=2&limit=10000&format=gpx\n",
       {"format=gpx"}},
      {"history " + Imei + " --from bad", 1, "", "telvaroctl: from: \"bad\" is no time (HTTP 400)\n",
       {"from=bad format=json"}},
  };
  // Counts history requests of earlier cases, so each case compares only the ones it added.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Ctl(Http() + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    const auto requests = fake_.HistoryRequests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(std::min(seen, requests.size())), requests.end()),
              c.requests);
    seen = requests.size();
  }
  // An unknown format is refused as a usage error.
  EXPECT_EQ(Ctl(Http() + "history " + Imei + " --format kml").status, 2);

  const Result last = Ctl(Http() + "last " + Imei);
  EXPECT_EQ(last.status, 0) << last.err;
  // The server's JSON is printed as is, with a newline.
  EXPECT_EQ(last.out, "{\"position\":null,\"record\":{\"seq\":7}}\n");
  const Result none = Ctl(Http() + "last 350000000000002");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "telvaroctl: the record log holds no record of 350000000000002 (HTTP 404)\n");
}

}  // namespace
}  // namespace telvaro
