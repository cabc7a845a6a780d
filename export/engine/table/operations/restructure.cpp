/*
 * Changes a table's definition: fields, indexes, text index parameters and header values. A local
 * run opens the cursor, takes a snapshot of the present definitions, compares it with the request
 * and picks one of three ways: copying the records into a new table whose files replace the old
 * ones, rebuilding changed indexes in the index file, or storing definitions and header alone.
 * Problems met in records go to the cursor's problem call-back, whose answer can set a shared flag
 * that ends the record loops; the copy is then deleted or the saved index restored. A remote
 * cursor sends the whole request to the server instead.
 */
#include "engine/table/operations/restructure.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/library/ascii_text.h"
#include "engine/library/conversions.h"
#include "engine/library/key_encodings.h"
#include "engine/library/locale_routines.h"
#include "engine/library/file_handler.h"
#include "engine/library/path_routines.h"
#include "engine/library/text_routines.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/remote_protocol.h"
#include "engine/table/files/table_file_common.h"
#include "engine/table/operations/table_ops.h"
#include "engine/table/session/text_index_params.h"

namespace korvax {

// Serves one restructure: the call-back's answers, the abandoned flag and the last progress figure
// are not set back between runs, so a second run needs a new object. Cursor and request are held
// by reference and must outlive it.
class TRestructure {
 public:
  TRestructure(TDataCursor& cursor, TNewTableDefinition& request, bool noBackup)
      : c_(cursor), req_(request), noBackup_(noBackup) {}

  // Cursor state and the request's definition check.
  void Check();
  void Run();
  // The server restructures its table; its call-backs reach this cursor's
  // slots while the request runs.
  void RunRemote(bool serverFlag1, bool serverFlag2);

 private:
  // From the dearest to the cheapest: Copy writes each record anew, Rebuild leaves the records
  // alone and works on the index file, InPlace stores only definitions and header values.
  enum class Way { Copy, Rebuild, InPlace };

  TDefinitionContext Context() const {
    return {c_.tableName_, c_.GetDatabaseName(), c_.options_.OwnedByStatement};
  }
  // Must run before Decide and the three ways, which compare with what it gathers and rely on the
  // request values it fills in.
  void Snapshot();
  Way Decide();
  bool IndexChanged(int slot, const TIndexDescriptor& current, const TIndexDescriptor& requested);
  bool TextParamsChanged() const;
  void Copy();
  void Rebuild();
  void UpdateDefinitions();
  void SwapIn(const std::string& tempName);
  std::uint32_t SettledLastRecordId(std::uint32_t highest) const;
  std::uint32_t HighestRecordId();

  // A value of record (its place among the records read, from 1) that the
  // requested field cannot take.  With no call-back the restructure is
  // abandoned by raising 10000 with the field and, as extra text, the value
  // and the record; otherwise it is a conversion problem.
  void ConversionProblem(const TFieldDefinition& current, std::int64_t record, const std::uint8_t* value);
  // Reports a problem; false when the restructure is to be abandoned.  With
  // no call-back, a problem that would lose a record is raised (rethrown
  // when inside a handler).
  bool Problem(std::uint8_t kind, const std::string& text);
  bool HasProblemCallback() const { return c_.serverSlots_[kRestructureProblemSlot].callback != nullptr; }
  void Progress(std::int64_t n, std::int64_t total);
  // Reads slot n into buffer; false for a deleted slot.
  bool ReadSlot(std::int32_t n, std::uint8_t* buffer);

  TDataCursor& c_;
  TNewTableDefinition& req_;
  bool noBackup_;
  // The call-back's last answer, handed back to it as the proposal for the next problem.
  bool goOn_ = true;
  // Once the call-back sets this, later problems are no longer shown to it and goOn_ answers for
  // them.
  bool stopAsking_ = false;
  // Ends the record loops. Nothing clears it, and it leads to a normal return, not to an
  // exception.
  bool abandoned_ = false;
  std::uint16_t lastPercent_ = 0;

