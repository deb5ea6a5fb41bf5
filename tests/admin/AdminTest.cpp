// The admin endpoint over real sockets: its routes and errors, the token rule, the
// terminal list, task listing and removal, and health.

#include <ifaddrs.h>
#include <netinet/in.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "protocol/TerminalParser.h"
#include "tests/admin/AdminFixture.h"

namespace telvaro::test {
namespace {

using Json = nlohmann::json;

// The guarded endpoint's token. Several cases send near variants of it that have to be refused.
constexpr const char* Token = "s3cret";
// A UTC time with milliseconds, for example 2000-01-01T00:00:00.000Z, matched whole.
const std::regex IsoUtc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

/// An IPv4 address of this host other than loopback; "" when it has none.
std::string OtherAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  // The loop stops at the first usable IPv4 address.
  for (const ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // Any address whose first octet is 127 is loopback and is skipped.
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

struct Answer {
  int status = 0;
  std::string contentType;
  std::string allow;
  std::string raw;
  Json json;  ///< null when the body is no JSON
};

// The request is built by hand so that any method, raw path and header reach the server unchanged.
Answer Send(const std::string& host, std::uint16_t port, const std::string& method, const std::string& path,
            const httplib::Headers& headers = {}, std::string body = {}) {
  httplib::Client client(host, port);
  client.set_read_timeout(10, 0);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  if (!body.empty()) {
    req.body = std::move(body);
    // Bodies are sent as octet-stream, so the endpoint has to read JSON without relying on the
    // content type.
    req.headers.emplace("Content-Type", "application/octet-stream");
  }
  const httplib::Result result = client.send(req);
  Answer a;
  if (!result) {
    // A transport failure is recorded as a test failure and returns status 0, so the case's checks
    // fail as well.
    ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(result.error());
    return a;
  }
  a.status = result->status;
  a.contentType = result->get_header_value("Content-Type");
  a.allow = result->get_header_value("Allow");
  a.raw = result->body;
  // The body is parsed without exceptions; a body that is not JSON becomes null, which the shape
  // checks compare against.
  a.json = Json::parse(a.raw, nullptr, false);
  if (a.json.is_discarded()) a.json = nullptr;
  return a;
}

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

/// The value of the sample line `name` in a rendering; -1 when it is missing.
double Sample(const std::string& text, const std::string& name) {
  // The name must follow a newline and be followed by a space, so a longer name sharing the prefix
  // never matches. Two characters are skipped past the name: the newline and the space. For
  // example, "\ntelvaro_tasks_queued 1\n" gives 1.
  const auto at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

class AdminTest : public ::testing::Test, protected AdminParts {
 protected:
  void SetUp() override {
    // Both endpoints listen on every address so that requests from this host's other address reach
    // them. Only the second one needs the token.
    open = Start({.address = "0.0.0.0"});
    guarded = Start({.address = "0.0.0.0", .token = Token});
  }
  void TearDown() override {
    // Either endpoint may be null when SetUp failed part way.
    for (auto* s : {open.get(), guarded.get()})
      if (s) s->Stop();
  }

  /// The lines appended to the log.
  std::vector<std::string> Lines() const { return Appended(log); }

  std::unique_ptr<AdminServer> open, guarded;
};

TEST_F(AdminTest, RoutesAndErrors) {
  const std::string other = OtherAddress();
  const std::string tasksPath = "/terminals/" + Imei + "/tasks";
  enum class Peer { Loopback, Other };
  enum class Shape { Text, Object, Array, Error };
  struct Case {
    bool withToken;
    Peer peer;
    const char* method;
    std::string path;
    httplib::Headers headers;
    int status;
    Shape shape;
    std::string body = {};
  };
  // The DELETE cases precede every successful POST, so the queue is always empty when they run,
  // and each accepted DELETE logs a removal of nothing.
  const Case cases[] = {
      {false, Peer::Loopback, "GET", "/metrics", {}, 200, Shape::Text},
      {false, Peer::Loopback, "GET", "/healthz", {}, 200, Shape::Object},
      {false, Peer::Loopback, "GET", "/terminals", {}, 200, Shape::Array},
      {false, Peer::Loopback, "GET", tasksPath, {}, 200, Shape::Array},
      {false, Peer::Other, "GET", tasksPath, {}, 200, Shape::Array},  // reading needs nothing
      // With a token every route needs it, reading too, but the health check.
      {true, Peer::Other, "GET", "/terminals", {}, 401, Shape::Error},
      {true, Peer::Other, "GET", "/terminals", Bearer(Token), 200, Shape::Array},
      {true, Peer::Loopback, "GET", tasksPath, {}, 401, Shape::Error},
      {true, Peer::Loopback, "GET", "/metrics", {}, 401, Shape::Error},
      {true, Peer::Loopback, "GET", "/metrics", Bearer(Token), 200, Shape::Text},
      {true, Peer::Other, "GET", "/healthz", {}, 200, Shape::Object},
      // The header is compared as it came: neither percent-decoded nor cut at a NUL.
      {true, Peer::Loopback, "GET", "/terminals", Bearer("s3c%72et"), 401, Shape::Error},
      {true, Peer::Loopback, "GET", "/terminals", Bearer("s3cret%00"), 401, Shape::Error},
      {true, Peer::Loopback, "GET", "/terminals", Bearer("s3cretx"), 401, Shape::Error},
      // Paths that do not decode to a route are a client's fault, never the server's.
      {false, Peer::Loopback, "GET", "/%FF", {}, 404, Shape::Error},
      {false, Peer::Loopback, "GET", "/%00", {}, 400, Shape::Error},
      {false, Peer::Loopback, "GET", "/%zz", {}, 400, Shape::Error},
      {false, Peer::Loopback, "GET", "/terminals/%FF/tasks", {}, 400, Shape::Error},
      {false, Peer::Loopback, "GET", "/nowhere", {}, 404, Shape::Error},
      {false, Peer::Loopback, "GET", "/terminals/", {}, 404, Shape::Error},
      {false, Peer::Loopback, "GET", "/metrics/", {}, 404, Shape::Error},
      {false, Peer::Loopback, "GET", tasksPath + "/1/more", {}, 404, Shape::Error},
      {false, Peer::Loopback, "POST", "/metrics", {}, 405, Shape::Error},
      {false, Peer::Loopback, "DELETE", "/terminals", {}, 405, Shape::Error},
      {false, Peer::Loopback, "PUT", tasksPath, {}, 405, Shape::Error},
      {false, Peer::Loopback, "GET", tasksPath + "/1", {}, 405, Shape::Error},
      {false, Peer::Loopback, "DELETE", "/terminals/" + std::string(256, '7') + "/tasks", {}, 400, Shape::Error},
      {false, Peer::Loopback, "GET", "/terminals//tasks", {}, 400, Shape::Error},
      {false, Peer::Loopback, "DELETE", tasksPath + "/abc", {}, 400, Shape::Error},
      {false, Peer::Loopback, "DELETE", tasksPath + "/0", {}, 400, Shape::Error},
      {false, Peer::Loopback, "DELETE", tasksPath + "/-1", {}, 400, Shape::Error},
      {false, Peer::Loopback, "DELETE", tasksPath + "/99999999999999999999", {}, 400, Shape::Error},
      {false, Peer::Loopback, "DELETE", tasksPath + "/12345", {}, 404, Shape::Error},
      {false, Peer::Loopback, "DELETE", tasksPath, {}, 200, Shape::Object},
      // Without a token only this host may change things; with one, only its holder.
      {false, Peer::Other, "DELETE", tasksPath, {}, 403, Shape::Error},
      {false, Peer::Other, "DELETE", tasksPath, Bearer(Token), 403, Shape::Error},
      {true, Peer::Loopback, "DELETE", tasksPath, {}, 401, Shape::Error},
      {true, Peer::Loopback, "DELETE", tasksPath, Bearer("s3cre"), 401, Shape::Error},
      {true, Peer::Loopback, "DELETE", tasksPath, {{"Authorization", "Basic czNjcmV0"}}, 401, Shape::Error},
      {true, Peer::Other, "DELETE", tasksPath, Bearer(Token), 200, Shape::Object},
      {true, Peer::Loopback, "DELETE", tasksPath, {{"Authorization", "bearer s3cret"}}, 200, Shape::Object},
      {true, Peer::Other, "DELETE", tasksPath + "/x", Bearer(Token), 400, Shape::Error},
      {false, Peer::Loopback, "POST", tasksPath, {}, 413, Shape::Error, std::string((1 << 20) + 1, 'x')},
      // Queuing follows the same rule as removing.
      {false, Peer::Loopback, "POST", tasksPath, {}, 201, Shape::Object, R"({"text":"getver;"})"},
      {false, Peer::Other, "POST", tasksPath, {}, 403, Shape::Error, R"({"text":"getver;"})"},
      {true, Peer::Loopback, "POST", tasksPath, {}, 401, Shape::Error, R"({"text":"getver;"})"},
      {true, Peer::Other, "POST", tasksPath, Bearer(Token), 201, Shape::Object, R"({"text":"getver;"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.withToken ? " (token)" : "") +
                 (c.peer == Peer::Other ? " from " + other : ""));
    // The cases from another address need a non-loopback interface. Without one, they are skipped.
    if (c.peer == Peer::Other && other.empty()) continue;  // a host with loopback only
    const std::string host = c.peer == Peer::Other ? other : "127.0.0.1";
    // Each case is sent to the guarded endpoint when withToken is set, and to the open one
    // otherwise.
    const Answer a = Send(host, (c.withToken ? guarded : open)->Port(), c.method, c.path, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    switch (c.shape) {
      case Shape::Text:
        EXPECT_EQ(a.contentType, "text/plain; version=0.0.4");
        EXPECT_NE(a.raw.find("# TYPE telvaro_records_received_total counter\n"), std::string::npos);
        break;
      case Shape::Object:
        EXPECT_TRUE(a.json.is_object()) << a.raw;
        break;
      case Shape::Array:
        EXPECT_TRUE(a.json.is_array()) << a.raw;
        break;
      case Shape::Error:
        // An error body is one object holding only a string "error", written on one line.
        ASSERT_TRUE(a.json.is_object()) << a.raw;
        ASSERT_EQ(a.json.size(), 1u) << a.raw;
        EXPECT_TRUE(a.json["error"].is_string()) << a.raw;
        EXPECT_EQ(a.raw.find('\n'), std::string::npos) << "one line";
        break;
    }
    // Every 405 has to name the allowed methods.
    if (a.status == 405) {
      EXPECT_FALSE(a.allow.empty());
    }
    // Every route except /metrics answers JSON.
    if (c.shape != Shape::Text) {
      EXPECT_EQ(a.contentType, "application/json");
    }
  }
  // Nothing above removed or queued anything but through the rule.
  const std::vector<std::string> lines = Lines();
  // Every line but the last two has to be a removal of nothing, and the last two have to be the
  // queueings of the two accepted POST cases.
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i], "Removed 0 tasks of " + Imei);
  for (std::size_t i = lines.size() - 2; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind("Queued task ", 0), 0u) << lines[i];
}

TEST_F(AdminTest, TasksAreListedAndRemovedOneOrAll) {
  // In order, these queue a command, an acknowledgement (offset set, no block size), the first
  // block of an upload, and a later block of it.
  store.AddTask(Imei, -1, -1, -1, "cmd");
  store.AddTask(Imei, 2048, -1, -1, "acknowledgement");
  store.AddTask(Imei, 0, 0, 1024, std::string(1036, 'b'));
  store.AddTask(Imei, 1024, 1, 10, std::string(22, 'b'));
  // Another terminal's task is used to show that listing and removal stay within one terminal.
  store.AddTask("350000000000001", -1, -1, -1, "other terminal's");
  const std::string path = "/terminals/" + Imei + "/tasks";

  Answer listed = Send("127.0.0.1", open->Port(), "GET", path);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.json.size(), 4u) << listed.raw;
  // Each size is the byte length of the stored bytes; for example, "acknowledgement" is 15 bytes.
  const std::vector<std::pair<std::string, int>> expected = {
      {"command", 3}, {"acknowledgement", 15}, {"file_block", 1036}, {"file_block", 22}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& t = listed.json[i];
    EXPECT_EQ(t["kind"], expected[i].first) << t;
    EXPECT_EQ(t["size"], expected[i].second) << t;
    EXPECT_TRUE(std::regex_match(t["queued_at"].get<std::string>(), IsoUtc)) << t;
    EXPECT_TRUE(t["n"].is_number_integer()) << t;
  }
  // The command's number is used to remove it alone.
  const std::int64_t command = listed.json[0]["n"];

  Answer one = Send("127.0.0.1", open->Port(), "DELETE", path + "/" + std::to_string(command));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json, Json({{"removed", 1}}));
  EXPECT_EQ(Lines().back(), "Removed task " + std::to_string(command) + " of " + Imei + " (command, 3 bytes)");
  // The same number again finds nothing, since the task is already removed.
  one = Send("127.0.0.1", open->Port(), "DELETE", path + "/" + std::to_string(command));
  EXPECT_EQ(one.status, 404) << "removed already";

