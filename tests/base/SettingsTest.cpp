/*
 * Tests how LoadSettings reads the server's ini text into a ServerSettings and the optional
 * database login it returns, and how LoadBlackList reads the black list. Each test writes a file
 * into a temporary directory through the fixture's Load, then checks fields, the login, Notes
 * (complaints where a default is kept) and Errors (mode values refused). Several tests reuse one
 * ServerSettings across loads and still expect defaults and empty Notes, so each LoadSettings call
 * starts from the defaults again. Relative paths in the file resolve against the directory passed
 * as the second argument.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/ServerSettings.h"
#include "tests/support/TempDir.h"

namespace telvaro {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory, and that directory also serves as the program
// directory that relative paths are joined to.
class SettingsFile : public ::testing::Test {
 protected:
  // The ofstream is a temporary destroyed at the end of its own statement, so the file is flushed
  // and closed before LoadSettings opens it; writing and loading in one expression could read a
  // half-written file.
  std::optional<DbLogin> Load(const std::string& text, ServerSettings& s) {
    std::ofstream(dir_ / "telvaroserver.ini") << text;
    return LoadSettings((dir_ / "telvaroserver.ini").string(), dir_.string(), s);
  }

  // tmp_ is declared before dir_, so it is constructed first and dir_ can take its path; swapping
  // the two would read a TempDir not yet built.
  test::TempDir tmp_{"telvaro-settings"};
  const fs::path dir_ = tmp_.path();
};

// Without a file, a login is still returned, built from the default user sa and an empty password.
TEST_F(SettingsFile, EmptyOrMissingFileGivesEveryDefault) {
  ServerSettings s;
  const auto login = LoadSettings((dir_ / "missing.ini").string(), dir_.string(), s);
  EXPECT_EQ(s.Port, 4001);
  EXPECT_EQ(s.PipeChannel, "TelvaroPipe");
  EXPECT_EQ(s.CmdChannel, "CmdPipe");
  EXPECT_EQ(s.BLK_SIZE, 1024);
  EXPECT_EQ(s.DelayBeforeCmd, 2000);
  EXPECT_EQ(s.EventsToDB, "150");
  EXPECT_EQ(s.CounterNum, 105);
  EXPECT_FALSE(s.NoBase);
  EXPECT_FALSE(s.TrimMemory);
  EXPECT_EQ(s.DownloadDir, dir_.string() + "/");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->connectionString, "UID=sa;PWD=");
  EXPECT_EQ(s.TimeoutSec, 30);
  EXPECT_EQ(s.FrameTimeoutSec, 300);
  // 64u << 20 is 67108864 bytes, 64 MiB.
  EXPECT_EQ(s.PipeMessageLimit, 64u << 20);
  EXPECT_EQ(s.HttpAddress, "127.0.0.1");
  EXPECT_EQ(s.HttpPort, 4002);
  EXPECT_EQ(s.HttpToken, "");
  // An empty file must give the same defaults as a missing one.
  Load("", s);
  EXPECT_EQ(s.Port, 4001);
}

// Traced values: keys match without regard to case and spaces are trimmed, so "  PORT = 0x1F90 "
// gives 8080; quotes are stripped; "$200" is hex 512; "abc" keeps 2000; the later Port=1 is
// ignored; backslashes in Dir become slashes under the program directory; 999 and x leave
// EntitiesToPrint; MaxViewers=0 falls back to 32.
TEST_F(SettingsFile, ReadsValuesByTheIniRules) {
  ServerSettings s;
  const auto login = Load(
      "[server]\n"
      "  PORT = 0x1F90 \n"
      "pipechannel=\"Data Pipe\"\n"
      "CmdChannel=\n"
      "BLK_SIZE=$200\n"
      "DelayBeforeCmd=abc\n"
      "EventsToDB=150,151\n"
      "Port=1\n"  // the first occurrence wins
      "TrimMemory=1\n"
      "[Db]\nNoBase=0\nProvider=DSN=x\nWinAuth=2\nUser=u\nPassword=p;w\n"
      "[FILES]\nDir=files\\in\\\n"
      "[Entities]\nEntitiesToPrint=1, 106,999,x\n"
      "[Regional]\nDecimalSeparator=,\n"
      "[HTTP]\nAddress=0.0.0.0\nPort=0\nToken=t0k\nOpenMetrics=1\nCertFile=tls/cert.pem\nKeyFile=/etc/key.pem\n"
      "MaxViewers=0\n",
      s);
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.PipeChannel, "Data Pipe");
  EXPECT_EQ(s.CmdChannel, "");
  EXPECT_EQ(s.BLK_SIZE, 512);
  EXPECT_EQ(s.DelayBeforeCmd, 2000);
  EXPECT_EQ(s.EventsToDB, "150,151");
  EXPECT_EQ(s.DownloadDir, dir_.string() + "/files/in/");
  EXPECT_EQ(s.EntitiesToPrintList, (std::vector<int>{1, 106}));
  EXPECT_EQ(s.DecimalSeparator, ',');
  EXPECT_TRUE(s.TrimMemory);
  EXPECT_EQ(s.HttpAddress, "0.0.0.0");
  EXPECT_EQ(s.HttpPort, 0);
  EXPECT_EQ(s.HttpToken, "t0k");
  EXPECT_TRUE(s.HttpOpenMetrics);
  EXPECT_EQ(s.HttpCertFile, dir_.string() + "/tls/cert.pem") << "relative to the program directory";
  EXPECT_EQ(s.HttpKeyFile, "/etc/key.pem");
  EXPECT_EQ(s.HttpMaxViewers, 32) << "out of range: the default";
  // WinAuth other than 1 logs in with User and Password, like 0.
  ASSERT_TRUE(login);
  // Provider comes first, then UID and PWD; a password containing ';' is wrapped in braces so it
  // cannot end the field.
  EXPECT_EQ(login->connectionString, "DSN=x;UID=u;PWD={p;w}");
}

// Both "$" and "0x" mark hex and a leading minus is allowed ("-0x10" is -16). A prefix without
// digits, trailing letters, or a value too large for 32 bits keeps 4001, even right after a load
// that set 8080.
TEST_F(SettingsFile, IntegerTextsOutsideTheNumbersGiveTheDefault) {
  ServerSettings s;
  struct Case { const char* value; std::int32_t port; };
  for (const Case& c : std::initializer_list<Case>{{"$1f90", 8080},
                                                   {"-0x10", -16},
                                                   {"0x", 4001},
                                                   {"$", 4001},
                                                   {"12abc", 4001},
                                                   {"99999999999", 4001},
                                                   {"0xFFFFFFFFFFFFFFFF", 4001},
                                                   {"$FFFFFFFFFFFFFFFFFF", 4001}}) {
    Load(std::string("[Server]\nPort=") + c.value + "\n", s);
    EXPECT_EQ(s.Port, c.port) << c.value;
  }
}

// A UTF-8 byte order mark before the first section must be skipped, or [Server] would not be
// recognised and Port would stay 4001.
TEST_F(SettingsFile, ByteOrderMarkDoesNotHideTheFirstSection) {
  ServerSettings s;
  Load("\xEF\xBB\xBF[Server]\nPort=5000\n", s);
  EXPECT_EQ(s.Port, 5000);
}

// WinAuth=1 appends Trusted_Connection=Yes to the provider unchanged, and NoBase=1 gives no login
// at all while still setting the flag.
TEST_F(SettingsFile, DatabaseLoginFollowsNoBaseAndWinAuth) {
  ServerSettings s;
  EXPECT_EQ(Load("[DB]\nProvider=Driver=X;Server=h;\nWinAuth=1\n", s)->connectionString,
            "Driver=X;Server=h;Trusted_Connection=Yes");
  EXPECT_EQ(Load("[DB]\nNoBase=1\nProvider=Driver=X\n", s), std::nullopt);
  EXPECT_TRUE(s.NoBase);
}

TEST_F(SettingsFile, ProviderPicksTheDatabaseClient) {
  struct Case {
    const char* provider;
    DbClient client;
  };
  const Case cases[] = {
      {"postgresql://dbhost:5432/telvaro", DbClient::Libpq},
      {"postgres://u@dbhost/telvaro?sslmode=require", DbClient::Libpq},
      {"  host=dbhost port=5432 dbname=telvaro", DbClient::Libpq},
      {"dbname=telvaro", DbClient::Libpq},
      {"service=central", DbClient::Libpq},
      {"host=dbhost password='a;b c'", DbClient::Libpq},
      {"Driver={PostgreSQL Unicode};Servername=dbhost;Port=5432;Database=telvaro", DbClient::Odbc},
      {"DSN=central", DbClient::Odbc},
      {"Server=tcp:dbhost,1433;Database=telvaro;Driver={ODBC Driver 18 for SQL Server}", DbClient::Odbc},
      {"port=5432;Driver={PostgreSQL Unicode}", DbClient::Odbc},  // first key is libpq's, but Driver is ODBC's
      {"host=dbhost dsn=x", DbClient::Odbc},
      {"Host=dbhost", DbClient::Odbc},  // libpq keywords are lower case
      {"POSTGRESQL://dbhost", DbClient::Odbc},
      {"", DbClient::Odbc},
      {"dbhost", DbClient::Odbc},
  };
  for (const Case& c : cases) EXPECT_EQ(ProviderClient(c.provider), c.client) << c.provider;
}

// With libpq the provider string is kept as written and user and password travel in their own
// fields, with no braces around ';'.
TEST_F(SettingsFile, LibpqLoginKeepsTheStringAndPassesUserAndPasswordApart) {
  ServerSettings s;
  const std::string uri = "postgresql://dbhost/telvaro?application_name=x;y";
  const DbLogin want{DbClient::Libpq, uri, "u", "p;w"};
  EXPECT_EQ(Load("[DB]\nProvider=" + uri + "\nUser=u\nPassword=p;w\nTimeoutSec=5\n", s), want);
  EXPECT_EQ(s.TimeoutSec, 5);
  // Without User or Password the defaults sa and empty apply, as with ODBC.
  EXPECT_EQ(Load("[DB]\nProvider=host=h\n", s), (DbLogin{DbClient::Libpq, "host=h", "sa", ""}));
  // The process's own account: libpq's defaults decide the login.
  EXPECT_EQ(Load("[DB]\nProvider=host=h\nWinAuth=1\nUser=u\nPassword=p\n", s),
            (DbLogin{DbClient::Libpq, "host=h", "", ""}));
  // TimeoutSec=0 falls back to 30 but does not change the client.
  EXPECT_EQ(Load("[DB]\nProvider=host=h\nTimeoutSec=0\n", s)->client, DbClient::Libpq);
  EXPECT_EQ(s.TimeoutSec, 30);
}

// Accepted here: FrameTimeoutSec from 0 to 86400, where 0 means no frame timeout, and
// PipeMessageLimit from 65536 up. 0x1000000 is 16777216, that is 1 << 24. Values of -1, 86401,
// 65535 or x fall back to the defaults.
TEST_F(SettingsFile, BoundsOfConnectionsAndPipesOutsideTheirRangeGiveTheDefault) {
  ServerSettings s;
  struct Case {
    const char* text;
    std::int32_t frameTimeout;
    std::uint64_t messageLimit;
  };
  const Case cases[] = {
      {"FrameTimeoutSec=0\nPipeMessageLimit=65536\n", 0, 65536},  // 0: never
      {"FrameTimeoutSec=45\nPipeMessageLimit=0x1000000\n", 45, 1u << 24},
      {"FrameTimeoutSec=-1\nPipeMessageLimit=65535\n", 300, 64u << 20},
      {"FrameTimeoutSec=86401\nPipeMessageLimit=x\n", 300, 64u << 20},
  };
  for (const Case& c : cases) {
    Load(std::string("[Server]\n") + c.text, s);
    EXPECT_EQ(s.FrameTimeoutSec, c.frameTimeout) << c.text;
    EXPECT_EQ(s.PipeMessageLimit, c.messageLimit) << c.text;
  }
}

// The Notes count is one per rejected value: the third case rejects three values and the fourth
// two. MaxTotalMB=1 is taken even though it is below MaxFileMB=4096, so the two are not checked
// against each other.
TEST_F(SettingsFile, BoundsOfQueuesAndFilesOutsideTheirRangeGiveTheDefault) {
  ServerSettings s;
  struct Case {
    const char* text;
    std::int32_t perTerminal, fileMB, totalMB;
    std::size_t notes;
  };
  const Case cases[] = {
      {"", 1000, 64, 1024, 0},
      {"[Tasks]\nMaxPerTerminal=0\n[FILES]\nMaxFileMB=4096\nMaxTotalMB=1\n", 0, 4096, 1, 0},  // 0: no bound
      {"[Tasks]\nMaxPerTerminal=-1\n[FILES]\nMaxFileMB=0\nMaxTotalMB=0\n", 1000, 64, 1024, 3},
      {"[FILES]\nMaxFileMB=4097\nMaxTotalMB=x\n", 1000, 64, 1024, 2},
  };
  for (const Case& c : cases) {
    Load(c.text, s);
    EXPECT_EQ(s.MaxPerTerminal, c.perTerminal) << c.text;
    EXPECT_EQ(s.MaxFileMB, c.fileMB) << c.text;
    EXPECT_EQ(s.MaxTotalMB, c.totalMB) << c.text;
    EXPECT_EQ(s.Notes.size(), c.notes) << c.text;
  }
}

// BLK_SIZE is accepted from 1 to 65513; each rejected value gives exactly one note. Then a valid
// load on the same settings leaves Notes empty again.
TEST_F(SettingsFile, BlockSizeOutsideItsFieldIsReplaced) {
  ServerSettings s;
  for (const char* bad : {"0", "-5", "65514", "70000"}) {
    Load(std::string("[Server]\nBLK_SIZE=") + bad + "\n", s);
    EXPECT_EQ(s.BLK_SIZE, 1024) << bad;
    EXPECT_EQ(s.Notes.size(), 1u) << bad;
  }
  Load("[Server]\nBLK_SIZE=65513\n", s);
  EXPECT_EQ(s.BLK_SIZE, 65513);
  EXPECT_TRUE(s.Notes.empty());
}

// Each case appends a second [Tasks] section and expects no note for it, so a section may appear
// twice and keys from both count. Store is trimmed and lower-cased; LeaseSec=4 and
// CommandTTLSec=-1 each fall back with a note.
TEST_F(SettingsFile, TaskStoreAndBalancerSettings) {
  struct Case {
    const char* text;
    const char* store;
    std::int32_t lease, ttl;
    bool proxy;
    std::size_t notes;
  };
  const Case cases[] = {
      {"", "sqlite", 60, 0, false, 0},
      {"[Tasks]\nStore= PostgreSQL \nLeaseSec=5\nCommandTTLSec=2592000\n[Server]\nProxyProtocol=1\n",
       "postgresql", 5, 2592000, true, 0},
      {"[Tasks]\nLeaseSec=4\nCommandTTLSec=-1\n", "sqlite", 60, 0, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerSettings s;
    Load(std::string(c.text) + "[Tasks]\nConnection=host=db port=5432 dbname=telvaro\n", s);
    EXPECT_EQ(s.Store, c.store);
    EXPECT_EQ(s.Connection, "host=db port=5432 dbname=telvaro");
    EXPECT_EQ(s.LeaseSec, c.lease);
    EXPECT_EQ(s.CommandTTLSec, c.ttl);
    EXPECT_EQ(s.ProxyProtocol, c.proxy);
    EXPECT_EQ(s.Notes.size(), c.notes);
  }
}

// ProxyFrom is split on commas, each entry trimmed and empty entries dropped; an empty value gives
// an empty list without a note. The two notes of the last case come from -1 and 0.
TEST_F(SettingsFile, TerminalListenerLimits) {
  struct Case {
    const char* text;
    std::vector<std::string> proxyFrom;
    std::int32_t perAddress, writeTimeout;
    std::size_t notes;
  };
  const Case cases[] = {
      {"", {"127.0.0.1", "::1"}, 0, 30, 0},
      {"ProxyFrom= 10.0.0.5 ,, 10.0.0.6\nMaxConnectionsPerAddress=50\nWriteTimeoutSec=5\n", {"10.0.0.5", "10.0.0.6"}, 50, 5,
       0},
      {"ProxyFrom=\nMaxConnectionsPerAddress=-1\nWriteTimeoutSec=0\n", {}, 0, 30, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerSettings s;
    Load(std::string("[Server]\n") + c.text, s);
    EXPECT_EQ(s.ProxyFrom, c.proxyFrom);
    EXPECT_EQ(s.MaxConnectionsPerAddress, c.perAddress);
    EXPECT_EQ(s.WriteTimeoutSec, c.writeTimeout);
    EXPECT_EQ(s.Notes.size(), c.notes);
  }
}

// Notes echo the section and key as written ("[db] reconnectsec") while matching them without
// regard to case, and name the default kept.
TEST_F(SettingsFile, SaysWhatInTheFileIsWrongAndKeepsTheDefaults) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"bad number", "[Server]\nPort=abc\n", {"Settings: [Server] Port=abc is not a number; using 4001"}},
      {"empty number", "[DB]\nQueueLimit=\n", {"Settings: [DB] QueueLimit= is not a number; using 1000000"}},
      {"out of range", "[db]\nreconnectsec=0\n", {"Settings: [db] reconnectsec=0 is outside 1 to 86400; using 10"}},
      {"flag as a word", "[DB]\nNoBase=yes\n", {"Settings: [DB] NoBase=yes is not a number; using 0"}},
      {"element list", "[Entities]\nEntitiesToPrint=1,x,300\n",
       {"Settings: [Entities] EntitiesToPrint=1,x,300 leaves out \"x\": not an element number 1 to 255",
        "Settings: [Entities] EntitiesToPrint=1,x,300 leaves out \"300\": not an element number 1 to 255"}},
      {"unknown key", "[Server]\nProt=4002\n", {"Settings: unknown key [Server] Prot"}},
      {"unknown section", "[Htp]\nPort=1\nAddress=x\n", {"Settings: unknown section [Htp]"}},
      {"key before any section", "Port=1\n[Server]\n", {"Settings: unknown key Port before the first section"}},
      {"key given twice", "[Server]\nPort=5000\nport=6000\n",
       {"Settings: [Server] port is given again on line 3; the first one counts"}},
      {"line without a key", "[Server]\nPort 5000\n",
       {"Settings: line 2 of telvaroserver.ini is neither a [section] nor a key=value line; left out"}},
      // Keys read only in some configurations are known in all.
      {"login keys without a database", "[DB]\nNoBase=1\nUser=u\nPassword=p\nWinAuth=1\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings s;
    Load(c.text, s);
    EXPECT_EQ(s.Notes, c.notes);
    // Only in the duplicate case does a value reach Port: the first one, 5000.
    EXPECT_EQ(s.Port, std::string_view(c.name) == "key given twice" ? 5000 : 4001);
  }

  ServerSettings s;
  LoadSettings((dir_ / "missing.ini").string(), dir_.string(), s);
  // The missing-file note names the file without its directory.
  EXPECT_EQ(s.Notes, (std::vector<std::string>{"Settings: missing.ini not found; using defaults"}));
  // The bundled file holds only keys the server reads, each with a value it can read.
  LoadSettings(TELVARO_SOURCE_DIR "/config/telvaroserver.ini", dir_.string(), s);
  EXPECT_EQ(s.Notes, std::vector<std::string>{});
}

// An empty LogFile stays empty rather than becoming the program directory; a relative path is
// joined to the directory and an absolute one kept.
TEST_F(SettingsFile, LogFileIsRelativeToTheProgramDirectory) {
  ServerSettings s;
  Load("", s);
  EXPECT_EQ(s.LogFile, "");
  EXPECT_TRUE(s.LogRecords) << "record lines are written unless left out";
  Load("[Server]\nLogFile=log/telvaroserver.log\nLogRecords=0\n", s);
  EXPECT_EQ(s.LogFile, dir_.string() + "/log/telvaroserver.log");
  EXPECT_FALSE(s.LogRecords);
  Load("[Server]\nLogFile=/var/log/telvaro/telvaroserver.log\n", s);
  EXPECT_EQ(s.LogFile, "/var/log/telvaro/telvaroserver.log");
}

// Out-of-range KeepDays, CommitMs and MaxSizeMB each add one note and keep their default, and none
// of them adds an Error. History is trimmed and lower-cased like Store.
TEST_F(SettingsFile, RecordLogSettings) {
  struct Case {
    const char* name;
    const char* text;
    bool keep;
    std::string file;  ///< relative to the program directory unless absolute
    std::int32_t keepDays, commitMs;
    std::int64_t maxSizeMB;
    const char* history;
    std::size_t notes;
  };
  const Case cases[] = {
      {"defaults", "", true, "records.db", 30, 20, 0, "local", 0},
      {"all set", "[Records]\nKeep=0\nFile=log/r.db\nKeepDays=7\nMaxSizeMB=512\nCommitMs=0\nHistory= Central \n",
       false, "log/r.db", 7, 0, 512, "central", 0},
      {"absolute file", "[Records]\nFile=/var/lib/r.db\n", true, "/var/lib/r.db", 30, 20, 0, "local", 0},
      {"out of range", "[Records]\nKeepDays=0\nCommitMs=-1\nMaxSizeMB=-5\n", true, "records.db", 30, 20, 0,
       "local", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings s;
    Load(c.text, s);
    EXPECT_EQ(s.RecordsKeep, c.keep);
    // The expectation mirrors the rule for relative paths: a value starting with '/' is kept, any
    // other value goes under the program directory.
    EXPECT_EQ(s.RecordsFile, c.file.front() == '/' ? c.file : dir_.string() + "/" + c.file);
    EXPECT_EQ(s.RecordsKeepDays, c.keepDays);
    EXPECT_EQ(s.RecordsCommitMs, c.commitMs);
    EXPECT_EQ(s.RecordsMaxSizeMB, c.maxSizeMB);
    EXPECT_EQ(s.RecordsHistory, c.history);
    EXPECT_EQ(s.Notes.size(), c.notes);
    EXPECT_TRUE(s.Errors.empty());
  }
}

// A mode that cannot be read must stop the start, never run the server in another one.
TEST_F(SettingsFile, ModeKeysTakeTheirValuesAndRefuseAnyOther) {
  // PipeMode is read as octal with or without a leading 0 ("666" gives 0666, and 0 is allowed).
  // Digits above 7, a fifth digit, a hex prefix, a sign or an empty value are refused with an
  // Error and 0660 is kept. Unlike Notes, Error texts have no "Settings: " prefix. The last case
  // writes Records, Tasks, Server in the file, but its errors come in the order Server, Tasks,
  // Records, so the order is the loader's, not the file's.
  struct Case {
    const char* text;
    const char* store;
    const char* history;
    std::uint32_t pipeMode;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"", "sqlite", "local", 0660, {}},
      {"[Tasks]\nStore= PostgreSQL \n[Records]\nHistory=CENTRAL\n[Server]\nPipeMode=0640\n", "postgresql", "central",
       0640, {}},
      {"[Server]\nPipeMode=666\n", "sqlite", "local", 0666, {}},
      {"[Server]\nPipeMode=0\n", "sqlite", "local", 0, {}},
      {"[Tasks]\nStore=postgres\n", "sqlite", "local", 0660,
       {"[Tasks] Store=postgres is not a known value (sqlite, postgresql)"}},
      {"[Tasks]\nStore=\n", "sqlite", "local", 0660, {"[Tasks] Store= is not a known value (sqlite, postgresql)"}},
      {"[Records]\nHistory=remote\n", "sqlite", "local", 0660,
       {"[Records] History=remote is not a known value (local, central)"}},
      {"[Server]\nPipeMode=0999\n", "sqlite", "local", 0660,
       {"[Server] PipeMode=0999 is not an octal file mode (0000 to 7777)"}},
      {"[Server]\nPipeMode=17777\n", "sqlite", "local", 0660,
       {"[Server] PipeMode=17777 is not an octal file mode (0000 to 7777)"}},
      {"[Server]\nPipeMode=0x1b6\n", "sqlite", "local", 0660,
       {"[Server] PipeMode=0x1b6 is not an octal file mode (0000 to 7777)"}},
      {"[Server]\nPipeMode=-0660\n", "sqlite", "local", 0660,
       {"[Server] PipeMode=-0660 is not an octal file mode (0000 to 7777)"}},
      {"[Server]\nPipeMode=\n", "sqlite", "local", 0660, {"[Server] PipeMode= is not an octal file mode (0000 to 7777)"}},
      // Every bad one is named, in reading order.
      {"[Records]\nHistory=x\n[Tasks]\nStore=mysql\n[Server]\nPipeMode=rw\n", "sqlite", "local", 0660,
       {"[Server] PipeMode=rw is not an octal file mode (0000 to 7777)",
        "[Tasks] Store=mysql is not a known value (sqlite, postgresql)",
        "[Records] History=x is not a known value (local, central)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerSettings s;
    Load(c.text, s);
    EXPECT_EQ(s.Store, c.store);
    EXPECT_EQ(s.RecordsHistory, c.history);
    EXPECT_EQ(s.PipeMode, c.pipeMode);
    EXPECT_EQ(s.Errors, c.errors);
    // A refused mode is reported only as an Error, never also as a Note.
    EXPECT_EQ(s.Notes, std::vector<std::string>{}) << "an error is not also a note";
  }
}


// The list is emptied even when blacklist.txt is absent. Each line is kept whole, spaces and empty
// lines included, with only the '\r' of "\r\n" removed: "\n 123 \r\n\n" gives "", " 123 " and "",
// and nothing after the final newline.
TEST_F(SettingsFile, BlackListKeepsLinesWhole) {
  std::vector<std::string> list{"stale"};
  LoadBlackList(dir_.string(), list);
  EXPECT_TRUE(list.empty());
  std::ofstream(dir_ / "blacklist.txt") << "\n 123 \r\n\n";
  LoadBlackList(dir_.string(), list);
  EXPECT_EQ(list, (std::vector<std::string>{"", " 123 ", ""}));
}

}  // namespace
}  // namespace telvaro
