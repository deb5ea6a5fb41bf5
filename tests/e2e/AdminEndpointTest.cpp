// The real server's admin endpoint: metrics, terminals and health while simulated
// terminals send, starts it refuses, and HTTPS with its certificate read again.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/e2e/Harness.h"
#include "tests/support/TestCertificate.h"

namespace telvaro::test {
namespace {

using Json = nlohmann::json;

/// The value of the sample line `name`; -1 when it is missing.
double Sample(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

TEST_F(E2ETest, AdminEndpointFollowsTheTraffic) {
  const std::uint16_t http = UseHttp();
  WriteIni();
  auto server = StartServer();
  const auto started = server->Output();
  EXPECT_NE(std::find(started.begin(), started.end(),
                      "HTTP server started OK, address 127.0.0.1 port " + std::to_string(http)),
            started.end());
  httplib::Client client("127.0.0.1", http);
  client.set_read_timeout(10, 0);

  auto sim = Sim({"-n", "3", "--records", "5", "--rate", "10", "--duration", "4"});
  std::string metrics;
  ASSERT_TRUE(server->WaitForOutput([&](const std::vector<std::string>&) {
    const auto r = client.Get("/metrics");
    metrics = r ? r->body : "";
    return Sample(metrics, "telvaro_terminal_connections") == 3 && Sample(metrics, "telvaro_records_received_total") >= 30;
  }));
  EXPECT_EQ(Sample(metrics, "telvaro_terminal_connections_accepted_total"), 3);
  EXPECT_GE(Sample(metrics, "telvaro_commands_written_total"), 3) << "the handshake replies";
  EXPECT_GE(Sample(metrics, "telvaro_record_delay_seconds_count"), 6);
  EXPECT_GT(Sample(metrics, "process_resident_memory_bytes"), 0);

  const auto terminals = client.Get("/terminals");
  ASSERT_TRUE(terminals);
  const Json list = Json::parse(terminals->body);
  ASSERT_EQ(list.size(), 3u) << terminals->body;
  for (const Json& t : list) {
    EXPECT_EQ(t["id"].get<std::string>().size(), 15u) << t;
    EXPECT_GE(t["records"], 1) << t;
  }
  const auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(Json::parse(health->body)["checks"]["central_database"], "off");

  EXPECT_EQ(sim->Wait().value_or(-1), 0);
  EXPECT_EQ(Stop(*server), 0);
}

// Every configured part is in the health check, each up or down where that is cheap to
// bring about; only the listener and the task database make the server fail it.
TEST_F(E2ETest, HealthReportsEveryPart) {
  const std::uint16_t http = UseHttp();
  const int closed = FreePort();
  struct Case {
    const char* name;
    std::string server, rest;  ///< further [Server] lines; further sections
    bool taskDatabaseBroken;   ///< its file is a directory
    Json expected;             ///< the checks that must read so; null: must be missing
    int status;
    std::vector<std::string> counts = {};  ///< checks that must be whole numbers
    std::string pipeDir = {};              ///< under the program directory: no sockets there
  };
  const Case cases[] = {
      {"pipes listening, stream off", "", "", false,
       {{"data_pipe", "listening"},
        {"command_pipe", "listening"},
        {"stream", "off"},
        {"stream_backlog", nullptr},
        {"central_database", "off"},
        {"central_database_lag", nullptr},
        {"record_log", "writing"},
        {"task_database", true}},
       200},
      {"pipes off", "PipeChannel=\nCmdChannel=\n", "", false, {{"data_pipe", "off"}, {"command_pipe", "off"}}, 200},
      {"pipes down", "", "", false, {{"data_pipe", "down"}, {"command_pipe", "down"}}, 200, {}, "/missing"},
      {"broker away", "", "[Stream]\nUrl=nats://127.0.0.1:" + std::to_string(closed) + "\n", false,
       {{"stream", "disconnected"}}, 200, {"stream_backlog"}},
      {"central database away", "",
       "[DB]\nNoBase=0\nTimeoutSec=2\nProvider=postgresql://127.0.0.1:" + std::to_string(closed) + "/telvaro\n",
       false, {{"central_database", "disconnected"}}, 200, {"central_database_lag"}},
      {"task database down", "", "", true, {{"task_database", false}, {"listener", true}}, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Home() + "/upd_sw.mdb");
    if (c.taskDatabaseBroken) std::filesystem::create_directory(Home() + "/upd_sw.mdb");
    const std::string db = c.rest.starts_with("[DB]") ? c.rest : "[DB]\nNoBase=1\n" + c.rest;
    std::ofstream(Home() + "/telvaroserver.ini") << "[Server]\nPort=" << Port() << "\nPipeDir=" << Home() + c.pipeDir
                                                  << "\n" << c.server << db << "[Http]\nPort=" << http << "\n";
    auto server = StartServer();
    httplib::Client client("127.0.0.1", http);
    client.set_read_timeout(10, 0);
    Json checks;
    int status = 0;
    const auto matches = [&] {
      for (const auto& [name, value] : c.expected.items())
        if (value.is_null() ? checks.contains(name) : checks.value(name, Json()) != value) return false;
      return true;
    };
    // The readings come from the parts' own threads: give them a moment to settle.
    for (int i = 0; i < 50 && (checks.is_null() || !matches()); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto r = client.Get("/healthz");
      ASSERT_TRUE(r);
      status = r->status;
      checks = Json::parse(r->body)["checks"];
    }
    EXPECT_TRUE(matches()) << checks;
    for (const std::string& name : c.counts) EXPECT_TRUE(checks[name].is_number_integer()) << name << ": " << checks;
    EXPECT_EQ(status, c.status) << checks;
    EXPECT_EQ(Stop(*server), 0);
  }
}

// A command queued through telvaroctl while the task database is down is reported
// lost: the server's error and status 1, not a confirmation.
TEST_F(E2ETest, CommandThroughTheEndpointFailsWhileTheTaskDatabaseIsDown) {
  UseHttp();
  WriteIni();
  std::filesystem::create_directory(Home() + "/upd_sw.mdb");
  auto server = StartServer();
  auto ctl = Ctl({"command", "350000000000001", "getver"});
  EXPECT_EQ(ctl->Wait(), 1);
  EXPECT_EQ(ctl->Output(), std::vector<std::string>{});
  EXPECT_EQ(ctl->Errors(), std::vector<std::string>{"telvaroctl: the task database is not open (HTTP 503)"});
  EXPECT_EQ(Stop(*server), 0);
}

/// Settings with the admin endpoint at `http` and `lines` in its section.
void WriteHttpIni(const std::string& home, std::uint16_t port, std::uint16_t http, const std::string& lines) {
  std::ofstream(home + "/telvaroserver.ini") << "[Server]\nPort=" << port << "\nPipeDir=" << home
                                             << "\n[DB]\nNoBase=1\n[Http]\nPort=" << http << "\n" << lines;
}

// An endpoint that cannot start as configured ends the start, as the terminal port
// does: one error line naming the address, the port and the reason, and status 1.
TEST_F(E2ETest, AdminEndpointThatCannotStartEndsTheStart) {
  const std::uint16_t http = UseHttp();
  const std::string where = "address 127.0.0.1 port " + std::to_string(http);
  struct Case {
    const char* name;
    std::string lines;
    std::string error;  ///< the start of the one error line
    bool holdPort = false;
  };
  const Case cases[] = {
      {"port taken", "", "Could not open the HTTP port " + std::to_string(http) +
                             " on address 127.0.0.1: Address already in use", true},
      {"beyond loopback without token", "Address=0.0.0.0\n",
       "HTTP address 0.0.0.0 port " + std::to_string(http) + ": an address other than loopback needs [Http] Token"},
      {"certificate without key", "CertFile=cert.pem\n",
       "HTTP " + where + ": HTTPS needs both [Http] CertFile and [Http] KeyFile"},
      {"certificate missing", "CertFile=cert.pem\nKeyFile=key.pem\n",
       "Could not start HTTPS on " + where + ": Could not read the HTTPS certificate " + Home() + "/cert.pem: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHttpIni(Home(), Port(), http, c.lines);
    std::optional<PortHolder> holder;
    if (c.holdPort) holder.emplace(http);
    Process server(TELVARO_SERVER, {"--console", "--home", Home()});
    ASSERT_EQ(server.Wait(), 1);
    const auto errors = server.Errors();
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_TRUE(errors[0].starts_with("Error: " + c.error)) << errors[0];
    const auto out = server.Output();
    EXPECT_EQ(CountLines(out, [](const std::string& l) { return l.starts_with("Server started successfully"); }), 0u);
  }
}

// HTTPS only; telvaroctl trusts the certificate the settings name; SIGHUP reads the
// files again, and a file that cannot be read leaves the certificate in use.
TEST_F(E2ETest, AdminEndpointOverHttpsReadsItsCertificateAgainOnHangup) {
  const std::uint16_t http = UseHttp();
  const std::string cert = Home() + "/cert.pem", key = Home() + "/key.pem";
  ASSERT_TRUE(MakeCertificate(cert, key));
  WriteHttpIni(Home(), Port(), http, "Token=s3cret\nCertFile=cert.pem\nKeyFile=key.pem\n");
  auto server = StartServer();
  const auto started = server->Output();
  EXPECT_NE(std::find(started.begin(), started.end(),
                      "HTTP server started OK, address 127.0.0.1 port " + std::to_string(http) + ", HTTPS only"),
            started.end());
  EXPECT_EQ(RunCtl({"terminals"}), 0);
  httplib::Client plain("127.0.0.1", http);
  const auto refused = plain.Get("/healthz");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);

  server->Signal(SIGHUP);
  EXPECT_TRUE(server->WaitForPrefix("HTTPS certificate read again from " + cert));
  std::ofstream(key) << "not a key\n";
  server->Signal(SIGHUP);
  EXPECT_TRUE(server->WaitForPrefix("Could not read the HTTPS key " + key + ": "));
  EXPECT_EQ(RunCtl({"status"}), 0) << "the certificate in use stays";
  EXPECT_EQ(Stop(*server), 0);
}

}  // namespace
}  // namespace telvaro::test