  const Answer all = Send("127.0.0.1", open->Port(), "DELETE", path);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.json, Json({{"removed", 3}}));
  // The line tallies the kinds of the three remaining tasks.
  EXPECT_EQ(Lines().back(), "Removed 3 tasks of " + Imei + " (2 file blocks, 1 acknowledgement)");
  // The removal that answered 404 adds no line.
  EXPECT_EQ(Lines().size(), 2u) << "one line per removal, none for the miss";
  EXPECT_EQ(Send("127.0.0.1", open->Port(), "GET", path).json, Json::array());
  EXPECT_EQ(store.CountCommandsFor("350000000000001"), 1);
  // The gauge counts every terminal's queue, so the other terminal's task remains.
  EXPECT_EQ(Sample(Send("127.0.0.1", open->Port(), "GET", "/metrics").raw, "telvaro_tasks_queued"), 1);
}

// A command is queued as text, as bytes written as they are, or as a command body
// framed here; a lifetime makes it go unwritten once it has passed.
TEST_F(AdminTest, CommandsAreQueuedAsTextBytesOrFramedBody) {
  const std::string path = "/terminals/" + Imei + "/tasks";
  // The framed case is expected to store exactly the bytes MakeCommand produces for these two body
  // bytes.
  const std::string framed(TerminalParser::MakeCommand(Imei, AsBytes(std::string_view("\x7e\x01", 2))).WireBytes());
  struct Case {
    std::string body;
    int status;
    std::string queued;  ///< the bytes stored; "" when refused
  };
  const Case cases[] = {
      {R"({"text":"getver;"})", 201, "getver;"},
      {R"({"hex":"CC00ff"})", 201, std::string("\xcc\x00\xff", 3)},
      {R"({"frame":"7e01","ttl":60})", 201, framed},
      {R"({"text":"a","hex":"00"})", 400, ""},
      {R"({})", 400, ""},
      {R"({"text":""})", 400, ""},
      {R"({"hex":"abc"})", 400, ""},
      {R"({"hex":"zz"})", 400, ""},
      {R"({"text":5})", 400, ""},
      {R"({"text":"x","ttl":0})", 400, ""},
      {R"({"text":"x","ttl":"60"})", 400, ""},
      {R"({"text":"x","ttl":1.5})", 400, ""},
      {R"({"text":"x","when":1})", 400, ""},
      {R"(["text"])", 400, ""},
      {"not json", 400, ""},
      {R"({"hex":")" + std::string(2 * 65001, '0') + R"("})", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    // The queue is emptied first, so that a listing holds only this case's task.
    store.RemoveTasks(Imei);
    const Answer a = Send("127.0.0.1", open->Port(), "POST", path, {}, c.body);
    ASSERT_EQ(a.status, c.status) << a.raw;
    if (c.status != 201) {
      // A refused body must leave nothing queued.
      EXPECT_EQ(store.CountCommandsFor(Imei), 0);
      continue;
    }
    const auto listed = store.ListTasks(Imei);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(a.json, Json({{"n", listed[0].n}}));
    EXPECT_EQ(listed[0].kind, TaskKind::Command);
    // A one-byte command is logged with the singular "byte".
    EXPECT_EQ(Lines().back(), "Queued task " + std::to_string(listed[0].n) + " of " + Imei + " (command, " +
                                  std::to_string(c.queued.size()) + (c.queued.size() == 1 ? " byte)" : " bytes)"));
    store.Hold(Imei);
    // The stored bytes are checked by taking the first block, which returns the command's bytes
    // unchanged.
    EXPECT_EQ(store.GetFirstTaskBlock(Imei).CMD, c.queued);
    store.Release(Imei);
  }
}

// A request sent again with its Idempotency-Key after its answer was lost queues
// nothing more and gets the first task's number; the key with another command is refused.
TEST_F(AdminTest, IdempotencyKeyQueuesACommandOnce) {
  const std::string path = "/terminals/" + Imei + "/tasks";
  struct Case {
    std::string key, body;
    int status;
    int queued;  ///< commands queued after the request
  };
  // In order: the key queues once, the same request repeats with 200, the key with another command
  // is refused, a new key queues, no key always queues, and an overlong key is refused before
  // anything is queued.
  const Case cases[] = {
      {"k1", R"({"text":"getver;"})", 201, 1},
      {"k1", R"({"text":"getver;"})", 200, 1},
      {"k1", R"({"text":"other;"})", 422, 1},
      {"k2", R"({"text":"getver;"})", 201, 2},
      {"", R"({"text":"getver;"})", 201, 3},
      {std::string(256, 'k'), R"({"text":"getver;"})", 400, 3},
  };
  std::int64_t first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 8) + " " + c.body);
    httplib::Headers headers;
    if (!c.key.empty()) headers.emplace("Idempotency-Key", c.key);
    const Answer a = Send("127.0.0.1", open->Port(), "POST", path, headers, c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(store.CountCommandsFor(Imei), c.queued);
    // The first 201 holds the number that every repeat has to answer.
    if (c.status == 201 && first == 0) first = a.json["n"].get<std::int64_t>();
    if (c.status == 200) {
      EXPECT_EQ(a.json, Json({{"n", first}, {"repeated", true}}));
    }
  }
}

