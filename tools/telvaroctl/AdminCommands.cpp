// telvaroctl's requests to the server's HTTP endpoint: the terminals, their tasks, the
// cancelling of tasks, health and metrics, and the history the record log keeps.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/Hex.h"
#include "base/IniFile.h"
#include "base/PercentEncode.h"
#include "tools/telvaroctl/Ctl.h"

namespace telvaro::ctl {
namespace {

using Json = nlohmann::json;

constexpr const char* DefaultAddress = "127.0.0.1";
constexpr int DefaultPort = 4002;

/// Where the endpoint is, how it is spoken to, and the token of its requests.
struct Endpoint {
  std::string host;
  int port = DefaultPort;
  std::string token;
  bool https = false;
  std::string caFile;  ///< the certificate trusted; "": the system's authorities

  std::string HostPort() const {
    return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port) : fmt::format("[{}]:{}", host, port);
  }
  std::string Text() const { return https ? "https://" + HostPort() : HostPort(); }
  std::string Url() const { return (https ? "https://" : "http://") + HostPort(); }
};

/// --http's [http://|https://]HOST:PORT or [IPV6]:PORT; a scheme given decides
/// between HTTP and HTTPS.
void ParseHttpOption(std::string text, Endpoint& e) {
  for (const auto& [scheme, https] : {std::pair{"https://", true}, std::pair{"http://", false}}) {
    if (!text.starts_with(scheme)) continue;
    text.erase(0, std::string_view(scheme).size());
    e.https = https;
    if (!https) e.caFile.clear();
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw UsageError("--http needs HOST:PORT, not \"" + text + "\"");
  std::string host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port = std::string_view(text).substr(colon + 1);
  int p = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
    throw UsageError("--http needs a port from 1 to 65535, not \"" + std::string(port) + "\"");
  e.host = host;
  e.port = p;
}

/// The endpoint the options name, else the one the settings of the program directory
/// name ([Http] Address, Port, Token, and CertFile for HTTPS that trusts it), else
/// http://127.0.0.1:4002.
Endpoint EndpointOf(const CommonOptions& o) {
  Endpoint e;
  e.host = DefaultAddress;
  {
    const std::string home = HomeDirectory(o);
    IniFile ini(home + "telvaroserver.ini");
    if (std::string cert = ini.ReadString("Http", "CertFile", ""); !cert.empty()) {
      e.https = true;
      e.caFile = cert.front() == '/' ? cert : home + cert;
    }
    e.host = ini.ReadString("Http", "Address", DefaultAddress);
    e.port = static_cast<int>(ini.ReadInt64("Http", "Port", DefaultPort, 0, 65535));
    e.token = ini.ReadString("Http", "Token", "");
    // A server listening on every address is reached on the loopback one.
    if (e.host.empty() || e.host == "0.0.0.0") e.host = DefaultAddress;
    else if (e.host == "::" || e.host == "[::]") e.host = "::1";
    else if (e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
  }
  if (o.http) ParseHttpOption(*o.http, e);
  if (o.token) e.token = *o.token;
  if (e.port == 0) throw UsageError("the server's HTTP endpoint is off ([Http] Port=0); --http names another");
  return e;
}

/// Why a request got no answer, in words.
std::string Reason(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection: return "cannot connect";
    case httplib::Error::ConnectionTimeout: return "the connection timed out";
    case httplib::Error::Read: return "the answer did not come in time or was cut off";
    case httplib::Error::Write: return "the request could not be sent";
    case httplib::Error::SSLConnection: return "no TLS connection (does the endpoint speak HTTPS?)";
    case httplib::Error::SSLLoadingCerts: return "the certificate to trust could not be read";
    case httplib::Error::SSLServerVerification: return "the server's certificate is not trusted";
    default: return httplib::to_string(e);
  }
}

/// A client of the endpoint: every wait bounded by --timeout.
class Admin {
 public:
  Admin(const CommonOptions& o) : endpoint_(EndpointOf(o)), client_(endpoint_.Url()) {
    if (endpoint_.https) {
      if (!endpoint_.caFile.empty()) client_.set_ca_cert_path(endpoint_.caFile);
      client_.enable_server_certificate_verification(true);
    }
    client_.set_connection_timeout(o.timeout);
    client_.set_read_timeout(o.timeout);
    client_.set_write_timeout(o.timeout);
    if (!endpoint_.token.empty()) client_.set_bearer_token_auth(endpoint_.token);
  }

  /// The answer to GET `path`; an error answer throws, unless its status is `alsoFine`.
  httplib::Response Get(const std::string& path, int alsoFine = 0) {
    return Checked(client_.Get(path), alsoFine);
  }
  httplib::Response Delete(const std::string& path) { return Checked(client_.Delete(path), 0); }
  /// POSTs a JSON body; a request whose answer was lost (sent, then no answer in time)
  /// goes again, with the same headers, at most `attempts` times in all.
  httplib::Response Post(const std::string& path, const httplib::Headers& headers, const std::string& body,
                         int attempts) {
    for (int n = 1;; ++n) {
      httplib::Result r = client_.Post(path, headers, body, "application/json");
      const bool lost = !r && (r.error() == httplib::Error::Read || r.error() == httplib::Error::Write);
      if (!lost || n == attempts) return Checked(r, 0);
    }
  }

 private:
  httplib::Response Checked(const httplib::Result& r, int alsoFine) {
    if (!r)
      throw std::runtime_error(fmt::format("no answer from the server's HTTP endpoint at {}: {}", endpoint_.Text(),
                                           Reason(r.error())));
    if (r->status >= 400 && r->status != alsoFine) {
      std::string message;
      try {
        message = Json::parse(r->body).at("error").get<std::string>();
      } catch (const Json::exception&) {
        message = r->body.substr(0, r->body.find('\n'));
      }
      throw std::runtime_error(fmt::format("{} (HTTP {})", message.empty() ? r->reason : message, r->status));
    }
    return *r;
  }

  Endpoint endpoint_;
  httplib::Client client_;
};

Json ParseBody(const httplib::Response& r) {
  try {
    return Json::parse(r.body);
  } catch (const Json::exception&) {
    throw std::runtime_error("the server's answer is not JSON");
  }
}

/// The body as it came, on a line of its own.
int PrintRaw(const httplib::Response& r) {
  std::cout << r.body << (r.body.ends_with('\n') ? "" : "\n");
  return 0;
}

/// Columns padded to their widest cell, `right` ones right-aligned; the header line
/// only when `header` is not empty.
void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                const std::vector<bool>& right) {
  std::vector<std::size_t> width(right.size());
  for (std::size_t c = 0; c < width.size(); ++c) {
    width[c] = header.empty() ? 0 : header[c].size();
    for (const auto& row : rows) width[c] = std::max(width[c], row[c].size());
  }
  const auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      const std::string pad(width[c] - row[c].size(), ' ');
      line += right[c] ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "");
    }
    std::cout << line << '\n';
  };
  if (!header.empty()) print(header);
  for (const auto& row : rows) print(row);
}

