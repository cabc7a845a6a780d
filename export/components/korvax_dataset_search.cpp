// TKORVAXDataSet: filters, key buffers and ranges, index switching, locate
// and lookup.
#include <algorithm>
#include <cstring>
#include <limits>

#include "classlib/db_errors.h"
#include "classlib/field_values.h"
#include "components/classlib_field_types.h"
#include "components/korvax_common.h"
#include "components/korvax_cursor_calls.h"
#include "components/korvax_dataset.h"
#include "components/korvax_field_map.h"
#include "engine/library/locale_routines.h"
#include "engine/table/cursor/data_cursor.h"

namespace korvax::components {

using namespace classlib;

namespace {

// Kind and Code are separate fields of a condition node, so the two values of 3 do not clash: one
// marks a comparison node, the other the equals operator inside it.
constexpr std::uint8_t kCondKindAnd = 2;
constexpr std::uint8_t kCondKindCompare = 3;
constexpr std::uint8_t kCondKindColumn = 4;
constexpr std::uint8_t kCondKindConstant = 5;
constexpr std::uint8_t kCondCodeEqual = 3;
constexpr std::uint8_t kCondCodeAnd = 10;
constexpr std::uint8_t kBooleanType = 4;

// ReserveValue comes first because the copy goes through the pointer Value() returns. A size of 0
// sets the size and copies nothing.
void SetValueBytes(TExpToken& node, const void* bytes, std::int32_t size) {
  node.ReserveValue(size);
  node.SetDataSize(size);
  if (size > 0) std::memcpy(node.Value(), bytes, static_cast<std::size_t>(size));
}

}  // namespace

// ---- Key buffers ------------------------------------------------------------------------------

std::uint8_t* TKORVAXDataSet::KeyBuffer(int index) const {
  return const_cast<std::uint8_t*>(keyBuffers_[static_cast<std::size_t>(index)].data());
}

// Byte 0 of a key buffer's header is its "modified" flag. An unallocated buffer counts as not
// modified, so this can be asked before AllocKeyBuffers and after FreeKeyBuffers.
bool TKORVAXDataSet::KeyModified(int index) const {
  const auto& b = keyBuffers_[static_cast<std::size_t>(index)];
  return !b.empty() && b[0] == 1;
}

// The count of key fields sits in header bytes 4 to 7 and is copied out, which avoids an unaligned
// read. Unlike KeyModified, this needs an allocated buffer.
std::int32_t TKORVAXDataSet::KeyFieldCount(int index) const {
  std::int32_t n = 0;
  std::memcpy(&n, keyBuffers_[static_cast<std::size_t>(index)].data() + 4, 4);
  return n;
}

// Zeroing the whole buffer resets flag and field count together; the cursor then initialises the
// record part behind the header. With no cursor the record simply stays zeroed.
void TKORVAXDataSet::ClearKeyBuffer(int index) {
  auto& b = keyBuffers_[static_cast<std::size_t>(index)];
  std::fill(b.begin(), b.end(), 0);
  if (cursor_ != nullptr && !b.empty()) cursor_->InitRecord(b.data() + kKeyHeaderSize);
}

// recordSize_ must already be current, which is why SwitchToIndex calls ComputeLayout first. If
// one buffer fails, all are freed, so a partly allocated set is never left behind.
void TKORVAXDataSet::AllocKeyBuffers() {
  try {
    for (int i = 0; i < kKeyBufferCount; ++i) {
      keyBuffers_[static_cast<std::size_t>(i)].assign(kKeyHeaderSize + recordSize_, 0);
      ClearKeyBuffer(i);
    }
  } catch (...) {
    FreeKeyBuffers();
    throw;
  }
}

void TKORVAXDataSet::FreeKeyBuffers() noexcept {
  for (auto& b : keyBuffers_) {
    // clear() alone would keep the capacity; shrink_to_fit() asks for the memory back.
    b.clear();
    b.shrink_to_fit();
  }
}

// Sends the edited range to the cursor and returns true, or returns false when it equals the one
// in force. The comparison includes the headers, so the same record with another field count is a
// new range.
bool TKORVAXDataSet::ApplyKeyRange() {
  const std::size_t n = kKeyHeaderSize + recordSize_;
  if (std::memcmp(KeyBuffer(kiRangeStart), KeyBuffer(kiCurRangeStart), n) == 0 &&
      std::memcmp(KeyBuffer(kiRangeEnd), KeyBuffer(kiCurRangeEnd), n) == 0)
    return false;
  // The range bounds go to the cursor as records; it builds their keys.
  const std::uint8_t* startKey = KeyModified(kiRangeStart) ? KeyRecord(kiRangeStart) : nullptr;
  const std::uint8_t* endKey = KeyModified(kiRangeEnd) ? KeyRecord(kiRangeEnd) : nullptr;
  cursor_calls::SetRange(*cursor_, startKey, KeyFieldCount(kiRangeStart), endKey, KeyFieldCount(kiRangeEnd));
  // The current copies are updated only after SetRange has returned. If it throws, they still
  // describe the old range and the next call tries again.
  std::memcpy(KeyBuffer(kiCurRangeStart), KeyBuffer(kiRangeStart), n);
  std::memcpy(KeyBuffer(kiCurRangeEnd), KeyBuffer(kiRangeEnd), n);
  DestroyLookupCursor();
  return true;
}

// Looks at the applied copies, not at the edited bounds. kiRangeStart and kiRangeEnd keep their
// contents, so a later ApplyKeyRange can set the same range again.
bool TKORVAXDataSet::ClearKeyRange() {
  if (!KeyModified(kiCurRangeStart) && !KeyModified(kiCurRangeEnd)) return false;
  cursor_calls::ResetRange(*cursor_);
  ClearKeyBuffer(kiCurRangeStart);
  ClearKeyBuffer(kiCurRangeEnd);
  DestroyLookupCursor();
  return true;
}

// Makes a range of the detail records that match the master: master field i is assigned to index
// field i, and both bounds get the same key. It only fills the buffers; ApplyKeyRange has to
// follow. More master fields than index fields raises SIndexFieldOutOfRange.
void TKORVAXDataSet::LoadKeysFromMasterFields(const std::vector<TField*>& masterFields) {
  const TDataSetState old = SetTempState(dsSetKey);
  try {
    currentKey_ = kiRangeStart;
    ClearKeyBuffer(kiRangeStart);
    // The flag is set by hand so that ApplyKeyRange passes this bound as a record even when the
    // master values are blank.
    KeyBuffer(kiRangeStart)[0] = 1;
    for (std::size_t i = 0; i < masterFields.size(); ++i) IndexField(static_cast<int>(i))->Assign(*masterFields[i]);
    const auto count = static_cast<std::int32_t>(masterFields.size());
    std::memcpy(KeyBuffer(kiRangeStart) + 4, &count, 4);
  } catch (...) {
    RestoreState(old);
    throw;
  }
  RestoreState(old);
  // The copy includes the header, so the end bound is also flagged as modified and has the same
  // field count.
  std::memcpy(KeyBuffer(kiRangeEnd), KeyBuffer(kiRangeStart), kKeyHeaderSize + recordSize_);
}

// Maps a zero-based position in the active index to its field. If the dataset has no field object
// for that number, the name for the error message is taken from the field definitions.
TField* TKORVAXDataSet::IndexField(int index) {
  if (index < 0 || index >= indexFieldCount_) DatabaseError(SIndexFieldOutOfRange);
  const std::uint16_t number = indexFieldNumbers_[static_cast<std::size_t>(index)];
  TField* f = Fields().FieldByNumber(number);
  if (f == nullptr) {
    std::string name;
    for (int i = 0; i < FieldDefs().Count(); ++i)
      if (FieldDefs()[i].FieldNo == number) name = FieldDefs()[i].Name;
    DatabaseErrorFmt(SCannotAccessIndexField, name);
  }
  return f;
}

// Ends a key edit. A posted key counts as set only if something was modified; a cancelled one is
// put back from kiSave, which must hold the buffer as it was before the edit, header included.
void TKORVAXDataSet::FinishKeyEdit(bool posted) {
  DataEvent(deCheckBrowseMode);
  if (posted)
    KeyBuffer(currentKey_)[0] = Modified() ? 1 : 0;
  else
    std::memcpy(KeyBuffer(currentKey_), KeyBuffer(kiSave), kKeyHeaderSize + recordSize_);
  SetState(dsBrowse);
  DataEvent(deDataSetChange);
}

// The range is cleared and the cursor position updated while the old index is still active.
// AllocKeyBuffers later zeroes all key buffers, so range and search keys entered under the old
// index do not survive the switch.
void TKORVAXDataSet::SwitchToIndex(const std::string& indexName) {
  ClearKeyRange();
  UpdateCursorPos();
  cursor_->SetIndexName(indexName.substr(0, 255));
  keySize_ = 0;
  indexCaseInsensitive_ = false;
  indexFieldCount_ = 0;
  // The record buffers are released before the layout is computed again, since their size depends
  // on it, and are rebuilt once bufferSize_ is known.
  SetBufListSize(0);
  try {
    ComputeLayout();
    AllocKeyBuffers();
    oldValueBuffer_.assign(bufferSize_, 0);
    SetBufListSize(BufferCount() + 1);
  } catch (...) {
    // The layout is half changed at this point, so the dataset is closed rather than left open
    // with buffers that do not fit.
    SetState(dsInactive);
    CloseCursor();
    throw;
  }
  ReadIndexLayout();
}

// ---- Filters ----------------------------------------------------------------------------------

void TKORVAXDataSet::MakeTextFilter() {
  // The filter is only created and kept here; it has no effect until ActivateFilters switches it
  // on.
  textFilter_ = cursor_calls::AddTextFilter(*cursor_, Filter(), (FilterOptions() & foCaseInsensitive) != 0,
                                            (FilterOptions() & foNoPartialCompare) != 0);
}

void TKORVAXDataSet::MakeRecordFilter() {
  // The this pointer comes back as userData in RecordFilterCallback.
  recordFilter_ = cursor_calls::AddRecordFilter(*cursor_, &TKORVAXDataSet::RecordFilterCallback, this);
}

// Runs OnFilterRecord for one record of the cursor. During the call the dataset is in dsFilter
// with filterRecord_ on that record; both are restored afterwards, so a callback inside another
// filter or locate step leaves the outer one intact. Without a handler the record passes.
bool TKORVAXDataSet::RecordFilterCallback(void* userData, TDataCursor&, const std::uint8_t* record, std::int32_t) {
  auto* self = static_cast<TKORVAXDataSet*>(userData);
  const TDataSetState old = self->SetTempState(dsFilter);
  std::uint8_t* oldRecord = self->filterRecord_;
  self->filterRecord_ = const_cast<std::uint8_t*>(record);
  bool accept = true;
  try {
    if (self->OnFilterRecord()) self->OnFilterRecord()(*self, accept);
  } catch (...) {
    // A handler that fails decides nothing: the record stays hidden.
    accept = false;
    // The exception is reported here and goes no further, so it does not unwind through the cursor
    // that made the call.
    self->InternalHandleException();
  }
  self->filterRecord_ = oldRecord;
  self->RestoreState(old);
  return accept;
}

void TKORVAXDataSet::ActivateFilters() {
  if (textFilter_ != nullptr) cursor_calls::ActivateFilter(*cursor_, textFilter_);
  if (recordFilter_ != nullptr) cursor_calls::ActivateFilter(*cursor_, recordFilter_);
}

void TKORVAXDataSet::DeactivateFilters() {
  if (recordFilter_ != nullptr) cursor_calls::DeactivateFilter(*cursor_, recordFilter_);
  if (textFilter_ != nullptr) cursor_calls::DeactivateFilter(*cursor_, textFilter_);
}

// Swaps the filter held in slot, which is textFilter_ or recordFilter_. Callers create the new
// filter first: if that throws, the old one is still in place. Null just removes the old filter.
void TKORVAXDataSet::ReplaceFilter(void*& slot, void* filter) {
  if (Filtered()) {
    CursorPosChanged();
    DestroyLookupCursor();
  }
  cursor_calls::DropFilter(*cursor_, slot);
  slot = filter;
  if (Filtered() && slot != nullptr) cursor_calls::ActivateFilter(*cursor_, slot);
}

// On a closed dataset only the text is stored. On an open one the inherited setter runs last,
// because Filter() must still return the old text for the comparison, and must keep it if the new
// text is rejected.
void TKORVAXDataSet::SetFilterText(const std::string& text) {
  if (Active()) {
    CheckBrowseMode();
    if (text != Filter()) {
      void* f = text.empty() ? nullptr
                             : cursor_calls::AddTextFilter(*cursor_, text, (FilterOptions() & foCaseInsensitive) != 0,
                                                           (FilterOptions() & foNoPartialCompare) != 0);
      ReplaceFilter(textFilter_, f);
    }
  }
  TDataSet::SetFilterText(text);
}

void TKORVAXDataSet::SetFilterOptions(std::uint8_t options) {
  if (Active()) {
    CheckBrowseMode();
    // Options affect only the text filter, so without a text there is nothing to rebuild. The new
    // filter takes its flags from the parameter, as FilterOptions() still holds the old ones.
    if (options != FilterOptions() && !Filter().empty()) {
      void* f = cursor_calls::AddTextFilter(*cursor_, Filter(), (options & foCaseInsensitive) != 0,
                                            (options & foNoPartialCompare) != 0);
      ReplaceFilter(textFilter_, f);
    }
  }
  TDataSet::SetFilterOptions(options);
}

// For an open dataset this moves to the first record even when the value does not change.
void TKORVAXDataSet::SetFiltered(bool value) {
  if (!Active()) {
    TDataSet::SetFiltered(value);
    return;
  }
  CheckBrowseMode();
  if (value != Filtered()) {
    DestroyLookupCursor();
    if (value)
      ActivateFilters();
    else
      DeactivateFilters();
    // Stored after the cursor filters have been switched, so Filtered() keeps its old value if
    // activation throws.
    TDataSet::SetFiltered(value);
  }
  First();
}

void TKORVAXDataSet::SetOnFilterRecord(FilterRecordEvent handler) {
  if (!Active()) {
    TDataSet::SetOnFilterRecord(std::move(handler));
    return;
  }
  CheckBrowseMode();
  // Tested before the move, after which the state of handler is unspecified.
  const bool has = static_cast<bool>(handler);
  TDataSet::SetOnFilterRecord(std::move(handler));
  void* f = has ? cursor_calls::AddRecordFilter(*cursor_, &TKORVAXDataSet::RecordFilterCallback, this) : nullptr;
  ReplaceFilter(recordFilter_, f);
  if (Filtered()) First();
}

// Moves to the next or prior record that passes the filters, starting from the first or last one
// if restart is set. DoAfterScroll is called only on success, DoBeforeScroll in either case.
bool TKORVAXDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  bool found = false;
  UpdateCursorPos();
  CursorPosChanged();
  // With Filtered off, the filters are switched on for this search alone, and every way out
  // switches them off again.
  const bool temporary = !Filtered();
  if (temporary) ActivateFilters();
  try {
    EngineErrorCode code;
    if (goForward) {
      if (restart) cursor_->First();
      // No record buffer is passed: the call only positions the cursor, and Resync then loads the
      // records around it.
      code = cursor_->GetNextRecord(nullptr);
    } else {
      if (restart) cursor_->Last();
      code = cursor_->GetPriorRecord(nullptr);
    }
    if (code == 0) {
      Resync(rmExact | rmCenter);
      found = true;
    }
  } catch (...) {
    if (temporary) DeactivateFilters();
    throw;
  }
  if (temporary) DeactivateFilters();
  if (found) DoAfterScroll();
  return found;
}

