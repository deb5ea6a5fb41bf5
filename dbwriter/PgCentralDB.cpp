/*
 * Keeps one PostgreSQL connection under mutex_, prepares the two calls on each new connection, and
 * writes a transaction as a run of queued sends ended by one sync and one wait for every answer.
 * Open and Reopen both hand a fresh connection to PrepareLocked. Open and Close bump logins_, so a
 * Reopen whose login finishes after either of them drops its connection. ErrorLocked turns
 * failures of the layer below into DatabaseError and drops the connection on a time-out or loss,
 * so AliveLocked reports it down until a later login succeeds. Every method ending in Locked
 * expects mutex_ to be held.
 */
#include "dbwriter/PgCentralDB.h"

#include <poll.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "dbwriter/MobileCall.h"
#include "dbwriter/UnlessStopped.h"
#include "records/PgTimestamp.h"

namespace telvaro {
namespace {

using pg::Clock;

// The names Prepare registers and Send refers to; the two uses must stay the same.
constexpr const char* MobilesStatement = "mobiles_iu";
constexpr const char* ObjectsStatement = "objects_iu";

constexpr int MobileParams = 29;
using pg::Float8Oid, pg::Int4Oid, pg::Int8Oid, pg::TimestampOid, pg::VarcharOid;
// Order must match both the $1..$29 of MobilesQuery and the order in which SendMobile adds values;
// changing one without the others shifts every later parameter.
constexpr Oid MobileTypes[MobileParams] = {
    VarcharOid,                                                   // id
    Float8Oid,  Float8Oid,    Float8Oid,                          // lat, lon, speed
    Int4Oid,    Int4Oid,      Int4Oid,   Int4Oid, Int4Oid,        // az, maxspeed, alt, a_event, event_value
    Int4Oid,    Int4Oid,      Int4Oid,   Int4Oid,                 // valid, navsystem, navigationold, satcount
    Float8Oid,  Float8Oid,    Float8Oid, Float8Oid,               // a_power, extpower, odometer1, odometer2
    Int4Oid,    Int4Oid,                                          // keyid, dlkp
    TimestampOid, TimestampOid, TimestampOid, TimestampOid, TimestampOid,  // utcdate .. dt
    Int4Oid,    Int8Oid,      Int4Oid,   Int4Oid, Int4Oid,        // mc, flags, gsm_level, last_seconds, last_valid
};
// ID and ID2, in that order, as SendObject adds them.
constexpr std::array<Oid, 2> ObjectTypes = {VarcharOid, VarcharOid};

/// A timestamp parameter's value: none goes as null.
std::optional<std::int64_t> Timestamp(const std::optional<DateTimeParts>& v) {
  return v ? std::optional(PgTimestampOf(*v)) : std::nullopt;
}

}  // namespace

PgCentralDB::PgCentralDB(std::chrono::seconds timeout) : timeout_(timeout) {}

PgCentralDB::~PgCentralDB() { Close(); }

// The old connection goes first, so a failed login leaves none. configured_ and the login are
// stored before logging in, so after a failed Open, Reopen can still retry with them. The login
// runs while mutex_ is held, so other calls wait up to the time-out.
void PgCentralDB::Open(const DbLogin& login) {
  std::lock_guard lock(mutex_);
  DisconnectLocked();
  login_ = login;
  configured_ = true;
  ++logins_;
  PrepareLocked(Login(login_, timeout_));
}

// Copies the login and the logins_ count under the lock, then logs in without it, so other calls
// are not held up by a slow login.
void PgCentralDB::Reopen(std::stop_token stop) {
  std::uint64_t logins = 0;
  DbLogin login;
  {
    std::lock_guard lock(mutex_);
    if (!configured_) throw std::logic_error("the central database was never opened");
    // Start-up may have connected since the caller saw the connection down.
    if (AliveLocked()) return;
    DisconnectLocked();
    logins = logins_;
    login = login_;
  }
  // The lambda captures copies, not this, so a login thread left behind by a stop never touches
  // the object.
  auto conn = RunUnlessStopped(stop, [login, timeout = timeout_] { return Login(login, timeout); });
  if (!conn) throw DatabaseError("connecting: stopped", "08001", true);
  std::lock_guard lock(mutex_);
  // Opened or closed meanwhile: that login stands, this connection goes.
  if (logins != logins_ || conn_) return;
  PrepareLocked(std::move(*conn));
}

bool PgCentralDB::Configured() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

// Clears the login and lost_, so Reopen throws until the next Open.
void PgCentralDB::Close() noexcept {
  std::lock_guard lock(mutex_);
  DisconnectLocked();
  login_ = {};
  configured_ = false;
  lost_ = false;
  ++logins_;
}

bool PgCentralDB::Connected() const {
  std::lock_guard lock(mutex_);
  return AliveLocked();
}

std::string PgCentralDB::DatabaseName() const {
  std::lock_guard lock(mutex_);
  return databaseName_;
}

// One deadline covers the whole login; any failure becomes SQLSTATE 08001.
pg::Connection PgCentralDB::Login(const DbLogin& login, std::chrono::seconds timeout) {
  try {
    return pg::Connection({.conninfo = login.connectionString, .user = login.user, .password = login.password},
                          Clock::now() + timeout);
  } catch (const pg::Error& e) {
    throw DatabaseError(e.what(), "08001", true);
  }
}

// Queueing the two Prepare calls and the Sync can fail before anything is awaited. Either failure
// path disconnects, so conn_ never holds a half-prepared connection. lost_ is cleared only once
// both preparations have been answered.
void PgCentralDB::PrepareLocked(pg::Connection conn) {
  try {
    conn_.emplace(std::move(conn));
    conn_->Prepare(MobilesStatement, MobilesQuery, MobileTypes);
    conn_->Prepare(ObjectsStatement, ObjectsQuery, ObjectTypes);
    conn_->Sync();
  } catch (const pg::Error& e) {
    DisconnectLocked();
    throw DatabaseError(std::string("preparing the calls: ") + e.what(), "08006", true);
  }
  try {
    static constexpr const char* Labels[] = {"preparing MOBILES_IU", "preparing OBJECTS_IU"};
    AwaitSync(Labels);
    databaseName_ = conn_->Conn().DatabaseName();
    lost_ = false;
  } catch (...) {
    DisconnectLocked();
    throw;
  }
}

void PgCentralDB::DisconnectLocked() noexcept {
  conn_.reset();
  databaseName_.clear();
}

// poll with a zero time-out never blocks. Input only counts when ConsumeInput fails or the
// connection is no longer Ok. Once set, lost_ stays set until PrepareLocked succeeds or Close
// runs.
bool PgCentralDB::AliveLocked() const {
  if (!conn_ || lost_) return false;
  pg::Connection& c = conn_->Conn();
  // Between transactions nothing is expected: what arrives is the server ending the
  // session, and reading it finds the end of the connection.
  pollfd p{c.Socket(), POLLIN, 0};
  if (p.fd < 0 || (poll(&p, 1, 0) > 0 && !c.ConsumeInput()) || !c.Ok()) lost_ = true;
  return !lost_;
}

DatabaseError PgCentralDB::LostLocked(const std::string& message) {
  lost_ = true;
  DisconnectLocked();
  return DatabaseError(message, "08006", true);
}

// Only a time-out or a lost connection drops the connection. Any other failure keeps it and
// carries the server's SQLSTATE with the flag false.
DatabaseError PgCentralDB::ErrorLocked(const pg::Error& e, const std::string& what) {
  if (e.TimedOut()) return LostLocked("no answer from the database within " + std::to_string(timeout_.count()) + " s");
  if (e.Lost()) return LostLocked(what + e.what());
  return DatabaseError(what + e.what(), e.SqlState(), false);
}

// params_ is cleared and refilled in MobileTypes order. Send queues the call; its answer is read
// in AwaitSync.
void PgCentralDB::SendMobile(const TelemetryRecord& mobile) {
  const MobileCall c = MobileCallOf(mobile);
  params_.Clear();
  params_.Text(c.id)
      .Float8(c.lat)
      .Float8(c.lon)
      .Float8(c.speed)
      .Int4(c.az)
      .Int4(c.maxSpeed)
      .Int4(c.alt)
      .Int4(c.event)
      .Int4(c.eventValue)
      .Int4(c.valid)
      .Int4(c.navSystem)
      .Int4(c.navigationOld)
      .Int4(c.satCount)
      .Float8(c.power)
      .Float8(c.extPower)
      .Float8(c.odometer1)
      .Float8(c.odometer2)
      .Int4(c.keyId)
      .Int4(c.dlkp)
      .Timestamp(Timestamp(c.utcDate))
      .Timestamp(Timestamp(c.gpsDate))
      .Timestamp(Timestamp(c.utcLocal))
      .Timestamp(Timestamp(c.gpsLocal))
      .Timestamp(Timestamp(c.dt))
      .Int4(c.mc)
      .Int8(c.flags)
      .Int4(c.gsmLevel)
      .Int4(c.lastSeconds)
      .Int4(c.lastValid);
  try {
    conn_->Send(MobilesStatement, params_);
  } catch (const pg::Error& e) {
    throw ErrorLocked(e, "MOBILES_IU: ");
  }
}

void PgCentralDB::SendObject(const TelemetryRecord& mobile) {
  params_.Clear();
  params_.Text(mobile.ID.view()).Text(mobile.ID2.view());
  try {
    conn_->Send(ObjectsStatement, params_);
  } catch (const pg::Error& e) {
    throw ErrorLocked(e, "OBJECTS_IU: ");
  }
}

// A record with FNotForMainTable goes to OBJECTS_IU even when its UTC is above 0. Other records go
// to MOBILES_IU only when UTC > 0. labels_ gets one entry per queued call, in order, so AwaitSync
// can name the call that failed. For example, [object, mobile with UTC 0, mobile with UTC > 0]
// yields {"OBJECTS_IU", "MOBILES_IU"}.
void PgCentralDB::WriteTransaction(std::span<const TelemetryRecord> mobiles) {
  std::lock_guard lock(mutex_);
  if (!AliveLocked()) throw DatabaseError("the central database is not connected", "08003", true);
  labels_.clear();
  for (const TelemetryRecord& m : mobiles) {
    if (m.FNotForMainTable) {
      SendObject(m);
      labels_.push_back("OBJECTS_IU");
    } else if (m.UTC > 0) {
      SendMobile(m);
      labels_.push_back("MOBILES_IU");
    }
  }
  // Nothing queued: no sync and no round trip.
  if (labels_.empty()) return;
  try {
    conn_->Sync();
  } catch (const pg::Error& e) {
    throw ErrorLocked(e, "ending the transaction: ");
  }
  AwaitSync(labels_);
}

void PgCentralDB::AwaitSync(std::span<const char* const> labels) {
  try {
    // The deadline starts now, so the wait for answers gets the full time-out.
    conn_->AwaitSync(labels, Clock::now() + timeout_);
  } catch (const pg::Error& e) {
    throw ErrorLocked(e);
  }
}

}  // namespace telvaro