  // In stored order: the entry at i is the field that the cursor's calls number i + 1.
  std::vector<TFieldDefinition> fields_;
  // Slot 0 is the primary index, 1 to secondary_ are the secondary ones, and the text index has
  // kSysTextSlot. Snapshot fills just these slots.
  TIndexDescriptorSet indexes_ = ZeroIndexDescriptorSet();
  int secondary_ = 0;
  bool hasPrimary_ = false;
  // The table's own words; the list after it holds the requested ones, or the same words when the
  // request gave none.
  std::unique_ptr<TLanguageStringList> stopWords_;
  std::unique_ptr<TLanguageStringList> requestedStopWords_;
  TCharSet spaceChars_{};
  TCharSet includeChars_{};
};

namespace {

// By value: the packed header's members are not aligned.
std::uint32_t RecordIdOf(const std::uint8_t* record) {
  const std::uint32_t id = ReadRecordHeader(record).RecordId;
  return id;
}

// Null unless a hook is set. Step calls it inside the try blocks of the work, so an exception
// leaving the hook takes the same path as a failure at that step.
TRestructureStepHook stepHook = nullptr;

void Step(std::string_view step) {
  if (stepHook) stepHook(step);
}

// Sorted and without duplicates, so that words given twice or in another order make the same list
// and do not count as a change.
std::unique_ptr<TLanguageStringList> NewWordList(std::uint16_t language, std::uint16_t sort) {
  auto list = std::make_unique<TLanguageStringList>(language, sort);
  list->SetDuplicates(TDuplicates::dupIgnore);
  list->SetSorted(true);
  return list;
}

// Round half to even, as the progress figure is given.
std::uint16_t Percent(std::int64_t n, std::int64_t total) {
  // Nothing to do counts as done. Otherwise 1 of 8 is 12.5 and gives 12, while 3 of 8 is 37.5 and
  // gives 38.
  if (total <= 0) return 100;
  return static_cast<std::uint16_t>(std::nearbyint(static_cast<double>(n) * 100.0 / static_cast<double>(total)));
}

// The live extension first, its backup second. SwapIn walks the pairs both to put backups back and
// to delete them.
constexpr std::string_view kBackupPairs[][2] = {
    {kDataFileExt, kDataBackupExt}, {kIndexFileExt, kIndexBackupExt}, {kBlobFileExt, kBlobBackupExt}};

}  // namespace

// With no call-back the bare throw passes on the exception being handled, so a kind up to
// rpValidity may only be reported from inside a catch block.
bool TRestructure::Problem(std::uint8_t kind, const std::string& text) {
  const auto& slot = c_.serverSlots_[kRestructureProblemSlot];
  if (!slot.callback) {
    // Dropping a field and a failed conversion are what the request asks
    // for; losing a record is not.
    if (kind <= rpValidity) throw;
    return true;
  }
  // First and Second carry the present answers in and the new ones out. A call-back that answers
  // go on and stop asking lets each later problem pass silently; one that refuses abandons the
  // restructure.
  if (!stopAsking_) {
    TDataCursor::TServerCallbackArgs args;
    args.Kind = kRestructureProblemSlot;
    args.Byte = kind;
    args.Text = text;
    args.First = goOn_ ? 1 : 0;
    args.Second = stopAsking_ ? 1 : 0;
    slot.callback(slot.userData, c_, args);
    goOn_ = args.First != 0;
    stopAsking_ = args.Second != 0;
  }
  if (!goOn_) abandoned_ = true;
  return goOn_;
}

namespace {

// A value as the messages show it: texts quoted, others in their text form.
std::string ValueText(const TFieldDefinition& def, const std::uint8_t* value) {
  // Reads kConvertBufferSize bytes whatever the type, so value must point to at least that many.
  // The conversion works in place, hence the local copy. The size 251 is 250 characters and the
  // closing zero; a failed conversion gives an empty text.
  std::uint8_t text[kConvertBufferSize] = {};
  std::memcpy(text, value, kConvertBufferSize);
  if (def.DataType != ftString &&
      !ConvertFieldValue(def.DataType, def.PhysicalSize, def.PhysicalScale, ftString, 251, 0, text))
    return {};
  const std::string s(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), 250));
  return def.DataType == ftString ? "'" + s + "'" : s;
}

}  // namespace

void TRestructure::ConversionProblem(const TFieldDefinition& current, std::int64_t record,
                                     const std::uint8_t* value) {
  // With a call-back this returns even when the answer is to stop; the caller's loops then see
  // abandoned_.
  if (HasProblemCallback()) {
    Problem(rpConversion, current.FieldName.Str());
    return;
  }
  // The extra text reads like: value 'abc' of record 7. For a blob, passed as null, or a value
  // that has no text form it is: the value of record 7.
  const std::string shown = value ? ValueText(current, value) : std::string();
  RaiseEngineError(KORVAX_INVALIDFLDTYPE, {}, {}, c_.GetDatabaseName(), c_.tableName_, current.FieldName.Str(), {},
                   (shown.empty() ? std::string("the value") : "value " + shown) + " of record " +
                       std::to_string(record));
}

void SetRestructureStepHook(TRestructureStepHook hook) noexcept { stepHook = hook; }

void TRestructure::Progress(std::int64_t n, std::int64_t total) {
  const auto& slot = c_.serverSlots_[kRestructureProgressSlot];
  if (!slot.callback) return;
  const std::uint16_t p = Percent(n, total);
  // Reports only after a full step since the last report: with a step of 5 and 10 reported last,
  // 14 is silent and 15 is reported. The closing 100 is therefore reported only when it lies a
  // full step beyond the last figure.
  if (p < lastPercent_ + c_.GetProgressPercent()) return;
  TDataCursor::TServerCallbackArgs args;
  args.Kind = kRestructureProgressSlot;
  args.Number = p;
  slot.callback(slot.userData, c_, args);
  lastPercent_ = p;
}

bool TRestructure::ReadSlot(std::int32_t n, std::uint8_t* buffer) {
  TDataTable& t = *c_.table_;
  TRecord* r = nullptr;
  // Slots are read by physical number, deleted ones included, so a slot within the physical count
  // that yields no record means a damaged file.
  if (!t.GetRecord(nullptr, n, r, kReadForward, false, true) || !r) t.DataFile().RaiseTableError(KORVAX_FILECORRUPT);
  const bool deleted = r->IsDeleted();
  if (!deleted) {
    // The stored record may be shorter than the cursor's buffer; clearing first keeps bytes of the
    // previous record out of the rest. For a deleted slot the buffer is left as it was.
    std::memset(buffer, 0, c_.RecordBufferSize());
    std::memcpy(buffer, r->Data(), std::min<std::size_t>(r->Size(), c_.RecordBufferSize()));
  }
  t.ReleaseRecord(r);
  return !deleted;
}

