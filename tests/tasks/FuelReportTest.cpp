/*
 * Tests the fuel-event report of the task store on both engines. Events go in through
 * AddFuelEvent, or through a raw insert; GetFuelReport is then given a star-separated request, and
 * its HTML rows are compared. The fixture supplies `dm_`, the Reopen call that swaps regional
 * settings, and the Table connection. Counters reduces a report to its first cells, so the
 * date-bound checks need not spell out whole rows.
 */
#include "tests/tasks/TaskDbFixture.h"

namespace telvaro {
namespace {

using testing::Engine;
using testing::TaskDb;

// Builds a DateTime from calendar fields. The time defaults to midnight, which the bound tests
// rely on.
DateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return EncodeDateTime({.year = y, .month = mo, .day = d, .hour = h, .minute = mi, .second = s});
}

class FuelReport : public TaskDb {
 protected:
  // Sets only the ID, a fixed event code and the time, so the events of a bound test differ in
  // nothing but `utc`.
  void AddAt(DateTime utc, std::string id = "imei") {
    FuelEvent e;
    e.ID = std::move(id);
    e.ev = 150;
    e.utc = utc;
    dm_.AddFuelEvent(e);
  }

  /// The `cnt` cells of a report, in order.
  static std::vector<int> Counters(const std::string& report) {
    // Each row starts with "<tr><td>"; stoi reads the digits 8 characters on and stops at "</td>".
    // For example, "<tr><td>3</td>..." gives 3. Searching again from `at + 1` moves past the match
    // just found.
    std::vector<int> out;
    for (std::size_t at = report.find("<tr><td>"); at != std::string::npos;
         at = report.find("<tr><td>", at + 1))
      out.push_back(std::stoi(report.substr(at + 8)));
    return out;
  }
};

// The two events test the formatting rules. The first has characters that need HTML escaping, a
// negative fuel value and the largest int. The second has a midnight time, a sum that is not exact
// in binary, a tiny speed and an empty key.
TEST_P(FuelReport, RowTextFollowsTheRegionalSettings) {
  dm_.AddFuelEvent({.ID = "352093081234567",
                    .ev = 255,
                    .utc = At(2024, 3, 5, 14, 7, 9),
                    .Lat = 55.751244,
                    .Lon = -37.6,
                    .speed = 42,
                    .keyid = "<A&B>\"'",
                    .fuel = -5,
                    .fs1 = 0,
                    .fs2 = 2147483647});
  // Its time is exactly midnight, so its row shows the date with no time part.
  dm_.AddFuelEvent({.ID = "x",
                    .ev = 0,
                    .utc = At(2024, 3, 6),
                    .Lat = 0.1 + 0.2,
                    .Lon = 0,
                    .speed = 1e-7,
                    .keyid = "",
                    .fuel = 0,
                    .fs1 = 0,
                    .fs2 = 0});

  struct Case {
    char sep;
    const char* date;
    const char* time;
    const char* request;
    const char* rows;
  };
  // Each case pairs a format with the exact rows expected: escaped key text, 0.1 + 0.2 shown as
  // 0.3, 1e-7 shown as 1E-07, and each row ending in "\r\n". The second request has an empty first
  // field and a trailing field, and is still read; only its two date fields are checked against
  // the format.
  const Case cases[] = {
      {'.', "dd.mm.yyyy", "hh:nn:ss", "REPORT*01.03.2024*06.03.2024*",
       "<tr><td>1</td><td>352093081234567</td><td>05.03.2024 14:07:09</td><td>255</td><td>55.751244"
       "</td><td>-37.6</td><td>42</td><td>&lt;A&amp;B&gt;&quot;&#39;</td><td>-5</td><td>0</td><td>"
       "2147483647</td></tr>\r\n"
       "<tr><td>2</td><td>x</td><td>06.03.2024</td><td>0</td><td>0.3</td><td>0</td><td>1E-07</td>"
       "<td></td><td>0</td><td>0</td><td>0</td></tr>\r\n"},
      {',', "yyyy-mm-dd", "hh:nn", "*2024-03-01*2024-03-06*tail",
       "<tr><td>1</td><td>352093081234567</td><td>2024-03-05 14:07</td><td>255</td><td>55,751244"
       "</td><td>-37,6</td><td>42</td><td>&lt;A&amp;B&gt;&quot;&#39;</td><td>-5</td><td>0</td><td>"
       "2147483647</td></tr>\r\n"
       "<tr><td>2</td><td>x</td><td>2024-03-06</td><td>0</td><td>0,3</td><td>0</td><td>1E-07</td>"
       "<td></td><td>0</td><td>0</td><td>0</td></tr>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    // Reopen closes the store and opens it with the case's options, so both cases read the same
    // stored rows.
    Reopen({.format = {.shortDateFormat = c.date, .longTimeFormat = c.time, .decimalSeparator = c.sep}});
    EXPECT_EQ(dm_.GetFuelReport(c.request), c.rows);
  }
}

// The first cell carries each event's number, following the comments on the adds. The vectors
// therefore name which events fell inside each range.
TEST_P(FuelReport, BothBoundsAreIncludedAtMidnight) {
  AddAt(At(2024, 1, 9, 23, 59, 59));  // 1
  AddAt(At(2024, 1, 10));             // 2
  AddAt(At(2024, 1, 10, 0, 0, 1));    // 3
  AddAt(At(2024, 1, 11));             // 4
  AddAt(At(2024, 1, 11, 0, 0, 1));    // 5

  // The end date is read as midnight of that day. As a result, 10.01 to 10.01 keeps only event 2,
  // and 10.01 to 11.01 keeps 2, 3 and 4 but not 5 at 00:00:01.
  EXPECT_EQ(Counters(dm_.GetFuelReport("REPORT*10.01.2024*10.01.2024*")), std::vector<int>{2});
  EXPECT_EQ(Counters(dm_.GetFuelReport("REPORT*10.01.2024*11.01.2024*")), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(Counters(dm_.GetFuelReport("REPORT*01.01.2024*31.12.2024*")), (std::vector<int>{1, 2, 3, 4, 5}));
  // Reversed bounds and a range with no events both give an empty string rather than an exception.
  EXPECT_EQ(dm_.GetFuelReport("REPORT*11.01.2024*10.01.2024*"), "");
  EXPECT_EQ(dm_.GetFuelReport("REPORT*01.02.2024*28.02.2024*"), "");
}

TEST_P(FuelReport, NullColumnsGiveEmptyCells) {
  {
    // Table closes the SQLite store for its lifetime and reopens it when it is destroyed. The
    // braces end it before the report is asked for.
    Table t(*this);
    // Only the date column is set, so every other column is NULL. Each engine gets the date in its
    // own column form, and both must read back as 08.01.2024.
    t->Exec(Postgres() ? "INSERT INTO Fuels (utcdate) VALUES ('2024-01-08')" : "INSERT INTO Fuels (utcdate) VALUES (45299.0)");
  }
  EXPECT_EQ(dm_.GetFuelReport("REPORT*08.01.2024*08.01.2024*"),
            "<tr><td>1</td><td></td><td>08.01.2024</td><td></td><td></td><td></td><td></td>"
            "<td></td><td></td><td></td><td></td></tr>\r\n");
}

TEST_P(FuelReport, MissingOrInvalidDatesAreRejected) {
  AddAt(At(2024, 1, 10));
  // Each request must throw: it is empty, lacks a field or the trailing star, has an empty or
  // impossible date, has text instead of a date, or uses dates in a form other than the default
  // format.
  for (const char* request : {"", "REPORT", "REPORT*10.01.2024", "REPORT*10.01.2024*10.01.2024",
                              "REPORT**10.01.2024*", "REPORT*31.02.2024*01.03.2024*",
                              "REPORT*10.01.2024*tomorrow*", "REPORT*2024-01-10*2024-01-11*"}) {
    SCOPED_TRACE(request);
    EXPECT_THROW(dm_.GetFuelReport(request), std::invalid_argument);
  }
}

// Both engines are run; the PostgreSQL cases skip when TELVARO_TEST_PG is unset.
INSTANTIATE_TEST_SUITE_P(Engines, FuelReport, ::testing::Values(Engine::Sqlite, Engine::Postgres), testing::EngineName);

}  // namespace
}  // namespace telvaro
