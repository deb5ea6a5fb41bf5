/*
 * Central database over ODBC. One connection runs with auto-commit off and two prepared procedure
 * calls: MOBILES_IU, bound row-wise to a parameter array, and OBJECTS_IU, bound to one row. Link
 * holds the connection, its names and the statements. Open, Reopen and Close replace it under
 * mutex_, and logins_ counts them so that a Reopen finishing after an Open or Close discards its
 * connection. WriteTransaction splits records into runs of CallMobiles and single CallObject calls
 * inside one CentralTransaction. Guard marks the link lost when an ODBC error shows a broken
 * connection.
 */
#include "dbwriter/OdbcCentralDB.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "dbwriter/MobileCall.h"
#include "dbwriter/UnlessStopped.h"

namespace telvaro {
namespace {

// The parameter values of one MOBILES_IU call, bound row-wise so that one buffer
// serves a single call and a parameter array alike.
struct MobileRow {
  // With row-wise binding, row k's value lies at the row-0 field address plus k *
  // sizeof(MobileRow), so every parameter needs a field here. ret and retInd receive the
  // procedure's return value.
  SQLINTEGER ret;
  SQLLEN retInd;
  // 64 characters plus the terminator; SetText cuts longer ids.
  SQLCHAR id[65];
  SQLLEN idInd;
  double lat, lon, speed;
  SQLINTEGER az, maxSpeed, alt, event, eventValue, valid, navSystem, navigationOld, satCount;
  double power, extPower, odometer1, odometer2;
  SQLINTEGER keyId, dlkp;
  SQL_TIMESTAMP_STRUCT utc, gps, utcLocal, gpsLocal, dt;
  SQLLEN utcInd, gpsInd, utcLocalInd, gpsLocalInd, dtInd;
  SQLINTEGER mc;
  SQLBIGINT flags;
  SQLINTEGER gsmLevel, lastSeconds, lastValid;
};

// A single row for OBJECTS_IU: its return value and two ids.
struct ObjectRow {
  SQLINTEGER ret;
  SQLLEN retInd;
  SQLCHAR id[65];
  SQLLEN idInd;
  SQLCHAR id2[65];
  SQLLEN id2Ind;
};

// Timestamps carry milliseconds: 23 characters, 3 fraction digits.
constexpr SQLULEN TimestampSize = 23;
constexpr SQLSMALLINT TimestampDigits = 3;

// ParamMarks(3) gives "?, ?, ?"; 0 gives an empty string.
std::string ParamMarks(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += i ? ", ?" : "?";
  return s;
}

// The length is capped at 64: a 70-character id keeps its first 64 and ind becomes 64.
void SetText(SQLCHAR (&dst)[65], SQLLEN& ind, std::string_view src) {
  const std::size_t n = std::min<std::size_t>(src.size(), 64);
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
  ind = static_cast<SQLLEN>(n);
}

// An empty value zeroes the struct and sets the SQL_NULL_DATA indicator, so the procedure gets a
// null.
void SetTimestamp(SQL_TIMESTAMP_STRUCT& ts, SQLLEN& ind, const std::optional<DateTimeParts>& value) {
  if (!value) {
    ts = {};
    ind = SQL_NULL_DATA;
    return;
  }
  const DateTimeParts& p = *value;
  ts.year = static_cast<SQLSMALLINT>(p.year);
  ts.month = static_cast<SQLUSMALLINT>(p.month);
  ts.day = static_cast<SQLUSMALLINT>(p.day);
  ts.hour = static_cast<SQLUSMALLINT>(p.hour);
  ts.minute = static_cast<SQLUSMALLINT>(p.minute);
  ts.second = static_cast<SQLUSMALLINT>(p.second);
  // ODBC counts fraction in nanoseconds: 250 ms becomes 250000000.
  ts.fraction = static_cast<SQLUINTEGER>(p.msec) * 1'000'000u;
  ind = 0;
}

// ret is reset, since it is an output the previous call may have filled.
void FillRow(MobileRow& r, const TelemetryRecord& m) {
  const MobileCall c = MobileCallOf(m);
  r.ret = 0;
  r.retInd = 0;
  SetText(r.id, r.idInd, c.id);
  r.lat = c.lat;
  r.lon = c.lon;
  r.speed = c.speed;
  r.az = c.az;
  r.maxSpeed = c.maxSpeed;
  r.alt = c.alt;
  r.event = c.event;
  r.eventValue = c.eventValue;
  r.valid = c.valid;
  r.navSystem = c.navSystem;
  r.navigationOld = c.navigationOld;
  r.satCount = c.satCount;
  r.power = c.power;
  r.extPower = c.extPower;
  r.odometer1 = c.odometer1;
  r.odometer2 = c.odometer2;
  r.keyId = c.keyId;
  r.dlkp = c.dlkp;
  SetTimestamp(r.utc, r.utcInd, c.utcDate);
  SetTimestamp(r.gps, r.gpsInd, c.gpsDate);
  SetTimestamp(r.utcLocal, r.utcLocalInd, c.utcLocal);
  SetTimestamp(r.gpsLocal, r.gpsLocalInd, c.gpsLocal);
  SetTimestamp(r.dt, r.dtInd, c.dt);
  r.mc = c.mc;
  r.flags = c.flags;
  r.gsmLevel = c.gsmLevel;
  r.lastSeconds = c.lastSeconds;
  r.lastValid = c.lastValid;
}

// Closes the statement's cursor and drops its pending results on every way out of
// an execution: after an error, results left unread keep the statement (and, on
// some servers, the whole connection) busy for the next execution and the rollback.
struct CursorCloser {
  SQLHSTMT h;
  // SQL_CLOSE closes the cursor but keeps the prepared statement and its bindings for reuse.
  ~CursorCloser() { SQLFreeStmt(h, SQL_CLOSE); }
};

// Numbers parameters from 1 in call order, so the binding calls must follow the procedure's
// parameter order, starting with the return-value mark.
class Binder {
 public:
  explicit Binder(const odbc::Handle& stmt) : stmt_(stmt) {}

