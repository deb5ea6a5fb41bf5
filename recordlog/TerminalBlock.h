#pragma once
// A block of one terminal's records: their record times, sequence numbers, arrivals,
// data-frame flags and packed images, one after the other. The writer gathers each
// terminal's new records in memory and stores them as one block per terminal now and
// then, so that a terminal's history lies together in the file: a day of it is a few
// hundred blocks to read rather than thousands of records spread over the whole file.
// (The records table, in arrival order, keeps every record as well, for the forwarders.)
//
// Layout, per record: the record time's change from the previous record (zigzag
// LEB128; from 0 for the first), the sequence number's change (LEB128; from 0), the
// arrival's difference from the record time doubled plus the data-frame flag (zigzag
// LEB128, the flag in the lowest bit after the zigzag), the packed image's size
// (LEB128) and the packed image.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/IsoTime.h"

namespace telvaro {

/// One record of a block; `image` points into the block's bytes.
struct BlockRecord {
  UnixMs time = 0;
  std::uint64_t seq = 0;
  UnixMs arrival = 0;
  bool dataFrame = false;
  std::string_view image;
};

/// A block being built, record by record, in sequence order.
class TerminalBlockBuilder {
 public:
  /// Appends a record; `seq` is above every sequence number appended before.
  void Add(UnixMs time, std::uint64_t seq, UnixMs arrival, bool dataFrame, std::string_view image);

  const std::string& Bytes() const noexcept { return bytes_; }
  bool Empty() const noexcept { return count_ == 0; }
  std::size_t Count() const noexcept { return count_; }
  UnixMs MinTime() const noexcept { return minTime_; }
  UnixMs MaxTime() const noexcept { return maxTime_; }
  std::uint64_t FirstSeq() const noexcept { return firstSeq_; }
  std::uint64_t LastSeq() const noexcept { return lastSeq_; }
  /// Starts a new block, keeping the buffer when it is small.
  void Clear();

 private:
  std::string bytes_;
  std::size_t count_ = 0;
  UnixMs lastTime_ = 0;
  std::uint64_t firstSeq_ = 0, lastSeq_ = 0;
  UnixMs minTime_ = 0, maxTime_ = 0;
};

/// Appends the records of `block` to `out`; false, with `out` as it was, when the
/// block is damaged (cut, numbers out of range, sequence numbers not ascending, an
/// image larger than any packed record). Reads nothing past `block`; the records'
/// images point into it.
bool DecodeTerminalBlock(std::string_view block, std::vector<BlockRecord>& out);

}  // namespace telvaro