// ---- Locate and lookup ----------------------------------------------------------------------


ExpTree BuildLocateCondition(TDataCursor& cursor, const std::vector<TField*>& fields,
                             const std::vector<Variant>& values, std::uint8_t options);

namespace {

// Key fields the engine's expressions cannot compare (32-bit unsigned
// values are no numbers to them, variable bytes no bytes) are matched on
// their stored bytes.
struct TRawKeyMatch {
  // For a null key, bytes stays empty and the field must be blank. Otherwise the field's value
  // must begin with these bytes.
  struct Key {
    std::uint16_t fieldNo;
    bool null;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Key> keys;

  // A record passes only if every key matches. The TRawKeyMatch behind userData must outlive the
  // filter; FilterSearch keeps it on its stack and drops the filter before returning.
  static bool Accept(void* userData, TDataCursor& cursor, const std::uint8_t* record, std::int32_t) {
    const auto* self = static_cast<const TRawKeyMatch*>(userData);
    std::uint8_t value[256] = {};
    for (const Key& k : self->keys) {
      bool blank = true;
      cursor.GetField(k.fieldNo, record, value, blank);
      // Null matches only blank. When both are blank there are no bytes to compare and the next
      // key is checked.
      if (blank != k.null) return false;
      if (!blank && std::memcmp(value, k.bytes.data(), k.bytes.size()) != 0) return false;
    }
    return true;
  }
};

// The field's definition when the engine cannot compare it in an
// expression; DataType 0 otherwise.
TFieldDefinition RawKeyField(TDataCursor& cursor, const TField& field) {
  TFieldDefinition def = ZeroFieldDefinition();
  cursor.FindFieldDef(field.FieldName().substr(0, 255), def);
  if (def.DataType != korvax::ftUInt32 && def.DataType != korvax::ftVarBytes) def.DataType = 0;
  return def;
}

// Whether a key search of the index finds exactly the records the locate
// condition passes.  A table with a language orders its keys in the
// collation (a prefix of keys holds texts that begin otherwise) and folds
// case as the collation does not; under language 0 the case-insensitive
// keys fold bytes inside double-byte characters (糼 F4 AF C9 BE BC 6B has
// the key of 糑, ... BC 4B), and a prefix that ends in a lead byte of its
// own begins the keys of other characters.  Elsewhere the condition goes
// through a filter, which compares each record the index finds again.
bool KeySearchDecides(const TDataCursor& cursor, const std::vector<TField*>& fields,
                      const std::vector<Variant>& values, std::uint8_t options) {
  const bool noCase = (options & loCaseInsensitive) != 0;
  for (std::size_t i = 0; i < fields.size() && i < values.size(); ++i) {
    if (fields[i]->DataType() != ftString && fields[i]->DataType() != ftFixedChar) continue;
    // The partial option concerns the last field only: in a search on two text fields, the first
    // must match in full.
    const bool partial = (options & loPartialKey) != 0 && i + 1 == fields.size();
    if (cursor.LocaleId() != 0) {
      if (noCase || partial) return false;
      continue;
    }
    // A null has no text bytes, so neither of the two checks below can apply to it.
    if (values[i].IsClear()) continue;
    const std::string text = values[i].ToString();
    if (noCase && std::any_of(text.begin(), text.end(), [](char b) { return static_cast<std::uint8_t>(b) >= 0x80; }))
      return false;
    if (partial && EndsInLoneLeadByte(cursor.LocaleId(), text.c_str(), text.size())) return false;
  }
  return true;
}

}  // namespace

// Finds the first record in the cursor's order that matches all values, using temporary filters,
// and reads it into record. The fields are split in two: those the expressions can compare form
// one condition, the rest go to TRawKeyMatch, and a record must pass both.
bool TKORVAXDataSet::FilterSearch(TDataCursor& on, const std::vector<TField*>& fields,
                                  const std::vector<Variant>& values, std::uint8_t options, std::uint8_t* record) {
  std::vector<TField*> condFields;
  std::vector<Variant> condValues;
  TRawKeyMatch raw;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TFieldDefinition def = RawKeyField(on, *fields[i]);
    if (def.DataType == 0) {
      condFields.push_back(fields[i]);
      condValues.push_back(values[i]);
      continue;
    }
    TRawKeyMatch::Key k{def.FieldNo, values[i].IsClear(), {}};
    if (!k.null && def.DataType == korvax::ftUInt32) {
      const std::int64_t v = VariantToInt(values[i]);
      // Values outside 32 unsigned bits raise an error instead of wrapping: 4294967296 would
      // otherwise be cut to 0 and match the wrong records.
      if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
        DatabaseErrorFmt(SInvalidFieldValue, values[i].ToString());
      const auto u = static_cast<std::uint32_t>(v);
      k.bytes.assign(reinterpret_cast<const std::uint8_t*>(&u), reinterpret_cast<const std::uint8_t*>(&u) + 4);
    } else if (!k.null) {
      const std::string text = values[i].ToString();
      k.bytes.assign(text.begin(), text.end());
      // The value is cut or padded with zeros to the field's size: "AB" for a size of 5 becomes 41
      // 42 00 00 00. The limit of 255 keeps the comparison inside the 256-byte buffer of Accept.
      k.bytes.resize(std::min<std::size_t>(def.PhysicalSize, 255), 0);
    }
    raw.keys.push_back(std::move(k));
  }
  ExpTree condition;
  if (!condFields.empty()) condition = BuildLocateCondition(on, condFields, condValues, options);
  // The locate filters go on every way out, also after a failure.
  std::vector<void*> made;
  bool found = false;
  try {
    // Each filter is noted in made as soon as it exists, so if adding the second one fails, the
    // first is still dropped.
    if (condition) made.push_back(cursor_calls::AddConditionFilter(on, std::move(condition)));
    if (!raw.keys.empty()) made.push_back(cursor_calls::AddRecordFilter(on, &TRawKeyMatch::Accept, &raw));
    for (void* f : made) cursor_calls::ActivateFilter(on, f);
    on.First();
    found = on.GetNextRecord(record) == 0;
  } catch (...) {
    for (void* f : made) cursor_calls::DropFilter(on, f);
    throw;
  }
  for (void* f : made) cursor_calls::DropFilter(on, f);
  return found;
}

