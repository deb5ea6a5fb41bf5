#pragma once
// telvaroctl's parts: the options every command shares, the commands over the two
// pipes and the commands over the server's HTTP endpoint.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace telvaro::ctl {

/// A command line that cannot be run as given; the program ends with status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The options before (or after) the command.
struct CommonOptions {
  std::optional<std::string> home;      ///< program directory whose settings give the defaults
  std::optional<std::string> pipeDir;   ///< --pipe-dir
  std::optional<std::string> dataPipe;  ///< --data-pipe
  std::optional<std::string> cmdPipe;   ///< --cmd-pipe
  std::optional<std::string> http;      ///< --http HOST:PORT
  std::optional<std::string> token;     ///< --token
  long timeout = 10;                    ///< seconds to wait for an answer
  bool anyId = false;                   ///< --any-id: terminal IDs are sent as given
};

/// The program directory the settings are read from, with a trailing "/": --home, else
/// the directory of this program, else (when that holds no settings) the installed
/// configuration directory.
std::string HomeDirectory(const CommonOptions& o);

/// Throws UsageError unless `id` is a terminal's 15-digit IMEI or --any-id was given.
void CheckTerminalId(const CommonOptions& o, const std::string& id);

/// What the `command` request carries.
struct CommandText {
  std::string text;    ///< UTF-8 text, or hexadecimal digits with --hex
  bool hex = false;    ///< the text is bytes in hexadecimal
  bool frame = false;  ///< wrap the bytes in a command frame
  std::optional<long> ttl;  ///< seconds the command may wait for its terminal (HTTP only)
};

/// True when requests that change the server go through its HTTP endpoint: --http is
/// given, or the program directory's settings exist and do not switch the endpoint off
/// ([Http] Port=0). The command pipe confirms nothing; the endpoint answers once stored.
bool HasEndpoint(const CommonOptions& o);
/// Queues `bytes` for terminal `id` through POST /terminals/{id}/tasks and returns the
/// task's number; throws std::runtime_error with the server's error, or when no answer
/// came after the retries (which carry the same Idempotency-Key, so the server queues
/// the command once).
long long QueueCommand(const CommonOptions& o, const std::string& id, const std::string& bytes, std::optional<long> ttl);

// Requests on the command pipe (a command through the endpoint when HasEndpoint); each
// returns the exit status.
int Command(const CommonOptions& o, const std::string& id, const CommandText& c);
int Upload(const CommonOptions& o, const std::string& id, const std::string& type, const std::string& file);
int Stop(const CommonOptions& o, const std::string& id);
int Report(const CommonOptions& o, const std::string& from, const std::string& to);
/// Follows the data pipe; `count` < 0: for ever.
int Tail(const CommonOptions& o, bool json, long count);
/// Where `tail --stream` reads.
struct StreamTail {
  std::string url;
  std::string subject = "telvaro";
  bool fromStart = false;  ///< every record the stream holds first, then the new ones
};
/// Follows the record stream and prints its records as Tail prints the data pipe's.
int TailStream(const CommonOptions& o, const StreamTail& t, bool json, long count);

// Requests to the HTTP endpoint; with `json` the answer's JSON as it came.
int Terminals(const CommonOptions& o, bool json);
int Tasks(const CommonOptions& o, const std::string& id, bool json);
/// Cancels task `n` of terminal `id`, or all its tasks.
int Cancel(const CommonOptions& o, const std::string& id, std::optional<long long> n, bool json);
/// Health and a few metrics; status 1 when the server reports itself failing.
int Status(const CommonOptions& o, bool json);

/// What `history` asks for.
struct HistoryOptions {
  std::optional<std::string> from, to;  ///< ISO 8601 with a zone; the server's defaults without
  std::string format = "json";          ///< json, geojson, gpx or csv
  std::optional<long long> limit;       ///< records at most; none: every record of the window
};
/// A terminal's records: JSON and CSV over every page (one document), GeoJSON and GPX
/// one page; a line on stderr when the window holds more than was printed.
int History(const CommonOptions& o, const std::string& id, const HistoryOptions& h);
/// A terminal's last record and last valid position, as the server's JSON.
int Last(const CommonOptions& o, const std::string& id);

}  // namespace telvaro::ctl