/// A JSON value as a table cell: "-" for null.
std::string Cell(const Json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return v.get<std::string>().empty() ? "-" : v.get<std::string>();
  return v.dump();
}

/// The path of a terminal's `what` (tasks, records, last); an ID given with --any-id
/// may hold any character.
std::string TerminalPath(const std::string& id, std::string_view what) {
  return fmt::format("/terminals/{}/{}", PercentEncode(id), what);
}
std::string TasksPath(const std::string& id) { return TerminalPath(id, "tasks"); }

/// The target of an answer's `Link: <TARGET>; rel="next"`; "" without one.
std::string NextLink(const httplib::Response& r) {
  const std::string link = r.get_header_value("Link");
  const std::size_t open = link.find('<'), close = link.find('>');
  if (open != 0 || close == std::string::npos || link.find("rel=\"next\"", close) == std::string::npos) return "";
  return link.substr(1, close - 1);
}

/// `target` with its query parameter `name` set to `value`.
std::string WithParameter(const std::string& target, std::string_view name, std::string_view value) {
  const std::size_t q = target.find('?');
  std::string out = target.substr(0, q) + "?" + std::string(name) + "=" + std::string(value);
  std::string_view rest = q == std::string::npos ? std::string_view{} : std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (!part.starts_with(std::string(name) + "=") && !part.empty()) out += "&" + std::string(part);
  }
  return out;
}

/// The samples of a Prometheus text without labels, by name.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || line.find('{') < space) continue;
    char* end = nullptr;
    const double v = std::strtod(line.c_str() + space + 1, &end);
    if (end != line.c_str() + space + 1) samples.emplace(line.substr(0, space), v);
  }
  return samples;
}

