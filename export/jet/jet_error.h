// Errors of the Jet 4.0 layer.
#pragma once

#include <stdexcept>
#include <string>

namespace jet {

// Error codes follow Jet's own numbering where Jet has one, so that callers
// and messages line up with what the real engine reports.
enum ErrorCode : int {
  kErrCorrupt = 3343,          // "Unrecognized database format"
  kErrNotJet4 = 3343,
  kErrTableMissing = 3376,     // "Table 'x' does not exist."
  kErrFieldMissing = 3265,     // "Item cannot be found in the collection..."
  kErrTooLong = 3163,          // "The field is too small to accept the amount of data..."
  kErrRecordTooLarge = 3047,   // "Record is too large."
  kErrDuplicateKey = 3022,     // duplicate values in index / primary key
  kErrNullKey = 3058,          // "Index or primary key cannot contain a Null value."
  kErrInRelationship = 3303,   // cannot delete/drop: part of a relationship
  kErrUnsupported = 3251,      // "Operation is not supported for this type of object."
  kErrTypeMismatch = 3421,     // "Data type conversion error."
  kErrSyntax = 3290,           // "Syntax error in ... statement."
  kErrIo = 3051,               // cannot open / write the file
  kErrReadOnly = 3027,         // "Cannot update. Database or object is read-only."
};

// Every failure of the layer: a Jet error number and an English message in
// Jet's own style.  Nothing is written to the file once one is raised before
// the write starts; see Database for where writes happen.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int Code() const noexcept { return code_; }
  // The column whose value an append refused (UTF-8); empty otherwise.
  const std::string& Column() const noexcept { return column_; }
  void SetColumn(std::string column) { column_ = std::move(column); }

 private:
  int code_;
  std::string column_;
};

// A damaged or hostile file: "Unrecognized database format" plus detail.
[[noreturn]] void ThrowCorrupt(const std::string& detail);

}  // namespace jet
