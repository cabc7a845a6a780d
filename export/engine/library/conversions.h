// Value conversions between the engine field types and the engine's own text
// forms of dates, times, timestamps, booleans, floats and money values.
//
// The text forms never depend on the machine's regional settings:
//   date       yyyy-mm-dd, the year zero-padded to four digits (0987-01-02)
//   time       hh:mm, then :ss when the seconds or the milliseconds are not 0,
//              then .n when the milliseconds are not 0, n the plain count
//              without padding (5 ms is .5, 500 ms is .500)
//   timestamp  date, one blank, time
//   boolean    written True / False, read TRUE / FALSE in any case
//   float      up to 15 significant digits, "." as decimal separator,
//              mantissa E exponent when the integer part has more than 15
//              digits or the value is below 0.00001
//   money/BCD  the shortest decimal form with "." (1.5, -0.0001, 12)
//
// Buffer forms (little-endian) are those of engine/errors/field_types.h; dates
// are day numbers, times milliseconds, timestamps doubles of milliseconds
// (engine/library/date_routines.h), BCD the 34-byte record of
// engine/library/number_routines.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "classlib/exceptions.h"
#include "engine/library/number_routines.h"

namespace korvax {

// The conversion error of the text readers.
class EConvertError : public classlib::Exception {
 public:
  using classlib::Exception::Exception;
};

// Throws EConvertError with format, its first "%s" replaced by text.
[[noreturn]] void RaiseConvertError(std::string_view format, std::string_view text = {});

// Size of the work buffer that ConvertFieldValue works in.
inline constexpr int kConvertBufferSize = 251;

// Text forms.  DateToText and TimeToText raise EConvertError for a day number
// outside 0001-01-01 .. 9999-12-31 or a time outside one day.
std::string DateToText(std::int32_t dayNumber);
// use24Hour false: hours 12 to 23 become 0 to 11 with " PM", hour 0 becomes
// 12, and " AM" or " PM" is appended.
std::string TimeToText(bool use24Hour, std::int32_t time);
// The timestamp is first rounded to whole milliseconds.
std::string DateTimeToText(bool use24Hour, double timestamp);
std::string BooleanToText(bool value);
std::string FloatToText(double value);
std::string CurrencyToText(Currency value);

// Text readers; each raises EConvertError with the text in its message:
//   "'%s' is not a valid date" / "... time" / "... date and time" /
//   "... boolean" / "... floating point value".
std::int32_t TextToDate(std::string_view text);          // day number
std::int32_t TextToTime(std::string_view text);          // milliseconds
double TextToDateTime(std::string_view text);            // timestamp
bool TextToBoolean(std::string_view text);
double TextToFloat(std::string_view text);
// Reads the float grammar exactly into ten-thousandths; further decimals are
// rounded half away from zero; beyond the money range it raises.
Currency TextToCurrency(std::string_view text);

// Decimal integers: optional blanks around an optional sign and digits.
bool TryTextToInteger(std::string_view text, std::int32_t& value);
bool TryTextToLargeInt(std::string_view text, std::int64_t& value);

// Validity tests; none raises.
bool IsValidInteger(std::string_view text);
bool IsValidWord(std::string_view text);      // 0 .. 65,535
bool IsValidSmallInt(std::string_view text);  // -32,768 .. 32,767
bool IsValidLargeInt(std::string_view text);
bool IsValidFloat(std::string_view text);
bool IsValidCurrency(std::string_view text);
bool IsValidBoolean(std::string_view text);
bool IsValidDate(std::string_view text);
bool IsValidTime(std::string_view text);
bool IsValidDateTime(std::string_view text);

// Converts the value of sourceType held in buffer (at least
// kConvertBufferSize bytes) into targetType in place.  Sizes are byte counts
// (a string's size counts its terminator), taken up to kConvertBufferSize;
// scales are decimal places.  Never raises: on failure the buffer holds the
// target's zero form (0, zero BCD, empty text, 1899-12-30 00:00) and the
// result is false.  Integer targets narrower than the value keep its low bits
// and succeed.  A string target always ends within its size.
bool ConvertFieldValue(std::uint8_t sourceType, int sourceSize, int sourceScale,
                       std::uint8_t targetType, int targetSize, int targetScale,
                       std::uint8_t* buffer);

// buffer holds a zero-terminated text of at most 255 characters and has room
// for at least 8 bytes.  For a date, time or timestamp type the text is
// replaced by that value's buffer form (false and the 1899-12-30 00:00 form
// when the text is not valid); other types leave the buffer and give true.
bool TextToFieldBuffer(std::uint8_t* buffer, std::uint8_t type);

// Whether text is acceptable as a value of the type (minimum, maximum and
// default texts of field definitions): the empty text always is;
// CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP where they apply.
bool IsValidFieldText(std::string_view text, std::uint8_t type);

}  // namespace korvax
