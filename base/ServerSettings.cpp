/*
 * Reads the settings file into a ServerSettings record and builds the central database's login.
 * LoadSettings resets the record and reads each section's keys through IniFile with defaults and
 * bounds. It resolves relative paths against the program directory and sorts problems into two
 * lists: unusable values go to Errors, while replaced values and keys nothing read go to Notes.
 * ProviderClient decides from the [DB] Provider string whether the login is built for libpq or
 * ODBC, which changes how User and Password are passed. LoadBlackList reads the black list file
 * line by line.
 */
#include "base/ServerSettings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/IniFile.h"
#include "base/ProgramFiles.h"

namespace telvaro {

// The process-wide record that LoadSettings fills when no other record is passed.
ServerSettings Settings;

namespace {

// The largest file block one command frame carries: its 16-bit payload length less the
// payload's 10 head bytes and the block's 12 header bytes.
constexpr std::int32_t MaxBlkSize = 65535 - 10 - 12;

/// An ODBC attribute value, braced when it holds characters the syntax reserves.
std::string OdbcValue(const std::string& v) {
  // An empty value, or one free of ';', '{', '}' and '=' that does not start with a blank, passes
  // unbraced. Otherwise the value is braced with each '}' doubled, so "a}b" becomes "{a}}b}".
  if (v.find_first_of(";{}=") == std::string::npos && (v.empty() || v.front() != ' ')) return v;
  std::string r = "{";
  for (char c : v) {
    r += c;
    if (c == '}') r += '}';
  }
  return r + "}";
}

// Exact, case-sensitive match, so "Host" is not a keyword and "Host=x" goes to ODBC.
bool IsLibpqKeyword(std::string_view key) {
  static constexpr std::string_view Keywords[] = {
      "host", "hostaddr", "port", "dbname", "user", "password", "passfile", "service", "options",
      "connect_timeout", "client_encoding", "application_name", "fallback_application_name",
      "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout",
      "channel_binding", "sslmode", "requiressl", "sslcompression", "sslcert", "sslkey", "sslpassword",
      "sslrootcert", "sslcrl", "sslcrldir", "sslsni", "ssl_min_protocol_version", "ssl_max_protocol_version",
      "requirepeer", "gssencmode", "krbsrvname", "gsslib", "target_session_attrs", "replication"};
  return std::find(std::begin(Keywords), std::end(Keywords), key) != std::end(Keywords);
}

/// True when an ODBC key that names the driver or data source starts the string or
/// follows a ';' or a blank.
bool NamesOdbcSource(std::string_view s) {
  // Each '=' ends a key, which starts after the last ';', space or tab before it but never before
  // the previous '='. For "dbname=a DSN=b" the keys are "dbname", then "DSN" after the space, so
  // the function returns true.
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t eq = s.find('=', start);
    if (eq == std::string_view::npos) break;
    const std::size_t sep = s.find_last_of("; \t", eq);
    const std::size_t keyStart = sep == std::string_view::npos || sep < start ? start : sep + 1;
    // Trimmed and lowercased, so "Driver", " DSN" and "FILEDSN" all match.
    const std::string key = IniFile::Lower(IniFile::Trim(s.substr(keyStart, eq - keyStart)));
    if (key == "driver" || key == "dsn" || key == "filedsn") return true;
    start = eq + 1;
  }
  return false;
}

/// The value of a key that picks one of `values` (compared without case and outer
/// blanks); the first is the default. Any other value, empty included, is an error: a
/// server that silently runs in another mode than the one asked for looks healthy.
std::string ReadMode(IniFile& ini, std::string_view section, std::string_view key,
                     std::initializer_list<std::string_view> values, std::vector<std::string>& errors) {
  // A missing key gives the first value without an error. A written one is trimmed and lowercased
  // first, so " SQLite " picks "sqlite". A mismatch records an error yet still returns the first
  // value, so reading goes on.
  const std::optional<std::string> written = ini.Find(section, key);
  if (!written) return std::string(*values.begin());
  const std::string value = IniFile::Lower(IniFile::Trim(*written));
  if (std::find(values.begin(), values.end(), value) != values.end()) return value;
  errors.push_back(fmt::format("[{}] {}={} is not a known value ({})", section, key, *written, fmt::join(values, ", ")));
  return std::string(*values.begin());
}

std::string ResolveDir(std::string value, const std::string& programDir) {
  // Backslashes become slashes first, so the default "\\" becomes "/", which means the program
  // directory. A leading '/' marks an absolute path; anything else is appended to programDir,
  // which ends with '/': "dl\\in" gives programDir + "dl/in".
  std::replace(value.begin(), value.end(), '\\', '/');
  if (value.empty() || value == "/") return programDir;
  if (value.front() == '/') return value;
  return programDir + value;
}

}  // namespace