// Looks for a record by the cheapest suitable route: a key search on the own cursor, a key search
// on a lookup cursor, or a filter scan. The record found is left in TempBuffer(), where
// LookupValues reads it. With syncCursor, the own cursor is also moved to it if another cursor did
// the search.
bool TKORVAXDataSet::LocateRecord(const std::string& keyFields, const std::vector<Variant>& values,
                                  bool syncCursor, std::uint8_t options) {
  CheckBrowseMode();
  CursorPosChanged();
  std::uint8_t* work = TempBuffer();
  const std::vector<TField*> fields = GetFieldList(keyFields);
  if (fields.empty()) return false;
  if (values.size() != fields.size()) DatabaseError(SFieldIndexError);
  // The own cursor serves when its index covers the fields in order.
  bool ownServes = static_cast<std::int32_t>(fields.size()) <= indexFieldCount_;
  bool hasText = false;
  for (std::size_t i = 0; ownServes && i < fields.size(); ++i) {
    if (fields[i]->FieldNo() != indexFieldNumbers_[i]) ownServes = false;
    if (fields[i]->DataType() == ftString || fields[i]->DataType() == ftFixedChar) hasText = true;
  }
  // Case matters only if a text field takes part; a search on numbers can use the index either
  // way.
  if (ownServes && hasText && ((options & loCaseInsensitive) != 0) != indexCaseInsensitive_) ownServes = false;
  TDataCursor* search = ownServes ? cursor_ : GetLookupCursor(keyFields, (options & loCaseInsensitive) != 0);
  // With no lookup cursor the scan runs on the own cursor, which then already stands on the
  // record, so nothing is left to synchronise.
  if (search == nullptr) return FilterSearch(*cursor_, fields, values, options, work);
  if (!KeySearchDecides(*search, fields, values, options)) {
    // The index's order still says which record is first.
    const bool found = FilterSearch(*search, fields, values, options, work);
    if (found && syncCursor && search != cursor_)
      cursor_->CheckResult(cursor_calls::SetToCursor(*cursor_, *search));
    return found;
  }

  const TDataSetState old = SetTempState(dsFilter);
  std::uint8_t* oldRecord = filterRecord_;
  // In dsFilter the fields work on filterRecord_, so the assignments below build the search key in
  // work.
  filterRecord_ = work;
  bool found = false;
  try {
    search->InitRecord(work);
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i]->SetAsVariant(values[i]);
    auto count = static_cast<std::int32_t>(fields.size());
    std::int32_t partial = 0;
    // The last text field leaves the full-field count and is matched by length instead: for two
    // fields whose last value is "Smi", count is 1 and partial is 3.
    if ((options & loPartialKey) != 0 && fields.back()->DataType() == ftString) {
      --count;
      partial = static_cast<std::int32_t>(fields.back()->AsString().size());
    }
    found = cursor_calls::FindKey(*search, work, work, partial, partial > 0, count);
  } catch (...) {
    filterRecord_ = oldRecord;
    RestoreState(old);
    throw;
  }
  filterRecord_ = oldRecord;
  RestoreState(old);
  if (found && syncCursor && search != cursor_)
    cursor_->CheckResult(cursor_calls::SetToCursor(*cursor_, *search));
  return found;
}

