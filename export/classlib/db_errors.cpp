/*
 * Builds message texts and throws them as EDatabaseError; a format without "%s" passes through
 * unchanged, and a "%s" inside the argument stays as it is.
 */
#include "classlib/db_errors.h"

namespace classlib {

std::string FormatMessage(const std::string& format, const std::string& argument) {
  std::string text = format;
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, argument);
  return text;
}

void DatabaseError(const std::string& message) { throw EDatabaseError(message); }

void DatabaseErrorFmt(const std::string& format, const std::string& argument) {
  throw EDatabaseError(FormatMessage(format, argument));
}

}  // namespace classlib
