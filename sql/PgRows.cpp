/*
 * Decodes a PGresult's binary-format values, which the server sends as big-endian bytes. A null
 * value, or one whose width is not handled, reads as 0 or as an empty view rather than failing.
 */
#include "sql/PgRows.h"

#include <bit>

#include "base/ByteOrder.h"

namespace telvaro::pg {

std::int64_t Rows::Int(int row, int col) const noexcept {
  if (Null(row, col)) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r_.get(), row, col));
  switch (PQgetlength(r_.get(), row, col)) {
    // Each value goes to a signed type of its own width first, so it sign-extends: bytes FF FE
    // read as -2.
    case 2: return static_cast<std::int16_t>(LoadBE<std::uint16_t>(p));
    case 4: return static_cast<std::int32_t>(LoadBE<std::uint32_t>(p));
    case 8: return static_cast<std::int64_t>(LoadBE<std::uint64_t>(p));
    default: return 0;
  }
}

double Rows::Float8(int row, int col) const noexcept {
  if (Null(row, col) || PQgetlength(r_.get(), row, col) != 8) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r_.get(), row, col));
  return std::bit_cast<double>(LoadBE<std::uint64_t>(p));
}

std::string_view Rows::Bytes(int row, int col) const noexcept {
  if (Null(row, col)) return {};
  return {PQgetvalue(r_.get(), row, col), static_cast<std::size_t>(PQgetlength(r_.get(), row, col))};
}

}  // namespace telvaro::pg