void TRestructure::Snapshot() {
  TDataTable& t = *c_.table_;
  const TFieldDefinition* defs = t.DataFile().FieldDefs();
  // Copied, because the stored definitions are overwritten while the work goes on: Rebuild still
  // compares slots with the snapshot after it has changed others in the file.
  fields_.assign(defs, defs + t.DataFile().GetFieldCount());
  secondary_ = c_.GetIndexCount();
  hasPrimary_ = t.HasPrimaryIndex();
  for (int k = 0; k <= secondary_; ++k) c_.GetIndexDef(static_cast<std::uint8_t>(k), indexes_[k]);
  c_.GetIndexDef(kSysTextSlot, indexes_[kSysTextSlot]);
  indexes_[kSysTextSlot].KeySize = kTextIndexKeySize;

  // The table's text-index parameters, read afresh; the request's open
  // values become the table's.
  stopWords_ = NewWordList(t.DataFile().GetLocaleId(), t.DataFile().GetSortOrderId());
  ReadTextIndexParams(t, *stopWords_, spaceChars_, includeChars_);
  requestedStopWords_ = NewWordList(req_.LanguageId, req_.SortId);
  // Words are cut to the longest allowed length before they are added, so two that differ only
  // beyond it become one. Without given words the table's are taken over and marked as given,
  // which makes Copy create the new table with them.
  if (req_.TextParams.HasStopWords) {
    for (const std::string& w : req_.TextParams.StopWords)
      if (!w.empty()) requestedStopWords_->Add(std::string_view(w).substr(0, kMaxStopWordLength));
  } else {
    for (int i = 0; i < stopWords_->Count(); ++i) requestedStopWords_->Add(stopWords_->Strings(i));
    req_.TextParams.HasStopWords = true;
  }
  // Written back from the list, so the request now holds the words sorted, cut and without
  // duplicates.
  req_.TextParams.StopWords.clear();
  for (int i = 0; i < requestedStopWords_->Count(); ++i)
    req_.TextParams.StopWords.push_back(requestedStopWords_->Strings(i));
  // An empty set means not given, so a request cannot turn a set of the table into an empty one.
  if (CharSetEmpty(req_.TextParams.SpaceChars)) req_.TextParams.SpaceChars = spaceChars_;
  if (CharSetEmpty(req_.TextParams.IncludeChars)) req_.TextParams.IncludeChars = includeChars_;
}

bool TRestructure::IndexChanged(int slot, const TIndexDescriptor& current,
                                const TIndexDescriptor& requested) {
  // A table without a primary index still has a descriptor in slot 0; a request that gives this
  // slot fields counts as a change whatever the comparison of the descriptors says.
  return IndexDefChanged(Context(), current, requested, fields_.data(), static_cast<int>(fields_.size()),
                         req_.Fields.data(), static_cast<int>(req_.Fields.size())) ||
         (slot == 0 && !hasPrimary_ && requested.FieldCount > 0);
}

bool TRestructure::TextParamsChanged() const {
  // Reached only after Decide has found the language and sort ids equal to the table's, so
  // comparing under the request's ids is comparing under the table's too.
  return !SameLanguageStrings(req_.LanguageId, req_.SortId, stopWords_.get(), requestedStopWords_.get()) ||
         req_.TextParams.SpaceChars != spaceChars_ || req_.TextParams.IncludeChars != includeChars_;
}

TRestructure::Way TRestructure::Decide() {
  const TDataFile& data = c_.table_->DataFile();
  // The first difference found decides, dearest way first. A request that changes a field and an
  // index is thus one copy, since the new table is created with the requested indexes anyway.
  if (req_.Encrypted != data.IsEncrypted() || req_.BlobBlockSize != data.GetBlobBlockSize() ||
      req_.LanguageId != data.GetLocaleId() || req_.SortId != data.GetSortOrderId() ||
      req_.Fields.size() != fields_.size())
    return Way::Copy;
  // Compared place by place. A difference that FieldDefChanged does not count leaves the cheaper
  // ways open, and UpdateDefinitions stores it there.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (FieldDefChanged(fields_[i], req_.Fields[i])) return Way::Copy;
  if (req_.SecondaryCount != secondary_) return Way::Rebuild;
  if (!hasPrimary_ && req_.Indexes[0].FieldCount > 0) return Way::Rebuild;
  if (TextParamsChanged()) return Way::Rebuild;
  // The secondary counts are equal by now, so one bound serves both sets. Slot 0 is left out when
  // there is no primary index, as a requested new one was caught above.
  for (int k = hasPrimary_ ? 0 : 1; k <= secondary_; ++k)
    if (IndexChanged(k, indexes_[k], req_.Indexes[k])) return Way::Rebuild;
  if (IndexChanged(kSysTextSlot, indexes_[kSysTextSlot], req_.Indexes[kSysTextSlot])) return Way::Rebuild;
  return Way::InPlace;
}

std::uint32_t TRestructure::HighestRecordId() {
  // Stays 0 when the table has no live record; the ids of deleted slots do not count.
  std::uint32_t highest = 0;
  std::vector<std::uint8_t> buffer(c_.RecordBufferSize());
  const std::int64_t slots = c_.table_->GetPhysicalRecordCount();
  for (std::int32_t n = 1; n <= slots; ++n)
    if (ReadSlot(n, buffer.data())) highest = std::max(highest, RecordIdOf(buffer.data()));
  return highest;
}