  template <class T>
  void Out(T& value, SQLSMALLINT cType, SQLSMALLINT sqlType, SQLLEN* ind) {
    Bind(SQL_PARAM_OUTPUT, cType, sqlType, 0, 0, &value, sizeof value, ind);
  }
  void Int(SQLINTEGER& v) { Bind(SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v, sizeof v, nullptr); }
  void BigInt(SQLBIGINT& v) { Bind(SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &v, sizeof v, nullptr); }
  void Double(double& v) { Bind(SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &v, sizeof v, nullptr); }
  void Text(SQLCHAR (&v)[65], SQLLEN& ind) {
    // Column size 64 against a 65-byte buffer, leaving room for the terminator.
    Bind(SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 64, 0, v, sizeof v, &ind);
  }
  void Timestamp(SQL_TIMESTAMP_STRUCT& v, SQLLEN& ind) {
    Bind(SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, TimestampSize, TimestampDigits, &v,
         sizeof v, &ind);
  }

 private:
  void Bind(SQLSMALLINT io, SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size, SQLSMALLINT digits,
            void* value, SQLLEN bufLen, SQLLEN* ind) {
    ++n_;
    stmt_.Check(SQLBindParameter(stmt_.get(), n_, io, cType, sqlType, size, digits, value, bufLen, ind),
                "binding a parameter");
  }

  const odbc::Handle& stmt_;
  SQLUSMALLINT n_ = 0;
};

void Prepare(const odbc::Handle& stmt, std::string text, std::string_view what) {
  // text is taken by value so data() gives the writable buffer that SQLPrepare's SQLCHAR* needs.
  stmt.Check(SQLPrepare(stmt.get(), reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS), what);
}

/// Executes a prepared procedure call and reads past every result it leaves (one per
/// parameter set), so the next execution starts clean.
void ExecuteAll(const odbc::Handle& stmt, std::string_view what) {
  // A call over a parameter array can leave one result per set; each is read until SQLMoreResults
  // stops succeeding.
  SQLRETURN rc = SQLExecute(stmt.get());
  stmt.Check(rc, what);
  while (SQL_SUCCEEDED(rc)) {
    rc = SQLMoreResults(stmt.get());
    stmt.Check(rc, what);
  }
}

}  // namespace

struct OdbcCentralDB::Statements {
  odbc::Handle mobiles;
  // Allocated once at MaxBatch rows. The bindings point into row 0, so the vector must not be
  // resized after binding.
  std::vector<MobileRow> mobileRows = std::vector<MobileRow>(MaxBatch);
  std::vector<SQLUSMALLINT> mobileStatus = std::vector<SQLUSMALLINT>(MaxBatch);
  SQLULEN mobilesProcessed = 0;
  odbc::Handle objects;
  ObjectRow objectRow{};