// Takes one value and therefore exactly one key field; naming more raises SFieldIndexError in
// LocateRecord.
bool TKORVAXDataSet::Locate(const std::string& keyFields, const Variant& keyValues, std::uint8_t options) {
  return LocateValues(keyFields, {keyValues}, options);
}

bool TKORVAXDataSet::LocateValues(const std::string& keyFields, const std::vector<Variant>& keyValues,
                                  std::uint8_t options) {
  DoBeforeScroll();
  const bool found = LocateRecord(keyFields, keyValues, true, options);
  if (found) {
    Resync(rmExact | rmCenter);
    DoAfterScroll();
  }
  return found;
}

// Null is returned both when no record is found and when the field found is null. With several
// result fields, only the first value is returned.
Variant TKORVAXDataSet::Lookup(const std::string& keyFields, const Variant& keyValues,
                               const std::string& resultFields) {
  const std::vector<Variant> r = LookupValues(keyFields, {keyValues}, resultFields);
  return r.empty() ? Variant::Null() : r.front();
}

// Reads fields of a matching record without synchronising the own cursor to it. The match is exact
// and case-sensitive, as no options are passed. An empty vector means that no record was found.
std::vector<Variant> TKORVAXDataSet::LookupValues(const std::string& keyFields,
                                                  const std::vector<Variant>& keyValues,
                                                  const std::string& resultFields) {
  if (!LocateRecord(keyFields, keyValues, false, 0)) return {};
  std::uint8_t* work = TempBuffer();
  // Calculated fields are computed into the work record first, so resultFields can name them too.
  // The calc buffer is then swapped so that the fields read from this record.
  GetCalcFields(work);
  const TDataSetState old = SetTempState(dsCalcFields);
  std::uint8_t* oldCalc = SwapCalcBuffer(work);
  std::vector<Variant> result;
  try {
    for (TField* f : GetFieldList(resultFields)) result.push_back(f->AsVariant());
  } catch (...) {
    SwapCalcBuffer(oldCalc);
    RestoreState(old);
    throw;
  }
  SwapCalcBuffer(oldCalc);
  RestoreState(old);
  return result;
}