TEST_F(AdminTest, TerminalsShowEachConnectionWithItsTraffic) {
  // This connection never sends a handshake, so it is listed with an empty id and no last message.
  Client idle(terminals.Port());
  Client c(terminals.Port());
  c.Write(Handshake(Imei));
  EXPECT_EQ(Text(c.Read(2)), "OK");
  c.Write(Avl(3));
  // The test waits until the records have been processed, so that the traffic figures below are
  // settled.
  ASSERT_TRUE(Eventually([&] { return toSend.Size() >= 5; }));
  // The task is queued after the connection, so the talking terminal shows one task.
  store.AddTask(Imei, -1, -1, -1, "later");

  const Answer a = Send("127.0.0.1", open->Port(), "GET", "/terminals");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.json.size(), 2u) << a.raw;
  const Json& silent = a.json[0];
  EXPECT_EQ(silent["id"], "");
  EXPECT_EQ(silent["peer"], "127.0.0.1");
  EXPECT_EQ(silent["port"], idle.LocalPort());
  EXPECT_TRUE(silent["last_message"].is_null());
  EXPECT_EQ(silent["records"], 0);
  EXPECT_EQ(silent["tasks_queued"], 0);
  const Json& talking = a.json[1];
  EXPECT_EQ(talking["id"], Imei);
  EXPECT_EQ(talking["port"], c.LocalPort());
  EXPECT_EQ(talking["records"], 4);
  EXPECT_EQ(talking["tasks_queued"], 1);
  for (const char* key : {"connected_since", "last_message"})
    EXPECT_TRUE(std::regex_match(talking[key].get<std::string>(), IsoUtc)) << talking;
  // The fixed-width ISO form orders as text in the same way as in time.
  EXPECT_GE(talking["last_message"].get<std::string>(), talking["connected_since"].get<std::string>());

  const std::string text = Send("127.0.0.1", open->Port(), "GET", "/metrics").raw;
  EXPECT_EQ(Sample(text, "telvaro_terminal_connections"), 2);
  EXPECT_EQ(Sample(text, "telvaro_records_received_total"), 4);
  EXPECT_EQ(Sample(text, "telvaro_tasks_queued"), 1);
}

