/*
 * Turns engine error codes into exceptions and back. The exception copies the engine's last error
 * context when it is constructed, so its details remain available after later engine calls.
 */
#include "components/korvax_engine_error.h"

namespace korvax {

EKORVAXEngineError::EKORVAXEngineError(EngineErrorCode code)
    : classlib::EDatabaseError("KORVAX Engine Error # " + std::to_string(code) + " " +
                               GetEngineErrorMessage(code)),
      errorCode_(code) {
  server_ = GetLastErrorContextItem(0);
  user_ = GetLastErrorContextItem(1);
  database_ = GetLastErrorContextItem(2);
  table_ = GetLastErrorContextItem(3);
  field_ = GetLastErrorContextItem(4);
  index_ = GetLastErrorContextItem(5);
  extra_ = GetLastErrorContextItem(6);
  // Items 7 and 8 must be numeric text, as std::stoi throws on anything else.
  osErrorCode_ = std::stoi(GetLastErrorContextItem(7));
  socketErrorCode_ = std::stoi(GetLastErrorContextItem(8));
}

void KORVAXError(EngineErrorCode code) { throw EKORVAXEngineError(code); }

// Exceptions of other types yield KORVAX_OSUNKNOWN.
EngineErrorCode GetEngineErrorCode(const std::exception& e) {
  if (auto* k = dynamic_cast<const EKORVAXEngineError*>(&e)) return k->ErrorCode();
  return KORVAX_OSUNKNOWN;
}

}  // namespace korvax
