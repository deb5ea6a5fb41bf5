#pragma once
// The rows of a PostgreSQL statement's result, in the binary format, read by column.

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace telvaro::pg {

class Rows {
 public:
  explicit Rows(PGresult* r) noexcept : r_(r) {}

  int Count() const noexcept { return PQntuples(r_.get()); }
  bool Null(int row, int col) const noexcept { return PQgetisnull(r_.get(), row, col) != 0; }
  /// An integer column of 2, 4 or 8 bytes; 0 when null.
  std::int64_t Int(int row, int col) const noexcept;
  double Float8(int row, int col) const noexcept;
  /// Bytes or text, valid while this object lives.
  std::string_view Bytes(int row, int col) const noexcept;

 private:
  struct Clear {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> r_;
};

}  // namespace telvaro::pg