TEST_F(AdminTest, HealthFailsWithoutTaskDatabaseOrListenerOnly) {
  const auto health = [&] { return Send("127.0.0.1", open->Port(), "GET", "/healthz"); };
  Answer a = health();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json, Json::parse(R"({"status":"ok","checks":{"listener":true,"task_database":true,
                                    "central_database":"off"}})"));

  // The central database state is reported as given but never makes the check fail.
  central = "disconnected";  // reported, never failing
  a = health();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["checks"]["central_database"], "disconnected");
  central = "connected";
  EXPECT_EQ(health().json["checks"]["central_database"], "connected");

  // A task database that cannot be opened.
  store.Close();
  // The close and the failed open together leave the store closed, and the health check follows
  // that state.
  EXPECT_THROW(store.Open(tasks.dir.path() + "/missing/upd_sw.mdb"), std::runtime_error);
  a = health();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.json["status"], "failing");
  EXPECT_EQ(a.json["checks"]["task_database"], false);
  EXPECT_EQ(a.json["checks"]["listener"], true);
  // Task requests say why they cannot be served.
  const Answer tasksAnswer = Send("127.0.0.1", open->Port(), "GET", "/terminals/" + Imei + "/tasks");
  EXPECT_EQ(tasksAnswer.status, 503);
  EXPECT_EQ(tasksAnswer.json, Json({{"error", "the task database is not open"}}));

  // With the database reopened, only the stopped listener makes health fail.
  store.Open(tasks.dir.path() + "/upd_sw.mdb");
  terminals.Stop();
  a = health();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.json["checks"]["listener"], false);
  EXPECT_EQ(a.json["checks"]["task_database"], true);
}