  Statements(const odbc::Connection& conn, const std::string& dbmsName, std::chrono::seconds timeout);
};

struct OdbcCentralDB::Link {
  odbc::Connection conn;  ///< first, so that the statements go before it
  std::string dbmsName;
  std::string databaseName;
  std::unique_ptr<Statements> stmts;
};

OdbcCentralDB::Statements::Statements(const odbc::Connection& conn, const std::string& dbmsName,
                                   std::chrono::seconds timeout)
    : mobiles(SQL_HANDLE_STMT, conn.get()), objects(SQL_HANDLE_STMT, conn.get()) {
  // Where the driver bounds a statement's wait for its answer; others refuse the
  // attribute and wait as long as the connection lasts.
  for (const odbc::Handle* stmt : {&mobiles, &objects})
    SQLSetStmtAttr(stmt->get(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout.count())),
                   0);
  Prepare(mobiles, MobilesCallText(dbmsName), "preparing MOBILES_IU");
  // sizeof(MobileRow) as the bind type makes the driver step through the rows as a contiguous
  // array.
  mobiles.Check(SQLSetStmtAttr(mobiles.get(), SQL_ATTR_PARAM_BIND_TYPE,
                               reinterpret_cast<SQLPOINTER>(sizeof(MobileRow)), 0),
                "setting row-wise binding");
  mobiles.Check(SQLSetStmtAttr(mobiles.get(), SQL_ATTR_PARAM_STATUS_PTR, mobileStatus.data(), 0),
                "setting the parameter status array");
  mobiles.Check(SQLSetStmtAttr(mobiles.get(), SQL_ATTR_PARAMS_PROCESSED_PTR, &mobilesProcessed, 0),
                "setting the processed counter");
  // Bound once to row 0; the status pointer and bind type carry the array to later rows.
  MobileRow& r = mobileRows[0];
  Binder b(mobiles);
  b.Out(r.ret, SQL_C_SLONG, SQL_INTEGER, &r.retInd);
  b.Text(r.id, r.idInd);
  b.Double(r.lat);
  b.Double(r.lon);
  b.Double(r.speed);
  b.Int(r.az);
  b.Int(r.maxSpeed);
  b.Int(r.alt);
  b.Int(r.event);
  b.Int(r.eventValue);
  b.Int(r.valid);
  b.Int(r.navSystem);
  b.Int(r.navigationOld);
  b.Int(r.satCount);
  b.Double(r.power);
  b.Double(r.extPower);
  b.Double(r.odometer1);
  b.Double(r.odometer2);
  b.Int(r.keyId);
  b.Int(r.dlkp);
  b.Timestamp(r.utc, r.utcInd);
  b.Timestamp(r.gps, r.gpsInd);
  b.Timestamp(r.utcLocal, r.utcLocalInd);
  b.Timestamp(r.gpsLocal, r.gpsLocalInd);
  b.Timestamp(r.dt, r.dtInd);
  b.Int(r.mc);
  b.BigInt(r.flags);
  b.Int(r.gsmLevel);
  b.Int(r.lastSeconds);
  b.Int(r.lastValid);

  Prepare(objects, ObjectsCallText(dbmsName), "preparing OBJECTS_IU");
  Binder o(objects);
  o.Out(objectRow.ret, SQL_C_SLONG, SQL_INTEGER, &objectRow.retInd);
  o.Text(objectRow.id, objectRow.idInd);
  o.Text(objectRow.id2, objectRow.id2Ind);
}