std::string Duration(double seconds) {
  const auto s = static_cast<long long>(std::max(0.0, seconds));
  const std::string clock = fmt::format("{:02}:{:02}:{:02}", s / 3600 % 24, s / 60 % 60, s % 60);
  return s >= 86400 ? fmt::format("{} d {}", s / 86400, clock) : clock;
}

/// A key no other invocation draws: 128 random bits in hexadecimal.
std::string IdempotencyKey() {
  std::random_device random;
  std::string bits;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t v = random();
    bits.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return Hex(bits);
}

/// The health checks as (label, value) rows: the server's parts in the order they
/// serve a record, then any other check the server reports.
std::vector<std::pair<std::string, std::string>> Checks(const Json& checks) {
  static constexpr const char* Order[] = {"listener",     "task_database",  "central_database", "central_database_lag",
                                          "record_log",   "stream",         "stream_backlog",   "data_pipe",
                                          "command_pipe"};
  std::vector<std::string> names(std::begin(Order), std::end(Order));
  for (const auto& [name, value] : checks.items())
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const std::string& name : names) {
    const auto it = checks.find(name);
    if (it == checks.end()) continue;
    std::string label = name, value = Cell(*it);
    std::replace(label.begin(), label.end(), '_', ' ');
    if (it->is_boolean()) {
      const bool up = it->get<bool>();
      value = name == "listener" ? (up ? "up" : "down") : name == "task_database" ? (up ? "open" : "failing")
                                                                                 : (up ? "yes" : "no");
    }
    rows.emplace_back(std::move(label), std::move(value));
  }
  return rows;
}

}  // namespace

bool HasEndpoint(const CommonOptions& o) {
  if (o.http) return true;
  const std::string path = HomeDirectory(o) + "telvaroserver.ini";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  return IniFile(path).ReadInt64("Http", "Port", DefaultPort, 0, 65535) != 0;
}

long long QueueCommand(const CommonOptions& o, const std::string& id, const std::string& bytes, std::optional<long> ttl) {
  // The bytes as they are: a frame was made here already.
  Json body{{"hex", Hex(bytes)}};
  if (ttl) body["ttl"] = *ttl;
  // Three tries: a retry whose first request did arrive gets the first one's number.
  const auto r = Admin(o).Post(TasksPath(id), {{"Idempotency-Key", IdempotencyKey()}}, body.dump(), 3);
  try {
    return ParseBody(r).at("n").get<long long>();
  } catch (const Json::exception&) {
    throw std::runtime_error("the server's answer holds no task number");
  }
}