// ---- Search condition --------------------------------------------------------------------------

ExpTree BuildLocateCondition(TDataCursor& cursor, const std::vector<TField*>& fields,
                             const std::vector<Variant>& values, std::uint8_t options) {
  // Builds one comparison per field and joins them with AND to the left: three fields give ((f1
  // AND f2) AND f3). Without fields the result is empty.
  ExpTree whole;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    TField* field = fields[i];
    // If there are fewer values than fields, the last value is repeated, so values must not be
    // empty when there are fields.
    const Variant& value = i < values.size() ? values[i] : values.back();
    // Raises "Field '%s' not found" for a name the cursor lacks.
    TFieldDefinition def = ZeroFieldDefinition();
    cursor.FindFieldDef(field->FieldName().substr(0, 255), def);
    // The field's own engine type: the reverse map would take a 32-bit
    // unsigned field for a signed one and compare with another value.
    TEngineType et = FieldToEngineType(field->DataType());
    if (def.DataType != 0) et = {def.DataType, def.SubType};
    ExpTree cmp = NewExpTree();
    cmp->Text = "=";
    cmp->Kind = kCondKindCompare;
    cmp->Code = kCondCodeEqual;
    cmp->DataType = kBooleanType;
    cmp->SetDataSize(2);
    cmp->PartialNoCase = (options & loCaseInsensitive) != 0 ? 1 : 0;

    ExpTree col = NewExpTree();
    col->Text = col->ColumnName = field->FieldName().substr(0, 255);
    col->Kind = kCondKindColumn;
    col->FieldNumber = def.FieldNo;
    col->DataType = et.Type;
    col->SubType = et.SubType;
    col->SetDataSize(field->DataSize());
    if (field->DataType() == ftBCD) col->Scale = static_cast<std::uint8_t>(field->Size());

    ExpTree k = NewExpTree();
    k->Kind = kCondKindConstant;
    k->DataType = et.Type;
    k->SubType = et.SubType;
    // A null constant has its flag and size set but no value bytes.
    if (value.IsClear()) {
      k->Text = "NULL";
      k->IsNull = 1;
      k->SetDataSize(field->DataSize());
    } else {
      std::string text = value.ToString();
      k->Text = text;
      switch (et.Type) {
        case 1: case 3: case 9: {
          if ((options & loPartialKey) != 0) {
            // A trailing '*' is not part of the text to match: "Smi*" compares the first 3
            // characters.
            if (!text.empty() && text.back() == '*') text.pop_back();
            cmp->PartialLength = static_cast<std::int32_t>(text.size());
          }
          // An empty text is searched for as null.
          if (text.empty()) k->IsNull = 1;
          const bool zeroEnded = field->DataType() == ftString || field->DataType() == ftMemo ||
                                 field->DataType() == ftFixedChar;
          std::vector<std::uint8_t> bytes(text.begin(), text.end());
          if (et.Type == 9) bytes.resize(static_cast<std::size_t>(std::max<std::int32_t>(field->DataSize(), 0)), 0);
          // The terminating zero counts in the size: "Smith" is stored as 6 bytes.
          if (zeroEnded) bytes.push_back(0);
          SetValueBytes(*k, bytes.data(), static_cast<std::int32_t>(bytes.size()));
          break;
        }
        case 15: {
          std::vector<std::uint8_t> bytes(text.begin(), text.end());
          bytes.resize(static_cast<std::size_t>(std::max<std::int32_t>(field->DataSize(), 0)), 0);
          SetValueBytes(*k, bytes.data(), static_cast<std::int32_t>(bytes.size()));
          break;
        }
        case 18: case 19: {
          const std::int64_t v = VariantToInt(value);
          SetValueBytes(*k, &v, 8);
          break;
        }
        case 2: case 4: case 5: case 6: case 7: case 8: case 10: case 11: case 12: {
          // The class library's native forms are the engine's record forms.
          std::vector<std::uint8_t> bytes(static_cast<std::size_t>(field->DataSize()) + 1, 0);
          VariantToNative(value, field->DataType(), field->Size(), bytes.data());
          if (et.Type == 8) k->Scale = static_cast<std::uint8_t>(field->Size());
          SetValueBytes(*k, bytes.data(), field->DataSize());
          break;
        }
        default: break;
      }
    }
    // The parent links are set while the smart pointers still hold the nodes; release() then hands
    // both over to the comparison.
    col->Parent = cmp.get();
    k->Parent = cmp.get();
    cmp->Left = col.release();
    cmp->Right = k.release();
    if (!whole) {
      whole = std::move(cmp);
    } else {
      ExpTree both = NewExpTree();
      both->Text = "AND";
      both->Kind = kCondKindAnd;
      both->Code = kCondCodeAnd;
      both->DataType = kBooleanType;
      both->SetDataSize(2);
      // The tree so far becomes the left child of a new AND node, so its parent link has to be set
      // anew in each round.
      whole->Parent = both.get();
      cmp->Parent = both.get();
      both->Left = whole.release();
      both->Right = cmp.release();
      whole = std::move(both);
    }
  }
  return whole;
}

}  // namespace korvax::components
