// The field type maps between the engine's field types and the class
// library's, used by the datasets' field definitions, by locate and lookup
// conditions, by the table component's new tables and by query parameters.
#pragma once

#include <cstdint>

#include "classlib/db_types.h"

namespace korvax::components {

// The class-library type of an engine field; ftUnknown where the engine type
// has none (the field is then not shown).
classlib::TFieldType EngineToFieldType(std::uint8_t engineType, std::uint8_t subType);

struct TEngineType {
  std::uint8_t Type = 0;
  std::uint8_t SubType = 0;  // 0: none
};
// The engine type and sub-type of a class-library type (Type 0 for none).
TEngineType FieldToEngineType(classlib::TFieldType type);

}  // namespace korvax::components
