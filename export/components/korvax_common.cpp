#include "components/korvax_common.h"

#include <cstring>

#include "platform/codepage.h"

namespace korvax::components {
namespace {

using classlib::TFieldType;

// Engine field types by class-library data type (order of TFieldType).
constexpr std::uint8_t kParamEngineTypes[classlib::kFieldTypeCount] = {
    0,   // ftUnknown
    1,   // ftString
    5,   // ftSmallint
    6,   // ftInteger
    12,  // ftWord
    4,   // ftBoolean
    7,   // ftFloat
    7,   // ftCurrency
    8,   // ftBCD
    2,   // ftDate
    10,  // ftTime
    11,  // ftDateTime
    9,   // ftBytes
    15,  // ftVarBytes
    6,   // ftAutoInc
    3, 3, 3, 3, 3, 3, 3,  // ftBlob to ftTypedBinary
    17,  // ftCursor
    1,   // ftFixedChar
    1,   // ftWideString
    18,  // ftLargeint
    20, 21, 22, 23,  // ftADT, ftArray, ftReference, ftDataSet
    3, 3,  // ftOraBlob, ftOraClob
    0, 0, 0,  // ftVariant, ftInterface, ftIDispatch
    1,   // ftGuid
    0, 0,  // ftTimeStamp, ftFMTBcd
};

bool IsBlobLike(TFieldType t) {
  return classlib::IsBlobType(t) || t == classlib::ftOraBlob || t == classlib::ftOraClob;
}

bool IsLongText(const classlib::TParam& p) {
  return (p.DataType() == classlib::ftString || p.DataType() == classlib::ftFixedChar) &&
         p.AsString().size() > kMaxStringParamLength;
}

bool PassedAsBlob(const classlib::TParam& p) { return IsBlobLike(p.DataType()) || IsLongText(p); }

}  // namespace

bool IsPathName(std::string_view name) {
  if (name.empty()) return true;
  const int codePage = platform::ProcessCodePage();
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(name[i]);
    if (platform::IsLeadByte(codePage, byte)) {
      ++i;  // the trail byte is part of the character
      continue;
    }
    if (byte == ':' || byte == '\\') return true;
  }
  return false;
}

std::uint8_t GetParamFieldType(const classlib::TParam& param) {
  if (PassedAsBlob(param)) return 3;
  const auto t = static_cast<std::size_t>(param.DataType());
  return t < sizeof kParamEngineTypes ? kParamEngineTypes[t] : 0;
}

std::int32_t GetParamDataSize(const classlib::TParam& param) {
  if (PassedAsBlob(param)) return kParamBlobReferenceSize;
  return param.GetDataSize();
}

void GetParamData(const classlib::TParam& param, std::uint8_t* buffer, TParamTextKeeper& keeper) {
  if (PassedAsBlob(param)) {
    const std::string& text = keeper.Keep(param.IsNull() ? std::string() : param.AsString());
    const auto length = static_cast<std::uint32_t>(text.size());
    const char* address = text.data();
    std::memcpy(buffer, &length, 4);
    std::memcpy(buffer + 4, &address, sizeof address);
    return;
  }
  param.GetData(buffer);
}

}  // namespace korvax::components
