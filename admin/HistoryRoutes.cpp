// History from the record log: a terminal's records in a time window (JSON, GeoJSON,
// GPX or CSV, in pages), its last record and position, and the last positions of
// every terminal heard from lately. The handlers run on the worker pool: they read
// the disk.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "admin/AdminRoutes.h"
#include "base/PercentEncode.h"
#include "records/HistoryCsv.h"
#include "records/HistoryGeoJson.h"
#include "records/HistoryGpx.h"
#include "records/HistoryJson.h"
#include "records/IsoTime.h"

namespace telvaro {
namespace {

/// The window a request gets when it names no start (or, for /positions, no `since`).
constexpr UnixMs DefaultSpanMs = 24 * 3600 * 1000;
/// The longest terminal ID looked for: longer ones are no terminal's.
constexpr std::size_t MaxIdLength = 255;

UnixMs NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// A terminal ID as a path segment: its bytes, control characters and blanks excluded.
bool ValidId(std::string_view id) {
  return !id.empty() && id.size() <= MaxIdLength &&
         std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

/// A decimal number without sign, none for anything else (blanks, signs, overflow).
std::optional<std::uint64_t> Unsigned(std::string_view text) {
  std::uint64_t n = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

/// Whether every part of the query decodes: a parameter that does not is refused
/// rather than taken for missing.
bool QueryDecodes(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    if (!PercentDecode(query.substr(0, amp), true)) return false;
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
  }
  return true;
}

/// The query parameter `name` read as a time, `fallback` when it is missing; or the 400
/// naming it when it is no time.
struct TimeParameter {
  UnixMs ms = 0;
  std::optional<HttpResponse> error;
};
TimeParameter ReadTime(const HttpRequest& req, std::string_view name, UnixMs fallback) {
  const std::optional<std::string> text = req.Query(name);
  if (!text) return {fallback, std::nullopt};
  const IsoTimeParse t = ParseIsoTime(*text);
  if (!t.ok()) return {0, JsonError(400, fmt::format("{}: {}", name, t.error))};
  return {t.ms, std::nullopt};
}

enum class Format { Json, GeoJson, Gpx, Csv };

struct FormatInfo {
  Format format;
  std::string_view name;
  std::string_view contentType;
};
constexpr FormatInfo Formats[] = {
    {Format::Json, "json", "application/json"},
    {Format::GeoJson, "geojson", "application/geo+json"},
    {Format::Gpx, "gpx", "application/gpx+xml"},
    {Format::Csv, "csv", "text/csv; charset=utf-8"},
};

/// A terminal's records as the request asks for them.
struct RecordsRequest {
  HistoryQuery query;
  const FormatInfo* format = &Formats[0];
};

/// Reads the parameters of /terminals/{id}/records: the answer is the request or the
/// 400 that names the parameter at fault.
std::variant<RecordsRequest, HttpResponse> ReadRecordsRequest(const HttpRequest& req, std::string id) {
  RecordsRequest r;
  r.query.terminal = std::move(id);
  TimeParameter to = ReadTime(req, "to", NowMs());
  if (to.error) return std::move(*to.error);
  TimeParameter from = ReadTime(req, "from", to.ms - DefaultSpanMs);
  if (from.error) return std::move(*from.error);
  if (from.ms > to.ms) return JsonError(400, "from is after to");
  r.query.from = from.ms;
  r.query.to = to.ms;
  if (const auto limit = req.Query("limit")) {
    const auto n = Unsigned(*limit);
    if (!n || *n < 1 || *n > HistoryQueries::MaxLimit)
      return JsonError(400, fmt::format("limit must be a whole number from 1 to {}", HistoryQueries::MaxLimit));
    r.query.limit = static_cast<std::size_t>(*n);
  }
  if (const auto after = req.Query("after")) {
    const auto n = Unsigned(*after);
    if (!n) return JsonError(400, "after must be a record's sequence number");
    r.query.after = *n;
  }
  if (const auto format = req.Query("format")) {
    const auto it = std::find_if(std::begin(Formats), std::end(Formats), [&](auto& f) { return f.name == *format; });
    if (it == std::end(Formats)) return JsonError(400, "format must be json, geojson, gpx or csv");
    r.format = it;
  }
  return r;
}

/// The relative URL of the page that follows `page`. The times need no encoding: a
/// query may hold ':' as it is.
std::string NextLink(const RecordsRequest& r, const HistoryPage& page) {
  const HistoryQuery next = NextPage(r.query, page);
  return fmt::format("/terminals/{}/records?from={}&to={}&after={}&limit={}&format={}", PercentEncode(next.terminal),
                     FormatIsoTime(next.from), FormatIsoTime(next.to), next.after, next.limit, r.format->name);
}

/// Reading connections to the record log, one per worker thread at most: each is taken
/// by one request at a time, so parallel requests do not wait for each other's disk
/// reads. Opened when a request finds none idle; since only the worker threads take
/// them, no more than `most` ever exist.
class QueriesPool {
 public:
  using Open = std::function<std::unique_ptr<HistoryQueries>()>;
  QueriesPool(Open open, std::size_t most) : open_(std::move(open)), most_(most) {}

  /// A connection, returned to the pool with Give; throws std::runtime_error when none
  /// can be opened.
  std::unique_ptr<HistoryQueries> Take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto q = std::move(idle_.back());
        idle_.pop_back();
        return q;
      }
    }
    return open_();  // outside the lock: opening reads the file
  }
  /// Gives back a connection that answered; one that failed is dropped instead, so the
  /// next request opens a fresh one.
  void Give(std::unique_ptr<HistoryQueries> q) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < most_) idle_.push_back(std::move(q));
  }

 private:
  const Open open_;
  const std::size_t most_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<HistoryQueries>> idle_;
};

