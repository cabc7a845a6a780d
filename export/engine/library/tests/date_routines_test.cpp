/*
 * Checks the calendar arithmetic against known dates. Day numbers count from 1 at 0001-01-01; Date
 * turns one into a date-time value, in which whole days count from 1899-12-30 and the fraction is
 * the time of day, and the calendar questions are asked of that value.
 */
#include "engine/library/date_routines.h"

#include <gtest/gtest.h>

namespace korvax {
namespace {

double Date(int y, int m, int d) {
  std::int32_t day = 0;
  EXPECT_TRUE(TryEncodeDayNumber(y, m, d, day));
  return DayNumberToDateTime(day);
}

TEST(DayNumbers, FixedPointsAndRoundTrip) {
  std::int32_t day = 0;
  ASSERT_TRUE(TryEncodeDayNumber(1, 1, 1, day));
  EXPECT_EQ(day, 1);
  ASSERT_TRUE(TryEncodeDayNumber(1899, 12, 30, day));
  EXPECT_EQ(day, kDateDelta);
  ASSERT_TRUE(TryEncodeDayNumber(9999, 12, 31, day));
  EXPECT_EQ(day, kMaxDayNumber);
  EXPECT_FALSE(TryEncodeDayNumber(2024, 2, 30, day));
  EXPECT_FALSE(TryEncodeDayNumber(2023, 2, 29, day));
  EXPECT_FALSE(TryEncodeDayNumber(0, 1, 1, day));
  EXPECT_FALSE(TryEncodeDayNumber(10000, 1, 1, day));
  // A step of 997 days keeps the run short while the samples still drift through months and years.
  for (std::int32_t n = 1; n < kMaxDayNumber; n += 997) {
    int y, m, d;
    DecodeDayNumber(n, y, m, d);
    std::int32_t back = 0;
    ASSERT_TRUE(TryEncodeDayNumber(y, m, d, back));
    EXPECT_EQ(back, n);
  }
}

TEST(DateParts, DayOfWeekAndYear) {
  EXPECT_EQ(ISODayOfWeek(Date(2024, 3, 10)), 7);  // a Sunday
  EXPECT_EQ(ISODayOfWeek(Date(2024, 3, 11)), 1);
  EXPECT_EQ(ISODayOfWeek(Date(1, 1, 1)), 1);
  EXPECT_EQ(DayOfTheYear(Date(2024, 12, 31)), 366);
  EXPECT_EQ(DayOfTheYear(Date(2023, 12, 31)), 365);
  EXPECT_EQ(DayOfTheYear(Date(2023, 1, 1) + 0.75), 1);
}

// A week belongs to the year that holds its Thursday: 2021-01-01 is a Friday, so it is in week 53
// of 2020, and Monday 2019-12-30 is in week 1 of 2020.
TEST(DateParts, WeekOfTheYearFollowsIso8601) {
  struct Case {
    int y, m, d, week;
  } cases[] = {
      {2021, 1, 1, 53},  {2021, 1, 3, 53},   {2021, 1, 4, 1},   {2020, 12, 28, 53},
      {2020, 12, 29, 53}, {2019, 12, 30, 1}, {2019, 12, 29, 52}, {2020, 1, 1, 1},
      {2015, 12, 31, 53}, {2016, 1, 3, 53},  {2026, 1, 1, 1},   {2024, 12, 30, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WeekOfTheYear(Date(c.y, c.m, c.d)), c.week) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(WeekOfTheYear(Date(c.y, c.m, c.d) + 0.999), c.week);
  }
}

TEST(TimeStamps, DateTimeConventionBeforeAndAfter1899) {
  double noonAfter = (kDateDelta + 2) * 86400000.0 + 43200000.0;
  EXPECT_DOUBLE_EQ(TimeStampToDateTime(noonAfter), 2.5);
  double sixBefore = (kDateDelta - 1) * 86400000.0 + 21600000.0;  // 1899-12-29 06:00
  // Before 1899-12-30 the sign covers only the day: day -1 at 06:00 is -1.25, not -0.75, as the
  // fraction still runs forward.
  EXPECT_DOUBLE_EQ(TimeStampToDateTime(sixBefore), -1.25);
  EXPECT_DOUBLE_EQ(DateTimeToTimeStamp(-1.25), sixBefore);
  EXPECT_DOUBLE_EQ(DateTimeToTimeStamp(2.5), noonAfter);
}

}  // namespace
}  // namespace korvax
