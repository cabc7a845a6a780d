/*
 * Converts between calendar dates, day numbers, times of day and the two floating-point date
 * forms, and derives weekday, day of the year and ISO week. DaysFromCivil and CivilFromDays do the
 * calendar work on days from 1970-01-01, and kDayNumberOffset shifts their results to day numbers.
 * The date-part functions first turn a date-time into a day number through DayOfDateTime and then
 * work in integers.
 */
#include "engine/library/date_routines.h"

#include <cmath>

namespace korvax {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (any year).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last: 29 February 2020 belongs to year
  // 2019 here.
  y -= m <= 2;
  // Integer division truncates toward zero, so a negative year is shifted first to round down:
  // year -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counts days from 1 March, which is 0; 29 February is 337 + 29 - 1 = 365.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that the quotient stays below 400: the last day of an era, 146096,
  // gives (146096 - 100 + 4 - 1) / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Day number 1 is 0001-01-01, which is day -719162 from 1970-01-01.
constexpr std::int64_t kDayNumberOffset = 719163;

std::int64_t DayOfDateTime(double x) {
  double t = std::trunc(x);
  // The range test is negated because comparisons with NaN are false. Such values count as
  // 1899-12-30, and the cast below stays in range.
  if (!(t > -1e15 && t < 1e15)) t = 0;  // NaN and absurd magnitudes
  return static_cast<std::int64_t>(t) + kDateDelta;
}

std::int64_t FirstOfYear(std::int64_t year) { return DaysFromCivil(year, 1, 1) + kDayNumberOffset; }

int IsoWeekday(std::int64_t dayNumber) {
  std::int64_t r = (dayNumber - 1) % 7;
  // Day 0 leaves remainder -1, which becomes 6 and so Sunday.
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

std::int64_t YearOf(std::int64_t dayNumber) {
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(dayNumber - kDayNumberOffset, y, m, d);
  return y;
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

bool TryEncodeDayNumber(int year, int month, int day, std::int32_t& dayNumber) {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return false;
  if (day < 1 || day > DaysInMonth(year, month)) return false;
  dayNumber = static_cast<std::int32_t>(
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
      kDayNumberOffset);
  return true;
}

void DecodeDayNumber(std::int64_t dayNumber, int& year, int& month, int& day) {
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(dayNumber - kDayNumberOffset, y, m, d);
  year = static_cast<int>(y);
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, std::int32_t& time) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999) {
    return false;
  }
  time = ((hour * 60 + minute) * 60 + second) * 1000 + millisecond;
  return true;
}

void DecodeTime(std::int32_t time, int& hour, int& minute, int& second, int& millisecond) {
  millisecond = time % 1000;
  time /= 1000;
  second = time % 60;
  time /= 60;
  minute = time % 60;
  hour = time / 60;
}

double DayNumberToDateTime(std::int32_t dayNumber) {
  return static_cast<double>(dayNumber) - kDateDelta;
}

// Date-times before 1899-12-30 keep the time of day as a positive fraction
// below a negative integer part (-1.25 is 1899-12-29 06:00).
double TimeStampToDateTime(double timestamp) {
  // Floor keeps ms non-negative for negative timestamps too, so the sign of the fraction depends
  // on days alone.
  double day = std::floor(timestamp / kMillisecondsPerDay);
  double ms = timestamp - day * kMillisecondsPerDay;
  double days = day - kDateDelta;
  double fraction = ms / kMillisecondsPerDay;
  return days >= 0 ? days + fraction : days - fraction;
}

double DateTimeToTimeStamp(double dateTime) {
  double days = std::trunc(dateTime);
  double fraction = std::fabs(dateTime - days);
  return (days + kDateDelta) * kMillisecondsPerDay + std::round(fraction * kMillisecondsPerDay);
}

int ISODayOfWeek(double x) { return IsoWeekday(DayOfDateTime(x)); }

int DayOfTheYear(double x) {
  std::int64_t day = DayOfDateTime(x);
  return static_cast<int>(day - FirstOfYear(YearOf(day)) + 1);
}

int WeekOfTheYear(double x) {
  std::int64_t day = DayOfDateTime(x);
  // The week belongs to the year of its Thursday.
  std::int64_t thursday = day - IsoWeekday(day) + 4;
  std::int64_t year = YearOf(thursday);
  // 1 January 2021 is a Friday; its Thursday is 31 December 2020, 365 days after that year's
  // start, so the week is 365 / 7 + 1 = 53.
  return static_cast<int>((thursday - FirstOfYear(year)) / 7 + 1);
}

}  // namespace korvax
