/*
 * Turns the shared last-error record into a self-contained exception. The public constructor
 * gathers message, context strings and system errors into a Snapshot, then delegates to the
 * private one, which moves them into the base class and the members. The record must therefore be
 * filled before construction; KORVAXError does not fill it and so reports whatever context is
 * there.
 */
#include "engine/errors/korvax_engine_error.h"

#include <charconv>

namespace korvax {

struct EKORVAXEngineError::Snapshot {
  std::string message;
  std::string items[7];
  std::int32_t osError = 0;
  std::int32_t socketError = 0;
};

namespace {

// Text that is not a number leaves the result at 0.
std::int32_t ParseDecimal(const std::string& text) {
  std::int32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

EKORVAXEngineError::EKORVAXEngineError(EngineErrorCode code)
    : EKORVAXEngineError(code, [code] {
        Snapshot s;
        // Spans all the reads below, so another thread's raise cannot change the record between
        // them.
        LastErrorLockGuard guard;
        s.message = "KORVAX Engine Error # " + std::to_string(code) + " " +
                    GetEngineErrorMessage(code);
        for (int i = 0; i < 7; ++i) s.items[i] = GetLastErrorContextItem(i);
        s.osError = ParseDecimal(GetLastErrorContextItem(7));
        s.socketError = ParseDecimal(GetLastErrorContextItem(8));
        return s;
      }()) {}

EKORVAXEngineError::EKORVAXEngineError(EngineErrorCode code, Snapshot&& s)
    : classlib::EDatabaseError(std::move(s.message)),
      errorCode_(code),
      osErrorCode_(s.osError),
      socketErrorCode_(s.socketError),
      server_(std::move(s.items[0])),
      user_(std::move(s.items[1])),
      database_(std::move(s.items[2])),
      table_(std::move(s.items[3])),
      field_(std::move(s.items[4])),
      index_(std::move(s.items[5])),
      extra_(std::move(s.items[6])) {}

void KORVAXError(EngineErrorCode code) { throw EKORVAXEngineError(code); }

EngineErrorCode GetEngineErrorCode(const std::exception& e) {
  if (auto* k = dynamic_cast<const EKORVAXEngineError*>(&e)) return k->ErrorCode();
  return KORVAX_OSUNKNOWN;
}

}  // namespace korvax