// A last record id below an id present would give that id again: it is
// raised to the highest present.
std::uint32_t TRestructure::SettledLastRecordId(std::uint32_t highest) const {
  // A negative request keeps the table's present value. With 5 requested and 9 the highest id
  // present the result is 9; with 20 requested it is 20.
  const std::uint32_t wanted = req_.LastRecordId < 0 ? c_.table_->DataFile().GetLastRecordId()
                                                     : static_cast<std::uint32_t>(req_.LastRecordId);
  return std::max(wanted, highest);
}

void TRestructure::UpdateDefinitions() {
  Step("definitions");
  for (std::size_t i = 0; i < req_.Fields.size(); ++i)
    c_.UpdateStoredFieldDef(static_cast<int>(i + 1), req_.Fields[i]);
  for (int k = 0; k <= req_.SecondaryCount; ++k) c_.RenameIndexDef(static_cast<std::uint8_t>(k), req_.Indexes[k]);
  // The scan reads the whole table, so it is made only when the request names a last record id.
  // Otherwise 0 lets the stored value stand.
  const std::uint32_t highest = req_.LastRecordId >= 0 ? HighestRecordId() : 0;
  c_.table_->DataFile().SetHeaderInfo(req_.Encrypted ? std::string(TrimBlanksAndControls(req_.Password)) : std::string(),
                                      req_.Description.substr(0, 50), SettledLastRecordId(highest),
                                      req_.UserMajorVersion, req_.UserMinorVersion);
  c_.FlushBuffers(true, false, true, true, true);
}

// ---- Copying into a new table -------------------------------------------------------------------

