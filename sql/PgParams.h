#pragma once
// The values of one PostgreSQL statement, all in the binary format, kept so that one
// object can be filled again for every call without allocating.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace telvaro::pg {

/// Type numbers of PostgreSQL's built-in types, fixed by the server.
inline constexpr Oid ByteaOid = 17, Int8Oid = 20, Int4Oid = 23, TextOid = 25, Float8Oid = 701,
                     VarcharOid = 1043, TimestampOid = 1114, TimestamptzOid = 1184;

/// Text and bytes are not copied: they must outlive the statement's execution.
class Params {
 public:
  Params& Bytes(std::string_view v);
  Params& Text(std::string_view v);
  Params& Int4(std::int32_t v);
  Params& Int8(std::int64_t v);
  Params& Float8(double v);
  /// A timestamptz, or null.
  Params& Time(std::optional<std::chrono::system_clock::time_point> v);
  /// A timestamp without time zone from its binary value (see PgTimestamp.h), or null.
  Params& Timestamp(std::optional<std::int64_t> micros);

  /// Forgets the values, keeping the room they took.
  void Clear() noexcept;
  int Count() const noexcept { return static_cast<int>(items_.size()); }
  /// The arrays libpq takes; valid until the next change.
  void Arrays(std::vector<Oid>& types, std::vector<const char*>& values, std::vector<int>& lengths,
              std::vector<int>& formats) const;

 private:
  struct Item {
    Oid type;
    const char* data;  ///< null: SQL null, or the number at `number`
    int length;
    int number;        ///< index into numbers_, or -1
  };
  void Number(Oid type, std::uint64_t v, int width);

  std::vector<Item> items_;
  std::vector<std::uint64_t> numbers_;  ///< big-endian images
};

}  // namespace telvaro::pg