std::string OdbcCentralDB::MobilesCallText(const std::string& dbmsName) {
  // A DBMS name containing "SQL Server" gets the ";1" procedure number, e.g. "{? = CALL
  // MOBILES_IU;1(?, ?, …)}" with 29 input marks.
  const bool sqlServer = dbmsName.find("SQL Server") != std::string::npos;
  return std::string("{? = CALL MOBILES_IU") + (sqlServer ? ";1" : "") + "(" + ParamMarks(29) + ")}";
}

std::string OdbcCentralDB::ObjectsCallText(const std::string& dbmsName) {
  const bool sqlServer = dbmsName.find("SQL Server") != std::string::npos;
  return std::string("{? = CALL OBJECTS_IU") + (sqlServer ? ";1" : "") + "(?, ?)}";
}

OdbcCentralDB::OdbcCentralDB(std::chrono::seconds timeout) : timeout_(timeout) {}
OdbcCentralDB::~OdbcCentralDB() { Close(); }

std::unique_ptr<OdbcCentralDB::Link> OdbcCentralDB::Connect(const std::string& connectionString,
                                                      std::chrono::seconds timeout) {
  // The link is fully built before it is returned, so a failure part-way leaves link_ untouched.
  auto link = std::make_unique<Link>();
  link->conn.Connect(connectionString, static_cast<SQLUINTEGER>(timeout.count()));
  // With auto-commit off, CentralTransaction's Commit decides when writes become permanent.
  link->conn.SetAutoCommit(false);
  link->dbmsName = link->conn.Info(SQL_DBMS_NAME);
  link->databaseName = link->conn.Info(SQL_DATABASE_NAME);
  link->stmts = std::make_unique<Statements>(link->conn, link->dbmsName, timeout);
  return link;
}

void OdbcCentralDB::Open(const std::string& connectionString) {
  std::lock_guard lock(mutex_);
  DisconnectLocked();
  connectionString_ = connectionString;
  configured_ = true;
  // Bumped before connecting, so a Reopen already under way sees a different count and drops its
  // link.
  ++logins_;
  // If Connect throws, link_ stays empty but configured_ stays true, so Reopen can retry later.
  link_ = Connect(connectionString_, timeout_);
  lost_ = false;
}

void OdbcCentralDB::Reopen(std::stop_token stop) {
  std::uint64_t login = 0;
  std::string connectionString;
  {
    std::lock_guard lock(mutex_);
    // A Reopen before any Open is a logic error.
    if (!configured_) throw std::logic_error("the central database was never opened");
    // Start-up may have connected since the caller saw the connection down.
    if (link_ && !lost_) return;
    DisconnectLocked();
    login = logins_;
    connectionString = connectionString_;
  }
  // The login runs without mutex_, so other calls are not blocked during it. It captures copies so
  // it never reads this object's members.
  auto link = RunUnlessStopped(stop, [connectionString, timeout = timeout_] { return Connect(connectionString, timeout); });
  // The third argument marks the error as a lost connection, as Guard does.
  if (!link) throw odbc::Error("connecting: stopped", "08001", true);
  std::lock_guard lock(mutex_);
  // Opened or closed meanwhile: that login stands, this connection goes.
  if (login != logins_ || link_) return;
  link_ = std::move(*link);
  lost_ = false;
}

bool OdbcCentralDB::Configured() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

void OdbcCentralDB::DisconnectLocked() noexcept { link_.reset(); }

// Clearing configured_ makes the writer's EnsureConnected stop reopening.
void OdbcCentralDB::Close() noexcept {
  std::lock_guard lock(mutex_);
  DisconnectLocked();
  connectionString_.clear();
  configured_ = false;
  lost_ = false;
  ++logins_;
}

// A lost link stays allocated until Reopen or Close but already counts as disconnected.
bool OdbcCentralDB::Connected() const {
  std::lock_guard lock(mutex_);
  return link_ && !lost_;
}

std::string OdbcCentralDB::DatabaseName() const {
  std::lock_guard lock(mutex_);
  return link_ ? link_->databaseName : std::string();
}

std::string OdbcCentralDB::DbmsName() const {
  std::lock_guard lock(mutex_);
  return link_ ? link_->dbmsName : std::string();
}

// Callers hold mutex_.
void OdbcCentralDB::RequireConnected() const {
  if (!link_ || lost_) throw odbc::Error("the central database is not connected", "08003", true);
}