void TRestructure::Copy() {
  // The present table is only read until SwapIn: records go from c_ through src, value and dst
  // into the cursor t on a table of a temporary name. A failure or a refusal before the swap costs
  // no more than that copy.
  TDataDirectory& dir = c_.directory_;
  const bool inMemory = c_.options_.InMemory;
  // A table on disk that the directory's transaction holds keeps its files
  // open until the transaction ends, so they could not be replaced: refused
  // before any copy is made.
  if (!inMemory && c_.table_->InTransaction()) c_.Raise(KORVAX_OSEACCES);
  if (!inMemory) dir.RemoveAbandonedRestructureCopies();
  std::string tempName;
  // The directory reports failure as a negated error code, here and in SwapIn.
  if (const std::int32_t r = dir.MakeTempTableName(inMemory, tempName); r < 0)
    c_.Raise(static_cast<EngineErrorCode>(-r));
  tempName = RemoveFileExtIf(tempName, kDataFileExt);
  // Until the copy is gone or has become the table, a mark tells a later
  // open of the folder that its files are a copy this process is building.
  const std::int32_t mark = inMemory ? 0 : dir.MarkRestructureCopy(tempName, c_.tableName_);

  // The new table is made with its final field numbers; the copy maps each
  // present field to the position of the requested field that continues it.
  TNewTableDefinition target = req_;
  // Keyed by the field number a requested field carries over. If the request lists numbers 3 and
  // 1, present field 3 goes to position 1, field 1 to position 2, and field 2 has no entry and is
  // dropped.
  std::map<std::uint16_t, std::uint16_t> positionOf;
  for (std::size_t i = 0; i < req_.Fields.size(); ++i)
    positionOf[req_.Fields[i].FieldNo] = static_cast<std::uint16_t>(i + 1);
  RenumberFields(target.Fields.data(), static_cast<int>(target.Fields.size()), target.Indexes,
                 target.SecondaryCount);
  // The copy starts from 0; the value really wanted, which depends on the ids copied, is set after
  // the last record.
  target.LastRecordId = 0;
  // The name is reserved by a file of that name: it is replaced.
  target.Overwrite = true;

  TDataSession* session = dir.Session();
  // The session must know the password before the encrypted copy can be opened. Only a password
  // added here is remembered, so both ways out remove that one and leave those the session already
  // had.
  std::string addedPassword;
  const std::string password(TrimBlanksAndControls(req_.Password));
  if (req_.Encrypted && session && !session->PasswordExists(password)) {
    session->AddPassword(password);
    addedPassword = password;
  }
  TTableOps ops(dir, tempName);
  ops.InMemory = inMemory;
  ops.Exclusive = true;
  bool created = true;  // the reserved name goes on failure too
  std::unique_ptr<TDataCursor> t;
  try {
    ops.CreateTable(target);
    t = std::make_unique<TDataCursor>(dir);
    t->SetTableName(tempName);
    t->SetInMemory(inMemory);
    Step("target created");
    t->SetExclusive(true);
    t->SetSourceOpen(true);
    t->Open();
    // Record ids are copied, whether or not the table has an auto-increment
    // field.
    t->suppressAutoInc_ = true;
    // Every record of the table is appended to the copy.
    t->BeginAppends(c_.GetRecordCount());

    // Two buffers of different size, as each cursor has its own record layout.
    std::vector<std::uint8_t> src(c_.RecordBufferSize()), dst(t->RecordBufferSize());
    std::vector<std::uint8_t> value(1024), blob;
    const std::int64_t slots = c_.table_->GetPhysicalRecordCount();
    const int codePage = DoubleByteCodePage(c_.LocaleId());
    std::uint32_t highest = 0;
    // Counts live records only, for the messages: with slot 2 deleted, slot 3 is record 2.
    std::int64_t record = 0;
    for (std::int32_t n = 1; n <= slots && !abandoned_; ++n) {
      if (!ReadSlot(n, src.data())) {
        Progress(n, slots);
        continue;
      }
      ++record;
      try {
        // Each record starts from the defaults. A requested field that no present field continues,
        // or whose value is skipped below, keeps what this call left in it.
        t->ApplyFieldDefaults(dst.data());
        bool idFromData = false;
        for (std::size_t i = 0; i < fields_.size() && !abandoned_; ++i) {
          const TFieldDefinition& cur = fields_[i];
          const auto found = positionOf.find(cur.FieldNo);
          if (found == positionOf.end()) {
            // Inside the record loop, so a dropped field is reported once for each live record and
            // not once for the table.
            Problem(rpFieldDropped, cur.FieldName.Str());
            continue;
          }
          const std::uint16_t to = found->second;
          const TFieldDefinition& rd = target.Fields[to - 1];
          if (IsAutoIncField(rd)) idFromData = true;
          // Clears what the previous field left, since a shorter value would not cover it.
          std::fill(value.begin(), value.end(), 0);
          bool blank = false;
          c_.GetField(static_cast<std::uint16_t>(i + 1), src.data(), value.data(), blank);
          if (blank) continue;
          if (cur.DataType == ftBlob) {
            // A memo whose text fits a string field becomes its value; any
            // other blob a field that is not a blob cannot take.
            const bool toText = cur.SubType == fstMemo && rd.DataType == ftString;
            if (rd.DataType != ftBlob && !toText) {
              ConversionProblem(cur, record, nullptr);
              continue;
            }
            std::uint32_t size = 0;
            c_.CheckResult(c_.OpenBlob(static_cast<std::uint16_t>(i + 1), src.data(), 1, false, true, size, false));
            blob.assign(size, 0);
            // Stays 0 for an empty blob: a string field then gets an empty text, and a blob field
            // is opened but nothing is put into it.
            std::uint32_t got = 0;
            if (size > 0)
              c_.CheckResult(c_.GetBlob(static_cast<std::uint16_t>(i + 1), src.data(), 0, blob.data(), size, got, false));
            if (toText) {
              // The text ends at its first zero byte and needs room for one more. A physical size
              // of 21 takes 20 bytes; a longer memo is a conversion problem and is not cut, unlike
              // a string copied to a shorter string.
              const std::size_t length = strnlen(reinterpret_cast<const char*>(blob.data()), got);
              if (length + 1 > static_cast<std::size_t>(rd.PhysicalSize)) {
                ConversionProblem(cur, record, nullptr);
                continue;
              }
              std::fill(value.begin(), value.end(), 0);
              std::memcpy(value.data(), blob.data(), length);
              t->PutField(to, dst.data(), value.data(), false, false);
              continue;
            }
            std::uint32_t targetSize = 0;
            t->CheckResult(t->OpenBlob(to, dst.data(), 2, false, true, targetSize, false));
            if (got > 0) t->CheckResult(t->PutBlob(to, dst.data(), 0, blob.data(), got, false));
            continue;
          }
          // With type, size and scale equal the bytes mean the same in both tables and are carried
          // over without conversion.
          const bool same = cur.DataType == rd.DataType && cur.PhysicalSize == rd.PhysicalSize &&
                            cur.PhysicalScale == rd.PhysicalScale;
          if (same) {
            t->PutField(to, dst.data(), value.data(), false, false);
            continue;
          }
          if (cur.DataType == ftString && rd.DataType == ftString) {
            // A text cut to a shorter field keeps whole characters.
            const char* text = reinterpret_cast<const char*>(value.data());
            // The physical size includes the closing zero. With size 6 there is room for 5 bytes,
            // so three two-byte characters are cut to two, 4 bytes. The lower bound of 0 keeps a
            // zero size from wrapping round to a huge length.
            const std::size_t length = strnlen(text, static_cast<std::size_t>(cur.PhysicalSize));
            const std::size_t keep =
                FitTextLength(codePage, text, length, static_cast<std::size_t>(std::max(rd.PhysicalSize - 1, 0)));
            std::fill(value.begin() + static_cast<std::ptrdiff_t>(keep), value.end(), 0);
            t->PutField(to, dst.data(), value.data(), false, false);
            continue;
          }
          // ConvertFieldValue overwrites its input, so the bytes for the message are saved before
          // it runs.
          std::vector<std::uint8_t> original(value.begin(), value.begin() + kConvertBufferSize);
          if (rd.DataType == ftBlob ||
              !ConvertFieldValue(cur.DataType, cur.PhysicalSize, cur.PhysicalScale, rd.DataType, rd.PhysicalSize,
                                 rd.PhysicalScale, value.data())) {
            ConversionProblem(cur, record, original.data());
            if (rd.DataType == ftBlob) continue;
          }
          t->PutField(to, dst.data(), value.data(), false, false);
        }
        // A record that is only partly filled must not be appended.
        if (abandoned_) break;
        // The header is read after the fields were put, because the id from the old header may
        // replace only that one member. When a present field feeds an auto-increment field, the id
        // that dst holds by now stays.
        TRecordHeader h = ReadRecordHeader(dst.data());
        if (!idFromData) h.RecordId = ReadRecordHeader(src.data()).RecordId;
        WriteRecordHeader(dst.data(), h);
        try {
          t->AppendRecord(dst.data(), false);
          // Only after a successful append, so a record the copy refused does not raise the last
          // record id.
          highest = std::max(highest, RecordIdOf(dst.data()));
          Step("record copied");
        } catch (const EKORVAXEngineError& e) {
          const EngineErrorCode code = static_cast<EngineErrorCode>(e.ErrorCode());
          // Raised as the table's own: the copy's name means nothing to
          // the caller.
          if (!HasProblemCallback())
            RaiseEngineError(code, {}, {}, c_.GetDatabaseName(), c_.tableName_, e.FieldName(), e.IndexName(),
                             e.ContextExtra());
          // With a call-back that answers go on, the refused record is left out of the copy and
          // the loop continues with the next slot.
          if (code == KORVAX_KEYVIOL)
            Problem(rpDuplicateKey, GetLastErrorContextItem(5));
          else if (code == KORVAX_MINVALERR || code == KORVAX_MAXVALERR || code == KORVAX_REQDERR)
            Problem(rpValidity, GetLastErrorContextItem(4));
          else
            Problem(rpOtherError, {});
        }
      } catch (...) {
        c_.FreeAllBlobs(true, false);
        t->FreeAllBlobs(true, false);
        throw;
      }
      // Blobs opened for this record in either cursor are released before the next one, so they do
      // not pile up over the table.
      c_.FreeAllBlobs(true, false);
      t->FreeAllBlobs(true, false);
      Progress(n, slots);
    }
    t->EndAppends();
    if (!abandoned_) {
      t->table_->DataFile().SetLastRecordId(SettledLastRecordId(highest));
      t->FlushBuffers(true, false, true, true, true);
      Step("target finished");
    }
    t->Close();
    t.reset();
    // Both cursors are closed before the swap, because it renames the files they had open. From
    // here on a failure finds t empty and has only the copy to delete.
    c_.Close();
    if (abandoned_) {
      ops.DeleteTable();
    } else {
      SwapIn(tempName);
    }
  } catch (...) {
    // Errors of the clean-up are swallowed so that the caller gets the exception that stopped the
    // copy. Whether the delete worked is passed on with the mark, since files may be left behind.
    if (t) {
      try {
        t->Close(true);
      } catch (...) {
      }
      t.reset();
    }
    bool copyGone = !created;
    if (created) {
      try {
        ops.DeleteTable();
        copyGone = true;
      } catch (...) {
      }
    }
    dir.UnmarkRestructureCopy(mark, tempName, copyGone);
    if (!addedPassword.empty()) session->RemovePassword(addedPassword);
    throw;
  }
  // True in both cases: an abandoned copy has been deleted, and a finished one now bears the
  // table's name.
  dir.UnmarkRestructureCopy(mark, tempName, true);
  if (!addedPassword.empty()) session->RemovePassword(addedPassword);
}

