// The dataset framework's errors: DatabaseError and the framework's own
// message texts.  Components raise their own texts through the same call.
#pragma once

#include <string>

#include "classlib/exceptions.h"

namespace classlib {

// Raises EDatabaseError with the message.
[[noreturn]] void DatabaseError(const std::string& message);
// Raises EDatabaseError with the first "%s" of format replaced by argument.
[[noreturn]] void DatabaseErrorFmt(const std::string& format, const std::string& argument);
// The format with its first "%s" replaced by argument.
std::string FormatMessage(const std::string& format, const std::string& argument);

// Raised where an object is not of the class an operation needs.
class EInvalidCast : public Exception {
 public:
  EInvalidCast() : Exception("Invalid class typecast") {}
};

// Silent exception: ends an operation without an error report.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
};

// Messages of the framework itself.
inline constexpr const char* SDataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* SDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* SNotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* SDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* SDataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr const char* SRecordNotFound = "Record not found";
inline constexpr const char* SFieldNotFound = "Field '%s' not found";
inline constexpr const char* SFieldRequired = "Field '%s' must have a value";
inline constexpr const char* SFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr const char* SFieldTypeMismatch = "Type mismatch for field '%s'";
inline constexpr const char* SInvalidFieldValue = "'%s' is not a valid value";
inline constexpr const char* SNoIndexForFields = "No index for fields '%s'";
inline constexpr const char* SIndexNotFound = "Index '%s' not found";
inline constexpr const char* SParameterNotFound = "Parameter '%s' not found";
inline constexpr const char* SDuplicateFieldName = "Duplicate field name '%s'";
inline constexpr const char* SFieldIndexError = "Field index out of range";
inline constexpr const char* SBlockReadActive = "Cannot perform this operation while reading blocks";

}  // namespace classlib