TEST_F(AdminTest, PortInUseIsReportedAndStopNeverHangs) {
  // This second endpoint asks for the port the open endpoint already holds on the same address.
  AdminServer second(Sources(), AdminOptions{.address = "0.0.0.0", .port = open->Port()});
  try {
    second.Start();
    FAIL() << "a taken port must not be listened at twice";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not open the HTTP port " + std::to_string(open->Port()) +
                                         " on address 0.0.0.0: Address already in use");
  }
  // A name under .invalid never resolves.
  AdminServer bad(Sources(), AdminOptions{.address = "no.such.host.invalid", .port = 4002});
  try {
    bad.Start();
    FAIL() << "an address that does not resolve cannot be listened at";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Could not open the HTTP port 4002 on address no.such.host.invalid: "))
        << e.what();
  }

  // Stopped at once after its start, and with a client that keeps its connection open.
  for (int i = 0; i < 20; ++i) {
    AdminServer quick(Sources(), AdminOptions{.port = 0});
    quick.Start();
  }
  // A kept-alive connection has to stay open until Stop, which must return without waiting for the
  // client.
  httplib::Client keeper("127.0.0.1", open->Port());
  keeper.set_keep_alive(true);
  ASSERT_TRUE(keeper.Get("/healthz"));
  open->Stop();
  EXPECT_FALSE(keeper.Get("/healthz")) << "the endpoint no longer answers";
}

}  // namespace
}  // namespace telvaro::test