void TRestructure::SwapIn(const std::string& tempName) {
  TDataDirectory& dir = c_.directory_;
  const bool inMemory = c_.options_.InMemory;
  const std::string& name = c_.tableName_;
  const std::string base = dir.Path() + TrimPath(name);
  // Raised under the table's own name, so the temporary name does not reach the caller.
  auto check = [&](std::int32_t r) {
    if (r < 0) RaiseEngineError(static_cast<EngineErrorCode>(-r), {}, {}, dir.GetDatabaseName(), name);
  };
  // The old files become the backups (put back by the rename itself when
  // one of them fails).
  // Full names: a table in memory keeps its directory's path in its names.
  check(dir.RenameTable(name, base, true, inMemory));
  try {
    Step("backups made");
    check(dir.RenameTable(tempName, base, false, inMemory));
  } catch (...) {
    // The copy did not take the name, so the backups get their live extensions back. Each file is
    // tried on its own: one that has no backup is passed over, and an error with one does not keep
    // the others from being restored.
    for (const auto& pair : kBackupPairs) {
      TFileHandler h;
      h.InMemory = inMemory;
      h.FileName = ForceFileExt(base, kDataFileExt, pair[1]);
      try {
        if (h.FileExists()) h.RenameFile(ForceFileExt(base, kDataFileExt, pair[0]));
      } catch (...) {
      }
    }
    throw;
  }
  // Backups stay only for a table on disk whose caller wants them; those of an in-memory table are
  // deleted each time.
  if (!inMemory && !noBackup_) return;
  for (const auto& pair : kBackupPairs) {
    TFileHandler h;
    h.InMemory = inMemory;
    h.FileName = ForceFileExt(base, kDataFileExt, pair[1]);
    if (h.FileExists()) h.DeleteFile();
  }
}

// ---- Rebuilding indexes in place ------------------------------------------------------------

