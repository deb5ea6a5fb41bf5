#pragma once
// One record as history answers show it: its columns, its place in the record log, and
// what else of it a reader wants (text of answers, I/O elements).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "records/RecordColumns.h"

namespace telvaro {

struct RecordRow : RecordColumns {
  std::uint64_t seq = 0;  ///< sequence number in the log: arrival order
  std::string text;       ///< `ParamString` as sent (Windows-1251); empty for most records
  /// The I/O elements the record carries (`FL` set): element number 1 to 255 and value.
  std::vector<std::pair<int, std::uint64_t>> io;
};

/// The row of record `rec`, number `seq` of the log, which arrived at `arrival`.
RecordRow RowOf(std::uint64_t seq, const WireRecord& rec, bool dataFrame, UnixMs arrival);

}  // namespace telvaro
