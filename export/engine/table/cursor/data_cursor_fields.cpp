// TDataCursor: fields of record buffers by number, default values and the
// validity checks of appends and modifications.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/library/conversions.h"
#include "engine/library/date_routines.h"
#include "engine/library/locale_routines.h"
#include "engine/library/number_routines.h"
#include "engine/table/cursor/data_cursor.h"

namespace korvax {

namespace {

// Day number of 1899-12-30, day 0 of the date-time values.
constexpr std::int32_t kDateTimeEpochDay = 693594;
// Time stamps count milliseconds from the same zero as the day numbers, so a date becomes a stamp
// by multiplying its day number by this. As a double it also keeps those products out of 32-bit
// arithmetic.
constexpr double kMsPerDay = 86400000.0;
// Room for the largest value of any field (a string of 250 characters and
// its terminator, a 34-byte BCD).
constexpr int kValueBufferSize = 256;

// The sizes are compared first so that std::equal cannot run past the end of b. The casts to
// unsigned char are needed because toupper is undefined for negative char values. It serves both
// the CURRENT_ keywords and the lookup of field names.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::int32_t TodayDayNumber() {
  // floor drops the time of day: a local time of 45000.75 gives 45000 + 693594 = 738594.
  return static_cast<std::int32_t>(std::floor(LocalDateTimeNow())) + kDateTimeEpochDay;
}

std::int32_t TimeOfDayNow() {
  const double now = LocalDateTimeNow();
  const double fraction = now - std::floor(now);
  // Rounding can reach the next midnight: a fraction of 0.999999999 gives 86399999.91, which
  // rounds to 86400000. The clamp keeps the result at 86399999, the last millisecond of the day.
  return std::clamp(static_cast<std::int32_t>(std::llround(fraction * kMsPerDay)), 0,
                    static_cast<std::int32_t>(kMsPerDay) - 1);
}

std::int64_t ReadInteger(std::string_view text) {
  std::int64_t v = 0;
  if (!TryTextToLargeInt(text, v)) RaiseConvertError("'%s' is not a valid integer value", text);
  return v;
}

template <class T>
void Store(std::uint8_t* value, T v) {
  // Copied bytewise because a value in a record buffer usually follows a one-byte flag and so need
  // not be aligned for T.
  std::memcpy(value, &v, sizeof v);
}

template <class T>
T Load(const std::uint8_t* value) {
  T v{};
  std::memcpy(&v, value, sizeof v);
  return v;
}

// The value bytes of a default or limit text read as the field's type; false
// for the types that are not read from text.  The keywords CURRENT_DATE,
// CURRENT_TIME and CURRENT_TIMESTAMP count where the type allows them.
bool ReadValueText(const TFieldDefinition& def, std::string_view text, std::uint8_t* value) {
  // Clears the full kValueBufferSize bytes, so the caller's buffer must be that large whatever the
  // field's type. The zeros also terminate a string value.
  std::memset(value, 0, kValueBufferSize);
  switch (def.DataType) {
    case ftString: {
      // A text is cut at 255 bytes here, which leaves the last zero as its terminator; the cut to
      // the field's own size is left to PutFieldValue.
      const std::size_t n = std::min<std::size_t>(text.size(), kValueBufferSize - 1);
      std::memcpy(value, text.data(), n);
      return true;
    }
    case ftDate:
      Store<std::int32_t>(value, SameText(text, "CURRENT_DATE") ? TodayDayNumber() : TextToDate(text));
      return true;
    case ftBoolean:
      Store<std::int16_t>(value, TextToBoolean(text) ? 1 : 0);
      return true;
    case ftSmallInt:
      Store<std::int16_t>(value, static_cast<std::int16_t>(ReadInteger(text)));
      return true;
    case ftInteger:
      Store<std::int32_t>(value, static_cast<std::int32_t>(ReadInteger(text)));
      return true;
    case ftWord:
      Store<std::uint16_t>(value, static_cast<std::uint16_t>(ReadInteger(text)));
      return true;
    case ftLargeInt:
      Store<std::int64_t>(value, ReadInteger(text));
      return true;
    case ftFloat:
      Store<double>(value, TextToFloat(text));
      return true;
    case ftBCD: {
      TBcd bcd;
      // The text passes through a currency value before it is scaled to the field, so a BCD
      // default has no more precision than the currency type.
      CurrencyToBCD(def.PhysicalScale, bcd, TextToCurrency(text));
      std::memcpy(value, &bcd, sizeof bcd);
      return true;
    }
    case ftTime:
      Store<std::int32_t>(value, SameText(text, "CURRENT_TIME") ? TimeOfDayNow() : TextToTime(text));
      return true;
    case ftTimeStamp: {
      double stamp = 0;
      // A time stamp takes all three keywords. CURRENT_DATE gives today's midnight, while
      // CURRENT_TIME puts the time of day on day 0: 01:00 becomes 693594 * 86400000 + 3600000.
      if (SameText(text, "CURRENT_TIMESTAMP"))
        stamp = DateTimeToTimeStamp(LocalDateTimeNow());
      else if (SameText(text, "CURRENT_DATE"))
        stamp = TodayDayNumber() * kMsPerDay;
      else if (SameText(text, "CURRENT_TIME"))
        stamp = kDateTimeEpochDay * kMsPerDay + TimeOfDayNow();
      else
        stamp = TextToDateTime(text);
      Store<double>(value, stamp);
      return true;
    }
    default:
      return false;
  }
}

template <class T>
int Compare3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// ---- Definitions -----------------------------------------------------------------

void TDataCursor::RaiseFieldNumber(std::uint16_t number) const {
  Raise(KORVAX_OUTOFRANGE, std::to_string(number));
}

// Numbers here are the table's own, counted from 1, not positions in the cursor's fieldDefs_. The
// reference points into the data file's definitions, so a caller that needs it for longer should
// copy it.
const TFieldDefinition& TDataCursor::StoredFieldDefAt(std::uint16_t number) const {
  RequireOpen();
  const TDataFile& data = table_->DataFile();
  if (number == 0 || number > data.GetFieldCount()) Raise(KORVAX_OUTOFRANGE, std::to_string(number));
  return data.FieldDefs()[number - 1];
}

void TDataCursor::GetFieldDef(std::uint16_t number, TFieldDefinition& out) const {
  out = FieldDefAt(number);
}

void TDataCursor::GetFieldDefEx(std::uint16_t number, TFieldDefinition& out) const {
  out = StoredFieldDefAt(number);
}

// Searches the cursor's fields by name, ignoring case, then replaces the result with the
// definition of the table field it comes from. An unknown name raises an error; false means the
// field was found but has no source field.
bool TDataCursor::FindFieldDef(std::string_view name, TFieldDefinition& out) const {
  for (const TFieldDefinition& d : fieldDefs_) {
    if (!SameText(d.FieldName.View(), name)) continue;
    // Assigned before the test of SourceFieldNo so that a false result still hands back the
    // cursor's own definition.
    out = d;
    if (d.SourceFieldNo == 0) return false;
    GetFieldDefEx(d.SourceFieldNo, out);
    return true;
  }
  Raise(KORVAX_OUTOFRANGE, name);
}

// ---- Reading and writing fields ------------------------------------------------------

void TDataCursor::InitRecord(std::uint8_t* buffer) const { std::memset(buffer, 0, recordBufferSize_); }

// The body of GetFieldValue, inlined into GetField as well (used in this
// file only).
inline bool TDataCursor::SlotOf(const TFieldDefinition& def, TFieldSlot& slot) const noexcept {
  // A field is a flag byte at Offset followed by its value; an autoincrement field has no flag and
  // its value starts at Offset. With Offset 10 and four bytes, the first form takes bytes 10 to
  // 14, the second 10 to 13.
  const bool autoInc = IsAutoIncField(def);
  // A blob field keeps four bytes in the record, whatever its PhysicalSize.
  const int width = def.DataType == ftBlob ? 4 : def.PhysicalSize;
  const int at = autoInc ? def.Offset : def.Offset + 1;
  // Checked in int, before the casts to 16 bits below could wrap a position that is too large.
  if ((!autoInc && def.Offset >= recordBufferSize_) || at + width > recordBufferSize_) return false;
  slot.Flag = def.Offset;
  slot.Value = static_cast<std::uint16_t>(at);
  slot.Width = static_cast<std::uint16_t>(width);
  slot.HasFlag = !autoInc;
  return true;
}

inline void TDataCursor::ReadFieldValue(const TFieldDefinition& def, const std::uint8_t* buffer,
                                        void* destination, bool& blank) const {
  TFieldSlot slot;
  if (!SlotOf(def, slot)) Raise(KORVAX_OUTOFRANGE, def.FieldName.View());
  blank = ReadFieldSlot(slot, buffer, destination);
}

bool TDataCursor::FindFieldSlot(std::uint16_t number, TFieldSlot& slot) const noexcept {
  // The number is tested before it is used as an index. Unlike ReadFieldValue, this reports a bad
  // number or a field outside the buffer as false instead of raising.
  return number != 0 && number <= fieldDefs_.size() && SlotOf(fieldDefs_[number - 1u], slot);
}

void TDataCursor::GetFieldValue(const TFieldDefinition& def, const std::uint8_t* buffer,
                                void* destination, bool& blank) const {
  ReadFieldValue(def, buffer, destination, blank);
}

void TDataCursor::PutFieldValue(const TFieldDefinition& def, std::uint8_t* buffer, const void* source,
                                bool force, bool blobEmpty) {
  // An unforced write to a computed field is dropped without an error and leaves the buffer as it
  // was.
  if (def.Computed && !force) return;
  const bool autoInc = IsAutoIncField(def);
  const int width = def.DataType == ftBlob ? 4 : def.PhysicalSize;
  const int at = autoInc ? def.Offset : def.Offset + 1;
  // The same layout and bounds as in SlotOf. A string of size 0 is refused as well, because limit
  // - 1 below would wrap around to a huge length.
  if ((!autoInc && def.Offset >= recordBufferSize_) || at + width > recordBufferSize_ ||
      (def.DataType == ftString && def.PhysicalSize == 0))
    Raise(KORVAX_OUTOFRANGE, def.FieldName.View());
  std::uint8_t* value = buffer + at;
  // A null source makes the field blank: flag and value bytes are zeroed. An autoincrement field
  // has no flag to clear, so its value stays.
  if (!source) {
    if (autoInc) return;
    buffer[def.Offset] = 0;
    std::memset(value, 0, static_cast<std::size_t>(width));
    return;
  }
  if (autoInc) {
    std::memcpy(value, source, def.PhysicalSize);
    return;
  }
  switch (def.DataType) {
    case ftString: {
      const char* text = static_cast<const char*>(source);
      const std::size_t limit = def.PhysicalSize;
      // The source is read up to its terminator or PhysicalSize bytes, whichever comes first, so
      // it need not be terminated. Trailing spaces go next: "Paris   " in a field of size 11
      // shrinks from 8 to 5. The size includes the terminator, hence the limit of one less.
      std::size_t n = 0;
      while (n < limit && text[n] != 0) ++n;
      while (n > 0 && text[n - 1] == ' ') --n;
      n = FitTextLength(text, n, limit - 1);
      // Zero-filled and a byte larger than the value buffer, so the text is terminated when the
      // case routines change it in place. The caller's source stays untouched.
      char work[kValueBufferSize + 1] = {};
      std::memcpy(work, text, n);
      if (def.CharCase == fccLower)
        LowerCaseText(localeId_, sortOrderId_, work);
      else if (def.CharCase == fccUpper)
        UpperCaseText(localeId_, sortOrderId_, work);
      std::memcpy(value, work, n);
      value[n] = 0;
      // A text that is empty after trimming is stored as blank, so an empty string and a null
      // cannot be told apart afterwards.
      buffer[def.Offset] = n > 0 ? 1 : 0;
      return;
    }
    case ftBlob: {
      const std::int32_t v = Load<std::int32_t>(static_cast<const std::uint8_t*>(source));
      Store(value, v);
      // Zero marks the blob blank and a positive value marks it present. For a negative value the
      // number alone does not decide, so the caller states through blobEmpty whether the field
      // counts as blank.
      buffer[def.Offset] = v < 0 ? (blobEmpty ? 0 : 1) : (v != 0 ? 1 : 0);
      return;
    }
    case ftBoolean: {
      const std::int16_t v = Load<std::int16_t>(static_cast<const std::uint8_t*>(source));
      // Any nonzero value is stored as 1, so equal booleans have equal bytes.
      Store<std::int16_t>(value, v != 0 ? 1 : 0);
      buffer[def.Offset] = 1;
      return;
    }
    default:
      std::memcpy(value, source, def.PhysicalSize);
      buffer[def.Offset] = 1;
      return;
  }
}

void TDataCursor::GetField(std::uint16_t number, const std::uint8_t* buffer, void* destination,
                           bool& blank) const {
  // Takes the cursor's field numbers, whereas GetFieldEx takes the table's; the two can differ for
  // the same field.
  ReadFieldValue(FieldDefAt(number), buffer, destination, blank);
}

void TDataCursor::GetFieldEx(std::uint16_t number, const std::uint8_t* buffer, void* destination,
                             bool& blank) const {
  GetFieldValue(StoredFieldDefAt(number), buffer, destination, blank);
}

void TDataCursor::PutField(std::uint16_t number, std::uint8_t* buffer, const void* source, bool force,
                           bool blobEmpty) {
  const TFieldDefinition& def = FieldDefAt(number);
  PutFieldValue(def, buffer, source, force, blobEmpty);
  // Computed fields follow the stored fields they are made of.
  if (!def.Computed) EvaluateComputedFields(buffer);
}

void TDataCursor::PutFieldEx(std::uint16_t number, std::uint8_t* buffer, const void* source,
                             bool blobEmpty) {
  const TFieldDefinition def = StoredFieldDefAt(number);
  // The write is not forced, and the computed fields are then evaluated again so that they match
  // the changed record.
  PutFieldValue(def, buffer, source, false, blobEmpty);
  EvaluateComputedFields(buffer);
}

// ---- Defaults and validity checks ------------------------------------------------------

void TDataCursor::ApplyFieldDefaults(std::uint8_t* buffer) {
  // Comes before the test for defaults, so a new record starts with zeroed flags, that is blank,
  // even in a table without defaults.
  InitRecord(buffer);
  if (!hasDefaults_) return;
  RequireOpen();
  const TDataFile& data = table_->DataFile();
  for (int i = 0; i < data.GetFieldCount(); ++i) {
    const TFieldDefinition def = data.FieldDefs()[i];
    if (!IsStoredField(def) || def.DefaultValue.Empty()) continue;
    std::uint8_t value[kValueBufferSize];
    // The text is read anew for each record, so CURRENT_DATE and the like give the moment of the
    // append.
    ReadValueText(def, def.DefaultValue.View(), value);
    // Storing through PutFieldEx gives a default the same trimming and letter case as an entered
    // value, and lets computed fields take it up.
    PutFieldEx(def.FieldNo, buffer, value, false);
  }
}

// Sets c to the order of the value against the limit, negative when the value is lower. The bytes
// in value must be of the field's type, without the flag.
bool TDataCursor::CheckFieldLimit(std::string_view limit, bool minimum, const std::uint8_t* value,
                                  const TFieldDefinition& def) const {
  std::uint8_t bound[kValueBufferSize];
  int c = 0;
  switch (def.DataType) {
    case ftString: {
      // strnlen stops at the field's size should the text have no terminator.
      std::string text(reinterpret_cast<const char*>(value),
                       strnlen(reinterpret_cast<const char*>(value), def.PhysicalSize));
      const std::string limitText(limit);
      c = CompareStringLocale(localeId_, sortOrderId_, text.c_str(), limitText.c_str(), 0, false);
      break;
    }
    case ftDate:
    case ftTime:
      // The limit is read at each check, so a keyword such as CURRENT_DATE is a limit that moves
      // with the clock.
      ReadValueText(def, limit, bound);
      c = Compare3(Load<std::int32_t>(value), Load<std::int32_t>(bound));
      break;
    case ftTimeStamp:
    case ftFloat:
      ReadValueText(def, limit, bound);
      c = Compare3(Load<double>(value), Load<double>(bound));
      break;
    case ftBCD: {
      TBcd a;
      std::memcpy(&a, value, sizeof a);
      c = Compare3(BCDToCurrency(a), TextToCurrency(limit));
      break;
    }
    case ftSmallInt:
      // Compared in 64 bits so that a limit outside the field's type keeps its meaning: 40000 cut
      // to 16 bits would become -25536 and refuse valid values.
      c = Compare3<std::int64_t>(Load<std::int16_t>(value), ReadInteger(limit));
      break;
    case ftInteger:
      c = Compare3<std::int64_t>(Load<std::int32_t>(value), ReadInteger(limit));
      break;
    case ftWord:
      c = Compare3<std::int64_t>(Load<std::uint16_t>(value), ReadInteger(limit));
      break;
    case ftLargeInt:
      c = Compare3<std::int64_t>(Load<std::int64_t>(value), ReadInteger(limit));
      break;
    default:
      // Types without an ordering here pass any limit.
      return true;
  }
  // Both limits are inclusive: with a minimum of 10, a value of 10 gives c = 0 and passes.
  return minimum ? c >= 0 : c <= 0;
}

void TDataCursor::CheckRecordValidity(const std::uint8_t* buffer) const {
  if (!hasValidityChecks_) return;
  RequireOpen();
  const TDataFile& data = table_->DataFile();
  for (int i = 0; i < data.GetFieldCount(); ++i) {
    const TFieldDefinition def = data.FieldDefs()[i];
    // Autoincrement fields are checked too, although ApplyFieldDefaults passes over fields that
    // are not stored ones.
    if (!IsStoredField(def) && !IsAutoIncField(def)) continue;
    if (!def.Required && def.MinValue.Empty() && def.MaxValue.Empty()) continue;
    std::uint8_t value[kValueBufferSize] = {};
    bool blank = false;
    GetFieldEx(def.FieldNo, buffer, value, blank);
    // Tested before the limits, so a blank required field is reported as missing rather than as
    // out of range. The first failure raises, so one error is reported per call, in field order.
    if (def.Required && blank) Raise(KORVAX_REQDERR, def.FieldName.View());
    if (!def.MinValue.Empty() && !CheckFieldLimit(def.MinValue.View(), true, value, def))
      Raise(KORVAX_MINVALERR, def.FieldName.View());
    if (!def.MaxValue.Empty() && !CheckFieldLimit(def.MaxValue.View(), false, value, def))
      Raise(KORVAX_MAXVALERR, def.FieldName.View());
  }
}

}  // namespace korvax