void TRestructure::Rebuild() {
  TDataTable& t = *c_.table_;
  TIndexFile& f = t.IndexFile();
  // Taken before the first change, as the index file is altered in place and the failing and
  // abandoned paths below restore it from this copy.
  t.BackupIndex();
  // The slots whose keys must be made again from the records.
  std::array<bool, kIndexSlotCount> marked{};
  c_.BeginWrite();
  try {
    auto empty = [&](std::uint8_t n) {
      // Root page 0 means the index has no pages. Otherwise its pages are freed with that index
      // selected, the root is set to 0, and the index selected before is selected again.
      if (f.GetRootPage(n) == 0) return;
      const std::uint8_t saved = c_.IndexNumber;
      c_.SelectIndex(n);
      f.InPageChange([&] { c_.FreeIndexPages(f.GetRootPage(n), 1); });
      f.SetRootPage(n, 0);
      c_.SelectIndex(saved);
      Step("index emptied");
    };
    const int requested = req_.SecondaryCount;
    c_.SelectIndex(kNaturalOrder);
    // From the top down, so the lower slot numbers stay valid meanwhile. With 5 present and 3
    // requested, slots 5 and 4 go; with 2 present and 4 requested, the next loop sets and marks 4
    // and 3.
    for (int k = secondary_; k > requested; --k) c_.RemoveIndex(static_cast<std::uint8_t>(k), true);
    for (int k = requested; k > secondary_; --k) {
      f.SetIndexDef(k, req_.Indexes[k]);
      marked[k] = true;
    }
    // Slots are compared by number. Dropping an index from the middle moves the later ones down a
    // slot, where they meet another definition and are rebuilt if it differs.
    for (int k = 0; k <= std::min(secondary_, requested); ++k) {
      if (k == 0 && !hasPrimary_ && req_.Indexes[0].FieldCount == 0) continue;
      if (!IndexChanged(k, indexes_[k], req_.Indexes[k])) continue;
      empty(static_cast<std::uint8_t>(k));
      f.SetIndexDef(k, req_.Indexes[k]);
      marked[k] = true;
      if (k == 0) f.SetNoPrimaryIndex(req_.Indexes[0].FieldCount == 0);
    }
    if (TextParamsChanged() || IndexChanged(kSysTextSlot, indexes_[kSysTextSlot], req_.Indexes[kSysTextSlot])) {
      empty(kSysTextSlot);
      f.SetIndexDef(kSysTextSlot, req_.Indexes[kSysTextSlot]);
      marked[kSysTextSlot] = true;
    }
    f.SetIndexCount(static_cast<std::uint8_t>(requested));
    // Stored before the records are read, and the cursor's own parameters reset, so that the text
    // entries added below are made with the new words and characters.
    if (marked[kSysTextSlot]) {
      WriteTextIndexParams(t, *requestedStopWords_, req_.TextParams.SpaceChars, req_.TextParams.IncludeChars);
      c_.ResetTextIndexParams();
    }

    // Slot 0 can be marked because the primary index was dropped; the loop's start leaves it out
    // then, so no keys are made for it.
    std::vector<std::uint8_t> rebuilt;
    for (int k = t.HasPrimaryIndex() ? 0 : 1; k <= requested; ++k)
      if (marked[k]) rebuilt.push_back(static_cast<std::uint8_t>(k));
    if ((!rebuilt.empty() || marked[kSysTextSlot]) && t.GetRecordCount() > 0) {
      std::vector<std::uint8_t> record(c_.RecordBufferSize());
      // One buffer for each index, as all keys of a record are built and checked before the first
      // is inserted.
      std::vector<std::vector<std::uint8_t>> keys(rebuilt.size(), std::vector<std::uint8_t>(kKeyBufferSize));
      const std::int64_t slots = t.GetPhysicalRecordCount();
      for (std::int32_t n = 1; n <= slots && !abandoned_; ++n) {
        if (ReadSlot(n, record.data())) {
          try {
            // Every duplicate check before any key of the record goes in.
            for (std::size_t i = 0; i < rebuilt.size(); ++i) {
              // BuildKey, unique_ and IsDuplicateKey go by the selected index, so the selection
              // must come before them.
              c_.SelectIndex(rebuilt[i]);
              std::fill(keys[i].begin(), keys[i].end(), 0);
              c_.BuildKey(record.data(), keys[i].data());
              if (c_.unique_ && c_.IsDuplicateKey(keys[i].data())) c_.RaiseKeyViolation();
            }
            for (std::size_t i = 0; i < rebuilt.size(); ++i) {
              c_.SelectIndex(rebuilt[i]);
              c_.InsertKey(keys[i].data(), n);
            }
            Step("key inserted");
            if (marked[kSysTextSlot]) {
              c_.SelectIndex(kSysTextSlot);
              c_.AddStoredTextIndexEntries(record.data());
            }
          } catch (const EKORVAXEngineError& e) {
            c_.FreeAllBlobs(true, false);
            if (e.ErrorCode() == KORVAX_KEYVIOL) {
              // The record stays: a unique index the records contradict is
              // not built.
              const bool wanted = Problem(rpDuplicateKey, GetLastErrorContextItem(5));
              // The rebuild ends whatever the answer. Go on cannot be granted, so the violation is
              // raised to the caller; a refusal ends without an exception. With no call-back
              // Problem has already thrown.
              abandoned_ = true;
              if (wanted) throw;
            } else {
              Problem(rpOtherError, {});
            }
          }
        }
        Progress(n, slots);
      }
    }
    c_.SelectIndex(kNaturalOrder);
    if (!abandoned_) {
      // The new keys are written out before the definitions and the header are stored.
      c_.FlushBuffers(true, false, false, true, false);
      // Names and header last, while the index copy is still the way back.
      UpdateDefinitions();
    }
  } catch (...) {
    // The write is ended before the index is restored. The caches go too, because they may hold
    // pages of the rebuilt index. Errors here are swallowed in favour of the first one.
    c_.EndWrite();
    try {
      t.RestoreIndex(false, true);
      t.ClearCaches(false, true);
      f.ClearCache(true);
    } catch (...) {
    }
    throw;
  }
  c_.EndWrite();
  // A refusal by the call-back: the old index comes back and the definitions stay untouched, since
  // UpdateDefinitions was not reached.
  if (abandoned_) {
    t.RestoreIndex(false, true);
    t.ClearCaches(false, true);
    f.ClearCache(true);
    return;
  }
  t.RestoreIndex(true, noBackup_);
}