DbClient ProviderClient(std::string_view provider) {
  const std::string_view p = IniFile::Trim(provider);
  // A URI prefix decides at once. Text with no '=' or a first key outside the libpq list is ODBC.
  // A libpq first key still gives ODBC when any key names Driver, DSN or FileDSN:
  // "host=db;Driver={x}" is ODBC, while "host=db dbname=t" is libpq.
  if (p.starts_with("postgresql://") || p.starts_with("postgres://")) return DbClient::Libpq;
  const std::size_t eq = p.find('=');
  if (eq == std::string_view::npos || !IsLibpqKeyword(IniFile::Trim(p.substr(0, eq)))) return DbClient::Odbc;
  return NamesOdbcSource(p) ? DbClient::Odbc : DbClient::Libpq;
}

std::optional<DbLogin> LoadSettings(const std::string& iniFileName, const std::string& programDir,
                                    ServerSettings& s) {
  IniFile ini(iniFileName);
  // Resetting first keeps the defaults for every field not read below and clears Notes, Errors and
  // EntitiesToPrintList from an earlier load.
  s = ServerSettings{};
  // A trailing '/' lets every relative path be joined by plain concatenation; an empty programDir
  // stays empty.
  s.ProgramDir = programDir.empty() || programDir.back() == '/' ? programDir : programDir + '/';

  std::optional<DbLogin> login;
  s.NoBase = ini.ReadBool("DB", "NoBase", false);
  const std::string provider = ini.ReadString("DB", "Provider", "");
  // Only WinAuth=1 picks the process's own account; any other number uses User and Password.
  const std::int32_t winAuth = ini.ReadInt("DB", "WinAuth", 0);
  // Read whether used or not: a key that is read is a known key.
  const std::string user = ini.ReadString("DB", "User", "sa");
  const std::string password = ini.ReadString("DB", "Password", "");
  // With NoBase set, no login is built and the caller gets nullopt.
  if (!s.NoBase) {
    DbLogin l;
    l.client = ProviderClient(provider);
    l.connectionString = provider;
    // The libpq string stays as written; User and Password travel beside it in DbLogin rather than
    // inside it.
    if (l.client == DbClient::Libpq) {
      // The process's own account is libpq's default login (peer, GSSAPI or a
      // password file); otherwise User and Password, unless the string names its own.
      if (winAuth != 1) {
        l.user = user;
        l.password = password;
      }
    } else {
      std::string& conn = l.connectionString;
      // A ';' is appended unless the string is empty or already ends with one, so the login starts
      // a fresh attribute: "DSN=x" with the defaults becomes "DSN=x;UID=sa;PWD=".
      if (!conn.empty() && conn.back() != ';') conn += ';';
      if (winAuth == 1) {
        conn += "Trusted_Connection=Yes";
      } else {
        // Braced by OdbcValue, a password holding ';' cannot end its attribute early: "a;b" is
        // written as "{a;b}".
        conn += "UID=" + OdbcValue(user) + ";PWD=" + OdbcValue(password);
      }
    }
    login = std::move(l);
  }
  // Every upper bound passed for these int32 fields is at most INT32_MAX, so a value inside its
  // range survives the cast.
  s.ReconnectSec = static_cast<std::int32_t>(ini.ReadInt64("DB", "ReconnectSec", 10, 1, 86400));
  s.QueueLimit = static_cast<std::int32_t>(ini.ReadInt64("DB", "QueueLimit", 1000000, 1, INT32_MAX));
  s.TimeoutSec = static_cast<std::int32_t>(ini.ReadInt64("DB", "TimeoutSec", 30, 1, 86400));

  s.Port = ini.ReadInt("Server", "Port", 4001);
  s.PipeChannel = ini.ReadString("Server", "PipeChannel", "TelvaroPipe");
  s.CmdChannel = ini.ReadString("Server", "CmdChannel", "CmdPipe");
  s.ThreadTimeout = ini.ReadInt("Server", "ThreadTimeout", 5);
  s.BLK_SIZE = ini.ReadInt("Server", "BLK_SIZE", 1024);
  // Larger blocks could never be sent.
  if (s.BLK_SIZE < 1 || s.BLK_SIZE > MaxBlkSize) {
    // An out-of-range BLK_SIZE is only noted and replaced with 1024, not counted as an error;
    // MaxBlkSize works out to 65513.
    s.Notes.push_back(fmt::format("BLK_SIZE {} is outside 1 to {}, using 1024", s.BLK_SIZE, MaxBlkSize));
    s.BLK_SIZE = 1024;
  }
  s.DelayBeforeCmd = ini.ReadInt("Server", "DelayBeforeCmd", 2000);
  s.SendAfterAVL = ini.ReadBool("Server", "SendAfterAVL", true);
  s.EventsToDB = ini.ReadString("Server", "EventsToDB", "150");
  s.IOThreads = static_cast<std::int32_t>(ini.ReadInt64("Server", "IOThreads", 0, 0, 1024));
  s.PipeDir = ini.ReadString("Server", "PipeDir", "/tmp");
  // A missing key keeps 0660. "750" gives 0750, while "0x1ff", "+644", "000644" (six characters)
  // and "17777" (above 07777) are errors that leave 0660 in place.
  if (const auto mode = ini.Find("Server", "PipeMode")) {
    // Only octal digits: strtoul alone would take blanks, a sign or a "0x".
    const bool octal = !mode->empty() && mode->size() <= 5 &&
                       mode->find_first_not_of("01234567") == std::string::npos;
    const unsigned long m = octal ? std::strtoul(mode->c_str(), nullptr, 8) : 0;
    // A mode that cannot be read must not open the pipes wider than asked for.
    if (octal && m <= 07777) s.PipeMode = static_cast<std::uint32_t>(m);
    else s.Errors.push_back(fmt::format("[Server] PipeMode={} is not an octal file mode (0000 to 7777)", *mode));
  }
  // The defaults are 256 MiB and 64 MiB, with 65536 as the lowest value passed.
  s.PipeQueueLimit = static_cast<std::uint64_t>(
      ini.ReadInt64("Server", "PipeQueueLimit", 256ll << 20, 65536, INT64_MAX / 2));
  s.PipeMessageLimit = static_cast<std::uint64_t>(
      ini.ReadInt64("Server", "PipeMessageLimit", 64ll << 20, 65536, INT64_MAX / 2));
  s.FrameTimeoutSec = static_cast<std::int32_t>(ini.ReadInt64("Server", "FrameTimeoutSec", 300, 0, 86400));
  s.Identify = ini.ReadBool("Server", "Identify", false);
  s.ReconInterval = static_cast<std::int32_t>(ini.ReadInt64("Server", "ReconInterval", 600000, 0, INT32_MAX));
  s.TrimMemory = ini.ReadBool("Server", "TrimMemory", false);
  s.ProxyProtocol = ini.ReadBool("Server", "ProxyProtocol", false);
  // The record's default list holds the two loopback addresses; clearing it lets the parsed list
  // replace that list rather than extend it.
  s.ProxyFrom.clear();
  const std::string proxyFrom = ini.ReadString("Server", "ProxyFrom", "127.0.0.1,::1");
  for (std::string_view list = proxyFrom; !list.empty();) {
    const std::size_t comma = list.find(',');
    if (const std::string_view item = IniFile::Trim(list.substr(0, comma)); !item.empty()) s.ProxyFrom.emplace_back(item);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  s.MaxConnectionsPerAddress =
      static_cast<std::int32_t>(ini.ReadInt64("Server", "MaxConnectionsPerAddress", 0, 0, 1000000));
  s.WriteTimeoutSec = static_cast<std::int32_t>(ini.ReadInt64("Server", "WriteTimeoutSec", 30, 1, 86400));

  s.StrictStart = ini.ReadBool("Server", "StrictStart", false);

  s.Store = ReadMode(ini, "Tasks", "Store", {"sqlite", "postgresql"}, s.Errors);
  s.Connection = ini.ReadString("Tasks", "Connection", "");
  s.LeaseSec = static_cast<std::int32_t>(ini.ReadInt64("Tasks", "LeaseSec", 60, 5, 86400));
  s.CommandTTLSec = static_cast<std::int32_t>(ini.ReadInt64("Tasks", "CommandTTLSec", 0, 0, INT32_MAX));
  s.MaxPerTerminal = static_cast<std::int32_t>(ini.ReadInt64("Tasks", "MaxPerTerminal", 1000, 0, INT32_MAX));

  // A relative LogFile is joined to ProgramDir; an empty value keeps the log file off.
  if (std::string f = ini.ReadString("Server", "LogFile", ""); !f.empty())
    s.LogFile = f.front() == '/' ? std::move(f) : s.ProgramDir + f;
  s.LogRecords = ini.ReadBool("Server", "LogRecords", true);

  s.HttpAddress = ini.ReadString("Http", "Address", "127.0.0.1");
  s.HttpPort = static_cast<std::int32_t>(ini.ReadInt64("Http", "Port", 4002, 0, 65535));
  s.HttpToken = ini.ReadString("Http", "Token", "");
  s.HttpOpenMetrics = ini.ReadBool("Http", "OpenMetrics", false);
  // CertFile and KeyFile share one rule: when not empty, each becomes absolute by prefixing
  // ProgramDir unless it starts with '/'.
  for (auto [key, value] : {std::pair{"CertFile", &s.HttpCertFile}, std::pair{"KeyFile", &s.HttpKeyFile}})
    if (std::string f = ini.ReadString("Http", key, ""); !f.empty())
      *value = f.front() == '/' ? std::move(f) : s.ProgramDir + f;
  s.HttpMaxViewers = static_cast<std::int32_t>(ini.ReadInt64("Http", "MaxViewers", 32, 1, 10000));
  s.HttpMaxConnectionsPerAddress =
      static_cast<std::int32_t>(ini.ReadInt64("Http", "MaxConnectionsPerAddress", 64, 1, 100000));

  s.StreamUrl = ini.ReadString("Stream", "Url", "");
  s.StreamSubject = ini.ReadString("Stream", "Subject", "telvaro");
  s.StreamName = ini.ReadString("Stream", "Name", "TELVARO");
  s.StreamMaxAgeHours = static_cast<std::int32_t>(ini.ReadInt64("Stream", "MaxAgeHours", 168, 1, 24 * 365 * 100));
  s.StreamQueueLimit =
      static_cast<std::int32_t>(ini.ReadInt64("Stream", "QueueLimit", 1000000, 1, INT32_MAX));
  s.StreamDbConsumer = ini.ReadString("Stream", "DbConsumer", "dbwriter");
  s.StreamPipeFromStream = ini.ReadBool("Stream", "PipeFromStream", false);

  s.RecordsKeep = ini.ReadBool("Records", "Keep", true);
  // An empty File value falls back to records.db in the program directory rather than leaving no
  // file.
  if (std::string f = ini.ReadString("Records", "File", "records.db"); !f.empty())
    s.RecordsFile = f.front() == '/' ? std::move(f) : s.ProgramDir + f;
  else
    s.RecordsFile = s.ProgramDir + "records.db";
  s.RecordsKeepDays = static_cast<std::int32_t>(ini.ReadInt64("Records", "KeepDays", 30, 1, 36500));
  s.RecordsMaxSizeMB = ini.ReadInt64("Records", "MaxSizeMB", 0, 0, std::int64_t{1} << 30);
  s.RecordsCommitMs = static_cast<std::int32_t>(ini.ReadInt64("Records", "CommitMs", 20, 0, 10000));
  s.RecordsHistory = ReadMode(ini, "Records", "History", {"local", "central"}, s.Errors);

  s.DownloadDir = ResolveDir(ini.ReadString("FILES", "Dir", "\\"), s.ProgramDir);
  // A file's size and offsets are 32-bit on the wire: 4 GB is the most one can be.
  s.MaxFileMB = static_cast<std::int32_t>(ini.ReadInt64("FILES", "MaxFileMB", 64, 1, 4096));
  s.MaxTotalMB = static_cast<std::int32_t>(ini.ReadInt64("FILES", "MaxTotalMB", 1024, 1, INT32_MAX));

  s.EntitiesToPrint = ini.ReadString("Entities", "EntitiesToPrint", "");
  std::string_view rest = s.EntitiesToPrint;
  // Each comma-separated item must parse to 1 to 255, and others are noted and left out while the
  // raw text stays in EntitiesToPrint. "12, 300,5" gives [12, 5] and one note for "300". A
  // trailing comma ends the loop without a note.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = IniFile::Trim(rest.substr(0, comma));
    const auto n = IniFile::ParseInt(item);
    if (n && *n >= 1 && *n <= 255) s.EntitiesToPrintList.push_back(static_cast<int>(*n));
    else ini.NoteValue("Entities", "EntitiesToPrint", fmt::format("leaves out \"{}\": not an element number 1 to 255", item));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  s.iButtonNum = ini.ReadInt("Entities", "iButtonNum", 78);
  s.CounterNum = ini.ReadInt("Entities", "CounterNum", 105);
  s.TimeLastPos = ini.ReadInt("Entities", "TimeLastPos", 106);
  s.ModeNum = ini.ReadInt("Entities", "ModeNum", 30);

  // Only the first character of DecimalSeparator is used; an empty value keeps the default for any
  // of the three keys.
  if (const auto sep = ini.Find("Regional", "DecimalSeparator"); sep && !sep->empty())
    s.DecimalSeparator = sep->front();
  if (const auto f = ini.Find("Regional", "ShortDateFormat"); f && !f->empty()) s.ShortDateFormat = *f;
  if (const auto f = ini.Find("Regional", "LongTimeFormat"); f && !f->empty()) s.LongTimeFormat = *f;

  // The values replaced go first, in reading order, then what nothing read.
  std::vector<std::string> notes = ini.Notes();
  // At this point s.Notes holds at most the BLK_SIZE note, which lands between IniFile's notes and
  // the notes on unknown keys.
  notes.insert(notes.end(), s.Notes.begin(), s.Notes.end());
  for (auto& n : ini.UnknownNotes()) notes.push_back(std::move(n));
  s.Notes = std::move(notes);
  return login;
}

// Clearing first makes the list hold only this file's lines, each copied exactly as read.
void LoadBlackList(const std::string& programDir, std::vector<std::string>& list) {
  list.clear();
  // Lines are taken whole: blanks and empty lines are entries too.
  ReadProgramFileLines(programDir, "blacklist.txt", [&](std::string& line) { list.push_back(line); });
}

}  // namespace telvaro
