// The stored forms of the dataset framework's collections: field
// definitions, index definitions and parameters, as collections of a form
// stream (filer.h).
//
// Item properties (each written only when it differs from the value in
// brackets):
//   field definition: Name (""), DataType (ftUnknown), Size (0),
//                     Precision (0), Required (false), InternalCalcField
//                     (false), FieldNo (the item's position + 1)
//   index definition: Name (""), Fields (""), Options ([])
//   parameter:        Name (""), DataType (ftUnknown), ParamType
//                     (ptUnknown), Value (written exactly when the
//                     parameter is bound; reading it binds the parameter)
// Reading replaces the whole collection; an unknown item property or a
// value of the wrong kind is refused (EReadError).
#pragma once

#include "classlib/fields.h"
#include "classlib/filer.h"
#include "classlib/params.h"

namespace classlib {

void WriteFieldDefs(TWriter& writer, const TFieldDefs& defs);
void ReadFieldDefs(TReader& reader, TFieldDefs& defs);
void WriteIndexDefs(TWriter& writer, const TIndexDefs& defs);
void ReadIndexDefs(TReader& reader, TIndexDefs& defs);
void WriteParams(TWriter& writer, const TParams& params);
void ReadParams(TReader& reader, TParams& params);

}  // namespace classlib