void TRestructure::Check() {
  // The cursor must be closed because Run opens it itself, in natural order. Exclusive use is
  // required since files are replaced or changed in place.
  c_.RequireClosed();
  if (!c_.options_.Exclusive) c_.Raise(KORVAX_NEEDEXCLACCESS);
  if (c_.readOnly_ || c_.requestedReadOnly_) c_.Raise(KORVAX_OSEACCES);
  CheckTableDefinition(Context(), req_);
}

void TRestructure::Run() {
  // Opened in natural order; the caller's option comes back at the end.
  const bool sourceOpen = c_.options_.SourceOpen;
  c_.SetSourceOpen(true);
  try {
    c_.Open();
  } catch (...) {
    // SourceOpen belongs to the caller and is put back on each way out, also when the open itself
    // fails.
    c_.SetSourceOpen(sourceOpen);
    throw;
  }
  try {
    Snapshot();
    switch (Decide()) {
      case Way::Copy:
        Copy();
        break;
      case Way::Rebuild:
        Rebuild();
        break;
      case Way::InPlace:
        UpdateDefinitions();
        break;
    }
  } catch (...) {
    try {
      c_.Close(true);
    } catch (...) {
    }
    c_.SetSourceOpen(sourceOpen);
    throw;
  }
  // After Copy the cursor is closed already and this is a second Close; after the other two ways
  // it is the first.
  c_.Close();
  c_.SetSourceOpen(sourceOpen);
}

void TRestructure::RunRemote(bool serverFlag1, bool serverFlag2) {
  // Sends the bytes of its argument, so the argument's type sets the width on the wire. That is
  // what the casts are for; changing a type, a cast or the order below changes what the server
  // reads.
  auto value = [&](auto v) { c_.WriteRemoteValue(&v, sizeof v); };
  auto text = [&](std::string_view t) { c_.WriteRemoteValue(t.data(), t.size()); };
  c_.BeginRemoteRequest(REQUEST_RESTRUCTURETABLE);
  text(c_.tableName_);
  value(static_cast<std::uint8_t>(c_.options_.InMemory));
  value(req_.LanguageId);
  value(req_.SortId);
  value(req_.UserMajorVersion);
  value(req_.UserMinorVersion);
  value(static_cast<std::uint8_t>(req_.Encrypted));
  // An empty text is sent when there is no encryption, so the values after it keep their place.
  text(req_.Encrypted ? TrimBlanksAndControls(req_.Password) : std::string_view());
  text(std::string_view(req_.Description).substr(0, 50));
  value(req_.BlobBlockSize);
  value(static_cast<std::uint16_t>(req_.Fields.size()));
  // Taken by value, so clearing the expression leaves the caller's definition intact.
  for (TFieldDefinition d : req_.Fields) {
    // The place of a computed field's expression is this process's memory.
    d.SetExpression(nullptr);
    c_.WriteRemoteValue(&d, sizeof d);
  }
  // The count leaves out the primary index, so count + 1 descriptors follow it, slot 0 first.
  value(static_cast<std::uint8_t>(req_.SecondaryCount));
  for (int k = 0; k <= req_.SecondaryCount; ++k) c_.WriteRemoteValue(&req_.Indexes[k], sizeof(TIndexDescriptor));
  // A server below 30400 gets none of this block, and the next value it reads is the index check.
  if (c_.GetServerVersion() >= 30400) {
    c_.WriteRemoteValue(&req_.Indexes[kSysTextSlot], sizeof(TIndexDescriptor));
    const TTextIndexParams& p = req_.TextParams;
    std::vector<std::string_view> words;
    for (const std::string& w : p.StopWords)
      if (!w.empty()) words.push_back(std::string_view(w).substr(0, kMaxStopWordLength));
    // The count is taken after empty words are dropped, so it matches the words that follow. -1
    // says that no list was given, 0 that an empty one was.
    value(p.HasStopWords ? static_cast<std::int32_t>(words.size()) : std::int32_t{-1});
    if (p.HasStopWords)
      for (std::string_view w : words) text(w);
    text(CharSetToString(p.SpaceChars));
    text(CharSetToString(p.IncludeChars));
  }
  value(std::uint8_t{1});  // the index check
  value(static_cast<std::int32_t>(req_.LastRecordId));
  value(static_cast<std::uint8_t>(noBackup_));
  value(static_cast<std::uint8_t>(serverFlag1));
  value(static_cast<std::uint8_t>(serverFlag2));
  c_.RunRemoteRequest();
}

void TDataCursor::RestructureTable(TNewTableDefinition& definition, bool noBackup, bool serverFlag1,
                                   bool serverFlag2) {
  TRestructure r(*this, definition, noBackup);
  // The checks run before anything is touched.
  r.Check();
  // The two server flags matter only on this path. A local run also fills the caller's definition
  // with the table's text index values where they were open, and it returns normally when the
  // call-back abandons the work, so the return alone does not tell that the table was changed.
  if (IsRemote()) return r.RunRemote(serverFlag1, serverFlag2);
  r.Run();
}

}  // namespace korvax