// Runs body under the caller's lock and rethrows every ODBC error, first marking the link lost
// when the error or the connection shows a break.
template <class F>
void OdbcCentralDB::Guard(F&& body) {
  RequireConnected();
  try {
    body();
  } catch (const odbc::Error& e) {
    // Not every driver reports a broken link with a connection SQLSTATE; ask it too,
    // so that records are kept rather than dropped as rejected.
    if (e.ConnectionLost() || link_->conn.IsDead()) {
      lost_ = true;
      // Rethrown as a connection-lost error, so callers that check ConnectionLost requeue instead
      // of redoing.
      if (!e.ConnectionLost()) throw odbc::Error(e.what(), e.SqlState(), true);
    }
    throw;
  }
}

void OdbcCentralDB::StartTransaction() {
  // Auto-commit is off for good: the driver opens a transaction with the next statement.
  std::lock_guard lock(mutex_);
  RequireConnected();
}

void OdbcCentralDB::Commit() {
  std::lock_guard lock(mutex_);
  Guard([&] { link_->conn.Commit(); });
}

// Errors other than a lost connection are swallowed.
void OdbcCentralDB::Rollback() noexcept {
  std::lock_guard lock(mutex_);
  if (!link_) return;
  try {
    link_->conn.Rollback();
  } catch (const odbc::Error& e) {
    if (e.ConnectionLost()) lost_ = true;
  }
}

// Sends records in chunks of up to MaxBatch as parameter arrays, skipping records without a
// positive UTC. Any set reporting SQL_PARAM_ERROR throws a non-connection error, so the writer
// redoes the batch one record at a time.
void OdbcCentralDB::CallMobiles(std::span<const TelemetryRecord> mobiles) {
  std::lock_guard lock(mutex_);
  Guard([&] {
    Statements& s = *link_->stmts;
    const SQLHSTMT h = s.mobiles.get();
    std::size_t i = 0;
    while (i < mobiles.size()) {
      std::size_t n = 0;
      for (; i < mobiles.size() && n < MaxBatch; ++i) {
        if (!(mobiles[i].UTC > 0)) continue;
        FillRow(s.mobileRows[n++], mobiles[i]);
      }
      // n is 0 only when every remaining record lacked a fix.
      if (n == 0) break;
      s.mobiles.Check(SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(n), 0),
                      "setting the parameter set size");
      // Declared before execution, so the cursor closes even when ExecuteAll or the status check
      // throws.
      const CursorCloser closer{h};
      ExecuteAll(s.mobiles, "MOBILES_IU");
      // Only the sets the driver reports processed are inspected.
      for (std::size_t k = 0; k < n && k < s.mobilesProcessed; ++k) {
        if (s.mobileStatus[k] == SQL_PARAM_ERROR)
          throw odbc::Error("MOBILES_IU: parameter set failed", "HY000", false);
      }
    }
  });
}

void OdbcCentralDB::CallObject(const TelemetryRecord& mobile) {
  std::lock_guard lock(mutex_);
  Guard([&] {
    Statements& s = *link_->stmts;
    const SQLHSTMT h = s.objects.get();
    s.objectRow.ret = 0;
    // Ids longer than 64 characters are cut.
    SetText(s.objectRow.id, s.objectRow.idInd, mobile.ID.view());
    SetText(s.objectRow.id2, s.objectRow.id2Ind, mobile.ID2.view());
    const CursorCloser closer{h};
    ExecuteAll(s.objects, "OBJECTS_IU");
  });
}

// Flags [F,F,T,F] give CallMobiles on records 0–1, CallObject on 2 and CallMobiles on 3, all in
// one transaction committed only at the end.
void OdbcCentralDB::WriteTransaction(std::span<const TelemetryRecord> mobiles) {
  CentralTransaction transaction(*this);
  std::size_t i = 0;
  while (i < mobiles.size()) {
    if (mobiles[i].FNotForMainTable) {
      CallObject(mobiles[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < mobiles.size() && !mobiles[j].FNotForMainTable) ++j;
    CallMobiles(mobiles.subspan(i, j - i));
    i = j;
  }
  transaction.Commit();
}

}  // namespace telvaro