int Terminals(const CommonOptions& o, bool json) {
  const auto r = Admin(o).Get("/terminals");
  if (json) return PrintRaw(r);
  const Json list = ParseBody(r);
  if (list.empty()) {
    std::cout << "No terminal is connected.\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& t : list)
    rows.push_back({Cell(t.at("id")), fmt::format("{}:{}", t.at("peer").get<std::string>(), t.at("port").get<int>()),
                    Cell(t.at("connected_since")), Cell(t.at("last_message")), Cell(t.at("records")),
                    Cell(t.at("tasks_queued"))});
  PrintTable({"ID", "PEER", "CONNECTED SINCE", "LAST MESSAGE", "RECORDS", "TASKS"}, rows,
             {false, false, false, false, true, true});
  return 0;
}

int Tasks(const CommonOptions& o, const std::string& id, bool json) {
  CheckTerminalId(o, id);
  const auto r = Admin(o).Get(TasksPath(id));
  if (json) return PrintRaw(r);
  const Json list = ParseBody(r);
  if (list.empty()) {
    std::cout << "No task is queued for " << id << ".\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& t : list)
    rows.push_back({Cell(t.at("n")), Cell(t.at("kind")), Cell(t.at("size")), Cell(t.at("queued_at"))});
  PrintTable({"N", "KIND", "SIZE", "QUEUED AT"}, rows, {true, false, true, false});
  return 0;
}

int Cancel(const CommonOptions& o, const std::string& id, std::optional<long long> n, bool json) {
  CheckTerminalId(o, id);
  const auto r = Admin(o).Delete(n ? TasksPath(id) + "/" + std::to_string(*n) : TasksPath(id));
  if (json) return PrintRaw(r);
  const long long removed = ParseBody(r).at("removed").get<long long>();
  if (n) std::cout << "Removed task " << *n << " of " << id << ".\n";
  else std::cout << "Removed " << removed << (removed == 1 ? " task" : " tasks") << " of " << id << ".\n";
  return 0;
}

int Status(const CommonOptions& o, bool json) {
  Admin admin(o);
  // A failing server answers 503 with the same body.
  const Json health = ParseBody(admin.Get("/healthz", 503));
  const auto samples = Samples(admin.Get("/metrics").body);
  const bool ok = health.at("status") == "ok";
  static constexpr std::pair<const char*, const char*> Shown[] = {
      {"telvaro_terminal_connections", "terminals connected"},
      {"telvaro_records_received_total", "records received"},
      {"telvaro_tasks_queued", "tasks queued"},
      {"telvaro_data_pipe_clients", "data pipe clients"},
      {"telvaro_db_queue_length", "database queue"},
      {"telvaro_db_records_dropped_total", "database records dropped"},
      {"process_open_fds", "open files"},
      {"process_resident_memory_bytes", "memory"},
      {"process_start_time_seconds", "up"},
  };
  if (json) {
    Json metrics = Json::object();
    for (const auto& [name, label] : Shown)
      if (const auto it = samples.find(name); it != samples.end()) metrics[name] = it->second;
    std::cout << Json{{"health", health}, {"metrics", metrics}}.dump() << '\n';
    return ok ? 0 : 1;
  }
  std::vector<std::vector<std::string>> rows{{"status", health.at("status").get<std::string>()}};
  for (const auto& [name, value] : Checks(health.at("checks"))) rows.push_back({name, value});
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& [name, label] : Shown) {
    const auto it = samples.find(name);
    if (it == samples.end()) continue;
    const double v = it->second;
    const std::string_view n = name;
    rows.push_back({label, n == "process_resident_memory_bytes" ? fmt::format("{:.1f} MiB", v / 1048576)
                           : n == "process_start_time_seconds"  ? Duration(now - v)
                                                                : fmt::format("{}", v)});
  }
  PrintTable({}, rows, {false, false});
  return ok ? 0 : 1;
}

int History(const CommonOptions& o, const std::string& id, const HistoryOptions& h) {
  CheckTerminalId(o, id);
  // The server's largest page; a larger --limit takes several.
  constexpr long long MaxPage = 100000;
  std::string target = TerminalPath(id, "records") + "?format=" + PercentEncode(h.format);
  if (h.from) target += "&from=" + PercentEncode(*h.from);
  if (h.to) target += "&to=" + PercentEncode(*h.to);
  long long left = h.limit.value_or(-1);  // records still wanted; -1: all
  if (left > 0) target += "&limit=" + std::to_string(std::min(left, MaxPage));

  Admin admin(o);
  const bool json = h.format == "json", csv = h.format == "csv";
  std::string next;
  for (bool first = true;; first = false) {
    const httplib::Response r = admin.Get(target);
    next = NextLink(r);
    long long rows = 0;
    if (json) {
      const Json page = ParseBody(r);
      if (first) std::cout << "{\"records\":[";
      for (const Json& record : page.at("records")) {
        std::cout << (first && rows == 0 ? "" : ",") << record.dump(-1, ' ', false, Json::error_handler_t::replace);
        ++rows;
      }
    } else if (csv) {
      // Rows end in CRLF and hold none inside (text shows control characters escaped);
      // the header row only once.
      const std::size_t header = r.body.find("\r\n");
      if (header == std::string::npos) throw std::runtime_error("the server's answer is not CSV");
      std::cout << std::string_view(r.body).substr(first ? 0 : header + 2);
      for (std::size_t at = r.body.find("\r\n", header + 2); at != std::string::npos; at = r.body.find("\r\n", at + 2))
        ++rows;
    } else {
      PrintRaw(r);
      break;  // one document per answer
    }
    if (left > 0) left -= std::min(left, rows);
    if (next.empty() || left == 0 || next == target) break;
    target = left > 0 ? WithParameter(next, "limit", std::to_string(std::min(left, MaxPage))) : next;
  }
  if (json) std::cout << "]" << (next.empty() ? "" : ",\"next\":" + Json(next).dump()) << "}\n";
  std::cout.flush();
  if (!next.empty()) std::cerr << "telvaroctl: the window holds more records; the next page is " << next << '\n';
  return 0;
}

int Last(const CommonOptions& o, const std::string& id) {
  CheckTerminalId(o, id);
  return PrintRaw(Admin(o).Get(TerminalPath(id, "last")));
}

}  // namespace telvaro::ctl
