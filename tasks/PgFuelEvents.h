#pragma once
// The fuel events in the shared task database: the journal the packet reader adds
// to, and the report read from it.

#include <string>
#include <string_view>

#include "protocol/TaskStore.h"

namespace telvaro {

class PgTaskInstance;

/// Adds one row to Fuels; throws.
void AddPgFuelEvent(PgTaskInstance& db, const FuelEvent& e);

/// The fuel report rows of a request "...*START*END*"; throws std::invalid_argument
/// for a missing or invalid date.
std::string PgFuelReport(PgTaskInstance& db, std::string_view request);

}  // namespace telvaro
