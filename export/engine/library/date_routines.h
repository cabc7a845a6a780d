// Calendar arithmetic of the engine's date forms and the date parts of the
// expression functions (EXTRACT).
//
// Forms:
//   day number   i32, proleptic Gregorian, 0001-01-01 is day 1 (a Monday),
//                1899-12-30 is day 693594 (kDateDelta)
//   time         i32 milliseconds since midnight, 0 .. 86,399,999
//   timestamp    double, day number * 86,400,000 + milliseconds of the day
//   date-time    double, days since 1899-12-30, the time of day as fraction
#pragma once

#include <cstdint>

namespace korvax {

inline constexpr std::int32_t kDateDelta = 693594;          // day number of 1899-12-30
inline constexpr std::int32_t kMaxDayNumber = 3652059;      // 9999-12-31
inline constexpr std::int32_t kMillisecondsPerDay = 86400000;

bool IsLeapYear(int year);
// Days in the month; 0 for a month outside 1..12.
int DaysInMonth(int year, int month);

// The day number of a date of years 1 to 9999; false when the date does not
// exist.
bool TryEncodeDayNumber(int year, int month, int day, std::int32_t& dayNumber);
// The calendar date of a day number (any value; years before 1 come out as 0
// or negative).
void DecodeDayNumber(std::int64_t dayNumber, int& year, int& month, int& day);

// Milliseconds of the day from its parts; false when a part is out of range.
bool TryEncodeTime(int hour, int minute, int second, int millisecond, std::int32_t& time);
void DecodeTime(std::int32_t time, int& hour, int& minute, int& second, int& millisecond);

// Date-time (days since 1899-12-30) from the engine forms and back.
double DayNumberToDateTime(std::int32_t dayNumber);
double TimeStampToDateTime(double timestamp);
double DateTimeToTimeStamp(double dateTime);

// Date parts of a date-time value; the day is its integer part toward zero.
int ISODayOfWeek(double x);   // 1 Monday .. 7 Sunday
int DayOfTheYear(double x);   // 1 on 1 January
// ISO 8601 week number, 1 to 53: weeks start on Monday and week 1 is the one
// holding the year's first Thursday, so 28 December 2020 is week 53 and
// 30 December 2019 is week 1 (of 2020).
int WeekOfTheYear(double x);

}  // namespace korvax
