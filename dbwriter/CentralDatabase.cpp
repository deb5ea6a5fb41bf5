/*
 * Single-record helpers wrap one record in a one-element span for the virtual WriteTransaction. A
 * factory picks the implementation by client library.
 */
#include "dbwriter/CentralDatabase.h"

#include "dbwriter/OdbcCentralDB.h"
#include "dbwriter/PgCentralDB.h"

namespace telvaro {

void CentralDatabase::AddMobile(const TelemetryRecord& mobile) {
  // A record whose UTC is not positive is skipped silently, as is any record while disconnected.
  if (!Connected() || !(mobile.UTC > 0)) return;
  WriteTransaction(std::span(&mobile, 1));
}

void CentralDatabase::AddObject(const TelemetryRecord& mobile) noexcept {
  if (!Connected()) return;
  try {
    WriteTransaction(std::span(&mobile, 1));
  } catch (...) {
    // Registering an object is best effort; the transaction has rolled back.
  }
}

std::unique_ptr<CentralDatabase> MakeCentralDatabase(DbClient client, std::chrono::seconds timeout) {
  // Every client other than Libpq gets the ODBC implementation.
  if (client == DbClient::Libpq) return std::make_unique<PgCentralDB>(timeout);
  return std::make_unique<OdbcCentralDB>(timeout);
}

}  // namespace telvaro
