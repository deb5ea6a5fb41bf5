// The record log in the real server: every routed record on disk in arrival order,
// kept through a SIGKILL, and the settings that turn it off or name a file it cannot
// open.

#include <csignal>
#include <regex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "records/TerminalRecord.h"
#include "sql/Sqlite.h"
#include "tests/dbwriter/TestDB.h"
#include "tests/e2e/Harness.h"

namespace telvaro::test {
namespace {

/// One number from the log at `path`, read as another process would while the server
/// writes (WAL lets a reader in beside the writer).
std::int64_t Number(const std::string& path, const std::string& sql) {
  sqlite::Database db(path);
  sqlite::Statement st(db, sql);
  auto use = st.Bind();
  return use.Step() ? use.ColumnInt(0) : -1;
}

struct RecordLogTest : E2ETest {
  std::string LogPath() const { return Home() + "/records.db"; }
  std::int64_t DataRecords() const {
    return Number(LogPath(), "SELECT count(*) FROM records WHERE data_frame = 1");
  }
};

TEST_F(RecordLogTest, RecordsOnDiskOutliveAKillAndTheSequenceGoesOn) {
  const std::uint16_t http = UseHttp();
  WriteIni();
  auto server = StartServer();
  auto sim = Sim({"-n", "2", "--records", "3", "--frames", "2", "--duration", "0"});
  ASSERT_EQ(sim->Wait(), 0);
  // Two terminals, two frames of three records each, and each connection's end.
  ASSERT_TRUE(testdb::WaitUntil([&] {
    return DataRecords() == 12 &&
           Number(LogPath(), "SELECT count(*) FROM records WHERE event = " + std::to_string(evDisconnect)) == 2;
  }));
  const std::int64_t lastBefore = Number(LogPath(), "SELECT max(seq) FROM records");
  const std::int64_t rowsBefore = Number(LogPath(), "SELECT count(*) FROM records");
  EXPECT_EQ(Number(LogPath(), "SELECT count(DISTINCT terminal) FROM record_rows WHERE terminal <> ''"), 2);

  server->Signal(SIGKILL);
  ASSERT_EQ(server->Wait(), 128 + SIGKILL);

  server = StartServer();
  {
    // The history routes answer from what the log kept.
    httplib::Client client("127.0.0.1", http);
    client.set_read_timeout(10, 0);
    const auto records =
        client.Get("/terminals/350000000000000/records?from=2000-01-01T00:00:00Z&to=2100-01-01T00:00:00Z");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->status, 200) << records->body;
    std::size_t data = 0;
    const nlohmann::json answer = nlohmann::json::parse(records->body);
    for (const auto& r : answer["records"]) data += r["dataFrame"].get<bool>() ? 1 : 0;
    EXPECT_EQ(data, 6u) << records->body;
    const auto last = client.Get("/terminals/350000000000000/last");
    ASSERT_TRUE(last);
    ASSERT_EQ(last->status, 200) << last->body;
    EXPECT_NEAR(nlohmann::json::parse(last->body)["position"]["lat"].get<double>(), 55.7, 1e-6) << last->body;
    const auto positions = client.Get("/positions");
    ASSERT_TRUE(positions);
    EXPECT_EQ(nlohmann::json::parse(positions->body)["positions"].size(), 2u) << positions->body;
  }
  auto again = Sim({"-n", "1", "--records", "1", "--frames", "1", "--duration", "0"});
  ASSERT_EQ(again->Wait(), 0);
  ASSERT_EQ(Stop(*server), 0);
  // The clean stop wrote what waited; what was committed before the kill is all there,
  // once, and the new records come after it.
  EXPECT_EQ(Number(LogPath(), "SELECT count(*) FROM records WHERE seq <= " + std::to_string(lastBefore)), rowsBefore);
  EXPECT_EQ(DataRecords(), 13);
  EXPECT_EQ(Number(LogPath(), "SELECT count(*) FROM records WHERE data_frame = 1 AND seq > " +
                                  std::to_string(lastBefore)),
            1);
}

// Records that arrive while the central database cannot be reached wait in the log,
// outlive a kill, and reach the database after the restart, one row each.
TEST_F(RecordLogTest, RecordsOfADatabaseOutageReachItAfterAKillOnce) {
  TELVARO_REQUIRE_TEST_DB();
  const std::string id = std::to_string(352000000000000ull + (::getpid() % 1000000) * 1000ull);
  testdb::Sql sql;
  sql.Exec("DELETE FROM mobiles WHERE id = '" + id + "'");
  const std::string reachable = testdb::ConnectionString();
  // The same database on a port where nothing listens.
  const std::string unreachable =
      std::regex_replace(reachable, std::regex("Port=[0-9]+"), "Port=" + std::to_string(FreePort()));
  const auto ini = [&](const std::string& provider) {
    WriteIni("DelayBeforeCmd=50\n", "[DB]\nNoBase=0\nUser=postgres\nProvider=" + provider + "\n");
  };

  ini(unreachable);
  auto server = StartServer();
  auto sim = Sim({"--imei", id, "--records", "2", "--frames", "2", "--rate", "4", "--duration", "0"});
  ASSERT_EQ(sim->Wait(), 0);
  ASSERT_TRUE(testdb::WaitUntil([&] { return DataRecords() == 4; }));
  server->Signal(SIGKILL);
  ASSERT_EQ(server->Wait(), 128 + SIGKILL);

  ini(reachable);
  server = StartServer();
  // A row is a terminal's position at a second with an event: records of one second
  // share it.
  const std::string rows = std::to_string(Number(
      LogPath(), "SELECT count(*) FROM (SELECT DISTINCT record_time / 1000, event FROM records WHERE data_frame = 1)"));
  const std::string count = "SELECT count(*) FROM mobiles WHERE id = '" + id + "'";
  EXPECT_TRUE(testdb::WaitUntil([&] { return sql.Scalar(count) == rows; })) << sql.Scalar(count) << " of " << rows;
  // Stopped and started again: the cursor was stored, nothing is written twice.
  ASSERT_EQ(Stop(*server), 0);
  server = StartServer();
  ASSERT_EQ(Stop(*server), 0);
  EXPECT_EQ(sql.Scalar(count), rows);
  EXPECT_EQ(Number(LogPath(), "SELECT seq FROM cursors WHERE name = 'database'"),
            Number(LogPath(), "SELECT max(seq) FROM records"));
  sql.Exec("DELETE FROM mobiles WHERE id = '" + id + "'");
}

TEST_F(RecordLogTest, OffLeavesNoFileAndAnUnopenableFileStopsTheStart) {
  {
    SCOPED_TRACE("Keep=0");
    WriteIni("DelayBeforeCmd=50\n", "[DB]\nNoBase=1\n[Records]\nKeep=0\n");
    auto server = StartServer();
    auto sim = Sim({"-n", "1", "--records", "1", "--frames", "1", "--duration", "0"});
    ASSERT_EQ(sim->Wait(), 0);
    ASSERT_EQ(Stop(*server), 0);
    EXPECT_FALSE(fs::exists(LogPath()));
  }
  {
    SCOPED_TRACE("a file in a folder that is not there");
    const std::string file = Home() + "/missing/records.db";
    WriteIni("DelayBeforeCmd=50\n", "[DB]\nNoBase=1\n[Records]\nFile=" + file + "\n");
    Process server(TELVARO_SERVER, {"--console", "--home", Home()});
    ASSERT_EQ(server.Wait(), 1);
    const auto errors = server.Errors();
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_TRUE(errors[0].starts_with("Error: Could not open the record log " + file + ": ")) << errors[0];
    // Stopped before the listener: nothing after the settings.
    EXPECT_EQ(server.Output().back(), "Settings loaded") << ::testing::PrintToString(server.Output());
  }
}

}  // namespace
}  // namespace telvaro::test
