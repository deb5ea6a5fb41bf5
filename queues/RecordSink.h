#pragma once
// Where the connections hand every record they route, before any queue: the record log.
// An interface, so that the connections know nothing of how it is kept.

#include "records/TerminalRecord.h"

namespace telvaro {

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  /// Takes a copy of `m` (any thread); never waits for a disk and never drops.
  virtual void Append(const TerminalRecord& m) = 0;
};

}  // namespace telvaro
