// Checks of a new table's definitions, and the comparisons and renumbering
// that a change of a table's structure needs.
//
// A table definition names its indexes in an array of 33 descriptors: slot 0
// the primary index, slots 1 to the secondary count the secondary indexes,
// slot 32 the text index ("Sys Text").  Field numbers in the descriptors are
// the FieldNo values of the field definitions.
//
// Every check raises its engine error with the table and database names of
// the context, and with the field or index name where one is concerned.  The
// checks also normalise what they are given (names trimmed and cut, sizes,
// scales, physical sizes and offsets, index key sizes), so the definition is
// the stored form afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/library/key_encodings.h"
#include "engine/table/files/field_defs.h"
#include "engine/table/files/index_file.h"

namespace korvax {

inline constexpr int kMaxNewTableSecondaryIndexes = 32;
inline constexpr std::uint16_t kMinBlobBlockSize16 = 64;
inline constexpr std::uint16_t kTextIndexKeySize = 68;

using TIndexDescriptorSet = std::array<TIndexDescriptor, kIndexSlotCount>;

// An empty descriptor set (every slot all zero).
TIndexDescriptorSet ZeroIndexDescriptorSet();

// Text-index parameters as a caller gives them: a missing list or an empty
// set means "use the default" (at create) or "keep the table's" (at a
// restructure).
struct TTextIndexParams {
  bool HasStopWords = false;
  std::vector<std::string> StopWords;
  TCharSet SpaceChars{};
  TCharSet IncludeChars{};
};

inline bool CharSetEmpty(const TCharSet& set) {
  for (std::uint8_t b : set)
    if (b != 0) return false;
  return true;
}

// Everything a table is created from.
struct TNewTableDefinition {
  std::uint16_t LanguageId = 0;
  std::uint16_t SortId = 0;
  std::vector<TFieldDefinition> Fields;
  TIndexDescriptorSet Indexes = ZeroIndexDescriptorSet();
  int SecondaryCount = 0;
  // The table has no primary index (descriptor 0 then names no fields).
  bool NoPrimaryIndex = false;
  std::uint16_t BlobBlockSize = 512;
  std::string Description;
  std::string Password;
  bool Encrypted = false;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  // A new table passes 0; a restructure passes the new last record id, -1
  // keeping the current one.
  std::int64_t LastRecordId = 0;
  TTextIndexParams TextParams;
  bool Overwrite = false;
};

// Names for the errors, and whether the definitions belong to a cursor that
// a statement owns (only those may carry Computed fields).
struct TDefinitionContext {
  std::string TableName;
  std::string DatabaseName;
  bool OwnedByStatement = false;
};

// Password (10015), language (15878), field count and last record id
// (9492), secondary count (9487), blob block size (9498), then the field
// checks with offsets and the index checks.
void CheckTableDefinition(const TDefinitionContext& context, TNewTableDefinition& definition);

// Field names (10038), numbers and types (10000), sizes (10000 above 250
// for strings and byte fields), value texts (10006); then scales, physical
// sizes and, with assignOffsets, the record layout (9477 when a record would
// be above 65,535 bytes).
void CheckFieldDefs(const TDefinitionContext& context, TFieldDefinition* defs, int count,
                    bool assignOffsets);

// Secondary count (9487), names (10022, 10027), field lists (10023 gaps and
// unknown numbers, 12292 blob fields, and for the text index anything but a
// string or memo), key sizes (10026).  Stores field counts and key sizes and
// clears the page numbers of every checked descriptor.
void CheckIndexDefs(const TDefinitionContext& context, bool noPrimaryIndex,
                    TIndexDescriptorSet& indexes, int secondaryCount, const TFieldDefinition* defs,
                    int count);

// Whether a requested definition of a field needs the table's records
// rewritten: a different FieldNo, type, sub-type, physical size or scale,
// required flag or character case, or a different minimum, maximum or
// default text (ignoring case).  A new name or description alone does not.
bool FieldDefChanged(const TFieldDefinition& current, const TFieldDefinition& requested);

// Whether an index must be rebuilt: its key size, field count, options or
// field list differ, or a field it names is changed by FieldDefChanged.
// requestedDefs are the requested field definitions (the fields named by
// the requested descriptor); a number naming none of them is 9985.
// currentDefs are the table's present definitions.
bool IndexDefChanged(const TDefinitionContext& context, const TIndexDescriptor& current,
                     const TIndexDescriptor& requested, const TFieldDefinition* currentDefs,
                     int currentCount, const TFieldDefinition* requestedDefs, int requestedCount);

// After the fields were reordered: the field numbers of every descriptor
// (0 to the secondary count, and 32) become the positions (1-based) of the
// fields that carry them, and every definition gets its position as FieldNo.
void RenumberFields(TFieldDefinition* defs, int count, TIndexDescriptorSet& indexes,
                    int secondaryCount);

}  // namespace korvax
