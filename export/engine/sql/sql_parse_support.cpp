#include "engine/sql/sql_parse_support.h"

#include "engine/errors/engine_error.h"
#include "engine/sql/query_model.h"

namespace korvax::sql {

void RaiseSqlError(std::string_view message) {
  RaiseEngineError(KORVAX_SQLPARSE, {}, {}, {}, {}, {}, {}, message.substr(0, kMaxNameLength));
}

void CheckNameLength(std::string_view name) {
  if (name.size() > kMaxNameLength)
    RaiseSqlError("Name '" + std::string(name.substr(0, 40)) +
                  "...' is longer than 255 characters");
}

std::string CutText(std::string text) {
  if (text.size() > kMaxNameLength) text.resize(kMaxNameLength);
  return text;
}

}  // namespace korvax::sql
