/*
 * Checks the helpers that turn a WireRecord into a stored row. They choose the record's time, turn
 * local creation time into UTC arrival, decide when a position counts as shown, and have RowOf
 * fill the columns, the text and the list of present elements.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "records/RecordRow.h"
#include "tests/support/SampleRecords.h"

namespace telvaro {
namespace {

constexpr UnixMs Arrival = 1704067200000;  // 2024-01-01T00:00:00Z

// RecordTimeOf takes GNSS.UTC only when it converts to a time after the Unix epoch. Zero, the
// epoch itself, NaN and date-times past year 9999 all fall back to the arrival time. Fix times in
// the future are kept, and one second past the epoch gives 1000.
TEST(RecordRow, RecordTimeIsTheFixTimeWhenTheRecordHasOneAndTheArrivalOtherwise) {
  const struct {
    const char* name;
    DateTime utc;
    UnixMs expected;
  } cases[] = {
      {"fix time", test::UtcDateTimeOf(Arrival - 3600000), Arrival - 3600000},
      {"fix time in the future", test::UtcDateTimeOf(Arrival + 60000), Arrival + 60000},
      {"no fix (zero)", 0, Arrival},
      {"clock at 0: 1970-01-01", UnixStartDate, Arrival},
      {"just after 1970", UnixStartDate + 1.0 / SecsPerDay, 1000},
      {"not a number", std::nan(""), Arrival},
      {"past year 9999", 1e7, Arrival},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Value-initialised, so that UTC is the only field that differs between cases.
    WireRecord rec{};
    rec.GNSS.UTC = c.utc;
    EXPECT_EQ(RecordTimeOf(rec, Arrival), c.expected);
  }
}

// The second argument is the local offset in seconds, and it is subtracted: a local 02:00 at 7200
// becomes 00:00 UTC. A NaN creation time gives 0.
TEST(RecordRow, ArrivalIsTheLocalCreationTimeInUtc) {
  EXPECT_EQ(ArrivalOf(test::UtcDateTimeOf(Arrival), 0), Arrival);
  EXPECT_EQ(ArrivalOf(test::UtcDateTimeOf(Arrival + 7200000), 7200), Arrival);   // local UTC+2
  EXPECT_EQ(ArrivalOf(test::UtcDateTimeOf(Arrival - 18000000), -18000), Arrival);  // local UTC-5
  EXPECT_EQ(ArrivalOf(std::nan(""), 0), 0);
}

// Any non-zero validity byte counts as valid. Latitude must lie in -90..90 and longitude in
// -180..180, with both ends allowed, and NaN fails.
TEST(RecordRow, AValidPositionIsFlaggedAndOnTheGlobe) {
  const struct {
    const char* name;
    std::uint8_t valid;
    double lat, lon;
    bool shown;
  } cases[] = {
      {"valid", 1, 55.75, 37.61, true},
      {"validity byte other than 1", 3, 55.75, 37.61, true},
      {"edges of the globe", 1, -90, 180, true},
      {"not valid", 0, 55.75, 37.61, false},
      {"unsigned latitude past 90", 1, 214.7483648, 37.61, false},
      {"longitude past 180", 1, 55.75, 180.0000001, false},
      {"not a number", 1, std::nan(""), 37.61, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordColumns col;
    col.valid = c.valid;
    col.lat = c.lat;
    col.lon = c.lon;
    EXPECT_EQ(HasValidPosition(col), c.shown);
  }
}

TEST(RecordRow, RowCarriesColumnsTextAndThePresentElements) {
  TerminalRecord m = test::Position("356307042441013", Arrival - 1000, Arrival, 55.75, 37.61);
  m.Rec.ParamString.assign("abc");
  // Only Io(200)'s value is set, without Fl(200), so the io list still holds the 8 elements that
  // Position flags.
  m.Rec.Io(200) = 5;  // a value without its flag is not an element of the record
  const RecordRow row = RowOf(42, m.Rec, true, Arrival);
  EXPECT_EQ(row.seq, 42u);
  EXPECT_EQ(row.terminal, "356307042441013");
  EXPECT_EQ(row.recordTime, Arrival - 1000);
  EXPECT_EQ(row.arrival, Arrival);
  EXPECT_TRUE(row.dataFrame);
  EXPECT_EQ(row.event, 7);
  EXPECT_EQ(row.altitude, 152);
  EXPECT_EQ(row.course, 271);
  EXPECT_EQ(row.speed, 61);
  EXPECT_EQ(row.satellites, 12);
  EXPECT_EQ(row.text, "abc");
  // The first pair is element 1 with value 1, and the last is element 199 with its full 64-bit
  // value.
  ASSERT_EQ(row.io.size(), 8u);
  EXPECT_EQ(row.io.front(), (std::pair<int, std::uint64_t>{1, 1}));
  EXPECT_EQ(row.io.back(), (std::pair<int, std::uint64_t>{199, 0x1122334455667788ull}));
}

}  // namespace
}  // namespace telvaro