class HistoryHandlers {
 public:
  HistoryHandlers(const AdminSources& sources, int connections)
      : s_(sources), pool_(sources.history.open, static_cast<std::size_t>(std::max(connections, 1))) {}

  HttpResponse Records(const HttpRequest& req) {
    if (auto refused = Refused(req, true)) return std::move(*refused);
    auto read = ReadRecordsRequest(req, std::string(req.Param("id")));
    if (auto* error = std::get_if<HttpResponse>(&read)) return std::move(*error);
    const RecordsRequest& r = std::get<RecordsRequest>(read);
    return WithQueries(req, [&](HistoryQueries& q) {
      const HistoryPage page = q.Records(r.query);
      const std::string next = page.more ? NextLink(r, page) : "";
      HttpResponse answer;
      answer.contentType = std::string(r.format->contentType);
      switch (r.format->format) {
        case Format::Json: answer.body = RenderRecordsJson(page.rows, next); break;
        case Format::GeoJson: answer.body = RenderRecordsGeoJson(r.query.terminal, page.rows, next); break;
        case Format::Gpx: answer.body = RenderRecordsGpx(r.query.terminal, page.rows); break;
        case Format::Csv: answer.body = RenderRecordsCsv(page.rows); break;
      }
      // Every format names the next page in a header; JSON and GeoJSON in the body too.
      if (!next.empty()) answer.SetHeader("Link", fmt::format("<{}>; rel=\"next\"", next));
      return answer;
    });
  }

  HttpResponse Last(const HttpRequest& req) {
    if (auto refused = Refused(req, true)) return std::move(*refused);
    const std::string_view id = req.Param("id");
    return WithQueries(req, [&](HistoryQueries& q) {
      const LastRecords last = q.Last(id);
      if (!last.position && !last.record) return JsonError(404, fmt::format("the record log holds no record of {}", id));
      return JsonBody(RenderLastJson(last.position ? &*last.position : nullptr, last.record ? &*last.record : nullptr));
    });
  }

  HttpResponse Positions(const HttpRequest& req) {
    if (auto refused = Refused(req, false)) return std::move(*refused);
    TimeParameter since = ReadTime(req, "since", NowMs() - DefaultSpanMs);
    if (since.error) return std::move(*since.error);
    return WithQueries(req, [&](HistoryQueries& q) { return JsonBody(RenderPositionsJson(q.PositionsSince(since.ms))); });
  }

 private:
  static HttpResponse JsonBody(std::string body) {
    HttpResponse r;
    r.contentType = "application/json";
    r.body = std::move(body);
    return r;
  }

  /// The answer when history cannot be asked for at all, or not so: no log, the central
  /// database's turn, a query that does not decode, (with `terminal`) a path whose ID is
  /// no terminal's.
  std::optional<HttpResponse> Refused(const HttpRequest& req, bool terminal) const {
    switch (s_.history.mode) {
      case HistorySource::Mode::Off: return JsonError(404, "the record log is off ([Records] Keep=0)");
      case HistorySource::Mode::Central:
        return JsonError(501, "history from the central database is not available yet");
      case HistorySource::Mode::Local: break;
    }
    if (!QueryDecodes(req.query)) return JsonError(400, "the query is not validly percent-encoded");
    if (terminal && !ValidId(req.Param("id"))) return JsonError(400, "id is not a terminal ID");
    return std::nullopt;
  }

  /// `answer` with a reading connection; a log that cannot be read answers 503, with a
  /// line saying why.
  template <class Op>
  HttpResponse WithQueries(const HttpRequest& req, Op answer) {
    try {
      std::unique_ptr<HistoryQueries> q = pool_.Take();
      HttpResponse r = answer(*q);
      pool_.Give(std::move(q));
      return r;
    } catch (const std::exception& e) {
      s_.log->Append(fmt::format("History: the record log could not be read for {}: {}", req.path, e.what()));
      return JsonError(503, "the record log cannot be read now; try again later");
    }
  }

  const AdminSources& s_;
  QueriesPool pool_;
};

}  // namespace

void AddHistoryRoutes(Router& routes, const AdminSources& sources, int connections) {
  const auto h = std::make_shared<HistoryHandlers>(sources, connections);
  routes.Get("/terminals/{id}/records", [h](const HttpRequest& r) { return h->Records(r); });
  routes.Get("/terminals/{id}/last", [h](const HttpRequest& r) { return h->Last(r); });
  routes.Get("/positions", [h](const HttpRequest& r) { return h->Positions(r); });
}

}  // namespace telvaro
