// What the expression type rules and the evaluator need of their callers and
// of the table engine's cursors.
//
// Column references are bound and read through call-backs that the owner of
// an expression supplies (the SQL engine's query, or a cursor for filters).
// Four functions (TEXTSEARCH, TEXTOCCURS, LASTAUTOINC, IDENT_CURRENT) and IN
// over a sub-select ask a table-engine cursor directly; the engine library
// sits below the table engine, so the cursor is reached through the
// TCursorServices interface that the table engine installs once at its start
// (tests install doubles).  The cursor itself stays an opaque type here.
#pragma once

#include <cstdint>

#include "engine/library/sql_services.h"

namespace korvax {

// Binds a column node: on true the resolver has set DataType, SubType,
// DataSize (through TExpToken::SetDataSize), Scale and FieldNumber and, where
// the owner needs them, TableName and SourceTable; false when it does not
// know the column.
using ColumnResolver = bool (*)(TEngineObject* owner, TExpToken& node);

// Stores the column's value for the record in node.Value() in the buffer form
// of node.DataType (growing it with SetDataSize when the value is longer) and
// sets node.IsNull.  node starts as a copy of the typed column node; the
// call-back may set its SourceTable when it is empty.  A NULL value should
// leave zero value bytes: ordering comparisons of two NULLs and NOT, AND and
// OR on a NULL boolean read them.
using ColumnValueCallback = void (*)(TEngineObject* owner, const void* record, TExpToken& node);

// The cursor operations the evaluator calls.  Every method may raise engine
// errors; they propagate to the evaluator's caller unchanged.
class TCursorServices {
 public:
  virtual ~TCursorServices() = default;
  // The cursor that object is, or null when it is not a cursor.
  virtual TDataCursor* AsCursor(TEngineObject* object) = 0;
  // Whether the text of field fieldNumber (given as fieldText) holds the
  // search words, through the cursor's text index.
  virtual bool TextSearch(TDataCursor& cursor, std::uint16_t fieldNumber, const char* search,
                          std::int32_t searchLength, const char* fieldText,
                          std::int32_t fieldLength) = 0;
  // How many times the search words occur in the field text.
  virtual std::int32_t TextOccurs(TDataCursor& cursor, std::uint16_t fieldNumber,
                                  const char* search, std::int32_t searchLength,
                                  const char* fieldText, std::int32_t fieldLength) = 0;
  // The last auto-increment value the cursor's table gave.
  virtual std::int32_t GetLastRecordId(TDataCursor& cursor) = 0;
  // Number of records the cursor sees (with its filters).
  virtual std::int32_t GetRecordCount(TDataCursor& cursor) = 0;
};

// Installs the process-wide cursor services (not owned; null removes them).
// The table engine installs its implementation before any expression is
// evaluated and keeps it for the life of the process.
void SetCursorServices(TCursorServices* services) noexcept;
// The installed services, or null.
TCursorServices* CursorServices() noexcept;

}  // namespace korvax
