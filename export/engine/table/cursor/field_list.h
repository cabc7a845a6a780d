// TFieldList: the field definitions a cursor works with: loaded from its
// table at open, or installed by the SQL engine for a result (with computed
// fields), together with the flags the record routines look at and the size
// of the cursor's record buffers.
//
// Record buffer: the record image (the table's record size) followed by one
// slot per Computed field (a null byte and PhysicalSize value bytes), in
// field order; a Computed field's Offset names its slot.
//
// Computed fields' expression trees live in a side table keyed by the
// field's position (0-based), owned by the list: the definition's 4-byte
// ExpressionRef member cannot hold a pointer of a 64-bit build, and a
// definition is copied whole into files and replies, where no address may
// go.  The definitions' own expression slots are kept zero.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/library/exp_token.h"
#include "engine/table/files/field_defs.h"
#include "engine/table/files/table_defs.h"

namespace korvax {

class TDataFile;

// What the names a list gives its fields are made of.
struct TFieldListContext {
  std::string TableName;
  std::string DatabaseName;
  // The directory's database name for a server-side session, else its path.
  std::string SourcePath;
  bool OwnedByStatement = false;
  bool SourceOpen = false;
};

class TFieldList {
 public:
  // The table's definitions (at open): field flags set; unless the list
  // belongs to a statement each field gets its qualified name "table.field",
  // its source field number and source path; a statement's list that is not
  // a source only gets its source field numbers.
  void Load(const TDataFile& data, const TFieldListContext& context);
  // Replaces the definitions (checked without offsets, CheckFieldDefs);
  // Computed fields get their slots behind a record of recordSize bytes.
  // Expressions set for the old list are dropped.
  void Set(const TFieldListContext& context, const TFieldDefinition* defs, int count,
           std::uint16_t recordSize);
  // Completes a statement's list: Computed slots behind the record, names
  // and sources for every field.
  void Prepare(const TFieldListContext& context);
  // Every definition and expression goes.
  void Free();

  int Count() const noexcept { return static_cast<int>(defs_.size()); }
  const std::vector<TFieldDefinition>& Defs() const noexcept { return defs_; }
  // 1-based position; null outside the list.
  const TFieldDefinition* At(int position) const;
  std::uint16_t RecordSize() const noexcept { return recordSize_; }
  std::int32_t RecordBufferSize() const noexcept { return recordBufferSize_; }
  bool HasAutoIncField() const noexcept { return hasAutoIncField_; }
  bool HasValidityChecks() const noexcept { return hasValidityChecks_; }
  bool HasDefaults() const noexcept { return hasDefaults_; }
  bool HasComputedFields() const noexcept { return hasComputedFields_; }

  // The expression of the Computed field at position (1-based); the list
  // takes the tree (a field that is not Computed, or a position outside the
  // list, frees it and answers false).
  bool SetExpression(int position, ExpTree tree);
  const TExpToken* Expression(int position) const;

 private:
  void SetFlags();
  void NameFields(const TFieldListContext& context);
  void PlaceComputedFields();

  std::vector<TFieldDefinition> defs_;
  std::map<int, ExpTree> expressions_;
  std::uint16_t recordSize_ = 0;
  std::int32_t recordBufferSize_ = 0;
  bool hasAutoIncField_ = false;
  bool hasValidityChecks_ = false;
  bool hasDefaults_ = false;
  bool hasComputedFields_ = false;
};

}  // namespace korvax
