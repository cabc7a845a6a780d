/*
 * Translates between the engine's column types, given as a type and subtype pair, and the class
 * library's field types. The two directions are not exact inverses: engine type 13 becomes
 * ftInteger, which goes back as 6. Code that needs the precise engine type must therefore take it
 * from the column definition.
 */
#include "components/classlib_field_types.h"
#include "components/korvax_common.h"
#include "components/korvax_field_map.h"

#include <array>

#include "engine/errors/field_types.h"

namespace korvax::components {

using namespace classlib;

// The subtype is tried first, for the types where it selects a more specific field type; otherwise
// the table, indexed by engine type, decides.
TFieldType EngineToFieldType(std::uint8_t engineType, std::uint8_t subType) {
  static constexpr std::array<TFieldType, 24> kMap = {
      ftUnknown,  ftString,  ftDate,      ftBlob,     ftBoolean, ftSmallint, ftInteger, ftFloat,
      ftBCD,      ftBytes,   ftTime,      ftDateTime, ftWord,    ftInteger,  ftUnknown, ftVarBytes,
      ftUnknown,  ftUnknown, ftLargeint,  ftLargeint, ftADT,     ftArray,    ftReference, ftDataSet,
  };
  // Guards the table access below: 24 and above have no entry.
  if (engineType >= kMap.size()) return ftUnknown;
  switch (engineType) {
    case korvax::ftString:
      if (subType == fstFixedChar) return ftFixedChar;
      break;
    case korvax::ftBlob:
      switch (subType) {
        case fstMemo: return ftMemo;
        case fstFmtMemo: return ftFmtMemo;
        case fstGraphic: return ftGraphic;
        case fstTypedBinary: return ftTypedBinary;
        // A blob with any other subtype is still a blob, so this branch never reaches the table.
        default: return ftBlob;
      }
    case korvax::ftInteger:
      if (subType == fstAutoInc) return ftAutoInc;
      break;
    case korvax::ftFloat:
      if (subType == fstMoney) return ftCurrency;
      break;
    default: break;
  }
  return kMap[engineType];
}

// Types without an engine counterpart give {0, 0}.
TEngineType FieldToEngineType(TFieldType type) {
  switch (type) {
    case ftString: case ftGuid: return {1, 0};
    case ftSmallint: return {5, 0};
    case ftInteger: return {6, 0};
    case ftWord: return {12, 0};
    case ftBoolean: return {4, 0};
    case ftFloat: return {7, 0};
    case ftCurrency: return {7, fstMoney};
    case ftBCD: return {8, 0};
    case ftDate: return {2, 0};
    case ftTime: return {10, 0};
    case ftDateTime: return {11, 0};
    case ftBytes: return {9, 0};
    case ftVarBytes: return {15, 0};
    case ftAutoInc: return {6, fstAutoInc};
    // These share one plain blob type, so each of them comes back as ftBlob.
    case ftBlob: case ftParadoxOle: case ftDBaseOle: case ftOraBlob: case ftOraClob: return {3, 0};
    case ftMemo: return {3, fstMemo};
    case ftGraphic: return {3, fstGraphic};
    case ftFmtMemo: return {3, fstFmtMemo};
    case ftTypedBinary: return {3, fstTypedBinary};
    case ftCursor: return {17, 0};
    case ftFixedChar: return {1, fstFixedChar};
    case ftWideString: return {1, 32};
    case ftLargeint: return {18, 0};
    case ftADT: return {20, 0};
    case ftArray: return {21, 0};
    case ftReference: return {22, 0};
    case ftDataSet: return {23, 0};
    default: return {0, 0};
  }
}

}  // namespace korvax::components
