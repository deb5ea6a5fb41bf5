/*
 * TerminalBlockBuilder::Add writes each record as four varints and its image, measured against the
 * previous record, and tracks the block's time range and sequence bounds. Clear resets the bases
 * to zero, which is where DecodeTerminalBlock starts when it adds the changes back up. The decoder
 * checks each value and, on any error, drops the records it appended.
 */
#include "recordlog/TerminalBlock.h"

#include <algorithm>
#include <cstdint>

#include "records/RecordImageCodec.h"

namespace telvaro {
namespace {

// Above this a block's buffer is given back after a flush; below, it is reused.
constexpr std::size_t KeptBlockBuffer = 4096;

/// Writes `v` at `out` (ten bytes at most) and returns the end.
char* PutVarint(char* out, std::uint64_t v) {
  // Seven bits go in each byte, lowest first, with the high bit set on all but the last: 300
  // becomes 0xAC 0x02.
  while (v >= 0x80) {
    *out++ = static_cast<char>(0x80 | (v & 0x7F));
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

bool GetVarint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p == end) return false;
    const unsigned char b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return shift < 63 || b <= 1;  // the tenth byte holds one bit
  }
  // Ten bytes that all carry the continuation bit are longer than any 64-bit value.
  return false;
}

// Small magnitudes of either sign become small numbers: 0 gives 0, -1 gives 1, 1 gives 2 and -2
// gives 3.
std::uint64_t ZigZag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t UnZigZag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

/// `a - b` without overflow for any two times in range.
std::int64_t Difference(UnixMs a, UnixMs b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
UnixMs Plus(UnixMs a, std::int64_t d) {
  return static_cast<UnixMs>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(d));
}

bool InRange(UnixMs t) { return t >= MinUnixMs && t <= MaxUnixMs; }

}  // namespace

void TerminalBlockBuilder::Add(UnixMs time, std::uint64_t seq, UnixMs arrival, bool dataFrame,
                               std::string_view image) {
  char head[40];  // four numbers of ten bytes at most
  char* end = PutVarint(head, ZigZag(Difference(time, lastTime_)));
  end = PutVarint(end, seq - lastSeq_);
  // The zigzagged difference moves up one bit to make room for the flag: an arrival 3 ms before
  // the record time gives 5, and a data frame makes it 11.
  end = PutVarint(end, ZigZag(Difference(arrival, time)) << 1 | (dataFrame ? 1 : 0));
  end = PutVarint(end, image.size());
  bytes_.append(head, static_cast<std::size_t>(end - head));
  bytes_.append(image);
  if (count_ == 0) {
    firstSeq_ = seq;
    minTime_ = maxTime_ = time;
  }
  minTime_ = std::min(minTime_, time);
  maxTime_ = std::max(maxTime_, time);
  lastTime_ = time;
  lastSeq_ = seq;
  ++count_;
}

void TerminalBlockBuilder::Clear() {
  if (bytes_.capacity() > KeptBlockBuffer) std::string().swap(bytes_);
  else bytes_.clear();
  count_ = 0;
  // Zero bases match the decoder's starting values, so the next block's first record is measured
  // from 0.
  lastTime_ = 0;
  firstSeq_ = lastSeq_ = 0;
  minTime_ = maxTime_ = 0;
}

bool DecodeTerminalBlock(std::string_view block, std::vector<BlockRecord>& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.data());
  const unsigned char* const end = p + block.size();
  const std::size_t start = out.size();
  // Shrinks `out` back to its size on entry, dropping only the records this call added.
  const auto fail = [&] {
    out.resize(start);
    return false;
  };
  UnixMs time = 0;
  std::uint64_t seq = 0;
  while (p != end) {
    std::uint64_t dt = 0, ds = 0, da = 0, size = 0;
    if (!GetVarint(p, end, dt) || !GetVarint(p, end, ds) || !GetVarint(p, end, da) || !GetVarint(p, end, size))
      return fail();
    // A zero sequence change means the sequence numbers are not ascending, and the image must fit
    // in the bytes that are left.
    if (ds == 0 || ds > UINT64_MAX - seq || size > MaxPackedImageSize ||
        size > static_cast<std::uint64_t>(end - p))
      return fail();
    time = Plus(time, UnZigZag(dt));
    seq += ds;
    const UnixMs arrival = Plus(time, UnZigZag(da >> 1));
    if (!InRange(time) || !InRange(arrival)) return fail();
    out.push_back({time, seq, arrival, (da & 1) != 0, {reinterpret_cast<const char*>(p), size}});
    p += size;
  }
  return true;
}

}  // namespace telvaro
