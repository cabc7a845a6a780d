// The class library's field-type names, declared in the components'
// namespace so that they are not taken for the engine's types of the same
// names (korvax::ftString, ...).  Engine types are written qualified.
#pragma once

#include "classlib/db_types.h"

namespace korvax::components {

using classlib::ftADT;
using classlib::ftArray;
using classlib::ftAutoInc;
using classlib::ftBCD;
using classlib::ftBlob;
using classlib::ftBoolean;
using classlib::ftBytes;
using classlib::ftCurrency;
using classlib::ftCursor;
using classlib::ftDataSet;
using classlib::ftDate;
using classlib::ftDateTime;
using classlib::ftDBaseOle;
using classlib::ftFixedChar;
using classlib::ftFloat;
using classlib::ftFMTBcd;
using classlib::ftFmtMemo;
using classlib::ftGraphic;
using classlib::ftGuid;
using classlib::ftIDispatch;
using classlib::ftInteger;
using classlib::ftInterface;
using classlib::ftLargeint;
using classlib::ftMemo;
using classlib::ftOraBlob;
using classlib::ftOraClob;
using classlib::ftParadoxOle;
using classlib::ftReference;
using classlib::ftSmallint;
using classlib::ftString;
using classlib::ftTime;
using classlib::ftTimeStamp;
using classlib::ftTypedBinary;
using classlib::ftUnknown;
using classlib::ftVariant;
using classlib::ftVarBytes;
using classlib::ftWideString;
using classlib::ftWord;

}  // namespace korvax::components
