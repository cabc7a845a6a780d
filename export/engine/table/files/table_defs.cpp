/*
 * Validates a table definition and rewrites it in place into the form to be stored, and compares
 * and renumbers definitions for a structure change. CheckTableDefinition runs the single-value
 * checks, then the field pass, then the index pass; that order matters because key lengths are
 * taken from definitions the field pass has already normalised. The first failure raises, so a
 * refused definition may be left partly rewritten. The comparisons read derived values such as
 * KeySize and PhysicalSize, so both sides need those filled in beforehand.
 */
#include "engine/table/files/table_defs.h"

#include <unordered_map>
#include <algorithm>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/library/ascii_text.h"
#include "engine/library/conversions.h"
#include "engine/library/locale_routines.h"

namespace korvax {
namespace {

// The field argument also carries a bare field number as text when no definition matches it. Such
// a temporary string lives until the call ends, which is long enough for the view.
[[noreturn]] void Fail(const TDefinitionContext& c, EngineErrorCode code, std::string_view field = {},
                       std::string_view index = {}) {
  RaiseEngineError(code, {}, {}, c.DatabaseName, c.TableName, field, index);
}

// Names are compared through this key, so " Id" and "ID" count as the same name.
std::string NameKey(std::string_view name) { return UpperAsciiText(TrimBlanksAndControls(name)); }

bool HasDeclaredSize(std::uint8_t type) {
  return type == ftString || type == ftBytes || type == ftVarBytes;
}

const TFieldDefinition* FindByNumber(const TFieldDefinition* defs, int count, std::uint16_t no) {
  // 0 marks an unused place in a descriptor, so it finds nothing even if a definition carries it.
  if (no == 0) return nullptr;
  for (int i = 0; i < count; ++i)
    if (defs[i].FieldNo == no) return &defs[i];
  return nullptr;
}

std::string IndexLabel(int slot, const TIndexDescriptor& d) {
  if (slot == 0) return "Primary";
  return d.Name.Str();
}

// The field list of one descriptor: the known definitions in order.  A gap
// (a 0 with a number after it) or an unknown number is 10023, unless
// unknownEnds (the primary index of a table without one).
std::vector<const TFieldDefinition*> WalkFields(const TDefinitionContext& c, int slot,
                                                const TIndexDescriptor& d,
                                                const TFieldDefinition* defs, int count,
                                                bool unknownEnds) {
  std::vector<const TFieldDefinition*> fields;
  const std::string label = IndexLabel(slot, d);
  for (int j = 0; j < kMaxIndexFields; ++j) {
    const std::uint16_t no = d.FieldNumbers[j];
    // The first 0 ends the list, and the rest must be 0 too: {3, 5, 0, 0} gives two fields, while
    // {3, 0, 5} fails and names 5.
    if (no == 0) {
      for (int k = j + 1; k < kMaxIndexFields; ++k)
        if (d.FieldNumbers[k] != 0) Fail(c, KORVAX_INVALIDIDXDESC, std::to_string(d.FieldNumbers[k]), label);
      break;
    }
    const TFieldDefinition* f = FindByNumber(defs, count, no);
    if (!f) {
      // The list found so far may be empty here; the caller accepts that and blanks the
      // descriptor.
      if (unknownEnds) break;
      Fail(c, KORVAX_INVALIDIDXDESC, std::to_string(no), label);
    }
    fields.push_back(f);
  }
  return fields;
}

}  // namespace

TIndexDescriptorSet ZeroIndexDescriptorSet() {
  TIndexDescriptorSet set;
  for (TIndexDescriptor& d : set) d = ZeroIndexDescriptor();
  return set;
}

void CheckTableDefinition(const TDefinitionContext& context, TNewTableDefinition& def) {
  // The limits apply to the trimmed text, so a password of blanks alone counts as empty.
  if (def.Encrypted) {
    const std::string_view password = TrimBlanksAndControls(def.Password);
    if (password.empty() || password.size() > 15) Fail(context, KORVAX_INVALIDPASSWORD);
  }
  // With LanguageId 0 the locale is not checked, whatever SortId holds.
  if (def.LanguageId != 0 && !IsValidLocaleID(MakeLocaleID(def.LanguageId, def.SortId)))
    Fail(context, KORVAX_CANNOTLOADLDDRV);
  if (def.Fields.size() > static_cast<std::size_t>(kMaxTableFields) || def.LastRecordId < -1)
    Fail(context, KORVAX_FLDLIMIT);
  if (def.SecondaryCount < 0 || def.SecondaryCount > kMaxNewTableSecondaryIndexes)
    Fail(context, KORVAX_INDEXLIMIT);
  if (def.BlobBlockSize < kMinBlobBlockSize16) Fail(context, KORVAX_BLOBLIMIT);
  const int count = static_cast<int>(def.Fields.size());
  CheckFieldDefs(context, def.Fields.data(), count, true);
  CheckIndexDefs(context, def.NoPrimaryIndex, def.Indexes, def.SecondaryCount, def.Fields.data(),
                 count);
}

void CheckFieldDefs(const TDefinitionContext& context, TFieldDefinition* defs, int count,
                    bool assignOffsets) {
  if (count < 0 || count > kMaxTableFields) Fail(context, KORVAX_FLDLIMIT);
  // The names and numbers met so far; a definition's few fields are looked
  // through faster than hashed (a statement's result is checked each time).
  std::vector<std::string> names;
  std::vector<std::uint16_t> numbers;
  names.reserve(static_cast<std::size_t>(count));
  numbers.reserve(static_cast<std::size_t>(count));
  // Returns false for a value already met and leaves the list as it was; generic so that it serves
  // both names and numbers.
  const auto added = [](auto& seen, auto value) {
    if (std::find(seen.begin(), seen.end(), value) != seen.end()) return false;
    seen.push_back(std::move(value));
    return true;
  };
  // Kept in 64 bits so that the sum can be compared with the record limit before it is narrowed to
  // the 16-bit Offset.
  std::int64_t offset = kRecordHeaderSize;
  for (int i = 0; i < count; ++i) {
    TFieldDefinition& d = defs[i];
    // Through a copy: the trimmed name lies inside the member it replaces.
    const std::string name(TrimBlanksAndControls(d.FieldName.View()).substr(0, 30));
    d.FieldName.Assign(name);
    // Uniqueness is judged on the cut name, so two names that differ only after their 30th
    // character collide.
    if (name.empty() || !IsIdentStartChar(static_cast<std::uint8_t>(name[0])) ||
        !added(names, NameKey(name)))
      Fail(context, KORVAX_INVALIDFIELDNAME, name);
    if (!added(numbers, d.FieldNo) || d.DataType == ftUnknown)
      Fail(context, KORVAX_INVALIDFLDTYPE, name);
    if (HasDeclaredSize(d.DataType)) {
      if (d.Size > kMaxDeclaredFieldSize) Fail(context, KORVAX_INVALIDFLDTYPE, name);
    } else {
      // A size given for any other type is dropped, not refused.
      d.Size = 0;
    }
    for (const auto* text : {&d.DefaultValue, &d.MinValue, &d.MaxValue})
      if (!text->Empty() && !IsValidFieldText(text->View(), d.DataType))
        Fail(context, KORVAX_INVALIDVCHKSTRUCT, name);
    if (d.DataType != ftBCD) d.Scale = 0;
    CalcFieldPhysicalSize(d);
    CalcFieldPhysicalScale(d);
    // Must come before the next test: a stray Computed flag would otherwise leave a stored field
    // without an offset.
    if (!context.OwnedByStatement) d.Computed = 0;
    if (d.Computed || !assignOffsets) continue;
    // This field has a fixed place and takes no room in the running offset.
    if (IsAutoIncField(d)) {
      d.Offset = kAutoIncFieldOffset;
      continue;
    }
    // Each field takes its physical size plus one byte. Physical sizes 4 and 20 after a header of
    // H bytes give offsets H and H + 5, and the next field starts at H + 26.
    if (offset + d.PhysicalSize + 1 > kMaxRecordSize) Fail(context, KORVAX_RECTOOBIG, name);
    d.Offset = static_cast<std::uint16_t>(offset);
    offset += d.PhysicalSize + 1;
  }
}

void CheckIndexDefs(const TDefinitionContext& context, bool noPrimaryIndex,
                    TIndexDescriptorSet& indexes, int secondaryCount, const TFieldDefinition* defs,
                    int count) {
  if (secondaryCount < 0 || secondaryCount > kMaxSecondaryIndexes) Fail(context, KORVAX_INDEXLIMIT);
  for (int i = 0; i <= secondaryCount; ++i) {
    TIndexDescriptor& d = indexes[static_cast<std::size_t>(i)];
    if (i == 0) {
      // Whatever the caller set, the primary index is nameless and unique, so its key never gets
      // the four extra bytes added below.
      d.Name.Assign("");
      d.Unique = 1;
    } else {
      const std::string key = NameKey(d.Name.View());
      if (key.empty() || !IsIdentStartChar(static_cast<std::uint8_t>(key[0])))
        Fail(context, KORVAX_INVALIDINDEXNAME, {}, d.Name.Str());
      // Starts at 1 because the primary slot has no name to clash with.
      for (int o = 1; o <= secondaryCount; ++o)
        if (o != i && NameKey(indexes[static_cast<std::size_t>(o)].Name.View()) == key)
          Fail(context, KORVAX_INDEXEXISTS, {}, d.Name.Str());
    }
    const bool noPrimary = i == 0 && noPrimaryIndex;
    const std::string label = IndexLabel(i, d);
    const auto fields = WalkFields(context, i, d, defs, count, noPrimary);
    int keySize = 0;
    for (const TFieldDefinition* f : fields) {
      if (f->DataType == ftBlob) Fail(context, KORVAX_SEARCHCOLREQD, f->FieldName.View(), label);
      // The extra byte per field holds its null mark, so an integer field adds 4 + 1 = 5 bytes.
      keySize += GetFieldKeyLength(*f) + 1;
    }
    // The limit is tested on the field bytes alone, before the record id is added. A size of 0
    // means that no field was named, which only a table without a primary index may have.
    if (keySize > kMaxIndexSegmentBytes || (keySize == 0 && !noPrimary))
      Fail(context, KORVAX_INVALIDKEY, {}, label);
    if (noPrimary) {
      // The table has no primary index: its slot stays empty.
      d = ZeroIndexDescriptor();
      continue;
    }
    // A non-unique key ends with the 4-byte record id, which keeps equal values apart: one integer
    // field gives 5 + 4 = 9 bytes.
    if (!d.Unique) keySize += 4;
    d.FieldCount = static_cast<std::uint8_t>(fields.size());
    for (std::size_t j = fields.size(); j < kMaxIndexFields; ++j) d.FieldNumbers[j] = 0;
    d.KeySize = static_cast<std::uint16_t>(keySize);
    // A descriptor taken from an existing index must not bring its old page numbers along.
    d.RootPage = 0;
    d.FreePageHead = 0;
    d.ParamsPage = 0;
  }
  // The text slot is handled whatever the secondary count is. It may name no fields at all, and
  // its key size is fixed rather than summed from them.
  TIndexDescriptor& text = indexes[kSysTextSlot];
  const auto fields = WalkFields(context, kSysTextSlot, text, defs, count, false);
  for (const TFieldDefinition* f : fields)
    if (!(f->DataType == ftString || (f->DataType == ftBlob && f->SubType == fstMemo)))
      Fail(context, KORVAX_SEARCHCOLREQD, f->FieldName.View(), "Sys Text");
  text.Name.Assign("Sys Text");
  // Only kcNone is replaced; another compression chosen by the caller stays.
  if (text.Compression == kcNone) text.Compression = kcFull;
  text.FieldCount = static_cast<std::uint8_t>(fields.size());
  text.KeySize = kTextIndexKeySize;
  text.RootPage = 0;
  text.FreePageHead = 0;
  text.ParamsPage = 0;
}

// Compares the physical size and scale rather than the declared ones, so both definitions must
// have had them calculated.
bool FieldDefChanged(const TFieldDefinition& a, const TFieldDefinition& b) {
  return a.FieldNo != b.FieldNo || a.DataType != b.DataType || a.SubType != b.SubType ||
         a.PhysicalSize != b.PhysicalSize || a.PhysicalScale != b.PhysicalScale ||
         a.Required != b.Required || a.CharCase != b.CharCase ||
         !SameTextAscii(a.DefaultValue.View(), b.DefaultValue.View()) ||
         !SameTextAscii(a.MinValue.View(), b.MinValue.View()) ||
         !SameTextAscii(a.MaxValue.View(), b.MaxValue.View());
}

bool IndexDefChanged(const TDefinitionContext& context, const TIndexDescriptor& a,
                     const TIndexDescriptor& b, const TFieldDefinition* currentDefs,
                     int currentCount, const TFieldDefinition* requestedDefs, int requestedCount) {
  // A difference here settles the answer before any field number is looked up, so an unknown
  // requested number raises only when these all match. The index name is not compared.
  if (a.KeySize != b.KeySize || a.FieldCount != b.FieldCount || a.Descending != b.Descending ||
      a.CaseInsensitive != b.CaseInsensitive || a.Unique != b.Unique ||
      a.Compression != b.Compression)
    return true;
  for (int j = 0; j < kMaxIndexFields; ++j) {
    const TFieldDefinition* requested =
        b.FieldNumbers[j] == 0 ? nullptr : FindByNumber(requestedDefs, requestedCount, b.FieldNumbers[j]);
    if (b.FieldNumbers[j] != 0 && !requested)
      Fail(context, KORVAX_OUTOFRANGE, std::to_string(b.FieldNumbers[j]));
    // A field's direction changes every key as much as the index's own does.
    if (a.FieldNumbers[j] != b.FieldNumbers[j] || a.FieldDescending[j] != b.FieldDescending[j])
      return true;
    // Both numbers are 0 here, since unequal ones have already returned.
    if (!requested) continue;
    const TFieldDefinition* current = FindByNumber(currentDefs, currentCount, a.FieldNumbers[j]);
    if (!current || FieldDefChanged(*current, *requested)) return true;
  }
  return false;
}

void RenumberFields(TFieldDefinition* defs, int count, TIndexDescriptorSet& indexes,
                    int secondaryCount) {
  // Maps old numbers to new positions, so it must be built before the last loop overwrites
  // FieldNo. Definitions numbered 3, 1, 2 give 3 to 1, 1 to 2 and 2 to 3, and an index on {1, 3}
  // becomes {2, 1}.
  std::unordered_map<std::uint16_t, std::uint16_t> position;
  for (int i = 0; i < count; ++i) position.emplace(defs[i].FieldNo, static_cast<std::uint16_t>(i + 1));
  const auto renumber = [&](TIndexDescriptor& d) {
    for (int j = 0; j < kMaxIndexFields; ++j) {
      const std::uint16_t no = d.FieldNumbers[j];
      if (no == 0) continue;
      const auto it = position.find(no);
      // A number that no definition carries becomes 0, the mark WalkFields takes for the end of
      // the list.
      d.FieldNumbers[j] = it == position.end() ? 0 : it->second;
    }
  };
  for (int s = 0; s <= secondaryCount && s < kIndexSlotCount; ++s)
    renumber(indexes[static_cast<std::size_t>(s)]);
  renumber(indexes[kSysTextSlot]);
  for (int i = 0; i < count; ++i) defs[i].FieldNo = static_cast<std::uint16_t>(i + 1);
}

}  // namespace korvax
