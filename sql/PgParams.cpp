/*
 * Builds the binary parameters of one PostgreSQL statement. Each setter appends an Item holding
 * the type, the length, and either a pointer to the caller's bytes or the index of a number's
 * big-endian image in numbers_. Arrays later turns the items into the four parallel arrays libpq
 * takes. Items keep indices rather than pointers, so numbers_ can grow while values are added;
 * pointers into it are taken only in Arrays.
 */
#include "sql/PgParams.h"

#include <bit>

#include "records/PgTimestamp.h"

namespace telvaro::pg {

Params& Params::Bytes(std::string_view v) {
  // A null pointer would send SQL null; empty bytes are not null.
  items_.push_back({ByteaOid, v.empty() ? "" : v.data(), static_cast<int>(v.size()), -1});
  return *this;
}

Params& Params::Text(std::string_view v) {
  items_.push_back({TextOid, v.empty() ? "" : v.data(), static_cast<int>(v.size()), -1});
  return *this;
}

Params& Params::Int4(std::int32_t v) {
  // Cast to unsigned so the shifts in Number are well defined; the two's-complement bits pass
  // unchanged, so -1 goes out as FF FF FF FF.
  Number(Int4Oid, static_cast<std::uint32_t>(v), 4);
  return *this;
}

Params& Params::Int8(std::int64_t v) {
  Number(Int8Oid, static_cast<std::uint64_t>(v), 8);
  return *this;
}

Params& Params::Float8(double v) {
  // bit_cast keeps the IEEE bits as they are; float8's binary form is those bits in big-endian
  // order.
  Number(Float8Oid, std::bit_cast<std::uint64_t>(v), 8);
  return *this;
}

Params& Params::Time(std::optional<std::chrono::system_clock::time_point> v) {
  // A null pointer with no number index (-1) is what Arrays sends as SQL null.
  if (v) Number(TimestamptzOid, static_cast<std::uint64_t>(PgTimestampOf(*v)), 8);
  else items_.push_back({TimestamptzOid, nullptr, 0, -1});
  return *this;
}

Params& Params::Timestamp(std::optional<std::int64_t> micros) {
  if (micros) Number(TimestampOid, static_cast<std::uint64_t>(*micros), 8);
  else items_.push_back({TimestampOid, nullptr, 0, -1});
  return *this;
}

void Params::Clear() noexcept {
  items_.clear();
  numbers_.clear();
}

void Params::Number(Oid type, std::uint64_t v, int width) {
  // Stored as the big-endian bytes the server reads, at the start of the word.
  std::uint64_t image = 0;
  auto* p = reinterpret_cast<std::uint8_t*>(&image);
  // For width 4 and v 0x01020304, i 0 shifts by 24 and stores 01 in p[0], and so on down to 04 in
  // p[3]; the other four bytes stay zero.
  for (int i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
  // The index is taken before the push, so it is the new image's position.
  items_.push_back({type, nullptr, width, static_cast<int>(numbers_.size())});
  numbers_.push_back(image);
}

void Params::Arrays(std::vector<Oid>& types, std::vector<const char*>& values, std::vector<int>& lengths,
                    std::vector<int>& formats) const {
  types.clear();
  values.clear();
  lengths.clear();
  // Format 1 is binary for every parameter.
  formats.assign(items_.size(), 1);
  for (const Item& i : items_) {
    types.push_back(i.type);
    // This pointer into numbers_ holds only until numbers_ next changes, through a setter or
    // Clear.
    values.push_back(i.number >= 0 ? reinterpret_cast<const char*>(&numbers_[static_cast<std::size_t>(i.number)])
                                   : i.data);
    lengths.push_back(i.length);
  }
}

}  // namespace telvaro::pg
